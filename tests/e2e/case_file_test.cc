// The case format's escapes: a wrong decoder would make every case compare the wrong bytes.
#include "case_file.h"

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace {

// The expected bytes are a std::string, not a C string, because one row holds a zero byte and
// needs an explicit length of 9.
struct Decoded {
  const char* line;
  std::string bytes;
  bool joined;
};

TEST(CaseFile, DecodesEscapes) {
  // C++ halves the backslashes first: the row ending in four of them gives the decoder two, which
  // is one literal backslash and no join, while the row ending in two gives it one, which joins.
  const Decoded table[] = {
      {"plain text; with = signs", "plain text; with = signs", false},
      {"no line feed\\", "no line feed", true},
      {"a backslash at the end\\\\", "a backslash at the end\\", false},
      {"cr\\r lf\\n tab\\t", "cr\r lf\n tab\t", false},
      {"zero\\0byte", std::string("zero\0byte", 9), false},
      {"high \\xE4\\xff \\x0A", "high \xE4\xff \n", false},
      {"\\{3:ab}", "ababab", false},
      {"\\{0:ab}x", "x", false},
      {"\\{2:<\\{2:-}\\}>}", "<--}><--}>", false},
      {"braces { and } stand as they are", "braces { and } stand as they are", false},
  };
  for (const Decoded& d : table) {
    std::string out, error;
    bool joined = false;
    EXPECT_TRUE(DecodeLine(d.line, out, joined, error)) << d.line << ": " << error;
    EXPECT_EQ(d.bytes, out) << d.line;
    EXPECT_EQ(d.joined, joined) << d.line;
  }
}

TEST(CaseFile, RejectsBadEscapes) {
  // The last two rows both lack the closing brace; the final one also ends in a backslash, which
  // must not pass as a join inside a repeat.
  for (const char* line : {"\\q", "\\x4", "\\xg0", "\\{3ab}", "\\{:ab}", "\\{3:ab", "\\{3:ab\\"}) {
    std::string out, error;
    bool joined = false;
    EXPECT_FALSE(DecodeLine(line, out, joined, error)) << line;
    EXPECT_FALSE(error.empty()) << line;
  }
}

// Sections run from their header to the next one, every line with its line feed unless it ends in "\".
TEST(CaseFile, ReadsSections) {
  std::string path = testing::TempDir() + "case_file_sections." + std::to_string(getpid());
  // The temporary stream closes at the end of this statement, so the whole text is on disk before
  // ReadCase opens it.
  std::ofstream(path) << "# a comment\n\n@@ description\nOne case\n@@ config directory\n@@ args\nPC1\n"
                         "@@ stdout\nline one\nline\\\n two\\\n@@ status\n2\n@@ page\n\n";
  Case c;
  std::string error;
  ASSERT_TRUE(ReadCase(path, c, error)) << error;
  EXPECT_EQ("One case\n", c.Find("description")->bytes);
  EXPECT_EQ("directory", c.Find("config")->marker);
  // Both endings in a backslash drop their line feed, the second right before the next header.
  EXPECT_EQ("line one\nline two", c.Find("stdout")->bytes);
  EXPECT_EQ("\n", c.Find("page")->bytes);
  EXPECT_EQ(nullptr, c.Find("passwd"));
  std::remove(path.c_str());
}

TEST(CaseFile, RejectsMalformedCases) {
  // Each body breaks one rule, in order: text before a header, a repeated section, an unknown
  // name, an unknown marker, text under a marker, a two-line description, and no status section.
  const char* bodies[] = {
      "stray text\n@@ description\nx\n@@ args\n@@ stdout\n@@ status\n0\n",
      "@@ description\nx\n@@ args\n@@ stdout\n@@ status\n0\n@@ stdout\n",
      "@@ description\nx\n@@ args\n@@ stdout\n@@ status\n0\n@@ pgae\n",
      "@@ description\nx\n@@ args\n@@ stdout\n@@ status\n0\n@@ config empty\n",
      "@@ description\nx\n@@ args\n@@ stdout\n@@ status\n0\n@@ config missing\ntext\n",
      "@@ description\nx\ny\n@@ args\n@@ stdout\n@@ status\n0\n",
      "@@ description\nx\n@@ args\n@@ stdout\n",
  };
  std::string path = testing::TempDir() + "case_file_malformed." + std::to_string(getpid());
  for (const char* body : bodies) {
    std::ofstream(path) << body;
    // A new Case for each body matters, since sections left from the previous one would be
    // reported as duplicates.
    Case c;
    std::string error;
    EXPECT_FALSE(ReadCase(path, c, error)) << body;
  }
  std::remove(path.c_str());
}

}  // namespace
