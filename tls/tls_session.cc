#include "tls_session.h"

#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#if defined(_WIN32)
#include <winsock2.h>
#endif

#include <cerrno>
#include <climits>
#include <cstdio>
#include <ctime>

namespace {

// The socket layer's error code of the call that just failed, and clearing it before a call.
int SystemError() {
#if defined(_WIN32)
  return WSAGetLastError();
#else
  return errno;
#endif
}
void ClearSystemError() {
#if defined(_WIN32)
  WSASetLastError(0);
#else
  errno = 0;
#endif
}

// Whether the socket layer's error code says that the peer ended the connection: it reset it, or closed it
// before this end's write.
bool PeerEnded(int error) {
#if defined(_WIN32)
  return error == WSAECONNRESET || error == WSAECONNABORTED;
#else
  return error == ECONNRESET || error == EPIPE;
#endif
}

// What a handshake met: the verifier's first error, the depth of its certificate in the chain (0: the
// peer's own) and, for a time error, the moment that certificate's validity starts or ends; and whether
// the peer asked for a certificate that this end does not have.
struct VerifyNote {
  long error = X509_V_OK;
  int depth = 0;
  std::string when;
  bool asked = false;
};

// Frees a connection's note with the connection.
void FreeNote(void*, void* note, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<VerifyNote*>(note); }

// The index under which a connection's note hangs on its SSL, which owns it: a handshake on a
// non-blocking socket is made over many calls, and the connection may be freed before it ends.
int NoteIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, FreeNote);
  return index;
}

// The note of a connection made by NewConnection.
VerifyNote& NoteOf(SSL* ssl) { return *static_cast<VerifyNote*>(SSL_get_ex_data(ssl, NoteIndex())); }

// `time` as "YYYY-MM-DD HH:MM UTC"; empty when it cannot be read.
std::string Utc(const ASN1_TIME* time) {
  std::tm tm{};
  if (time == nullptr || ASN1_TIME_to_tm(time, &tm) != 1) return "";
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d UTC", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min);
  return text;
}

// The verifier's callback: leaves its verdict alone and notes the first error with its certificate's details.
int NoteFirstError(int ok, X509_STORE_CTX* store) {
  if (ok) return ok;
  SSL* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  VerifyNote* note = ssl != nullptr ? static_cast<VerifyNote*>(SSL_get_ex_data(ssl, NoteIndex())) : nullptr;
  if (note == nullptr || note->error != X509_V_OK) return ok;
  note->error = X509_STORE_CTX_get_error(store);
  note->depth = X509_STORE_CTX_get_error_depth(store);
  X509* cert = X509_STORE_CTX_get_current_cert(store);
  if (cert != nullptr && note->error == X509_V_ERR_CERT_HAS_EXPIRED) note->when = Utc(X509_get0_notAfter(cert));
  if (cert != nullptr && note->error == X509_V_ERR_CERT_NOT_YET_VALID) note->when = Utc(X509_get0_notBefore(cert));
  return ok;
}

// Called on a client when the server asks for its certificate: noted, and whatever it has is sent.
int NoteAsked(SSL*, void* note) {
  static_cast<VerifyNote*>(note)->asked = true;
  return 1;
}

TlsFailure Failure(TlsFault fault, std::string detail = "", int systemError = 0) {
  TlsFailure failure;
  failure.fault = fault;
  failure.detail = std::move(detail);
  failure.systemError = systemError;
  return failure;
}

// The failure the verifier's first error stands for.
TlsFailure FromVerify(const VerifyNote& note) {
  switch (note.error) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_CERT_SIGNATURE_FAILURE:
      return Failure(TlsFault::kPeerUntrusted, X509_verify_cert_error_string(note.error));
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      return Failure(TlsFault::kPeerName);
    case X509_V_ERR_CERT_HAS_EXPIRED:
      return Failure(TlsFault::kPeerExpired, note.when);
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return Failure(TlsFault::kPeerNotYetValid, note.when);
    case X509_V_ERR_INVALID_PURPOSE:
      return Failure(TlsFault::kPeerPurpose);
  }
  return Failure(TlsFault::kPeerOther, X509_verify_cert_error_string(note.error));
}

