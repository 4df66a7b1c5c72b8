// The agent's TCP server over Winsock: one listening socket, one thread per connection, only the allowed
// hosts served, at most the configured number at once, each idle connection ended after its time-out.
#ifndef EVENTLOG_AGENT_WIN_SERVER_H_
#define EVENTLOG_AGENT_WIN_SERVER_H_

#include <winsock2.h>
#include <windows.h>

#include <string>
#include <vector>

#include "agent/address_filter.h"
#include "agent/rules.h"
#include "agent/settings.h"
#include "own_events.h"

/// What the server needs from the settings, the password file and the rules file.
struct ServerConfig {
  AgentSettings settings;
  std::vector<AddressRange> allowed;
  std::string password;
  std::string cname;
  EventRules rules;
};

/// Starts Winsock and listens on the settings' address and `port` (0: a free one); false with the reason.
bool Listen(const std::string& bind, int port, SOCKET& listener, int& bound, std::string& error);
/// Serves connections until `stop` is signalled, then ends the open ones; false with the reason when the
/// listening socket fails.
bool Serve(SOCKET listener, const ServerConfig& config, OwnEvents& events, HANDLE stop, std::string& error);

#endif  // EVENTLOG_AGENT_WIN_SERVER_H_
