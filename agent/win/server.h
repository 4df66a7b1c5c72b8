// The agent's TCP server over Winsock: one thread serving every connection over non-blocking sockets
// (WSAPoll), a small pool reading the logs, only the allowed hosts served, at most the configured number at
// once and a share of them per host, each exchange under its deadlines, over TLS alone with tls=on; an error
// on one connection is logged and the server goes on, a failing listening socket is made anew with a
// back-off.
#ifndef EVENTLOG_AGENT_WIN_SERVER_H_
#define EVENTLOG_AGENT_WIN_SERVER_H_

#include <winsock2.h>
#include <windows.h>

#include <openssl/ssl.h>

#include <memory>
#include <string>
#include <vector>

#include "agent/address_filter.h"
#include "agent/rules.h"
#include "agent/settings.h"
#include "own_events.h"

/// Frees a TLS context.
struct TlsContextFree {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};

/// What the server needs from the settings, the password file, the rules file and the files of TLS.
struct ServerConfig {
  AgentSettings settings;
  std::vector<AddressRange> allowed;
  std::string password;
  std::string cname;
  EventRules rules;
  std::unique_ptr<SSL_CTX, TlsContextFree> tls;  ///< with tls=on: every connection speaks TLS under it
  std::string tlsCa;                              ///< the CA file's path, for the messages
};

/// Starts Winsock and listens on the settings' address and `port` (0: a free one); false with the reason.
bool Listen(const std::string& bind, int port, SOCKET& listener, int& bound, std::string& error);
/// Serves connections on `listener` (bound to the settings' address and `port`) until `stop` is signalled,
/// then ends the open ones; false with the reason when the listening socket failed and could not be made
/// anew. The listening socket is the server's to close.
bool Serve(SOCKET listener, int port, const ServerConfig& config, OwnEvents& events, HANDLE stop, std::string& error);

#endif  // EVENTLOG_AGENT_WIN_SERVER_H_
