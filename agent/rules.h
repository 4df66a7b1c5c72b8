// The admin's rules for events that concern nobody, shared by the Windows agent and the stand-in: read
// strictly from the rules file, each matching events by their log, source, ids, type and message, and either
// ignoring them or counting them as another type. The first rule that matches, in file order, decides.
#ifndef EVENTLOG_AGENT_RULES_H_
#define EVENTLOG_AGENT_RULES_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agent/log_event.h"

/// The longest message pattern a rule may hold, in bytes.
constexpr size_t kMaxPattern = 512;

/// A wildcard pattern: `*` any run of characters, `?` one character (UTF-8), every other character itself,
/// ASCII letters in either case.
class WildcardPattern {
 public:
  /// Makes the pattern from its text; false with the reason when it is empty or longer than kMaxPattern.
  bool Compile(std::string_view text, std::string& error);
  /// Whether the whole of `text` matches: one pass over the message, never going back (see rules.cc).
  bool Matches(std::string_view text) const;

  /// One character of a piece: `?`, or its bytes (an ASCII letter in lower case).
  struct Token {
    bool any = false;
    std::string bytes;
  };
  /// A run of the pattern between two `*`, with what its search needs.
  struct Piece {
    std::vector<Token> tokens;
    size_t words = 0;                 ///< 64-bit words of a search state: one bit per token
    std::array<uint16_t, 256> slot{};  ///< for a one-byte character, its row of `masks` (0: `?` alone)
    std::vector<uint64_t> masks;      ///< rows of `words` words: the tokens each character matches
    std::vector<size_t> wide;         ///< the tokens of more than one byte
  };

 private:
  std::vector<Piece> pieces_;  // by `*`; the first and last are anchored at the text's ends
  bool star_ = false;          // whether the pattern holds a `*` at all
};

/// What a rule does with the events it matches.
enum class RuleAction { kIgnore, kCountAs };

/// Event ids from `first` to `last`, both included.
struct IdRange {
  uint32_t first = 0, last = 0;
};

/// One rule of the rules file. A condition left out matches every event.
struct EventRule {
  int line = 0;                            ///< its line in the file
  std::string text;                        ///< the line as written, without blanks at its ends
  RuleAction action = RuleAction::kIgnore;
  int countAs = 0;                         ///< for kCountAs, the type code the event is counted as
  unsigned logs = 7;                       ///< bit 1 application, 2 system, 4 security
  std::string source;                      ///< ASCII letters in lower case; empty: any source
  std::vector<IdRange> ids;                ///< in order and apart; empty: any id
  unsigned types = 0x1F;                   ///< by the types' places in TypeSlot
  bool hasMessage = false;
  WildcardPattern message;
};

/// The rules of one file, in its order.
struct EventRules {
  std::vector<EventRule> rules;
};

/// Reads rules text strictly; false with "line N: reason" in `error`, leaving `rules` as it was.
bool ParseEventRules(const std::string& text, EventRules& rules, std::string& error);

/// Makes the message of the event being matched, when a rule needs it: a reference to a callable that
/// returns it, which costs nothing to make or pass (the callable must outlive the call it is passed to).
class MessageMaker {
 public:
  template <class F>
  MessageMaker(const F& make)  // NOLINT: made from a lambda where it is passed
      : object_(&make), call_([](const void* object) -> const std::string& { return (*static_cast<const F*>(object))(); }) {}
  /// The message.
  const std::string& operator()() const { return call_(object_); }

 private:
  const void* object_;
  const std::string& (*call_)(const void*);
};

/// The place in `rules` of the first rule that matches `event`, -1 when none does. The message is looked at
/// only by a rule whose other conditions all match: `message` is called then, once at most, for its text,
/// so an event decided by its log, source, id and type is never formatted.
int MatchRule(const EventRules& rules, const LogEvent& event, const MessageMaker& message);
/// MatchRule with the event's own message.
int MatchRule(const EventRules& rules, const LogEvent& event);

/// Applies `rule` to a matched event: false when it ignores it, else the event's type is the one it is
/// counted as.
bool ApplyRule(const EventRule& rule, LogEvent& event);

/// Applies the rules to every event: those ignored are dropped, the others counted as their rule says. The
/// events each rule matched (their counts summed) are added to `matched`, one entry per rule, when given.
void ApplyRules(const EventRules& rules, std::vector<LogEvent>& events, std::vector<int64_t>* matched = nullptr);

/// Whether two texts are equal with ASCII letters compared in either case; other bytes must be equal.
bool EqualIgnoringAsciiCase(std::string_view a, std::string_view b);

#endif  // EVENTLOG_AGENT_RULES_H_
