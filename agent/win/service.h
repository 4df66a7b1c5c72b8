// The agent as the Windows service "eventlog-agent" (own process): the service control manager's protocol.
#ifndef EVENTLOG_AGENT_WIN_SERVICE_H_
#define EVENTLOG_AGENT_WIN_SERVICE_H_

#include <string>

#include "run.h"

/// Runs the agent under the service control manager until it is stopped, with the process's exit status in
/// `status`; false with the reason when the process was not started as a service.
bool RunService(const RunOptions& options, int& status, std::string& error);

#endif  // EVENTLOG_AGENT_WIN_SERVICE_H_
