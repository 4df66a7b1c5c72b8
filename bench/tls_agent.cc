// eventlog-tls-agent: a small agent that answers every connection with one reply, over TLS or in clear
// text, through the agent's framing (agent/transfer.cc: the request read, the reply sent in blocks of 1000
// bytes, each next block after the check's acknowledgement) and the shared TLS unit (tls/). The same
// program serves both ways, so the benchmarks compare TLS with clear text against one server, and the tests
// have a TLS agent to run the check against, until the stand-in agent speaks TLS itself.
//
//   --port-file F    listen on 127.0.0.1 on an ephemeral port and write it to F (via F.tmp and a rename)
//   --reply F        the reply payload, as it stands
//   --cert F --key F --ca F
//                    speak TLS with this certificate and key, requiring a client certificate from the CA in F;
//                    without them, clear text
//   --connections N  serve N connections, each in a thread of its own, then exit 0 (default 1)
//   --timeout S      give up on a connection, or on waiting for the next one, after S idle seconds (default 30)
//   --record F       the request bytes of each connection, header included, as F.1, F.2, ...
//   --stream blocks|whole
//                    send the reply's blocks without waiting for the check's acknowledgements: each block
//                    at once as it comes (one TLS record each), or all of them in one write (records of
//                    TLS's largest size); the acknowledgements are read afterwards. For measuring what the
//                    waits cost; the check reads either the same way.
//
// After the reply it ends the stream cleanly (TLS's closing alert, then its sending side shut down) and
// reads what the check still sends until the check closes. Failures of a connection go to stderr.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>

#include "agent/transfer.h"
#include "tls_context.h"
#include "tls_session.h"

namespace {

struct Options {
  std::string portFile, reply, cert, key, ca, record, stream;
  long connections = 1;
  int timeout = 30;
};

std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "eventlog-tls-agent: cannot read %s\n", path.c_str());
    std::exit(2);
  }
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// One connection as the agent's transfer stream: TLS when `ssl` is set, else the socket itself. Every byte received
// is kept, for --record. Once `streaming`, a wait for an acknowledgement comes back at once, and with
// `whole` what is sent is kept until Flush.
struct Connection : Stream {
  int fd = -1;
  SSL* ssl = nullptr;
  std::string received;
  TlsFailure failure;
  bool streaming = false, whole = false;
  std::string pending;

  long Receive(char* buffer, size_t size) override {
    if (streaming) {
      buffer[0] = '1';
      return 1;
    }
    long got;
    if (ssl != nullptr) {
      got = TlsRead(ssl, buffer, size, failure);
    } else {
      do got = static_cast<long>(recv(fd, buffer, size, 0));
      while (got < 0 && errno == EINTR);
    }
    if (got > 0) received.append(buffer, static_cast<size_t>(got));
    return got;
  }

  bool Send(const char* data, size_t size) override {
    if (whole) {
      pending.append(data, size);
      return true;
    }
    if (ssl != nullptr) return TlsWrite(ssl, data, size, failure);
    while (size > 0) {
      ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return false;
      data += n;
      size -= static_cast<size_t>(n);
    }
    return true;
  }

  // Sends what `whole` kept, and ends the streaming.
  bool Flush() {
    whole = streaming = false;
    return pending.empty() || Send(pending.data(), pending.size());
  }
};

