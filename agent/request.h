// The agent's side of the request: the text the check sends read back into its password, period, logs and
// thresholds, and the password compared.
#ifndef EVENTLOG_AGENT_REQUEST_H_
#define EVENTLOG_AGENT_REQUEST_H_

#include <cstdint>
#include <string>

/// A warning and an error threshold for one event type; a warning threshold of 0 switches the type off.
struct Threshold {
  int warn = 0;
  int error = 0;
};

/// What the check asks: its password, the period in minutes, the logs and the thresholds.
struct AgentRequest {
  std::string key;
  int period = 0;
  bool application = false, system = false, security = false;
  Threshold auditFailure, auditSuccess, error, warning, information;
};

/// Parses a request text (a "nbytes=N;" header in front is allowed); false with the reason in `error`.
bool ParseRequest(const std::string& text, AgentRequest& request, std::string& error);
/// Whether the bytes received so far hold a whole request (it ends with the line feed after "eInf=N").
bool RequestComplete(const std::string& received);
/// Compares the request's key with the password in time that does not depend on where they differ.
bool KeyMatches(const std::string& given, const std::string& password);
/// Whether an event generated (or a record written) at `time` lies within the `period` minutes before `now`.
/// A log read newest first stops at the first record written outside it.
bool InPeriod(int64_t time, int64_t now, int period);

#endif  // EVENTLOG_AGENT_REQUEST_H_
