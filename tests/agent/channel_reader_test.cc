// The channel read over channels served as the Event Log API serves them: the rendered values become the
// reply's fields (levels, audit keywords, ids, the source naming the channel, the message or the event's
// data), the admin's rules decide before the message is formatted, the query bounds the read to the period, a channel that is missing or cannot be read is a problem
// naming it and never another channel's events, the buffers grow as the API asks, every handle is closed.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/channel_reader.h"
#include "agent/message_text.h"
#include "tests/fixtures/fixture_channel.h"

namespace {

// Both clocks of these tests stand at this second: the reader gets it as its own time, and the
// fixture service measures the age of events from it.
constexpr int64_t kNow = 1767225600;
constexpr int kPeriod = 60;  // minutes
const char kPowerShell[] = "Microsoft-Windows-PowerShell/Operational";

// An event of PowerShell's provider generated `secondsAgo` before kNow.
FixtureEvent Event(int64_t secondsAgo, uint16_t id = 4104, int level = 3, const char16_t* message = u"Script ran.") {
  FixtureEvent e;
  // The fixture keeps times as the service does, in FILETIME units, so an expected time of kNow -
  // 30 also checks the conversion back to seconds.
  e.time = FileTimeFromSeconds(kNow - secondsAgo);
  e.provider = u"Microsoft-Windows-PowerShell";
  e.id = id;
  e.level = level;
  // A null message leaves the field unset, which stands for an event without message text and is
  // not the same as an empty text.
  if (message) e.message = std::u16string(message);
  return e;
}

FixtureValue Text(const std::u16string& text) {
  FixtureValue v;
  v.text = text;
  return v;
}

AgentRequest Request(bool application = true, bool system = true, bool security = true) {
  AgentRequest r;
  // Minutes, so the period is 3600 seconds; an event's age is compared with that.
  r.period = kPeriod;
  r.application = application;
  r.system = system;
  r.security = security;
  return r;
}

// Channels whose service's clock is kNow.
struct Channels : FixtureChannels {
  // Without this the service would measure ages from another moment than the reader, and the
  // query's time filter would pass or drop the wrong events.
  Channels() { now = FileTimeFromSeconds(kNow); }
};

std::vector<LogEvent> Read(ChannelApi& api, const std::vector<ChannelSetting>& channels,
                           std::vector<std::string>& problems, const AgentRequest& request = Request()) {
  std::vector<LogEvent> events;
  // Passes no rules, so nothing is filtered out or counted differently. The test of the rules
  // calls ReadWatchedChannels itself for that reason.
  ReadWatchedChannels(api, channels, request, kNow, events, problems);
  return events;
}

// Each case changes one plain event, a warning with id 4104 and the text "Script ran.", and lists
// the fields that must come out. A case thus shows what its change affects and that the other
// fields stay as they were.
TEST(ReadWatchedChannels, RenderedValuesBecomeTheReplysFields) {
  const uint64_t kSuccessKeyword = 0x0020000000000000, kFailureKeyword = 0x0010000000000000;
  struct Case {
    const char* name;
    // Gets the service as well as the event because some cases also take the event's provider off
    // the computer. It runs before the event is stored in the channel, so the stored copy carries
    // the change.
    std::function<void(FixtureEvent&, Channels&)> change;
    // The channel's name alone when the provider is the channel's own, as
    // Microsoft-Windows-PowerShell is for Microsoft-Windows-PowerShell/Operational, or when there
    // is no provider. Another provider comes first with the channel in brackets, as in
    // "PowerShell-Remoting (Microsoft-Windows-PowerShell/Operational)".
    std::string source;
    // The bare event id. Qualifiers stay out of it: id 7000 with qualifiers 0xC000 is still 7000,
    // not the combined 0xC0001B58.
    uint32_t id;
    // An audit keyword decides before the level does, so an audit failure at level 2 is
    // kAuditFailure and not kError. Without one, levels 1 and 2 are errors, 3 is a warning, and
    // the other levels tried, or none, are information.
    int type;
    // The formatted message on one line, or else the event's data joined with ", " where empty
    // values add nothing, or else a note with the event id. A text of kMaxMessage + 10 characters
    // keeps its first kMaxMessage and gains " [cut]".
    std::string message;
  } cases[] = {
      {"level 1, critical", [](FixtureEvent& e, Channels&) { e.level = 1; }, kPowerShell, 4104, kError, "Script ran."},
      {"level 2, error", [](FixtureEvent& e, Channels&) { e.level = 2; }, kPowerShell, 4104, kError, "Script ran."},
      {"level 3, warning", [](FixtureEvent& e, Channels&) { e.level = 3; }, kPowerShell, 4104, kWarning, "Script ran."},
      {"level 4, information", [](FixtureEvent& e, Channels&) { e.level = 4; }, kPowerShell, 4104, kInformation,
       "Script ran."},
      {"level 5, verbose", [](FixtureEvent& e, Channels&) { e.level = 5; }, kPowerShell, 4104, kInformation,
       "Script ran."},
      {"level 0, log always", [](FixtureEvent& e, Channels&) { e.level = 0; }, kPowerShell, 4104, kInformation,
       "Script ran."},
      {"no level", [](FixtureEvent& e, Channels&) { e.level = -1; }, kPowerShell, 4104, kInformation, "Script ran."},
      {"a provider's own level", [](FixtureEvent& e, Channels&) { e.level = 16; }, kPowerShell, 4104, kInformation,
       "Script ran."},
      {"audit success at level 0", [&](FixtureEvent& e, Channels&) { e.level = 0, e.keywords = kSuccessKeyword; },
       kPowerShell, 4104, kAuditSuccess, "Script ran."},
      {"audit failure at level 0", [&](FixtureEvent& e, Channels&) { e.level = 0, e.keywords = kFailureKeyword; },
       kPowerShell, 4104, kAuditFailure, "Script ran."},
      {"audit failure at level 2 with other keywords, as UInt64",
       [&](FixtureEvent& e, Channels&) {
         // Other bits are set beside the audit bit, so the bit has to be tested by itself;
         // comparing the whole keyword value would miss it. Level 2 would make this an error if
         // the keyword were overlooked.
         e.level = 2, e.keywords = kFailureKeyword | 0x8000000000000011, e.keywordsType = kEvtUInt64;
       },
       kPowerShell, 4104, kAuditFailure, "Script ran."},
      {"audit success at level 4, as Int64",
       [&](FixtureEvent& e, Channels&) { e.level = 4, e.keywords = kSuccessKeyword, e.keywordsType = kEvtInt64; },
       kPowerShell, 4104, kAuditSuccess, "Script ran."},
      {"the classic keyword is no audit",
       [](FixtureEvent& e, Channels&) { e.level = 2, e.keywords = 0x0080000000000000; }, kPowerShell, 4104, kError,
       "Script ran."},
      {"a classic source's id with its qualifiers", [](FixtureEvent& e, Channels&) { e.id = 7000, e.qualifiers = 0xC000; },
       kPowerShell, 7000, kWarning, "Script ran."},
      {"another provider: named beside the channel",
       [](FixtureEvent& e, Channels&) { e.provider = u"PowerShell-Remoting"; },
       std::string("PowerShell-Remoting (") + kPowerShell + ")", 4104, kWarning, "Script ran."},
      {"no provider: the channel", [](FixtureEvent& e, Channels& c) { e.provider.clear(), c.unregistered.insert(u""); },
       kPowerShell, 4104, kWarning, "Script ran."},
      {"line breaks and tabs: one line", [](FixtureEvent& e, Channels&) { e.message = u"Creating Scriptblock text:\r\n\r\n\tGet-Process\r\n"; },
       kPowerShell, 4104, kWarning, "Creating Scriptblock text: Get-Process"},
      {"an insert it could not fill in: the text as given",
       [](FixtureEvent& e, Channels&) { e.message = u"Error %3 in script.", e.messageCode = kErrorEvtUnresolvedValueInsert; },
       kPowerShell, 4104, kWarning, "Error %3 in script."},
      {"no message: the event's data joined",
       [](FixtureEvent& e, Channels&) { e.message.reset(), e.data = {Text(u"C:\\a.ps1"), Text(u"\u00e9t\u00e9"), Text(u"")}; },
       kPowerShell, 4104, kWarning, "C:\\a.ps1, \xc3\xa9t\xc3\xa9"},
      {"no message and no data", [](FixtureEvent& e, Channels&) { e.message.reset(); }, kPowerShell, 4104, kWarning,
       "(no message text for event id 4104)"},
      {"a provider not on this computer: the data",
       [](FixtureEvent& e, Channels& c) {
         // The message has to go too: an event that carries its own text keeps it even when the
         // provider is not registered, as the next case shows. Only with both gone does the data
         // become the message.
         e.message.reset(), e.data = {Text(u"one"), Text(u"two")}, c.unregistered.insert(e.provider);
       },
       kPowerShell, 4104, kWarning, "one, two"},
      {"a forwarded event of a provider not here: the text it carries",
       [](FixtureEvent& e, Channels& c) { c.unregistered.insert(e.provider); }, kPowerShell, 4104, kWarning,
       "Script ran."},
      {"a message bigger than the first buffer", [](FixtureEvent& e, Channels&) { e.message = std::u16string(5000, u'm'); },
       kPowerShell, 4104, kWarning, std::string(5000, 'm')},
      {"a message beyond the most one may take",
       [](FixtureEvent& e, Channels&) { e.message = std::u16string(kMaxMessage + 10, u'm'); }, kPowerShell, 4104,
       kWarning, std::string(kMaxMessage, 'm') + " [cut]"},
      {"a provider's name bigger than the first buffer",
       [](FixtureEvent& e, Channels&) { e.provider = std::u16string(3000, u'p'); },
       std::string(3000, 'p') + " (" + kPowerShell + ")", 4104, kWarning, "Script ran."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new service for each case, so that a provider unregistered by one case or a handle left
    // open by it cannot affect the next.
    Channels api;
    FixtureEvent e = Event(30);
    c.change(e, api);
    api.channels[u"Microsoft-Windows-PowerShell/Operational"].events = {e};
    std::vector<std::string> problems;
    std::vector<LogEvent> events = Read(api, {{kPowerShell, "application"}}, problems);
    // The streamed text is evaluated only when the check fails, so front() is not called on an
    // empty list. The same holds for the other tests that print problems.front().
    EXPECT_TRUE(problems.empty()) << problems.front();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].time, kNow - 30);
    EXPECT_EQ(events[0].log, "application");
    EXPECT_EQ(events[0].source, c.source);
    EXPECT_EQ(events[0].id, c.id);
    EXPECT_EQ(events[0].type, c.type);
    EXPECT_EQ(events[0].message, c.message);
    EXPECT_EQ(events[0].count, 1);
    // Covers the result, event and publisher handles alike, also in the cases where a buffer had
    // to grow or the provider was not found.
    EXPECT_EQ(api.OpenHandles(), 0u);
  }
}

