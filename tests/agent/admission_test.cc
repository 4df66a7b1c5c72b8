// The cap and each host's share of it: no host takes every slot, and a host holding none gets one even at
// the cap, from the host holding the most, but never by taking a connection younger than a second.
#include "agent/admission.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// One step: connection ID from HOST at AT ms ("+") or the end of connection ID ("-"); what admission said:
// "serve", "serve, reset N", "share" or "cap" (nothing for an end).
struct Step {
  char what;
  uint64_t id;
  uint32_t host;
  int64_t at;
  const char* said;
};

std::string Said(const AdmissionDecision& d) {
  switch (d.kind) {
    case AdmissionDecision::kServe:
      return d.evict == 0 ? "serve" : "serve, reset " + std::to_string(d.evict);
    case AdmissionDecision::kOverShare: return "share";
    case AdmissionDecision::kOverCap: return "cap";
  }
  return "?";
}

TEST(Admission, EachHostsShareAndASlotForAHostHoldingNone) {
  struct Case {
    const char* what;
    int cap;
    std::vector<Step> steps;
  } cases[] = {
      {"one host takes half the slots, not more; the others stay free for other hosts",
       8,
       {{'+', 1, 7, 0, "serve"}, {'+', 2, 7, 0, "serve"}, {'+', 3, 7, 0, "serve"}, {'+', 4, 7, 0, "serve"},
        {'+', 5, 7, 0, "share"}, {'+', 6, 9, 0, "serve"}, {'-', 1, 0, 10, ""}, {'+', 7, 7, 20, "serve"},
        {'+', 8, 7, 30, "share"}}},
      {"at the cap a host holding none takes the oldest slot of the host holding the most",
       4,
       {{'+', 1, 7, 0, "serve"}, {'+', 2, 8, 100, "serve"}, {'+', 3, 8, 200, "serve"}, {'+', 4, 7, 300, "serve"},
        {'+', 5, 9, 2000, "serve, reset 1"}, {'+', 6, 9, 2000, "cap"}, {'+', 7, 10, 2000, "serve, reset 2"},
        {'+', 8, 11, 2000, "serve, reset 3"}, {'+', 9, 12, 2000, "serve, reset 4"}}},
      {"no slot younger than a second is taken, so two hosts cannot take one slot from each other at once",
       1,
       {{'+', 1, 7, 0, "serve"}, {'+', 2, 8, 999, "cap"}, {'+', 3, 8, 1000, "serve, reset 1"},
        {'+', 4, 7, 1500, "cap"}, {'+', 5, 7, 2000, "serve, reset 3"}}},
      {"the young are passed over for an older slot of a host holding fewer",
       3,
       {{'+', 1, 7, 0, "serve"}, {'+', 2, 8, 1500, "serve"}, {'+', 3, 9, 1500, "serve"},
        {'+', 4, 10, 2000, "serve, reset 1"}}},
      {"an ended connection frees its slot and its host's share",
       2,
       {{'+', 1, 7, 0, "serve"}, {'+', 2, 7, 0, "share"}, {'-', 1, 0, 5, ""}, {'+', 3, 7, 5, "serve"},
        {'-', 3, 0, 6, ""}, {'-', 3, 0, 6, ""}, {'+', 4, 8, 6, "serve"}, {'+', 5, 7, 6, "serve"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Admission admission(c.cap);
    for (const Step& s : c.steps) {
      if (s.what == '-') {
        admission.Release(s.id);
        continue;
      }
      EXPECT_EQ(Said(admission.Admit(s.id, s.host, s.at)), s.said) << "connection " << s.id;
    }
    EXPECT_LE(admission.Held(), static_cast<size_t>(c.cap));
  }
}

TEST(Admission, AShareIsHalfTheCapAndAtLeastOne) {
  struct Case {
    int cap, share;
  } cases[] = {{1, 1}, {2, 1}, {3, 1}, {8, 4}, {9, 4}, {256, 128}};
  for (const Case& c : cases) EXPECT_EQ(Admission(c.cap).Share(), c.share) << c.cap;
}

// The hostile workload of the Wine test, in slots: one allowed host reconnecting whenever it can and
// holding everything it gets, while another host's check comes every few seconds: the check is served
// every time, and the hostile host never holds more than its share.
TEST(Admission, AHostThatKeepsReconnectingNeverKeepsAnotherOut) {
  Admission admission(8);
  uint64_t next = 1;
  std::vector<uint64_t> hostile;
  for (int64_t now = 0; now < 100000; now += 50) {
    AdmissionDecision d = admission.Admit(next, 3, now);
    if (d.kind == AdmissionDecision::kServe) hostile.push_back(next);
    ++next;
    ASSERT_LE(admission.HeldBy(3), 4);
    if (now % 3000 == 0) {
      uint64_t check = next++;
      ASSERT_EQ(Said(admission.Admit(check, 1, now)), "serve") << "at " << now;
      admission.Release(check);
    }
    // The hostile host's held connections end at their request's deadline, 5 s on.
    if (now % 5000 == 0 && !hostile.empty()) {
      admission.Release(hostile.front());
      hostile.erase(hostile.begin());
    }
  }
}

}  // namespace
