#include "verdict.h"

#include <cstring>
#include <string_view>

#include "zero_byte.h"

int CheckState(const std::string& reply) {
  std::string_view text = BeforeZero(reply);
  // memmem does not slow down on the many near misses a long reply can hold.
  const void* found = memmem(text.data(), text.size(), "stat=", 5);
  if (found == nullptr) return -1;
  size_t at = static_cast<size_t>(static_cast<const char*>(found) - text.data());
  if (text.compare(at + 5, 2, "ok") == 0) return 0;
  if (text.compare(at + 5, 5, "error") == 0) return 2;
  return 1;
}
