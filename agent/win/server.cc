#include "server.h"

#include <ws2tcpip.h>

#include <ctime>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "agent/reply.h"
#include "event_source.h"
#include "win_text.h"
#include "winsock_stream.h"

namespace {

std::string SocketError(const char* what) { return std::string(what) + ": " + SystemErrorText(WSAGetLastError()); }

// The connections being served, so that a stop can end them and wait for their threads.
struct Connections {
  std::mutex lock;
  std::condition_variable changed;
  std::set<SOCKET> open;
};

// Bounds every wait on the connection by the idle time-out, so a silent or stalled peer frees its slot;
// sends each block at once, since the exchange is paced by acknowledgements and coalescing only delays it.
bool PrepareConnection(SOCKET s, int idleSeconds, std::string& error) {
  DWORD limit = static_cast<DWORD>(idleSeconds) * 1000;
  BOOL one = TRUE;
  if (setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&limit), sizeof limit) != 0 ||
      setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&limit), sizeof limit) != 0 ||
      setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one) != 0) {
    error = SocketError("setsockopt");
    return false;
  }
  return true;
}

// Ends the stream cleanly before the socket is closed: closing with unread data in the receive queue would
// send a reset, which can destroy reply bytes the check has not read yet; so the sending side is shut down
// and what the check still sends is read (within the idle time-out) first.
void EndCleanly(SOCKET s) {
  shutdown(s, SD_SEND);
  char buffer[1000];
  // A peer that keeps sending is not waited for beyond what a check ever sends after its request.
  for (int blocks = 0; blocks < 64 && recv(s, buffer, sizeof buffer, 0) > 0; ++blocks) {
  }
}

// The reply to one request: refused for a wrong password (and the Application log says from where), else
// the verdict over the watched logs. Nothing of the request but its numbers and flags is used: no text of it
// is run, opened or looked up.
std::string ReplyTo(const std::string& received, uint32_t peer, const ServerConfig& config, OwnEvents& events) {
  AgentRequest request;
  std::string why;
  if (!ParseRequest(received, request, why)) return MalformedReply(config.cname, why);
  if (!KeyMatches(request.key, config.password)) {
    ReportOwnEvent(events, MSG_REFUSED_PASSWORD, {FormatAddress(peer)});
    return RefusedReply(config.cname);
  }
  int64_t now = static_cast<int64_t>(std::time(nullptr));
  std::vector<std::string> problems;
  std::vector<LogEvent> logged = CollectEvents(request, config.settings.channels, now, config.rules, problems);
  return AnswerRequest(request, logged, problems, now, config.cname);
}

// One connection from an allowed host: the request, the reply, the end of the stream. A framing error (cut,
// too long, idle too long) ends the connection without a reply; the Application log says why.
void Exchange(SOCKET s, uint32_t peer, const ServerConfig& config, OwnEvents& events) {
  std::string received, error;
  WinsockStream stream(s);
  bool ok = PrepareConnection(s, config.settings.idle, error) && ReceiveRequest(stream, received, error) &&
            SendReply(stream, ReplyTo(received, peer, config, events), error);
  if (!ok) {
    if (stream.failure != 0) error += ": " + SystemErrorText(static_cast<DWORD>(stream.failure));
    ReportOwnEvent(events, MSG_EXCHANGE_FAILED, {FormatAddress(peer), error});
  }
  EndCleanly(s);
}

// Runs one connection on its own thread. The socket leaves the open set before it is closed, as Winsock may
// give its handle to the next connection at once. The thread shares the set, so it may still release the
// set's lock after the server has seen it empty.
void ServeConnection(SOCKET s, uint32_t peer, const ServerConfig& config, OwnEvents& events,
                     std::shared_ptr<Connections> c) {
  Exchange(s, peer, config, events);
  {
    std::lock_guard<std::mutex> hold(c->lock);
    c->open.erase(s);
    c->changed.notify_all();
  }
  closesocket(s);
}

// A connection from a host not allowed, or beyond the cap, is reset before anything is read from it. A
// plain close would end it with a reset only when the check's request had already arrived, and with an empty
// answer otherwise, so the same refusal would show as two different outcomes; a reset always shows the check
// "Connection reset by peer" (the Application log says why).
void Turn(SOCKET s, uint32_t peer, OwnEvents& events) {
  linger abort{1, 0};
  if (setsockopt(s, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&abort), sizeof abort) != 0)
    ReportOwnEvent(events, MSG_EXCHANGE_FAILED, {FormatAddress(peer), SocketError("setsockopt (reset on close)")});
  closesocket(s);
}

