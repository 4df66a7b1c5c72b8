// The agent's own events about outsiders, coalesced: the first at once, then one summary a minute per kind
// and host, written when the minute ends even if nothing more comes, and never more hosts than the table.
#include "agent/own_event_limit.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// An event as the tests write it: "KIND@HOST" for an event itself, "KIND@HOST+N:DETAIL" for a summary.
std::string Text(const std::vector<LimitedEvent>& events) {
  std::string out;
  for (const LimitedEvent& e : events) {
    if (!out.empty()) out += " ";
    out += std::to_string(e.kind) + "@" + std::to_string(e.host);
    if (e.more > 0) out += "+" + std::to_string(e.more) + ":" + e.detail;
  }
  return out;
}

// One step of a script: a note of KIND about HOST at a time (ms), a tick, or the stop; what it writes.
struct Step {
  enum What { kNote, kTick, kStop } what;
  int64_t at;
  int kind;
  uint32_t host;
  const char* detail;
  const char* written;
};

TEST(OwnEventLimit, FirstAtOnceThenOneSummaryAMinute) {
  const Step::What N = Step::kNote, T = Step::kTick, S = Step::kStop;
  struct Case {
    const char* what;
    std::vector<Step> steps;
  } cases[] = {
      {"the rest of the minute summed up when it ends, with nothing more arriving",
       {{N, 0, 1, 2, "a", "1@2"}, {N, 1000, 1, 2, "b", ""}, {N, 59999, 1, 2, "c", ""}, {T, 59999, 0, 0, "", ""},
        {T, 60000, 0, 0, "", "1@2+2:c"}, {T, 120000, 0, 0, "", ""}, {N, 121000, 1, 2, "d", "1@2"}}},
      {"a minute with nothing held writes no summary, and the next event is written at once",
       {{N, 0, 1, 2, "a", "1@2"}, {T, 60000, 0, 0, "", ""}, {N, 60001, 1, 2, "b", "1@2"}}},
      {"kinds and hosts are counted apart",
       {{N, 0, 1, 2, "", "1@2"}, {N, 1, 3, 2, "", "3@2"}, {N, 2, 1, 4, "", "1@4"}, {N, 3, 1, 2, "", ""},
        {N, 4, 3, 2, "x", ""}, {T, 60000, 0, 0, "", "1@2+1:"}, {T, 60001, 0, 0, "", "3@2+1:x"},
        {T, 60003, 0, 0, "", ""}}},
      {"a flood goes on: one summary a minute",
       {{N, 0, 1, 2, "", "1@2"}, {N, 10, 1, 2, "", ""}, {T, 60000, 0, 0, "", "1@2+1:"}, {N, 60010, 1, 2, "", ""},
        {N, 60020, 1, 2, "z", ""}, {T, 119999, 0, 0, "", ""}, {T, 120000, 0, 0, "", "1@2+2:z"},
        {T, 180000, 0, 0, "", ""}}},
      {"an event after the minute's end, before the tick that would sum it up: the summary first",
       {{N, 0, 1, 2, "", "1@2"}, {N, 10, 1, 2, "a", ""}, {N, 60005, 1, 2, "b", "1@2+1:a"},
        {T, 120004, 0, 0, "", ""}, {T, 120005, 0, 0, "", "1@2+1:b"}}},
      {"the stop writes what is held",
       {{N, 0, 1, 2, "", "1@2"}, {N, 10, 1, 2, "a", ""}, {N, 20, 1, 5, "", "1@5"}, {S, 30, 0, 0, "", "1@2+1:a"},
        {N, 40, 1, 2, "", "1@2"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    OwnEventLimit limit;
    for (const Step& s : c.steps) {
      std::vector<LimitedEvent> written = s.what == Step::kNote   ? limit.Note(s.kind, s.host, s.detail, s.at)
                                          : s.what == Step::kTick ? limit.Due(s.at)
                                                                  : limit.Flush();
      EXPECT_EQ(Text(written), s.written) << "at " << s.at;
    }
  }
}

// 1,000 refused connections from each of two hosts within ten seconds write two events at once and, a
// minute on, one summary each: four in all.
TEST(OwnEventLimit, AThousandRefusalsWriteAFewEvents) {
  OwnEventLimit limit;
  int written = 0;
  for (int i = 0; i < 1000; ++i) {
    for (uint32_t host : {2u, 3u}) written += static_cast<int>(limit.Note(1, host, "", i * 10).size());
    if (i % 25 == 0) written += static_cast<int>(limit.Due(i * 10).size());
  }
  EXPECT_EQ(written, 2);
  std::vector<LimitedEvent> due = limit.Due(60000);
  EXPECT_EQ(Text(due), "1@2+999: 1@3+999:");
}

// Beyond its table the limiter counts every further host as one: their first event is written, the rest
// summed up together, so many hosts cannot flood the log either.
TEST(OwnEventLimit, HostsBeyondTheTableAreCountedTogether) {
  OwnEventLimit limit(60000, 2);
  EXPECT_EQ(Text(limit.Note(1, 10, "", 0)), "1@10");
  EXPECT_EQ(Text(limit.Note(1, 11, "", 1)), "1@11");
  EXPECT_EQ(Text(limit.Note(1, 12, "", 2)), "1@12");  // the first of the others, with its own address
  for (uint32_t host = 13; host < 500; ++host) EXPECT_EQ(Text(limit.Note(1, host, "d", 3)), "");
  EXPECT_EQ(Text(limit.Note(1, 10, "", 4)), "");
  EXPECT_EQ(Text(limit.Due(60002)), "1@0+487:d 1@10+1:");
}

}  // namespace
