// Helpers shared by the tests of the agent's units: the request as the check frames it, the moment every
// test answers at, and a request and events to answer.
#ifndef EVENTLOG_TESTS_AGENT_AGENT_TEST_SUPPORT_H_
#define EVENTLOG_TESTS_AGENT_AGENT_TEST_SUPPORT_H_

#include <cstdint>
#include <string>

#include "agent/log_event.h"
#include "agent/request.h"

/// The request exactly as the check frames it.
inline std::string Framed(const std::string& request) {
  return "nbytes=" + std::to_string(request.size() + 20) + ";" + request;
}

/// The moment every test answers at.
constexpr int64_t kNow = 1767000000;

/// A request over the application and system logs for 60 minutes, errors shown from 1 and an error from 6.
inline AgentRequest Request() {
  AgentRequest r;
  r.period = 60;
  r.application = r.system = true;
  r.error = {1, 6};
  return r;
}

/// An event generated `secondsAgo` before kNow.
inline LogEvent Event(int64_t secondsAgo, const std::string& source, const std::string& message, int64_t count = 1,
                      const std::string& log = "system", uint32_t id = 11, int type = kError) {
  LogEvent e;
  e.time = kNow - secondsAgo;
  e.log = log;
  e.source = source;
  e.id = id;
  e.type = type;
  e.message = message;
  e.count = count;
  return e;
}

#endif  // EVENTLOG_TESTS_AGENT_AGENT_TEST_SUPPORT_H_
