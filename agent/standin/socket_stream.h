// A connected POSIX socket as the agent's transfer Stream, for the stand-in agent and the tests.
#ifndef EVENTLOG_AGENT_SOCKET_STREAM_H_
#define EVENTLOG_AGENT_SOCKET_STREAM_H_

#include <string>

#include "agent/transfer.h"

/// The agent's end of one connection; every wait is bounded by the socket's own time-outs (SO_RCVTIMEO).
struct SocketStream : Stream {
  /// Wraps the connected socket `fd`, which stays the caller's to close.
  explicit SocketStream(int fd) : fd(fd) {}
  /// recv, retried when a signal interrupts it.
  long Receive(char* buffer, size_t size) override;
  /// send until every byte is taken.
  bool Send(const char* data, size_t size) override;

  int fd;
  /// When set, every byte received is appended here too.
  std::string* copy = nullptr;
};

#endif  // EVENTLOG_AGENT_SOCKET_STREAM_H_
