#include "agent/transfer.h"

#include <algorithm>
#include <climits>
#include <cstring>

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

bool ReceiveRequest(Stream& stream, std::string& request, std::string& error) {
  request.clear();
  char buffer[kBlock];
  for (;;) {
    // Never more than the rest of the block the check is sending, so the acknowledgements fall in place.
    size_t room = std::min(kBlock - request.size() % kBlock, kMaxRequest - request.size());
    long got = stream.Receive(buffer, room);
    if (got < 0) return error = "no request from the check: receive failed or timed out", false;
    if (got == 0) return error = "the check closed the connection before the request's end", false;
    request.append(buffer, static_cast<size_t>(got));
    if (!HeaderFits(request, error)) return false;
    if (RequestComplete(request)) return true;
    if (request.size() >= kMaxRequest)
      return error = "the request is longer than " + std::to_string(kMaxRequest) + " bytes", false;
    if (request.size() % kBlock == 0 && !stream.Send("1", 1))
      return error = "cannot acknowledge the request's block", false;
  }
}

bool SendReply(Stream& stream, const std::string& payload, std::string& error) {
  // The check reads the announced size as an int.
  if (payload.size() > static_cast<size_t>(INT_MAX) - 20)
    return error = "the reply is too long for the nbytes= header", false;
  const std::string header = "nbytes=" + std::to_string(std::max(kBlock, payload.size() + 20)) + ";";
  const size_t total = header.size() + payload.size();
  char block[kBlock];
  char ack[kBlock];
  for (size_t offset = 0; offset < total; offset += kBlock) {
    if (offset > 0) {
      long got = stream.Receive(ack, sizeof ack);
      if (got == 0) return error = "the check closed the connection before the reply's end", false;
      if (got < 0) return error = "no acknowledgement from the check: receive failed or timed out", false;
    }
    // The block is the framed text from `offset`: the header's rest, then the payload's bytes.
    const size_t length = std::min(kBlock, total - offset);
    size_t filled = 0;
    if (offset < header.size()) {
      filled = std::min(length, header.size() - offset);
      std::memcpy(block, header.data() + offset, filled);
    }
    std::memcpy(block + filled, payload.data() + (offset + filled - header.size()), length - filled);
    if (!stream.Send(block, length)) return error = "cannot send the reply", false;
  }
  return true;
}