TEST(ReadWatchedChannels, AMissingOrUnreadableChannelIsAProblemNamingIt) {
  struct Case {
    const char* name;
    std::function<void(Channels&)> change;
    std::string problem;
  } cases[] = {
      {"missing: Application is never read instead", nullptr,
       "the channel Microsoft-Windows-Missing/Operational does not exist here"},
      {"access denied",
       [](Channels& c) { c.channels[u"Microsoft-Windows-Missing/Operational"].queryError = kErrorAccessDenied; },
       "the channel Microsoft-Windows-Missing/Operational could not be read: error 5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Channels api;
    // Gives the Application log events that would turn up in the result if the reader fell back to
    // it for the missing channel.
    api.channels[u"Application"].events = {Event(1), Event(2)};
    // The first case has nothing to change and holds an empty function, which would throw if
    // called.
    if (c.change) c.change(api);
    std::vector<std::string> problems;
    std::vector<LogEvent> events = Read(api, {{"Microsoft-Windows-Missing/Operational", "application"}}, problems);
    EXPECT_TRUE(events.empty());
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_EQ(problems[0], c.problem);
    EXPECT_EQ(api.OpenHandles(), 0u);
  }
  // An EvtQuery that fails without a reason, as Wine's does: still a problem, never a silent nothing.
  struct Reasonless : Channels {
    EvtHandle Query(const std::u16string&, const std::u16string&, uint32_t, uint32_t& error) override {
      // The returned handle 0 is the only sign of failure here. A reader that looked at the error
      // code alone would take 0 for success and report an empty channel.
      error = 0;
      return 0;
    }
  } wine;
  std::vector<std::string> problems;
  EXPECT_TRUE(Read(wine, {{kPowerShell, "system"}}, problems).empty());
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_EQ(problems[0], std::string("the channel ") + kPowerShell +
                             " could not be read: the Event Log API gave no reason");
}

TEST(ReadWatchedChannels, TheQueryBoundsTheReadToThePeriod) {
  struct Case {
    const char* name;
    std::vector<FixtureEvent> events;  // oldest first
    std::vector<int64_t> ages;         // of the events read, newest first
    // Counts what the service gave out, which can be more than what the reader kept. In the margin
    // case the query drops the age of 3661 s and gives out 3601, 3600 and 3599; the reader then
    // keeps only 3599, since an age of exactly 3600 s is already outside the period.
    size_t handedOut;                  // events the query gave
  } cases[] = {
      {"empty channel", {}, {}, 0},
      {"older ones before them", {Event(90000), Event(4000), Event(3000), Event(5)}, {5, 3000}, 2},
      // The query reaches a minute further back, for the service's later clock; those events are dropped.
      {"the query's margin", {Event(3661), Event(3601), Event(3600), Event(3599)}, {3599}, 3},
      {"ahead of the clock", {Event(10), Event(-120)}, {-120, 10}, 2},
      // A clock set back: an event of the period written before an older one is still found.
      {"out of order", {Event(6), Event(5000), Event(5)}, {5, 6}, 2},
      {"a flood of older ones", [] {
         FixtureEvent old = Event(7200);
         // One fixture event stands for a million, all 7200 s old and so beyond the 3660 s the
         // query allows. The expected 100 handed out shows that the service filters them and the
         // reader never has to step over them.
         old.copies = 1000000;
         std::vector<FixtureEvent> events{old};
         // Counts down because the channel holds its oldest event first: ages 99 to 0 in, and 0 to
         // 99 expected back.
         for (int i = 99; i >= 0; --i) events.push_back(Event(i));
         return events;
       }(), [] {
         std::vector<int64_t> ages;
         for (int i = 0; i < 100; ++i) ages.push_back(i);
         return ages;
       }(), 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Channels api;
    api.channels[u"Microsoft-Windows-PowerShell/Operational"].events = c.events;
    std::vector<std::string> problems;
    std::vector<LogEvent> events = Read(api, {{kPowerShell, "application"}}, problems);
    EXPECT_TRUE(problems.empty()) << problems.front();
    std::vector<int64_t> ages;
    // Turns times back into ages so that they compare directly with the case; an event ahead of
    // the clock comes out negative, as -120 does.
    for (const LogEvent& e : events) ages.push_back(kNow - e.time);
    EXPECT_EQ(ages, c.ages);
    EXPECT_EQ(api.handedOut, c.handedOut);
    ASSERT_EQ(api.queries.size(), 1u);
    // The limit is in milliseconds: 60 minutes are 3600 s, plus the 60 s margin, times 1000. It
    // depends on the period alone, so it is the same text for each case.
    EXPECT_EQ(Utf8FromUtf16(api.queries[0]), "*[System[TimeCreated[timediff(@SystemTime) <= 3660000]]]");
  }
}

TEST(ReadWatchedChannels, BatchesToTheEndAndEveryHandleClosed) {
  // Sizes around the batch of 64: one short, exactly full, one over, and three full batches with
  // five left (197). A full last batch is the delicate one, because the end shows only on the next
  // call.
  for (size_t n : {1u, 63u, 64u, 65u, 64u * 3 + 5}) {
    SCOPED_TRACE(n);
    Channels api;
    std::vector<FixtureEvent>& events = api.channels[u"Microsoft-Windows-PowerShell/Operational"].events;
    // The id records the position in the channel, and the ages run from n seconds down to 1, so a
    // lost, repeated or misplaced event shows in the ids.
    for (size_t i = 0; i < n; ++i) events.push_back(Event(static_cast<int64_t>(n - i), static_cast<uint16_t>(i)));
    std::vector<std::string> problems;
    std::vector<LogEvent> read = Read(api, {{kPowerShell, "application"}}, problems);
    EXPECT_TRUE(problems.empty());
    ASSERT_EQ(read.size(), n);
    // The last event written has id n - 1 and must come first; with 65 events read[0] is 64 and
    // read[64] is 0.
    for (size_t i = 0; i < n; ++i) EXPECT_EQ(read[i].id, n - 1 - i) << "newest first";
    EXPECT_EQ(api.OpenHandles(), 0u);
  }
}

TEST(ReadWatchedChannels, OnlyTheChannelsOfTheLogsTheRequestWatches) {
  Channels api;
  api.channels[u"Microsoft-Windows-PowerShell/Operational"].events = {Event(1)};
  api.channels[u"Setup"].events = {Event(2)};
  api.channels[u"ForwardedEvents"].events = {Event(3)};
  // SETUP is served as "Setup" above, so a channel's name in the settings has to match whatever
  // its letter case.
  const std::vector<ChannelSetting> channels = {
      {kPowerShell, "application"}, {"SETUP", "system"}, {"ForwardedEvents", "security"}};
  struct Case {
    bool application, system, security;
    std::vector<std::string> logs;
  } cases[] = {
      {true, true, true, {"application", "system", "security"}},
      {false, true, false, {"system"}},
      {true, false, true, {"application", "security"}},
      {false, false, false, {}},
  };
  for (const Case& c : cases) {
    // The service is shared by the cases and keeps recording, so the queries of the case before
    // must go or the count below would include them.
    api.queries.clear();
    std::vector<std::string> problems;
    std::vector<std::string> logs;
    for (const LogEvent& e : Read(api, channels, problems, Request(c.application, c.system, c.security)))
      logs.push_back(e.log);
    EXPECT_TRUE(problems.empty());
    EXPECT_EQ(logs, c.logs);
    // One query for each watched channel shows that a channel of an unwatched log is not opened at
    // all, rather than read and then dropped.
    EXPECT_EQ(api.queries.size(), c.logs.size());
  }
  // None named: the API is never called.
  std::vector<std::string> problems;
  api.queries.clear();
  EXPECT_TRUE(Read(api, {}, problems).empty());
  EXPECT_TRUE(problems.empty());
  EXPECT_TRUE(api.queries.empty());
}

TEST(ReadWatchedChannels, EachProvidersMetadataOpenedOnce) {
  struct Counting : Channels {
    int opened = 0;
    EvtHandle OpenPublisher(const std::u16string& provider, uint32_t& error) override {
      // Counted before the call is passed on, so an attempt that fails counts as well.
      ++opened;
      return Channels::OpenPublisher(provider, error);
    }
  } api;
  std::vector<FixtureEvent>& events = api.channels[u"Microsoft-Windows-PowerShell/Operational"].events;
  for (int i = 0; i < 200; ++i) {
    events.push_back(Event(200 - i));
    // Mixes three providers through the 200 events: the 100 even ones keep PowerShell's, and of
    // the odd ones 33 are "Gone" (multiples of 3, such as 3 and 9) and 67 "Other".
    if (i % 2) events.back().provider = i % 3 ? u"Other" : u"Gone";
  }
  api.unregistered.insert(u"Gone");
  std::vector<std::string> problems;
  EXPECT_EQ(Read(api, {{kPowerShell, "application"}}, problems).size(), 200u);
  EXPECT_TRUE(problems.empty());
  // One attempt for each provider, including the one that cannot be opened: that failure has to be
  // remembered too, or the 33 events of "Gone" would each try again.
  EXPECT_EQ(api.opened, 3);
  EXPECT_EQ(api.OpenHandles(), 0u);
}

EventRules Rules(const std::string& text) {
  EventRules rules;
  std::string error;
  // A mistake in a test's own rules shows here with their text, instead of as a puzzling result
  // further on.
  EXPECT_TRUE(ParseEventRules(text, rules, error)) << text << ": " << error;
  return rules;
}

TEST(ReadWatchedChannels, TheRulesDecideBeforeTheMessageIsFormatted) {
  struct Counting : Channels {
    int formatted = 0;
    uint32_t FormatMessage(EvtHandle publisher, EvtHandle event, uint32_t size, char16_t* buffer,
                           uint32_t& used) override {
      const uint32_t code = Channels::FormatMessage(publisher, event, size, buffer, used);
      // Counts only calls that delivered a text. A call that merely learns the buffer is too small
      // returns an error code and is left out, so the count is of messages formatted, not of calls
      // made.
      if (code == 0) ++formatted;
      return code;
    }
  } api;
  std::vector<FixtureEvent>& events = api.channels[u"Microsoft-Windows-PowerShell/Operational"].events;
  // Oldest first, with ages and ids chosen so that each event meets a different rule: 4104 falls
  // to its source and id, 4105 is raised from information to error, 4100 falls to its message, and
  // id 1 matches none of them.
  events = {Event(40, 1, 2, u"Other text."), Event(30, 4105, 4, u"Started."),
            Event(20, 4100, 2, u"Error Message = x"), Event(10, 4104, 3, u"Script ran.")};
  events[0].provider = u"Other";
  const EventRules rules = Rules(
      "ignore source=microsoft-windows-powershell/operational id=4104\n"
      "count-as error log=application id=4105 type=information\n"
      "ignore message=\"Error Message*\"\n"
      "ignore log=system\n");
  std::vector<LogEvent> read;
  std::vector<std::string> problems;
  ReadWatchedChannels(api, {{kPowerShell, "application"}}, Request(), kNow, read, problems, rules);
  EXPECT_TRUE(problems.empty());
  // The kept events come newest first: 4105 at 30 s, then the event of "Other" at 40 s.
  ASSERT_EQ(read.size(), 2u);
  EXPECT_EQ(read[0].id, 4105u);
  EXPECT_EQ(read[0].type, kError);  // counted as an error
  EXPECT_EQ(read[0].message, "Started.");
  EXPECT_EQ(read[1].source, std::string("Other (") + kPowerShell + ")");  // log=system is not its log
  EXPECT_EQ(read[1].message, "Other text.");
  // 4104 was decided by its source and id; the message rule needed 4100's text; the two kept, once each.
  EXPECT_EQ(api.formatted, 3);
  EXPECT_EQ(api.OpenHandles(), 0u);

  // A rule never hides that a channel is missing.
  read.clear();
  // The existing channel still holds its four events, and "ignore log=any" drops them all, while
  // the missing one must be reported all the same. The problems list was empty until now, so the
  // single entry checked below comes from this call.
  ReadWatchedChannels(api, {{"Microsoft-Windows-Missing/Operational", "application"}, {kPowerShell, "application"}},
                      Request(), kNow, read, problems, Rules("ignore log=any"));
  EXPECT_TRUE(read.empty());
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_EQ(problems[0], "the channel Microsoft-Windows-Missing/Operational does not exist here");
}

// Channels whose calls fail or misbehave as a case says.
struct Faulty : Channels {
  // Given the system render as served (its code, sizes and values), what the call returns instead.
  std::function<uint32_t(int call, uint32_t code, uint32_t size, uint32_t& used, uint32_t& count, EvtValue* values)>
      render;
  // What the failing Next returns; it has an effect only together with nextFailsAt.
  uint32_t nextCode = 0;
  // Calls are counted from 0, so the default -1 matches none and nextFailsAt = 1 fails the second
  // batch. Each case has its own Faulty, so the counts start afresh.
  int nextFailsAt = -1, nexts = 0, renders = 0;
  uint32_t closeCode = 0;

  uint32_t Next(EvtHandle result, uint32_t size, EvtHandle* events, uint32_t& returned) override {
    // The counter moves on at each call, failing or not. A failing call reports no events, so it
    // leaves the caller no handles to close.
    if (nexts++ == nextFailsAt) return returned = 0, nextCode;
    return Channels::Next(result, size, events, returned);
  }
  uint32_t Render(RenderValues values, EvtHandle event, uint32_t size, void* buffer, uint32_t& used,
                  uint32_t& count) override {
    // The real render runs first, so a hook sees true sizes and values and need change only the
    // one thing its case is about.
    const uint32_t code = Channels::Render(values, event, size, buffer, used, count);
    // Only renders of the system values are altered and counted; a render of the event's own data
    // passes through and does not shift the call numbers.
    if (values != RenderValues::kSystem || !render) return code;
    return render(renders++, code, size, used, count, static_cast<EvtValue*>(buffer));
  }
  uint32_t Close(EvtHandle handle) override {
    // The handle is really closed even when a failure is then reported, so the check for open
    // handles still holds in the case that refuses the close.
    const uint32_t code = Channels::Close(handle);
    return closeCode ? closeCode : code;
  }
  // Only 1460 has a text, ending in a line break as system messages do. Other codes give an empty
  // one, for which the expected problem shows the number, as in "error 6".
  std::string ErrorText(uint32_t code) override { return code == 1460 ? "This operation timed out. (1460)\r\n" : ""; }
};

TEST(ReadWatchedChannels, FailuresOfTheCallsBecomeProblemsNamingTheChannel) {
  struct Case {
    const char* name;
    std::function<void(Faulty&)> setUp;
    // The events finished before the failure stay in the result. A second batch that times out
    // leaves the 64 of the first, a fourth render that fails leaves 3, and a refused close leaves
    // the 1 event already read.
    size_t events;        // kept: those read before the failure
    std::string problem;  // a part of the only problem's text
  } cases[] = {
      {"a batch times out", [](Faulty& f) { f.nextFailsAt = 1, f.nextCode = 1460; }, 64,
       "reading the channel Microsoft-Windows-PowerShell/Operational failed: This operation timed out. (1460)"},
      {"a render refused",
       [](Faulty& f) {
         // Calls count from 0, so this refuses the fourth event and lets the three before it
         // through.
         f.render = [](int n, uint32_t code, uint32_t, uint32_t&, uint32_t&, EvtValue*) { return n == 3 ? 6u : code; };
       },
       3, "stopped at an event it cannot read: error 6"},
      {"a render asking for no more than it was given",
       [](Faulty& f) {
         f.render = [](int, uint32_t, uint32_t size, uint32_t& used, uint32_t&, EvtValue*) {
           // Asks for just the size it was given. Trying again with that size would fail the same
           // way without end, so the reader has to stop and say so.
           return used = size, kErrorInsufficientBuffer;
         };
       },
       0, "a render of 2048 bytes asked for, with 2048 given"},
      {"a render asking for more than the most believed",
       [](Faulty& f) {
         f.render = [](int, uint32_t, uint32_t, uint32_t& used, uint32_t&, EvtValue*) {
           // 1u << 30 is 1073741824 bytes. Growing the buffer to whatever is asked would allocate
           // a gigabyte for one event, so the reader has to refuse sizes above a limit.
           return used = 1u << 30, kErrorInsufficientBuffer;
         };
       },
       0, "a render of 1073741824 bytes asked for"},
      {"a render of more values than its bytes hold",
       [](Faulty& f) {
         f.render = [](int, uint32_t code, uint32_t, uint32_t&, uint32_t& count, EvtValue*) {
           // The bytes are as rendered and only the count is wrong. A reader that believed it
           // would walk past the end of the values, so the count has to be checked against the
           // size.
           return count = 1000, code;
         };
       },
       0, "1000 values in"},
      {"a render of fewer values than the system's",
       [](Faulty& f) {
         // One short of the 18 system values, so the reader must check the count before it picks
         // values by their fixed positions.
         f.render = [](int, uint32_t code, uint32_t, uint32_t&, uint32_t& count, EvtValue*) { return count = 17, code; };
       },
       0, "its system render holds 17 values, not 18"},
      {"an id of the wrong type",
       [](Faulty& f) {
         f.render = [](int, uint32_t code, uint32_t, uint32_t&, uint32_t&, EvtValue* values) {
           // Changed only after a successful render, since otherwise the buffer holds no values.
           // The number stays intact, so the case fails on the type alone.
           if (code == 0) values[kSystemEventId].type = kEvtUInt32;
           return code;
         };
       },
       0, "its EventID is of type UInt32"},
      {"closing an event refused", [](Faulty& f) { f.closeCode = 6; }, 1, "failed: closing an event: error 6"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Faulty api;
    std::vector<FixtureEvent>& events = api.channels[u"Microsoft-Windows-PowerShell/Operational"].events;
    // 200 events make three batches of 64 and one of 8, so there is a second batch to fail and
    // plenty left that must not be read after a failure.
    for (int i = 0; i < 200; ++i) events.push_back(Event(200 - i));
    c.setUp(api);
    std::vector<std::string> problems;
    std::vector<LogEvent> read = Read(api, {{kPowerShell, "application"}}, problems);
    // Stops the case if there is no problem, because the next line reads the first one.
    ASSERT_GE(problems.size(), 1u);
    EXPECT_NE(problems[0].find(c.problem), std::string::npos) << problems[0];
    EXPECT_EQ(read.size(), c.events);
    // Matters most when the reader stops inside a batch: after a refused fourth render, the
    // handles of the other 60 events in that batch still have to be closed.
    EXPECT_EQ(api.OpenHandles(), 0u);
  }
}

}  // namespace
