// Child processes for the end-to-end cases: the check with its output captured, and the agent beside it.
#ifndef EVENTLOG_TESTS_E2E_CHILD_H_
#define EVENTLOG_TESTS_E2E_CHILD_H_

#include <sys/types.h>

#include <string>
#include <vector>

/// How to start the check and what to do to it while it runs.
struct Launch {
  std::vector<std::string> argv;  ///< program path first
  std::string dir;                ///< working directory
  long long fileSizeLimit = -1;   ///< RLIMIT_FSIZE in bytes, or -1 for none
  bool ignoreFileSizeSignal = true;  ///< SIGXFSZ ignored under that limit, else at its default
  bool alarmInReceive = false;    ///< send SIGALRM once the child is blocked in its receive
  std::string termWhenOpen;       ///< if set, send SIGTERM once the child holds this file open
  int seconds = 20;               ///< killed, and reported as timed out, after this long
  std::vector<std::string> env;   ///< NAME=VALUE entries set on top of the test's own environment
};

/// What a finished check left behind.
struct Outcome {
  std::string out;              ///< everything on its standard output
  std::string err;              ///< everything on its standard error
  int status = -1;              ///< exit status, or -1 if it did not exit normally
  int signal = 0;               ///< the signal that ended it, if one did
  bool timedOut = false;        ///< it was killed for running too long
  bool alarmDelivered = false;  ///< SIGALRM was sent while it was blocked in its receive
  bool termDelivered = false;   ///< SIGTERM was sent while it held the file open
};

/// Runs the check with standard output and error captured through pipes, within a bounded time.
Outcome RunCaptured(const Launch& launch);

/// Starts a program in the background, standard output discarded, standard error into `errPath`; -1 on failure.
pid_t StartBackground(const std::vector<std::string>& argv, const std::string& errPath);

/// Waits up to `seconds` for `pid` to end; past that it is killed and the result is false.
bool WaitExit(pid_t pid, int seconds, int& status);

/// Waits up to `seconds` for the port number that `pid` writes to `path`; false if it ends first or never writes.
bool WaitPortFile(const std::string& path, pid_t pid, int seconds, int& port);

/// Binds a loopback port without listening on it, so connects to it are refused and no other test takes it;
/// returns the socket to close afterwards (or -1) and the port in `port`.
int ReserveRefusingPort(int& port);

/// The names in a directory but "." and "..", sorted; none if it cannot be read.
std::vector<std::string> ListDir(const std::string& path);

#endif  // EVENTLOG_TESTS_E2E_CHILD_H_
