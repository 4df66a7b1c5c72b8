#include "agent/rules.h"

#include <algorithm>

#include "agent/text_lines.h"
#include "agent/verdict.h"

namespace {

// ASCII letters in lower case, every other byte as it is.
struct FoldTable {
  unsigned char to[256];
  constexpr FoldTable() : to() {
    for (int c = 0; c < 256; ++c) to[c] = static_cast<unsigned char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
};
constexpr FoldTable kFold;

unsigned char Fold(char c) { return kFold.to[static_cast<unsigned char>(c)]; }

std::string Folded(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(Fold(c));
  return out;
}

bool Continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The bytes of the character at `at` in UTF-8: a lead byte with all the continuation bytes it announces, else
// one byte (so a malformed sequence is a run of one-byte characters, read the same by pattern and message).
size_t CharLength(std::string_view text, size_t at) {
  const unsigned char c = static_cast<unsigned char>(text[at]);
  const size_t n = c >= 0xF8 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
  if (n == 1 || n > text.size() - at) return 1;
  for (size_t k = 1; k < n; ++k)
    if (!Continuation(text[at + k])) return 1;
  return n;
}

// Where the character that ends at `end` (above 0) starts, as CharLength reads the text from its start: a
// lead byte's character ends where its continuation bytes do, and no lead byte is part of another character.
size_t CharStart(std::string_view text, size_t end) {
  for (size_t n = 2; n <= 4 && n <= end; ++n)
    if (CharLength(text, end - n) == n) return end - n;
  return end - 1;
}

using Token = WildcardPattern::Token;
using Piece = WildcardPattern::Piece;

// The most search-state words a piece may need: one bit per character of the longest pattern.
constexpr size_t kMaxWords = (kMaxPattern + 63) / 64;

bool TokenMatches(const Token& token, std::string_view text, size_t at, size_t length) {
  if (token.any) return true;
  if (length == 1) return token.bytes.size() == 1 && static_cast<unsigned char>(token.bytes[0]) == Fold(text[at]);
  return token.bytes.size() == length && text.compare(at, length, token.bytes) == 0;
}

// The end of the piece matched at `at`, or npos.
size_t MatchForward(const Piece& piece, std::string_view text, size_t at) {
  for (const Token& token : piece.tokens) {
    if (at >= text.size()) return std::string_view::npos;
    const size_t length = CharLength(text, at);
    if (!TokenMatches(token, text, at, length)) return std::string_view::npos;
    at += length;
  }
  return at;
}

// The start of the piece matched so that it ends at `end`, or npos.
size_t MatchBackward(const Piece& piece, std::string_view text, size_t end) {
  for (auto token = piece.tokens.rbegin(); token != piece.tokens.rend(); ++token) {
    if (end == 0) return std::string_view::npos;
    const size_t start = CharStart(text, end);
    if (!TokenMatches(*token, text, start, end - start)) return std::string_view::npos;
    end = start;
  }
  return end;
}

// The end of the first match of the piece that starts at or after `from` and ends at or before `limit`, or
// npos. A bit-parallel search (shift-and): bit j of the state says that the piece's first j + 1 characters
// end at the character just read, so every character is read once and nothing is gone back to.
size_t Search(const Piece& piece, std::string_view text, size_t from, size_t limit) {
  const size_t words = piece.words;
  uint64_t state[kMaxWords] = {};
  uint64_t wide[kMaxWords];
  const size_t last = piece.tokens.size() - 1;
  const uint64_t top = uint64_t{1} << (last % 64);
  for (size_t at = from; at < limit;) {
    const size_t length = CharLength(text, at);
    const uint64_t* mask;
    if (length == 1) {
      mask = &piece.masks[piece.slot[Fold(text[at])] * words];
    } else {
      std::copy(piece.masks.begin(), piece.masks.begin() + static_cast<std::ptrdiff_t>(words), wide);
      for (size_t j : piece.wide)
        if (piece.tokens[j].bytes.size() == length && text.compare(at, length, piece.tokens[j].bytes) == 0)
          wide[j / 64] |= uint64_t{1} << (j % 64);
      mask = wide;
    }
    uint64_t carry = 1;  // the piece may start at every character
    for (size_t w = 0; w < words; ++w) {
      const uint64_t out = state[w] >> 63;
      state[w] = ((state[w] << 1) | carry) & mask[w];
      carry = out;
    }
    at += length;
    if (at > limit) break;
    if (state[last / 64] & top) return at;
  }
  return std::string_view::npos;
}

// Prepares the search of a piece of the middle: row 0 of its masks holds the `?` tokens, which every
// character matches; each byte met in its tokens gets a row of its own with those bits and its own.
void PrepareSearch(Piece& piece) {
  piece.words = (piece.tokens.size() + 63) / 64;
  piece.masks.assign(piece.words, 0);
  for (size_t j = 0; j < piece.tokens.size(); ++j)
    if (piece.tokens[j].any) piece.masks[j / 64] |= uint64_t{1} << (j % 64);
  for (size_t j = 0; j < piece.tokens.size(); ++j) {
    const Token& token = piece.tokens[j];
    if (token.any) continue;
    if (token.bytes.size() > 1) {
      piece.wide.push_back(j);
      continue;
    }
    uint16_t& slot = piece.slot[static_cast<unsigned char>(token.bytes[0])];
    if (slot == 0) {
      slot = static_cast<uint16_t>(piece.masks.size() / piece.words);
      piece.masks.insert(piece.masks.end(), piece.masks.begin(),
                         piece.masks.begin() + static_cast<std::ptrdiff_t>(piece.words));
    }
    piece.masks[slot * piece.words + j / 64] |= uint64_t{1} << (j % 64);
  }
}

}  // namespace

bool WildcardPattern::Compile(std::string_view text, std::string& error) {
  if (text.empty()) return error = "the pattern is empty", false;
  if (text.size() > kMaxPattern)
    return error = "the pattern is longer than " + std::to_string(kMaxPattern) + " bytes", false;
  pieces_.assign(1, Piece());
  star_ = false;
  for (size_t at = 0; at < text.size();) {
    const size_t length = CharLength(text, at);
    if (text[at] == '*') {
      star_ = true;
      if (!pieces_.back().tokens.empty() || pieces_.size() == 1) pieces_.emplace_back();
    } else {
      Token token;
      token.any = text[at] == '?';
      if (!token.any) token.bytes = Folded(text.substr(at, length));
      pieces_.back().tokens.push_back(std::move(token));
    }
    at += length;
  }
  for (size_t i = 1; i + 1 < pieces_.size(); ++i) PrepareSearch(pieces_[i]);
  return true;
}

// The first piece is matched at the text's start and the last at its end; each piece between is searched
// for from where the one before it ended, within what the last one leaves. Taking each piece's match that
// ends first leaves the most room for those after it, so no other choice needs trying. Work: the two ends'
// pieces are compared once, a character each; the middle pieces scan disjoint parts of the text, each byte
// once, with one step of ceil(m / 64) words for a piece of m characters: for a text of n bytes at most n
// steps of ceil(m / 64) words, m the longest middle piece (at most 8 words, as m <= kMaxPattern), whatever
// the pattern and the text.
bool WildcardPattern::Matches(std::string_view text) const {
  if (pieces_.empty()) return false;
  if (!star_) return MatchForward(pieces_[0], text, 0) == text.size();
  size_t from = MatchForward(pieces_.front(), text, 0);
  if (from == std::string_view::npos) return false;
  const size_t limit = MatchBackward(pieces_.back(), text, text.size());
  if (limit == std::string_view::npos || limit < from) return false;
  for (size_t i = 1; i + 1 < pieces_.size(); ++i) {
    from = Search(pieces_[i], text, from, limit);
    if (from == std::string_view::npos) return false;
  }
  return true;
}

namespace {

bool Blank(char c) { return c == ' ' || c == '\t'; }

// One word of a rule's line: a bare word ("ignore"), or a condition key=value with the value as written
// (inside double quotes a doubled quote stands for one).
struct Item {
  std::string key;
  bool hasValue = false;
  std::string value;
};

// Splits a line into its items; false with the reason.
bool Items(const std::string& line, std::vector<Item>& items, std::string& why) {
  size_t at = 0;
  for (;;) {
    while (at < line.size() && Blank(line[at])) ++at;
    if (at >= line.size()) return true;
    Item item;
    while (at < line.size() && !Blank(line[at]) && line[at] != '=') item.key += line[at++];
    if (item.key.empty()) return why = "a condition has no name before its \"=\"", false;
    if (at < line.size() && line[at] == '=') {
      item.hasValue = true;
      ++at;
      if (at < line.size() && line[at] == '"') {
        for (++at;; ++at) {
          if (at >= line.size()) return why = item.key + "'s quoted value is not closed", false;
          if (line[at] == '"') {
            if (at + 1 < line.size() && line[at + 1] == '"') {
              item.value += '"';
              ++at;
              continue;
            }
            ++at;
            break;
          }
          item.value += line[at];
        }
        if (at < line.size() && !Blank(line[at]))
          return why = item.key + "'s quoted value must be followed by a blank", false;
      } else {
        while (at < line.size() && !Blank(line[at])) {
          if (line[at] == '"') return why = "a \" within " + item.key + "'s value: quote the whole value", false;
          item.value += line[at++];
        }
      }
    } else if (item.key.find('"') != std::string::npos) {
      return why = "\"" + item.key + "\" is neither a word nor key=value", false;
    }
    items.push_back(std::move(item));
  }
}

// The type code of a type's name, 0 for none.
int TypeByName(const std::string& name) {
  const std::string n = Folded(name);
  if (n == "error") return kError;
  if (n == "warning") return kWarning;
  if (n == "information") return kInformation;
  if (n == "audit-success") return kAuditSuccess;
  if (n == "audit-failure") return kAuditFailure;
  return 0;
}

const char kTypeNames[] = "error, warning, information, audit-success or audit-failure";

// The comma-separated parts of a value, each without blanks at its ends; false when one is empty.
bool Parts(const std::string& value, std::vector<std::string>& parts) {
  size_t from = 0;
  for (;;) {
    const size_t comma = value.find(',', from);
    parts.push_back(TrimBlanks(value.substr(from, comma == std::string::npos ? std::string::npos : comma - from)));
    if (parts.back().empty()) return false;
    if (comma == std::string::npos) return true;
    from = comma + 1;
  }
}

// An event id of up to five digits, 0 to 65535.
bool IdNumber(const std::string& text, uint32_t& id) {
  if (text.empty() || text.size() > 5) return false;
  id = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    id = id * 10 + static_cast<uint32_t>(c - '0');
  }
  return id <= 65535;
}

bool ParseIds(const std::string& value, std::vector<IdRange>& ids, std::string& why) {
  std::vector<std::string> parts;
  if (!Parts(value, parts)) return why = "id: an empty entry in \"" + value + "\"", false;
  for (const std::string& part : parts) {
    IdRange range;
    const size_t dash = part.find('-');
    const bool ok = dash == std::string::npos
                        ? IdNumber(part, range.first) && IdNumber(part, range.last)
                        : IdNumber(TrimBlanks(part.substr(0, dash)), range.first) &&
                              IdNumber(TrimBlanks(part.substr(dash + 1)), range.last);
    if (!ok) return why = "id: \"" + part + "\" is neither an event id from 0 to 65535 nor a range such as 4700-4800", false;
    if (range.first > range.last) return why = "id: the range \"" + part + "\" runs backwards", false;
    ids.push_back(range);
  }
  // In order and merged, so that a lookup is a binary search.
  std::sort(ids.begin(), ids.end(), [](const IdRange& a, const IdRange& b) { return a.first < b.first; });
  std::vector<IdRange> merged;
  for (const IdRange& r : ids) {
    if (!merged.empty() && r.first <= merged.back().last + 1) merged.back().last = std::max(merged.back().last, r.last);
    else merged.push_back(r);
  }
  ids = std::move(merged);
  return true;
}

bool ParseLogs(const std::string& value, unsigned& logs, std::string& why) {
  std::vector<std::string> parts;
  if (!Parts(value, parts)) return why = "log: an empty entry in \"" + value + "\"", false;
  logs = 0;
  for (const std::string& part : parts) {
    const std::string name = Folded(part);
    if (name == "application") logs |= 1;
    else if (name == "system") logs |= 2;
    else if (name == "security") logs |= 4;
    else if (name == "any") logs |= 7;
    else return why = "log: \"" + part + "\" is none of application, system, security or any", false;
  }
  return true;
}

bool ParseTypes(const std::string& value, unsigned& types, std::string& why) {
  std::vector<std::string> parts;
  if (!Parts(value, parts)) return why = "type: an empty entry in \"" + value + "\"", false;
  types = 0;
  for (const std::string& part : parts) {
    const int type = TypeByName(part);
    if (type == 0) return why = "type: \"" + part + "\" is none of " + kTypeNames, false;
    types |= 1u << TypeSlot(type);
  }
  return true;
}

// Reads one rule from its line's items; false with the reason.
bool ParseRule(const std::vector<Item>& items, EventRule& rule, std::string& why) {
  size_t at = 0;
  const std::string action = Folded(items[0].key);
  if (items[0].hasValue || (action != "ignore" && action != "count-as"))
    return why = "a rule starts with its action, ignore or count-as TYPE; \"" + items[0].key + "\" is neither", false;
  ++at;
  if (action == "count-as") {
    rule.action = RuleAction::kCountAs;
    if (at >= items.size() || items[at].hasValue || (rule.countAs = TypeByName(items[at].key)) == 0)
      return why = std::string("count-as needs the type to count as: ") + kTypeNames, false;
    ++at;
  }
  if (at >= items.size()) return why = "the rule has no condition (write log=any to match every event)", false;
  std::vector<std::string> seen;
  for (; at < items.size(); ++at) {
    const Item& item = items[at];
    if (!item.hasValue) return why = "\"" + item.key + "\" is not key=value", false;
    const std::string key = Folded(item.key);
    if (std::find(seen.begin(), seen.end(), key) != seen.end()) return why = key + " is given twice", false;
    seen.push_back(key);
    if (key == "log") {
      if (!ParseLogs(item.value, rule.logs, why)) return false;
    } else if (key == "source") {
      if (item.value.empty() || item.value.size() > 256) return why = "source must be 1 to 256 bytes", false;
      rule.source = Folded(item.value);
    } else if (key == "id") {
      if (!ParseIds(item.value, rule.ids, why)) return false;
    } else if (key == "type") {
      if (!ParseTypes(item.value, rule.types, why)) return false;
    } else if (key == "message") {
      if (!rule.message.Compile(item.value, why)) return why = "message: " + why, false;
      rule.hasMessage = true;
    } else {
      return why = "unknown condition \"" + item.key + "\" (known: log, source, id, type, message)", false;
    }
  }
  return true;
}

unsigned LogBit(const std::string& log) {
  if (log == "application") return 1;
  if (log == "system") return 2;
  if (log == "security") return 4;
  return 0;
}

bool IdMatches(const std::vector<IdRange>& ids, uint32_t id) {
  if (ids.empty()) return true;
  auto after = std::upper_bound(ids.begin(), ids.end(), id, [](uint32_t v, const IdRange& r) { return v < r.first; });
  return after != ids.begin() && id <= std::prev(after)->last;
}

}  // namespace

