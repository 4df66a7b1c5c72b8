// Replies and pages of a chosen size for the benchmarks.
#ifndef EVENTLOG_BENCH_DATA_H_
#define EVENTLOG_BENCH_DATA_H_

#include <cstddef>
#include <string>

/// A reply payload of exactly `bytes` bytes (given room for its head): cname, stat=`verdict`, then event
/// records of about 200 bytes with wrapped messages and characters to escape, then ";;".
std::string MakeReply(size_t bytes, const std::string& verdict);

/// The reply shapes an attacker would send, each a warning reply of exactly `bytes` bytes: "words" (one
/// message of plain words), "plain" (one message without a space or a byte to escape), "amp", "lt",
/// "quot" (a computer name and a message made only of that character), "cname", "src", "id", "cnt"
/// (one field's value of plain words filling the reply), "fields" (empty records, each field a line of the
/// page: the most page per byte of reply).
extern const char* const kReplyShapes[10];

/// A reply of the shape named `shape` (one of kReplyShapes); empty for an unknown name.
std::string MakeShapedReply(const std::string& shape, size_t bytes);

/// The reply framed as the agent sends a long reply: "nbytes=N;" with N = payload length + 20.
std::string FrameReply(const std::string& payload);

/// Writes a previous page of exactly `bytes` bytes to `path` as the check leaves it: head, blocks of
/// earlier runs, closing lines; false if the file cannot be written.
bool WritePage(const std::string& path, size_t bytes);

#endif  // EVENTLOG_BENCH_DATA_H_
