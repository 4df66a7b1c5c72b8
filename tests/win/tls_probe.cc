// A TLS server built with the agent's OpenSSL (Debian's, cross-built and static) for the Wine test of that
// library (tls_probe_test.sh): it listens on 127.0.0.1, takes CONNECTIONS clients one after another and
// requires each to show a certificate from the CA in CA_FILE, as the agent will.
//
//   tls_probe.exe CERT_FILE KEY_FILE CA_FILE PORT_FILE CONNECTIONS
//
// The port it listens on is written to PORT_FILE, and the first line on standard output names the OpenSSL
// version linked in: "listening: OpenSSL VERSION". Then per client one line:
// "handshake: PROTOCOL CIPHER client SUBJECT" (and "hello SUBJECT" sent to the client), or
// "refused: REASON" with OpenSSL's reason. Exit status 0 after CONNECTIONS clients, 1 on a failure to set
// up or when no client comes within 60 s.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// OpenSSL's queued errors, oldest first, joined; "no reason" when there are none.
std::string Errors() {
  std::string text;
  char line[256];
  while (unsigned long e = ERR_get_error()) {
    ERR_error_string_n(e, line, sizeof line);
    if (!text.empty()) text += "; ";
    text += line;
  }
  return text.empty() ? "no reason" : text;
}

int Fail(const std::string& what) {
  std::printf("tls_probe: %s\n", what.c_str());
  return 1;
}

// The server's context: TLS 1.2 at least, its certificate, and client certificates required from the CA.
SSL_CTX* ServerContext(const char* cert, const char* key, const char* ca) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx) return nullptr;
  STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(ca);
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
      SSL_CTX_use_certificate_chain_file(ctx, cert) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, key, SSL_FILETYPE_PEM) != 1 || SSL_CTX_check_private_key(ctx) != 1 ||
      SSL_CTX_load_verify_locations(ctx, ca, nullptr) != 1 || !names) {
    sk_X509_NAME_pop_free(names, X509_NAME_free);
    SSL_CTX_free(ctx);
    return nullptr;
  }
  SSL_CTX_set_client_CA_list(ctx, names);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  return ctx;
}

// One client: the handshake, then a greeting naming the client's certificate and a clean close.
void Serve(SSL_CTX* ctx, SOCKET client) {
  SSL* ssl = SSL_new(ctx);
  if (!ssl || SSL_set_fd(ssl, static_cast<int>(client)) != 1) {
    std::printf("refused: %s\n", Errors().c_str());
    SSL_free(ssl);
    return;
  }
  if (SSL_accept(ssl) != 1) {
    std::printf("refused: %s\n", Errors().c_str());
  } else {
    std::string subject = "(none)";
    if (X509* peer = SSL_get1_peer_certificate(ssl)) {
      char name[256];
      X509_NAME_oneline(X509_get_subject_name(peer), name, sizeof name);
      subject = name;
      X509_free(peer);
    }
    std::printf("handshake: %s %s client %s\n", SSL_get_version(ssl), SSL_get_cipher_name(ssl), subject.c_str());
    const std::string hello = "hello " + subject + "\n";
    if (SSL_write(ssl, hello.data(), static_cast<int>(hello.size())) <= 0)
      std::printf("write failed: %s\n", Errors().c_str());
    SSL_shutdown(ssl);
  }
  std::fflush(stdout);
  SSL_free(ssl);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) return Fail("usage: tls_probe CERT_FILE KEY_FILE CA_FILE PORT_FILE CONNECTIONS");
  const int connections = std::atoi(argv[5]);
  WSADATA wsa;
  if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return Fail("WSAStartup failed");
  SSL_CTX* ctx = ServerContext(argv[1], argv[2], argv[3]);
  if (!ctx) return Fail("the server's certificate, key or CA: " + Errors());

  SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int length = sizeof address;
  if (listener == INVALID_SOCKET || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener, 4) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    return Fail("listening on 127.0.0.1 failed: " + std::to_string(WSAGetLastError()));
  FILE* port_file = std::fopen(argv[4], "w");
  if (!port_file || std::fprintf(port_file, "%u\n", ntohs(address.sin_port)) < 0 || std::fclose(port_file) != 0)
    return Fail(std::string("cannot write ") + argv[4]);
  std::printf("listening: %s\n", OpenSSL_version(OPENSSL_VERSION));
  std::fflush(stdout);

  for (int served = 0; served < connections; ++served) {
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(listener, &readable);
    timeval wait{60, 0};
    if (select(0, &readable, nullptr, nullptr, &wait) != 1) return Fail("no client within 60 s");
    SOCKET client = accept(listener, nullptr, nullptr);
    if (client == INVALID_SOCKET) return Fail("accept failed: " + std::to_string(WSAGetLastError()));
    // A client that stops half-way does not hold the probe: 30 s per receive.
    DWORD timeout_ms = 30000;
    setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout_ms), sizeof timeout_ms);
    Serve(ctx, client);
    closesocket(client);
  }
  closesocket(listener);
  SSL_CTX_free(ctx);
  WSACleanup();
  return 0;
}
