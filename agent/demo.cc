/*
 * Answers an event log check from a list of prepared events instead of a live log. ParseRequest
 * turns the request text into a DemoRequest and LoadEvents turns tab-separated lines into
 * DemoEvents; both stop at the first problem and leave its reason in `error`. DemoReply then
 * compares the key, filters the events by log and age, sums their counts per type against the
 * thresholds and writes the matching records. Values go into the reply without escaping, so
 * LoadEvents refuses events whose text would break its format. No state is kept between calls.
 */
#include "demo.h"

#include <algorithm>
#include <climits>
#include <cstring>

namespace {

// Reads a decimal int at `p` (an optional "-", then at least one digit); false if there is none or it overflows.
bool ReadNumber(const std::string& text, size_t& p, int& value) {
  // `p` and `value` change only on success, so a caller can still rely on the old position after a
  // failure.
  bool negative = p < text.size() && text[p] == '-';
  size_t digits = negative ? p + 1 : p;
  size_t end = digits;
  long long v = 0;
  while (end < text.size() && text[end] >= '0' && text[end] <= '9') {
    v = v * 10 + (text[end] - '0');
    // Stopping at one above INT_MAX keeps `v` from overflowing on long digit runs, yet lets the
    // magnitude of INT_MIN through: "-2147483648" passes here and is negated, while "2147483648"
    // is refused by the range check below.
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

// Reads a whole field of the events file as a number of at least `low`.
bool WholeNumber(const std::string& text, int low, int& value) {
  size_t p = 0;
  return ReadNumber(text, p, value) && p == text.size() && value >= low;
}

// Steps `p` over `word` when the text continues with it, else leaves `p` alone. A text that ends
// too early compares unequal, but `p` must not be beyond the text's end, or compare throws.
bool Expect(const std::string& text, size_t& p, const char* word) {
  size_t length = std::strlen(word);
  if (text.compare(p, length, word) != 0) return false;
  p += length;
  return true;
}

// The thresholds of the request that apply to events of `type`.
const Threshold& ThresholdOf(const DemoRequest& request, int type) {
  // The default stands for kAuditFailure; DemoReply passes only the five known types.
  switch (type) {
    case kError: return request.error;
    case kWarning: return request.warning;
    case kInformation: return request.information;
    case kAuditSuccess: return request.auditSuccess;
    default: return request.auditFailure;
  }
}

bool Watched(const DemoRequest& request, const std::string& log) {
  return (log == "application" && request.application) || (log == "system" && request.system) ||
         (log == "security" && request.security);
}

// The reply's frame around the records: the computer, the verdict, the records, the terminator.
std::string Reply(const std::string& cname, const char* verdict, const std::vector<std::string>& records) {
  // Each record brings its own leading ";", so with no records the reply is just
  // "cname=PC;stat=ok;;".
  std::string out = "cname=" + cname + ";stat=" + verdict;
  for (const std::string& record : records) out += ";" + record;
  return out + ";;";
}

// The message comes last because it alone may hold a single ";"; its end is found by the next
// ";src=" or the closing ";;".
std::string Record(const std::string& source, const std::string& id, int type, int count,
                   const std::string& message) {
  return "src=" + source + ";id=" + id + ";type=" + std::to_string(type) + ";cnt=" + std::to_string(count) +
         ";msg=" + message;
}

// Why an event line cannot be used, or nothing when it can. The reply's format ends values at ";" and
// messages at ";src=" or ";;", so text that would cut a record short is refused here.
std::string Invalid(const DemoEvent& e) {
  if (e.log != "application" && e.log != "system" && e.log != "security")
    return "log must be application, system or security";
  if (e.source.empty() || e.source.find(';') != std::string::npos) return "source must be set and hold no \";\"";
  if (e.id.empty() || e.id.find(';') != std::string::npos) return "id must be set and hold no \";\"";
  if (e.type != kError && e.type != kWarning && e.type != kInformation && e.type != kAuditSuccess &&
      e.type != kAuditFailure)
    return "type must be 1, 2, 4, 8 or 10";
  // A ";" at the end is refused as well, because the separator that follows would make it ";;":
  // "disk;" before the next record would read "disk;;src=".
  if (e.message.find(";;") != std::string::npos || e.message.find(";src=") != std::string::npos ||
      (!e.message.empty() && e.message.back() == ';'))
    return "message must not hold \";;\" or \";src=\" nor end with \";\"";
  return "";
}

}  // namespace

// Walks the text once with `p`, each part starting where the one before ended, so the order of the
// fields is fixed. On failure `request` may already be partly filled and must not be used.
bool ParseRequest(const std::string& text, DemoRequest& request, std::string& error) {
  size_t p = 0;
  if (text.compare(0, 7, "nbytes=") == 0) {
    // The header is optional and is skipped up to its first ";"; its number is not read here.
    p = text.find(';');
    if (p == std::string::npos) return error = "no \";\" after nbytes=", false;
    ++p;
  }
  // The id is read only to get past it; it is not handed on.
  int id = 0;
  if (!Expect(text, p, "id=") || !ReadNumber(text, p, id) || !Expect(text, p, ";key="))
    return error = "request does not start with id= and key=", false;
  size_t eol = text.find('\n', p);
  if (eol == std::string::npos) return error = "no line feed after key=", false;
  // The key runs to the line feed, not to a ";", so a password may hold semicolons.
  request.key = text.substr(p, eol - p);
  p = eol + 1;

  // The switches are read as numbers and turned into flags at the end, where anything but 0 means
  // on.
  int app = 0, sys = 0, sec = 0;
  struct Field {
    const char* name;
    int* value;
  } fields[] = {
      {";per=", &request.period},         {";app=", &app},
      {";sys=", &sys},                    {";sec=", &sec},
      {";wAudF=", &request.auditFailure.warn}, {";eAudF=", &request.auditFailure.error},
      {";wAudS=", &request.auditSuccess.warn}, {";eAudS=", &request.auditSuccess.error},
      {";wErr=", &request.error.warn},    {";eErr=", &request.error.error},
      {";wWarn=", &request.warning.warn}, {";eWarn=", &request.warning.error},
      {";wInf=", &request.information.warn}, {";eInf=", &request.information.error},
  };
  // The names carry their leading ";", which `f.name + 1` drops for the error text: a bad ";per="
  // is reported as "per=".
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

// Events are appended to `events`, and those before a bad line stay there when the result is
// false.
bool LoadEvents(std::istream& in, std::vector<DemoEvent>& events, std::string& error) {
  std::string line;
  for (int lineNo = 1; std::getline(in, line); ++lineNo) {
    // getline removes only the line feed, so a CR LF file would otherwise keep a CR at the end of
    // each message.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> fields;
    size_t from = 0;
    // Cuts at the first six tabs only; what follows the sixth is the message, which may be empty.
    while (fields.size() < 6) {
      size_t tab = line.find('\t', from);
      if (tab == std::string::npos) break;
      fields.push_back(line.substr(from, tab - from));
      from = tab + 1;
    }
    if (fields.size() < 6) {
      error = "line " + std::to_string(lineNo) + ": expected 7 tab-separated fields";
      return false;
    }
    DemoEvent e;
    e.log = fields[1];
    e.source = fields[2];
    e.id = fields[3];
    e.message = line.substr(from);  // the message is the rest of the line, tabs included
    std::string why;
    // The first check that fails gives the reason. The type has no lower bound here because
    // Invalid compares it with the known codes.
    if (!WholeNumber(fields[0], 0, e.minutesAgo))
      why = "minutes ago must be a whole number of 0 or more";
    else if (!WholeNumber(fields[4], INT_MIN, e.type))
      why = "type must be 1, 2, 4, 8 or 10";
    else if (!WholeNumber(fields[5], 1, e.count))
      why = "count must be a whole number of 1 or more";
    else
      why = Invalid(e);
    if (!why.empty()) {
      error = "line " + std::to_string(lineNo) + ": " + why;
      return false;
    }
    events.push_back(e);
  }
  // The loop ends both at the end of the file and on a failed read; only bad() tells them apart.
  if (in.bad()) return error = "read error", false;
  return true;
}

std::string PasswordFromText(const std::string& text) {
  std::string first = text.substr(0, text.find('\n'));
  // A CR is dropped only if a line feed followed it, which the shorter size shows: "pw\r\n" gives
  // "pw", but "pw\r" without a line feed keeps its CR.
  if (first.size() < text.size() && !first.empty() && first.back() == '\r') first.pop_back();
  return first;
}

std::string DemoReply(const DemoRequest& request, const std::vector<DemoEvent>& events, const std::string& cname,
                      const std::string& password) {
  if (request.key != password)
    return Reply(cname, "error", {Record("eventlog-agent", "0", kError, 1, "password refused")});

  // Holds pointers into `events`, which stays unchanged during the call. The period's end is
  // exclusive: a period of 60 takes events 0 to 59 minutes old.
  std::vector<const DemoEvent*> kept;
  for (const DemoEvent& e : events)
    if (Watched(request, e.log) && e.minutesAgo < request.period) kept.push_back(&e);

  // A type reaches its level when the sum of its counts is at or above the threshold; the error level
  // needs the warning level too, so an error always comes with the records behind it.
  const char* verdict = "ok";
  std::vector<int> reached;
  // The order of the types does not affect the reply: the verdict only ever rises, and the records
  // are sorted by age later.
  for (int type : {kAuditFailure, kAuditSuccess, kError, kWarning, kInformation}) {
    const Threshold& t = ThresholdOf(request, type);
    if (t.warn <= 0) continue;
    // Wider than int, since several counts near INT_MAX may add up.
    long long sum = 0;
    for (const DemoEvent* e : kept)
      if (e->type == type) sum += e->count;
    if (sum < t.warn) continue;
    reached.push_back(type);
    // With a warning threshold of 5 and an error threshold of 10, a sum of 7 warns and 10 is an
    // error; with 5 and 3, a sum of 4 gives nothing and 5 is at once an error. A later warning
    // does not lower an earlier error.
    if (sum >= t.error) verdict = "error";
    else if (std::strcmp(verdict, "ok") == 0) verdict = "warning";
  }

  std::vector<const DemoEvent*> shown;
  for (const DemoEvent* e : kept)
    if (std::find(reached.begin(), reached.end(), e->type) != reached.end()) shown.push_back(e);
  // Stable, so events of the same minute keep their order from the file.
  std::stable_sort(shown.begin(), shown.end(),
                   [](const DemoEvent* a, const DemoEvent* b) { return a->minutesAgo < b->minutesAgo; });
  std::vector<std::string> records;
  for (const DemoEvent* e : shown) records.push_back(Record(e->source, e->id, e->type, e->count, e->message));
  return Reply(cname, verdict, records);
}

// The reason does not pass through Invalid, so it must itself hold no ";;" or ";src=" and not end
// with ";"; the reasons ParseRequest gives comply.
std::string MalformedReply(const std::string& cname, const std::string& reason) {
  return Reply(cname, "error", {Record("eventlog-agent", "0", kError, 1, "malformed request: " + reason)});
}
