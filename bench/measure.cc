// measure RESULT CMD [ARG...] [--then CMD [ARG...]]...: runs the commands one after the other (stopping at
// the first that fails, as "&&" does) and writes "MICROSECONDS PEAK_RSS_KIB STATUS" to the file RESULT:
// the wall time from the first start to the last exit, the largest peak resident memory among them, and
// the last exit status (128 + the signal number for a command killed by a signal). A command still
// running after 300 seconds is killed, so that a broken run cannot hang the benchmark.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

pid_t running = 0;

void KillRunning(int) {
  if (running > 0) kill(running, SIGKILL);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: measure RESULT CMD [ARG...] [--then CMD [ARG...]]...\n");
    return 2;
  }
  std::vector<std::vector<char*>> commands(1);
  for (int i = 2; i < argc; ++i) {
    if (std::strcmp(argv[i], "--then") == 0)
      commands.emplace_back();
    else
      commands.back().push_back(argv[i]);
  }
  signal(SIGALRM, KillRunning);
  long peak = 0;
  int status = 0;
  auto start = std::chrono::steady_clock::now();
  for (std::vector<char*>& command : commands) {
    if (command.empty()) continue;
    command.push_back(nullptr);
    pid_t pid = fork();
    if (pid < 0) return 2;
    if (pid == 0) {
      execvp(command[0], command.data());
      _exit(127);
    }
    running = pid;
    alarm(300);
    int raw = 0;
    rusage usage;
    pid_t waited;
    while ((waited = wait4(pid, &raw, 0, &usage)) < 0 && errno == EINTR) {
    }
    alarm(0);
    running = 0;
    if (waited != pid) return 2;
    if (usage.ru_maxrss > peak) peak = usage.ru_maxrss;
    status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    if (status != 0) break;
  }
  auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
  std::FILE* out = std::fopen(argv[1], "w");
  if (out == nullptr) return 2;
  std::fprintf(out, "%lld %ld %d\n", static_cast<long long>(micros), peak, status);
  return std::fclose(out) == 0 ? 0 : 2;
}
