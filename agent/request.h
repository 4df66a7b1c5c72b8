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
/// Compares a key with the password in time that does not depend on where they differ: every byte of both
/// texts is read whatever the bytes are, and the branches depend on the lengths only. `Text` is any type
/// with size() and operator[] (std::string here; the tests count its reads).
template <typename Text>
bool KeyMatchesOver(const Text& given, const Text& password) {
  // The volatile sum keeps the compiler from ending the loop at the first difference.
  volatile unsigned char differ = given.size() != password.size() ? 1 : 0;
  const size_t n = given.size() > password.size() ? given.size() : password.size();
  for (size_t i = 0; i < n; ++i) {
    unsigned char a = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
    unsigned char b = i < password.size() ? static_cast<unsigned char>(password[i]) : 0;
    differ = static_cast<unsigned char>(differ | (a ^ b));
  }
  return differ == 0;
}
/// Compares the request's key with the password, as KeyMatchesOver does.
inline bool KeyMatches(const std::string& given, const std::string& password) {
  return KeyMatchesOver(given, password);
}
/// Whether an event generated (or a record written) at `time` lies within the `period` minutes before `now`.
/// A log read newest first stops at the first record written outside it.
bool InPeriod(int64_t time, int64_t now, int period);

#endif  // EVENTLOG_AGENT_REQUEST_H_