// The failure an alert from the peer stands for; `ours` tells whether we showed a certificate, `asked`
// whether the peer asked for one that we do not have.
TlsFailure FromAlert(int alert, bool ours, bool asked) {
  const std::string text = SSL_alert_desc_string_long(alert);
  switch (alert) {
    case TLS13_AD_CERTIFICATE_REQUIRED:
      return Failure(ours ? TlsFault::kRefusedOurs : TlsFault::kOursRequired, text);
    case SSL_AD_HANDSHAKE_FAILURE:
      // Before TLS 1.3, a server that requires a certificate and gets none answers so.
      return Failure(!ours && asked ? TlsFault::kOursRequired : TlsFault::kAlert, text);
    case SSL_AD_BAD_CERTIFICATE:
    case SSL_AD_UNSUPPORTED_CERTIFICATE:
    case SSL_AD_CERTIFICATE_REVOKED:
    case SSL_AD_CERTIFICATE_EXPIRED:
    case SSL_AD_CERTIFICATE_UNKNOWN:
    case SSL_AD_UNKNOWN_CA:
    case SSL_AD_ACCESS_DENIED:
      return Failure(ours ? TlsFault::kRefusedOurs : TlsFault::kOursRequired, text);
    case SSL_AD_PROTOCOL_VERSION:
      return Failure(TlsFault::kVersion, text);
  }
  return Failure(TlsFault::kAlert, text);
}

// Sorts out why a call on `ssl` returned `ret`. `handshake` tells whether the handshake was still running,
// `system` is the socket layer's error code right after the call, `note` what the verifier found.
TlsFailure Classify(SSL* ssl, int ret, int system, bool handshake, const VerifyNote& note) {
  const int error = SSL_get_error(ssl, ret);
  // The first error the library queued is the cause; those after it tell of its consequences.
  const unsigned long code = ERR_peek_error();
  const int lib = ERR_GET_LIB(code);
  const int reason = ERR_GET_REASON(code);
  const char* reasonText = code != 0 ? ERR_reason_error_string(code) : nullptr;
  const std::string text = reasonText != nullptr ? reasonText : "unknown error";
  ERR_clear_error();
  // Nothing of TLS came back for the client's hello, or the server's first bytes were not TLS.
  const OSSL_HANDSHAKE_STATE state = SSL_get_state(ssl);
  const bool nothingBack = handshake && (state == TLS_ST_BEFORE || state == TLS_ST_CW_CLNT_HELLO);

  if (error == SSL_ERROR_SYSCALL || (error == SSL_ERROR_SSL && lib == ERR_LIB_SYS)) {
    const int cause = error == SSL_ERROR_SYSCALL ? system : reason;
    // The peer closed or reset the connection before any TLS came back; any other error is this end's.
    if (nothingBack && (cause == 0 || PeerEnded(cause))) return Failure(TlsFault::kNotTls, "", cause);
    if (cause == 0) return Failure(TlsFault::kProtocol, "the connection ended during the handshake");
    return Failure(TlsFault::kSystem, "", cause);
  }
  if (error == SSL_ERROR_ZERO_RETURN) return Failure(TlsFault::kAlert, "close notify");
  if (error != SSL_ERROR_SSL || lib != ERR_LIB_SSL) return Failure(TlsFault::kProtocol, text);

  if (note.error != X509_V_OK || reason == SSL_R_CERTIFICATE_VERIFY_FAILED) {
    VerifyNote found = note;
    if (found.error == X509_V_OK) found.error = SSL_get_verify_result(ssl);
    TlsFailure failure = FromVerify(found);
    failure.systemError = 0;
    if (found.depth > 0 && failure.fault == TlsFault::kPeerExpired) failure.detail += " (a CA's certificate)";
    return failure;
  }
  if (reason >= SSL_AD_REASON_OFFSET && reason < SSL_AD_REASON_OFFSET + 256)
    return FromAlert(reason - SSL_AD_REASON_OFFSET, SSL_get_certificate(ssl) != nullptr, note.asked);
  switch (reason) {
    case SSL_R_UNEXPECTED_EOF_WHILE_READING:
      if (nothingBack) return Failure(TlsFault::kNotTls);
      return Failure(TlsFault::kProtocol, text);
    case SSL_R_WRONG_VERSION_NUMBER:
    case SSL_R_PACKET_LENGTH_TOO_LONG:
    case SSL_R_HTTP_REQUEST:
    case SSL_R_HTTPS_PROXY_REQUEST:
    case SSL_R_UNKNOWN_PROTOCOL:
      if (nothingBack) return Failure(TlsFault::kNotTls, text);
      return Failure(TlsFault::kProtocol, text);
    case SSL_R_UNSUPPORTED_PROTOCOL:
    case SSL_R_NO_PROTOCOLS_AVAILABLE:
    case SSL_R_VERSION_TOO_LOW:
      return Failure(TlsFault::kVersion, text);
    case SSL_R_PEER_DID_NOT_RETURN_A_CERTIFICATE:
      return Failure(TlsFault::kNoPeerCertificate);
  }
  return Failure(TlsFault::kProtocol, text);
}

