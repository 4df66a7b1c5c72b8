#include "server.h"

#include <ws2tcpip.h>

#include <condition_variable>
#include <ctime>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "agent/admission.h"
#include "agent/exchange.h"
#include "agent/guess_delay.h"
#include "agent/own_event_limit.h"
#include "agent/reply.h"
#include "event_source.h"
#include "listener_seam.h"
#include "tls_session.h"
#include "win_text.h"

namespace {

std::string SocketError(const char* what, int code) {
  return std::string(what) + ": " + SystemErrorText(static_cast<DWORD>(code));
}
std::string SocketError(const char* what) { return SocketError(what, WSAGetLastError()); }

int64_t Now() { return static_cast<int64_t>(GetTickCount64()); }

// The threads that read the logs: a request's reply can take a while to compute, and the server's own
// thread must go on serving the others meanwhile. Few, as the monitoring hosts ask one at a time.
const int kReaders = 2;

// The back-off of a listening socket made anew, in seconds, try by try; after the last the agent stops
// (and the service manager's recovery starts it again).
const int kListenRetries[] = {1, 2, 4, 8, 16};
const int kListenTries = sizeof kListenRetries / sizeof kListenRetries[0];

// The kinds of the agent's own events about outsiders, each coalesced per host.
enum Kind {
  kRefusedHost = 1,
  kRefusedPassword,
  kExchangeFailed,
  kProbe,
  kAcceptError,
  kEvicted,
  kTlsPlain,   // with tls=on, a connection that did not start TLS
  kTlsClient,  // a check's certificate refused (or none shown)
  kTlsFailed,  // a TLS handshake that failed otherwise
};

std::string HostText(uint32_t host) { return host == kOtherHosts ? "other hosts" : FormatAddress(host); }

// Writes one event the limiter let through: the event itself, or its minute's summary.
void Write(OwnEvents& events, const LimitedEvent& e) {
  const std::string host = HostText(e.host), more = std::to_string(e.more);
  const bool first = e.more == 0;
  switch (e.kind) {
    case kRefusedHost:
      return first ? ReportOwnEvent(events, MSG_REFUSED_HOST, {host, e.detail})
                   : ReportOwnEvent(events, MSG_REFUSED_HOST_MORE, {more, host, e.detail});
    case kRefusedPassword:
      return first ? ReportOwnEvent(events, MSG_REFUSED_PASSWORD, {host})
                   : ReportOwnEvent(events, MSG_REFUSED_PASSWORD_MORE, {more, host});
    case kExchangeFailed:
      return first ? ReportOwnEvent(events, MSG_EXCHANGE_FAILED, {host, e.detail})
                   : ReportOwnEvent(events, MSG_EXCHANGE_FAILED_MORE, {more, host, e.detail});
    case kProbe:
      return first ? ReportOwnEvent(events, MSG_PROBE, {host}) : ReportOwnEvent(events, MSG_PROBE_MORE, {more, host});
    case kAcceptError:
      return first ? ReportOwnEvent(events, MSG_CONNECTION_ERROR, {e.detail})
                   : ReportOwnEvent(events, MSG_CONNECTION_ERROR_MORE, {more, e.detail});
    case kEvicted:
      return first ? ReportOwnEvent(events, MSG_EVICTED, {host, e.detail})
                   : ReportOwnEvent(events, MSG_EVICTED_MORE, {more, host, e.detail});
    case kTlsPlain:
      return first ? ReportOwnEvent(events, MSG_TLS_PLAIN, {host, e.detail})
                   : ReportOwnEvent(events, MSG_TLS_PLAIN_MORE, {more, host, e.detail});
    case kTlsClient:
      return first ? ReportOwnEvent(events, MSG_TLS_CLIENT_REFUSED, {host, e.detail})
                   : ReportOwnEvent(events, MSG_TLS_CLIENT_REFUSED_MORE, {more, host, e.detail});
    case kTlsFailed:
      return first ? ReportOwnEvent(events, MSG_TLS_FAILED, {host, e.detail})
                   : ReportOwnEvent(events, MSG_TLS_FAILED_MORE, {more, host, e.detail});
  }
}

// The names a check's certificate must give one of, for the messages.
std::string Names(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) text += (text.empty() ? "" : ", ") + name;
  return text;
}

