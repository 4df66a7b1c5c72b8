// The rules file and the wildcard matcher on arbitrary input: reading the rules never fails without naming a
// line, every message pattern agrees with a plain backtracking matcher wherever that one is small enough to
// run, and matching an event makes its message once at most and picks the first rule that matches.
//
// The input: the rules text, then a zero byte and the message to match (all of it rules when there is no
// zero byte). Among the seeds: patterns that make a backtracking matcher take forever over 64 KiB.
#include <cstdint>
#include <string>
#include <vector>

#include "agent/rules.h"
#include "fuzz_check.h"
#include "tests/agent/wildcard_reference.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t zero = input.find('\0');
  const std::string text = input.substr(0, zero);
  const std::string message = zero == std::string::npos ? "" : input.substr(zero + 1);

  EventRules rules;
  std::string error;
  if (!ParseEventRules(text, rules, error)) {
    FUZZ_CHECK(error.compare(0, 5, "line ") == 0);
    FUZZ_CHECK(rules.rules.empty());
    return 0;
  }
  for (const EventRule& rule : rules.rules) {
    FUZZ_CHECK(rule.line >= 1 && !rule.text.empty());
    FUZZ_CHECK(rule.action == RuleAction::kIgnore || rule.countAs != 0);
    for (size_t i = 1; i < rule.ids.size(); ++i) FUZZ_CHECK(rule.ids[i - 1].last + 1 < rule.ids[i].first);
    if (!rule.hasMessage) continue;
    const bool matches = rule.message.Matches(message);
    // The pattern as written is the rule's value: recovered from the line only when it is unquoted and last.
    const size_t at = rule.text.rfind(" message=");
    if (at != std::string::npos && rule.text[at + 9] != '"' && rule.text.find(' ', at + 9) == std::string::npos) {
      const std::string pattern = rule.text.substr(at + 9);
      int stars = 0;
      for (char c : pattern) stars += c == '*';
      if (pattern.size() <= 16 && message.size() <= 32 && stars <= 4)
        FUZZ_CHECK(matches == Reference(Characters(pattern), 0, Characters(message), 0));
    }
  }

  // The event in every log and type (one of each for a long message, to keep the runs many); the first rule
  // that matches decides, its message made once at most.
  const bool shortMessage = message.size() <= 4096;
  for (const char* log : {"system", "application", "security"}) {
    for (int type : {kError, kWarning, kInformation, kAuditSuccess, kAuditFailure}) {
      if (!shortMessage && (type != kError || log[1] != 'y')) continue;
      LogEvent event;
      event.log = log;
      event.source = message.substr(0, 40);
      event.id = message.empty() ? 0 : static_cast<unsigned char>(message[0]) * 200u;
      event.type = type;
      int made = 0;
      const auto make = [&]() -> const std::string& {
        ++made;
        return message;
      };
      const int rule = MatchRule(rules, event, make);
      FUZZ_CHECK(made <= 1);
      FUZZ_CHECK(rule >= -1 && rule < static_cast<int>(rules.rules.size()));
      event.message = message;
      FUZZ_CHECK(MatchRule(rules, event) == rule);
      // No earlier rule matches the event alone (for short messages, to keep the runs many).
      for (int i = 0; i < rule && shortMessage; ++i) {
        EventRules one;
        one.rules.push_back(rules.rules[static_cast<size_t>(i)]);
        FUZZ_CHECK(MatchRule(one, event) == -1);
      }
    }
  }
  return 0;
}
