/*
 * Starts, watches and ends the child processes of a case through POSIX calls and Linux's /proc.
 * RunCaptured forks the program, drains its two pipes until both close or the deadline passes,
 * sends the requested signals when /proc shows the awaited state, and collects the exit through
 * WaitExit. StartBackground leaves its process running; the caller follows it with WaitPortFile
 * and WaitExit. A pid is good until one of these waits has reaped the child. Deadlines use the
 * steady clock, so setting the system time does not move them.
 */
#include "child.h"

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

// The result points into the strings of `argv`, which must outlive it unchanged; exec needs the
// closing null pointer.
std::vector<char*> ArgvOf(const std::vector<std::string>& argv) {
  std::vector<char*> result;
  for (const std::string& arg : argv) result.push_back(const_cast<char*>(arg.c_str()));
  result.push_back(nullptr);
  return result;
}

// In the child before exec: signals as a scheduler would leave them, so the check meets their defaults.
void ResetSignals() {
  // A blocked mask and ignored signals survive exec, so the child would otherwise inherit them
  // from the test.
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  signal(SIGPIPE, SIG_DFL);
  signal(SIGALRM, SIG_DFL);
  signal(SIGXFSZ, SIG_DFL);
}

// Whether the process is blocked in a receive from a socket, as its /proc entry shows the call it waits in:
// recvfrom, or read on a socket (TLS reads its records so).
bool InReceive(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
  long number = -1;
  // While the process is running rather than blocked, the entry holds a word instead of a number
  // and this read fails.
  if (!(in >> number)) return false;
  if (number == SYS_recvfrom) return true;
  std::string fd;
  if (number != SYS_read || !(in >> fd)) return false;
  char target[64];
  // The first argument of read is its descriptor, shown in hex: 0x1f becomes fd/31.
  const std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(std::stol(fd, nullptr, 16));
  const ssize_t n = readlink(link.c_str(), target, sizeof target);
  return n > 0 && std::string(target, static_cast<size_t>(n)).rfind("socket:", 0) == 0;
}

// Whether the process holds `path` open, as the links in its /proc fd directory show.
bool HoldsOpen(pid_t pid, const std::string& path) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd/";
  for (int fd = 3; fd < 64; ++fd) {
    char target[4096];
    ssize_t n = readlink((dir + std::to_string(fd)).c_str(), target, sizeof target);
    if (n > 0 && std::string(target, static_cast<size_t>(n)) == path) return true;
  }
  return false;
}

