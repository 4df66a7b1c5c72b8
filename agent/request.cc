#include "agent/request.h"

#include <algorithm>
#include <climits>
#include <cstring>

namespace {

// Reads a decimal int at `p` (an optional "-", then at least one digit); false if there is none or it overflows.
bool ReadNumber(const std::string& text, size_t& p, int& value) {
  bool negative = p < text.size() && text[p] == '-';
  size_t digits = negative ? p + 1 : p;
  size_t end = digits;
  long long v = 0;
  while (end < text.size() && text[end] >= '0' && text[end] <= '9') {
    v = v * 10 + (text[end] - '0');
    if (v > static_cast<long long>(INT_MAX) + 1) return false;
    ++end;
  }
  if (end == digits) return false;
  if (negative) v = -v;
  if (v < INT_MIN || v > INT_MAX) return false;
  value = static_cast<int>(v);
  p = end;
  return true;
}

bool Expect(const std::string& text, size_t& p, const char* word) {
  size_t length = std::strlen(word);
  if (text.compare(p, length, word) != 0) return false;
  p += length;
  return true;
}

// Whether `received` from `at` on starts with digits followed by a line feed, with an optional "-" first.
bool DigitsThenLineFeed(const std::string& received, size_t at) {
  if (at < received.size() && received[at] == '-') ++at;
  size_t digits = at;
  while (at < received.size() && received[at] >= '0' && received[at] <= '9') ++at;
  return at > digits && at < received.size() && received[at] == '\n';
}

}  // namespace

bool ParseRequest(const std::string& text, AgentRequest& request, std::string& error) {
  size_t p = 0;
  if (text.compare(0, 7, "nbytes=") == 0) {
    p = text.find(';');
    if (p == std::string::npos) return error = "no \";\" after nbytes=", false;
    ++p;
  }
  int id = 0;
  if (!Expect(text, p, "id=") || !ReadNumber(text, p, id) || !Expect(text, p, ";key="))
    return error = "request does not start with id= and key=", false;
  size_t eol = text.find('\n', p);
  if (eol == std::string::npos) return error = "no line feed after key=", false;
  request.key = text.substr(p, eol - p);
  p = eol + 1;

  int app = 0, sys = 0, sec = 0;
  struct Field {
    const char* name;
    int* value;
  } fields[] = {
      {";per=", &request.period},              {";app=", &app},
      {";sys=", &sys},                         {";sec=", &sec},
      {";wAudF=", &request.auditFailure.warn}, {";eAudF=", &request.auditFailure.error},
      {";wAudS=", &request.auditSuccess.warn}, {";eAudS=", &request.auditSuccess.error},
      {";wErr=", &request.error.warn},         {";eErr=", &request.error.error},
      {";wWarn=", &request.warning.warn},      {";eWarn=", &request.warning.error},
      {";wInf=", &request.information.warn},   {";eInf=", &request.information.error},
  };
  for (const Field& f : fields) {
    if (!Expect(text, p, f.name) || !ReadNumber(text, p, *f.value))
      return error = std::string("missing or bad ") + (f.name + 1), false;
  }
  if (!Expect(text, p, "\n")) return error = "no line feed after eInf=", false;
  request.application = app != 0;
  request.system = sys != 0;
  request.security = sec != 0;
  return true;
}

bool RequestComplete(const std::string& received) {
  size_t at = received.find('\n');
  if (at == std::string::npos) return false;
  for (; (at = received.find("eInf=", at)) != std::string::npos; at += 5)
    if (DigitsThenLineFeed(received, at + 5)) return true;
  return false;
}

bool KeyMatches(const std::string& given, const std::string& password) {
  // Every byte of the longer text is looked at whatever the bytes are; the branches depend on the lengths
  // only. The volatile sum keeps the compiler from ending the loop at the first difference.
  volatile unsigned char differ = given.size() != password.size() ? 1 : 0;
  const size_t n = std::max(given.size(), password.size());
  for (size_t i = 0; i < n; ++i) {
    unsigned char a = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
    unsigned char b = i < password.size() ? static_cast<unsigned char>(password[i]) : 0;
    differ = static_cast<unsigned char>(differ | (a ^ b));
  }
  return differ == 0;
}

bool InPeriod(int64_t time, int64_t now, int period) {
  // Events from a clock ahead of this one's are in: a read newest first must not stop at them.
  return period > 0 && time > now - static_cast<int64_t>(period) * 60;
}
