#include "core.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <functional>
#include <string_view>

namespace {

// Blocks of the framed exchange never exceed this many bytes.
const size_t kBlock = 1000;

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

// The thresholds of the request that apply to events of `type`.
const Threshold& ThresholdOf(const AgentRequest& request, int type) {
  switch (type) {
    case kError: return request.error;
    case kWarning: return request.warning;
    case kInformation: return request.information;
    case kAuditSuccess: return request.auditSuccess;
    default: return request.auditFailure;
  }
}

bool Watched(const AgentRequest& request, const std::string& log) {
  return (log == "application" && request.application) || (log == "system" && request.system) ||
         (log == "security" && request.security);
}

// The five types in the order their thresholds are looked at, and the slot of each in per-type tables.
const int kTypes[] = {kAuditFailure, kAuditSuccess, kError, kWarning, kInformation};
int Slot(int type) {
  switch (type) {
    case kAuditFailure: return 0;
    case kAuditSuccess: return 1;
    case kError: return 2;
    case kWarning: return 3;
    case kInformation: return 4;
    default: return -1;
  }
}

// Asks the processor to fetch the memory at `address` into its caches, for a use a little later.
void Prefetch(const void* address) {
#if defined(__GNUC__)
  __builtin_prefetch(address);
#else
  (void)address;
#endif
}

// How many items ahead the loops over many events fetch what they will need.
const size_t kAhead = 16;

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

// One record to be: the first of its identical events, their hash, their summed count and the newest one's time.
struct Group {
  const LogEvent* event;
  uint64_t hash;
  int64_t count;
  int64_t newest;
};

// Identical events, for grouping: the same log, source, id, type and message.
bool Same(const LogEvent& a, const LogEvent& b) {
  return a.id == b.id && a.type == b.type && a.log == b.log && a.source == b.source && a.message == b.message;
}

size_t Hash(const LogEvent& e) {
  std::hash<std::string_view> text;
  size_t h = text(e.message);
  for (size_t part : {text(e.source), text(e.log), static_cast<size_t>(e.id), static_cast<size_t>(e.type)})
    h ^= part + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  return h;
}

// The groups of identical events, in the order of their first event. An open-addressing table finds an
// event's group in one probe or few, with no allocation per group, so grouping stays linear in the events
// however many groups they make; each slot holds part of its group's hash beside the group's number, so
// a probe that misses does not have to look at the group itself.
class Grouping {
 public:
  /// The hash Add takes for `e`.
  static uint64_t HashOf(const LogEvent& e) { return Mixed(Hash(e)); }

  /// Asks the processor to fetch the slot where an event of `hash` starts looking, for an Add a little later:
  /// in a table larger than the caches, waiting for each slot in turn would take most of the grouping's time.
  void PrefetchSlot(uint64_t hash) const {
    if (!slots_.empty()) Prefetch(&slots_[Home(hash)]);
  }

  /// Adds `e`, whose hash is `hash`, to its group or as a new one.
  void Add(const LogEvent& e, uint64_t hash) {
    if (2 * (groups_.size() + 1) > slots_.size()) Grow();
    const uint64_t tag = hash << 32;
    for (size_t at = Home(hash);; at = (at + 1) & (slots_.size() - 1)) {
      const uint64_t slot = slots_[at];
      if (slot == 0) {
        groups_.push_back({&e, hash, e.count, e.time});
        slots_[at] = tag | groups_.size();
        return;
      }
      if ((slot & ~kNumber) != tag) continue;
      Group& g = groups_[(slot & kNumber) - 1];
      if (Same(*g.event, e)) {
        g.count += e.count;
        g.newest = std::max(g.newest, e.time);
        return;
      }
    }
  }
  std::vector<Group>& groups() { return groups_; }

 private:
  static constexpr uint64_t kNumber = 0xffffffffULL;  // the slot's low half: the group's number + 1

  // The hash spread over all 64 bits, whatever the width of size_t: the table's position comes from its
  // high bits, the tag from its low ones.
  static uint64_t Mixed(size_t hash) { return (static_cast<uint64_t>(hash) | 1) * 0x9e3779b97f4a7c15ULL; }
  size_t Home(uint64_t hash) const { return static_cast<size_t>(hash >> (64 - bits_)); }

  // Doubles the table and puts every group in again.
  void Grow() {
    bits_ = slots_.empty() ? 6 : bits_ + 1;
    slots_.assign(size_t{1} << bits_, 0);
    for (size_t i = 0; i < groups_.size(); ++i) {
      size_t at = Home(groups_[i].hash);
      while (slots_[at] != 0) at = (at + 1) & (slots_.size() - 1);
      slots_[at] = (groups_[i].hash << 32) | (i + 1);
    }
  }

