// minimal_client PORT REQUEST: only the exchange the check has with the agent on 127.0.0.1:PORT, as the
// yardstick of the whole-run benchmark. It frames and sends REQUEST as the check does, receives the reply
// in blocks of at most 1000 bytes, acknowledging each block of a long reply with one byte until ";;",
// keeps nothing, and exits 0 when the reply was complete.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

bool SendAll(int sock, const char* data, size_t size) {
  while (size > 0) {
    ssize_t sent = send(sock, data, size, MSG_NOSIGNAL);
    if (sent <= 0) return false;
    data += sent;
    size -= static_cast<size_t>(sent);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const std::string request = argv[2];
  const std::string framed = "nbytes=" + std::to_string(request.size() + 20) + ";" + request;

  sockaddr_in address;
  std::memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[1])));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int sock = socket(AF_INET, SOCK_STREAM, 0);
  if (sock < 0 || connect(sock, reinterpret_cast<sockaddr*>(&address), sizeof address) < 0) return 1;

  char block[1001];
  for (size_t offset = 0; offset < framed.size(); offset += 1000) {
    size_t length = std::min<size_t>(1000, framed.size() - offset);
    if (!SendAll(sock, framed.data() + offset, length)) return 1;
    if (offset + length < framed.size() && recv(sock, block, 1000, 0) < 0) return 1;
  }

  ssize_t got = recv(sock, block, 1000, 0);
  if (got < 0) return 1;
  block[got] = '\0';
  if (std::strncmp(block, "nbytes=", 7) != 0 || std::atoi(block + 7) <= 999) return 0;

  // A long reply: its first block is acknowledged before anything is looked for, as the check does; the
  // terminator may be split across two blocks, so the last byte of each is kept.
  char previous = '\0';
  bool found = false;
  for (bool first = true;; first = false) {
    if (!found && got > 0) {
      found = previous == ';' && block[0] == ';';
      for (const char* at = block; !found;) {
        at = static_cast<const char*>(std::memchr(at, ';', static_cast<size_t>(block + got - 1 - at)));
        if (at == nullptr) break;
        found = *++at == ';';
      }
      previous = block[got - 1];
    }
    if (found && !first) return 0;
    static const char kAck = '1';
    send(sock, &kAck, 1, MSG_NOSIGNAL);
    got = recv(sock, block, 1000, 0);
    if (got < 0) return 1;
    if (got == 0) return found ? 0 : 1;
  }
}
