// The earlier runs on the page, carried over beneath the newest one within the history budget.
#ifndef EVENTLOG_HISTORY_H_
#define EVENTLOG_HISTORY_H_

#include <cstdint>
#include <string>

/// Copies the earlier runs of the previous page `in` to `out` within `budget` bytes, then the closing lines
/// where due; false with the system's error text in `error` if a read or write fails.
bool CarryHistory(int in, int out, int64_t budget, std::string& error);

#endif  // EVENTLOG_HISTORY_H_
