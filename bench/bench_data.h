// Replies and pages of a chosen size for the benchmarks.
#ifndef EVENTLOG_BENCH_DATA_H_
#define EVENTLOG_BENCH_DATA_H_

#include <cstddef>
#include <string>

/// A reply payload of exactly `bytes` bytes (given room for its head): cname, stat=`verdict`, then event
/// records of about 200 bytes with wrapped messages and characters to escape, then ";;".
std::string MakeReply(size_t bytes, const std::string& verdict);

/// The reply framed as the agent sends a long reply: "nbytes=N;" with N = payload length + 20.
std::string FrameReply(const std::string& payload);

/// Writes a previous page of exactly `bytes` bytes to `path` as the check leaves it: head, blocks of
/// earlier runs, closing lines; false if the file cannot be written.
bool WritePage(const std::string& path, size_t bytes);

#endif  // EVENTLOG_BENCH_DATA_H_