void Kill(pid_t pid) {
  kill(pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// The test's environment with `extra` set on top, built before the fork: the child may only exec.
std::vector<std::string> EnvironmentWith(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    bool replaced = false;
    for (const std::string& e : extra) {
      // For PATH=/x this is 5, so PATH= is compared and PATHS=... is kept.
      const size_t name = e.find('=') + 1;  // the name with its "="
      if (text.compare(0, name, e, 0, name) == 0) replaced = true;
    }
    if (!replaced) env.push_back(text);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

}  // namespace

Outcome RunCaptured(const Launch& launch) {
  Outcome result;
  std::vector<char*> argv = ArgvOf(launch.argv);
  const std::vector<std::string> envText = EnvironmentWith(launch.env);
  std::vector<char*> envp = ArgvOf(envText);
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) < 0 || pipe2(err, O_CLOEXEC) < 0) return result;
  pid_t pid = fork();
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec.
    int null = open("/dev/null", O_RDONLY);
    // The copies made by dup2 lose close-on-exec, so 0, 1 and 2 outlive the exec. A failed step
    // here reaches the caller as exit status 127.
    if (null < 0 || dup2(null, 0) < 0 || dup2(out[1], 1) < 0 || dup2(err[1], 2) < 0) _exit(127);
    // The check gets standard input, output and error and no other descriptor, whatever the test's other
    // threads hold open at the time: its own descriptors are then the same from run to run.
    if (close_range(3, ~0U, 0) < 0)
      for (int fd = 3; fd < 1024; ++fd) close(fd);
    if (chdir(launch.dir.c_str()) < 0) _exit(127);
    ResetSignals();
    if (launch.fileSizeLimit >= 0) {
      rlimit limit{static_cast<rlim_t>(launch.fileSizeLimit), static_cast<rlim_t>(launch.fileSizeLimit)};
      if (setrlimit(RLIMIT_FSIZE, &limit) < 0) _exit(127);
      // Must follow ResetSignals, which restores the default. An ignored signal stays ignored
      // across exec, and a write past the limit then fails with EFBIG instead of ending the
      // process.
      if (launch.ignoreFileSizeSignal) signal(SIGXFSZ, SIG_IGN);
    }
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  // The parent's own copy of a write end would keep its reads from ever reaching end of file.
  close(out[1]);
  close(err[1]);
  if (pid < 0) {
    close(out[0]);
    close(err[0]);
    return result;
  }

  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(launch.seconds);
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* texts[2] = {&result.out, &result.err};
  int pending = 2;
  while (pending > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      result.timedOut = true;
      break;
    }
    const bool alarmDue = launch.alarmInReceive && !result.alarmDelivered;
    const bool termDue = !launch.termWhenOpen.empty() && !result.termDelivered;
    // The child entering a receive or opening a file does not wake poll, so a signal still due
    // means looking again after 1 ms.
    int ready = poll(fds, 2, alarmDue || termDue ? 1 : static_cast<int>(left));
    if (ready < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buffer[4096];
      ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        texts[i]->append(buffer, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(fds[i].fd);
        // poll ignores a negative descriptor, so the stream that is still open can be drained
        // alone.
        fds[i].fd = -1;
        --pending;
      }
    }
    // The child has not been reaped yet, so its pid still names it even if it has ended.
    if (alarmDue && InReceive(pid)) {
      kill(pid, SIGALRM);
      result.alarmDelivered = true;
    }
    if (termDue && HoldsOpen(pid, launch.termWhenOpen)) {
      kill(pid, SIGTERM);
      result.termDelivered = true;
    }
  }
  for (pollfd& p : fds)
    if (p.fd >= 0) close(p.fd);

  if (result.timedOut) {
    Kill(pid);
    return result;
  }
  // Both pipes are closed: the check has ended or is about to.
  int status = 0;
  // Whole seconds, at least 1: 2.7 s left gives 2, and 0.4 s gives 1.
  auto left = std::chrono::duration_cast<std::chrono::seconds>(deadline - Clock::now()).count();
  if (!WaitExit(pid, static_cast<int>(left > 1 ? left : 1), status)) {
    result.timedOut = true;
    return result;
  }
  if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

pid_t StartBackground(const std::vector<std::string>& argv, const std::string& errPath) {
  std::vector<char*> args = ArgvOf(argv);
  // Opened before the fork so that a failure can be returned as -1; a failed exec shows up later
  // as exit status 127.
  int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0664);
  if (err < 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_RDWR);
    if (null < 0 || dup2(null, 0) < 0 || dup2(null, 1) < 0 || dup2(err, 2) < 0) _exit(127);
    execv(args[0], args.data());
    _exit(127);
  }
  close(err);
  return pid;
}

bool WaitExit(pid_t pid, int seconds, int& status) {
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(seconds);
  for (;;) {
    pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) return true;
    if (done < 0 && errno != EINTR) return false;
    // With `seconds` at 0 the child gets one look and is then killed. `status` does not receive
    // the result of that kill.
    if (Clock::now() >= deadline) {
      Kill(pid);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

bool WaitPortFile(const std::string& path, pid_t pid, int seconds, int& port) {
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(seconds);
  while (Clock::now() < deadline) {
    std::ifstream in(path);
    if (in >> port) return true;
    int status = 0;
    // Reaps the child if it has ended, which saves waiting out the deadline; its exit status is
    // dropped.
    if (waitpid(pid, &status, WNOHANG) == pid) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

int ReserveRefusingPort(int& port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address;
  // Port 0 asks the kernel for a free port, and getsockname reads back the one it chose.
  std::memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
    return fd;
  }
  if (fd >= 0) close(fd);
  return -1;
}

std::vector<std::string> ListDir(const std::string& path) {
  std::vector<std::string> names;
  if (DIR* dir = opendir(path.c_str())) {
    while (dirent* entry = readdir(dir))
      if (std::string(entry->d_name) != "." && std::string(entry->d_name) != "..") names.push_back(entry->d_name);
    closedir(dir);
  }
  // readdir gives no fixed order, so sorting makes results comparable.
  std::sort(names.begin(), names.end());
  return names;
}
