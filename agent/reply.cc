#include "agent/reply.h"

#include <algorithm>
#include <string_view>


namespace {

bool Blank(char c) { return c == ' ' || c == '\t'; }
bool LineBreak(char c) { return c == '\r' || c == '\n'; }

// The bytes at which cleaning a text must look closer; each is looked up in one step.
struct StopBytes {
  bool has[256] = {};
  explicit StopBytes(bool message) {
    has[0] = has[static_cast<unsigned char>('\r')] = has[static_cast<unsigned char>('\n')] = true;
    has[static_cast<unsigned char>(';')] = message;
  }
  bool operator[](char c) const { return has[static_cast<unsigned char>(c)]; }
};
const StopBytes kValueStops(false), kMessageStops(true);

// Appends `text` with the cleaning every text of the reply gets: a zero byte (which would end the reply
// where the check reads it) becomes "<NUL>"; a line break (CR LF, LF, CR), with the blanks and line breaks
// around it, becomes one space, as a page line holds one field; trailing blanks are dropped. For a message,
// each ";" that the check would read as the message's end (";;", ";src=", or a ";" at the end, which meets
// the ";" after the message) gets a space after it.
void AppendText(std::string& out, std::string_view text, bool message) {
  const size_t start = out.size();
  const size_t n = text.size();
  const StopBytes& stops = message ? kMessageStops : kValueStops;
  size_t i = 0;
  while (i < n) {
    // The plain bytes up to the next one that needs a look are copied in one go.
    size_t run = i;
    while (run < n && !stops[text[run]]) ++run;
    out.append(text.data() + i, run - i);
    i = run;
    if (i >= n) break;
    if (text[i] == '\0') {
      out += "<NUL>";
      ++i;
    } else if (text[i] == ';') {
      out += ';';
      size_t next = ++i;
      while (next < n && (Blank(text[next]) || LineBreak(text[next]))) ++next;
      if (next == n) {  // only blanks follow, which go: the ";" ends the message
        out += ' ';
        return;
      }
      if (next == i && (text[i] == ';' || text.compare(i, 4, "src=") == 0)) out += ' ';
    } else {
      while (out.size() > start && Blank(out.back())) out.pop_back();
      while (i < n && (LineBreak(text[i]) || Blank(text[i]))) ++i;
      if (out.size() > start) out += ' ';
    }
  }
  while (out.size() > start && Blank(out.back())) out.pop_back();
}

// Appends a source or the computer's name, a value that ends at the first ";": cleaned as every text,
// each ";" a ",", and "stat=" broken up, as the check takes the first "stat=" of the reply for the verdict.
void AppendValue(std::string& out, std::string_view text) {
  const size_t start = out.size();
  AppendText(out, text, false);
  std::replace(out.begin() + static_cast<std::ptrdiff_t>(start), out.end(), ';', ',');
  for (size_t at = start; (at = out.find("stat=", at)) != std::string::npos; at += 6) out.insert(at + 4, " ");
}

// One record of the reply, with its leading ";".
void AppendRecord(std::string& out, std::string_view source, uint32_t id, int type, int64_t count,
                  std::string_view message) {
  out += ";src=";
  AppendValue(out, source);
  out += ";id=";
  out += std::to_string(id);
  out += ";type=";
  out += std::to_string(type);
  out += ";cnt=";
  out += std::to_string(count);
  out += ";msg=";
  AppendText(out, message, true);
}

// The reply's head: the computer and the verdict.
std::string Head(const std::string& cname, const char* verdict) {
  std::string out = "cname=";
  AppendValue(out, cname);
  return out + ";stat=" + verdict;
}

// The agent's own error record: its reason as the message.
std::string OwnError(const std::string& cname, const std::string& message) {
  std::string out = Head(cname, "error");
  AppendRecord(out, "eventlog-agent", 0, kError, 1, message);
  out += ";;";
  return out;
}

}  // namespace

std::string AnswerRequest(const AgentRequest& request, const std::vector<LogEvent>& events,
                          const std::vector<std::string>& problems, int64_t now, const std::string& cname) {
  const Verdict verdict = Decide(request, events, !problems.empty(), now);
  const std::vector<EventGroup> groups = ShownRecords(request, events, verdict, now);

  std::string out = Head(cname, verdict.word);
  // Room for the records as they stand and some of what cleaning adds, so the reply is seldom moved.
  size_t size = out.size() + 2;
  for (const EventGroup& g : groups) size += 64 + g.event->source.size() + g.event->message.size();
  out.reserve(size + size / 8);
  for (const std::string& problem : problems) AppendRecord(out, "eventlog-agent", 0, kError, 1, problem);
  for (size_t i = 0; i < groups.size(); ++i) {
    // In time order the events lie anywhere in memory: each one's place, then its texts, are fetched ahead.
    if (i + 2 * kPrefetchAhead < groups.size()) Prefetch(groups[i + 2 * kPrefetchAhead].event);
    if (i + kPrefetchAhead < groups.size()) {
      Prefetch(groups[i + kPrefetchAhead].event->source.data());
      Prefetch(groups[i + kPrefetchAhead].event->message.data());
    }
    const EventGroup& g = groups[i];
    AppendRecord(out, g.event->source, g.event->id, g.event->type, g.count, g.event->message);
  }
  out += ";;";
  return out;
}

std::vector<EventGroup> ShownRecords(const AgentRequest& request, const std::vector<LogEvent>& events,
                                     const Verdict& verdict, int64_t now) {
  // Identical events of the shown types become one record, newest first; ties keep the order of their
  // first events.
  std::vector<const LogEvent*> chosen;
  for (const LogEvent& e : events)
    if (Counts(request, e, now) && Shown(verdict, e)) chosen.push_back(&e);
  return GroupEvents(chosen);
}

std::string RefusedReply(const std::string& cname) { return OwnError(cname, "password refused"); }

std::string MalformedReply(const std::string& cname, const std::string& reason) {
  return OwnError(cname, "malformed request: " + reason);
}

std::string CleanMessage(const std::string& text) {
  std::string out;
  AppendText(out, text, true);
  return out;
}

std::string CleanValue(const std::string& text) {
  std::string out;
  AppendValue(out, text);
  return out;
}
