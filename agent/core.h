// The agent's core, shared by the stand-in agent and the Windows agent: the request as received, the
// verdict and records over a set of events, the reply text and the agent's side of the framed exchange.
// Standard C++ only: the front ends bring the sockets and the events.
#ifndef EVENTLOG_AGENT_CORE_H_
#define EVENTLOG_AGENT_CORE_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

/// The event types, by the codes the reply carries.
enum EventType { kError = 1, kWarning = 2, kInformation = 4, kAuditSuccess = 8, kAuditFailure = 10 };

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

/// One event as read from a log (or the demo's events file).
struct LogEvent {
  int64_t time = 0;         ///< generated at, seconds since 1970-01-01 UTC
  std::string log;          ///< "application", "system" or "security"
  std::string source;       ///< UTF-8
  uint32_t id = 0;          ///< the code the event viewer shows (EventID & 0xFFFF)
  int type = kInformation;  ///< an EventType code (the reader maps 0 to kInformation and 0x10 to kAuditFailure)
  std::string message;      ///< UTF-8 as formatted; the core makes it fit the reply's format
  int64_t count = 1;        ///< identical events this one stands for
};

/// The most bytes a framed request may take; more is a framing error and the connection is closed.
constexpr size_t kMaxRequest = 4096;

/// Parses a request text (a "nbytes=N;" header in front is allowed); false with the reason in `error`.
bool ParseRequest(const std::string& text, AgentRequest& request, std::string& error);
/// Whether the bytes received so far hold a whole request (it ends with the line feed after "eInf=N").
bool RequestComplete(const std::string& received);
/// Compares the request's key with the password in time that does not depend on where they differ.
bool KeyMatches(const std::string& given, const std::string& password);
/// Whether an event generated at `time` lies within the `period` minutes before `now`. A log read newest
/// first stops at the first event for which this is false.
bool InPeriod(int64_t time, int64_t now, int period);

/// The reply payload, ending ";;", for `request` over `events` at `now`: events of the watched logs within
/// the period, identical ones (log, source, id, type, message) grouped into one record whose count is their
/// number, the verdict per the ten thresholds, the records of the types that reached their warning threshold,
/// newest first by their newest event. Each text of `problems` (a log that cannot be read, say) adds an error
/// record from source "eventlog-agent" naming it and makes the verdict "error". Sources and messages are
/// made harmless for the reply's format (";;", ";src=", a trailing ";", ";" in a source) in a visible way.
std::string AnswerRequest(const AgentRequest& request, const std::vector<LogEvent>& events,
                          const std::vector<std::string>& problems, int64_t now, const std::string& cname);
/// The reply to a wrong password: "error" and the record "password refused".
std::string RefusedReply(const std::string& cname);
/// The reply to a request that could not be parsed: "error" and one record saying why.
std::string MalformedReply(const std::string& cname, const std::string& reason);

/// `text` as a message of the reply: line breaks with the blanks around them one space, trailing blanks
/// dropped, a zero byte "<NUL>", and a space after each ";" that ";", "src=" or the message's end follows.
std::string CleanMessage(const std::string& text);
/// `text` as a source or computer name of the reply: cleaned as a message, but each ";" a ",", and
/// "stat=" written "stat =" (the check takes the first "stat=" anywhere for the verdict).
std::string CleanValue(const std::string& text);

/// A connection as the agent's side of the exchange sees it, over POSIX sockets or Winsock.
struct Stream {
  virtual ~Stream() = default;
  /// Up to `size` bytes into `buffer`: their number, 0 at the end of the stream, -1 on failure or idle time-out.
  virtual long Receive(char* buffer, size_t size) = 0;
  /// All `size` bytes, or false.
  virtual bool Send(const char* data, size_t size) = 0;
};
/// Reads one framed request, acknowledging each block the check sends before its last; false with the reason
/// (closed early, over kMaxRequest, time-out) in `error`. `request` holds the bytes received, header included.
bool ReceiveRequest(Stream& stream, std::string& request, std::string& error);
/// Sends the payload framed as the check reads long replies ("nbytes=N;", N >= 1000, blocks of at most 1000
/// bytes, each next block after the check's acknowledgement); the caller then ends the connection cleanly.
bool SendReply(Stream& stream, const std::string& payload, std::string& error);

#endif  // EVENTLOG_AGENT_CORE_H_
