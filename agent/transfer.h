// The agent's side of the framed transfer: the check's request received block by block, each full block
// acknowledged, and the reply sent framed as the check reads long replies, each next block after the check's
// acknowledgement. Over any stream: POSIX sockets for the stand-in, Winsock for the Windows agent.
#ifndef EVENTLOG_AGENT_TRANSFER_H_
#define EVENTLOG_AGENT_TRANSFER_H_

#include <cstddef>
#include <string>

/// The most bytes a framed request may take; more is a framing error and the connection is closed.
constexpr size_t kMaxRequest = 4096;

/// A connection as the agent's side of the exchange sees it, over POSIX sockets or Winsock.
struct Stream {
  virtual ~Stream() = default;
  /// Up to `size` bytes into `buffer`: their number, 0 at the end of the stream, -1 on failure or idle time-out.
  virtual long Receive(char* buffer, size_t size) = 0;
  /// All `size` bytes, or false.
  virtual bool Send(const char* data, size_t size) = 0;
};

/// Reads one framed request, acknowledging each block the check sends before its last; false with the reason
/// (closed early, over kMaxRequest, time-out) in `error`. `request` holds the bytes received, header included.
bool ReceiveRequest(Stream& stream, std::string& request, std::string& error);
/// Sends the payload framed as the check reads long replies ("nbytes=N;", N >= 1000, blocks of at most 1000
/// bytes, each next block after the check's acknowledgement); the caller then ends the connection cleanly.
bool SendReply(Stream& stream, const std::string& payload, std::string& error);

#endif  // EVENTLOG_AGENT_TRANSFER_H_
