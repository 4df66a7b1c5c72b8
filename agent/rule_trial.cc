/*
 * Turns command-line settings into a request and prints what that request would be answered with
 * and without a set of rules. A caller starts from TrialRequest, changes it one setting at a time
 * with ParseTrialSetting and hands it to RuleTrialReport. The report first keeps the events that
 * count for the request, then runs the rules over a copy of them. Both lists go through Outcome,
 * which uses the same Decide and ShownRecords for each. Nothing is shared between calls but the
 * request the caller passes along.
 */
#include "agent/rule_trial.h"

#include "agent/reply.h"
#include "agent/verdict.h"

namespace {

// A whole decimal number of at most 9 digits.
bool Number(const std::string& text, int& value) {
  // Nine digits at most keep the sum within an int (999999999 is below 2147483647), so the loop
  // needs no overflow check.
  if (text.empty() || text.size() > 9) return false;
  value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  return true;
}

// A threshold as the check writes it: "0" (or "0/..."), the type off; "W/E" with E above W.
bool ParseThreshold(const std::string& value, Threshold& threshold) {
  // "1/5" gives {1, 5}, while "5" alone, "5/5" and "5/" are refused. After a zero the part behind
  // the slash is not read. The threshold is written only on success, so a refused value leaves the
  // old one in place.
  const size_t slash = value.find('/');
  int warn = 0, error = 0;
  if (slash == std::string::npos) {
    if (!Number(value, warn) || warn != 0) return false;
    threshold = {};
    return true;
  }
  if (!Number(value.substr(0, slash), warn)) return false;
  if (warn == 0) {
    threshold = {};
    return true;
  }
  if (!Number(value.substr(slash + 1), error) || error <= warn) return false;
  threshold = {warn, error};
  return true;
}

const char* TypeName(int type) {
  switch (type) {
    case kError: return "error";
    case kWarning: return "warning";
    case kInformation: return "information";
    case kAuditSuccess: return "audit-success";
    default: return "audit-failure";
  }
}

std::string Plural(int64_t n, const char* word) {
  return std::to_string(n) + " " + word + (n == 1 ? "" : "s");
}

// A type that is off prints as a bare "0" whatever its error threshold, a form ParseThreshold
// reads back.
std::string ThresholdText(const char* name, const Threshold& t) {
  return std::string(name) + "=" + (t.warn <= 0 ? "0" : std::to_string(t.warn) + "/" + std::to_string(t.error));
}

// The verdict and records of the reply to `request` over `events`, one record a line.
std::string Outcome(const char* title, const AgentRequest& request, const std::vector<LogEvent>& events,
                    const std::vector<std::string>& problems, int64_t now) {
  // The verdict comes first because ShownRecords picks the types to show from it. One problem is
  // enough to set the flag, and each problem also adds to the record count: two groups and one
  // problem make "3 records".
  const Verdict verdict = Decide(request, events, !problems.empty(), now);
  const std::vector<EventGroup> groups = ShownRecords(request, events, verdict, now);
  std::string out = std::string(title) + ": " + verdict.word + ", " +
                    Plural(static_cast<int64_t>(groups.size() + problems.size()), "record") + "\n";
  for (const std::string& problem : problems) out += "  error, 1 event: eventlog-agent, id 0: " + problem + "\n";
  for (const EventGroup& g : groups) {
    const LogEvent& e = *g.event;
    out += std::string("  ") + TypeName(e.type) + ", " + Plural(g.count, "event") + ": " + e.log + ", " + e.source +
           ", id " + std::to_string(e.id) + ": " + e.message + "\n";
  }
  return out;
}

}  // namespace

AgentRequest TrialRequest() {
  AgentRequest request;
  request.period = 60;
  request.application = request.system = request.security = true;
  request.error = {1, 5};
  request.warning = {10, 50};
  return request;
}

