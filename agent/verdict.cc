#include "agent/verdict.h"

namespace {

// The thresholds of the request that apply to events of `type`.
const Threshold& ThresholdOf(const AgentRequest& request, int type) {
  switch (type) {
    case kError: return request.error;
    case kWarning: return request.warning;
    case kInformation: return request.information;
    case kAuditSuccess: return request.auditSuccess;
    default: return request.auditFailure;
  }
}

bool Watched(const AgentRequest& request, const std::string& log) {
  return (log == "application" && request.application) || (log == "system" && request.system) ||
         (log == "security" && request.security);
}

// The five types in the order their thresholds are looked at.
const int kTypes[] = {kAuditFailure, kAuditSuccess, kError, kWarning, kInformation};

}  // namespace

int TypeSlot(int type) {
  switch (type) {
    case kAuditFailure: return 0;
    case kAuditSuccess: return 1;
    case kError: return 2;
    case kWarning: return 3;
    case kInformation: return 4;
    default: return -1;
  }
}

bool Counts(const AgentRequest& request, const LogEvent& event, int64_t now) {
  return TypeSlot(event.type) >= 0 && Watched(request, event.log) && InPeriod(event.time, now, request.period);
}

Verdict Decide(const AgentRequest& request, const std::vector<LogEvent>& events, bool problems, int64_t now) {
  int64_t sums[5] = {};
  for (const LogEvent& e : events)
    if (Counts(request, e, now)) sums[TypeSlot(e.type)] += e.count;

  // The error level needs the warning level too, so an error always comes with the records behind it.
  Verdict verdict;
  bool error = problems, warning = false;
  for (int type : kTypes) {
    const Threshold& t = ThresholdOf(request, type);
    const int slot = TypeSlot(type);
    if (t.warn <= 0 || sums[slot] < t.warn) continue;
    verdict.shown[slot] = true;
    if (sums[slot] >= t.error) error = true;
    else warning = true;
  }
  verdict.word = error ? "error" : warning ? "warning" : "ok";
  return verdict;
}

bool Shown(const Verdict& verdict, const LogEvent& event) {
  const int slot = TypeSlot(event.type);
  return slot >= 0 && verdict.shown[slot];
}
