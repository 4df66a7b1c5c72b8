/*
 * Turns the text of a case file into named sections of exact bytes. ReadCase splits the file into
 * lines; a header line selects the section to fill, and the lines after it go through DecodeLine,
 * which appends to that section's bytes. Decode serves both a whole line and the inside of a
 * repeat, calling itself for the latter. A failure returns false with its reason in `error`, and
 * what was decoded before it stays in the output.
 */
#include "case_file.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>
#include <vector>

namespace {

// The longest text a repeat may produce; a typo in a count must not eat the machine's memory.
const size_t kMaxRepeat = 64u << 20;

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes from `i` to the end of the line, or to the "}" that closes a repeat when `inRepeat`.
bool Decode(const std::string& line, size_t& i, bool inRepeat, std::string& out, bool& joined, std::string& error) {
  while (i < line.size()) {
    char c = line[i];
    // Outside a repeat an unescaped } is plain text. Stepping past it here lets the caller carry
    // on right after the repeat.
    if (inRepeat && c == '}') {
      ++i;
      return true;
    }
    ++i;
    if (c != '\\') {
      out += c;
      continue;
    }
    // A backslash at the end of the line joins it to the next; inside a repeat it leads to the
    // missing } error instead.
    if (i == line.size()) {
      if (inRepeat) break;
      joined = true;
      return true;
    }
    char e = line[i++];
    switch (e) {
      case '\\': out += '\\'; break;
      case '}': out += '}'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case '0': out += '\0'; break;
      case 'x': {
        // A digit past the end of the line counts as -1, so \x4 at the end fails, while \x41 gives
        // 4 * 16 + 1 = 65.
        int high = i < line.size() ? HexDigit(line[i]) : -1;
        int low = i + 1 < line.size() ? HexDigit(line[i + 1]) : -1;
        if (high < 0 || low < 0) return error = "\\x needs two hex digits", false;
        out += static_cast<char>(high * 16 + low);
        i += 2;
        break;
      }
      case '{': {
        size_t digits = i;
        while (i < line.size() && line[i] >= '0' && line[i] <= '9') ++i;
        if (i == digits || i == line.size() || line[i] != ':') return error = "\\{ needs a count and ':'", false;
        unsigned long count = std::strtoul(line.substr(digits, i - digits).c_str(), nullptr, 10);
        ++i;
        std::string piece;
        bool unused = false;
        // `i` is shared with the nested call, so \{2:a\{3:b}} decodes the inner repeat first and
        // yields abbbabbb.
        if (!Decode(line, i, true, piece, unused, error)) return false;
        // Dividing keeps the test from overflowing as count * size could: a 2-byte piece may
        // repeat 33554432 times. The empty check also prevents a division by zero.
        if (!piece.empty() && count > kMaxRepeat / piece.size()) return error = "repeat too long", false;
        for (unsigned long k = 0; k < count; ++k) out += piece;
        break;
      }
      default:
        return error = std::string("unknown escape \\") + e, false;
    }
  }
  if (inRepeat) return error = "\\{ without its closing }", false;
  return true;
}

// The sections a case may hold, with the markers each allows ("" for content).
const std::map<std::string, std::set<std::string>>& Known() {
  static const std::map<std::string, std::set<std::string>> known = {
      {"description", {""}}, {"config", {"", "missing", "directory", "symlink-loop"}},
      {"passwd", {"", "missing", "directory", "symlink-loop"}}, {"oldpage", {""}}, {"setup", {""}},
      {"agent", {""}}, {"reply", {""}}, {"args", {""}}, {"stdout", {""}}, {"status", {""}},
      {"request", {""}}, {"acks", {""}}, {"page", {""}}, {"agent-stderr", {""}},
  };
  return known;
}

}  // namespace

const Section* Case::Find(const std::string& name) const {
  auto it = sections.find(name);
  return it == sections.end() ? nullptr : &it->second;
}

// Appends to `out` without clearing it, which lets joined lines build up in one section.
bool DecodeLine(const std::string& line, std::string& out, bool& joined, std::string& error) {
  size_t i = 0;
  joined = false;
  return Decode(line, i, false, out, joined, error);
}

bool ReadCase(const std::string& path, Case& result, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return error = "cannot read " + path, false;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> lines;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }

  Section* current = nullptr;
  for (size_t n = 0; n < lines.size(); ++n) {
    const std::string& line = lines[n];
    std::string where = path + ":" + std::to_string(n + 1) + ": ";
    // Content that starts with these three characters needs an escape, such as \x40@ followed by
    // the space.
    if (line.compare(0, 3, "@@ ") == 0) {
      std::string rest = line.substr(3);
      size_t space = rest.find(' ');
      std::string name = rest.substr(0, space);
      std::string marker = space == std::string::npos ? "" : rest.substr(space + 1);
      auto known = Known().find(name);
      if (known == Known().end()) return error = where + "unknown section " + name, false;
      if (!known->second.count(marker)) return error = where + "section " + name + " has no marker " + marker, false;
      if (result.sections.count(name)) return error = where + "second section " + name, false;
      // Map entries stay in place as others are added, so this pointer holds until the next header
      // replaces it.
      current = &result.sections[name];
      current->marker = marker;
      continue;
    }
    if (current == nullptr) {
      if (!line.empty() && line[0] != '#') return error = where + "text before the first section", false;
      continue;
    }
    if (!current->marker.empty()) return error = where + "a section with a marker holds no text", false;
    bool joined = false;
    std::string problem;
    if (!DecodeLine(line, current->bytes, joined, problem)) return error = where + problem, false;
    if (!joined) current->bytes += '\n';
  }

  // The test reads these four sections without a null check, so their presence is settled here.
  for (const char* name : {"description", "args", "stdout", "status"})
    if (!result.Find(name)) return error = path + ": no section " + name, false;
  const std::string& description = result.sections["description"].bytes;
  if (description.empty() || description.find('\n') != description.size() - 1)
    return error = path + ": the description is one line", false;
  return true;
}
