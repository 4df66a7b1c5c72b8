// One TLS connection over a connected socket (a POSIX descriptor or a Winsock SOCKET, as SSL_set_fd takes
// it): the handshake with the peer's name checked, reads and writes, and what went wrong sorted by what a
// person must do about it; on a blocking socket each call waits until it is done, on a non-blocking one (the
// Windows agent's server) each step goes as far as the socket lets it and says which poll event to wait
// for. Standard C++ and OpenSSL only, shared by the check and the agent.
// A write to a connection the peer has closed raises SIGPIPE where the system has that signal: a program
// using this unit ignores it. Its socket should have TCP_NODELAY set: the handshake's last message and the
// first data follow each other in small writes, which Nagle's algorithm would hold back until the peer's
// delayed acknowledgement (40 ms on Linux).
#ifndef EVENTLOG_TLS_TLS_SESSION_H_
#define EVENTLOG_TLS_TLS_SESSION_H_

#include <openssl/ssl.h>

#include <cstddef>
#include <string>
#include <vector>

/// Why a connection failed, by what must be done about it.
enum class TlsFault {
  kNone,
  kNotTls,             ///< the peer answered no TLS at all: it closed, reset or sent other bytes first
  kPeerUntrusted,      ///< the peer's certificate does not lead to the trusted CA
  kPeerName,           ///< the peer's certificate names neither the expected name nor address
  kPeerExpired,        ///< the peer's certificate has expired; `detail` says when
  kPeerNotYetValid,    ///< the peer's certificate is not valid yet; `detail` says from when
  kPeerPurpose,        ///< the peer's certificate is not one for its end (a client's shown by a server, say)
  kPeerOther,          ///< the peer's certificate was refused for another reason, in `detail`
  kNoPeerCertificate,  ///< a server's peer sent no certificate
  kRefusedOurs,        ///< the peer refused our certificate; `detail` is its alert
  kOursRequired,       ///< the peer asks for a certificate and we have none
  kVersion,            ///< no TLS version both ends allow (ours: 1.2 and later)
  kAlert,              ///< the peer ended the connection with another alert, in `detail`
  kSystem,             ///< a system call failed with `systemError`
  kProtocol,           ///< anything else the library reports, in `detail`
};

/// What ended a connection: its fault, the system's error code for kSystem, and a detail to show.
struct TlsFailure {
  TlsFault fault = TlsFault::kNone;
  int systemError = 0;
  std::string detail;
};

/// Starts TLS as a client on `fd` and completes the handshake, the peer's certificate required to name
/// `name` (a DNS name, or an IPv4 or IPv6 address to be found among its addresses); null with `failure`.
SSL* StartTlsClient(SSL_CTX* ctx, int fd, const std::string& name, TlsFailure& failure);

/// Accepts TLS as a server on `fd`; with `acceptedNames`, the client's certificate must name one of them.
/// Null with `failure`.
SSL* StartTlsServer(SSL_CTX* ctx, int fd, const std::vector<std::string>& acceptedNames, TlsFailure& failure);

/// Reads up to `size` bytes: their number; 0 once the peer has ended the stream (with or without TLS's own
/// closing alert: the framing above tells a cut reply); -1 with `failure`.
long TlsRead(SSL* ssl, char* buffer, size_t size, TlsFailure& failure);

/// Writes all `size` bytes as one record (up to TLS's record size); false with `failure`.
bool TlsWrite(SSL* ssl, const char* data, size_t size, TlsFailure& failure);

/// Sends TLS's closing alert without waiting for the peer's, and frees the connection (not the socket).
void EndTls(SSL* ssl);

/// Where a step on a non-blocking socket stands: over, waiting for the socket to become readable or
/// writable (then the same call is made again, with the same bytes for a write), or failed.
enum class TlsStep { kDone, kWantRead, kWantWrite, kFailed };

/// Starts TLS as a server on the non-blocking socket `fd` without touching it yet; AdvanceTlsServer then
/// makes the handshake on the socket's poll events. With `acceptedNames`, as StartTlsServer. Null with
/// `failure`.
SSL* NewTlsServer(SSL_CTX* ctx, int fd, const std::vector<std::string>& acceptedNames, TlsFailure& failure);

/// Takes the handshake of a connection from NewTlsServer as far as the socket lets it now; kFailed with
/// `failure` (an alert for the peer, where there is one, has been sent; the caller frees the connection).
TlsStep AdvanceTlsServer(SSL* ssl, TlsFailure& failure);

/// Whether the peer sent any byte at all on the connection: one that ended it before sending anything only
/// probed the port.
bool TlsPeerSentBytes(SSL* ssl);

/// Reads up to `size` bytes without waiting: kDone with their number in `got` (0 once the peer has ended
/// the stream, as TlsRead), kWantRead or kWantWrite, or kFailed with `failure`.
TlsStep TlsReadSome(SSL* ssl, char* buffer, size_t size, size_t& got, TlsFailure& failure);

/// Writes all `size` bytes as one record (up to TLS's record size) without waiting: kDone once they are
/// the socket's, kWantRead or kWantWrite to call again with the same bytes, or kFailed with `failure`.
TlsStep TlsWriteSome(SSL* ssl, const char* data, size_t size, TlsFailure& failure);

/// Sends TLS's closing alert without waiting for the peer's: kDone once it is the socket's, kWantRead or
/// kWantWrite to call again, kFailed when it cannot be sent (the peer is gone).
TlsStep TlsCloseSome(SSL* ssl);

/// Whether the connection holds bytes it has read from the socket and not handed out yet, which no poll
/// event of the socket will announce.
bool TlsBuffered(SSL* ssl);

#endif  // EVENTLOG_TLS_TLS_SESSION_H_
