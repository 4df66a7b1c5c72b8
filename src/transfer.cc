#include "transfer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>

#include "number.h"
#include "status_line.h"
#include "zero_byte.h"

namespace {

// Blocks of the framed transfer never exceed this many bytes.
const size_t kBlock = 1000;

// Every wait for the agent is bounded by this alarm, in seconds.
const unsigned kTimeout = 1000;

// Makes the time-out handler answer SIGALRM; once per transfer is enough, as nothing else changes it.
void InstallTimeoutHandler() { signal(SIGALRM, SocketTimeoutHandler); }

// Arms the alarm for one wait and waits for up to kBlock bytes; the alarm stays armed (the next wait arms
// it anew, DisarmAlarm ends it).
long WaitForBlock(Channel& channel, char* buffer) {
  alarm(kTimeout);
  return channel.Read(buffer, kBlock);
}

// Waits for up to kBlock bytes from the agent under the alarm, disarmed again after; returns what Read returned.
long ReceiveBlock(Channel& channel, char* buffer) {
  long got = WaitForBlock(channel, buffer);
  DisarmAlarm();
  return got;
}

// Where the first ";;" in `data[0, size)` starts, or npos. A general substring search costs more than the
// rest of a block's handling; where the processor has SSE2, 16 positions are tested per step instead.
size_t FindPair(const char* data, size_t size) {
  size_t i = 0;
#if defined(__SSE2__)
  const __m128i semicolon = _mm_set1_epi8(';');
  for (; i + 17 <= size; i += 16) {
    __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
    __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i + 1));
    int mask = _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(here, semicolon), _mm_cmpeq_epi8(next, semicolon)));
    if (mask != 0) return i + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
  }
#endif
  for (; i + 1 < size; ++i)
    if (data[i] == ';' && data[i + 1] == ';') return i;
  return std::string::npos;
}

// Where ";;" starts in `reply` from `scan` on, followed by `data[0, size)`; npos when it is not there.
size_t FindTerminator(const std::string& reply, size_t scan, const char* data, size_t size) {
  size_t found = reply.find(";;", scan);
  if (found != std::string::npos) return found;
  if (!reply.empty() && size > 0 && reply.back() == ';' && data[0] == ';') return reply.size() - 1;
  const size_t in = FindPair(data, size);
  if (in == std::string::npos) return std::string::npos;
  return reply.size() + in;
}

}  // namespace

long PlainChannel::Read(char* buffer, size_t size) { return static_cast<long>(recv(sock_, buffer, size, 0)); }

// A socket may accept a block only in part.
bool PlainChannel::Write(const char* data, size_t size) {
  while (size > 0) {
    ssize_t sent = send(sock_, data, size, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += sent;
    size -= static_cast<size_t>(sent);
  }
  return true;
}

// The byte almost always goes into the socket's buffer at once; only when it would have to wait is that wait
// bounded by an alarm of its own.
void PlainChannel::Acknowledge() {
  static const char kAck = '1';
  if (send(sock_, &kAck, 1, MSG_NOSIGNAL | MSG_DONTWAIT) >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return;
  alarm(kTimeout);
  while (send(sock_, &kAck, 1, MSG_NOSIGNAL) < 0 && errno == EINTR) {
  }
}

void PlainChannel::PrintFailure() { PrintLine(std::strerror(errno)); }

void ArmAlarm() {
  InstallTimeoutHandler();
  alarm(kTimeout);
}

void DisarmAlarm() {
  int saved = errno;
  alarm(0);
  errno = saved;
}

int Connect(const std::string& address, int port) {
  sockaddr_in agent;
  std::memset(&agent, 0, sizeof agent);
  agent.sin_family = AF_INET;
  agent.sin_port = htons(static_cast<uint16_t>(port));
  inet_aton(address.c_str(), &agent.sin_addr);

  // A socket whose connect failed is left open: the run ends right after the message.
  int sock = socket(AF_INET, SOCK_STREAM, 0);
  if (sock < 0 || connect(sock, reinterpret_cast<sockaddr*>(&agent), sizeof agent) < 0) {
    PrintLine(std::strerror(errno));
    return -1;
  }
  return sock;
}

bool Send(Channel& channel, const std::string& data) {
  std::string framed = "nbytes=" + std::to_string(data.size() + 20) + ";" + data;
  char ack[kBlock];
  for (size_t offset = 0; offset < framed.size(); offset += kBlock) {
    size_t length = std::min(kBlock, framed.size() - offset);
    if (!channel.Write(framed.data() + offset, length)) {
      channel.PrintFailure();
      return false;
    }
    if (offset + length >= framed.size()) break;
    if (offset == 0) InstallTimeoutHandler();
    if (ReceiveBlock(channel, ack) < 0) {
      channel.PrintFailure();
      return false;
    }
  }
  return true;
}

bool Send(int sock, const std::string& data) {
  PlainChannel channel(sock);
  return Send(channel, data);
}

std::optional<std::string> Receive(Channel& channel) {
  char block[kBlock + 1];
  std::memset(block, 0, sizeof block);
  InstallTimeoutHandler();
  long got = WaitForBlock(channel, block);
  if (got < 0) {
    DisarmAlarm();
    channel.PrintFailure();
    return std::nullopt;
  }
  std::string first(block, static_cast<size_t>(got));
  const int announced = std::strncmp(block, "nbytes=", 7) == 0 ? ReadInt(block + 7) : 0;
  if (announced <= 999) {
    DisarmAlarm();
    return CutAtZero(first);
  }

  // A long reply: grows with what arrives, never beyond the announced size. Each block is acknowledged as
  // soon as it is known not to end the reply, and stored while the agent sends the next one.
  const size_t size = static_cast<size_t>(announced);
  std::string reply = first.substr(0, size);
  auto store = [&](size_t take) {
    // Room grows fourfold, never beyond the announced size: a long reply is moved to fresh memory a few
    // times only, and each move costs page faults.
    if (reply.capacity() - reply.size() < kBlock)
      reply.reserve(std::min(size, std::max<size_t>(4 * reply.capacity(), 64 << 10)));
    reply.append(block, take);
  };
  size_t scan = 0;
  channel.Acknowledge();  // the first block, before anything is looked for in it
  for (;;) {
    got = WaitForBlock(channel, block);
    if (got < 0) {
      DisarmAlarm();
      channel.PrintFailure();
      return std::nullopt;
    }
    const size_t take = std::min(static_cast<size_t>(got), size - reply.size());
    const size_t found = FindTerminator(reply, scan, block, take);
    if (found != std::string::npos) {
      DisarmAlarm();
      store(take);
      reply.resize(found + 2);
      CutAtZero(reply);
      return std::optional<std::string>(std::move(reply));  // a long reply is moved, never copied
    }
    if (got == 0 || reply.size() + take >= size) {
      DisarmAlarm();
      PrintLine("Error in Receive");
      return std::nullopt;
    }
    channel.Acknowledge();
    store(take);
    scan = reply.size() - 1;
  }
}

std::optional<std::string> Receive(int sock) {
  PlainChannel channel(sock);
  return Receive(channel);
}

void SocketTimeoutHandler(int) {
  static const char kMessage[] = "Socket timeout after 1000 seconds\n";
  ssize_t written = write(STDOUT_FILENO, kMessage, sizeof kMessage - 1);
  (void)written;
  _exit(2);
}
