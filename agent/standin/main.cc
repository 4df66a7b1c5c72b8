// eventlog-agent, the stand-in agent on Linux: the agent's protocol for the demo and the tests, answered by the
// same portable units as the Windows agent's. It listens on 127.0.0.1, reads one framed request per connection, records it, and answers with a reply read
// from a file, framed as asked; for tests it can also misbehave (close early, reset, stall). In demo mode
// (--events) it computes the reply from an events file, the request's logs, period, thresholds and password.
//
//   --port N          listen on 127.0.0.1:N; 0 (the default) picks an ephemeral port
//   --port-file F     once listening, write the port and a line feed to F (via F.tmp and a rename); the port is
//                     also printed on stdout as "port N"
//   --reply F         the reply payload, bytes as they stand; "{per}" becomes the digits of the request's "per="
//   --frame none|short|long   (default long)
//                     none: the payload alone in one send (at most 1000 bytes)
//                     short: "nbytes=N;" + payload in one send, N the framed length, header included
//                     long: "nbytes=N;" + payload, N = max(1000, payload + 20), in blocks of --block bytes, each
//                     next block sent only after acknowledgement data from the check
//   --nbytes TEXT     the text written after "nbytes=" instead of N, verbatim
//   --block N         block size of long framing, 1 to 1000 (default 1000)
//   --record F        the request bytes as received, header included (F.1, F.2, ... with several connections)
//   --acks F          every byte the check sends after its request: its acknowledgements, and whatever arrives
//                     while the connection is drained before the close (numbered like --record)
//   --fault MODE      close-after-first: send the first block, read its acknowledgement, close
//                     close: read the request, close without replying
//                     reset: read the request, reset the connection
//                     stall: read the request, never reply, keep the connection until the peer closes it
//                     hangup: send the whole framed reply at once, without waiting for acknowledgements, end
//                     the stream and close at once, reading nothing more: the check's acknowledgements then
//                     meet a closed connection, which answers them with a reset, while the check still has
//                     blocks of the reply to read
//   --no-wait         long framing: the blocks all sent at once, in one write, without waiting for the check's
//                     acknowledgements, which are read afterwards, as the connection is drained before the close
//   --cert F --key F --ca F [--accept-name NAME]...
//                     speak TLS (the shared unit, tls/): this certificate (then any intermediate certificates) and
//                     its key, and a client certificate required that leads to the CA in F (and names one of the
//                     NAMEs, when given); every mode above, and the demo mode, then runs over TLS. A connection whose
//                     handshake fails is refused: one that speaks no TLS is reset, any other closed after the alert
//                     OpenSSL sends; each refusal is one line on stderr ("eventlog-agent: connection N: ..."), and
//                     its --record and --acks files are empty. The handshake's first byte is awaited within
//                     --timeout; a peer that stops in the middle of the handshake keeps its connection.
//   --connections N   serve N connections concurrently, one thread each, then exit 0 (default 1)
//   --timeout S       give up on a connection, or on waiting for the next one, after S idle seconds (default 30);
//                     a missing connection ends the agent with status 1
//   --events F --passwd F [--cname NAME] [--rules R]   demo mode: each reply is computed by the agent's units
//                     from the events in F (see demo.h), the request's logs, period and thresholds, and its
//                     password checked against the first line of the --passwd file; with --rules, the events as
//                     the admin's rules in R leave them (agent/rules.h), as the Windows agent applies its
//                     rules.conf. The request is read and the reply sent by the agent's framing too (long
//                     framing only; no --nbytes, --block or --fault), so the bytes are those the Windows agent
//                     sends; a framing error closes the connection and is reported on stderr.
//   --events F --try-rules [--rules R] [--minutes N] [SETTING...]   prints the trial of the rules over the
//                     events of the last N minutes (default 60) on stdout and exits 0, listening nowhere: each
//                     rule with the events it matched, and the verdict and records a check would get without
//                     the rules and with them. A SETTING is a line of the check's section of a computer:
//                     applicationlog=1, securitylog=0, error=1/5, warning=10/50, auditFailure=0 and so on
//                     (agent/rule_trial.h); the Windows agent's --try-rules takes the same.
//
// Every close but the reset is a clean end of stream: over TLS its closing alert first, then the sending side is
// shut down and everything the check still sends is read. Nothing is printed on stderr in normal operation; a bad
// option prints the usage line there and exits 2, and unusable TLS files a line and exit 2.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <openssl/crypto.h>
#include <openssl/err.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "agent/reply.h"
#include "agent/rule_trial.h"
#include "agent/standin/demo.h"
#include "agent/standin/socket_stream.h"
#include "agent/standin/tls_stream.h"
#include "file_write.h"
#include "tls_context.h"
#include "tls_session.h"