// Why a TLS handshake failed, as the kind of the agent's own event and its detail; a peer that sent nothing
// at all probed the port, or reset the connection before it sent anything.
std::pair<int, std::string> TlsRefusal(const TlsFailure& f, bool peerSentBytes, const ServerConfig& config) {
  const std::string& d = f.detail;
  switch (f.fault) {
    case TlsFault::kNotTls:
      if (!peerSentBytes) {
        if (f.systemError == 0) return {kProbe, ""};
        return {kExchangeFailed, SocketError("receive", f.systemError)};
      }
      if (f.systemError != 0)
        return {kTlsPlain, "it reset the connection before its handshake was whole (" +
                               SocketError("receive", f.systemError) + ")"};
      return {kTlsPlain, d.empty() ? std::string("it closed the connection before its handshake was whole")
                                   : "its first bytes are no TLS handshake (" + d + ")"};
    case TlsFault::kPeerUntrusted:
      return {kTlsClient, "its certificate is not signed by the CA in " + config.tlsCa + (d.empty() ? "" : " (" + d + ")")};
    case TlsFault::kPeerName:
      return {kTlsClient, "its certificate names none of tls-clients= (" + Names(config.settings.tlsClients) + ")"};
    case TlsFault::kPeerExpired:
      return {kTlsClient, "its certificate expired on " + d};
    case TlsFault::kPeerNotYetValid:
      return {kTlsClient, "its certificate is not valid before " + d};
    case TlsFault::kPeerPurpose:
      return {kTlsClient, "its certificate is not one for a TLS client"};
    case TlsFault::kPeerOther:
      return {kTlsClient, "its certificate was refused: " + d};
    case TlsFault::kNoPeerCertificate:
      return {kTlsClient, "it showed no certificate, and the agent requires one signed by the CA in " + config.tlsCa};
    case TlsFault::kRefusedOurs:
      return {kTlsFailed, "it refused the agent's certificate: " + d};
    case TlsFault::kVersion:
      return {kTlsFailed, "it speaks no TLS version of 1.2 or later"};
    case TlsFault::kAlert:
      return {kTlsFailed, "it ended TLS with the alert: " + d};
    case TlsFault::kSystem:
      return {kTlsFailed, SocketError("the connection failed", f.systemError)};
    default:
      return {kTlsFailed, "TLS: " + (d.empty() ? std::string("unknown error") : d)};
  }
}

// Why a read or write over TLS failed, after the handshake: the socket's error, or what TLS reports.
std::string TlsBreak(const char* what, const TlsFailure& f) {
  if (f.fault == TlsFault::kSystem) return SocketError(what, f.systemError);
  if (f.fault == TlsFault::kAlert) return "the check ended TLS with the alert: " + f.detail;
  return std::string(what) + ": TLS: " + (f.detail.empty() ? std::string("unknown error") : f.detail);
}

// Computes replies on a few threads of their own: the requests go in by connection, the replies come out.
class Readers {
 public:
  explicit Readers(const ServerConfig& config) : config_(config) {}
  ~Readers() { Stop(); }
  // Starts the threads; false with the reason.
  bool Start(std::string& error) {
    try {
      for (int i = 0; i < kReaders; ++i) threads_.emplace_back([this] { Run(); });
    } catch (const std::system_error& e) {
      error = std::string("no thread to read the logs: ") + e.what();
      return false;
    }
    return true;
  }
  // Asks for the reply to `request` on connection `id`.
  void Ask(uint64_t id, const AgentRequest& request) {
    std::lock_guard<std::mutex> hold(lock_);
    asked_.emplace_back(id, request);
    ++outstanding_;
    changed_.notify_one();
  }
  // The replies computed since the last call.
  std::vector<std::pair<uint64_t, std::string>> Take() {
    std::lock_guard<std::mutex> hold(lock_);
    std::vector<std::pair<uint64_t, std::string>> out;
    out.swap(done_);
    outstanding_ -= out.size();
    return out;
  }
  // Whether a reply is being computed or waits to be taken.
  bool Busy() {
    std::lock_guard<std::mutex> hold(lock_);
    return outstanding_ > 0;
  }
  // Lets the threads finish the reply they compute, then joins them.
  void Stop() {
    {
      std::lock_guard<std::mutex> hold(lock_);
      stopping_ = true;
      asked_.clear();
      changed_.notify_all();
    }
    for (std::thread& t : threads_) t.join();
    threads_.clear();
  }