  std::vector<Group> groups_;
  std::vector<uint64_t> slots_;  // 0 for an empty slot, else the tag and the group's number + 1
  int bits_ = 0;                 // the table holds 2^bits_ slots
};

// Puts the groups newest first, ties in the order they have: a stable radix sort on the newest time, one
// pass per byte in which the times differ (two or three for a period of hours), so the cost stays linear
// in the groups. Groups that a log read newest first gives are in order already and stay as they are.
void NewestFirst(std::vector<Group>& groups) {
  auto newer = [](const Group& a, const Group& b) { return a.newest > b.newest; };
  if (std::is_sorted(groups.begin(), groups.end(), newer)) return;
  struct Key {
    uint64_t key;  // grows as the time falls
    size_t group;
  };
  const size_t n = groups.size();
  std::vector<Key> keys(n), spare(n);
  for (size_t i = 0; i < n; ++i)
    keys[i] = {~(static_cast<uint64_t>(groups[i].newest) ^ (uint64_t{1} << 63)), i};
  for (int shift = 0; shift < 64; shift += 8) {
    size_t start[257] = {};
    for (const Key& k : keys) ++start[((k.key >> shift) & 0xff) + 1];
    if (std::find(start + 1, start + 257, n) != start + 257) continue;  // all share this byte
    for (int b = 1; b < 257; ++b) start[b] += start[b - 1];
    for (const Key& k : keys) spare[start[(k.key >> shift) & 0xff]++] = k;
    keys.swap(spare);
  }
  std::vector<Group> sorted;
  sorted.reserve(n);
  for (const Key& k : keys) sorted.push_back(groups[k.group]);
  groups.swap(sorted);
}

// Whether `received` from `at` on starts with digits followed by a line feed, with an optional "-" first.
bool DigitsThenLineFeed(const std::string& received, size_t at) {
  if (at < received.size() && received[at] == '-') ++at;
  size_t digits = at;
  while (at < received.size() && received[at] >= '0' && received[at] <= '9') ++at;
  return at > digits && at < received.size() && received[at] == '\n';
}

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

std::string AnswerRequest(const AgentRequest& request, const std::vector<LogEvent>& events,
                          const std::vector<std::string>& problems, int64_t now, const std::string& cname) {
  auto counts = [&](const LogEvent& e) {
    return Slot(e.type) >= 0 && Watched(request, e.log) && InPeriod(e.time, now, request.period);
  };
  int64_t sums[5] = {};
  for (const LogEvent& e : events)
    if (counts(e)) sums[Slot(e.type)] += e.count;

  // A type reaches its level when the sum of its counts is at or above the threshold; the error level
  // needs the warning level too, so an error always comes with the records behind it.
  const char* verdict = problems.empty() ? "ok" : "error";
  bool shown[5] = {};
  for (int type : kTypes) {
    const Threshold& t = ThresholdOf(request, type);
    const int slot = Slot(type);
    if (t.warn <= 0 || sums[slot] < t.warn) continue;
    shown[slot] = true;
    if (sums[slot] >= t.error) verdict = "error";
    else if (std::strcmp(verdict, "ok") == 0) verdict = "warning";
  }

  // Identical events of the shown types become one record, newest first; ties keep the order of their
  // first events.
  std::vector<const LogEvent*> chosen;
  for (const LogEvent& e : events)
    if (counts(e) && shown[Slot(e.type)]) chosen.push_back(&e);
  std::vector<uint64_t> hashes(chosen.size());
  for (size_t i = 0; i < chosen.size(); ++i) hashes[i] = Grouping::HashOf(*chosen[i]);
  Grouping grouping;
  for (size_t i = 0; i < chosen.size(); ++i) {
    if (i + kAhead < chosen.size()) grouping.PrefetchSlot(hashes[i + kAhead]);
    grouping.Add(*chosen[i], hashes[i]);
  }
  std::vector<Group>& groups = grouping.groups();
  NewestFirst(groups);

  std::string out = Head(cname, verdict);
  // Room for the records as they stand and some of what cleaning adds, so the reply is seldom moved.
  size_t size = out.size() + 2;
  for (const Group& g : groups) size += 64 + g.event->source.size() + g.event->message.size();
  out.reserve(size + size / 8);
  for (const std::string& problem : problems) AppendRecord(out, "eventlog-agent", 0, kError, 1, problem);
  for (size_t i = 0; i < groups.size(); ++i) {
    // In time order the events lie anywhere in memory: each one's place, then its texts, are fetched ahead.
    if (i + 2 * kAhead < groups.size()) Prefetch(groups[i + 2 * kAhead].event);
    if (i + kAhead < groups.size()) {
      Prefetch(groups[i + kAhead].event->source.data());
      Prefetch(groups[i + kAhead].event->message.data());
    }
    const Group& g = groups[i];
    AppendRecord(out, g.event->source, g.event->id, g.event->type, g.count, g.event->message);
  }
  out += ";;";
  return out;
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
