/*
 * Turns an event's UTF-16 strings and message template into one line of UTF-8 text. EventMessage
 * drives the rest: it expands the template, falls back to the joined insertion strings when that
 * gives nothing, and ends with a fixed text naming the event id. ExpandMessage walks the template
 * and hands each insert to ReplaceParameters; both resolve %%N through PutParameter, which calls
 * ExpandMessage once more without a lookup, so the recursion ends there. Expansion comes before
 * FitMessage, because escapes and inserts can bring in the line breaks that FitMessage removes. No
 * state is kept between calls.
 */
#include "agent/message_text.h"

namespace {

// Appends one code point as one to four bytes, so 0x20AC becomes E2 82 AC. It does not check for
// surrogates; Utf8FromUtf16 replaces unpaired ones before calling.
void PutUtf8(std::string& out, uint32_t code) {
  if (code < 0x80) {
    out.push_back(static_cast<char>(code));
  } else if (code < 0x800) {
    out.push_back(static_cast<char>(0xC0 | code >> 6));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else if (code < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | code >> 12));
    out.push_back(static_cast<char>(0x80 | (code >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | code >> 18));
    out.push_back(static_cast<char>(0x80 | (code >> 12 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  }
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Reads the decimal number of a parameter (%%N) at `at`, at most 9 digits so that it fits 32 bits; the
// position after it in `at`. False when no digit is there.
bool ParameterNumber(const std::string& text, size_t& at, uint32_t& id) {
  // On failure `at` stays where it was, and callers rely on that. A tenth digit is left as plain
  // text: "%%1234567890" is parameter 123456789 followed by "0".
  size_t end = at;
  id = 0;
  while (end < text.size() && end - at < 9 && IsDigit(text[end])) id = id * 10 + static_cast<uint32_t>(text[end++] - '0');
  if (end == at) return false;
  at = end;
  return true;
}

// Appends parameter `id`'s text, or "%%N" itself when there is none. Its own escapes are expanded, with
// no inserts and no further parameters, so that a parameter cannot name itself.
void PutParameter(std::string& out, uint32_t id, const std::string& digits, const ParameterLookup& lookup) {
  std::string text;
  // An empty lookup counts as not found, which is how the nested expansion leaves a %%N inside a
  // parameter's text visible.
  if (lookup && lookup(id, text)) {
    out += ExpandMessage(text, {}, nullptr);
  } else {
    out += "%%";
    out += digits;
  }
}

// Cuts `text` to at most `size` bytes without splitting a UTF-8 sequence.
void CutUtf8(std::string& text, size_t size) {
  // This return also keeps text[size] in range below. That byte is the first one dropped: if it is
  // a continuation byte, the cut moves back to its lead byte, so the whole character goes.
  if (text.size() <= size) return;
  while (size > 0 && (static_cast<unsigned char>(text[size]) & 0xC0) == 0x80) --size;
  text.resize(size);
}

}  // namespace

void CutMessage(std::string& text) {
  if (text.size() <= kMaxMessage) return;
  CutUtf8(text, kMaxMessage);
  text += " [cut]";
}

std::u16string Utf16FromUtf8(const std::string& text) {
  std::u16string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // The sequence's length and the least code it may stand for (shorter forms are malformed).
    const size_t n = c < 0x80 ? 1 : c >= 0xC2 && c < 0xE0 ? 2 : c >= 0xE0 && c < 0xF0 ? 3 : c >= 0xF0 && c < 0xF5 ? 4 : 0;
    uint32_t code = n == 1 ? c : n == 0 ? 0 : c & (0x7F >> n);
    size_t k = 1;
    // Stops at the first byte that is not a continuation, leaving k as the number of bytes that
    // belonged together.
    for (; n > 1 && k < n && i + k < text.size(); ++k) {
      const unsigned char d = static_cast<unsigned char>(text[i + k]);
      if ((d & 0xC0) != 0x80) break;
      code = code << 6 | (d & 0x3F);
    }
    // Two-byte forms need no minimum, since the lead bytes C0 and C1 are already refused above.
    const uint32_t least = n == 3 ? 0x800 : n == 4 ? 0x10000 : 0;
    if (n == 0 || k < n || code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
      out.push_back(u'\uFFFD');
      // Skips only the bytes consumed, so E2 82 41 gives one U+FFFD and then "A".
      i += n == 0 ? 1 : k;
      continue;
    }
    if (code >= 0x10000) {
      out.push_back(static_cast<char16_t>(0xD800 + ((code - 0x10000) >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + ((code - 0x10000) & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(code));
    }
    i += n;
  }
  return out;
}

std::string Utf8FromUtf16(const std::u16string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    uint32_t unit = text[i];
    // A high surrogate counts only with a low one right after it: D83D DE00 gives 0x10000 + 0xF400
    // + 0x200 = 0x1F600. The ++i consumes the second unit.
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      PutUtf8(out, 0x10000 + ((unit - 0xD800) << 10) + (text[++i] - 0xDC00));
    } else if (unit >= 0xD800 && unit <= 0xDFFF) {
      PutUtf8(out, 0xFFFD);
    } else {
      PutUtf8(out, unit);
    }
  }
  return out;
}

std::string ReplaceParameters(const std::string& text, const ParameterLookup& lookup) {
  std::string out;
  size_t from = 0;
  for (size_t at = text.find("%%"); at != std::string::npos; at = text.find("%%", from)) {
    size_t end = at + 2;
    uint32_t id;
    if (!ParameterNumber(text, end, id)) {
      // "%%" without a number is copied as it stands, and the search resumes after it.
      out.append(text, from, end - from);
      from = end;
      continue;
    }
    out.append(text, from, at - from);
    // The digits are passed as written, so an unknown "%%007" keeps its zeros.
    PutParameter(out, id, text.substr(at + 2, end - at - 2), lookup);
    from = end;
    if (out.size() > kMaxMessage) break;
  }
  if (from < text.size() && out.size() <= kMaxMessage) out.append(text, from, std::string::npos);
  CutMessage(out);
  return out;
}

std::string ExpandMessage(const std::string& pattern, const std::vector<std::string>& strings,
                          const ParameterLookup& lookup) {
  std::string out;
  size_t at = 0;
  // Checking the size on each pass stops a template that repeats a long insert soon after the
  // limit; CutMessage then trims the excess.
  while (at < pattern.size() && out.size() <= kMaxMessage) {
    const size_t percent = pattern.find('%', at);
    if (percent == std::string::npos) {
      out.append(pattern, at, std::string::npos);
      break;
    }
    out.append(pattern, at, percent - at);
    at = percent + 1;
    if (at == pattern.size()) {  // a lone "%" at the end
      out.push_back('%');
      break;
    }
    const char c = pattern[at++];
    if (c >= '1' && c <= '9') {
      size_t index = static_cast<size_t>(c - '0');
      // At most two digits are taken: "%123" is insert 12 followed by "3".
      if (at < pattern.size() && IsDigit(pattern[at])) index = index * 10 + static_cast<size_t>(pattern[at++] - '0');
      // A printf format applies to arguments of other types; the record's inserts are all strings.
      if (at < pattern.size() && pattern[at] == '!') {
        const size_t close = pattern.find('!', at + 1);
        // Without a closing "!" the first one stays in the text as an ordinary character.
        if (close != std::string::npos) at = close + 1;
      }
      if (index <= strings.size()) {
        // The insert goes straight to the output and is not scanned as a template, so a "%n" or
        // "%1" inside it stays literal; only its %%N are filled in. The index is at least 1 here,
        // as the first digit is never 0.
        out += ReplaceParameters(strings[index - 1], lookup);
      } else {
        out += '%';
        out += std::to_string(index);
      }
      continue;
    }
    switch (c) {
      case '%': {
        size_t end = at;
        uint32_t id;
        if (ParameterNumber(pattern, end, id)) {
          PutParameter(out, id, pattern.substr(at, end - at), lookup);
          at = end;
        } else {
          out.push_back('%');
        }
        break;
      }
      // Moving to the end of the template ends the loop, dropping whatever follows "%0".
      case '0': at = pattern.size(); break;
      case 'n': out += "\r\n"; break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'b': out.push_back(' '); break;
      default: out.push_back(c);  // "%.", "%!" and any other character stand for themselves
    }
  }
  CutMessage(out);
  return out;
}

std::string FitMessage(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  size_t at = 0;
  while (at < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[at]);
    // Bytes from 0x80 up pass through here, which leaves multi-byte UTF-8 characters whole.
    if (c != ' ' && c >= 0x20 && c != 0x7F) {
      out.push_back(static_cast<char>(c));
      ++at;
      continue;
    }
    // A run of blanks and control characters: kept when it is blanks only, else one blank.
    size_t end = at;
    bool control = false;
    while (end < text.size()) {
      const unsigned char d = static_cast<unsigned char>(text[end]);
      if (d != ' ' && d >= 0x20 && d != 0x7F) break;
      control = control || d != ' ';
      ++end;
    }
    // The run starts the text when `at` is 0 and finishes it when `end` reaches the size. In
    // between, "a\r\n  b" becomes "a b", while the two blanks of "a  b" stay.
    if (at > 0 && end < text.size()) {  // blanks at either end are dropped
      if (control) {
        out.push_back(' ');
      } else {
        out.append(text, at, end - at);
      }
    }
    at = end;
  }
  return out;
}

std::string EventMessage(const std::string* pattern, const std::vector<std::string>& strings,
                         const ParameterLookup& lookup, uint32_t shownId) {
  if (pattern) {
    std::string text = FitMessage(ExpandMessage(*pattern, strings, lookup));
    // A template that expands to nothing but blanks or control characters is treated like a
    // missing one.
    if (!text.empty()) return text;
  }
  std::string joined;
  for (const std::string& insert : strings) {
    std::string text = FitMessage(ReplaceParameters(insert, lookup));
    // Empty strings add no separator: "a", "" and "b" give "a, b".
    if (text.empty()) continue;
    if (!joined.empty()) joined += ", ";
    joined += text;
    if (joined.size() > kMaxMessage) break;
  }
  CutMessage(joined);
  if (!joined.empty()) return joined;
  return "(no message text for event id " + std::to_string(shownId) + ")";
}
