// The lines of the agent's text files (agent.conf, rules.conf) as an administrator writes them, with
// Notepad most likely: UTF-8 or ANSI with an optional byte order mark, CR LF or LF, blank lines and "#"
// comments. Each reader judges its own lines; mistakes are named by their line.
#ifndef EVENTLOG_AGENT_TEXT_LINES_H_
#define EVENTLOG_AGENT_TEXT_LINES_H_

#include <functional>
#include <string>

/// `text` without blanks (spaces, tabs) at either end.
std::string TrimBlanks(const std::string& text);

/// Judges one line: its number and its text, blanks trimmed; the reason it is wrong, or empty.
using LineJudge = std::function<std::string(int number, const std::string& line)>;

/// Hands each line of `text` that is neither blank nor a comment to `judge`, in order, until one is wrong;
/// false with "line N: reason" in `error`. A UTF-16 file and a line holding a zero byte are refused as such.
bool ForEachTextLine(const std::string& text, const LineJudge& judge, std::string& error);

#endif  // EVENTLOG_AGENT_TEXT_LINES_H_
