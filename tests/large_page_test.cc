// The page writer's paths that only large pages take: the block handed to the file in pieces, and the
// history copied by the kernel in pieces or, between files it cannot copy, by reading and writing.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "eventlog.h"

namespace {

// A temporary directory, removed with what it holds.
struct TempDir {
  std::string path;
  TempDir() {
    const char* base = std::getenv("TMPDIR");
    path = std::string(base && *base ? base : "/tmp") + "/eventlog-large-XXXXXX";
    if (mkdtemp(path.data()) == nullptr) path.clear();
  }
  ~TempDir() {
    if (!path.empty()) std::system(("rm -rf '" + path + "'").c_str());
  }
};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

// About `bytes` of event records whose messages hold characters to escape and wrap past column 80.
std::string LongReply(size_t bytes) {
  std::string reply = "cname=PC;stat=warning";
  for (int i = 0; reply.size() < bytes; ++i)
    reply += ";src=Disk;id=" + std::to_string(i) + ";type=" + std::to_string(i % 2 ? 8 : 1) +
             ";cnt=1;msg=The \"volume\" <C:> & its shadow copy; are " + std::string(i % 40, 'x') +
             " nearly full, said the agent in a message long enough to wrap on the page";
  return reply + ";;";
}

const char kClosing[] = "</pre>\n</body>\n</html>\n";

TEST(LargePage, BlockHandedToTheFileInPiecesIsTheRenderedReply) {
  TempDir dir;
  ASSERT_FALSE(dir.path.empty());
  const std::string reply = LongReply(3 << 20);  // several pieces of the block
  std::string error;
  ASSERT_TRUE(GenerateHtml(reply, 15, 100, error, dir.path)) << error;

  std::string page = ReadFile(dir.path + "/eventlog.html");
  std::string head = PageHead() + "<b>******** ";
  ASSERT_EQ(page.compare(0, head.size(), head), 0);
  size_t stamp_end = page.find(" ********</b>\n", head.size());
  ASSERT_NE(stamp_end, std::string::npos);
  std::string block;
  RenderReply(reply, 15, block);
  EXPECT_TRUE(page.substr(stamp_end + 14) == block + kClosing) << "the page differs from the rendered reply";
}

// Reads everything from a pipe's read end, as the page file would receive it.
struct PipeReader {
  int fds[2] = {-1, -1};
  std::string got;
  std::thread reader;
  bool Start() {
    if (pipe(fds) != 0) return false;
    reader = std::thread([this] {
      char buffer[65536];
      for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) got.append(buffer, static_cast<size_t>(n));
    });
    return true;
  }
  std::string Finish() {
    close(fds[1]);
    reader.join();
    close(fds[0]);
    return got;
  }
};

TEST(LargePage, HistoryCopiedWholeOrCutFromFileToFileAndToAPipe) {
  TempDir dir;
  ASSERT_FALSE(dir.path.empty());
  // A page beyond the first read (1 MiB) and beyond one kernel copy piece (8 MiB).
  std::string old = "<html><head></head>\n<b>*" + std::string(20 << 20, '\0');
  for (size_t i = 24; i < old.size(); ++i) old[i] = "abc*\n<>"[i % 7];
  const std::string page_path = dir.path + "/eventlog.html";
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
        const std::string out_path = dir.path + "/tmp";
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
