// The agent's request reader. Input: the first byte gives the size of the pieces the connection hands
// out (1 to 256), the rest is what the check sends. ParseRequest and RequestComplete read the bytes as a
// whole; ReceiveRequest reads them over a connection in memory. Checks: a parsed request is complete and
// reads the same when written again; ReceiveRequest keeps to kMaxRequest and the block it is in,
// acknowledges each full block before the end, and succeeds only on a whole request behind its header.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "agent/request.h"
#include "agent/transfer.h"
#include "fuzz_check.h"

namespace {

// The check's side in memory: hands out the input in pieces, then the end of the stream; keeps the
// acknowledgements.
struct MemoryStream : Stream {
  const char* data;
  size_t size;
  size_t piece;
  size_t at = 0;
  std::string acks;
  MemoryStream(const char* d, size_t s, size_t p) : data(d), size(s), piece(p) {}

  long Receive(char* buffer, size_t room) override {
    FUZZ_CHECK(room > 0 && room <= 1000);
    size_t n = std::min({room, piece, size - at});
    std::memcpy(buffer, data + at, n);
    at += n;
    // The reader asks for no more than the rest of the block the check is sending.
    FUZZ_CHECK(at <= (at - n) / 1000 * 1000 + 1000);
    return static_cast<long>(n);
  }
  bool Send(const char* bytes, size_t length) override {
    acks.append(bytes, length);
    return true;
  }
};

// The request's text as the check writes it.
std::string Written(const AgentRequest& r) {
  std::string out = "id=11;key=" + r.key + "\n";
  const int values[] = {r.period,
                        r.application,
                        r.system,
                        r.security,
                        r.auditFailure.warn,
                        r.auditFailure.error,
                        r.auditSuccess.warn,
                        r.auditSuccess.error,
                        r.error.warn,
                        r.error.error,
                        r.warning.warn,
                        r.warning.error,
                        r.information.warn,
                        r.information.error};
  const char* names[] = {"per", "app", "sys", "sec", "wAudF", "eAudF", "wAudS", "eAudS", "wErr", "eErr", "wWarn", "eWarn", "wInf", "eInf"};
  for (int i = 0; i < 14; ++i) out += std::string(";") + names[i] + "=" + std::to_string(values[i]);
  return out + "\n";
}

bool Same(const AgentRequest& a, const AgentRequest& b) { return Written(a) == Written(b); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t piece = static_cast<size_t>(data[0]) + 1;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);

  AgentRequest parsed;
  std::string error;
  if (ParseRequest(text, parsed, error)) {
    FUZZ_CHECK(RequestComplete(text));
    // The key holds no line feed, so the request reads the same once written again.
    FUZZ_CHECK(parsed.key.find('\n') == std::string::npos);
    AgentRequest again;
    FUZZ_CHECK(ParseRequest(Written(parsed), again, error));
    FUZZ_CHECK(Same(parsed, again));
  } else {
    FUZZ_CHECK(!error.empty());
  }

  MemoryStream stream(text.data(), text.size(), piece);
  std::string received;
  error.clear();
  const bool ok = ReceiveRequest(stream, received, error);
  FUZZ_CHECK(received.size() <= kMaxRequest);
  FUZZ_CHECK(text.compare(0, received.size(), received) == 0);
  FUZZ_CHECK(stream.acks == std::string(stream.acks.size(), '1'));
  if (ok) {
    FUZZ_CHECK(RequestComplete(received));
    FUZZ_CHECK(received.compare(0, 7, "nbytes=") == 0);
    // Every full block before the request's end, and none after it, was acknowledged.
    FUZZ_CHECK(stream.acks.size() == (received.size() - 1) / 1000);
  } else {
    FUZZ_CHECK(!error.empty());
  }
  return 0;
}
