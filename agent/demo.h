// The stand-in agent's demo mode: verdicts and records computed from an events file, as a real agent would
// compute them from the computer's event logs.
#ifndef EVENTLOG_AGENT_DEMO_H_
#define EVENTLOG_AGENT_DEMO_H_

#include <istream>
#include <string>
#include <vector>

/// The event types, by the codes the reply carries.
enum EventType { kError = 1, kWarning = 2, kInformation = 4, kAuditSuccess = 8, kAuditFailure = 10 };

/// One event of the events file.
struct DemoEvent {
  int minutesAgo = 0;
  std::string log;  ///< "application", "system" or "security"
  std::string source;
  std::string id;
  int type = 0;
  int count = 0;
  std::string message;
};

/// A warning and an error threshold for one event type; a warning threshold of 0 switches the type off.
struct Threshold {
  int warn = 0;
  int error = 0;
};

/// What the check asks for: its password, the period in minutes, the logs and the thresholds.
struct DemoRequest {
  std::string key;
  int period = 0;
  bool application = false;
  bool system = false;
  bool security = false;
  Threshold auditFailure, auditSuccess, error, warning, information;
};

/// Parses a request text (the "nbytes=N;" header in front is allowed); false with the reason in `error`.
bool ParseRequest(const std::string& text, DemoRequest& request, std::string& error);

/// Reads the events, one per line, tab-separated: minutes ago, log, source, id, type code, count, message.
/// Blank lines and lines starting with "#" are skipped; false with "line N: reason" in `error`.
bool LoadEvents(std::istream& in, std::vector<DemoEvent>& events, std::string& error);

/// The password in a password file's text: its first line without the line ending (LF or CR LF).
std::string PasswordFromText(const std::string& text);

/// The reply payload for `request`: the verdict over the events (a type at or above its warning threshold gives
/// "warning", at or above both thresholds "error") and the records of the types at or above their warning
/// threshold, newest first; a wrong password gets "error" and one "password refused" record.
std::string DemoReply(const DemoRequest& request, const std::vector<DemoEvent>& events, const std::string& cname,
                      const std::string& password);

/// The reply payload for a request that could not be parsed: "error" and one record saying why.
std::string MalformedReply(const std::string& cname, const std::string& reason);

#endif  // EVENTLOG_AGENT_DEMO_H_
