// Message text: UTF-16 to UTF-8, templates expanded safely for any template and any number of strings,
// parameters from the parameter file, and the text fitted to one line of the page.
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/message_text.h"

namespace {

TEST(Utf8FromUtf16, EncodesEveryPlaneAndReplacesUnpairedSurrogates) {
  struct Case {
    std::u16string in;
    std::string out;
  } cases[] = {
      {u"", ""},
      {u"abc", "abc"},
      {u"\u00e9", "\xc3\xa9"},
      {u"\u20ac", "\xe2\x82\xac"},
      {u"\U0001F600", "\xf0\x9f\x98\x80"},
      {std::u16string(1, 0xD83D), "\xef\xbf\xbd"},                   // a high surrogate at the end
      {std::u16string{0xD83D, u'x'}, "\xef\xbf\xbdx"},               // a high surrogate before a letter
      {std::u16string{0xDE00, 0xD83D}, "\xef\xbf\xbd\xef\xbf\xbd"},  // low before high
      {std::u16string{0xD83D, 0xD83D, 0xDE00}, "\xef\xbf\xbd\xf0\x9f\x98\x80"},
      {u"\uFFFF", "\xef\xbf\xbf"},
  };
  for (const Case& c : cases) EXPECT_EQ(Utf8FromUtf16(c.in), c.out);
}

TEST(Utf16FromUtf8, DecodesEveryPlaneAndReplacesMalformedBytes) {
  struct Case {
    std::string in;
    std::u16string out;
  } cases[] = {
      {"", u""},
      {"Microsoft-Windows-PowerShell/Operational", u"Microsoft-Windows-PowerShell/Operational"},
      {"\xc3\xa9", u"\u00e9"},
      {"\xe2\x82\xac", u"\u20ac"},
      {"\xf0\x9f\x98\x80", u"\U0001F600"},
      {"\xc3", u"\uFFFD"},                  // cut short at the end
      {"\xc3x", u"\uFFFDx"},                // a letter where the second byte belongs
      {"\x80", u"\uFFFD"},                  // a continuation byte alone
      {"\xc0\xaf", u"\uFFFD\uFFFD"},        // an overlong "/"
      {"\xe0\x80\xaf", u"\uFFFD"},          // overlong in three bytes
      {"\xed\xa0\x80", u"\uFFFD"},          // a surrogate's code
      {"\xf4\x90\x80\x80", u"\uFFFD"},      // beyond U+10FFFF
      {"\xff", u"\uFFFD"},
  };
  for (const Case& c : cases) EXPECT_EQ(Utf16FromUtf8(c.in), c.out) << c.in;
}

// The parameter file of the tests: 1537 and 1538 exist, with the line break message files end with.
bool Parameters(uint32_t id, std::string& text) {
  static const std::map<uint32_t, std::string> table = {
      {1537, "DELETE\r\n"}, {1538, "READ_CONTROL%n"}, {7, "names %%1537 and %1"}};
  auto found = table.find(id);
  if (found == table.end()) return false;
  text = found->second;
  return true;
}

TEST(ExpandMessage, InsertsEscapesAndParameters) {
  const std::vector<std::string> two = {"C:", "92"};
  struct Case {
    std::string pattern;
    std::vector<std::string> strings;
    std::string out;
  } cases[] = {
      {"Disk %1 is %2 percent full.", two, "Disk C: is 92 percent full."},
      {"%2%1", two, "92C:"},
      {"%1!s! and %2!S!", two, "C: and 92"},
      {"%1!d! as a string", two, "C: as a string"},
      {"%1!unclosed", two, "C:!unclosed"},
      {"100%% sure", two, "100% sure"},
      {"a%nb%rc%td%be", two, "a\r\nb\rc\td e"},
      {"end.%0 never shown %1", two, "end."},
      {"%.%!%x", two, ".!x"},
      {"trailing %", two, "trailing %"},
      {"%10 and %100", two, "%10 and %100"},
      // More inserts named than the record has: each stays visible, nothing past the strings is read.
      {"Disk %1 is %5 percent full, %99.", two, "Disk C: is %5 percent full, %99."},
      {"%1 %2", {}, "%1 %2"},
      {"%12", std::vector<std::string>(12, "x"), "x"},
      {"%12", std::vector<std::string>(11, "x"), "%12"},
      {"%1", {"%2 is not expanded again"}, "%2 is not expanded again"},
      // Parameters, from the template and from the strings.
      {"Access %%1537 by %1.", {"bob"}, "Access DELETE\r\n by bob."},
      {"%1", {"%%1537%%1538"}, "DELETE\r\nREAD_CONTROL\r\n"},
      {"Access %%9999 by %1.", {"bob"}, "Access %%9999 by bob."},
      {"%1", {"%%9999 and %%"}, "%%9999 and %%"},
      {"%%7", two, "names %%1537 and %1"},  // a parameter's own parameters and inserts are not filled in
      {"%%%1", two, "%C:"},
  };
  for (const Case& c : cases) EXPECT_EQ(ExpandMessage(c.pattern, c.strings, Parameters), c.out) << c.pattern;
  EXPECT_EQ(ExpandMessage("Access %%1537.", {}, nullptr), "Access %%1537.");
}

TEST(ExpandMessage, CutsTextThatGrowsBeyondTheLimit) {
  std::string pattern;
  for (int i = 0; i < 200; ++i) pattern += "%1";
  const std::string text = ExpandMessage(pattern, {std::string(100000, 'x')}, nullptr);
  EXPECT_LE(text.size(), kMaxMessage + 10);
  EXPECT_EQ(text.substr(text.size() - 6), " [cut]");
  // A cut never splits a character.
  const std::string euros = ExpandMessage(pattern, {std::string(30000, 'a') + "\xe2\x82\xac"}, nullptr);
  const std::string kept = euros.substr(0, euros.size() - 6);
  EXPECT_NE(static_cast<unsigned char>(kept.back()) & 0xC0, 0x80u);
}

TEST(FitMessage, OneLineForThePage) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"two\r\nlines\r\n", "two lines"},
      {"  lead and trail  ", "lead and trail"},
      {"a\r\n\r\n\tb", "a b"},
      {"keeps  two  blanks", "keeps  two  blanks"},
      {"bell\a and \x7f delete", "bell and delete"},
      {std::string("zero\0byte", 9), "zero byte"},
      {"\r\n \t", ""},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
  };
  for (const Case& c : cases) EXPECT_EQ(FitMessage(c.in), c.out) << c.in;
}

TEST(EventMessage, NeverEmpty) {
  const std::string pattern = "Disk %1 is %2 percent full.\r\n";
  const std::string empty = "%0";
  struct Case {
    const char* name;
    const std::string* pattern;
    std::vector<std::string> strings;
    std::string out;
  } cases[] = {
      {"template", &pattern, {"C:", "92"}, "Disk C: is 92 percent full."},
      {"no template: strings joined", nullptr, {"C:", "", "92\r\n"}, "C:, 92"},
      {"no template: parameters in strings", nullptr, {"%%1537", "x"}, "DELETE, x"},
      {"template with no text", &empty, {"C:"}, "C:"},
      {"nothing at all", nullptr, {}, "(no message text for event id 1480)"},
      {"only empty strings", nullptr, {"", " "}, "(no message text for event id 1480)"},
  };
  for (const Case& c : cases) EXPECT_EQ(EventMessage(c.pattern, c.strings, Parameters, 1480), c.out) << c.name;
}

}  // namespace