// One try at the handshake of `ssl` as a client or a server: kDone once it is over, kWantRead or kWantWrite
// when the socket must be waited for (a blocking socket only after a signal), kFailed with `failure`.
TlsStep HandshakeStep(SSL* ssl, bool client, TlsFailure& failure) {
  ERR_clear_error();
  ClearSystemError();
  const int ret = client ? SSL_connect(ssl) : SSL_accept(ssl);
  const int system = SystemError();
  if (ret == 1) {
    if (client) SSL_set_cert_cb(ssl, nullptr, nullptr);
    failure = TlsFailure();
    return TlsStep::kDone;
  }
  const int error = SSL_get_error(ssl, ret);
  if (error == SSL_ERROR_WANT_READ) return TlsStep::kWantRead;
  if (error == SSL_ERROR_WANT_WRITE) return TlsStep::kWantWrite;
  failure = Classify(ssl, ret, system, true, NoteOf(ssl));
  return TlsStep::kFailed;
}

// Runs the handshake of `ssl` to its end on a blocking socket, where only a signal makes a call come back
// wanting more: it is simply made again. Null (the connection freed) with `failure` when it fails.
SSL* Handshake(SSL* ssl, bool client, TlsFailure& failure) {
  for (;;) {
    const TlsStep step = HandshakeStep(ssl, client, failure);
    if (step == TlsStep::kDone) return ssl;
    if (step == TlsStep::kFailed) {
      SSL_free(ssl);
      return nullptr;
    }
  }
}

// A connection on `fd` under `ctx`, its names checked the strict way: the certificate's own addresses and
// DNS names (never the subject's common name), no wildcards.
SSL* NewConnection(SSL_CTX* ctx, int fd, TlsFailure& failure) {
  ERR_clear_error();
  SSL* ssl = SSL_new(ctx);
  if (ssl == nullptr || SSL_set_fd(ssl, fd) != 1) {
    const char* reason = ERR_reason_error_string(ERR_get_error());
    failure = Failure(TlsFault::kProtocol, reason != nullptr ? reason : "cannot start TLS");
    SSL_free(ssl);
    return nullptr;
  }
  X509_VERIFY_PARAM_set_hostflags(SSL_get0_param(ssl), X509_CHECK_FLAG_NO_WILDCARDS |
                                                           X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
  // A record's header and body come in one read of the socket rather than two.
  SSL_set_read_ahead(ssl, 1);
  // What the handshake's verifier meets is noted for the failure's reason.
  SSL_set_ex_data(ssl, NoteIndex(), new VerifyNote);
  SSL_set_verify(ssl, SSL_get_verify_mode(ssl), NoteFirstError);
  return ssl;
}

// Whether `name` is an IPv4 or IPv6 address rather than a DNS name.
bool IsAddress(const std::string& name) {
  ASN1_OCTET_STRING* address = a2i_IPADDRESS(name.c_str());
  ASN1_OCTET_STRING_free(address);
  return address != nullptr;
}

}  // namespace

