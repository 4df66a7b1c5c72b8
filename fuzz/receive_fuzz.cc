// Receive, fed by a peer over a socket pair. Input: one byte gives the number of block sizes (1 to 8),
// two bytes each give a size (1 to 1000), the rest is what the agent sends, cut into blocks of those
// sizes in turn. The peer waits for an acknowledgement before each next block and closes after its
// last one. Checks the reply: a short one (unframed or announced below 1000) is the first block, a
// long one runs up to the first ";;" within its announced size, and every reply ends at a zero byte.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fuzz_check.h"
#include "number.h"
#include "transfer.h"

namespace {

// No wait in the peer lasts longer than this; Receive's side has the same bound on its socket.
const int kWaitMs = 10000;

bool Readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, kWaitMs) == 1;
}

// The agent's side: each block, then an acknowledgement before the next; then the end of its data,
// and it reads on until the check's side is done, so that its close never discards unread bytes.
void Peer(int fd, const std::vector<std::string>& blocks) {
  char ack;
  for (size_t i = 0; i < blocks.size(); ++i) {
    for (size_t sent = 0; sent < blocks[i].size();) {
      ssize_t n = send(fd, blocks[i].data() + sent, blocks[i].size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    if (i + 1 < blocks.size() && !(Readable(fd) && read(fd, &ack, 1) == 1)) break;
  }
  shutdown(fd, SHUT_WR);
  while (Readable(fd) && read(fd, &ack, 1) == 1) {
  }
  close(fd);
}

std::string CutAtZero(const std::string& text) { return text.substr(0, text.find('\0')); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // What Receive prints is not looked at.
  const int null = open("/dev/null", O_WRONLY);
  if (null < 0 || dup2(null, STDOUT_FILENO) < 0) FuzzFail("standard output to /dev/null", __FILE__, __LINE__);
  close(null);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t sizeCount = data[0] % 8 + 1;
  if (size < 1 + 2 * sizeCount) return 0;
  std::vector<size_t> sizes;
  for (size_t i = 0; i < sizeCount; ++i) sizes.push_back((data[1 + 2 * i] << 8 | data[2 + 2 * i]) % 1000 + 1);
  const std::string sent(reinterpret_cast<const char*>(data) + 1 + 2 * sizeCount, size - 1 - 2 * sizeCount);
  std::vector<std::string> blocks;
  for (size_t at = 0, i = 0; at < sent.size(); at += sizes[i], i = (i + 1) % sizes.size())
    blocks.push_back(sent.substr(at, sizes[i]));

  int pair[2];
  FUZZ_CHECK(socketpair(AF_UNIX, SOCK_STREAM, 0, pair) == 0);
  timeval bound{kWaitMs / 1000, 0};
  FUZZ_CHECK(setsockopt(pair[0], SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound) == 0);
  std::thread peer(Peer, pair[1], blocks);

  // Receive replaces the SIGALRM handler and the alarm; libFuzzer's time-out needs both back. Its timer
  // is stopped meanwhile, lest it fire into Receive's handler before Receive sets its own alarm.
  struct sigaction handler;
  itimerval timer;
  const itimerval stopped{};
  sigaction(SIGALRM, nullptr, &handler);
  setitimer(ITIMER_REAL, &stopped, &timer);
  int sock = pair[0];
  const std::optional<std::string> reply = Receive(sock);
  sigaction(SIGALRM, &handler, nullptr);
  setitimer(ITIMER_REAL, &timer, nullptr);

  shutdown(pair[0], SHUT_WR);
  peer.join();
  close(pair[0]);

  const std::string first = blocks.empty() ? "" : blocks[0];
  const bool framed = first.compare(0, 7, "nbytes=") == 0;
  const int announced = framed ? ReadInt(first.c_str() + 7) : 0;
  if (announced <= 999) {
    FUZZ_CHECK(reply.has_value());
    FUZZ_CHECK(*reply == CutAtZero(first));
    return 0;
  }
  // A long reply: found exactly when ";;" lies within the announced size of what arrived.
  const size_t terminator = sent.substr(0, static_cast<size_t>(announced)).find(";;");
  FUZZ_CHECK(reply.has_value() == (terminator != std::string::npos));
  if (reply) {
    FUZZ_CHECK(reply->find('\0') == std::string::npos);
    FUZZ_CHECK(*reply == CutAtZero(sent.substr(0, terminator + 2)));
  }
  return 0;
}
