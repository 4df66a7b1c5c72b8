// Carrying the earlier runs of the previous page over under the budget: small pages case by case, pages
// larger than a read chunk, and pages beyond one kernel copy piece, to a file and to a pipe.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "history.h"
#include "test_support.h"

namespace {

const std::string kClosing = "</pre>\n</body>\n</html>\n";

// A file in memory holding `content`, positioned at its start.
int MemFile(const std::string& content) {
  int fd = memfd_create("page", 0);
  if (fd < 0) return -1;
  size_t done = 0;
  while (done < content.size()) {
    ssize_t n = write(fd, content.data() + done, content.size() - done);
    if (n <= 0) return -1;
    done += static_cast<size_t>(n);
  }
  lseek(fd, 0, SEEK_SET);
  return fd;
}

// Runs CarryHistory from `page` (none when absent) into a fresh file; returns what it wrote.
std::string Carry(const std::optional<std::string>& page, int64_t budget) {
  int in = page ? MemFile(*page) : -1;
  int out = MemFile("");
  std::string error = "untouched";
  EXPECT_TRUE(CarryHistory(in, out, budget, error)) << error;
  EXPECT_EQ(error, "untouched");
  std::string written = ReadAll(out);
  if (in >= 0) close(in);
  close(out);
  return written;
}

// A small previous page; its first asterisk is at index 7 and it has 29 bytes.
const std::string kPage = "<h>\n<b>**x</b>\nabcdef\n</pre>\n";

struct CarryCase {
  const char* name;
  std::optional<std::string> page;
  int64_t budget;
  std::string written;
};

// Failure messages name the case instead of dumping its bytes.
void PrintTo(const CarryCase& c, std::ostream* os) { *os << c.name; }

class CarryHistoryTest : public testing::TestWithParam<CarryCase> {};

TEST_P(CarryHistoryTest, CopiesWithinTheBudget) {
  EXPECT_EQ(Carry(GetParam().page, GetParam().budget), GetParam().written);
}

INSTANTIATE_TEST_SUITE_P(
    Pages, CarryHistoryTest,
    testing::Values(
        CarryCase{"NoPreviousPage", std::nullopt, 1000, kClosing},
        CarryCase{"EmptyPreviousPage", "", 1000, kClosing},
        CarryCase{"WellUnderBudget", kPage, 1000, "<b>**x</b>\nabcdef\n</pre>\n"},
        CarryCase{"ExactFit", kPage, 28, "<b>**x</b>\nabcdef\n</pre>\n"},
        CarryCase{"OneByteOver", kPage, 27, "<b>**x</b>\nabcdef\n</pre>" + kClosing},
        CarryCase{"CutInsideALine", kPage, 17, "<b>**x</b>\nabc" + kClosing},
        CarryCase{"CutInsideATag", kPage, 11, "<b>**x</</pre>\n</body>\n</html>\n"},
        CarryCase{"OneCharacterAfterTheHead", kPage, 8, "<b>**" + kClosing},
        CarryCase{"HeadReachesTheBudget", kPage, 7, ""},
        CarryCase{"HeadBeyondTheBudget", kPage, 6, kClosing},
        CarryCase{"BudgetZero", kPage, 0, kClosing},
        CarryCase{"NoAsteriskUnderBudget", "<html>\nno star\n", 100, "<b>*"},
        CarryCase{"NoAsteriskExactFit", "<html>\nno star\n", 14, ""},
        CarryCase{"NoAsteriskOverBudget", "<html>\nno star\n", 13, kClosing},
        CarryCase{"OneCharacterPage", "x", 10, "<b>*"},
        CarryCase{"OneCharacterPageBudgetZero", "x", 0, ""},
        CarryCase{"FirstCharacterIsNotUsed", "*", 10, "<b>*"},
        CarryCase{"AsteriskSecond", "**rest", 10, "<b>*rest"},
        // Budgets beyond the 32-bit range: truncated to 32 bits these would be 10 and negative.
        CarryCase{"BudgetAbove4GiB", kPage, (int64_t{1} << 32) + 10, "<b>**x</b>\nabcdef\n</pre>\n"},
        CarryCase{"BudgetOf3GiB", kPage, int64_t{3} << 30, "<b>**x</b>\nabcdef\n</pre>\n"}),
    [](const testing::TestParamInfo<CarryCase>& info) { return std::string(info.param.name); });

// A previous page whose first read fails is reported, not taken for no page: nothing is written, so the
// caller keeps the old page.
TEST(CarryHistory, UnreadablePreviousPageIsReported) {
  TempDir dir;
  int in = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(in, 0);
  int out = MemFile("");
  std::string error;
  EXPECT_FALSE(CarryHistory(in, out, 1000, error));
  EXPECT_EQ(error, "Is a directory");
  EXPECT_EQ(ReadAll(out), "");
  close(in);
  close(out);
}

TEST(CarryHistory, WriteFailureIsReported) {
  int readOnly = open("/dev/null", O_RDONLY);
  ASSERT_GE(readOnly, 0);
  for (bool withPage : {false, true}) {
    int in = withPage ? MemFile(kPage) : -1;
    std::string error;
    EXPECT_FALSE(CarryHistory(in, readOnly, 1000, error)) << withPage;
    EXPECT_EQ(error, "Bad file descriptor") << withPage;
    if (in >= 0) close(in);
  }
  close(readOnly);
}

// Pages larger than any read chunk: the asterisk and the cut fall in different chunks and on their edges.
TEST(CarryHistory, PagesOfSeveralMegabytes) {
  const size_t kMiB = size_t{1} << 20;
  struct Case {
    size_t star;  // index of the first asterisk
    int64_t budget;
  } cases[] = {
      {100, INT64_MAX},
      {100, static_cast<int64_t>(kMiB) - 1},
      {100, static_cast<int64_t>(kMiB)},
      {100, static_cast<int64_t>(2 * kMiB) - 1},
      {100, static_cast<int64_t>(2 * kMiB)},
      {100, static_cast<int64_t>(2 * kMiB + kMiB / 2)},
      {kMiB - 1, INT64_MAX},
      {kMiB, INT64_MAX},
      {kMiB + kMiB / 2, static_cast<int64_t>(kMiB)},  // the head alone is over the budget
      {kMiB + kMiB / 2, static_cast<int64_t>(kMiB + kMiB / 2)},  // the head reaches it
      {kMiB + kMiB / 2, static_cast<int64_t>(2 * kMiB + 17)},
  };
  std::string body;
  while (body.size() < 3 * kMiB) body += "Message:       line " + std::to_string(body.size()) + "\n";
  for (const Case& c : cases) {
    std::string page = std::string(c.star, 'h') + "*" + body;
    const int64_t last = static_cast<int64_t>(page.size()) - 1;  // the count of bytes after the first
    const int64_t star = static_cast<int64_t>(c.star);
    std::string expected;
    if (c.budget > star) expected = "<b>*" + page.substr(c.star + 1, static_cast<size_t>(c.budget - star));
    if (last > c.budget && star != c.budget) expected += kClosing;
    EXPECT_TRUE(Carry(page, c.budget) == expected) << "star " << c.star << " budget " << c.budget;
  }
}

TEST(CarryHistory, LargePageCopiedWholeOrCutFromFileToFileAndToAPipe) {
  TempDir dir;
  // A page beyond the first read (1 MiB) and beyond one kernel copy piece (8 MiB).
  std::string old = "<html><head></head>\n<b>*" + std::string(20 << 20, '\0');
  for (size_t i = 24; i < old.size(); ++i) old[i] = "abc*\n<>"[i % 7];
  const std::string page_path = dir / "eventlog.html";
  WriteFile(page_path, old);
  const size_t star = old.find('*');  // the characters counted before the copy: positions 1 to star

  struct Case {
    const char* name;
    int64_t budget;
  } cases[] = {
      {"fits", 40 << 20},
      {"cut in the first read", 512 << 10},
      {"cut in the first kernel piece", 5 << 20},
      {"cut in a later kernel piece", 13 << 20},
      {"cut one character before the end", static_cast<int64_t>(old.size()) - 2},
      {"fits exactly", static_cast<int64_t>(old.size()) - 1},
  };
  for (const Case& c : cases) {
    size_t copied = std::min(static_cast<size_t>(c.budget) - star, old.size() - star - 1);
    std::string want = "<b>*" + old.substr(star + 1, copied);
    if (star + 1 + copied < old.size()) want += kClosing;

    for (bool to_pipe : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (to_pipe ? ", to a pipe" : ", to a file"));
      int in = open(page_path.c_str(), O_RDONLY);
      ASSERT_GE(in, 0);
      std::string error, got;
      bool ok;
      if (to_pipe) {
        PipeReader pipe_out;
        ASSERT_TRUE(pipe_out.Start());
        ok = CarryHistory(in, pipe_out.fds[1], c.budget, error);
        got = pipe_out.Finish();
      } else {
        const std::string out_path = dir / "tmp";
        int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0664);
        ASSERT_GE(out, 0);
        ok = CarryHistory(in, out, c.budget, error);
        close(out);
        got = ReadFile(out_path);
      }
      close(in);
      EXPECT_TRUE(ok) << error;
      EXPECT_EQ(got.size(), want.size());
      EXPECT_TRUE(got == want) << "the carried history differs";
    }
  }
}

}  // namespace