SSL* StartTlsClient(SSL_CTX* ctx, int fd, const std::string& name, TlsFailure& failure) {
  if (name.empty()) {
    failure = Failure(TlsFault::kPeerName, "no name to expect");
    return nullptr;
  }
  SSL* ssl = NewConnection(ctx, fd, failure);
  if (ssl == nullptr) return nullptr;
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  const int set = IsAddress(name) ? X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str())
                                  : X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size());
  if (set != 1) {
    failure = Failure(TlsFault::kPeerName, "cannot expect the name " + name);
    ERR_clear_error();
    SSL_free(ssl);
    return nullptr;
  }
  SSL_set_cert_cb(ssl, NoteAsked, &NoteOf(ssl));
  return Handshake(ssl, true, failure);
}

SSL* NewTlsServer(SSL_CTX* ctx, int fd, const std::vector<std::string>& acceptedNames, TlsFailure& failure) {
  SSL* ssl = NewConnection(ctx, fd, failure);
  if (ssl == nullptr) return nullptr;
  for (const std::string& name : acceptedNames) {
    if (SSL_add1_host(ssl, name.c_str()) != 1) {
      failure = Failure(TlsFault::kPeerName, "cannot accept the name " + name);
      ERR_clear_error();
      SSL_free(ssl);
      return nullptr;
    }
  }
  // A write that must wait is made again from wherever the caller keeps the same bytes then.
  SSL_set_mode(ssl, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_set_accept_state(ssl);
  return ssl;
}

SSL* StartTlsServer(SSL_CTX* ctx, int fd, const std::vector<std::string>& acceptedNames, TlsFailure& failure) {
  SSL* ssl = NewTlsServer(ctx, fd, acceptedNames, failure);
  return ssl != nullptr ? Handshake(ssl, false, failure) : nullptr;
}

TlsStep AdvanceTlsServer(SSL* ssl, TlsFailure& failure) { return HandshakeStep(ssl, false, failure); }

bool TlsPeerSentBytes(SSL* ssl) {
  BIO* from = SSL_get_rbio(ssl);
  return from != nullptr && BIO_number_read(from) > 0;
}

bool TlsBuffered(SSL* ssl) { return SSL_has_pending(ssl) == 1; }

namespace {

// One read: kDone with the bytes' number in `got` (0 at the stream's end), kWantRead or kWantWrite, kFailed.
TlsStep ReadStep(SSL* ssl, char* buffer, size_t size, size_t& got, TlsFailure& failure) {
  const int room = size > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(size);
  ERR_clear_error();
  ClearSystemError();
  const int read = SSL_read(ssl, buffer, room);
  const int system = SystemError();
  got = 0;
  if (read > 0) {
    got = static_cast<size_t>(read);
    return TlsStep::kDone;
  }
  const int error = SSL_get_error(ssl, read);
  if (error == SSL_ERROR_WANT_READ) return TlsStep::kWantRead;
  if (error == SSL_ERROR_WANT_WRITE) return TlsStep::kWantWrite;
  if (error == SSL_ERROR_ZERO_RETURN) return TlsStep::kDone;
  if (error == SSL_ERROR_SYSCALL && system == 0 && ERR_peek_error() == 0) return TlsStep::kDone;
  if (error == SSL_ERROR_SSL && ERR_GET_LIB(ERR_peek_error()) == ERR_LIB_SSL &&
      ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
    ERR_clear_error();
    return TlsStep::kDone;
  }
  failure = Classify(ssl, read, system, false, VerifyNote());
  return TlsStep::kFailed;
}

}  // namespace

long TlsRead(SSL* ssl, char* buffer, size_t size, TlsFailure& failure) {
  for (;;) {
    size_t got = 0;
    switch (ReadStep(ssl, buffer, size, got, failure)) {
      case TlsStep::kDone: return static_cast<long>(got);
      case TlsStep::kFailed: return -1;
      default: continue;  // on a blocking socket, only after a signal
    }
  }
}

TlsStep TlsReadSome(SSL* ssl, char* buffer, size_t size, size_t& got, TlsFailure& failure) {
  return ReadStep(ssl, buffer, size, got, failure);
}

// After a write failed because the peer ended the connection: the alert the peer sent before it did (as
// a TLS 1.3 server refusing a client's certificate does once the client's handshake is over), if one is
// waiting to be read; else the write's failure stands.
void LookForAlert(SSL* ssl, TlsFailure& failure) {
  if (failure.fault != TlsFault::kSystem || !PeerEnded(failure.systemError)) return;
  char byte;
  ERR_clear_error();
  ClearSystemError();
  const int got = SSL_read(ssl, &byte, 1);
  const int system = SystemError();
  if (got > 0 || SSL_get_error(ssl, got) != SSL_ERROR_SSL) {
    ERR_clear_error();
    return;
  }
  const TlsFailure read = Classify(ssl, got, system, false, VerifyNote());
  if (read.fault != TlsFault::kProtocol && read.fault != TlsFault::kSystem) failure = read;
}

bool TlsWrite(SSL* ssl, const char* data, size_t size, TlsFailure& failure) {
  while (size > 0) {
    const int piece = size > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(size);
    ERR_clear_error();
    ClearSystemError();
    const int put = SSL_write(ssl, data, piece);
    const int system = SystemError();
    if (put > 0) {
      data += put;
      size -= static_cast<size_t>(put);
      continue;
    }
    const int error = SSL_get_error(ssl, put);
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) continue;
    failure = Classify(ssl, put, system, false, VerifyNote());
    LookForAlert(ssl, failure);
    return false;
  }
  return true;
}

