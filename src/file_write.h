// Writing every byte to a file: the page's bytes, for the renderer and the history carry-over, and the status line.
#ifndef EVENTLOG_FILE_WRITE_H_
#define EVENTLOG_FILE_WRITE_H_

#include <cstddef>
#include <string>

/// Sends every byte to the file; false on a write error, with errno set (a short write is continued).
bool WriteAll(int fd, const char* data, size_t size);

/// Starts writing the file's dirty pages to the disk without waiting for them.
void StartWriteback(int fd);

/// The system's error text for errno, as a failed write of the page reports it.
std::string ErrnoText();

#endif  // EVENTLOG_FILE_WRITE_H_