bool ParseEventRules(const std::string& text, EventRules& rules, std::string& error) {
  EventRules parsed;
  const bool read = ForEachTextLine(text, [&](int number, const std::string& line) -> std::string {
    std::vector<Item> items;
    EventRule rule;
    std::string why;
    if (!Items(line, items, why) || !ParseRule(items, rule, why)) return why;
    rule.line = number;
    rule.text = line;
    parsed.rules.push_back(std::move(rule));
    return "";
  }, error);
  if (!read) return false;
  rules = std::move(parsed);
  return true;
}

bool EqualIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (Fold(a[i]) != Fold(b[i])) return false;
  return true;
}

int MatchRule(const EventRules& rules, const LogEvent& event, const MessageMaker& message) {
  if (rules.rules.empty()) return -1;
  const unsigned log = LogBit(event.log);
  const int slot = TypeSlot(event.type);
  const unsigned type = slot < 0 ? 0 : 1u << slot;
  const std::string* text = nullptr;
  for (size_t i = 0; i < rules.rules.size(); ++i) {
    const EventRule& rule = rules.rules[i];
    if ((rule.logs & log) == 0 || (type == 0 ? rule.types != 0x1F : (rule.types & type) == 0)) continue;
    if (!IdMatches(rule.ids, event.id)) continue;
    if (!rule.source.empty() && !EqualIgnoringAsciiCase(rule.source, event.source)) continue;
    if (rule.hasMessage) {
      if (!text) text = &message();
      if (!rule.message.Matches(*text)) continue;
    }
    return static_cast<int>(i);
  }
  return -1;
}

int MatchRule(const EventRules& rules, const LogEvent& event) {
  const auto own = [&event]() -> const std::string& { return event.message; };
  return MatchRule(rules, event, own);
}

bool ApplyRule(const EventRule& rule, LogEvent& event) {
  if (rule.action == RuleAction::kIgnore) return false;
  event.type = rule.countAs;
  return true;
}

void ApplyRules(const EventRules& rules, std::vector<LogEvent>& events, std::vector<int64_t>* matched) {
  if (rules.rules.empty()) return;
  if (matched && matched->size() < rules.rules.size()) matched->resize(rules.rules.size());
  size_t kept = 0;
  for (size_t i = 0; i < events.size(); ++i) {
    LogEvent& event = events[i];
    const int rule = MatchRule(rules, event);
    if (rule >= 0) {
      if (matched) (*matched)[static_cast<size_t>(rule)] += event.count;
      if (!ApplyRule(rules.rules[static_cast<size_t>(rule)], event)) continue;
    }
    if (kept != i) events[kept] = std::move(event);
    ++kept;
  }
  events.resize(kept);
}