 private:
  void Run() {
    for (;;) {
      std::pair<uint64_t, AgentRequest> job;
      {
        std::unique_lock<std::mutex> hold(lock_);
        changed_.wait(hold, [&] { return stopping_ || !asked_.empty(); });
        if (stopping_) return;
        job = std::move(asked_.front());
        asked_.pop_front();
      }
      int64_t now = static_cast<int64_t>(std::time(nullptr));
      std::vector<std::string> problems;
      std::vector<LogEvent> logged = CollectEvents(job.second, config_.settings.channels, now, config_.rules, problems);
      std::string reply = AnswerRequest(job.second, logged, problems, now, config_.cname);
      std::lock_guard<std::mutex> hold(lock_);
      done_.emplace_back(job.first, std::move(reply));
    }
  }

  const ServerConfig& config_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::deque<std::pair<uint64_t, AgentRequest>> asked_;
  std::vector<std::pair<uint64_t, std::string>> done_;
  size_t outstanding_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// Ends a connection with a reset: a refused one before anything is read (a plain close would end it with
// a reset only when the check's request had already arrived, and with an empty answer otherwise, so the
// same refusal would show as two outcomes), and an exchange that timed out or broke its framing, which is
// not waited for again.
void Reset(SOCKET s) {
  linger abort{1, 0};
  setsockopt(s, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&abort), sizeof abort);
  closesocket(s);
}

// Makes the listening socket: exclusive use of the port, so no other program can bind it to take the
// checks' connections, and non-blocking, as every connection accepted from it.
bool OpenListener(uint32_t address, int port, SOCKET& listener, int& bound, std::string& error,
                  const std::string& where) {
  listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (listener == INVALID_SOCKET) {
    error = SocketError("socket");
    return false;
  }
  BOOL one = TRUE;
  u_long nonBlocking = 1;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(static_cast<u_short>(port));
  local.sin_addr.s_addr = htonl(address);
  int length = sizeof local;
  if (setsockopt(listener, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one), sizeof one) != 0 ||
      ::bind(listener, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 || listen(listener, SOMAXCONN) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&local), &length) != 0 ||
      ioctlsocket(listener, FIONBIO, &nonBlocking) != 0) {
    error = SocketError(("cannot listen on " + where).c_str());
    closesocket(listener);
    listener = INVALID_SOCKET;
    return false;
  }
  bound = ntohs(local.sin_port);
  return true;
}

// Errors of accept that are the listening socket's own, not one connection's.
bool ListenerBroken(int code) {
  return code == WSAENOTSOCK || code == WSAEINVAL || code == WSAENETDOWN || code == WSAEOPNOTSUPP;
}

// One connection being served.
struct Connection {
  Connection(uint64_t id, SOCKET s, uint32_t peer, const ExchangeLimits& limits, int64_t now, size_t window)
      : id(id), s(s), peer(peer), exchange(limits, now, window) {}
  ~Connection() {
    if (ssl != nullptr) SSL_free(ssl);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  uint64_t id;
  SOCKET s;
  uint32_t peer;
  Exchange exchange;
  bool handled = false;  // the whole request was answered or handed to the readers (else it is parked)
  bool shut = false;     // the sending side is shut down after the reply
  // With tls=on: the connection's TLS, whose handshake comes first and whose closing alert goes before the
  // sending side is shut; each of its calls waits for the poll event it last asked for.
  SSL* ssl = nullptr;
  bool handshaking = false;
  bool closing = false;  // the closing alert is due and not yet the socket's
  bool noted = false;    // its end was logged already (a refused handshake)
  SHORT handshakeWants = POLLRDNORM, readWants = POLLRDNORM, writeWants = POLLWRNORM, closeWants = POLLWRNORM;
};

// The poll events a connection waits for; none while its reply is being computed.
SHORT Wanted(const Connection& c) {
  const Exchange& x = c.exchange;
  if (c.ssl != nullptr && c.handshaking) return c.handshakeWants;
  SHORT wanted = 0;
  if (x.Room() > 0) wanted |= c.ssl != nullptr ? c.readWants : POLLRDNORM;
  if (x.OutputSize() > 0) wanted |= c.ssl != nullptr ? c.writeWants : POLLWRNORM;
  if (c.closing) wanted |= c.closeWants;
  return wanted;
}

// Whether TLS holds bytes of the connection that the exchange would take now, which no poll event shows.
bool Buffered(const Connection& c) {
  return c.ssl != nullptr && !c.handshaking && c.exchange.Room() > 0 && TlsBuffered(c.ssl);
}

// The poll event a TLS call waits for.
SHORT EventFor(TlsStep step) { return step == TlsStep::kWantWrite ? POLLWRNORM : POLLRDNORM; }

// The server's state over its loop.
class Server {
 public:
  Server(const ServerConfig& config, OwnEvents& events)
      : config_(config), events_(events), admission_(config.settings.connections),
        limits_(LimitsForIdle(config.settings.idle)), readers_(config) {}