bool ParseTrialSetting(const std::string& text, AgentRequest& request, std::string& error) {
  // Only the first "=" splits. Without one the whole text is the key and the value is empty, so a
  // bare "error" gets the message about W/E, not the one about unknown names.
  const size_t equals = text.find('=');
  const std::string key = text.substr(0, equals), value = equals == std::string::npos ? "" : text.substr(equals + 1);
  // The tables point into the caller's request, so a setting changes just its own field and a
  // later one for the same name replaces it.
  struct Log {
    const char* name;
    bool* watched;
  } logs[] = {{"applicationlog", &request.application}, {"systemlog", &request.system},
              {"securitylog", &request.security}};
  for (const Log& log : logs) {
    if (key != log.name) continue;
    int flag = 0;
    if (!Number(value, flag) || flag > 1) return error = key + " must be 0 or 1", false;
    *log.watched = flag == 1;
    return true;
  }
  struct Type {
    const char* name;
    Threshold* threshold;
  } types[] = {{"auditFailure", &request.auditFailure}, {"auditSuccess", &request.auditSuccess},
               {"error", &request.error}, {"warning", &request.warning}, {"information", &request.information}};
  for (const Type& type : types) {
    if (key != type.name) continue;
    if (!ParseThreshold(value, *type.threshold))
      return error = key + " must be W/E with E greater than W (as error=1/5), or 0 for off", false;
    return true;
  }
  error = "\"" + text + "\" is none of applicationlog=, systemlog=, securitylog=, auditFailure=, auditSuccess=, "
          "error=, warning=, information=";
  return false;
}

std::string RuleTrialReport(const EventRules& rules, const std::string& rulesName, const AgentRequest& request,
                            const std::vector<LogEvent>& events, const std::vector<std::string>& problems,
                            int64_t now) {
  // Filtering first keeps events outside the request from adding to the total or to a rule's
  // matches. An event with a count of 3 adds 3 to the total.
  std::vector<LogEvent> counted;
  int64_t total = 0;
  for (const LogEvent& e : events) {
    if (!Counts(request, e, now)) continue;
    counted.push_back(e);
    total += e.count;
  }
  // ApplyRules drops and retypes events in place, so it gets a copy and the list for the report
  // without rules stays as read.
  std::vector<LogEvent> kept = counted;
  // An event is credited to the first rule that matches it, so a rule behind a broader one can
  // show 0 events.
  std::vector<int64_t> matched(rules.rules.size());
  ApplyRules(rules, kept, &matched);

  std::string out = "Rules: " + rulesName + ", " + Plural(static_cast<int64_t>(rules.rules.size()), "rule") + "\n";
  for (size_t i = 0; i < rules.rules.size(); ++i) {
    const EventRule& rule = rules.rules[i];
    out += "  rule " + std::to_string(i + 1) + " (line " + std::to_string(rule.line) + "): matched " +
           Plural(matched[i], "event") + ": " + rule.text + "\n";
  }
  std::vector<std::string> names;
  for (auto [watched, name] : {std::pair<bool, const char*>{request.application, "application"},
                               {request.system, "system"}, {request.security, "security"}})
    if (watched) names.push_back(name);
  // Joins as "application, system and security", "system and security" or a single name; with no
  // log watched the line reads "no logs".
  std::string logs;
  for (size_t i = 0; i < names.size(); ++i)
    logs += (i == 0 ? "" : i + 1 == names.size() ? " and " : ", ") + names[i];
  out += "Events: " + std::to_string(total) + " in the last " + Plural(request.period, "minute") + " of the " +
         (logs.empty() ? "no" : logs) + (names.size() == 1 ? " log\n" : " logs\n");
  out += "Thresholds: " + ThresholdText("auditFailure", request.auditFailure) + " " +
         ThresholdText("auditSuccess", request.auditSuccess) + " " + ThresholdText("error", request.error) + " " +
         ThresholdText("warning", request.warning) + " " + ThresholdText("information", request.information) + "\n";
  // Request, problems and time are the same in both calls, so any difference between the two
  // outcomes comes from the rules.
  out += Outcome("Without the rules", request, counted, problems, now);
  out += Outcome("With the rules", request, kept, problems, now);
  return out;
}
