// The configuration reader: values, every failure message with its exact text, line numbers and limits.
#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "settings.h"
#include "test_support.h"

namespace {

// A complete configuration for computer "A"; line N of the file is kLines[N - 1].
const std::vector<std::string> kLines = {
    "url=http://monitor/eventlog.html",  // 1
    "logsize=64",                        // 2
    "[A]",                               // 3
    "ip=10.0.0.1",                       // 4
    "port=6000",                         // 5
    "period=60",                         // 6
    "applicationlog=1",                  // 7
    "systemlog=0",                       // 8
    "securitylog=1",                     // 9
    "auditFailure=1/2",                  // 10
    "auditSuccess=3/4",                  // 11
    "error=5/6",                         // 12
    "warning=7/8",                       // 13
    "information=9/10",                  // 14
};

// Each element gets its own line feed, the last one too, so a text from here ends in "\n"; the
// test of a last line without one has to take it off again. An element may itself hold line feeds
// and then counts as several lines, and an empty element gives a blank line.
std::string Join(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

// The sample with line `n` (1-based) replaced by `text`, which may hold several lines.
std::string WithLine(int n, const std::string& text) {
  std::vector<std::string> lines = kLines;
  lines[n - 1] = text;
  return Join(lines);
}

// Settings whose numbers show whether the reader set them: none is -1 once read.
Settings Unset() {
  Settings s;
  // A successful read cannot leave -1 here by itself, because the reader rejects -1 for logsize,
  // port and period alike; a -1 seen after a read therefore means that the field was not written.
  s.logSizeKiB = s.port = s.period = -1;
  return s;
}

// Everything one read delivers, with what it printed.
struct Result {
  bool read = false;
  std::string printed;
  Settings settings = Unset();
};

// Runs the reader on text in memory. The capture spans just the call, and GetCapturedStdout both
// ends it and returns the text; googletest allows one capture of standard output at a time, so
// Read must not be called while another is open, and nothing between the two calls may leave the
// function early.
Result Read(const std::string& text, const std::string& computer = "A") {
  Result r;
  ConfigInput in(text);
  testing::internal::CaptureStdout();
  r.read = ReadSettingsFrom(in, computer, r.settings);
  r.printed = testing::internal::GetCapturedStdout();
  return r;
}

// The counterpart of Read for a real file: it goes through ReadSettings and so also covers opening
// the file and reading it in pieces. The computer is fixed to "A", the section of the sample.
Result ReadPath(const std::string& path) {
  Result r;
  testing::internal::CaptureStdout();
  r.read = ReadSettings(path.c_str(), "A", r.settings);
  r.printed = testing::internal::GetCapturedStdout();
  return r;
}

// Holds the values of kLines a second time, so a change to the sample must be made here too. The
// ten threshold numbers are all different, which makes a swapped pair or a swapped warn and error
// show up. The checks are EXPECT, so one run reports all the fields that differ.
void ExpectSample(const Result& r) {
  EXPECT_TRUE(r.read);
  EXPECT_EQ(r.printed, "");
  EXPECT_EQ(r.settings.url, "http://monitor/eventlog.html");
  EXPECT_EQ(r.settings.logSizeKiB, 64);
  EXPECT_EQ(r.settings.address, "10.0.0.1");
  EXPECT_EQ(r.settings.port, 6000);
  EXPECT_EQ(r.settings.period, 60);
  EXPECT_TRUE(r.settings.applicationLog);
  EXPECT_FALSE(r.settings.systemLog);
  EXPECT_TRUE(r.settings.securityLog);
  const Thresholds& l = r.settings.thresholds;
  EXPECT_EQ(l.auditFailure.warn, 1);
  EXPECT_EQ(l.auditFailure.error, 2);
  EXPECT_EQ(l.auditSuccess.warn, 3);
  EXPECT_EQ(l.auditSuccess.error, 4);
  EXPECT_EQ(l.error.warn, 5);
  EXPECT_EQ(l.error.error, 6);
  EXPECT_EQ(l.warning.warn, 7);
  EXPECT_EQ(l.warning.error, 8);
  EXPECT_EQ(l.information.warn, 9);
  EXPECT_EQ(l.information.error, 10);
}

TEST(ReadSettingsFrom, SampleGivesEveryValueAndPrintsNothing) { ExpectSample(Read(Join(kLines))); }

TEST(ReadSettingsFrom, OtherSectionsBeforeAndAfterAreIgnored) {
  // A complete section whose values all differ from those of [A]: flags are inverted, thresholds
  // are 0, and address, port and period are others. Any value taken from it by mistake fails
  // ExpectSample.
  const std::string other =
      "[B]\nip=10.9.9.9\nport=1\nperiod=5\napplicationlog=0\nsystemlog=1\nsecuritylog=0\n"
      "auditFailure=0\nauditSuccess=0\nerror=0\nwarning=0\ninformation=0\n";
  // The url and logsize lines come first, then section [B], a comment and the header [A], then the
  // keys of [A], and at the end [B] once more.
  std::vector<std::string> lines(kLines.begin(), kLines.begin() + 2);
  lines.push_back(other + "# between\n" + kLines[2]);
  lines.insert(lines.end(), kLines.begin() + 3, kLines.end());
  // Nothing after the wanted section is read, not even a line too long for the reader.
  lines.push_back(other + std::string(600, 'x') + "\ngarbage");
  ExpectSample(Read(Join(lines)));
}

TEST(ReadSettingsFrom, FirstCharacterIsNotConsumed) {
  // A first line "#x" is a comment; the url on line 2 is found whole.
  Result r = Read("#x\n" + Join(kLines));
  EXPECT_TRUE(r.read);
  EXPECT_EQ(r.settings.url, "http://monitor/eventlog.html");
  // A first line "xurl=..." would read as "url=..." if its first character were dropped.
  r = Read(WithLine(1, "xurl=http://other"));
  EXPECT_EQ(r.printed, "Error: url not found in config file\n");
}

// Five lines to be skipped stand before each of the 14 sample lines, so they are met in the search
// for the url, for logsize, for the section and for each key inside it. The line "\r" becomes
// empty once cut at its carriage return, and the sample lines end in one as files with CR LF line
// ends do.
TEST(ReadSettingsFrom, CommentsBlanksAndCarriageReturns) {
  std::vector<std::string> lines;
  for (const std::string& line : kLines) {
    lines.push_back("# comment");
    lines.push_back("");
    lines.push_back(" indented");
    lines.push_back("\tindented");
    lines.push_back("\r");
    lines.push_back(line + "\r");
  }
  ExpectSample(Read(Join(lines)));
}

TEST(ReadSettingsFrom, BlanksAfterUrlAndLogsizeKeysAreDropped) {
  std::vector<std::string> lines = kLines;
  lines[0] = "url= \t http://x/y z";
  lines[1] = "logsize=\t 12";
  Result r = Read(Join(lines));
  EXPECT_TRUE(r.read);
  EXPECT_EQ(r.settings.url, "http://x/y z");
  EXPECT_EQ(r.settings.logSizeKiB, 12);
}

// The url shows that the rest of the line is dropped, as "hidden" would otherwise be part of it.
// For the numbers, 8 and 80 rule out a reader that merely removes the carriage return and joins
// the digits to 89 and 809.
TEST(ReadSettingsFrom, CarriageReturnCutsTheRestOfTheLine) {
  std::vector<std::string> lines = kLines;
  lines[0] = "url=http://x\rhidden";
  lines[1] = "logsize=8\r9";
  lines[4] = "port=80\r9";
  Result r = Read(Join(lines));
  EXPECT_TRUE(r.read);
  EXPECT_EQ(r.settings.url, "http://x");
  EXPECT_EQ(r.settings.logSizeKiB, 8);
  EXPECT_EQ(r.settings.port, 80);
}

TEST(ReadSettingsFrom, LastLineWithoutLineFeed) {
  std::string text = Join(kLines);
  // Removes the line feed Join put at the end, so the text stops right after "information=9/10".
  // The expected 10 proves that the final character is kept: without it the pair would be 9/1,
  // which is rejected.
  text.pop_back();
  Result r = Read(text);
  EXPECT_TRUE(r.read);
  EXPECT_EQ(r.settings.thresholds.information.error, 10);
}

// Every message of the failure table, at the line that causes it.
struct FailureCase {
  // Becomes the last part of the test's name through the lambda at the end of the table, so it
  // must be unique there and consist of letters, digits or underscores only.
  const char* name;
  std::string text;
  // Compared with the whole output, so a second message or a different line end fails the case as
  // well.
  std::string printed;
};

// Failure messages name the case instead of dumping its bytes.
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

// Adds nothing to the fixture; it exists to give the table its parameter type and the suite its
// name.
class ReadSettingsFailure : public testing::TestWithParam<FailureCase> {};

TEST_P(ReadSettingsFailure, PrintsOneMessageAndFails) {
  Result r = Read(GetParam().text);
  EXPECT_FALSE(r.read);
  EXPECT_EQ(r.printed, GetParam().printed);
}

// A missing key is reported by name, while a bad value is reported with its line number and the
// line itself. Most cases replace one sample line, and a "No..." case puts something else in the
// key's place so that the key is nowhere in the section. PeriodSaturatesLow would pass as a period
// of 1 if -4294967295 wrapped in 32 bits. The long lines are counted with their key: "url=" and
// 496 characters make 500, one more than the reader takes, and reading then ends although valid
// lines follow.
INSTANTIATE_TEST_SUITE_P(
    Messages, ReadSettingsFailure,
    testing::Values(
        FailureCase{"EmptyFile", "", "Cannot find config file\n"},
        FailureCase{"NoUrl", WithLine(1, "uri=http://x"), "Error: url not found in config file\n"},
        FailureCase{"OnlyComments", "# nothing\n\n", "Error: url not found in config file\n"},
        FailureCase{"UrlKeyIsCaseSensitive", WithLine(1, "URL=http://x"), "Error: url not found in config file\n"},
        FailureCase{"NoLogsize", WithLine(2, "logSize=64"), "Error: logsize not found in config file\n"},
        FailureCase{"NegativeLogsize", WithLine(2, "logsize=-1"), "Error in line 2: logsize=-1\n"},
        FailureCase{"NoSection", WithLine(3, "[B]"), "Error: A not found in config file\n"},
        FailureCase{"KeysBeforeIp", WithLine(4, "port=6000"), "Error: Could not find ip-adress of A\n"},
        FailureCase{"IpPartAbove255", WithLine(4, "ip=10.0.0.256"), "Error in line 4: ip=10.0.0.256\n"},
        FailureCase{"IpWithBlank", WithLine(4, "ip= 10.0.0.1"), "Error in line 4: ip= 10.0.0.1\n"},
        FailureCase{"IpEmpty", WithLine(4, "ip="), "Error in line 4: ip=\n"},
        // inet_aton accepts this address (octal parts), but it is 16 characters long.
        FailureCase{"IpLongerThan15", WithLine(4, "ip=0010.0000.00.001"), "Error in line 4: ip=0010.0000.00.001\n"},
        FailureCase{"NoPort", WithLine(5, "period=60"), "Error: Could not find port numner of A\n"},
        FailureCase{"PortAbove65535", WithLine(5, "port=65536"), "Error in line 5: port=65536\n"},
        FailureCase{"PortNegative", WithLine(5, "port=-1"), "Error in line 5: port=-1\n"},
        // 2^32 + 1 would wrap to 1 without saturation.
        FailureCase{"PortSaturates", WithLine(5, "port=4294967297"), "Error in line 5: port=4294967297\n"},
        FailureCase{"NoPeriod", WithLine(6, "applicationlog=1"), "Error: Could not find period of A\n"},
        FailureCase{"PeriodZero", WithLine(6, "period=0"), "Error in line 6: period=0\n"},
        FailureCase{"PeriodWord", WithLine(6, "period=hourly"), "Error in line 6: period=hourly\n"},
        FailureCase{"PeriodNegative", WithLine(6, "period=-60"), "Error in line 6: period=-60\n"},
        FailureCase{"PeriodSaturatesLow", WithLine(6, "period=-4294967295"), "Error in line 6: period=-4294967295\n"},
        FailureCase{"NoApplicationlog", WithLine(7, "systemlog=1"),
                    "Error: 'applicationlog=' is not set in config file\n"},
        FailureCase{"NoSystemlog", WithLine(8, "securitylog=1"), "Error: 'systemlog=' is not set in config file\n"},
        FailureCase{"NoSecuritylog", WithLine(9, "auditFailure=1/2"),
                    "Error: 'securitylog=' is not set in config file\n"},
        FailureCase{"NoAuditFailure", WithLine(10, "auditSuccess=3/4"),
                    "Error: 'auditFailure=' is not set in config file\n"},
        FailureCase{"NoAuditSuccess", WithLine(11, "error=5/6"), "Error: 'auditSuccess=' is not set in config file\n"},
        FailureCase{"NoError", WithLine(12, "warning=7/8"), "Error: 'error=' is not set in config file\n"},
        FailureCase{"NoWarning", WithLine(13, "information=9/10"), "Error: 'warning=' is not set in config file\n"},
        FailureCase{"NoInformation", WithLine(14, "# end"), "Error: 'information=' is not set in config file\n"},
        FailureCase{"BadAuditFailure", WithLine(10, "auditFailure=2/2"), "Error in line 10: auditFailure=2/2\n"},
        FailureCase{"BadInformation", WithLine(14, "information=9/1"), "Error in line 14: information=9/1\n"},
        // Line numbers are the lines' own 1-based positions: comments, blank lines, other sections and the
        // matching header all count.
        FailureCase{"CommentFirstThenLogsize", "# settings\n" + WithLine(2, "logsize=-5"),
                    "Error in line 3: logsize=-5\n"},
        FailureCase{"EmptyFirstLineThenLogsize", "\n" + WithLine(2, "logsize=-5"), "Error in line 3: logsize=-5\n"},
        FailureCase{"CommentFirstThenSection", "# settings\n" + WithLine(5, "port=70000"),
                    "Error in line 6: port=70000\n"},
        FailureCase{"EmptyFirstLineThenSection", "\n" + WithLine(5, "port=70000"), "Error in line 6: port=70000\n"},
        FailureCase{"EverythingCounts",
                    "# settings\n"            // 1
                    "\n"                      // 2
                    "url=http://x\n"          // 3
                    " indented\n"             // 4
                    "logsize=1\n"             // 5
                    "[B]\n"                   // 6
                    "ip=10.1.1.1\n"           // 7
                    "\n"                      // 8
                    "[A]\n"                   // 9
                    "\r\n"                    // 10
                    "ip=10.0.0.1\n"           // 11
                    "\t# tab\n"               // 12
                    "port=99999\r\n",         // 13
                    "Error in line 13: port=99999\n"},
        // The line printed is the line as kept: cut at its carriage return.
        FailureCase{"LineErrorShowsTheCutLine", WithLine(12, "error=5\r/6"), "Error in line 12: error=5\n"},
        // The reader takes lines of at most 499 characters; a longer one fails as the end of the file.
        FailureCase{"UrlLineOf500", WithLine(1, "url=" + std::string(496, 'u')), "Error: url not found in config file\n"},
        FailureCase{"LongCommentBeforeLogsize", WithLine(1, kLines[0] + "\n#" + std::string(499, 'c')),
                    "Error: logsize not found in config file\n"},
        FailureCase{"LongLineInSectionSearch", WithLine(3, std::string(500, '[') + "\n[A]"),
                    "Error: A not found in config file\n"},
        FailureCase{"LongLineBeforeIp", WithLine(3, "[A]\n#" + std::string(600, ' ')),
                    "Error: Could not find ip-adress of A\n"},
        FailureCase{"LongThresholdLine", WithLine(12, "error=5/6" + std::string(500, '0')),
                    "Error: 'error=' is not set in config file\n"}),
    [](const testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

TEST(ReadSettingsFrom, LineOf499CharactersIsReadAndKeptTo256) {
  // "url=" and 495 characters make exactly 499, the longest line that is still read.
  Result r = Read(WithLine(1, "url=" + std::string(495, 'u')));
  EXPECT_TRUE(r.read);
  // Of the 499 characters the first 256 are kept; less the 4 of "url=" that leaves 252.
  EXPECT_EQ(r.settings.url, std::string(252, 'u'));
  // A carriage return within the first 256 characters cuts there; one beyond is cut off with the rest.
  r = Read(WithLine(1, "url=" + std::string(250, 'u') + "\r" + std::string(100, 'v')));
  // The carriage return is character 255 of the line (4 + 250 + 1), inside the kept part, so it
  // cuts there and none of the v's appear.
  EXPECT_EQ(r.settings.url, std::string(250, 'u'));
  r = Read(WithLine(1, "url=" + std::string(260, 'u') + "\r"));
  // Here the carriage return would be character 265. The limit of 256 applies first, so the result
  // is the same 252 characters as for a line without one.
  EXPECT_EQ(r.settings.url, std::string(252, 'u'));
}

TEST(ReadSettingsFrom, IpAddressesByInetAtonRules) {
  struct Case {
    const char* line;
    const char* address;
  } cases[] = {
      {"ip=127.0.0.1", "127.0.0.1"},
      {"ip=192.168.100.200", "192.168.100.200"},  // 15 characters: the longest kept
      {"ip=001.002.003.004", "001.002.003.004"},
      {"ip=10.1", "10.1"},
      {"ip=10.0.0.1\rx", "10.0.0.1"},
  };
  for (const Case& c : cases) {
    Result r = Read(WithLine(4, c.line));
    EXPECT_TRUE(r.read) << c.line << ": " << r.printed;
    EXPECT_EQ(r.settings.address, c.address) << c.line;
  }
}

// Leading white space and one sign are accepted, digits are read up to the first other character,
// and no digits at all give 0. Whether the result is allowed is a separate question: 0 is fine for
// port and logsize but not for period, and INT_MAX passes for period and logsize, whereas a port
// above 65535 fails.
TEST(ReadSettingsFrom, NumbersByAtoiRulesWithSaturation) {
  struct Case {
    int line;
    const char* text;
    // A pointer to the member the case is about, so that one loop can check three different
    // fields.
    int Settings::*field;
    int value;
  } cases[] = {
      {5, "port=http", &Settings::port, 0},
      {5, "port=0", &Settings::port, 0},
      {5, "port=65535", &Settings::port, 65535},
      {5, "port= \t+80", &Settings::port, 80},
      {5, "port=80abc", &Settings::port, 80},
      {5, "port=\v\f8", &Settings::port, 8},
      {6, "period=+5", &Settings::period, 5},
      {6, "period=15 minutes", &Settings::period, 15},
      {6, "period=99999999999999999999", &Settings::period, INT_MAX},
      {2, "logsize=0", &Settings::logSizeKiB, 0},
      {2, "logsize=4294967297", &Settings::logSizeKiB, INT_MAX},  // wraps to 1 without saturation
      {2, "logsize=2147483647", &Settings::logSizeKiB, INT_MAX},
      {2, "logsize=kb", &Settings::logSizeKiB, 0},
  };
  for (const Case& c : cases) {
    Result r = Read(WithLine(c.line, c.text));
    EXPECT_TRUE(r.read) << c.text << ": " << r.printed;
    // Reads as (r.settings).*(c.field), because "." binds tighter than ".*".
    EXPECT_EQ(r.settings.*c.field, c.value) << c.text;
  }
}

// A flag never makes the read fail in these cases: a word or an empty value counts as 0 and turns
// the log off, and a negative number turns it on. All three flags get the same value, so each is
// tested with both outcomes.
TEST(ReadSettingsFrom, LogFlagsAreNonZeroNumbers) {
  struct Case {
    const char* value;
    bool watched;
  } cases[] = {{"1", true}, {"0", false}, {"yes", false}, {"2", true}, {"-1", true}, {" 1", true}, {"", false}};
  for (const Case& c : cases) {
    std::vector<std::string> lines = kLines;
    lines[6] = std::string("applicationlog=") + c.value;
    lines[7] = std::string("systemlog=") + c.value;
    lines[8] = std::string("securitylog=") + c.value;
    Result r = Read(Join(lines));
    EXPECT_TRUE(r.read) << c.value;
    EXPECT_EQ(r.settings.applicationLog, c.watched) << c.value;
    EXPECT_EQ(r.settings.systemLog, c.watched) << c.value;
    EXPECT_EQ(r.settings.securityLog, c.watched) << c.value;
  }
}

// A first number of 0 switches the pair off: both become 0 and what follows is not judged, as in
// "0/-3". Otherwise the first must be positive, a slash must follow, blanks around it allowed, and
// the second must be greater. So "5/x" fails as 5 against 0, and "4294967297/5" fails because the
// first number saturates to INT_MAX.
TEST(ReadSettingsFrom, ThresholdPairs) {
  struct Case {
    const char* line;
    bool ok;
    int warn, error;
  } cases[] = {
      {"error=5/6", true, 5, 6},
      {"error=0/5", true, 0, 0},
      {"error=0", true, 0, 0},
      {"error=0/-3", true, 0, 0},
      {"error=zero", true, 0, 0},
      {"error= 5 / 6", true, 5, 6},
      {"error=1/4294967296", true, 1, INT_MAX},  // would wrap to 0 without saturation
      {"error=5/6\r", true, 5, 6},
      {"error=5/5", false, 0, 0},
      {"error=5/4", false, 0, 0},
      {"error=5", false, 0, 0},
      {"error=5 6", false, 0, 0},
      {"error=-1/5", false, 0, 0},
      {"error=5/x", false, 0, 0},
      {"error=4294967297/5", false, 0, 0},  // would wrap to 1/5 without saturation
  };
  for (const Case& c : cases) {
    Result r = Read(WithLine(12, c.line));
    if (c.ok) {
      EXPECT_TRUE(r.read) << c.line << ": " << r.printed;
      EXPECT_EQ(r.settings.thresholds.error.warn, c.warn) << c.line;
      EXPECT_EQ(r.settings.thresholds.error.error, c.error) << c.line;
      EXPECT_EQ(r.settings.thresholds.information.error, 10) << c.line;
    } else {
      // The message can be expected to repeat the line unchanged because no failing case contains
      // a carriage return or exceeds 256 characters.
      std::string shown = c.line;
      EXPECT_FALSE(r.read) << c.line;
      EXPECT_EQ(r.printed, "Error in line 12: " + shown + "\n");
    }
  }
}

// The name between the brackets must equal the computer's exactly, in case and in blanks, and "["
// must be the first character of the line. The line with 300 N's has 302 characters: it is short
// enough to be read, but only 256 are kept, which loses the "]" and leaves "[" and 255 N's. A
// computer named with 255 N's thus matches, and one with all 300 does not.
TEST(ReadSettingsFrom, SectionHeaders) {
  struct Case {
    std::string header;
    std::string computer;
    bool matches;
  } cases[] = {
      {"[A]", "A", true},
      {"[A] words after the bracket", "A", true},
      {"[A]\r", "A", true},
      {"[A", "A", true},  // no "]": the name runs to the end of the line
      {"[ A ]", "A", false},
      {"[A ]", "A", false},
      {"[ A]", "A", false},
      {"[a]", "A", false},
      {"[AB]", "A", false},
      {" [A]", "A", false},
      {"[win server]", "win server", true},
      // Without "]" in the first 256 characters the name is the first 255 characters after "[".
      {"[" + std::string(300, 'N') + "]", std::string(255, 'N'), true},
      {"[" + std::string(300, 'N') + "]", std::string(300, 'N'), false},
  };
  for (const Case& c : cases) {
    Result r = Read(WithLine(3, c.header), c.computer);
    if (c.matches) {
      EXPECT_TRUE(r.read) << c.header << ": " << r.printed;
      EXPECT_EQ(r.settings.address, "10.0.0.1") << c.header;
    } else {
      EXPECT_FALSE(r.read) << c.header;
      // The message carries the name that was asked for, in full even at 300 characters, and not
      // the header found in the file.
      EXPECT_EQ(r.printed, "Error: " + c.computer + " not found in config file\n") << c.header;
    }
  }
}

// Goes through a file on disk, which the tests on text in memory leave out.
TEST(ReadSettings, ReadsTheFileAtItsPath) {
  TempDir dir;
  WriteFile(dir / "eventlog.conf", Join(kLines));
  ExpectSample(ReadPath(dir / "eventlog.conf"));
}

// `size` bytes of comment lines.
std::string Padding(size_t size) {
  // Builds lines of at most 100 bytes including the line feed, far below the reader's limit of 499
  // characters, so the padding itself never stops the reading. Padding(250) gives lines of 100,
  // 100 and 50 bytes, and Padding(0) gives nothing.
  std::string text;
  while (size > 0) {
    size_t length = std::min<size_t>(size, 100);
    // A single remaining byte has no room for "#" and a line feed, and length - 2 would wrap
    // around to a huge size, so it becomes a blank line, which the reader skips too.
    text += length == 1 ? "\n" : "#" + std::string(length - 2, 'c') + "\n";
    size -= length;
  }
  return text;
}

TEST(ReadSettings, LinesAcrossTheFilesReadPieces) {
  // The file is read in pieces of 8192 bytes: each line of the settings in turn straddles the end of the first.
  TempDir dir;
  const std::string settings = Join(kLines);
  // `before` is the number of bytes of the settings that fall into the first piece. It runs from 1
  // up to all of them, so the boundary lands after each byte once, line feeds included: at 33 the
  // first piece ends exactly with the line feed of the url line. The sample is under 200 bytes, so
  // 8192 - before cannot go below zero.
  for (size_t before = 1; before <= settings.size(); ++before) {
    WriteFile(dir / "eventlog.conf", Padding(8192 - before) + settings);
    ExpectSample(ReadPath(dir / "eventlog.conf"));
  }
  // A line of 499 characters across the pieces is read; one of 500 stops the reading.
  WriteFile(dir / "eventlog.conf", Padding(8192 - 250) + "#" + std::string(498, 'c') + "\n" + settings);
  // The long comment starts 250 bytes before the boundary, so its other 249 characters and the
  // line feed come from the second piece. The limit applies to the joined line.
  ExpectSample(ReadPath(dir / "eventlog.conf"));
  WriteFile(dir / "eventlog.conf", Padding(8192 - 250) + "#" + std::string(499, 'c') + "\n" + settings);
  Result r = ReadPath(dir / "eventlog.conf");
  EXPECT_FALSE(r.read);
  // The url stands right after the overlong line but is no longer reached. The message is the one
  // for a missing url, not the one for an empty file.
  EXPECT_EQ(r.printed, "Error: url not found in config file\n");
}

TEST(ReadSettings, MissingEmptyOrUnreadableFile) {
  TempDir dir;
  WriteFile(dir / "empty", "");
  // Stops the test on failure, since without the directory the third path would only repeat the
  // case of the missing file.
  ASSERT_EQ(mkdir((dir / "directory").c_str(), 0755), 0);
  // Three different failures share one message. On Linux a directory can be opened for reading but
  // reading from it fails, so it covers an error that appears only after the open succeeded.
  for (const std::string& path : {dir / "missing", dir / "empty", dir / "directory"}) {
    Result r = ReadPath(path);
    EXPECT_FALSE(r.read) << path;
    EXPECT_EQ(r.printed, "Cannot find config file\n") << path;
  }
}

}  // namespace