namespace {

// Blocks of the framed transfer never exceed this many bytes.
const size_t kBlock = 1000;

const char kUsage[] =
    "usage: eventlog-agent [--port N] [--port-file F] [--reply F] [--frame none|short|long] [--nbytes TEXT]"
    " [--block N] [--record F] [--acks F] [--fault close-after-first|close|reset|stall|hangup] [--connections N]"
    " [--no-wait] [--cert F --key F --ca F [--accept-name NAME]...]"
    " [--timeout S] [--events F --passwd F [--cname NAME] [--rules R]]\n"
    "       eventlog-agent --events F --try-rules [--rules R] [--minutes N] [SETTING...]\n";

enum class Frame { kNone, kShort, kLong };
enum class Fault { kNone, kCloseAfterFirst, kClose, kReset, kStall, kHangup };

struct Options {
  int port = 0;
  std::string portFile;
  std::string payload;
  bool payloadHasPer = false;
  Frame frame = Frame::kLong;
  bool nbytesGiven = false;
  std::string nbytes;
  size_t block = kBlock;
  std::string record;
  std::string acks;
  Fault fault = Fault::kNone;
  int connections = 1;
  int timeout = 30;
  bool noWait = false;
  // TLS: the files of the certificate, its key and the CA of the client certificates, and the names accepted.
  std::string cert, key, ca;
  std::vector<std::string> acceptNames;
  // Demo mode: the reply is computed per request from these events.
  bool demo = false;
  std::vector<DemoEvent> events;
  bool passwordGiven = false;
  std::string password;
  std::string cname;
  EventRules rules;
  std::string rulesPath;
  // The rules' trial instead of serving: its request and the minutes given.
  bool trial = false;
  AgentRequest trialRequest = TrialRequest();
  bool minutesGiven = false;
  bool settingsGiven = false;
};

// Reads a whole decimal number within [low, high]; false for anything else.
bool ParseNumber(const char* text, long low, long high, long& value) {
  char* end = nullptr;
  errno = 0;
  value = std::strtol(text, &end, 10);
  return errno == 0 && end != text && *end == '\0' && value >= low && value <= high;
}

bool ReadFile(const std::string& path, std::string& data) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

bool ParseOptions(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    std::string name = argv[i];
    if (name == "--try-rules") {
      o.trial = true;
      continue;
    }
    if (name == "--no-wait") {
      o.noWait = true;
      continue;
    }
    if (name.compare(0, 2, "--") != 0) {
      o.settingsGiven = true;
      std::string error;
      if (!ParseTrialSetting(name, o.trialRequest, error)) {
        std::fprintf(stderr, "eventlog-agent: %s\n", error.c_str());
        return false;
      }
      continue;
    }
    if (i + 1 >= argc) return false;
    const char* value = argv[++i];
    long number = 0;
    if (name == "--port") {
      if (!ParseNumber(value, 0, 65535, number)) return false;
      o.port = static_cast<int>(number);
    } else if (name == "--port-file") {
      o.portFile = value;
    } else if (name == "--reply") {
      if (!ReadFile(value, o.payload)) return false;
    } else if (name == "--frame") {
      std::string v = value;
      if (v == "none") o.frame = Frame::kNone;
      else if (v == "short") o.frame = Frame::kShort;
      else if (v == "long") o.frame = Frame::kLong;
      else return false;
    } else if (name == "--nbytes") {
      o.nbytesGiven = true;
      o.nbytes = value;
    } else if (name == "--block") {
      if (!ParseNumber(value, 1, static_cast<long>(kBlock), number)) return false;
      o.block = static_cast<size_t>(number);
    } else if (name == "--record") {
      o.record = value;
    } else if (name == "--acks") {
      o.acks = value;
    } else if (name == "--fault") {
      std::string v = value;
      if (v == "close-after-first") o.fault = Fault::kCloseAfterFirst;
      else if (v == "close") o.fault = Fault::kClose;
      else if (v == "reset") o.fault = Fault::kReset;
      else if (v == "stall") o.fault = Fault::kStall;
      else if (v == "hangup") o.fault = Fault::kHangup;
      else return false;
    } else if (name == "--connections") {
      if (!ParseNumber(value, 1, 1000000, number)) return false;
      o.connections = static_cast<int>(number);
    } else if (name == "--timeout") {
      if (!ParseNumber(value, 1, 1000000, number)) return false;
      o.timeout = static_cast<int>(number);
    } else if (name == "--events") {
      std::ifstream in(value);
      std::string error = in ? "" : std::strerror(errno);
      if (!in || !LoadEvents(in, o.events, error)) {
        std::fprintf(stderr, "eventlog-agent: %s: %s\n", value, error.c_str());
        return false;
      }
      o.demo = true;
    } else if (name == "--passwd") {
      std::string text;
      if (!ReadFile(value, text)) return false;
      o.password = PasswordFromText(text);
      o.passwordGiven = true;
    } else if (name == "--cname") {
      o.cname = value;
    } else if (name == "--rules") {
      std::string text, error;
      if (!ReadFile(value, text)) error = std::strerror(errno);
      if (!error.empty() || !ParseEventRules(text, o.rules, error)) {
        std::fprintf(stderr, "eventlog-agent: %s: %s\n", value, error.c_str());
        return false;
      }
      o.rulesPath = value;
    } else if (name == "--cert") {
      o.cert = value;
    } else if (name == "--key") {
      o.key = value;
    } else if (name == "--ca") {
      o.ca = value;
    } else if (name == "--accept-name") {
      o.acceptNames.push_back(value);
    } else if (name == "--minutes") {
      if (!ParseNumber(value, 1, 1000000, number)) return false;
      o.trialRequest.period = static_cast<int>(number);
      o.minutesGiven = true;
    } else {
      return false;
    }
  }
  const bool tls = !o.cert.empty() || !o.key.empty() || !o.ca.empty();
  if (o.trial) {
    // The trial reads the events and prints; it serves no connection.
    return o.demo && !o.passwordGiven && o.payload.empty() && o.cname.empty() && o.record.empty() &&
           o.fault == Fault::kNone && !tls && o.acceptNames.empty() && !o.noWait;
  }
  // TLS takes all three files; names to accept and the blocks sent without waiting need what they apply to.
  if (tls && (o.cert.empty() || o.key.empty() || o.ca.empty())) return false;
  if (!tls && !o.acceptNames.empty()) return false;
  if (o.noWait && (o.demo || o.frame != Frame::kLong || o.fault != Fault::kNone)) return false;
  if (o.minutesGiven || o.settingsGiven || (!o.demo && !o.rulesPath.empty())) return false;
  if (o.demo) {
    // The agent's framing has no variants; its reply makes the computer's name fit.
    if (!o.passwordGiven || !o.payload.empty() || o.frame != Frame::kLong || o.nbytesGiven || o.block != kBlock ||
        o.fault != Fault::kNone)
      return false;
    if (o.cname.empty()) {
      char host[256] = {};
      gethostname(host, sizeof host - 1);
      o.cname = host;
    }
  } else if (o.passwordGiven || !o.cname.empty()) {
    return false;
  }
  if (o.frame == Frame::kNone && (o.payload.size() > kBlock || o.nbytesGiven)) return false;
  o.payloadHasPer = o.payload.find("{per}") != std::string::npos;
  return true;
}