void Serve(int fd, long number, SSL_CTX* ctx, const Options& options, const std::string& payload) {
  const int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  timeval limit{options.timeout, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  Connection connection;
  connection.fd = fd;
  std::string error;
  if (ctx != nullptr) {
    connection.ssl = StartTlsServer(ctx, fd, {}, connection.failure);
    if (connection.ssl == nullptr) error = "handshake failed (" + std::to_string(static_cast<int>(connection.failure.fault)) +
                                           "): " + connection.failure.detail;
  }
  std::string request;
  if (error.empty() && ReceiveRequest(connection, request, error)) {
    connection.streaming = !options.stream.empty();
    connection.whole = options.stream == "whole";
    if (SendReply(connection, payload, error) && !connection.Flush()) error = "cannot send the reply";
  }
  if (error.empty()) {
    if (connection.ssl != nullptr) SSL_shutdown(connection.ssl);
    shutdown(fd, SHUT_WR);
    char drain[4096];
    while (connection.Receive(drain, sizeof drain) > 0) {
    }
  }
  if (!error.empty()) std::fprintf(stderr, "eventlog-tls-agent: connection %ld: %s\n", number, error.c_str());
  if (!options.record.empty()) {
    std::ofstream out(options.record + "." + std::to_string(number), std::ios::binary);
    out << request;
  }
  if (connection.ssl != nullptr) SSL_free(connection.ssl);
  ERR_clear_error();
  close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) {
      std::fprintf(stderr, "eventlog-tls-agent: %s needs a value\n", arg.c_str());
      return 2;
    }
    const std::string value = argv[++i];
    if (arg == "--port-file") options.portFile = value;
    else if (arg == "--reply") options.reply = value;
    else if (arg == "--cert") options.cert = value;
    else if (arg == "--key") options.key = value;
    else if (arg == "--ca") options.ca = value;
    else if (arg == "--record") options.record = value;
    else if (arg == "--connections") options.connections = std::atol(value.c_str());
    else if (arg == "--timeout") options.timeout = std::atoi(value.c_str());
    else if (arg == "--stream" && (value == "blocks" || value == "whole")) options.stream = value;
    else {
      std::fprintf(stderr, "eventlog-tls-agent: unknown option %s\n", arg.c_str());
      return 2;
    }
  }
  if (options.portFile.empty() || options.reply.empty() || options.connections < 1 || options.timeout < 1) {
    std::fprintf(stderr, "usage: eventlog-tls-agent --port-file F --reply F [--cert F --key F --ca F]"
                         " [--connections N] [--timeout S] [--record F] [--stream blocks|whole]\n");
    return 2;
  }
  const std::string payload = ReadWhole(options.reply);

  SSL_CTX* ctx = nullptr;
  if (!options.cert.empty()) {
    TlsCredentials credentials{ReadWhole(options.ca), ReadWhole(options.cert), ReadWhole(options.key)};
    TlsPart part;
    std::string error;
    ctx = NewTlsContext(TlsRole::kServer, credentials, part, error);
    if (ctx == nullptr) {
      std::fprintf(stderr, "eventlog-tls-agent: %s\n", error.c_str());
      return 2;
    }
  }

  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener, SOMAXCONN) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    std::perror("eventlog-tls-agent: listen");
    return 1;
  }
  {
    std::ofstream out(options.portFile + ".tmp");
    out << ntohs(address.sin_port) << "\n";
  }
  std::rename((options.portFile + ".tmp").c_str(), options.portFile.c_str());

  std::mutex mutex;
  std::condition_variable done;
  long active = 0;
  for (long n = 1; n <= options.connections; ++n) {
    pollfd wait{listener, POLLIN, 0};
    if (poll(&wait, 1, options.timeout * 1000) != 1) {
      std::fprintf(stderr, "eventlog-tls-agent: no connection within %d s\n", options.timeout);
      return 1;
    }
    int fd = accept(listener, nullptr, nullptr);
    if (fd < 0) continue;
    {
      std::lock_guard<std::mutex> lock(mutex);
      ++active;
    }
    std::thread([&, fd, n] {
      Serve(fd, n, ctx, options, payload);
      std::lock_guard<std::mutex> lock(mutex);
      if (--active == 0) done.notify_all();
    }).detach();
  }
  std::unique_lock<std::mutex> lock(mutex);
  done.wait(lock, [&] { return active == 0; });
  SSL_CTX_free(ctx);
  close(listener);
  return 0;
}
