#include "agent/transfer.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <utility>

#include "agent/request.h"

namespace {

// Blocks of the framed exchange never exceed this many bytes.
const size_t kBlock = 1000;

// Checks the framing header of the request received so far: "nbytes=", digits, ";", announcing at most
// kMaxRequest and no fewer bytes than have arrived. False with the reason once the bytes break that; true
// while they still may become a good header.
bool HeaderFits(const std::string& received, std::string& error) {
  static const char kWord[] = "nbytes=";
  const size_t word = sizeof kWord - 1;
  if (received.compare(0, std::min(word, received.size()), kWord, std::min(word, received.size())) != 0)
    return error = "the request does not start with nbytes=", false;
  size_t p = word;
  long long announced = 0;
  while (p < received.size() && received[p] >= '0' && received[p] <= '9') {
    announced = announced * 10 + (received[p] - '0');
    if (announced > static_cast<long long>(kMaxRequest))
      return error = "the request announces more than " + std::to_string(kMaxRequest) + " bytes", false;
    if (++p > word + 10) return error = "the request's nbytes= header is not a number and \";\"", false;
  }
  if (p >= received.size()) return true;
  if (p == word || received[p] != ';') return error = "the request's nbytes= header is not a number and \";\"", false;
  if (received.size() > static_cast<size_t>(announced))
    return error = "the request is longer than its nbytes= header announces", false;
  return true;
}

}  // namespace

size_t RequestReader::Room() const {
  return std::min(kBlock - bytes_.size() % kBlock, kMaxRequest - bytes_.size());
}

RequestReader::Result RequestReader::Take(const char* data, size_t size) {
  if (size == 0) {
    probe_ = bytes_.empty();
    error_ = probe_ ? "the connection was closed before anything was sent (a probe of the port)"
                    : "the check closed the connection before the request's end";
    return kBad;
  }
  bytes_.append(data, size);
  if (!HeaderFits(bytes_, error_)) return kBad;
  if (RequestComplete(bytes_)) return kWhole;
  if (bytes_.size() >= kMaxRequest)
    return error_ = "the request is longer than " + std::to_string(kMaxRequest) + " bytes", kBad;
  return bytes_.size() % kBlock == 0 ? kAcknowledge : kMore;
}

bool ReplyBlocks::Start(std::string payload, std::string& error) {
  // The check reads the announced size as an int.
  if (payload.size() > static_cast<size_t>(INT_MAX) - 20)
    return error = "the reply is too long for the nbytes= header", false;
  header_ = "nbytes=" + std::to_string(std::max(kBlock, payload.size() + 20)) + ";";
  payload_ = std::move(payload);
  offset_ = 0;
  return true;
}

size_t ReplyBlocks::Next(char* block) {
  // The block is the framed text from `offset_`: the header's rest, then the payload's bytes.
  const size_t total = header_.size() + payload_.size();
  if (offset_ >= total) return 0;
  const size_t length = std::min(kBlock, total - offset_);
  size_t filled = 0;
  if (offset_ < header_.size()) {
    filled = std::min(length, header_.size() - offset_);
    std::memcpy(block, header_.data() + offset_, filled);
  }
  std::memcpy(block + filled, payload_.data() + (offset_ + filled - header_.size()), length - filled);
  offset_ += length;
  return length;
}

bool ReceiveRequest(Stream& stream, std::string& request, std::string& error) {
  RequestReader reader;
  char buffer[kBlock];
  for (;;) {
    long got = stream.Receive(buffer, reader.Room());
    if (got < 0) return error = "no request from the check: receive failed or timed out", false;
    switch (reader.Take(buffer, static_cast<size_t>(got))) {
      case RequestReader::kBad:
        request = reader.bytes();
        return error = reader.error(), false;
      case RequestReader::kWhole:
        request = reader.bytes();
        return true;
      case RequestReader::kAcknowledge:
        if (!stream.Send("1", 1)) {
          request = reader.bytes();
          return error = "cannot acknowledge the request's block", false;
        }
        break;
      case RequestReader::kMore:
        break;
    }
  }
}

bool SendReply(Stream& stream, const std::string& payload, std::string& error) {
  ReplyBlocks blocks;
  if (!blocks.Start(payload, error)) return false;
  char block[kBlock];
  char ack[kBlock];
  for (bool first = true; !blocks.Done(); first = false) {
    if (!first) {
      long got = stream.Receive(ack, sizeof ack);
      if (got == 0) return error = "the check closed the connection before the reply's end", false;
      if (got < 0) return error = "no acknowledgement from the check: receive failed or timed out", false;
    }
    const size_t length = blocks.Next(block);
    if (!stream.Send(block, length)) return error = "cannot send the reply", false;
  }
  return true;
}
