/*
 * Reads events from tab-separated text and answers a check's request from them through the agent's
 * own units. LoadEvents checks each line and turns it into a DemoEvent. DemoReply tests the
 * request's key first, then dates the events back from the present, applies the rules and passes
 * what is left to AnswerRequest. The loaded events are never changed, since each reply works on a
 * fresh list from ToLogEvents.
 */
#include "agent/standin/demo.h"

#include <charconv>
#include <climits>
#include <ctime>

#include "agent/reply.h"

namespace {

// Reads a whole field of the events file as a decimal number within [low, high].
bool WholeNumber(const std::string& text, long long low, long long high, long long& value) {
  const char* end = text.data() + text.size();
  // from_chars takes no leading blank or "+", and the test of `ptr` refuses anything after the
  // digits, as in "12x". `value` may be set even when the range test then fails.
  auto parsed = std::from_chars(text.data(), end, value);
  return parsed.ec == std::errc() && parsed.ptr == end && value >= low && value <= high;
}

// For the narrower fields. The inner call passes a long long, for which the plain function is
// preferred, so this does not call itself. The range given must fit Int, as the cast does not
// check it.
template <typename Int>
bool WholeNumber(const std::string& text, long long low, long long high, Int& value) {
  long long v = 0;
  if (!WholeNumber(text, low, high, v)) return false;
  value = static_cast<Int>(v);
  return true;
}

// Why an event line cannot be used, or nothing when it can. The demo's file holds its texts as the page is
// to show them: a ";" that the agent's reply would have to change for the reply's format is refused.
std::string Invalid(const DemoEvent& e) {
  if (e.log != "application" && e.log != "system" && e.log != "security")
    return "log must be application, system or security";
  if (e.source.empty() || e.source.find(';') != std::string::npos) return "source must be set and hold no \";\"";
  if (e.type != kError && e.type != kWarning && e.type != kInformation && e.type != kAuditSuccess &&
      e.type != kAuditFailure)
    return "type must be 1, 2, 4, 8 or 10";
  // A single ";" inside the text is fine: "disk full; retrying" passes.
  if (e.message.find(";;") != std::string::npos || e.message.find(";src=") != std::string::npos ||
      (!e.message.empty() && e.message.back() == ';'))
    return "message must not hold \";;\" or \";src=\" nor end with \";\"";
  return "";
}

}  // namespace

// Appends to `events`; on failure, those from the lines before the bad one stay there.
bool LoadEvents(std::istream& in, std::vector<DemoEvent>& events, std::string& error) {
  std::string line;
  for (int lineNo = 1; std::getline(in, line); ++lineNo) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Skipped lines still count in lineNo. A line of blanks alone is not empty and fails the field
    // count below.
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> fields;
    size_t from = 0;
    // Stops after six tabs, leaving `from` at the start of the message. An empty message is
    // accepted as long as the sixth tab is there.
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
    e.message = line.substr(from);  // the message is the rest of the line, tabs included
    std::string why;
    // The first failing field gives the reason; Invalid runs last, once the numbers it reads are
    // set.
    if (!WholeNumber(fields[0], 0, INT_MAX, e.minutesAgo))
      why = "minutes ago must be a whole number of 0 or more";
    else if (!WholeNumber(fields[3], 0, 65535, e.id))
      why = "id must be a whole number from 0 to 65535";
    else if (!WholeNumber(fields[4], INT_MIN, INT_MAX, e.type))
      why = "type must be 1, 2, 4, 8 or 10";
    else if (!WholeNumber(fields[5], 1, INT_MAX, e.count))
      why = "count must be a whole number of 1 or more";
    else
      why = Invalid(e);
    if (!why.empty()) {
      error = "line " + std::to_string(lineNo) + ": " + why;
      return false;
    }
    events.push_back(e);
  }
  // getline stops alike at the end and on a failed read; only bad() tells them apart.
  if (in.bad()) return error = "read error", false;
  return true;
}

std::string PasswordFromText(const std::string& text) {
  std::string first = text.substr(0, text.find('\n'));
  // A carriage return goes only when a line feed followed it: "abc\r\n" gives "abc", but "abc\r"
  // alone keeps it.
  if (first.size() < text.size() && !first.empty() && first.back() == '\r') first.pop_back();
  return first;
}

std::vector<LogEvent> ToLogEvents(const std::vector<DemoEvent>& events, int64_t now) {
  std::vector<LogEvent> out;
  out.reserve(events.size());
  for (const DemoEvent& d : events) {
    LogEvent e;
    // Widened before multiplying, since a large minutesAgo times 60 would overflow an int. 90
    // minutes gives now - 5400.
    e.time = now - static_cast<int64_t>(d.minutesAgo) * 60;
    e.log = d.log;
    e.source = d.source;
    e.id = d.id;
    e.type = d.type;
    e.message = d.message;
    e.count = d.count;
    out.push_back(std::move(e));
  }
  return out;
}

std::string DemoReply(const AgentRequest& request, const std::vector<DemoEvent>& events, const std::string& cname,
                      const std::string& password, const EventRules& rules) {
  if (!KeyMatches(request.key, password)) return RefusedReply(cname);
  // Read once and used for both the events' times and the answer, so a second passing in between
  // cannot move an event across the edge of the period.
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  std::vector<LogEvent> logged = ToLogEvents(events, now);
  ApplyRules(rules, logged);
  return AnswerRequest(request, logged, {}, now, cname);
}