// One accepted connection: its socket, and the stream its bytes go through, the socket itself or TLS over it.
struct Connection {
  explicit Connection(int fd) : fd(fd), plain(fd), tls(nullptr) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() { SSL_free(tls.ssl); }
  Stream& stream() { return tls.ssl != nullptr ? static_cast<Stream&>(tls) : plain; }
  // Every byte received from now on is appended to `bytes` too.
  void CopyInto(std::string* bytes) { plain.copy = tls.copy = bytes; }

  int fd;
  SocketStream plain;
  TlsStream tls;
};

// Sends every byte on the connection.
bool SendAll(Connection& c, const char* data, size_t size) { return c.stream().Send(data, size); }
bool SendAll(Connection& c, const std::string& data) { return SendAll(c, data.data(), data.size()); }

// Writes a file in one go, so records cost nothing per block.
void WriteFile(const std::string& path, const std::string& data) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0664);
  if (fd < 0 || !WriteAll(fd, data.data(), data.size()))
    std::fprintf(stderr, "eventlog-agent: cannot write %s: %s\n", path.c_str(), std::strerror(errno));
  if (fd >= 0) close(fd);
}

// Bounds every wait on the connection, so a broken test never hangs; sends each block at once, since the
// exchange is paced by acknowledgements and coalescing would only delay it.
void PrepareConnection(int fd, int seconds) {
  timeval limit{seconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Reads the request block by block, acknowledging each full block, as the check waits for that before the
// next one; false if the peer stops before the last field.
bool ReadRequest(Connection& c, std::string& request) {
  char buffer[kBlock];
  for (;;) {
    long n = c.stream().Receive(buffer, kBlock - request.size() % kBlock);
    if (n <= 0) return false;
    request.append(buffer, static_cast<size_t>(n));
    if (RequestComplete(request)) return true;
    if (request.size() % kBlock == 0 && !SendAll(c, "1")) return false;
  }
}

// The digits of the request's "per=" field, which tell concurrent checks apart.
std::string PeriodOf(const std::string& request) {
  size_t at = request.find('\n');
  at = at == std::string::npos ? std::string::npos : request.find("per=", at);
  if (at == std::string::npos) return "";
  size_t end = at + 4;
  if (end < request.size() && request[end] == '-') ++end;
  while (end < request.size() && request[end] >= '0' && request[end] <= '9') ++end;
  return request.substr(at + 4, end - at - 4);
}

std::string Substitute(const std::string& payload, const std::string& per) {
  std::string out;
  out.reserve(payload.size());
  size_t from = 0;
  for (size_t at; (at = payload.find("{per}", from)) != std::string::npos; from = at + 5)
    out.append(payload, from, at - from).append(per);
  return out.append(payload, from, std::string::npos);
}

// The framed length "nbytes=N;" + payload, N included in what it counts.
std::string SelfCountingHeader(size_t payload) {
  for (size_t digits = 1;; ++digits) {
    std::string n = std::to_string(8 + digits + payload);
    if (n.size() == digits) return n;
  }
}

// Waits for acknowledgement data from the check and records it; false when the peer is gone or idle.
bool AwaitAck(Connection& c, std::string& acks) {
  char buffer[kBlock];
  long n = c.stream().Receive(buffer, sizeof buffer);
  if (n <= 0) return false;
  acks.append(buffer, static_cast<size_t>(n));
  return true;
}

// Sends the reply in the framing asked for.
void SendReply(Connection& c, const Options& o, const std::string& payload, std::string& acks) {
  if (o.frame == Frame::kNone) {
    SendAll(c, payload);
    return;
  }
  std::string n = o.nbytesGiven ? o.nbytes
                  : o.frame == Frame::kShort ? SelfCountingHeader(payload.size())
                                             : std::to_string(std::max(kBlock, payload.size() + 20));
  std::string framed = "nbytes=" + n + ";" + payload;
  if (o.fault == Fault::kHangup || o.noWait) {
    SendAll(c, framed);
    return;
  }
  if (o.frame == Frame::kShort) {
    SendAll(c, framed);
    if (o.fault == Fault::kCloseAfterFirst) AwaitAck(c, acks);
    return;
  }
  for (size_t offset = 0; offset < framed.size(); offset += o.block) {
    if (offset > 0 && !AwaitAck(c, acks)) return;
    size_t length = std::min(o.block, framed.size() - offset);
    if (!SendAll(c, framed.data() + offset, length)) return;
    if (o.fault == Fault::kCloseAfterFirst) {
      AwaitAck(c, acks);
      return;
    }
  }
}

// Ends the connection as a clean end of stream: over TLS its closing alert first; with unread data in its
// receive queue a socket closes with a reset, so everything the check still sends is read (and recorded) first.
void CloseCleanly(Connection& c, std::string& acks) {
  if (c.tls.ssl != nullptr) {
    SSL_shutdown(c.tls.ssl);
    ERR_clear_error();
  }
  shutdown(c.fd, SHUT_WR);
  while (AwaitAck(c, acks)) {
  }
  close(c.fd);
}

// Keeps the connection open, sending nothing, until the peer closes it or stays idle too long.
void Stall(Connection& c, std::string& acks) {
  while (AwaitAck(c, acks)) {
  }
  close(c.fd);
}

// Ends the connection with a reset: a zero linger time makes close discard the connection.
void ResetConnection(int fd) {
  linger zero{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &zero, sizeof zero);
  close(fd);
}

std::string Numbered(const std::string& path, int index, const Options& o) {
  return o.connections > 1 ? path + "." + std::to_string(index) : path;
}

// The payload for one request: the reply file's text.
std::string ReplyFor(const std::string& request, const Options& o) {
  return o.payloadHasPer ? Substitute(o.payload, PeriodOf(request)) : o.payload;
}

// The demo's reply, computed by the agent's units.
std::string DemoReplyFor(const std::string& request, const Options& o) {
  AgentRequest parsed;
  std::string why;
  if (!ParseRequest(request, parsed, why)) return MalformedReply(o.cname, why);
  return DemoReply(parsed, o.events, o.cname, o.password, o.rules);
}

// Demo mode: the request read and the reply sent by the agent's framing (agent/transfer), as the Windows agent does.
void ServeDemo(Connection& c, int index, const Options& o) {
  std::string request, acks, error;
  bool ok = ReceiveRequest(c.stream(), request, error);
  if (!o.record.empty()) WriteFile(Numbered(o.record, index, o), request);
  if (ok) {
    c.CopyInto(&acks);
    ok = SendReply(c.stream(), DemoReplyFor(request, o), error);
  }
  if (!ok) std::fprintf(stderr, "eventlog-agent: connection %d: %s\n", index, error.c_str());
  CloseCleanly(c, acks);
  if (!o.acks.empty()) WriteFile(Numbered(o.acks, index, o), acks);
}

// What a refused handshake met, for the agent's line about it.
std::string RefusalText(const TlsFailure& failure) {
  std::string what;
  switch (failure.fault) {
    case TlsFault::kNotTls: return "refused: no TLS, reset";
    case TlsFault::kPeerUntrusted: what = "the client's certificate is not signed by the CA"; break;
    case TlsFault::kPeerName: what = "the client's certificate names none of the accepted names"; break;
    case TlsFault::kPeerExpired: what = "the client's certificate expired on " + failure.detail; break;
    case TlsFault::kPeerNotYetValid: what = "the client's certificate is not valid before " + failure.detail; break;
    case TlsFault::kPeerPurpose: what = "the client's certificate is not one for a TLS client"; break;
    case TlsFault::kNoPeerCertificate: what = "the client showed no certificate"; break;
    case TlsFault::kSystem: what = std::strerror(failure.systemError); break;
    default: what = "TLS failed: " + failure.detail; break;
  }
  return "refused: " + what;
}

// Starts TLS on the connection; false once a failed handshake has been reported and the connection ended.
bool StartTls(Connection& c, SSL_CTX* ctx, int index, const Options& o) {
  pollfd first{c.fd, POLLIN, 0};
  TlsFailure failure;
  int ready;
  while ((ready = poll(&first, 1, o.timeout * 1000)) < 0 && errno == EINTR) {
  }
  if (ready == 1) c.tls.ssl = StartTlsServer(ctx, c.fd, o.acceptNames, failure);
  if (c.tls.ssl != nullptr) return true;
  if (ready != 1) {
    failure.fault = TlsFault::kSystem;
    failure.systemError = ETIMEDOUT;
  }
  std::fprintf(stderr, "eventlog-agent: connection %d: %s\n", index, RefusalText(failure).c_str());
  if (failure.fault == TlsFault::kNotTls) {
    ResetConnection(c.fd);
  } else {
    close(c.fd);
  }
  if (!o.record.empty()) WriteFile(Numbered(o.record, index, o), "");
  if (!o.acks.empty()) WriteFile(Numbered(o.acks, index, o), "");
  return false;
}

void ServeConnection(int fd, int index, const Options& o, SSL_CTX* ctx) {
  PrepareConnection(fd, o.timeout);
  Connection c(fd);
  if (ctx != nullptr && !StartTls(c, ctx, index, o)) return;
  if (o.demo) return ServeDemo(c, index, o);
  std::string request, acks;
  bool complete = ReadRequest(c, request);
  if (!o.record.empty()) WriteFile(Numbered(o.record, index, o), request);
  bool open = true;
  if (complete) {
    if (o.fault == Fault::kReset) {
      ResetConnection(fd);
      open = false;
    } else if (o.fault == Fault::kStall) {
      Stall(c, acks);
      open = false;
    } else if (o.fault == Fault::kHangup) {
      // The reply is held back until the close sends it with the end of the stream behind it: the check sees
      // nothing before the connection is closed, so its first acknowledgement already meets a closed one,
      // while the check reads the whole reply and then its end whenever the reset comes.
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_CORK, &one, sizeof one);
      SendReply(c, o, ReplyFor(request, o), acks);
      close(fd);
      open = false;
    } else if (o.fault == Fault::kNone || o.fault == Fault::kCloseAfterFirst) {
      SendReply(c, o, ReplyFor(request, o), acks);
    }
    // kClose replies with nothing.
  }
  if (open) CloseCleanly(c, acks);
  if (!o.acks.empty()) WriteFile(Numbered(o.acks, index, o), acks);
}

// Listens on the loopback address only: the stand-in is never reachable from elsewhere.
int ListenLoopback(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address;
  std::memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) < 0 || listen(fd, SOMAXCONN) < 0) {
    close(fd);
    return -1;
  }
  return fd;
}

