#include "agent/exchange.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

namespace {

// What a check may still send after the reply is read, and more than it ever sends after its request.
const size_t kMostAfterReply = 64 * 1000;

std::string Seconds(int64_t ms) {
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

}  // namespace

ExchangeLimits LimitsForIdle(int idleSeconds) {
  ExchangeLimits limits;
  limits.progress = static_cast<int64_t>(idleSeconds) * 1000;
  limits.request = std::min(limits.request, limits.progress);
  return limits;
}

Exchange::Exchange(const ExchangeLimits& limits, int64_t now, size_t window)
    : limits_(limits), start_(now), moved_(now), window_(window < 1 ? 1 : window) {}

size_t Exchange::Room() const {
  switch (step_) {
    case kRequest: return OutputSize() > 0 ? 0 : reader_.Room();
    // Acknowledgements are read whenever one is due, while a block is being sent too: with blocks ahead,
    // neither end's buffers fill with the other's bytes.
    case kReply: return unacked_ > 0 ? sizeof block_ : 0;
    case kClose: return sizeof block_;
    default: return 0;
  }
}

void Exchange::Received(const char* data, size_t size, int64_t now) {
  switch (step_) {
    case kRequest:
      switch (reader_.Take(data, size)) {
        case RequestReader::kBad:
          Fail(reader_.error());
          break;
        case RequestReader::kWhole:
          step_ = kAnswer;
          break;
        case RequestReader::kAcknowledge:
          block_[0] = '1';
          length_ = 1;
          sent_ = 0;
          break;
        case RequestReader::kMore:
          break;
      }
      return;
    case kReply:
      if (size == 0) return Fail("the check closed the connection before the reply's end");
      // With one block ahead, any bytes acknowledge it; with more, each byte acknowledges one, as the check
      // sends one for each block it reads. The next block goes out when the window has room.
      unacked_ = window_ == 1 ? 0 : unacked_ - std::min(unacked_, size);
      moved_ = now;
      Refill();
      return;
    case kClose:
      if (size == 0) {
        step_ = kDone;
      } else if ((drained_ += size) > kMostAfterReply) {
        // A peer that keeps sending is not read for ever.
        step_ = kDone;
        reset_ = true;
      }
      return;
    default:
      return;
  }
}

void Exchange::Broken(const std::string& why) {
  if (step_ == kClose) {
    // The reply was sent whole; a reset of the check's end now loses nothing.
    step_ = kDone;
    reset_ = true;
    return;
  }
  if (step_ != kDone && step_ != kFailed) Fail(why);
}

void Exchange::Answer(std::string payload, int64_t now) {
  if (step_ != kAnswer) return;
  std::string why;
  if (!blocks_.Start(std::move(payload), why)) return Fail(why);
  step_ = kReply;
  moved_ = now;
  unacked_ = 0;
  length_ = blocks_.Next(block_);
  sent_ = 0;
}

void Exchange::Refill() {
  if (OutputSize() > 0 || unacked_ >= window_ || blocks_.Done()) return;
  length_ = blocks_.Next(block_);
  sent_ = 0;
}

void Exchange::Sent(size_t n, int64_t now) {
  sent_ = std::min(length_, sent_ + n);
  if (step_ != kReply) return;
  // Every byte taken counts as the reply moving.
  if (n > 0) moved_ = now;
  if (OutputSize() > 0) return;
  if (blocks_.Done()) {
    step_ = kClose;  // the last block is out; no acknowledgement follows it, those still due are drained
  } else {
    ++unacked_;
    Refill();
  }
}

int64_t Exchange::Deadline() const {
  switch (step_) {
    case kRequest: return start_ + std::min(limits_.request, limits_.whole);
    case kAnswer: return start_ + limits_.whole;
    case kReply: return std::min(moved_ + limits_.progress, start_ + limits_.whole);
    case kClose: return moved_ + limits_.close;
    default: return std::numeric_limits<int64_t>::max();
  }
}

void Exchange::Tick(int64_t now) {
  if (now < Deadline()) return;
  switch (step_) {
    case kRequest:
      return Fail(reader_.bytes().empty()
                      ? "no request within " + Seconds(std::min(limits_.request, limits_.whole))
                      : "no whole request within " + Seconds(std::min(limits_.request, limits_.whole)));
    case kAnswer:
      return Fail("the reply was not ready within " + Seconds(limits_.whole));
    case kReply:
      if (now >= start_ + limits_.whole) return Fail("the exchange took longer than " + Seconds(limits_.whole));
      return Fail(OutputSize() == 0 && unacked_ > 0 ? "no acknowledgement from the check within " + Seconds(limits_.progress)
                            : "the check took no reply bytes within " + Seconds(limits_.progress));
    case kClose:
      // The reply is whole; a check that does not close is not waited for any longer.
      step_ = kDone;
      reset_ = true;
      return;
    default:
      return;
  }
}

void Exchange::Fail(const std::string& why) {
  step_ = kFailed;
  error_ = why;
  reset_ = true;
  length_ = sent_ = 0;
}
