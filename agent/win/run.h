// One run of the agent, the same as a service and in the foreground: its files read, the port opened,
// connections served until it is told to stop, each step in the Application log.
#ifndef EVENTLOG_AGENT_WIN_RUN_H_
#define EVENTLOG_AGENT_WIN_RUN_H_

#include <windows.h>

#include <functional>
#include <string>

#include "agent/rules.h"
#include "own_events.h"

/// Where the agent's files are, and what the foreground may change for trying it out.
struct RunOptions {
  std::wstring dir;       ///< the settings directory, holding agent.conf, password and rules.conf
  int port = -1;          ///< the port instead of the settings' one (0: a free one); -1: the settings'
  std::wstring portFile;  ///< once listening, the port is written here
};

/// The settings directory's default: %ProgramData%\eventlog-agent; false with the reason.
bool DefaultSettingsDir(std::wstring& dir, std::string& error);
/// Reads the rules of DIR\rules.conf, which only SYSTEM and Administrators may be able to change; without the
/// file there are none (`present` false). False with the reason, naming the file and the line.
bool LoadRulesFile(const std::wstring& dir, EventRules& rules, bool& present, std::string& error);
/// Runs the agent until `stop` is signalled; `listening` is called once connections are taken. Returns the
/// process's exit status: 0 after a stop, 1 when the files are wrong or the server failed.
int RunAgent(const RunOptions& options, OwnEvents& events, HANDLE stop, const std::function<void()>& listening);

#endif  // EVENTLOG_AGENT_WIN_RUN_H_
