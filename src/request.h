// The request that asks the agent for its verdict.
#ifndef EVENTLOG_REQUEST_H_
#define EVENTLOG_REQUEST_H_

#include <string>

#include "settings.h"

/// The request text that asks the agent with password `key` for its verdict over the period, logs and
/// thresholds of `settings`.
std::string BuildRequest(const std::string& key, const Settings& settings);

#endif  // EVENTLOG_REQUEST_H_
