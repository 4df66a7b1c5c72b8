// The admin's rules: the wildcard matcher (against a backtracking reference, and on the patterns that make
// backtracking matchers take forever), the rules file read strictly with every mistake naming its line, and
// the table of rules against events: each condition, ranges, case, first match wins, ignore or count as.
#include "agent/rules.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "agent/reply.h"
#include "agent/verdict.h"
#include "tests/agent/agent_test_support.h"
#include "tests/agent/wildcard_reference.h"

namespace {

using namespace std::string_literals;

WildcardPattern Pattern(const std::string& text) {
  WildcardPattern pattern;
  std::string error;
  EXPECT_TRUE(pattern.Compile(text, error)) << text << ": " << error;
  return pattern;
}

TEST(WildcardPattern, MatchesTheWholeMessage) {
  struct Case {
    std::string pattern;
    std::string text;
    bool matches;
  } cases[] = {
      // No wildcard: the whole text, ASCII letters in either case.
      {"disk full", "Disk FULL", true},
      {"disk full", "disk full.", false},
      {"disk full", "the disk full", false},
      // `*` at the start, in the middle, at the end, alone, doubled.
      {"*full", "The disk is full", true},
      {"*full", "The disk is full.", false},
      {"The*full", "The disk is full", true},
      {"The*full", "The disk is fully", false},
      {"The *", "The disk", true},
      {"The *", "Th disk", false},
      {"*", "anything at all", true},
      {"**disk**", "a disk here", true},
      {"*disk*", "no such word", false},
      {"*a*b*c*", "xxaxxbxxcxx", true},
      {"*a*b*c*", "xxcxxbxxaxx", false},
      // The pieces at the two ends must not overlap, and each middle piece must fit between them.
      {"ab*ba", "aba", false},
      {"ab*ba", "abba", true},
      {"a*a", "a", false},
      {"a*b*a", "aba", true},
      {"a*b*a", "aa", false},
      {"x*abc*y", "xabcy", true},
      {"x*abc*y", "xaby", false},
      // A middle piece's first candidate may fail after a partial match; the search goes on without going back.
      {"*aab*", "aaab", true},
      {"*abab*", "abaabab", true},
      {"*abac*", "ababac", true},
      // `?` at the start, in the middle, at the end: exactly one character.
      {"?isk", "Disk", true},
      {"?isk", "isk", false},
      {"d?sk", "disk", true},
      {"d?sk", "dsk", false},
      {"d?sk", "diisk", false},
      {"dis?", "disk", true},
      {"dis?", "dis", false},
      {"*?", "", false},
      {"?*", "x", true},
      {"*d?sk*", "a dusk here", true},
      // One character of UTF-8 for `?`, whatever its length; non-ASCII letters match only as they are.
      {"Jos?", "Jos\xc3\xa9", true},
      {"Jos??", "Jos\xc3\xa9", false},
      {"*\xe2\x82\xac", "costs 5 \xe2\x82\xac", true},
      {"*?\xc3\xa9", "caf\xc3\xa9", true},
      {"\xc3\xa9t\xc3\xa9", "\xc3\x89t\xc3\x89", false},
      {"?", "\xf0\x9f\x98\x80", true},
      // Malformed UTF-8 is one character a byte, the same for pattern and message.
      {"a?b", "a\xc3" "b", true},
      {"a??b", "a\xe2\x82" "b", true},
      {"*\xa9", "x\xa9", true},
      // Pieces longer than one search word (64 characters) and `?` among them.
      {"*" + std::string(70, 'x') + "?" + std::string(10, 'y') + "*", "a" + std::string(75, 'x') + "z" + std::string(10, 'y') + "b", true},
      {"*" + std::string(70, 'x') + "?" + std::string(10, 'y') + "*", "a" + std::string(75, 'x') + "zz" + std::string(10, 'y') + "b", false},
      // Other characters stand for themselves.
      {"*[error]*", "an [ERROR] here", true},
      {"*.*", "no dot", false},
  };
  for (const Case& c : cases) EXPECT_EQ(Pattern(c.pattern).Matches(c.text), c.matches) << c.pattern << " on " << c.text;
}


TEST(WildcardPattern, AgreesWithABacktrackingMatcherOnSmallInputs) {
  const std::vector<std::string> patternParts = {"a", "b", "A", "*", "*", "?", "\xc3\xa9", "\xc3"};
  const std::vector<std::string> textParts = {"a", "b", "B", "\xc3\xa9", "\xc3\x89", "\xc3", "\xa9"};
  std::mt19937 random(27);
  for (int round = 0; round < 20000; ++round) {
    std::string pattern, text;
    const int patternLength = 1 + static_cast<int>(random() % 7), textLength = static_cast<int>(random() % 10);
    for (int i = 0; i < patternLength; ++i) pattern += patternParts[random() % patternParts.size()];
    for (int i = 0; i < textLength; ++i) text += textParts[random() % textParts.size()];
    ASSERT_EQ(Pattern(pattern).Matches(text), Reference(Characters(pattern), 0, Characters(text), 0))
        << "pattern \"" << pattern << "\" text \"" << text << "\"";
  }
}

TEST(WildcardPattern, PatternsThatMakeBacktrackingTakeForeverOverALongMessage) {
  // A backtracking matcher tries every way of splitting 64 KiB among the stars; it would not finish within
  // the test's time-out. The pieces are searched once each instead.
  const std::string as(65536, 'a');
  struct Case {
    std::string pattern;
    std::string text;
    bool matches;
  } cases[] = {
      {"*a*a*a*a*b", as, false},
      {"*a*a*a*a*a", as, true},
      {"*a*a*a*a*b*", as, false},
      {"*a?a?a?a?b*", as, false},
      {"?*?*?*?*b", as, false},
      {"*" + std::string(200, 'a') + "b*", as, false},
      {"*" + std::string(200, 'a') + "b*", as + "b", true},
      {"*a*a*a*a*b", as + "b", true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Pattern(c.pattern).Matches(c.text), c.matches) << c.pattern.substr(0, 20);
}

TEST(WildcardPattern, RefusesAnEmptyOrOverlongPattern) {
  WildcardPattern pattern;
  std::string error;
  EXPECT_FALSE(pattern.Compile("", error));
  EXPECT_EQ(error, "the pattern is empty");
  EXPECT_FALSE(pattern.Compile(std::string(kMaxPattern + 1, 'x'), error));
  EXPECT_EQ(error, "the pattern is longer than 512 bytes");
  EXPECT_TRUE(pattern.Compile(std::string(kMaxPattern, '?'), error));
  EXPECT_TRUE(pattern.Matches(std::string(kMaxPattern, 'z')));
}

EventRule OnlyRule(const std::string& text) {
  EventRules rules;
  std::string error;
  EXPECT_TRUE(ParseEventRules(text, rules, error)) << text << ": " << error;
  EXPECT_EQ(rules.rules.size(), 1u) << text;
  return rules.rules.empty() ? EventRule() : rules.rules[0];
}

TEST(ParseEventRules, ReadsEachConditionAndAction) {
  EventRule r = OnlyRule("ignore log=system source=DCOM id=10016");
  EXPECT_EQ(r.action, RuleAction::kIgnore);
  EXPECT_EQ(r.logs, 2u);
  EXPECT_EQ(r.source, "dcom");
  ASSERT_EQ(r.ids.size(), 1u);
  EXPECT_EQ(r.ids[0].first, 10016u);
  EXPECT_EQ(r.ids[0].last, 10016u);
  EXPECT_EQ(r.types, 0x1Fu);
  EXPECT_FALSE(r.hasMessage);
  EXPECT_EQ(r.line, 1);
  EXPECT_EQ(r.text, "ignore log=system source=DCOM id=10016");

  // Keywords in any case, quoted values with blanks and a doubled quote, lists, ranges merged in order.
  r = OnlyRule("\tCOUNT-AS Warning  Log=Application,Security  SOURCE=\"Service \"\"Control\"\" Manager\"  "
               "id=\"4800-4900, 4624 ,4700-4800\"  type=error,audit-failure  message=\"*a \"\"b\"\"*\"  ");
  EXPECT_EQ(r.action, RuleAction::kCountAs);
  EXPECT_EQ(r.countAs, kWarning);
  EXPECT_EQ(r.logs, 5u);
  EXPECT_EQ(r.source, "service \"control\" manager");
  ASSERT_EQ(r.ids.size(), 2u);
  EXPECT_EQ(r.ids[0].first, 4624u);
  EXPECT_EQ(r.ids[0].last, 4624u);
  EXPECT_EQ(r.ids[1].first, 4700u);
  EXPECT_EQ(r.ids[1].last, 4900u);
  EXPECT_EQ(r.types, (1u << TypeSlot(kError)) | (1u << TypeSlot(kAuditFailure)));
  EXPECT_TRUE(r.hasMessage);
  EXPECT_TRUE(r.message.Matches("an A \"B\" here"));

  // Comments, blank lines, CR LF, a byte order mark; the lines are counted as the file has them.
  EventRules rules;
  std::string error;
  ASSERT_TRUE(ParseEventRules("\xEF\xBB\xBF# quiet\r\n\r\nignore log=any\r\n  # more\ncount-as error id=1", rules,
                              error))
      << error;
  ASSERT_EQ(rules.rules.size(), 2u);
  EXPECT_EQ(rules.rules[0].line, 3);
  EXPECT_EQ(rules.rules[0].logs, 7u);
  EXPECT_EQ(rules.rules[1].line, 5);
  EXPECT_EQ(rules.rules[1].countAs, kError);
  ASSERT_TRUE(ParseEventRules("# nothing but this\n", rules, error));
  EXPECT_TRUE(rules.rules.empty());
}

TEST(ParseEventRules, MistakesNameTheirLine) {
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"ignor id=1", "line 1: a rule starts with its action, ignore or count-as TYPE; \"ignor\" is neither"},
      {"id=1 ignore", "line 1: a rule starts with its action, ignore or count-as TYPE; \"id\" is neither"},
      {"ignore", "line 1: the rule has no condition (write log=any to match every event)"},
      {"count-as id=1", "line 1: count-as needs the type to count as: error, warning, information, audit-success or audit-failure"},
      {"count-as fatal id=1", "line 1: count-as needs the type to count as"},
      {"count-as warning", "line 1: the rule has no condition"},
      {"ignore id=1 id=2", "line 1: id is given twice"},
      {"ignore ID=1 id=2", "line 1: id is given twice"},
      {"ignore src=x", "line 1: unknown condition \"src\" (known: log, source, id, type, message)"},
      {"ignore id=1 extra", "line 1: \"extra\" is not key=value"},
      {"ignore =1", "line 1: a condition has no name before its \"=\""},
      {"ignore id=65536", "line 1: id: \"65536\" is neither an event id from 0 to 65535 nor a range such as 4700-4800"},
      {"ignore id=-5", "line 1: id: \"-5\" is neither"},
      {"ignore id=4800-4700", "line 1: id: the range \"4800-4700\" runs backwards"},
      {"ignore id=1,,2", "line 1: id: an empty entry in \"1,,2\""},
      {"ignore id=1,", "line 1: id: an empty entry"},
      {"ignore id=", "line 1: id: an empty entry"},
      {"ignore id=\"1, 2", "line 1: id's quoted value is not closed"},
      {"ignore id=\"1\"x", "line 1: id's quoted value must be followed by a blank"},
      {"ignore source=a\"b", "line 1: a \" within source's value: quote the whole value"},
      {"ignore log=sys", "line 1: log: \"sys\" is none of application, system, security or any"},
      {"ignore type=fatal", "line 1: type: \"fatal\" is none of error, warning, information, audit-success or audit-failure"},
      {"ignore type=", "line 1: type: an empty entry"},
      {"ignore source=", "line 1: source must be 1 to 256 bytes"},
      {"ignore source=\"\"", "line 1: source must be 1 to 256 bytes"},
      {"ignore source=" + std::string(257, 's'), "line 1: source must be 1 to 256 bytes"},
      {"ignore message=", "line 1: message: the pattern is empty"},
      {"ignore message=" + std::string(513, 'm'), "line 1: message: the pattern is longer than 512 bytes"},
      {"# fine\nignore id=1\n\nignore id=x\n", "line 4: id: \"x\""},
      {"ignore id=1\r\nignore log=any\0x\r\n"s, "line 2: holds a zero byte; the file must be text"},
      {"\xFF\xFEi\0g\0"s, "line 1: the file is in UTF-16; save it as UTF-8 or ANSI text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EventRules rules;
    rules.rules.resize(3);
    std::string error;
    EXPECT_FALSE(ParseEventRules(c.text, rules, error));
    EXPECT_EQ(error.substr(0, c.error.size()), c.error) << error;
    EXPECT_EQ(rules.rules.size(), 3u);  // left as it was
  }
}

// What the rules made of an event: "ignored", or the type it counts as.
std::string Outcome(const std::string& text, LogEvent event, int& rule) {
  EventRules rules;
  std::string error;
  EXPECT_TRUE(ParseEventRules(text, rules, error)) << error;
  rule = MatchRule(rules, event);
  if (rule >= 0 && !ApplyRule(rules.rules[static_cast<size_t>(rule)], event)) return "ignored";
  return std::to_string(event.type);
}

TEST(MatchRule, RulesAgainstEvents) {
  const LogEvent spooler = Event(10, "Service Control Manager", "The Print Spooler service terminated unexpectedly.",
                                 1, "system", 7031, kError);
  auto With = [&spooler](auto change) {
    LogEvent e = spooler;
    change(e);
    return e;
  };
  const LogEvent security = With([](LogEvent& e) { e.log = "security"; });
  const LogEvent application = With([](LogEvent& e) { e.log = "application"; });
  const LogEvent warning = With([](LogEvent& e) { e.type = kWarning; });
  const LogEvent audit = With([](LogEvent& e) { e.type = kAuditFailure; });
  const LogEvent fax = With([](LogEvent& e) { e.message = "The Fax service terminated unexpectedly."; });
  const LogEvent umlaut = With([](LogEvent& e) { e.source = "\xc3\x9c" "berwachung"; });
  auto Id = [&spooler](uint32_t id) {
    LogEvent e = spooler;
    e.id = id;
    return e;
  };
  struct Case {
    const char* name;
    std::string rules;
    LogEvent event;
    int rule;             // the place of the rule that matched, -1 for none
    std::string outcome;  // "ignored" or the type counted
  } cases[] = {
      {"log", "ignore log=system", spooler, 0, "ignored"},
      {"another log", "ignore log=security", spooler, -1, "1"},
      {"log list", "ignore log=application,security", security, 0, "ignored"},
      {"log list, not in it", "ignore log=application,security", spooler, -1, "1"},
      {"any log", "ignore log=any", application, 0, "ignored"},
      {"source in another case", "ignore source=\"service CONTROL manager\"", spooler, 0, "ignored"},
      {"source longer", "ignore source=\"Service Control Manager2\"", spooler, -1, "1"},
      {"source shorter", "ignore source=\"Service Control\"", spooler, -1, "1"},
      {"non-ASCII source as it is", "ignore source=\xc3\x9c" "berwachung", umlaut, 0, "ignored"},
      {"non-ASCII source in another case", "ignore source=\xc3\xbc" "berwachung", umlaut, -1, "1"},
      {"one id", "ignore id=7031", spooler, 0, "ignored"},
      {"another id", "ignore id=7034", spooler, -1, "1"},
      {"id in a list", "ignore id=\"4624, 4700-4800\"", Id(4624), 0, "ignored"},
      {"range's first", "ignore id=\"4624, 4700-4800\"", Id(4700), 0, "ignored"},
      {"range's last", "ignore id=\"4624, 4700-4800\"", Id(4800), 0, "ignored"},
      {"range's middle", "ignore id=\"4624, 4700-4800\"", Id(4750), 0, "ignored"},
      {"just before the range", "ignore id=\"4624, 4700-4800\"", Id(4699), -1, "1"},
      {"just after the range", "ignore id=\"4624, 4700-4800\"", Id(4801), -1, "1"},
      {"between the entries", "ignore id=\"4624, 4700-4800\"", Id(4625), -1, "1"},
      {"id 0 and 65535", "ignore id=0,65535", Id(65535), 0, "ignored"},
      {"type", "ignore type=warning", warning, 0, "ignored"},
      {"another type", "ignore type=warning", spooler, -1, "1"},
      {"audit failure", "ignore type=audit-failure", audit, 0, "ignored"},
      {"message", "ignore message=\"*print spooler*\"", spooler, 0, "ignored"},
      {"another message", "ignore message=\"*print spooler*\"", fax, -1, "1"},
      // Every condition of a rule must match.
      {"all conditions", "ignore log=system source=\"Service Control Manager\" id=7031 type=error message=\"The * service*\"",
       spooler, 0, "ignored"},
      {"all but the log", "ignore log=application source=\"Service Control Manager\" id=7031 type=error", spooler, -1, "1"},
      {"all but the source", "ignore log=system source=Disk id=7031 type=error", spooler, -1, "1"},
      {"all but the id", "ignore log=system source=\"Service Control Manager\" id=7034 type=error", spooler, -1, "1"},
      {"all but the type", "ignore log=system source=\"Service Control Manager\" id=7031 type=warning", spooler, -1, "1"},
      {"all but the message", "ignore source=\"Service Control Manager\" id=7031 message=\"*Fax*\"", spooler, -1, "1"},
      // Counted as another type; the first rule that matches decides, in the file's order.
      {"counted as a warning", "count-as warning source=\"Service Control Manager\" id=7031", spooler, 0, "2"},
      {"information counted as an error", "count-as error id=7031 type=information",
       With([](LogEvent& e) { e.type = kInformation; }), 0, "1"},
      {"first of two: count", "count-as warning id=7031\nignore id=7031", spooler, 0, "2"},
      {"first of two: ignore", "ignore id=7031\ncount-as warning id=7031", spooler, 0, "ignored"},
      {"the first does not match", "ignore id=1\ncount-as warning id=7031", spooler, 1, "2"},
      {"the first's message does not match", "ignore id=7031 message=\"*Spooler*\"\ncount-as information id=7031", fax,
       1, "4"},
      {"a comment before", "# quiet\n\ncount-as audit-success log=any", spooler, 0, "8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int rule = -2;
    EXPECT_EQ(Outcome(c.rules, c.event, rule), c.outcome);
    EXPECT_EQ(rule, c.rule);
  }
}

TEST(MatchRule, LooksAtTheMessageOnlyForARuleWhoseOtherConditionsMatch) {
  EventRules rules;
  std::string error;
  ASSERT_TRUE(ParseEventRules("ignore id=1\n"
                              "ignore source=Disk message=\"*x*\"\n"
                              "count-as warning id=2\n"
                              "ignore message=\"*such*\"\n",
                              rules, error))
      << error;
  struct Case {
    uint32_t id;
    std::string source;
    int rule;
    int made;  // times the message was made
  } cases[] = {
      {1, "Disk", 0, 0},   // decided by the first rule's id
      {2, "Other", 2, 0},  // the second rule's source differs, the third decides by id
      {2, "Disk", 2, 1},   // the second rule needs the message, which does not match; made once only
      {3, "Other", 3, 1},  // the last rule looks at every message
  };
  for (const Case& c : cases) {
    LogEvent event = Event(1, c.source, "", 1, "system", c.id);
    int made = 0;
    const std::string text = "no such letters";
    const auto message = [&]() -> const std::string& {
      ++made;
      return text;
    };
    EXPECT_EQ(MatchRule(rules, event, message), c.rule) << c.id << " " << c.source;
    EXPECT_EQ(made, c.made) << c.id << " " << c.source;
  }
}

TEST(ApplyRules, DropsTheIgnoredCountsTheOthersAndTellsWhatEachMatched) {
  EventRules rules;
  std::string error;
  ASSERT_TRUE(ParseEventRules("ignore source=DCOM id=10016\n"
                              "count-as warning id=7031\n"
                              "ignore type=information\n",
                              rules, error));
  std::vector<LogEvent> events = {
      Event(1, "DCOM", "a", 3, "system", 10016),
      Event(2, "Service Control Manager", "b", 2, "system", 7031),
      Event(3, "Disk", "c", 1, "system", 11),
      Event(4, "DCOM", "d", 1, "system", 10016),
      Event(5, "Setup", "e", 5, "application", 1, kInformation),
  };
  std::vector<int64_t> matched;
  ApplyRules(rules, events, &matched);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].message, "b");
  EXPECT_EQ(events[0].type, kWarning);
  EXPECT_EQ(events[1].message, "c");
  EXPECT_EQ(events[1].type, kError);
  EXPECT_EQ(matched, (std::vector<int64_t>{4, 2, 5}));
}

TEST(ApplyRules, NoRulesLeaveTheReplyAsItWasByteForByte) {
  const std::vector<LogEvent> events = {Event(1, "Disk", "bad block", 2), Event(2, "App", "x;;y"),
                                        Event(3, "Disk", "bad block", 1, "application")};
  const std::string reply = AnswerRequest(Request(), events, {}, kNow, "PC");
  EXPECT_EQ(reply,
            "cname=PC;stat=warning;src=Disk;id=11;type=1;cnt=2;msg=bad block;src=App;id=11;type=1;cnt=1;msg=x; ;y"
            ";src=Disk;id=11;type=1;cnt=1;msg=bad block;;");
  for (const char* text : {"", "# no rules yet\r\n\r\n"}) {
    EventRules rules;
    std::string error;
    ASSERT_TRUE(ParseEventRules(text, rules, error));
    std::vector<LogEvent> kept = events;
    ApplyRules(rules, kept);
    EXPECT_EQ(AnswerRequest(Request(), kept, {}, kNow, "PC"), reply);
  }
}

}  // namespace
