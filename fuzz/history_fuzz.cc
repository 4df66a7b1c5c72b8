// The history carry-over on an arbitrary previous page and budget. Input: two bytes pick the budget
// (and whether there is a page at all), the rest is the previous page. Checks the page's promises:
// "<b>*" when the head leaves room, then a prefix of the old page after its head taking exactly the
// room left, then the closing lines exactly when there was no page or more of it was read than the
// budget allows (a copy cut short, or a head longer than the budget).
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "history.h"
#include "fuzz_check.h"

namespace {

const std::string kOpen = "<b>*";
const std::string kClosing = "</pre>\n</body>\n</html>\n";

int MemoryFile(const std::string& content) {
  int fd = memfd_create("page", 0);
  FUZZ_CHECK(fd >= 0);
  FUZZ_CHECK(write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size()));
  FUZZ_CHECK(lseek(fd, 0, SEEK_SET) == 0);
  return fd;
}

std::string Contents(int fd) {
  std::string content;
  char buffer[4096];
  FUZZ_CHECK(lseek(fd, 0, SEEK_SET) == 0);
  for (ssize_t got; (got = read(fd, buffer, sizeof buffer)) > 0;) content.append(buffer, static_cast<size_t>(got));
  return content;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const bool absent = (data[0] & 0x80) != 0;
  const std::string page(reinterpret_cast<const char*>(data) + 2, size - 2);
  // Budgets around the page's own size: cut inside it, just fitting, and with room to spare.
  const int64_t budget = (((data[0] & 0x7f) << 8) | data[1]) % static_cast<int64_t>(page.size() + 8);

  int in = absent ? -1 : MemoryFile(page);
  int out = MemoryFile("");
  std::string error;
  FUZZ_CHECK(CarryHistory(in, out, budget, error));
  FUZZ_CHECK(error.empty());
  const std::string result = Contents(out);
  if (in >= 0) close(in);
  close(out);

  const bool history = !absent && !page.empty();
  // The head: the first character, then everything up to and including the first asterisk.
  const size_t star = history ? page.find('*', 1) : std::string::npos;
  const size_t headEnd = !history ? 0 : star == std::string::npos ? page.size() : star + 1;
  const int64_t headCount = history ? static_cast<int64_t>(headEnd) - 1 : 0;
  const bool opened = history && headCount < budget;
  // The characters read after the first: the head alone when it reaches the budget, otherwise up to
  // one beyond the budget. The closing lines follow when that count passes the budget.
  const int64_t rest = history ? static_cast<int64_t>(page.size()) - 1 : 0;
  const int64_t read = headCount >= budget ? headCount : std::min(rest, budget + 1);
  const bool closed = !history || read > budget;

  FUZZ_CHECK(result.size() <= static_cast<size_t>(budget) + kOpen.size() + kClosing.size());
  FUZZ_CHECK(result.compare(0, kOpen.size(), kOpen) == 0 || !opened);
  size_t begin = opened ? kOpen.size() : 0;
  FUZZ_CHECK(result.size() >= begin + (closed ? kClosing.size() : 0));
  size_t end = result.size();
  if (closed) {
    end -= kClosing.size();
    FUZZ_CHECK(result.compare(end, kClosing.size(), kClosing) == 0);
  }
  const std::string copied = result.substr(begin, end - begin);
  const size_t room = opened ? std::min<size_t>(static_cast<size_t>(budget - headCount), page.size() - headEnd) : 0;
  FUZZ_CHECK(copied.size() == room);
  FUZZ_CHECK(page.compare(headEnd, copied.size(), copied) == 0);
  return 0;
}
