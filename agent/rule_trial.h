// Trying the admin's rules before they are deployed: over the events of a period, what a check with given
// thresholds would get with the rules and without them, and how many events each rule matched. The Windows
// agent prints it over the real logs (--try-rules), the stand-in over its events file.
#ifndef EVENTLOG_AGENT_RULE_TRIAL_H_
#define EVENTLOG_AGENT_RULE_TRIAL_H_

#include <cstdint>
#include <string>
#include <vector>

#include "agent/log_event.h"
#include "agent/request.h"
#include "agent/rules.h"

/// The request a trial answers unless its command line says otherwise: the last 60 minutes of all three
/// logs, with the thresholds of the check's sample configuration (error=1/5, warning=10/50, the others 0).
AgentRequest TrialRequest();

/// Reads one setting of a trial's command line, written as in the check's section of a computer:
/// applicationlog=, systemlog=, securitylog= (0 or 1), auditFailure=, auditSuccess=, error=, warning=,
/// information= (W/E, or 0 for off); false with the reason in `error`.
bool ParseTrialSetting(const std::string& text, AgentRequest& request, std::string& error);

/// The trial's report: the rules (`rulesName` says where they come from) with the events each matched, then
/// the verdict and records the check asking `request` at `now` would get without the rules and with them.
/// `events` are those read without rules (the ones that do not count for the request are left out), and
/// `problems` the logs that could not be read, which the rules never touch.
std::string RuleTrialReport(const EventRules& rules, const std::string& rulesName, const AgentRequest& request,
                            const std::vector<LogEvent>& events, const std::vector<std::string>& problems,
                            int64_t now);

#endif  // EVENTLOG_AGENT_RULE_TRIAL_H_