int BoundPort(int fd) {
  sockaddr_in address;
  socklen_t length = sizeof address;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) < 0) return -1;
  return ntohs(address.sin_port);
}

// Writes the port under a temporary name and renames it, so a reader never sees half a number.
bool WritePortFile(const std::string& path, int port) {
  std::string text = std::to_string(port) + "\n";
  std::string tmp = path + ".tmp";
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0664);
  if (fd < 0) return false;
  bool ok = WriteAll(fd, text.data(), text.size());
  ok = close(fd) == 0 && ok;
  return ok && rename(tmp.c_str(), path.c_str()) == 0;
}

// Waits up to the idle time for the next connection; -1 if none comes.
int AcceptBounded(int listener, int seconds) {
  pollfd p{listener, POLLIN, 0};
  for (;;) {
    int ready = poll(&p, 1, seconds * 1000);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return -1;
    int fd = accept(listener, nullptr, nullptr);
    if (fd < 0 && (errno == EINTR || errno == ECONNABORTED)) continue;
    return fd;
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!ParseOptions(argc, argv, options)) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  if (options.trial) {
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    const std::string name = options.rulesPath.empty() ? "none given" : options.rulesPath;
    std::fputs(RuleTrialReport(options.rules, name, options.trialRequest, ToLogEvents(options.events, now), {}, now)
                   .c_str(),
               stdout);
    return 0;
  }
  // A write to a connection the check has closed must end that connection, not the agent.
  signal(SIGPIPE, SIG_IGN);
  SSL_CTX* ctx = nullptr;
  if (!options.cert.empty()) {
    TlsCredentials credentials;
    const std::pair<const std::string*, std::string*> files[] = {
        {&options.ca, &credentials.ca}, {&options.cert, &credentials.certificate}, {&options.key, &credentials.key}};
    for (const auto& [path, text] : files) {
      if (!ReadFile(*path, *text)) {
        std::fprintf(stderr, "eventlog-agent: cannot read %s: %s\n", path->c_str(), std::strerror(errno));
        return 2;
      }
    }
    TlsPart part;
    std::string error;
    ctx = NewTlsContext(TlsRole::kServer, credentials, part, error);
    OPENSSL_cleanse(credentials.key.data(), credentials.key.size());
    if (ctx == nullptr) {
      std::fprintf(stderr, "eventlog-agent: cannot use the TLS files: %s\n", error.c_str());
      return 2;
    }
  }
  int listener = ListenLoopback(options.port);
  int port = listener < 0 ? -1 : BoundPort(listener);
  if (port < 0) {
    std::fprintf(stderr, "eventlog-agent: cannot listen on 127.0.0.1:%d: %s\n", options.port, std::strerror(errno));
    return 1;
  }
  if (!options.portFile.empty() && !WritePortFile(options.portFile, port)) {
    std::fprintf(stderr, "eventlog-agent: cannot write %s: %s\n", options.portFile.c_str(), std::strerror(errno));
    return 1;
  }
  std::printf("port %d\n", port);
  std::fflush(stdout);

  std::vector<std::thread> threads;
  int status = 0;
  for (int index = 1; index <= options.connections; ++index) {
    int fd = AcceptBounded(listener, options.timeout);
    if (fd < 0) {
      std::fprintf(stderr, "eventlog-agent: no connection %d within %d seconds\n", index, options.timeout);
      status = 1;
      break;
    }
    threads.emplace_back(ServeConnection, fd, index, std::cref(options), ctx);
  }
  close(listener);
  for (std::thread& t : threads) t.join();
  SSL_CTX_free(ctx);
  return status;
}
