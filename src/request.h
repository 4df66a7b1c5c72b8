// The request that asks the agent for its verdict.
#ifndef EVENTLOG_REQUEST_H_
#define EVENTLOG_REQUEST_H_

#include <string>

#include "settings.h"

/// The request text that asks the agent for its verdict.
std::string BuildRequest(const std::string& key, int period, bool applicationLog, bool systemLog, bool securityLog,
                         const EventLogLimits& limits);

#endif  // EVENTLOG_REQUEST_H_
