// The agent's own events (start, stop, settings errors, refused hosts and passwords) in the Application log,
// under the source "eventlog-agent", whose texts are the message table built into the exe.
#ifndef EVENTLOG_AGENT_WIN_OWN_EVENTS_H_
#define EVENTLOG_AGENT_WIN_OWN_EVENTS_H_

#include <windows.h>

#include <mutex>
#include <string>
#include <vector>

#include "messages.h"

/// Where the agent's own events go: the Application log, and in the foreground standard output as well.
struct OwnEvents {
  HANDLE source = nullptr;
  bool echo = false;
  std::mutex lock;
};

/// Registers the source "eventlog-agent"; `echo` also prints every event, for the agent in the foreground.
bool OpenOwnEvents(OwnEvents& events, bool echo, std::string& error);
/// Reports message `id` of the table with its insertion strings (as many as its text names).
void ReportOwnEvent(OwnEvents& events, DWORD id, const std::vector<std::string>& strings);
/// Deregisters the source.
void CloseOwnEvents(OwnEvents& events);
/// The table's text of message `id` with its insertion strings.
std::string OwnEventText(DWORD id, const std::vector<std::string>& strings);

#endif  // EVENTLOG_AGENT_WIN_OWN_EVENTS_H_
