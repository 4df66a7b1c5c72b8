#include "agent/standin/tls_stream.h"

#include <openssl/err.h>

#include <cerrno>
#include <climits>

namespace {

// Whether a call that wants to be made again does so because a signal interrupted it; otherwise the
// socket's time-out passed (EAGAIN), which ends the wait.
bool Interrupted() { return errno == EINTR; }

int Room(size_t size) { return size > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(size); }

}  // namespace

// TlsRead of the shared unit would make a call that the socket's time-out ended again, for ever: this
// stream ends the wait instead, as a socket's does.
long TlsStream::Receive(char* buffer, size_t size) {
  for (;;) {
    ERR_clear_error();
    errno = 0;
    const int got = SSL_read(ssl, buffer, Room(size));
    if (got > 0) {
      if (copy != nullptr) copy->append(buffer, static_cast<size_t>(got));
      return got;
    }
    const int error = SSL_get_error(ssl, got);
    if ((error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) && Interrupted()) continue;
    const unsigned long code = ERR_peek_error();
    ERR_clear_error();
    if (error == SSL_ERROR_ZERO_RETURN) return 0;
    // The peer closed without TLS's closing alert: the end of the stream all the same.
    if (error == SSL_ERROR_SYSCALL && errno == 0 && code == 0) return 0;
    if (error == SSL_ERROR_SSL && ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING) return 0;
    return -1;
  }
}

bool TlsStream::Send(const char* data, size_t size) {
  while (size > 0) {
    ERR_clear_error();
    errno = 0;
    const int put = SSL_write(ssl, data, Room(size));
    if (put > 0) {
      data += put;
      size -= static_cast<size_t>(put);
      continue;
    }
    const int error = SSL_get_error(ssl, put);
    ERR_clear_error();
    if ((error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) && Interrupted()) continue;
    return false;
  }
  return true;
}
