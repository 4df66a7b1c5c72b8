// CheckState and the page renderer on arbitrary reply bytes. The verdict comes from the first "stat="
// before the first zero byte; the rendered block is plain text for the browser: the renderer writes no
// markup of its own, so no '<', '>', '"' or '\'' may appear, and every '&' starts an entity. The block is
// rendered into a file as the check does, and the renderer's own memory must stay within a bound that
// does not grow with the reply: rendered text goes to the file as it grows, however the reply is shaped.
// Every block written to the file must also equal the block rendered in memory.
#include <sanitizer/allocator_interface.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "render.h"
#include "verdict.h"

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

bool StartsWithEntity(std::string_view text, size_t at) {
  for (std::string_view entity : {"&amp;", "&lt;", "&gt;", "&quot;", "&#39;"})
    if (text.substr(at, entity.size()) == entity) return true;
  return false;
}

void CheckPlainText(std::string_view out) {
  FUZZ_CHECK(out.find_first_of(std::string_view("<>\"'\0", 5)) == std::string_view::npos);
  for (size_t at = out.find('&'); at != std::string_view::npos; at = out.find('&', at + 1))
    FUZZ_CHECK(StartsWithEntity(out, at));
}

// The most memory held at once while `measuring`, as the allocator counts it.
bool measuring = false;
size_t peak = 0;
void OnMalloc(const volatile void*, size_t) {
  if (!measuring) return;
  size_t now = __sanitizer_get_current_allocated_bytes();
  if (now > peak) peak = now;
}
void OnFree(const volatile void*) {}
const int kHooks = __sanitizer_install_malloc_and_free_hooks(OnMalloc, OnFree);

// The most the renderer may hold at once, whatever the reply's size: a piece of text on its way to the file,
// the run being added to it, and the piece's move when it grows. A renderer holding a 1 MiB reply's block
// whole needs more than this for any shape of reply.
const size_t kRendererMemory = 5 << 18;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)kHooks;
  const std::string reply(reinterpret_cast<const char*>(data), size);
  FUZZ_CHECK(CheckState(reply) == Verdict(reply));

  int fd = memfd_create("block", 0);
  FUZZ_CHECK(fd >= 0);
  std::string error;
  const size_t before = __sanitizer_get_current_allocated_bytes();
  peak = before;
  measuring = true;
  const bool written = WriteRenderedReply(fd, "", reply, 60, error);
  measuring = false;
  FUZZ_CHECK(written);
  FUZZ_CHECK(peak - before <= kRendererMemory);

  const std::string block = FileText(fd);
  close(fd);
  CheckPlainText(block);
  std::string out;
  RenderReply(reply, 60, out);
  FUZZ_CHECK(out == block);
  return 0;
}
