// The plain wildcard matcher that the rules' linear one is checked against, by the unit tests and the fuzzer:
// exponential in the worst case, so only for small inputs.
#ifndef EVENTLOG_TESTS_AGENT_WILDCARD_REFERENCE_H_
#define EVENTLOG_TESTS_AGENT_WILDCARD_REFERENCE_H_

#include <cstddef>
#include <string>
#include <vector>

// The characters of a text, as the matcher reads them: a lead byte with the continuation bytes it announces,
// else one byte; ASCII letters in lower case.
inline std::vector<std::string> Characters(const std::string& text) {
  std::vector<std::string> out;
  for (size_t at = 0; at < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[at]);
    size_t n = c >= 0xF8 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    if (n > text.size() - at) n = 1;
    for (size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(text[at + k]) & 0xC0) != 0x80) n = 1;
    std::string ch = text.substr(at, n);
    if (n == 1 && c >= 'A' && c <= 'Z') ch[0] = static_cast<char>(c - 'A' + 'a');
    out.push_back(ch);
    at += n;
  }
  return out;
}

// The plain recursive matcher, exponential in the worst case, as the reference for small inputs.
inline bool Reference(const std::vector<std::string>& p, size_t i, const std::vector<std::string>& t, size_t j) {
  if (i == p.size()) return j == t.size();
  if (p[i] == "*") {
    for (size_t k = j; k <= t.size(); ++k)
      if (Reference(p, i + 1, t, k)) return true;
    return false;
  }
  return j < t.size() && (p[i] == "?" || p[i] == t[j]) && Reference(p, i + 1, t, j + 1);
}

#endif  // EVENTLOG_TESTS_AGENT_WILDCARD_REFERENCE_H_