TlsStep TlsWriteSome(SSL* ssl, const char* data, size_t size, TlsFailure& failure) {
  if (size > static_cast<size_t>(INT_MAX)) size = INT_MAX;
  ERR_clear_error();
  ClearSystemError();
  const int put = SSL_write(ssl, data, static_cast<int>(size));
  const int system = SystemError();
  // Without partial writes SSL_write takes all of the bytes or none.
  if (put > 0) return TlsStep::kDone;
  const int error = SSL_get_error(ssl, put);
  if (error == SSL_ERROR_WANT_READ) return TlsStep::kWantRead;
  if (error == SSL_ERROR_WANT_WRITE) return TlsStep::kWantWrite;
  failure = Classify(ssl, put, system, false, VerifyNote());
  LookForAlert(ssl, failure);
  return TlsStep::kFailed;
}

TlsStep TlsCloseSome(SSL* ssl) {
  ERR_clear_error();
  const int done = SSL_shutdown(ssl);
  // 0: our alert is sent and the peer's not yet read, which is not waited for.
  if (done >= 0) return TlsStep::kDone;
  const int error = SSL_get_error(ssl, done);
  ERR_clear_error();
  if (error == SSL_ERROR_WANT_READ) return TlsStep::kWantRead;
  if (error == SSL_ERROR_WANT_WRITE) return TlsStep::kWantWrite;
  return TlsStep::kFailed;
}

void EndTls(SSL* ssl) {
  if (ssl == nullptr) return;
  SSL_shutdown(ssl);
  ERR_clear_error();
  SSL_free(ssl);
}
