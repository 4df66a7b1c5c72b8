#include "agent/standin/socket_stream.h"

#include <sys/socket.h>

#include <cerrno>

long SocketStream::Receive(char* buffer, size_t size) {
  for (;;) {
    ssize_t n = recv(fd, buffer, size, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n > 0 && copy != nullptr) copy->append(buffer, static_cast<size_t>(n));
    return static_cast<long>(n);
  }
}

bool SocketStream::Send(const char* data, size_t size) {
  while (size > 0) {
    // MSG_NOSIGNAL: a check that has gone away must end this connection, not the whole agent.
    ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}
