// The check's output: the lines it prints on standard output.
#ifndef EVENTLOG_STATUS_LINE_H_
#define EVENTLOG_STATUS_LINE_H_

#include <string>

/// Prints one line on standard output and flushes it at once.
void PrintLine(const std::string& text);

#endif  // EVENTLOG_STATUS_LINE_H_
