// launch N SECONDS RESULT OUTDIR CMD [ARG...]: starts N copies of a command at the same moment and times
// each. Every "{}" in an argument becomes the copy's number (1 to N). All N children are forked first and
// wait on one pipe; closing its write end releases them together, and each child then reads the clock and
// execs the command, its standard output going to OUTDIR/NUMBER.out and its standard error to
// OUTDIR/NUMBER.err. RESULT gets one line per child, "NUMBER START END STATUS": start (read by the child
// when released) and end (read when the child is reaped) in microseconds of CLOCK_MONOTONIC since the
// release, and the exit status: 128 + the signal number for a child ended by a signal, 127 when the
// command could not be started (the reason in its .err file), 126 when its output files could not be
// made. Children still running SECONDS after the release are killed with SIGKILL; the exit status is
// then 1, else 0; 2 for a failure of the launcher itself.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

int64_t NowMicroseconds() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
}

// Every "{}" in `text` replaced by `number`.
std::string WithNumber(const std::string& text, int number) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text.compare(i, 2, "{}") == 0) {
      out += std::to_string(number);
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

volatile sig_atomic_t expired = 0;

void Expire(int) { expired = 1; }

// The child: its output files, the wait on the pipe, the clock, the command. Never returns.
[[noreturn]] void RunChild(int number, int barrier, volatile int64_t* start, const std::string& outDir,
                           char** command) {
  std::string out = outDir + "/" + std::to_string(number);
  int fdOut = open((out + ".out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  int fdErr = open((out + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fdOut < 0 || fdErr < 0 || dup2(fdOut, 1) < 0 || dup2(fdErr, 2) < 0) _exit(126);
  close(fdOut);
  close(fdErr);
  std::vector<std::string> args;
  for (char** a = command; *a; ++a) args.push_back(WithNumber(*a, number));
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  char byte;
  while (read(barrier, &byte, 1) < 0 && errno == EINTR) {
  }
  *start = NowMicroseconds();
  close(barrier);
  execvp(argv[0], argv.data());
  const char* why = std::strerror(errno);
  if (write(2, "launch: cannot start the command: ", 34) < 0 || write(2, why, std::strlen(why)) < 0) {
  }
  _exit(127);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) {
    std::fprintf(stderr, "usage: launch N SECONDS RESULT OUTDIR CMD [ARG...]\n");
    return 2;
  }
  const int n = std::atoi(argv[1]);
  const int seconds = std::atoi(argv[2]);
  const char* resultPath = argv[3];
  const std::string outDir = argv[4];
  if (n < 1 || seconds < 1) {
    std::fprintf(stderr, "launch: N and SECONDS must be at least 1\n");
    return 2;
  }
  // The children's start times, written by each child into memory shared with the launcher.
  void* shared = mmap(nullptr, sizeof(int64_t) * n, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (shared == MAP_FAILED) {
    std::perror("launch: mmap");
    return 2;
  }
  volatile int64_t* starts = static_cast<volatile int64_t*>(shared);
  int barrier[2];
  if (pipe2(barrier, O_CLOEXEC) < 0) {
    std::perror("launch: pipe");
    return 2;
  }
  std::vector<pid_t> pids(n, 0);
  std::unordered_map<pid_t, int> numberOf;
  for (int i = 0; i < n; ++i) {
    pid_t pid = fork();
    if (pid < 0) {
      std::perror("launch: fork");
      for (int j = 0; j < i; ++j) kill(pids[j], SIGKILL);
      while (wait(nullptr) > 0) {
      }
      return 2;
    }
    if (pid == 0) {
      close(barrier[1]);
      RunChild(i + 1, barrier[0], &starts[i], outDir, argv + 5);
    }
    pids[i] = pid;
    numberOf[pid] = i;
  }
  close(barrier[0]);

  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = Expire;  // no SA_RESTART: the wait below returns with EINTR
  sigaction(SIGALRM, &action, nullptr);
  const int64_t release = NowMicroseconds();
  close(barrier[1]);  // every child's read returns now
  alarm(static_cast<unsigned>(seconds));

  std::vector<int64_t> ends(n, -1);
  std::vector<int> statuses(n, -1);
  int left = n, killed = 0;
  while (left > 0) {
    int raw = 0;
    pid_t pid = waitpid(-1, &raw, 0);
    if (pid < 0 && errno == EINTR) {
      if (expired && killed == 0) {
        for (int i = 0; i < n; ++i)
          if (ends[i] < 0) kill(pids[i], SIGKILL), ++killed;
      }
      continue;
    }
    if (pid < 0) break;
    const int64_t now = NowMicroseconds();
    auto found = numberOf.find(pid);
    if (found == numberOf.end()) continue;
    const int i = found->second;
    ends[i] = now - release;
    statuses[i] = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    --left;
  }
  alarm(0);

  FILE* result = std::fopen(resultPath, "w");
  if (!result) {
    std::perror("launch: result file");
    return 2;
  }
  for (int i = 0; i < n; ++i)
    std::fprintf(result, "%d %lld %lld %d\n", i + 1, static_cast<long long>(starts[i] ? starts[i] - release : -1),
                 static_cast<long long>(ends[i]), statuses[i]);
  if (std::fclose(result) != 0) {
    std::perror("launch: result file");
    return 2;
  }
  if (killed > 0) std::fprintf(stderr, "launch: %d of %d children killed after %d seconds\n", killed, n, seconds);
  return killed > 0 ? 1 : 0;
}