  bool Run(SOCKET listener, int port, HANDLE stop, std::string& error);

 private:
  void Note(int kind, uint32_t host, const std::string& detail) {
    for (const LimitedEvent& e : limit_.Note(kind, host, detail, Now())) Write(events_, e);
  }
  void ListenerFailed(const std::string& why, int64_t now);
  bool Relisten(int64_t now, std::string& error);
  void Accept(int64_t now);
  void Admit(SOCKET s, uint32_t peer, int64_t now);
  void Pump(Connection& c, bool readable, int64_t now);
  void PumpTls(Connection& c, int64_t now);
  void Refuse(Connection& c, const TlsFailure& failure);
  bool CloseTls(Connection& c);
  void Answer(Connection& c, int64_t now);
  void Advance(Connection& c, int64_t now);
  void End(std::map<uint64_t, std::unique_ptr<Connection>>::iterator it);

  const ServerConfig& config_;
  OwnEvents& events_;
  Admission admission_;
  GuessDelay guesses_;
  OwnEventLimit limit_;
  ExchangeLimits limits_;
  Readers readers_;
  std::map<uint64_t, std::unique_ptr<Connection>> open_;
  uint64_t next_ = 1;
  SOCKET listener_ = INVALID_SOCKET;
  uint32_t address_ = 0;
  int port_ = 0;
  std::string where_;
  int tries_ = 0;            // failed tries to listen anew
  int64_t retryAt_ = 0;      // when the next one is due
  int64_t acceptAfter_ = 0;  // accepting rests until then after running out of resources
  bool closedUnder_ = false; // the tests' seam closed the listening socket
};

void Server::ListenerFailed(const std::string& why, int64_t now) {
  if (listener_ != INVALID_SOCKET && !closedUnder_) closesocket(listener_);
  listener_ = INVALID_SOCKET;
  closedUnder_ = false;
  const int wait = kListenRetries[tries_];
  ReportOwnEvent(events_, MSG_LISTENER_FAILED,
                 {where_, why, std::to_string(wait), std::to_string(tries_ + 1), std::to_string(kListenTries)});
  retryAt_ = now + wait * 1000;
}

bool Server::Relisten(int64_t now, std::string& error) {
  int bound = 0;
  std::string why;
  if (OpenListener(address_, port_, listener_, bound, why, where_)) {
    tries_ = 0;
    ReportOwnEvent(events_, MSG_LISTENING_AGAIN, {where_});
    return true;
  }
  if (++tries_ >= kListenTries) {
    error = why + " (tried " + std::to_string(kListenTries) + " times)";
    return false;
  }
  ListenerFailed(why, now);
  return true;
}

void Server::Accept(int64_t now) {
  // A bounded batch, so that a flood of connections does not starve those being served.
  for (int i = 0; i < 64; ++i) {
    sockaddr_in peer{};
    int length = sizeof peer;
    SOCKET s = accept(listener_, reinterpret_cast<sockaddr*>(&peer), &length);
    if (s != INVALID_SOCKET) {
      Admit(s, ntohl(peer.sin_addr.s_addr), now);
      continue;
    }
    const int code = WSAGetLastError();
    if (code == WSAEWOULDBLOCK) return;
    if (ListenerBroken(code)) return ListenerFailed(SocketError("accept", code), now);
    // One connection's trouble (a peer that reset it before it was taken: WSAECONNRESET, or WSAENOTCONN
    // under Wine) or the system's (no buffers, no descriptors): logged, and the agent goes on; after the
    // latter, accepting rests a moment rather than spin.
    Note(kAcceptError, kOtherHosts, SocketError("accept", code));
    if (code == WSAEMFILE || code == WSAENOBUFS) {
      acceptAfter_ = now + 100;
      return;
    }
  }
}

void Server::Admit(SOCKET s, uint32_t peer, int64_t now) {
  if (!AddressAllowed(config_.allowed, peer)) {
    Reset(s);
    return Note(kRefusedHost, peer,
                config_.allowed.empty() ? "no allowed hosts are set" : "it is not among the allowed hosts");
  }
  const int cap = config_.settings.connections;
  const uint64_t id = next_++;
  AdmissionDecision d = admission_.Admit(id, peer, now);
  if (d.kind == AdmissionDecision::kOverShare) {
    Reset(s);
    return Note(kRefusedHost, peer,
                std::to_string(admission_.Share()) + " of its connections are being served, as many as one host may (" +
                    (cap == 1 ? std::string("connections=1") : "half of connections=" + std::to_string(cap)) + ")");
  }
  if (d.kind == AdmissionDecision::kOverCap) {
    Reset(s);
    return Note(kRefusedHost, peer,
                std::to_string(cap) + " connections are being served, as many as connections= allows");
  }
  if (d.evict != 0) {
    auto victim = open_.find(d.evict);
    if (victim != open_.end()) {
      Reset(victim->second->s);
      open_.erase(victim);
    }
    Note(kEvicted, d.evictHost, FormatAddress(peer));
  }
  // Each block goes out at once, as the exchange is paced by acknowledgements and coalescing only delays it.
  BOOL one = TRUE;
  u_long nonBlocking = 1;
  if (ioctlsocket(s, FIONBIO, &nonBlocking) != 0 ||
      setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one) != 0) {
    Note(kExchangeFailed, peer, SocketError("setsockopt"));
    admission_.Release(id);
    Reset(s);
    return;
  }
  auto c = std::make_unique<Connection>(id, s, peer, limits_, now, config_.tls ? TlsWindow() : 1);
  if (config_.tls) {
    TlsFailure failure;
    c->ssl = NewTlsServer(config_.tls.get(), static_cast<int>(s), config_.settings.tlsClients, failure);
    if (c->ssl == nullptr) {
      Note(kTlsFailed, peer, "TLS: " + failure.detail);
      admission_.Release(id);
      Reset(s);
      return;
    }
    c->handshaking = true;
  }
  open_.emplace(id, std::move(c));
}

