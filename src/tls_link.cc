#include "tls_link.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/ssl.h>

#include <cerrno>
#include <cstring>

#include "status_line.h"

namespace {

// No CA, certificate or key file is larger.
const size_t kMaxFile = 1 << 20;

// Reads the whole file at `path` into `text` unless it is not a regular file, is larger than kMaxFile, or
// others could change it, or (for a key, `secret`) read it; false after printing why.
bool ReadGuarded(const std::string& path, bool secret, std::string& text) {
  auto fail = [&](const std::string& why) {
    PrintLine("Error: cannot read " + path + ": " + why);
    return false;
  };
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fail(std::strerror(errno));
  struct stat st;
  bool read = false;
  if (fstat(fd, &st) != 0) {
    fail(std::strerror(errno));
  } else if (!S_ISREG(st.st_mode)) {
    fail("not a regular file");
  } else if ((st.st_mode & S_IWOTH) != 0) {
    PrintLine("Error: " + path + " can be changed by others");
  } else if (secret && (st.st_mode & S_IROTH) != 0) {
    PrintLine("Error: " + path + " can be read by others");
  } else if (static_cast<unsigned long long>(st.st_size) > kMaxFile) {
    fail("larger than " + std::to_string(kMaxFile) + " bytes");
  } else {
    // Room for the whole file and one byte more, at once: a key is never copied into memory that is given
    // back unwiped, and a file that grows while it is read is noticed.
    const size_t room = static_cast<size_t>(st.st_size) + 1;
    text.assign(room, '\0');
    size_t count = 0;
    read = true;
    while (count < room) {
      ssize_t got = ::read(fd, text.data() + count, room - count);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) {
        read = fail(std::strerror(errno));
        break;
      }
      if (got == 0) break;
      count += static_cast<size_t>(got);
    }
    if (read && count == room) read = fail("it changed while it was read");
    text.resize(count);
  }
  close(fd);
  return read;
}

// Overwrites the key's bytes before the memory is given back.
void Wipe(std::string& text) {
  OPENSSL_cleanse(text.data(), text.size());
  text.clear();
}

}  // namespace

bool ReadTlsFiles(const TlsSettings& tls, TlsCredentials& credentials) {
  if (!ReadGuarded(tls.ca, false, credentials.ca)) return false;
  if (tls.certificate.empty()) return true;
  return ReadGuarded(tls.certificate, false, credentials.certificate) && ReadGuarded(tls.key, true, credentials.key);
}

std::string TlsFailureLine(const TlsFailure& failure, const TlsSettings& tls, const std::string& computer) {
  const std::string detail = failure.detail;
  switch (failure.fault) {
    case TlsFault::kNone:
      break;
    case TlsFault::kNotTls:
      return std::string("Error: the agent did not answer in TLS") +
             (failure.systemError != 0 ? std::string(": ") + std::strerror(failure.systemError) : "");
    case TlsFault::kPeerUntrusted:
      return "Error: the agent's certificate is not signed by the CA in " + tls.ca;
    case TlsFault::kPeerName:
      return "Error: the agent's certificate is not for " + tls.name;
    case TlsFault::kPeerExpired:
      return "Error: the agent's certificate expired on " + detail;
    case TlsFault::kPeerNotYetValid:
      return "Error: the agent's certificate is not valid before " + detail;
    case TlsFault::kPeerPurpose:
      return "Error: the agent's certificate is not one for a TLS server";
    case TlsFault::kPeerOther:
      return "Error: the agent's certificate was refused: " + detail;
    case TlsFault::kNoPeerCertificate:
      return "Error: the agent showed no certificate";
    case TlsFault::kRefusedOurs:
      return "Error: the agent refused the check's certificate: " + detail;
    case TlsFault::kOursRequired:
      return "Error: the agent requires the check's certificate, and none is set for " + computer + " in " +
             kTlsConfigPath;
    case TlsFault::kVersion:
      return "Error: the agent speaks no TLS version of 1.2 or later";
    case TlsFault::kAlert:
      return "Error: the agent ended TLS with the alert: " + detail;
    case TlsFault::kSystem:
      return std::strerror(failure.systemError);
    case TlsFault::kProtocol:
      return "Error: TLS: " + detail;
  }
  return "Error: TLS failed";
}

TlsLink::~TlsLink() {
  if (ssl_ != nullptr) SSL_free(ssl_);
  if (ctx_ != nullptr) SSL_CTX_free(ctx_);
}

bool TlsLink::Prepare() {
  // The run ends soon after the reply: what OpenSSL holds goes with the process, without the library's own
  // clean-up at exit (1.4 M instructions, a twentieth of what TLS costs a small run). The connection and the
  // context, and the key in them, are freed before, by this link's destructor.
  OPENSSL_init_ssl(OPENSSL_INIT_NO_ATEXIT, nullptr);
  TlsCredentials credentials;
  if (!ReadTlsFiles(tls_, credentials)) {
    Wipe(credentials.key);
    return false;
  }
  TlsPart part;
  std::string error;
  ctx_ = NewTlsContext(TlsRole::kClient, credentials, part, error);
  Wipe(credentials.key);
  if (ctx_ != nullptr) return true;
  switch (part) {
    case TlsPart::kCa: PrintLine("Error: cannot use the CA file " + tls_.ca + ": " + error); break;
    case TlsPart::kCertificate: PrintLine("Error: cannot use the certificate " + tls_.certificate + ": " + error); break;
    case TlsPart::kKey: PrintLine("Error: cannot use the key " + tls_.key + ": " + error); break;
    default: PrintLine("Error: TLS: " + error); break;
  }
  return false;
}

bool TlsLink::Start(int sock) {
  // The handshake's last message and the request follow each other in small writes: sent at once, not
  // held back until the agent acknowledges the first.
  const int on = 1;
  setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  ArmAlarm();
  ssl_ = StartTlsClient(ctx_, sock, tls_.name, failure_);
  DisarmAlarm();
  if (ssl_ != nullptr) return true;
  PrintFailure();
  return false;
}

void TlsLink::End() {
  EndTls(ssl_);
  ssl_ = nullptr;
}

long TlsLink::Read(char* buffer, size_t size) { return TlsRead(ssl_, buffer, size, failure_); }

bool TlsLink::Write(const char* data, size_t size) { return TlsWrite(ssl_, data, size, failure_); }

void TlsLink::Acknowledge() {
  static const char kAck = '1';
  TlsWrite(ssl_, &kAck, 1, failure_);
}

void TlsLink::PrintFailure() { PrintLine(TlsFailureLine(failure_, tls_, computer_)); }
