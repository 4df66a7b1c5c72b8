// Message text on arbitrary templates and insertion strings: expanding must never read past the strings
// the record has, whatever the template names; the result stays within its limit, and the message put on
// the page is one line, never empty. Arbitrary UTF-16 must give valid UTF-8.
//
// The input: a byte with the number of strings, then the template and the strings, each ended by a zero
// byte (the last one may lack it).
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "agent/message_text.h"

namespace {

// Whether `text` is valid UTF-8 with no surrogates and nothing beyond U+10FFFF.
bool ValidUtf8(const std::string& text) {
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    size_t n = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    if (n == 0 || i + n > text.size()) return false;
    uint32_t code = n == 1 ? c : c & (0xFF >> (n + 1));
    for (size_t k = 1; k < n; ++k) {
      const unsigned char d = static_cast<unsigned char>(text[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      code = code << 6 | (d & 0x3F);
    }
    static const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < least[n] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    i += n;
  }
  return true;
}

bool Parameters(uint32_t id, std::string& text) {
  if (id % 2 == 1) return false;
  text = "param%1%%" + std::to_string(id) + "%n";
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t count = data[0] % 8;
  std::vector<std::string> parts;
  std::string part;
  for (size_t i = 1; i < size; ++i) {
    if (data[i] == 0) {
      parts.push_back(part);
      part.clear();
    } else {
      part.push_back(static_cast<char>(data[i]));
    }
  }
  parts.push_back(part);
  const std::string pattern = parts[0];
  // Exactly `count` strings (fewer when the input holds fewer), in a vector of exactly that size.
  std::vector<std::string> strings(parts.begin() + 1, parts.begin() + 1 + std::min(count, parts.size() - 1));
  strings.shrink_to_fit();

  const std::string expanded = ExpandMessage(pattern, strings, Parameters);
  FUZZ_CHECK(expanded.size() <= kMaxMessage + 6);
  if (pattern.find('%') == std::string::npos && pattern.size() <= kMaxMessage) FUZZ_CHECK(expanded == pattern);

  for (const std::string* p : {&pattern, static_cast<const std::string*>(nullptr)}) {
    const std::string message = EventMessage(p, strings, Parameters, 1480);
    FUZZ_CHECK(!message.empty());
    FUZZ_CHECK(message.front() != ' ' && message.back() != ' ');
    for (char c : message) FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20 && c != 0x7F);
  }

  std::u16string wide;
  for (size_t i = 0; i + 1 < size; i += 2) wide.push_back(static_cast<char16_t>(data[i] | data[i + 1] << 8));
  FUZZ_CHECK(ValidUtf8(Utf8FromUtf16(wide)));
  return 0;
}