// A TLS handshake that failed: logged by its kind, and the connection ended with a reset (the alert for
// the peer, where there is one, was sent before).
void Server::Refuse(Connection& c, const TlsFailure& failure) {
  const auto [kind, detail] = TlsRefusal(failure, TlsPeerSentBytes(c.ssl), config_);
  Note(kind, c.peer, detail);
  c.noted = true;
  c.exchange.Broken(detail);
}

// Moves the bytes a TLS connection can move now: the handshake first, then what the exchange reads (while
// TLS has it, the records read ahead included) and what it sends.
void Server::PumpTls(Connection& c, int64_t now) {
  Exchange& x = c.exchange;
  TlsFailure failure;
  if (c.handshaking) {
    const TlsStep step = AdvanceTlsServer(c.ssl, failure);
    if (step == TlsStep::kFailed) return Refuse(c, failure);
    if (step != TlsStep::kDone) {
      c.handshakeWants = EventFor(step);
      return;
    }
    c.handshaking = false;
  }
  char buffer[1000];
  // A bounded batch: a peer that keeps sending does not starve the others; the rest is read next time.
  for (int i = 0; i < 256 && x.Room() > 0; ++i) {
    size_t got = 0;
    const TlsStep step = TlsReadSome(c.ssl, buffer, std::min(sizeof buffer, x.Room()), got, failure);
    if (step == TlsStep::kDone) {
      x.Received(buffer, got, now);
      if (got == 0) break;
      continue;
    }
    if (step == TlsStep::kFailed) x.Broken(TlsBreak("receive", failure));
    else c.readWants = EventFor(step);
    break;
  }
  while (x.OutputSize() > 0) {
    const size_t size = x.OutputSize();
    const TlsStep step = TlsWriteSome(c.ssl, x.Output(), size, failure);
    if (step == TlsStep::kDone) {
      x.Sent(size, now);
      continue;
    }
    if (step == TlsStep::kFailed) x.Broken(TlsBreak("send", failure));
    else c.writeWants = EventFor(step);
    break;
  }
}

