// CheckState and the page renderer on arbitrary reply bytes. The verdict comes from the first "stat="
// before the first zero byte; the rendered block is plain text for the browser: the renderer writes no
// markup of its own, so no '<', '>', '"' or '\'' may appear, and every '&' starts an entity.
#include <cstdint>
#include <cstring>
#include <string>

#include "eventlog.h"
#include "fuzz_check.h"

namespace {

// The verdict a reply carries, from its text up to the first zero byte.
int Verdict(const std::string& reply) {
  const std::string text = reply.substr(0, reply.find('\0'));
  const size_t at = text.find("stat=");
  if (at == std::string::npos) return -1;
  const std::string value = text.substr(at + 5);
  if (value.compare(0, 2, "ok") == 0) return 0;
  if (value.compare(0, 5, "error") == 0) return 2;
  return 1;
}

bool StartsWithEntity(const std::string& text, size_t at) {
  for (const char* entity : {"&amp;", "&lt;", "&gt;", "&quot;", "&#39;"})
    if (text.compare(at, std::strlen(entity), entity) == 0) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string reply(reinterpret_cast<const char*>(data), size);
  FUZZ_CHECK(CheckState(reply) == Verdict(reply));

  std::string out;
  RenderReply(reply, 60, out);
  FUZZ_CHECK(out.find_first_of(std::string("<>\"'\0", 5)) == std::string::npos);
  for (size_t at = out.find('&'); at != std::string::npos; at = out.find('&', at + 1))
    FUZZ_CHECK(StartsWithEntity(out, at));
  return 0;
}
