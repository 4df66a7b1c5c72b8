// A connected Winsock socket as the agent's transfer Stream.
#ifndef EVENTLOG_AGENT_WIN_WINSOCK_STREAM_H_
#define EVENTLOG_AGENT_WIN_WINSOCK_STREAM_H_

#include <winsock2.h>

#include "agent/transfer.h"

/// The agent's end of one connection; every wait is bounded by the socket's own time-outs (SO_RCVTIMEO).
struct WinsockStream : Stream {
  /// Wraps the connected socket `s`, which stays the caller's to close.
  explicit WinsockStream(SOCKET s) : s(s) {}
  /// recv of at most one block; a time-out or a reset ends the exchange like any failure.
  long Receive(char* buffer, size_t size) override;
  /// send until every byte is taken.
  bool Send(const char* data, size_t size) override;

  SOCKET s;
  /// The Winsock error of the last failed call, 0 if none failed.
  int failure = 0;
};

#endif  // EVENTLOG_AGENT_WIN_WINSOCK_STREAM_H_