// Sends TLS's closing alert after the reply; false while it waits for the socket.
bool Server::CloseTls(Connection& c) {
  const TlsStep step = TlsCloseSome(c.ssl);
  c.closing = step == TlsStep::kWantRead || step == TlsStep::kWantWrite;
  if (c.closing) c.closeWants = EventFor(step);
  // A peer gone already makes the reads that follow fail, which ends the connection.
  return !c.closing;
}

// Moves the bytes the connection can move now: what it reads, what it sends.
void Server::Pump(Connection& c, bool readable, int64_t now) {
  if (c.ssl != nullptr) return PumpTls(c, now);
  Exchange& x = c.exchange;
  char buffer[1000];
  if (readable && x.Room() > 0) {
    int n = recv(c.s, buffer, static_cast<int>(std::min(sizeof buffer, x.Room())), 0);
    if (n >= 0) {
      x.Received(buffer, static_cast<size_t>(n), now);
    } else if (WSAGetLastError() != WSAEWOULDBLOCK) {
      x.Broken(SocketError("receive"));
    }
  }
  while (x.OutputSize() > 0) {
    int n = send(c.s, x.Output(), static_cast<int>(x.OutputSize()), 0);
    if (n > 0) {
      x.Sent(static_cast<size_t>(n), now);
      continue;
    }
    if (WSAGetLastError() != WSAEWOULDBLOCK) x.Broken(SocketError("send"));
    break;
  }
}

// The reply to a whole request: refused for a wrong password (and the Application log says from where);
// else the verdict over the watched logs, computed by the readers. While its host waits out the delay after
// a wrong password, the request stays parked here, each tick asking again. Nothing of the request but its
// numbers and flags is used: no text of it is run, opened or looked up.
void Server::Answer(Connection& c, int64_t now) {
  AgentRequest request;
  std::string why;
  if (!ParseRequest(c.exchange.request(), request, why)) {
    c.handled = true;
    return c.exchange.Answer(MalformedReply(config_.cname, why), now);
  }
  if (!guesses_.MayCompare(c.peer, now)) return;
  c.handled = true;
  if (!KeyMatches(request.key, config_.password)) {
    guesses_.Wrong(c.peer, now);
    Note(kRefusedPassword, c.peer, "");
    return c.exchange.Answer(RefusedReply(config_.cname), now);
  }
  guesses_.Right(c.peer);
  readers_.Ask(c.id, request);
}

// What the connection's step asks for: its request answered, its sending side shut after the reply.
void Server::Advance(Connection& c, int64_t now) {
  Exchange& x = c.exchange;
  if (x.step() == Exchange::kAnswer && !c.handled) Answer(c, now);
  if (x.step() == Exchange::kReply && x.OutputSize() > 0) Pump(c, false, now);
  if (x.step() == Exchange::kClose && !c.shut && (c.ssl == nullptr || CloseTls(c))) {
    // Closing with unread data in the receive queue would send a reset, which can destroy reply bytes the
    // check has not read yet; so (after TLS's closing alert) the sending side is shut down and the check's
    // close awaited (briefly), its acknowledgements still due read meanwhile.
    shutdown(c.s, SD_SEND);
    c.shut = true;
  }
  x.Tick(now);
}

void Server::End(std::map<uint64_t, std::unique_ptr<Connection>>::iterator it) {
  Connection& c = *it->second;
  const Exchange& x = c.exchange;
  if (x.step() == Exchange::kFailed && !c.noted) {
    if (c.ssl != nullptr && c.handshaking) {
      Note(kTlsFailed, c.peer, "it was not over within " + std::to_string(limits_.request / 1000) + " s");
    } else if (c.ssl != nullptr && x.probe()) {
      Note(kExchangeFailed, c.peer, "the check closed the connection after the TLS handshake, before its request");
    } else if (c.ssl == nullptr && !x.request().empty() && x.request()[0] == '\x16') {
      // A check set for TLS meets an agent in clear text: its first byte is that of TLS's handshake.
      Note(kExchangeFailed, c.peer,
           x.error() + " (its first bytes are a TLS handshake: the check asks over TLS, and this agent's tls= is off)");
    } else {
      Note(x.probe() ? kProbe : kExchangeFailed, c.peer, x.error());
    }
  }
  if (x.reset()) {
    Reset(c.s);
  } else {
    closesocket(c.s);
  }
  admission_.Release(c.id);
  open_.erase(it);
}

