// The agent's verdict, read from its reply.
#ifndef EVENTLOG_VERDICT_H_
#define EVENTLOG_VERDICT_H_

#include <string>

/// The verdict in a reply: 0 ok, 1 warning, 2 error, -1 none.
int CheckState(const std::string& reply);

#endif  // EVENTLOG_VERDICT_H_
