// minimal_client PORT REQUEST: only the exchange of the check with the agent on 127.0.0.1, as the yardstick
// of the whole-run benchmark: sends the framed request in blocks of 1000 bytes, receives the reply and
// acknowledges each block of a long reply as the check does, and exits 0 when the reply was complete.
// Written in C and linked against the shared C library only, as a C program normally is.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

static int SendAll(int sock, const char* data, size_t size) {
  while (size > 0) {
    ssize_t sent = send(sock, data, size, MSG_NOSIGNAL);
    if (sent <= 0) return 0;
    data += sent;
    size -= (size_t)sent;
  }
  return 1;
}

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const char* request = argv[2];
  const size_t request_size = strlen(request);
  char* framed = malloc(request_size + 32);
  if (framed == NULL) return 1;
  const int head = snprintf(framed, 32, "nbytes=%zu;", request_size + 20);
  memcpy(framed + head, request, request_size);
  const size_t framed_size = (size_t)head + request_size;

  struct sockaddr_in address;
  memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_port = htons((uint16_t)atoi(argv[1]));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int sock = socket(AF_INET, SOCK_STREAM, 0);
  if (sock < 0 || connect(sock, (struct sockaddr*)&address, sizeof address) < 0) return 1;

  char block[1001];
  for (size_t offset = 0; offset < framed_size; offset += 1000) {
    size_t length = framed_size - offset < 1000 ? framed_size - offset : 1000;
    if (!SendAll(sock, framed + offset, length)) return 1;
    if (offset + length < framed_size && recv(sock, block, 1000, 0) < 0) return 1;
  }

  ssize_t got = recv(sock, block, 1000, 0);
  if (got < 0) return 1;
  block[got] = '\0';
  if (strncmp(block, "nbytes=", 7) != 0 || atoi(block + 7) <= 999) return 0;

  // A long reply: its first block is acknowledged before anything is looked for, as the check does; the
  // terminator may be split across two blocks, so the last byte of each is kept.
  char previous = '\0';
  int found = 0;
  for (int first = 1;; first = 0) {
    if (!found && got > 0) {
      found = previous == ';' && block[0] == ';';
      for (const char* at = block; !found;) {
        at = memchr(at, ';', (size_t)(block + got - 1 - at));
        if (at == NULL) break;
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
