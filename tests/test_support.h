// Helpers shared by the unit tests: scratch directories and files, and waiting for a thread to block.
#ifndef EVENTLOG_TESTS_TEST_SUPPORT_H_
#define EVENTLOG_TESTS_TEST_SUPPORT_H_

#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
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

/// The calling thread's id, as /proc names it.
/// Everything in file `fd`, read from its start.
inline std::string ReadAll(int fd) {
  lseek(fd, 0, SEEK_SET);
  std::string out;
  char buffer[65536];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<size_t>(n));
  return out;
}

/// The calling thread's id.
inline pid_t ThreadId() { return static_cast<pid_t>(syscall(SYS_gettid)); }

/// Waits at most `seconds` until thread `tid` of this process sits blocked in system call `nr`.
inline bool WaitForSyscall(pid_t tid, long nr, double seconds = 10) {
  const std::string path = "/proc/self/task/" + std::to_string(tid) + "/syscall";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream in(path);
    long current = -2;
    if (in >> current && current == nr) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

#endif  // EVENTLOG_TESTS_TEST_SUPPORT_H_
