/*
 * Carries the Stream calls over to recv and send, whose lengths are int, so a block is capped at
 * INT_MAX.
 */
#include "winsock_stream.h"

#include <algorithm>
#include <climits>

long WinsockStream::Receive(char* buffer, size_t size) {
  int n = recv(s, buffer, static_cast<int>(std::min<size_t>(size, INT_MAX)), 0);
  return n == SOCKET_ERROR ? -1 : n;
}

bool WinsockStream::Send(const char* data, size_t size) {
  while (size > 0) {
    // May take fewer bytes than offered.
    int n = send(s, data, static_cast<int>(std::min<size_t>(size, INT_MAX)), 0);
    if (n == SOCKET_ERROR) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}
