// One TLS connection of the stand-in agent as the agent's transfer Stream, over a blocking socket whose
// waits the socket's own time-outs bound (SO_RCVTIMEO, SO_SNDTIMEO).
#ifndef EVENTLOG_AGENT_TLS_STREAM_H_
#define EVENTLOG_AGENT_TLS_STREAM_H_

#include <openssl/ssl.h>

#include <string>

#include "agent/transfer.h"

/// The agent's end of one connection after its handshake (StartTlsServer).
struct TlsStream : Stream {
  /// Wraps the connection `ssl`, which stays the caller's to end and free.
  explicit TlsStream(SSL* ssl) : ssl(ssl) {}
  /// SSL_read: the bytes' number, 0 at the end of the stream (with or without TLS's closing alert), -1 on
  /// a failure or when the socket's receive time-out passes with nothing read.
  long Receive(char* buffer, size_t size) override;
  /// SSL_write until every byte is taken; false on a failure or when the send time-out passes.
  bool Send(const char* data, size_t size) override;

  SSL* ssl;
  /// When set, every byte received is appended here too.
  std::string* copy = nullptr;
};

#endif  // EVENTLOG_AGENT_TLS_STREAM_H_
