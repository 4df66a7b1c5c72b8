// The page's text: a reply rendered into the lines of one block, and the block's time stamp.
#include <cstdlib>
#include <ctime>
#include <optional>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "render.h"

namespace {

// Compares rendered text with the exact text expected, mostly through tables of cases. Render
// hands RenderReply a string that already holds "before|", checks that those 7 bytes are still in
// front and returns what follows them. One parameterized suite pairs whole replies with their
// lines; a second moves each character to escape through the start of six fields. The remaining
// tests cover the period line and the time stamp, which depends on the process-wide TZ variable,
// so a scoped object sets it and puts it back.
std::string Render(const std::string& reply, int period = 60) {
  std::string out = "before|";
  RenderReply(reply, period, out);
  EXPECT_EQ(out.compare(0, 7, "before|"), 0) << "RenderReply must append";
  return out.substr(7);
}

// A wrapped message keeps the space it was broken at. These 14 columns and that space make 15, the
// width of "Message:       ", so continued text stands under the first line's text.
const std::string kIndent(14, ' ');

// Repeats whole strings such as "&amp;", which the fill constructor of std::string cannot do; zero
// times gives an empty string.
std::string Repeat(const std::string& text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

struct RenderCase {
  // Also the test's name, through the generator passed to the instantiation, so it must be unique
  // in the suite and hold only letters, digits and underscores.
  const char* name;
  // Needs an explicit length when it contains a zero byte. "stat=warning;\0src=S;id=1;" is given
  // as 25 bytes, and only the status line may come out of it, because the zero byte ends the
  // reply.
  std::string reply;
  // Blank lines count in the comparison. One follows the status, each message and the two audit
  // event types (8 and 10), but not the error, warning and information types.
  std::string lines;
};

// Failure messages name the case instead of dumping its bytes.
void PrintTo(const RenderCase& c, std::ostream* os) { *os << c.name; }

// Field names are recognised wherever they stand outside a value, not only after a semicolon:
// "pid=12;" gives an event id of 12. Inside a value they are plain text, so "src=id=5;" gives a
// source of "id=5" and no event id line.
class RenderReplyTest : public testing::TestWithParam<RenderCase> {};

// A message runs on past single semicolons until ";;", the "src=" of a next record or the end of
// the reply. Thus "msg=one;two;src=S2;;" gives the message "one;two" and then a source line. The
// pair ";;" ends the rendering as well: of "msg=a;;b;src=S;id=1;" only the message "a" is left.
TEST_P(RenderReplyTest, WritesTheFieldsAsLabelledLines) { EXPECT_EQ(Render(GetParam().reply), GetParam().lines); }

// The wrap cases follow one count: a space breaks the line when at least 81 bytes of the message
// already stand on it. The space moved down is the first byte of the new line, so a space and 79
// letters make 80 and the next space stays, while a space and 80 letters make 81 and it breaks.
// Words are not split or moved back, so 60 letters, a space and 30 letters fill a line of 91
// before the break.
INSTANTIATE_TEST_SUITE_P(
    Fields, RenderReplyTest,
    testing::Values(
        RenderCase{"Example", "cname=A;stat=warning;src=S;id=7;type=1;cnt=2;msg=Disk full;;",
                   "Computer:      A\n"
                   "Period:        60 minutes\n"
                   "Status:        warning\n"
                   "\n"
                   "Source:        S\n"
                   "Event id:      7\n"
                   "Event type:    error\n"
                   "Message count: 2\n"
                   "Message:       Disk full\n"
                   "\n"},
        RenderCase{"FramingHeaderPassedOver", "nbytes=80;cname=A;stat=error;;",
                   "Computer:      A\nPeriod:        60 minutes\nStatus:        error\n\n"},
        RenderCase{"TwoRecords",
                   "cname=PC;stat=error;src=Disk;id=11;type=2;cnt=3;msg=nearly full;"
                   "src=SCM;id=7034;type=8;cnt=1;msg=stopped;;",
                   "Computer:      PC\nPeriod:        60 minutes\nStatus:        error\n\n"
                   "Source:        Disk\nEvent id:      11\nEvent type:    warning\nMessage count: 3\n"
                   "Message:       nearly full\n\n"
                   "Source:        SCM\nEvent id:      7034\nEvent type:    audit success\n\nMessage count: 1\n"
                   "Message:       stopped\n\n"},
        RenderCase{"Type1", "type=1;", "Event type:    error\n"},
        RenderCase{"Type2", "type=2;", "Event type:    warning\n"},
        RenderCase{"Type4", "type=4;", "Event type:    information\n"},
        RenderCase{"Type8", "type=8;", "Event type:    audit success\n\n"},
        RenderCase{"Type10", "type=10;", "Event type:    audit failure\n\n"},
        RenderCase{"Type3", "type=3;", "Event type:    \n"},
        RenderCase{"TypeEmpty", "type=;", "Event type:    \n"},
        RenderCase{"TypeByAtoiRules", "type= +10abc;", "Event type:    audit failure\n\n"},
        // 2^32 + 8 saturates; it would wrap to 8 otherwise.
        RenderCase{"TypeSaturates", "type=4294967304;", "Event type:    \n"},
        RenderCase{"TypeAtTheEnd", "type=4", "Event type:    information\n"},
        RenderCase{"SingleSemicolonKept", "msg=a;b c;;", "Message:       a;b c\n\n"},
        RenderCase{"NextRecordEndsTheMessage", "msg=one;two;src=S2;;",
                   "Message:       one;two\n\nSource:        S2\n"},
        RenderCase{"TerminatorInsideTheMessageEndsRendering", "msg=a;;b;src=S;id=1;",
                   "Message:       a\n\n"},
        RenderCase{"EmptyLastMessage", "cnt=1;msg=;;src=X;id=2;", "Message count: 1\nMessage:       \n\n"},
        RenderCase{"EmptyMessageBeforeNextRecord", "msg=;src=S;id=2;msg=z;;",
                   "Message:       \n\nSource:        S\nEvent id:      2\nMessage:       z\n\n"},
        RenderCase{"FieldNameInsideAnotherName", "pid=12;", "Event id:      12\n"},
        RenderCase{"ValuesAreNotScanned", "src=id=5;", "Source:        id=5\n"},
        RenderCase{"Escaping",
                   "cname=<A&B>;stat=\"w'\";src=a<b;id=1&2;cnt=>;msg=x<y & \"z\" 'q';;",
                   "Computer:      &lt;A&amp;B&gt;\nPeriod:        60 minutes\n"
                   "Status:        &quot;w&#39;&quot;\n\nSource:        a&lt;b\nEvent id:      1&amp;2\n"
                   "Message count: &gt;\nMessage:       x&lt;y &amp; &quot;z&quot; &#39;q&#39;\n\n"},
        RenderCase{"ZeroByteEndsTheReply", std::string("stat=warning;\0src=S;id=1;", 25),
                   "Status:        warning\n\n"},
        RenderCase{"ZeroByteInsideAMessage", std::string("msg=ab\0cd;;", 11), "Message:       ab\n\n"},
        RenderCase{"ZeroByteInsideAValue", std::string("src=ab\0cd;id=1;", 15), "Source:        ab\n"},
        RenderCase{"ComputerAtTheEnd", "cname=A", "Computer:      A\nPeriod:        60 minutes\n"},
        RenderCase{"StatusAtTheEnd", "stat=warning", "Status:        warning\n\n"},
        RenderCase{"SourceAtTheEnd", "src=S", "Source:        S\n"},
        RenderCase{"IdAtTheEnd", "id=7", "Event id:      7\n"},
        RenderCase{"CountAtTheEnd", "cnt=2", "Message count: 2\n"},
        RenderCase{"MessageAtTheEnd", "msg=no terminator", "Message:       no terminator\n\n"},
        RenderCase{"EmptyMessageAtTheEnd", "msg=", "Message:       \n\n"},
        RenderCase{"EmptyValues", "cname=;stat=;src=;id=;cnt=;",
                   "Computer:      \nPeriod:        60 minutes\nStatus:        \n\nSource:        \n"
                   "Event id:      \nMessage count: \n"},
        RenderCase{"Empty", "", ""},
        RenderCase{"NothingKnown", "hello=world;;", ""},
        // Each message counts its own columns: 50 + 50 characters never wrap.
        RenderCase{"ColumnRestartsPerMessage",
                   "msg=" + std::string(50, 'a') + ";src=S;msg=" + std::string(50, 'b') + " c;;",
                   "Message:       " + std::string(50, 'a') + "\n\nSource:        S\nMessage:       " +
                       std::string(50, 'b') + " c\n\n"},
        // A space in the 81st position does not break; the first space after 81 characters does.
        RenderCase{"SpaceAt81Kept", "msg=" + std::string(80, 'a') + " b;;",
                   "Message:       " + std::string(80, 'a') + " b\n\n"},
        RenderCase{"SpaceAfter81Wraps", "msg=" + std::string(81, 'a') + " b;;",
                   "Message:       " + std::string(81, 'a') + "\n" + kIndent + " b\n\n"},
        RenderCase{"WrapsAgainOnTheContinuationLine",
                   "msg=" + std::string(81, 'a') + " " + std::string(80, 'b') + " c;;",
                   "Message:       " + std::string(81, 'a') + "\n" + kIndent + " " + std::string(80, 'b') + "\n" +
                       kIndent + " c\n\n"},
        RenderCase{"ContinuationSpaceCountsAsFirstCharacter",
                   "msg=" + std::string(81, 'a') + " " + std::string(79, 'b') + " c;;",
                   "Message:       " + std::string(81, 'a') + "\n" + kIndent + " " + std::string(79, 'b') +
                       " c\n\n"},
        RenderCase{"OnlyTheFirstOfTwoSpacesWraps", "msg=" + std::string(85, 'a') + "  b;;",
                   "Message:       " + std::string(85, 'a') + "\n" + kIndent + "  b\n\n"},
        RenderCase{"NoSpacesNoWrap", "msg=" + std::string(200, 'x') + ";;",
                   "Message:       " + std::string(200, 'x') + "\n\n"},
        RenderCase{"WordsOf200Characters",
                   "msg=" + std::string(60, 'a') + " " + std::string(30, 'b') + " " + std::string(40, 'c') + " " +
                       std::string(66, 'd') + " e;;",
                   "Message:       " + std::string(60, 'a') + " " + std::string(30, 'b') + "\n" + kIndent + " " +
                       std::string(40, 'c') + " " + std::string(66, 'd') + "\n" + kIndent + " e\n\n"},
        // The column counts the reply's bytes, not the escaped text.
        RenderCase{"EscapesDoNotCountTowardsTheWrap", "msg=" + std::string(20, '&') + " b;;",
                   "Message:       " + Repeat("&amp;", 20) + " b\n\n"},
        RenderCase{"EscapedBytesWrapAt81", "msg=" + std::string(81, '<') + " b;;",
                   "Message:       " + Repeat("&lt;", 81) + "\n" + kIndent + " b\n\n"},
        // Values and messages far longer than the pieces a long run is copied in.
        RenderCase{"LongValue", "cname=" + std::string(150000, 'x') + "&" + std::string(70000, 'y') + ";;",
                   "Computer:      " + std::string(150000, 'x') + "&amp;" + std::string(70000, 'y') +
                       "\nPeriod:        60 minutes\n"},
        RenderCase{"LongMessageWithoutSpaces", "msg=" + std::string(150000, 'x') + " tail;;",
                   "Message:       " + std::string(150000, 'x') + "\n" + kIndent + " tail\n\n"},
        RenderCase{"LongMessageOfWords", "msg=" + Repeat(std::string(99, 'w') + " ", 2000) + "end;;",
                   "Message:       " + std::string(99, 'w') + Repeat("\n" + kIndent + " " + std::string(99, 'w'), 1999) +
                       "\n" + kIndent + " end\n\n"}),
    [](const testing::TestParamInfo<RenderCase>& info) { return std::string(info.param.name); });

// Each character to escape at every offset of the first 32 bytes of a field: runs of 16 bytes and more are
// scanned 16 bytes at a time, and every byte of such a run must be looked at for each of the characters.
struct EscapeField {
  const char* name;
  std::string field;   // the field name with its "="
  std::string label;   // the line's label
  std::string after;   // what the block holds after the text
  std::string ending;  // what ends the text in the reply
};

// Has to stand in the namespace of EscapeField, where googletest finds it by argument-dependent
// lookup.
void PrintTo(const EscapeField& f, std::ostream* os) { *os << f.name; }

class EscapeAtEveryOffset : public testing::TestWithParam<EscapeField> {};

// Each instance renders 160 replies, 5 characters at 32 offsets, and the message after a mismatch
// tells which of them it was.
TEST_P(EscapeAtEveryOffset, EveryCharacterIsEscaped) {
  const EscapeField& f = GetParam();
  const struct {
    char c;
    const char* escaped;
  } kEscapes[] = {{'&', "&amp;"}, {'<', "&lt;"}, {'>', "&gt;"}, {'"', "&quot;"}, {'\'', "&#39;"}};
  // At the last offset, 31, there are still 8 plain characters after the escaped one, so text lost
  // behind it would show. Staying below 81 and without spaces, the text does not wrap in the
  // message field either.
  const size_t kLength = 40;
  for (const auto& e : kEscapes) {
    for (size_t offset = 0; offset < 32; ++offset) {
      std::string text(kLength, 'v');
      text[offset] = e.c;
      // Only the byte at the offset is replaced: '<' at offset 3 gives 3 letters, "&lt;" and 36
      // letters, 43 characters from 40.
      std::string escaped = text.substr(0, offset) + e.escaped + text.substr(offset + 1);
      EXPECT_EQ(Render(f.field + text + f.ending), f.label + escaped + f.after)
          << "'" << e.c << "' at offset " << offset;
    }
  }
}

// The message needs ";;" as its ending, since a single semicolon would count as part of its text.
// The text expected afterwards differs too: the period line follows the computer, and a blank line
// follows the status and the message.
INSTANTIATE_TEST_SUITE_P(
    Fields, EscapeAtEveryOffset,
    testing::Values(EscapeField{"Computer", "cname=", "Computer:      ", "\nPeriod:        60 minutes\n", ";"},
                    EscapeField{"Status", "stat=", "Status:        ", "\n\n", ";"},
                    EscapeField{"Source", "src=", "Source:        ", "\n", ";"},
                    EscapeField{"EventId", "id=", "Event id:      ", "\n", ";"},
                    EscapeField{"Count", "cnt=", "Message count: ", "\n", ";"},
                    EscapeField{"Message", "msg=", "Message:       ", "\n\n", ";;"}),
    [](const testing::TestParamInfo<EscapeField>& info) { return std::string(info.param.name); });

// The period is no field of the reply. It comes from the caller and is written after the computer
// line, here with 1440 instead of Render's default of 60.
TEST(RenderReply, PeriodLineShowsThePeriod) {
  EXPECT_EQ(Render("cname=X;", 1440), "Computer:      X\nPeriod:        1440 minutes\n");
}

// Sets the time zone for one test and puts the previous one back.
class TimeZone {
 public:
  explicit TimeZone(const char* zone) {
    // The old value is copied before setenv runs, because the pointer from getenv may no longer be
    // valid once the variable changes.
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", zone, 1);
    // Makes the C library take up the new TZ at once; not every conversion function is required to
    // look at the variable again.
    tzset();
  }
  ~TimeZone() {
    // A variable that was not set is removed again rather than set to an empty string, which the C
    // library does not treat as the system's default zone.
    if (old_)
      setenv("TZ", old_->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  // Without a value when TZ was not set before, which is different from TZ set to an empty string.
  std::optional<std::string> old_;
};

TEST(DateAndTime, DayMonthYearHourMinuteInLocalTime) {
  struct Case {
    // In a POSIX zone string the sign tells what to add to local time to get UTC. "XYZ-2" is
    // therefore two hours ahead, turning 00:00 into 02:00, and "XYZ+5" is five hours behind,
    // turning 14:07 into 09:07.
    const char* zone;
    std::time_t when;
    const char* text;
  } cases[] = {
      {"UTC", 0, "01.01.1970 00:00"},
      {"UTC", 1709647620, "05.03.2024 14:07"},
      {"UTC", 1709647679, "05.03.2024 14:07"},  // seconds are not shown
      {"UTC", 946684799, "31.12.1999 23:59"},
      {"UTC", 4102444800, "01.01.2100 00:00"},
      {"XYZ-2", 0, "01.01.1970 02:00"},
      {"XYZ-1", 946684799, "01.01.2000 00:59"},
      {"XYZ+5", 1709647620, "05.03.2024 09:07"},
  };
  for (const Case& c : cases) {
    // Declared inside the loop, so the earlier zone is back before the next case sets its own.
    TimeZone zone(c.zone);
    EXPECT_EQ(DateAndTime(c.when), c.text) << c.zone << " " << c.when;
  }
}

TEST(DateAndTime, WriteDateAndTimeAppendsTheCurrentTime) {
  TimeZone zone("UTC");
  std::string out = "stamp: ";
  // WriteDateAndTime reads the clock itself, so the time is taken on both sides of the call. If
  // the minute turns in between, say from 14:07:59 to 14:08:00, either stamp is accepted.
  std::time_t before = std::time(nullptr);
  WriteDateAndTime(out);
  std::time_t after = std::time(nullptr);
  EXPECT_TRUE(out == "stamp: " + DateAndTime(before) || out == "stamp: " + DateAndTime(after)) << out;
}

}  // namespace
