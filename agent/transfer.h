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

/// The request's framing, fed the bytes as they arrive, for a blocking read (ReceiveRequest) or a
/// non-blocking one (the Windows agent's exchanges).
class RequestReader {
 public:
  /// What the request needs after the bytes just taken.
  enum Result {
    kMore,         ///< more bytes
    kAcknowledge,  ///< a full block before the end: the byte "1" is sent, then more bytes
    kWhole,        ///< the request is whole
    kBad,          ///< a framing error or the stream's end; error() says which
  };
  /// How many bytes the next receive may take: never more than the rest of the block the check is sending,
  /// so the acknowledgements fall in place.
  size_t Room() const;
  /// Takes `size` bytes (at most Room()); 0 is the end of the stream.
  Result Take(const char* data, size_t size);
  /// The bytes received, header included.
  const std::string& bytes() const { return bytes_; }
  /// Why the request was refused.
  const std::string& error() const { return error_; }
  /// Whether the stream ended before a single byte: a probe of the port, not a check.
  bool probe() const { return probe_; }

 private:
  std::string bytes_, error_;
  bool probe_ = false;
};

/// A reply's payload framed as the check reads long replies ("nbytes=N;", N >= 1000, blocks of at most
/// 1000 bytes), handed out block by block.
class ReplyBlocks {
 public:
  /// Frames `payload`; false with the reason when it is too long for the header.
  bool Start(std::string payload, std::string& error);
  /// Writes the next block into `block` (room for 1000 bytes) and returns its length; 0 once all were given.
  size_t Next(char* block);
  /// Whether the block given last was the last one.
  bool Done() const { return offset_ >= header_.size() + payload_.size(); }

 private:
  std::string header_, payload_;
  size_t offset_ = 0;
};

/// Reads one framed request, acknowledging each block the check sends before its last; false with the reason
/// (closed early, over kMaxRequest, time-out) in `error`. `request` holds the bytes received, header included.
bool ReceiveRequest(Stream& stream, std::string& request, std::string& error);
/// Sends the payload framed as the check reads long replies ("nbytes=N;", N >= 1000, blocks of at most 1000
/// bytes, each next block after the check's acknowledgement); the caller then ends the connection cleanly.
bool SendReply(Stream& stream, const std::string& payload, std::string& error);

#endif  // EVENTLOG_AGENT_TRANSFER_H_