bool Server::Run(SOCKET listener, int port, HANDLE stop, std::string& error) {
  listener_ = listener;
  port_ = port;
  where_ = config_.settings.bind + ":" + std::to_string(port);
  ParseAddress(config_.settings.bind, address_);
  bool ok = readers_.Start(error);
  std::vector<WSAPOLLFD> polled;
  std::vector<Connection*> polledConnections;
  std::vector<bool> ready;  // TLS holds bytes of the polled connection that the exchange takes now
  while (ok && WaitForSingleObject(stop, 0) == WAIT_TIMEOUT) {
    int64_t now = Now();
    for (const LimitedEvent& e : limit_.Due(now)) Write(events_, e);
    if (listener_ != INVALID_SOCKET && !closedUnder_ && CloseListenerNow()) {
      // The tests' seam only: the socket closed under the server, which must find out by itself.
      closesocket(listener_);
      closedUnder_ = true;
    }
    if (listener_ == INVALID_SOCKET && now >= retryAt_ && !Relisten(now, error)) {
      ok = false;
      break;
    }

    polled.clear();
    polledConnections.clear();
    ready.clear();
    const bool listening = listener_ != INVALID_SOCKET && now >= acceptAfter_;
    if (listening) polled.push_back(WSAPOLLFD{listener_, POLLRDNORM, 0});
    bool buffered = false;
    for (auto& [id, c] : open_) {
      const SHORT wanted = Wanted(*c);
      if (wanted == 0) continue;  // its reply is being computed
      polled.push_back(WSAPOLLFD{c->s, wanted, 0});
      polledConnections.push_back(c.get());
      ready.push_back(Buffered(*c));
      buffered = buffered || ready.back();
    }
    // A short wait, so that a stop is seen within a quarter of a second, and a reply computed within a few
    // milliseconds; none while TLS holds bytes to be taken.
    const int wait = buffered ? 0 : readers_.Busy() ? 5 : 250;
    int n = polled.empty() ? (Sleep(wait), 0) : WSAPoll(polled.data(), static_cast<ULONG>(polled.size()), wait);
    now = Now();
    if (n == SOCKET_ERROR) {
      // Only the server's own sockets are polled, so a failing poll is taken as its listening socket's.
      if (listener_ != INVALID_SOCKET) ListenerFailed(SocketError("WSAPoll"), now);
      else Sleep(wait);
      continue;
    }
    // The connections first: a new one may take the slot of one of them (and end it) below.
    const size_t first = listening ? 1 : 0;
    for (size_t i = first; i < polled.size(); ++i)
      if (polled[i].revents != 0 || ready[i - first]) Pump(*polledConnections[i - first], true, now);
    if (listening) {
      const SHORT got = polled[0].revents;
      if (got & (POLLERR | POLLHUP | POLLNVAL)) {
        ListenerFailed(got & POLLNVAL ? "the listening socket is no longer valid" : "the listening socket failed", now);
      } else if (got & POLLRDNORM) {
        Accept(now);
      }
    }
    for (auto& [id, reply] : readers_.Take()) {
      auto it = open_.find(id);
      if (it != open_.end()) it->second->exchange.Answer(std::move(reply), now);
    }
    for (auto it = open_.begin(); it != open_.end();) {
      Advance(*it->second, now);
      const Exchange::Step step = it->second->exchange.step();
      if (step == Exchange::kDone || step == Exchange::kFailed) {
        End(it++);
      } else {
        ++it;
      }
    }
  }
  // The readers use the settings and the event source the caller is about to release.
  readers_.Stop();
  if (listener_ != INVALID_SOCKET && !closedUnder_) closesocket(listener_);
  for (auto& [id, c] : open_) Reset(c->s);
  open_.clear();
  for (const LimitedEvent& e : limit_.Flush()) Write(events_, e);
  return ok;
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
  return OpenListener(address, port, listener, bound, error, bind + ":" + std::to_string(port));
}

bool Serve(SOCKET listener, int port, const ServerConfig& config, OwnEvents& events, HANDLE stop, std::string& error) {
  Server server(config, events);
  return server.Run(listener, port, stop, error);
}
