/*
 * Cuts a text into lines and passes those that are neither blank nor # comments, trimmed, to the
 * caller's judge, stopping at the first complaint.
 */
#include "agent/text_lines.h"

std::string TrimBlanks(const std::string& text) {
  size_t begin = text.find_first_not_of(" \t");
  if (begin == std::string::npos) return "";
  return text.substr(begin, text.find_last_not_of(" \t") - begin + 1);
}

bool ForEachTextLine(const std::string& text, const LineJudge& judge, std::string& error) {
  if (text.compare(0, 2, "\xFF\xFE") == 0 || text.compare(0, 2, "\xFE\xFF") == 0) {
    error = "line 1: the file is in UTF-16; save it as UTF-8 or ANSI text";
    return false;
  }
  size_t from = text.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;  // the byte order mark Notepad writes
  // Skipped lines advance the number too, so errors match the file's own line count.
  for (int number = 1; from < text.size(); ++number) {
    size_t end = text.find('\n', from);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(from, end - from);
    // For "a\n" this gives 2, the size, so no empty last line follows.
    from = end + 1;
    // TrimBlanks leaves \r in place, so without this a blank CRLF line would reach judge.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::string where = "line " + std::to_string(number) + ": ";
    if (line.find('\0') != std::string::npos) {
      error = where + "holds a zero byte; the file must be text";
      return false;
    }
    line = TrimBlanks(line);
    if (line.empty() || line[0] == '#') continue;
    const std::string why = judge(number, line);
    if (!why.empty()) {
      error = where + why;
      return false;
    }
  }
  return true;
}
