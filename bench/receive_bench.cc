// Receiving a long reply over a socket pair from a peer thread that plays the agent.
#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>

#include "bench_data.h"
#include "transfer.h"

namespace {

// Sends `framed` in blocks of 1000 bytes; in lockstep it awaits an acknowledgement before each next block,
// as the agent does; otherwise it streams, so that only the check's own work per block is measured, while
// DrainAcks reads the acknowledgements (unread, they would fill the check's send buffer and stall it).
void Agent(int fd, const std::string& framed, bool lockstep) {
  char ack[1000];
  for (size_t offset = 0; offset < framed.size(); offset += 1000) {
    if (offset > 0 && lockstep && recv(fd, ack, sizeof ack, 0) <= 0) return;
    size_t length = std::min<size_t>(1000, framed.size() - offset);
    for (size_t sent = 0; sent < length;) {
      ssize_t n = send(fd, framed.data() + offset + sent, length - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<size_t>(n);
    }
  }
}

void DrainAcks(int fd) {
  char ack[1000];
  while (recv(fd, ack, sizeof ack, 0) > 0) {
  }
}

// Arguments: the reply's size, and whether the peer waits for each acknowledgement (1) or streams (0).
void BM_Receive(benchmark::State& state) {
  const std::string framed = FrameReply(MakeReply(static_cast<size_t>(state.range(0)), "ok"));
  const bool lockstep = state.range(1) != 0;
  for (auto _ : state) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) < 0) return state.SkipWithError("socketpair failed");
    std::thread agent(Agent, fds[1], std::cref(framed), lockstep);
    std::thread drain;
    if (!lockstep) drain = std::thread(DrainAcks, fds[1]);
    std::optional<std::string> reply = Receive(fds[0]);
    shutdown(fds[0], SHUT_WR);  // ends the drain
    agent.join();
    if (drain.joinable()) drain.join();
    close(fds[0]);
    close(fds[1]);
    if (!reply || reply->size() != framed.size()) return state.SkipWithError("reply not received whole");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_Receive)
    ->ArgNames({"bytes", "lockstep"})
    ->ArgsProduct({benchmark::CreateRange(16 << 10, 16 << 20, 8), {1, 0}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Complexity(benchmark::oN);

}  // namespace
