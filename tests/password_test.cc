// The password file: its first line, cut to 18 bytes, and the failures of opening and reading it.
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "password.h"
#include "test_support.h"

namespace {

// Tries PasswordFromBytes on byte strings in memory, then ReadPassword on files made in a
// temporary directory. The fixture's Check captures standard output around a call and leaves the
// key, the byte count and the printed text in members, which a test has to compare before its next
// Check. A file that cannot be opened must give false and a message, whereas a failing read must
// end the process and is therefore tried in a child process.
TEST(PasswordFromBytes, FirstLineWithoutItsEndingCutTo18Bytes) {
  struct Case {
    const char* name;
    // Built with an explicit length where a zero byte is inside: "ab\0cd\n" goes in as 6 bytes, of
    // which only "ab" may come back.
    std::string bytes;
    std::string password;
  } cases[] = {
      {"line feed", "secret\n", "secret"},
      {"carriage return and line feed", "secret\r\n", "secret"},
      {"lone carriage return inside", "ab\rcd\n", "ab\rcd"},
      {"lone carriage return at the end", "ab\r", "ab\r"},
      {"no final line feed", "secret", "secret"},
      {"second line", "first\nsecond\n", "first"},
      {"empty", "", ""},
      {"only a line feed", "\n", ""},
      {"only carriage return and line feed", "\r\n", ""},
      {"blanks kept", " pass word \n", " pass word "},
      {"19 bytes", "1234567890123456789", "123456789012345678"},
      {"18 bytes and a line feed", "123456789012345678\n", "123456789012345678"},
      {"17 bytes, carriage return, line feed", "12345678901234567\r\n", "12345678901234567"},
      {"long line", "12345678901234567890123456\n", "123456789012345678"},
      {"zero byte", std::string("ab\0cd\n", 6), "ab"},
      {"zero byte first", std::string("\0abc\n", 5), ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(PasswordFromBytes(c.bytes.data(), c.bytes.size()), c.password) << c.name;
}

class ReadPasswordTest : public testing::Test {
 protected:
  // Runs ReadPassword on `path`; returns its result and keeps what it printed.
  bool Check(const std::string& path) {
    testing::internal::CaptureStdout();
    bool read = ReadPassword(path.c_str(), key, bytesRead);
    printed = testing::internal::GetCapturedStdout();
    return read;
  }

  TempDir dir;
  std::string key = "unset";
  int bytesRead = -1;
  std::string printed;
};

TEST_F(ReadPasswordTest, ReadsTheFirstLine) {
  struct Case {
    std::string content;
    std::string key;
    // Counts the bytes read, not the password's length: "first\nsecond\n" gives 13 for a key of 5.
    // The last case's 31 bytes give 19, one more than the longest password.
    int bytesRead;
  } cases[] = {
      {"secret\n", "secret", 7},
      {"secret\r\n", "secret", 8},
      {"secret", "secret", 6},
      {"first\nsecond\n", "first", 13},
      {"", "", 0},
      {"123456789012345678901234567890\n", "123456789012345678", 19},
  };
  for (const Case& c : cases) {
    WriteFile(dir / "ntpasswd", c.content);
    EXPECT_TRUE(Check(dir / "ntpasswd")) << c.content;
    EXPECT_EQ(key, c.key) << c.content;
    EXPECT_EQ(bytesRead, c.bytesRead) << c.content;
    EXPECT_EQ(printed, "") << c.content;
  }
}

TEST_F(ReadPasswordTest, FileThatCannotBeOpened) {
  WriteFile(dir / "plain", "x\n");
  // The relative target is looked up in the link's own directory, so the link leads to itself and
  // opening it fails with ELOOP.
  ASSERT_EQ(symlink("loop", (dir / "loop").c_str()), 0);
  struct Case {
    std::string path;
    std::string printed;
  } cases[] = {
      {dir / "missing", "Error: Password file missing\n"},
      {dir / "plain/ntpasswd", "Error: Not a directory\n"},
      {dir / "loop", "Error: Too many levels of symbolic links\n"},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(Check(c.path)) << c.path;
    EXPECT_EQ(printed, c.printed) << c.path;
  }
}

// EXPECT_EXIT runs its statement in a child process, so the exit does not end this test program.
TEST_F(ReadPasswordTest, ReadFailureEndsTheProcessWithStatus1) {
  // A directory opens read-only but cannot be read. The message goes to standard output, which the child
  // sends to standard error here so that the death test can see it.
  ASSERT_EQ(mkdir((dir / "ntpasswd").c_str(), 0755), 0);
  const std::string path = dir / "ntpasswd";
  EXPECT_EXIT(
      {
        dup2(STDERR_FILENO, STDOUT_FILENO);
        ReadPassword(path.c_str(), key, bytesRead);
      },
      testing::ExitedWithCode(1), "^Is a directory\n$");
}

}  // namespace
