// What the harnesses share: a hard check and somewhere for the check's printed lines to go.
#ifndef EVENTLOG_FUZZ_FUZZ_CHECK_H_
#define EVENTLOG_FUZZ_FUZZ_CHECK_H_

#include <cstdio>
#include <cstdlib>
#include <streambuf>

/// Reports a broken promise of the code under test and aborts, so that libFuzzer keeps the input.
#define FUZZ_CHECK(condition) \
  do { \
    if (!(condition)) FuzzFail(#condition, __FILE__, __LINE__); \
  } while (0)

/// Prints which check failed on standard error and aborts.
[[noreturn]] inline void FuzzFail(const char* what, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, what);
  std::abort();
}

/// A stream buffer that takes every byte and keeps none, for output nobody reads.
class NullBuffer : public std::streambuf {
 protected:
  int_type overflow(int_type c) override { return traits_type::not_eof(c); }
  std::streamsize xsputn(const char*, std::streamsize count) override { return count; }
};

#endif  // EVENTLOG_FUZZ_FUZZ_CHECK_H_
