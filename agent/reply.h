// The agent's reply text: the computer, the verdict and the records, every text made harmless for the
// format the check reads ("cname=...;stat=...;src=...;id=...;type=...;cnt=...;msg=...;;").
#ifndef EVENTLOG_AGENT_REPLY_H_
#define EVENTLOG_AGENT_REPLY_H_

#include <cstdint>
#include <string>
#include <vector>

#include "agent/grouping.h"
#include "agent/log_event.h"
#include "agent/request.h"
#include "agent/verdict.h"

/// The reply payload, ending ";;", for `request` over `events` at `now`: events of the watched logs within
/// the period, identical ones (log, source, id, type, message) grouped into one record whose count is their
/// number, the verdict per the ten thresholds, the records of the types that reached their warning threshold,
/// newest first by their newest event. Each text of `problems` (a log that cannot be read, say) adds an error
/// record from source "eventlog-agent" naming it and makes the verdict "error". Sources and messages are
/// made harmless for the reply's format (";;", ";src=", a trailing ";", ";" in a source) in a visible way.
std::string AnswerRequest(const AgentRequest& request, const std::vector<LogEvent>& events,
                          const std::vector<std::string>& problems, int64_t now, const std::string& cname);
/// The records the reply shows under `verdict`: the events that count for `request` at `now` and whose type
/// is shown, identical ones grouped, newest first by their newest event.
std::vector<EventGroup> ShownRecords(const AgentRequest& request, const std::vector<LogEvent>& events,
                                     const Verdict& verdict, int64_t now);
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

#endif  // EVENTLOG_AGENT_REPLY_H_