// Decides on an accepted connection: refused host, over the cap, or served on a thread of its own.
void Admit(SOCKET s, uint32_t peer, const ServerConfig& config, OwnEvents& events,
           const std::shared_ptr<Connections>& shared) {
  Connections& c = *shared;
  if (!AddressAllowed(config.allowed, peer)) {
    Turn(s, peer, events);
    ReportOwnEvent(events, MSG_REFUSED_HOST,
                   {FormatAddress(peer), config.allowed.empty() ? "no allowed hosts are set"
                                                                : "it is not among the allowed hosts"});
    return;
  }
  std::unique_lock<std::mutex> hold(c.lock);
  if (c.open.size() >= static_cast<size_t>(config.settings.connections)) {
    hold.unlock();
    Turn(s, peer, events);
    ReportOwnEvent(events, MSG_REFUSED_HOST,
                   {FormatAddress(peer), std::to_string(config.settings.connections) +
                                             " connections are being served, as many as connections= allows"});
    return;
  }
  c.open.insert(s);
  try {
    std::thread(ServeConnection, s, peer, std::cref(config), std::ref(events), shared).detach();
  } catch (const std::system_error& e) {
    c.open.erase(s);
    hold.unlock();
    Turn(s, peer, events);
    ReportOwnEvent(events, MSG_EXCHANGE_FAILED, {FormatAddress(peer), std::string("no thread for it: ") + e.what()});
  }
}

// Ends every open connection (their waits fail at once) and waits for their threads, which use the
// settings and the event source the caller is about to release.
void EndConnections(Connections& c) {
  std::unique_lock<std::mutex> hold(c.lock);
  for (SOCKET s : c.open) shutdown(s, SD_BOTH);
  c.changed.wait(hold, [&] { return c.open.empty(); });
}

}  // namespace

bool Listen(const std::string& bind, int port, SOCKET& listener, int& bound, std::string& error) {
  WSADATA data;
  int started = WSAStartup(MAKEWORD(2, 2), &data);
  if (started != 0) {
    error = "WSAStartup: " + SystemErrorText(static_cast<DWORD>(started));
    return false;
  }
  uint32_t address = 0;
  if (!ParseAddress(bind, address)) {
    error = "bind address " + bind + " is not an IPv4 address";
    return false;
  }
  listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (listener == INVALID_SOCKET) {
    error = SocketError("socket");
    return false;
  }
  // Exclusive use of the port: no other program can bind the same port to take the checks' connections.
  BOOL one = TRUE;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(static_cast<u_short>(port));
  local.sin_addr.s_addr = htonl(address);
  int length = sizeof local;
  if (setsockopt(listener, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one), sizeof one) != 0 ||
      ::bind(listener, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 || listen(listener, SOMAXCONN) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
    error = SocketError(("cannot listen on " + bind + ":" + std::to_string(port)).c_str());
    closesocket(listener);
    listener = INVALID_SOCKET;
    return false;
  }
  bound = ntohs(local.sin_port);
  return true;
}

bool Serve(SOCKET listener, const ServerConfig& config, OwnEvents& events, HANDLE stop, std::string& error) {
  auto connections = std::make_shared<Connections>();
  bool ok = true;
  while (WaitForSingleObject(stop, 0) == WAIT_TIMEOUT) {
    // A short wait for the next connection, so a stop is seen within a quarter of a second.
    fd_set ready;
    FD_ZERO(&ready);
    FD_SET(listener, &ready);
    timeval quarter{0, 250000};
    int n = select(0, &ready, nullptr, nullptr, &quarter);
    if (n == SOCKET_ERROR) {
      error = SocketError("select");
      ok = false;
      break;
    }
    if (n == 0) continue;
    sockaddr_in peer{};
    int length = sizeof peer;
    SOCKET s = accept(listener, reinterpret_cast<sockaddr*>(&peer), &length);
    if (s == INVALID_SOCKET) {
      // A peer that gave up between its connect and the accept is its own business.
      if (WSAGetLastError() == WSAECONNRESET) continue;
      error = SocketError("accept");
      ok = false;
      break;
    }
    Admit(s, ntohl(peer.sin_addr.s_addr), config, events, connections);
  }
  closesocket(listener);
  EndConnections(*connections);
  return ok;
}
