// The check's end of TLS with an agent: the files the TLS settings name, read with their guards, the
// handshake under the alarm, and the channel the framed transfer runs over. Every failure is one line.
#ifndef EVENTLOG_TLS_LINK_H_
#define EVENTLOG_TLS_LINK_H_

#include <cstddef>
#include <string>

#include "tls_context.h"
#include "tls_session.h"
#include "tls_settings.h"
#include "transfer.h"

/// Reads the CA, certificate and key files `tls` names into `credentials`. Each must be a regular file of at
/// most 1 MiB that others cannot change; others may not read the key either. False after printing why.
bool ReadTlsFiles(const TlsSettings& tls, TlsCredentials& credentials);

/// The line printed for `failure` of the connection to the agent of `computer` under `tls`.
std::string TlsFailureLine(const TlsFailure& failure, const TlsSettings& tls, const std::string& computer);

/// TLS to the agent of one computer, as the transfer's channel.
class TlsLink : public Channel {
 public:
  /// For the computer named `computer` with its TLS settings `tls`.
  TlsLink(const TlsSettings& tls, const std::string& computer) : tls_(tls), computer_(computer) {}
  ~TlsLink() override;
  TlsLink(const TlsLink&) = delete;
  TlsLink& operator=(const TlsLink&) = delete;

  /// Reads the files and makes the context, before anything is connected; false after printing why.
  bool Prepare();
  /// The handshake on the connected socket `sock` under the 1000-second alarm; false after printing why.
  bool Start(int sock);
  /// Ends TLS with its closing alert, once the reply is in.
  void End();

  /// SSL_read of at most one record.
  long Read(char* buffer, size_t size) override;
  /// SSL_write of the whole block, as one record.
  bool Write(const char* data, size_t size) override;
  /// SSL_write of the one byte: a record of its own, under the alarm of the last wait.
  void Acknowledge() override;
  /// The line for the last failure.
  void PrintFailure() override;

 private:
  TlsSettings tls_;
  std::string computer_;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  TlsFailure failure_;
};

#endif  // EVENTLOG_TLS_LINK_H_
