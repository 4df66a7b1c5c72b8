// The agent's reply over hostile text. Input: the first byte gives the computer name's length, the
// second the source's, both cut to what follows; the rest is the message. The reply for that event and a
// plain one after it must read as the agent meant it wherever the check reads it: CheckState finds the
// warning, the renderer shows exactly two records, and the check's reading rules (a value ends at ";", a
// message at ";src=" or ";;", the text at its first zero byte) give back each field as cleaned. The
// cleaned texts hold nothing that could cut the format, and cleaning them again changes nothing.
#include <algorithm>
#include <cstdint>
#include <string>

#include "agent/reply.h"
#include "fuzz_check.h"
#include "render.h"
#include "verdict.h"

namespace {

const int64_t kNow = 1767000000;

// The value of field `name` at `p` as the check reads it; `p` moves past it.
std::string Field(const std::string& reply, size_t& p, const std::string& name, bool message) {
  FUZZ_CHECK(reply.compare(p, name.size(), name) == 0);
  p += name.size();
  size_t end = message ? std::min(reply.find(";src=", p), reply.find(";;", p)) : reply.find(';', p);
  FUZZ_CHECK(end != std::string::npos);
  std::string value = reply.substr(p, end - p);
  p = end + 1;
  return value;
}

// Each line of `text` that begins with `label`.
size_t Lines(const std::string& text, const std::string& label) {
  size_t n = 0;
  for (size_t at = 0; at < text.size();) {
    if (text.compare(at, label.size(), label) == 0) ++n;
    const size_t end = text.find('\n', at);
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const char* bytes = reinterpret_cast<const char*>(data) + 2;
  size_t rest = size - 2;
  const size_t cnameLength = std::min<size_t>(data[0], rest);
  const std::string cname(bytes, cnameLength);
  bytes += cnameLength, rest -= cnameLength;
  const size_t sourceLength = std::min<size_t>(data[1], rest);
  const std::string source(bytes, sourceLength);
  const std::string message(bytes + sourceLength, rest - sourceLength);

  const std::string cleanMessage = CleanMessage(message);
  const std::string cleanSource = CleanValue(source), cleanCname = CleanValue(cname);
  for (const std::string* text : {&cleanMessage, &cleanSource, &cleanCname})
    FUZZ_CHECK(text->find_first_of(std::string("\r\n\0", 3)) == std::string::npos);
  // No blank at the end, but the space that keeps a message's last ";" from meeting the next one.
  for (const std::string* text : {&cleanSource, &cleanCname})
    FUZZ_CHECK(text->empty() || (text->back() != ' ' && text->back() != '\t'));
  FUZZ_CHECK(cleanMessage.empty() || cleanMessage.back() != '\t');
  FUZZ_CHECK(cleanMessage.empty() || cleanMessage.back() != ' ' ||
             (cleanMessage.size() >= 2 && cleanMessage[cleanMessage.size() - 2] == ';'));
  FUZZ_CHECK(cleanMessage.find(";;") == std::string::npos && cleanMessage.find(";src=") == std::string::npos);
  FUZZ_CHECK(cleanMessage.empty() || cleanMessage.back() != ';');
  FUZZ_CHECK(cleanSource.find(';') == std::string::npos && cleanCname.find(';') == std::string::npos);
  FUZZ_CHECK(cleanCname.find("stat=") == std::string::npos);
  FUZZ_CHECK(CleanMessage(cleanMessage) == cleanMessage);
  FUZZ_CHECK(CleanValue(cleanSource) == cleanSource);

  AgentRequest request;
  request.period = 60;
  request.system = true;
  request.error = {1, 100};
  std::vector<LogEvent> events(2);
  events[0].time = kNow - 60, events[0].log = "system", events[0].source = source, events[0].id = 7;
  events[0].type = kError, events[0].message = message;
  events[1].time = kNow - 120, events[1].log = "system", events[1].source = "Tail", events[1].id = 8;
  events[1].type = kError, events[1].message = "the last record";
  const std::string reply = AnswerRequest(request, events, {}, kNow, cname);

  FUZZ_CHECK(reply.find('\0') == std::string::npos);
  FUZZ_CHECK(CheckState(reply) == 1);
  size_t p = 0;
  FUZZ_CHECK(Field(reply, p, "cname=", false) == cleanCname);
  FUZZ_CHECK(Field(reply, p, "stat=", false) == "warning");
  FUZZ_CHECK(Field(reply, p, "src=", false) == cleanSource);
  FUZZ_CHECK(Field(reply, p, "id=", false) == "7");
  FUZZ_CHECK(Field(reply, p, "type=", false) == "1");
  FUZZ_CHECK(Field(reply, p, "cnt=", false) == "1");
  FUZZ_CHECK(Field(reply, p, "msg=", true) == cleanMessage);
  FUZZ_CHECK(reply.compare(p, std::string::npos, "src=Tail;id=8;type=1;cnt=1;msg=the last record;;") == 0);
  // The renderer's first ";;" is the reply's end.
  FUZZ_CHECK(reply.find(";;") == reply.size() - 2);

  std::string page;
  RenderReply(reply, 60, page);
  FUZZ_CHECK(Lines(page, "Source:        ") == 2);
  FUZZ_CHECK(Lines(page, "Message count: 1") == 2);
  FUZZ_CHECK(Lines(page, "Status:        warning") == 1);
  return 0;
}
