// The TLS policy of both ends, the check and the agent, in one place: a context made from the PEM texts of a
// CA, a certificate and a key. Standard C++ and OpenSSL only, so that the Windows agent builds the same unit;
// each end reads (and guards) its own files and hands over their bytes.
#ifndef EVENTLOG_TLS_TLS_CONTEXT_H_
#define EVENTLOG_TLS_TLS_CONTEXT_H_

#include <openssl/ssl.h>

#include <string>

/// The PEM texts of one end: the CA its peer's certificate must lead to, its own certificate (then any
/// intermediate certificates) and its own unencrypted key.
struct TlsCredentials {
  std::string ca;           ///< one or more CA certificates, the only ones trusted
  std::string certificate;  ///< empty on a client that shows none
  std::string key;          ///< empty exactly when `certificate` is
};

/// Which end a context serves: the check connects, the agent accepts.
enum class TlsRole { kClient, kServer };

/// The part of the credentials a context could not be made from.
enum class TlsPart { kNone, kCa, kCertificate, kKey, kLibrary };

/// A context for `role` under the policy: the system's defaults (its crypto policy) with the floor raised to
/// TLS 1.2 and security level 2 where they are lower, no anonymous or unencrypted suites, the peer's chain
/// verified against the CA of `credentials` alone, and on a server a client certificate required. Null when
/// it cannot be made, with the part to blame in `part` and the reason in `error`.
SSL_CTX* NewTlsContext(TlsRole role, const TlsCredentials& credentials, TlsPart& part, std::string& error);

#endif  // EVENTLOG_TLS_TLS_CONTEXT_H_
