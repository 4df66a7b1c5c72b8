// One connection's exchange as the Windows agent serves it over a non-blocking socket: the request, the
// reply computed elsewhere, the reply's blocks, the check's end of the stream; every part under a deadline,
// so that no peer holds a slot for long: the request whole within a few seconds of the connection, each
// block of the reply taken and acknowledged within the idle time-out, the whole exchange within two
// minutes, and the check's close within a few seconds of the last block. A time-out or a framing error
// ends the connection with a reset, never with a second wait. Standard C++ only; the caller passes the
// clock in (milliseconds) and does the socket's calls.
#ifndef EVENTLOG_AGENT_EXCHANGE_H_
#define EVENTLOG_AGENT_EXCHANGE_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "agent/transfer.h"

/// The deadlines of one exchange, in milliseconds.
struct ExchangeLimits {
  int64_t request = 5000;   ///< from the connection to the request's last byte
  int64_t progress = 30000; ///< for each block of the reply to be taken and acknowledged (idle=)
  int64_t whole = 120000;   ///< from the connection to the reply's last block
  int64_t close = 5000;     ///< from the last block to the check's end of the stream
};
/// The limits with idle= seconds: the request within 5 s or idle=, whichever is shorter, and each wait of
/// the reply within idle=.
ExchangeLimits LimitsForIdle(int idleSeconds);

/// The exchange on one connection, driven by the caller's receives, sends and ticks.
class Exchange {
 public:
  enum Step {
    kRequest,  ///< receiving the request; an acknowledgement may be waiting in Output()
    kAnswer,   ///< the request is whole: the caller computes the reply and calls Answer
    kReply,    ///< sending the reply's blocks (Output()), each next one after the check's acknowledgement, or
               ///< up to the window's number of blocks ahead of the acknowledgements read
    kClose,    ///< the reply is sent: the caller shuts its sending side down; the check's bytes are read
               ///< until it closes
    kDone,     ///< ended: close the socket, with a reset when reset() says so
    kFailed,   ///< a framing error, a time-out or a broken connection: reset it; error() says why
  };
  /// A connection accepted at `now`, whose reply may run `window` blocks ahead of the acknowledgements read
  /// (1: each next block waits for the acknowledgement of the one before).
  Exchange(const ExchangeLimits& limits, int64_t now, size_t window = 1);

  Step step() const { return step_; }
  /// How many bytes a receive may take now; 0 while none is awaited (nothing to poll for).
  size_t Room() const;
  /// `size` bytes received at `now` (at most Room()); 0 is the peer's end of the stream.
  void Received(const char* data, size_t size, int64_t now);
  /// A receive or send failed (a reset, say): the exchange ends with `why`.
  void Broken(const std::string& why);
  /// The request, header included, once whole.
  const std::string& request() const { return reader_.bytes(); }
  /// The reply's payload for a whole request; its first block becomes the output.
  void Answer(std::string payload, int64_t now);
  /// The bytes waiting to be sent: an acknowledgement or the rest of a reply's block.
  const char* Output() const { return block_ + sent_; }
  size_t OutputSize() const { return length_ - sent_; }
  /// `n` bytes of the output were taken by the socket at `now`.
  void Sent(size_t n, int64_t now);
  /// The moment the current step must be over by.
  int64_t Deadline() const;
  /// Ends the exchange when `now` is past its deadline.
  void Tick(int64_t now);

  /// Why the exchange failed.
  const std::string& error() const { return error_; }
  /// Whether the peer closed before sending a single byte: a probe of the port, not a check.
  bool probe() const { return reader_.probe(); }
  /// Whether the socket is to be reset rather than closed: after a failure, or a check that did not close.
  bool reset() const { return reset_; }

 private:
  void Fail(const std::string& why);
  // Makes the next block the output when the last one is out and the window has room for it.
  void Refill();

  ExchangeLimits limits_;
  int64_t start_, moved_;  // the connection's time, and the reply's last progress (or the last block's)
  Step step_ = kRequest;
  RequestReader reader_;
  ReplyBlocks blocks_;
  char block_[1000];
  size_t length_ = 0, sent_ = 0;
  size_t window_;          // blocks sent that may wait for their acknowledgements at once
  size_t unacked_ = 0;     // blocks sent whose acknowledgements have not been read
  size_t drained_ = 0;     // bytes read after the reply
  std::string error_;
  bool reset_ = false;
};

#endif  // EVENTLOG_AGENT_EXCHANGE_H_
