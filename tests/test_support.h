// Helpers shared by the unit tests: scratch directories and files, pipes, the alarm, and waiting for a thread
// to block.
#ifndef EVENTLOG_TESTS_TEST_SUPPORT_H_
#define EVENTLOG_TESTS_TEST_SUPPORT_H_

#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

/// A fresh directory under the temporary directory, removed with its content when the test ends.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "eventlog-test.XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  /// The directory's path.
  const std::string& path() const { return path_; }

  /// The path of `name` inside the directory.
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

/// Writes `data` to `path`, replacing what was there.
inline void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
  if (!out.flush()) throw std::runtime_error("cannot write " + path);
}

/// The whole content of `path`, or "(unreadable)" when it cannot be opened.
inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "(unreadable)";
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

/// Everything in file `fd`, read from its start.
inline std::string ReadAll(int fd) {
  lseek(fd, 0, SEEK_SET);
  std::string out;
  char buffer[65536];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<size_t>(n));
  return out;
}

/// The calling thread's id, as /proc names it.
inline pid_t ThreadId() { return static_cast<pid_t>(syscall(SYS_gettid)); }

/// Waits at most `seconds` until thread `tid` of this process sits blocked in one of the system calls
/// `calls`; returns that call, or -1 when the time is up.
/// A thread that is only passing through a call, or was preempted in it, is not taken for blocked there: the
/// thread must be asleep in the same call at two looks 5 ms apart.
inline long WaitForSyscallIn(pid_t tid, std::initializer_list<long> calls, double seconds = 10) {
  const std::string task = "/proc/self/task/" + std::to_string(tid);
  // The call the thread is in while asleep (state S or D in its stat), else -2.
  auto asleepIn = [&task]() {
    std::ifstream stat(task + "/stat");
    std::string line;
    std::getline(stat, line);
    const size_t end = line.rfind(')');  // the state follows the command's name in parentheses
    if (end == std::string::npos || end + 2 >= line.size() || (line[end + 2] != 'S' && line[end + 2] != 'D'))
      return -2L;
    std::ifstream in(task + "/syscall");
    long current = -2;
    return in >> current ? current : -2L;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    const long current = asleepIn();
    if (std::find(calls.begin(), calls.end(), current) != calls.end()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      if (asleepIn() == current) return current;
      continue;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return -1;
}

/// Waits at most `seconds` until thread `tid` of this process sits blocked in system call `nr`.
inline bool WaitForSyscall(pid_t tid, long nr, double seconds = 10) { return WaitForSyscallIn(tid, {nr}, seconds) == nr; }

/// The seconds left on this process's alarm, which goes on as it was.
inline unsigned AlarmLeft() {
  unsigned left = alarm(0);
  alarm(left);
  return left;
}

/// Reads everything from a pipe's read end on a thread of its own, as a file would receive it.
struct PipeReader {
  int fds[2] = {-1, -1};
  std::string got;
  std::thread reader;
  /// Makes the pipe and starts reading; false when there is no pipe.
  bool Start() {
    if (pipe(fds) != 0) return false;
    reader = std::thread([this] {
      char buffer[65536];
      for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) got.append(buffer, static_cast<size_t>(n));
    });
    return true;
  }
  /// Closes the write end and returns all that was read.
  std::string Finish() {
    close(fds[1]);
    reader.join();
    close(fds[0]);
    return got;
  }
};

#endif  // EVENTLOG_TESTS_TEST_SUPPORT_H_
