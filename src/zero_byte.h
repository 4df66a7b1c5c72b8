// Texts from the agent and the password file end at their first zero byte: nothing after it counts.
#ifndef EVENTLOG_ZERO_BYTE_H_
#define EVENTLOG_ZERO_BYTE_H_

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

/// `text` as its readers see it: up to its first zero byte.
inline std::string_view BeforeZero(const std::string& text) {
  return std::string_view(text.data(), std::min(text.size(), std::strlen(text.c_str())));
}

/// Cuts `text` at its first zero byte, in place.
inline std::string& CutAtZero(std::string& text) {
  size_t zero = text.find('\0');
  if (zero != std::string::npos) text.resize(zero);
  return text;
}

#endif  // EVENTLOG_ZERO_BYTE_H_
