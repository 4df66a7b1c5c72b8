// The shared TLS unit (tls/): the policy of a context, and both ends of a connection over a socket pair, one
// in a thread, with the certificates an admin makes with scripts/make-certificates.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "test_certificates.h"
#include "test_support.h"
#include "tls_context.h"
#include "tls_session.h"

namespace {

// A write to a connection its peer has closed raises SIGPIPE; the check and the agents ignore it, as here.
const bool kPipeSignalIgnored = signal(SIGPIPE, SIG_IGN) != SIG_ERR;

const char* FaultName(TlsFault fault) {
  switch (fault) {
    case TlsFault::kNone: return "none";
    case TlsFault::kNotTls: return "not TLS";
    case TlsFault::kPeerUntrusted: return "peer untrusted";
    case TlsFault::kPeerName: return "peer name";
    case TlsFault::kPeerExpired: return "peer expired";
    case TlsFault::kPeerNotYetValid: return "peer not yet valid";
    case TlsFault::kPeerPurpose: return "peer purpose";
    case TlsFault::kPeerOther: return "peer other";
    case TlsFault::kNoPeerCertificate: return "no peer certificate";
    case TlsFault::kRefusedOurs: return "refused ours";
    case TlsFault::kOursRequired: return "ours required";
    case TlsFault::kVersion: return "version";
    case TlsFault::kAlert: return "alert";
    case TlsFault::kSystem: return "system";
    case TlsFault::kProtocol: return "protocol";
  }
  return "?";
}

// The credentials of one end: the CA of `caSite`, and the certificate and key FILE.pem and FILE.key of
// `computer` at `site` ("" for none).
TlsCredentials Credentials(const std::string& caSite, const std::string& site = "", const std::string& computer = "",
                           const std::string& file = "") {
  const TestCertificates& c = TestCertificates::Get();
  if (caSite == "r" || site == "r") c.RsaSite();
  TlsCredentials credentials;
  credentials.ca = TestCertificates::Text(c.Ca(caSite));
  if (!site.empty()) {
    credentials.certificate = TestCertificates::Text(c.File(site, computer, file + ".pem"));
    credentials.key = TestCertificates::Text(c.File(site, computer, file + ".key"));
  }
  return credentials;
}

SSL_CTX* Context(TlsRole role, const TlsCredentials& credentials) {
  TlsPart part;
  std::string error;
  SSL_CTX* ctx = NewTlsContext(role, credentials, part, error);
  EXPECT_NE(ctx, nullptr) << error;
  return ctx;
}

// What each end of one connection saw: its failure (kNone when it got through), and the bytes it read.
struct Ends {
  TlsFailure client, server;
  std::string clientRead, serverRead;
};

// Connects a client under `client` expecting `name` to a server under `server` that accepts `names`; the
// client writes "request" and reads, the server reads and writes "reply". A null context stands for an end
// that speaks no TLS: `plainServer` runs on its socket instead.
Ends Exchange(SSL_CTX* client, const std::string& name, SSL_CTX* server, const std::vector<std::string>& names = {},
              std::function<void(int)> plainServer = nullptr) {
  int fds[2];
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  Ends ends;
  std::thread peer([&] {
    if (server == nullptr) {
      plainServer(fds[1]);
    } else if (SSL* ssl = StartTlsServer(server, fds[1], names, ends.server)) {
      char buffer[100];
      const long got = TlsRead(ssl, buffer, sizeof buffer, ends.server);
      if (got > 0) ends.serverRead.assign(buffer, static_cast<size_t>(got));
      if (got > 0) TlsWrite(ssl, "reply", 5, ends.server);
      EndTls(ssl);
    }
    close(fds[1]);
  });
  if (SSL* ssl = StartTlsClient(client, fds[0], name, ends.client)) {
    if (TlsWrite(ssl, "request", 7, ends.client)) {
      char buffer[100];
      const long got = TlsRead(ssl, buffer, sizeof buffer, ends.client);
      if (got > 0) ends.clientRead.assign(buffer, static_cast<size_t>(got));
    }
    EndTls(ssl);
  }
  close(fds[0]);
  peer.join();
  return ends;
}

// One end's credentials by where they are: the CA of `caSite`, and FILE.pem and FILE.key of `computer` made
// at `site` (none when `site` is empty). Read when a test runs, not when the tests are listed.
struct End {
  const char* caSite;
  const char* site;
  const char* computer;
  const char* file;
  TlsCredentials Read() const { return Credentials(caSite, site, computer, file); }
};
const End kAgent = {"a", "a", "pc1", "agent"};
const End kCheck = {"a", "a", "pc1", "check"};

struct PairCase {
  const char* what;
  End server;
  std::vector<std::string> accepted;
  End client;
  std::string name;
  TlsFault clientFault, serverFault;
  std::string clientDetail;  // a part of the client's detail that must be there
  long serverMaxVersion = 0;  // the highest version the server allows; 0 for TLS 1.3
};

void PrintTo(const PairCase& c, std::ostream* os) { *os << c.what; }

class PairTest : public testing::TestWithParam<PairCase> {};

TEST_P(PairTest, EachEndSeesItsFault) {
  const PairCase& c = GetParam();
  SSL_CTX* client = Context(TlsRole::kClient, c.client.Read());
  SSL_CTX* server = Context(TlsRole::kServer, c.server.Read());
  ASSERT_TRUE(client && server);
  if (c.serverMaxVersion != 0) SSL_CTX_set_max_proto_version(server, c.serverMaxVersion);
  const Ends ends = Exchange(client, c.name, server, c.accepted);
  EXPECT_STREQ(FaultName(ends.client.fault), FaultName(c.clientFault)) << ends.client.detail;
  EXPECT_STREQ(FaultName(ends.server.fault), FaultName(c.serverFault)) << ends.server.detail;
  EXPECT_NE(ends.client.detail.find(c.clientDetail), std::string::npos) << ends.client.detail;
  const bool through = c.clientFault == TlsFault::kNone;
  EXPECT_EQ(ends.serverRead, through ? "request" : "");
  EXPECT_EQ(ends.clientRead, through ? "reply" : "");
  SSL_CTX_free(client);
  SSL_CTX_free(server);
}

INSTANTIATE_TEST_SUITE_P(
    Tls, PairTest,
    testing::Values(
        PairCase{"both certificates good", kAgent, {}, kCheck, "pc1", TlsFault::kNone, TlsFault::kNone, ""},
        PairCase{"the agent's address among its names", kAgent, {}, kCheck, "127.0.0.1", TlsFault::kNone,
                 TlsFault::kNone, ""},
        PairCase{"the check's name among those the agent accepts", kAgent, {"x.example", "monitor.example"}, kCheck,
                 "pc1", TlsFault::kNone, TlsFault::kNone, ""},
        PairCase{"an address not in the agent's certificate", kAgent, {}, kCheck, "127.0.0.2", TlsFault::kPeerName,
                 TlsFault::kRefusedOurs, ""},
        PairCase{"the agent's certificate from another CA", {"a", "b", "pc1", "agent"}, {}, kCheck, "pc1",
                 TlsFault::kPeerUntrusted, TlsFault::kRefusedOurs, "unable to get local issuer"},
        PairCase{"the agent's certificate for another computer", {"a", "a", "other", "agent"}, {}, kCheck, "pc1",
                 TlsFault::kPeerName, TlsFault::kRefusedOurs, ""},
        PairCase{"the name is never taken from a part of a longer one", kAgent, {}, kCheck, "pc", TlsFault::kPeerName,
                 TlsFault::kRefusedOurs, ""},
        PairCase{"the agent's certificate expired", {"a", "a", "old", "agent"}, {}, kCheck, "old",
                 TlsFault::kPeerExpired, TlsFault::kRefusedOurs, "2021-01-01 00:00 UTC"},
        PairCase{"a client's certificate shown by the agent", {"a", "a", "pc1", "check"}, {}, kCheck,
                 "monitor.example", TlsFault::kPeerPurpose, TlsFault::kRefusedOurs, ""},
        PairCase{"the check's certificate from another CA", kAgent, {}, {"a", "b", "pc1", "check"}, "pc1",
                 TlsFault::kRefusedOurs, TlsFault::kPeerUntrusted, "unknown CA"},
        PairCase{"the check's certificate expired", kAgent, {}, {"a", "a", "old", "check"}, "pc1",
                 TlsFault::kRefusedOurs, TlsFault::kPeerExpired, "certificate expired"},
        PairCase{"the check shows no certificate", kAgent, {}, {"a", "", "", ""}, "pc1", TlsFault::kOursRequired,
                 TlsFault::kNoPeerCertificate, ""},
        PairCase{"the check shows no certificate, TLS 1.2", kAgent, {}, {"a", "", "", ""}, "pc1",
                 TlsFault::kOursRequired, TlsFault::kNoPeerCertificate, "", TLS1_2_VERSION},
        PairCase{"the check's certificate from another CA, TLS 1.2", kAgent, {}, {"a", "b", "pc1", "check"}, "pc1",
                 TlsFault::kRefusedOurs, TlsFault::kPeerUntrusted, "unknown CA", TLS1_2_VERSION},
        PairCase{"both certificates good, TLS 1.2", kAgent, {}, kCheck, "pc1", TlsFault::kNone, TlsFault::kNone, "",
                 TLS1_2_VERSION},
        PairCase{"both ends with RSA keys (make-certificates --rsa)", {"r", "r", "pc1", "agent"}, {},
                 {"r", "r", "pc1", "check"}, "pc1", TlsFault::kNone, TlsFault::kNone, ""},
        PairCase{"RSA keys, TLS 1.2", {"r", "r", "pc1", "agent"}, {}, {"r", "r", "pc1", "check"}, "pc1",
                 TlsFault::kNone, TlsFault::kNone, "", TLS1_2_VERSION},
        PairCase{"the agent's RSA certificate from another CA", {"a", "r", "pc1", "agent"}, {}, kCheck, "pc1",
                 TlsFault::kPeerUntrusted, TlsFault::kRefusedOurs, "unable to get local issuer"},
        PairCase{"the check's name not among those the agent accepts", kAgent, {"x.example"}, kCheck, "pc1",
                 TlsFault::kRefusedOurs, TlsFault::kPeerName, ""},
        PairCase{"the agent's certificate shown by the check", kAgent, {}, kAgent, "pc1", TlsFault::kRefusedOurs,
                 TlsFault::kPeerPurpose, ""}));

// In TLS 1.3 a server refuses the client's certificate after the client's handshake is over; when the
// server has closed the connection by the time the client writes, the write fails, and the refusal is the
// alert the server sent before it closed.
TEST(Tls, ARefusalIsFoundAfterTheWriteItEnded) {
  SSL_CTX* client = Context(TlsRole::kClient, End{"a", "b", "pc1", "check"}.Read());
  SSL_CTX* server = Context(TlsRole::kServer, kAgent.Read());
  ASSERT_TRUE(client && server);
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  TlsFailure refused;
  std::thread peer([&] {
    EXPECT_EQ(StartTlsServer(server, fds[1], {}, refused), nullptr);
    close(fds[1]);
  });
  TlsFailure failure;
  SSL* ssl = StartTlsClient(client, fds[0], "pc1", failure);
  ASSERT_NE(ssl, nullptr) << "the client's handshake ends before the server has judged its certificate";
  peer.join();
  EXPECT_STREQ(FaultName(refused.fault), "peer untrusted");
  EXPECT_FALSE(TlsWrite(ssl, "request", 7, failure));
  EXPECT_STREQ(FaultName(failure.fault), "refused ours") << failure.detail;
  EXPECT_EQ(failure.detail, "unknown CA");
  SSL_free(ssl);
  close(fds[0]);
  SSL_CTX_free(client);
  SSL_CTX_free(server);
}

// A peer that speaks no TLS: it closes at once, or answers with the plain protocol's bytes.
TEST(Tls, APlainPeerIsNoTls) {
  SSL_CTX* client = Context(TlsRole::kClient, kCheck.Read());
  ASSERT_NE(client, nullptr);
  const std::vector<std::pair<const char*, std::function<void(int)>>> peers = {
      {"closes", [](int) {}},
      {"resets", [](int fd) {
         linger reset = {1, 0};
         setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
       }},
      {"answers plain", [](int fd) {
         char hello[512];
         (void)!recv(fd, hello, sizeof hello, 0);
         (void)!send(fd, "nbytes=44;cname=PC;stat=ok;;", 28, MSG_NOSIGNAL);
       }},
  };
  for (const auto& [what, peer] : peers) {
    SCOPED_TRACE(what);
    const Ends ends = Exchange(client, "pc1", nullptr, {}, peer);
    EXPECT_STREQ(FaultName(ends.client.fault), "not TLS") << ends.client.detail;
  }
  SSL_CTX_free(client);
}

// A client that speaks no TLS to a server: the server sees no TLS.
TEST(Tls, APlainClientIsNoTls) {
  SSL_CTX* server = Context(TlsRole::kServer, kAgent.Read());
  ASSERT_NE(server, nullptr);
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  ASSERT_EQ(send(fds[0], "nbytes=150;id=11;key=secret\n", 28, MSG_NOSIGNAL), 28);
  shutdown(fds[0], SHUT_WR);
  TlsFailure failure;
  EXPECT_EQ(StartTlsServer(server, fds[1], {}, failure), nullptr);
  EXPECT_STREQ(FaultName(failure.fault), "not TLS") << failure.detail;
  close(fds[0]);
  close(fds[1]);
  SSL_CTX_free(server);
}

// A server made directly with OpenSSL outside the policy: `configure` narrows it to what an old or careless
// agent would offer.
SSL_CTX* OutsideServer(std::function<void(SSL_CTX*)> configure, bool withCertificate = true) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_method());
  SSL_CTX_set_security_level(ctx, 0);
  const TestCertificates& c = TestCertificates::Get();
  if (withCertificate) {
    SSL_CTX_use_certificate_file(ctx, c.File("a", "pc1", "agent.pem").c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_use_PrivateKey_file(ctx, c.File("a", "pc1", "agent.key").c_str(), SSL_FILETYPE_PEM);
  }
  configure(ctx);
  return ctx;
}

// The server's end under a context outside the policy: the handshake, a read and a reply.
void ServeOutside(SSL_CTX* ctx, int fd) {
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  if (SSL_accept(ssl) == 1) {
    char buffer[100];
    if (SSL_read(ssl, buffer, sizeof buffer) > 0) SSL_write(ssl, "reply", 5);
  }
  ERR_clear_error();
  SSL_free(ssl);
}

// The check never settles for less than TLS 1.2, an anonymous suite or one without encryption, whatever
// the agent offers.
TEST(Tls, NoDowngradeBelowThePolicy) {
  SSL_CTX* client = Context(TlsRole::kClient, kCheck.Read());
  ASSERT_NE(client, nullptr);
  struct Offer {
    const char* what;
    SSL_CTX* server;
    TlsFault fault;
  };
  const Offer offers[] = {
      {"TLS 1.1 at most", OutsideServer([](SSL_CTX* ctx) { SSL_CTX_set_max_proto_version(ctx, TLS1_1_VERSION); }),
       TlsFault::kVersion},
      {"anonymous suites only", OutsideServer([](SSL_CTX* ctx) {
         SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
         SSL_CTX_set_cipher_list(ctx, "aNULL:@SECLEVEL=0");
       }, false),
       TlsFault::kAlert},
      {"no encryption only", OutsideServer([](SSL_CTX* ctx) {
         SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
         SSL_CTX_set_cipher_list(ctx, "eNULL:@SECLEVEL=0");
       }),
       TlsFault::kAlert},
  };
  for (const Offer& offer : offers) {
    SCOPED_TRACE(offer.what);
    const Ends ends = Exchange(client, "pc1", nullptr, {}, [&](int fd) { ServeOutside(offer.server, fd); });
    EXPECT_STREQ(FaultName(ends.client.fault), FaultName(offer.fault)) << ends.client.detail;
    EXPECT_EQ(ends.clientRead, "");
    SSL_CTX_free(offer.server);
  }
  // The same outside server, left at its defaults, talks with the check: the offers above were refused for
  // what they offered, not for the way the server was made.
  SSL_CTX* plainDefaults = OutsideServer([](SSL_CTX*) {});
  const Ends ends = Exchange(client, "pc1", nullptr, {}, [&](int fd) { ServeOutside(plainDefaults, fd); });
  EXPECT_STREQ(FaultName(ends.client.fault), "none") << ends.client.detail;
  EXPECT_EQ(ends.clientRead, "reply");
  SSL_CTX_free(plainDefaults);
  SSL_CTX_free(client);
}

// Credentials a context cannot be made from name the part to blame.
TEST(Tls, BadCredentialsNameTheirPart) {
  const TestCertificates& c = TestCertificates::Get();
  const std::string key = TestCertificates::Text(c.File("a", "pc1", "check.key"));
  const std::string certificate = TestCertificates::Text(c.File("a", "pc1", "check.pem"));
  const std::string ca = TestCertificates::Text(c.Ca("a"));
  const std::string otherKey = TestCertificates::Text(c.File("a", "other", "check.key"));
  c.RsaSite();
  const std::string rsaCertificate = TestCertificates::Text(c.File("r", "pc1", "check.pem"));
  const std::string rsaKey = TestCertificates::Text(c.File("r", "pc1", "check.key"));
  struct Bad {
    const char* what;
    TlsRole role;
    TlsCredentials credentials;
    TlsPart part;
  };
  const Bad cases[] = {
      {"an empty CA file", TlsRole::kClient, {"", certificate, key}, TlsPart::kCa},
      {"a key in place of the CA", TlsRole::kClient, {key, certificate, key}, TlsPart::kCa},
      {"a CA file cut short", TlsRole::kClient, {ca.substr(0, ca.size() / 2), certificate, key}, TlsPart::kCa},
      {"a certificate without its key", TlsRole::kClient, {ca, certificate, ""}, TlsPart::kKey},
      {"a key without its certificate", TlsRole::kClient, {ca, "", key}, TlsPart::kCertificate},
      {"a server without a certificate", TlsRole::kServer, {ca, "", ""}, TlsPart::kCertificate},
      {"garbage as the certificate", TlsRole::kClient, {ca, "not a certificate", key}, TlsPart::kCertificate},
      {"garbage as the key", TlsRole::kClient, {ca, certificate, "not a key"}, TlsPart::kKey},
      {"another certificate's key", TlsRole::kClient, {ca, certificate, otherKey}, TlsPart::kKey},
      {"an EC key for an RSA certificate", TlsRole::kClient, {ca, rsaCertificate, key}, TlsPart::kKey},
      {"an RSA key for an EC certificate", TlsRole::kClient, {ca, certificate, rsaKey}, TlsPart::kKey},
      {"a key with a passphrase", TlsRole::kClient,
       {ca, certificate, "-----BEGIN ENCRYPTED PRIVATE KEY-----\nMIIB\n-----END ENCRYPTED PRIVATE KEY-----\n"},
       TlsPart::kKey},
  };
  for (const Bad& bad : cases) {
    SCOPED_TRACE(bad.what);
    TlsPart part = TlsPart::kNone;
    std::string error;
    SSL_CTX* ctx = NewTlsContext(bad.role, bad.credentials, part, error);
    EXPECT_EQ(ctx, nullptr);
    EXPECT_EQ(static_cast<int>(part), static_cast<int>(bad.part));
    EXPECT_FALSE(error.empty());
    SSL_CTX_free(ctx);
  }
}

// What a context ends up allowing, as "MIN LEVEL", then every TLS 1.2 suite that is anonymous, unencrypted
// or not authenticated by a certificate.
std::string Allowed(SSL_CTX* ctx) {
  std::string text = std::to_string(SSL_CTX_get_min_proto_version(ctx)) + " " +
                     std::to_string(SSL_CTX_get_security_level(ctx));
  STACK_OF(SSL_CIPHER)* ciphers = SSL_CTX_get_ciphers(ctx);
  for (int i = 0; i < sk_SSL_CIPHER_num(ciphers); ++i) {
    const SSL_CIPHER* cipher = sk_SSL_CIPHER_value(ciphers, i);
    if (SSL_CIPHER_get_kx_nid(cipher) == NID_kx_any) continue;
    const int auth = SSL_CIPHER_get_auth_nid(cipher);
    if ((auth != NID_auth_rsa && auth != NID_auth_ecdsa) || SSL_CIPHER_get_cipher_nid(cipher) == NID_undef)
      text += std::string(" ") + SSL_CIPHER_get_name(cipher);
  }
  return text;
}

// The system's crypto policy is where the context starts: a floor above TLS 1.2 stays, one below is raised,
// and suites the system would allow that the policy does not are left out. Each case runs in a fresh
// process whose OpenSSL reads the configuration given in OPENSSL_CONF.
TEST(TlsPolicyDeathTest, StartsFromTheSystemsPolicyAndOnlyRaisesItsFloor) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir dir;
  struct System {
    const char* what;
    const char* settings;  // the system_default section's lines
    std::string allowed;
  };
  const System systems[] = {
      {"a floor of TLS 1.3", "MinProtocol = TLSv1.3\n", std::to_string(TLS1_3_VERSION) + " 2"},
      {"a floor of TLS 1.0 and level 1", "MinProtocol = TLSv1\nCipherString = DEFAULT@SECLEVEL=1\n",
       std::to_string(TLS1_2_VERSION) + " 2"},
      {"anonymous and unencrypted suites allowed", "CipherString = ALL:aNULL:eNULL:@SECLEVEL=0\n",
       std::to_string(TLS1_2_VERSION) + " 2"},
      {"level 3 kept", "CipherString = DEFAULT@SECLEVEL=3\n", std::to_string(TLS1_2_VERSION) + " 3"},
  };
  const TlsCredentials credentials = kCheck.Read();
  for (const System& system : systems) {
    SCOPED_TRACE(system.what);
    const std::string conf = dir / "openssl.cnf";
    WriteFile(conf, std::string("openssl_conf = init\n[init]\nssl_conf = ssl\n[ssl]\nsystem_default = system\n"
                                "[system]\n") +
                        system.settings);
    EXPECT_EXIT(
        {
          setenv("OPENSSL_CONF", conf.c_str(), 1);
          TlsPart part;
          std::string error;
          SSL_CTX* ctx = NewTlsContext(TlsRole::kClient, credentials, part, error);
          const std::string allowed = ctx != nullptr ? Allowed(ctx) : "no context: " + error;
          std::fprintf(stderr, "allowed: %s\n", allowed.c_str());
          std::exit(allowed == system.allowed ? 0 : 1);
        },
        testing::ExitedWithCode(0), "allowed: " + system.allowed);
  }
}


// The groups a client under `client` offers for the key exchange, as the server under `server` sees them,
// and the one the two ends agree on, as "offered: A B C, agreed: A".
std::string GroupsSeen(SSL_CTX* client, SSL_CTX* server) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return "no socket pair";
  std::string seen = "no handshake";
  std::thread peer([&] {
    TlsFailure failure;
    if (SSL* ssl = StartTlsServer(server, fds[1], {}, failure)) {
      std::vector<int> groups(static_cast<size_t>(SSL_get1_groups(ssl, nullptr)));
      SSL_get1_groups(ssl, groups.data());
      auto name = [ssl](int group) {
        const char* text = SSL_group_to_name(ssl, group);
        return std::string(text != nullptr ? text : "?");
      };
      seen = "offered:";
      for (int group : groups) seen += " " + name(group);
      seen += ", agreed: " + name(SSL_get_negotiated_group(ssl));
      EndTls(ssl);
    }
    close(fds[1]);
  });
  TlsFailure failure;
  EndTls(StartTlsClient(client, fds[0], "pc1", failure));
  close(fds[0]);
  peer.join();
  return seen;
}

// The key exchange's groups are the system's, in its order, but for X25519, which comes first wherever the
// system's list has it: the client's first group is the one it computes a key share for, and X25519 costs a
// small part of what the curves cost that such lists put first. A list without X25519 is left as it is.
TEST(TlsPolicyDeathTest, OffersTheSystemsGroupsX25519First) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir dir;
  struct System {
    const char* what;
    const char* groups;
    const char* seen;
  };
  const System systems[] = {
      {"X25519 last", "P-384:P-521:P-256:X25519",
       "offered: x25519 secp384r1 secp521r1 secp256r1, agreed: x25519"},
      {"X25519 between", "P-256:X25519:P-384", "offered: x25519 secp256r1 secp384r1, agreed: x25519"},
      {"X25519 first", "X25519:P-384", "offered: x25519 secp384r1, agreed: x25519"},
      {"no X25519", "P-384:P-256", "offered: secp384r1 secp256r1, agreed: secp384r1"},
  };
  const TlsCredentials check = kCheck.Read(), agent = kAgent.Read();
  for (const System& system : systems) {
    SCOPED_TRACE(system.what);
    const std::string conf = dir / "openssl.cnf";
    WriteFile(conf, std::string("openssl_conf = init\n[init]\nssl_conf = ssl\n[ssl]\nsystem_default = system\n"
                                "[system]\nGroups = ") +
                        system.groups + "\n");
    EXPECT_EXIT(
        {
          setenv("OPENSSL_CONF", conf.c_str(), 1);
          TlsPart part;
          std::string error;
          SSL_CTX* client = NewTlsContext(TlsRole::kClient, check, part, error);
          SSL_CTX* server = NewTlsContext(TlsRole::kServer, agent, part, error);
          const std::string seen = client && server ? GroupsSeen(client, server) : "no context: " + error;
          std::fprintf(stderr, "%s\n", seen.c_str());
          std::exit(seen == system.seen ? 0 : 1);
        },
        testing::ExitedWithCode(0), system.seen);
  }
}

// The server's end on a non-blocking socket as the Windows agent drives it: each step made again once the
// socket shows the poll event it asked for, within 10 s in all; counts what the steps waited for.
class PolledEnd {
 public:
  explicit PolledEnd(int fd) : fd_(fd) { EXPECT_EQ(fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK), 0); }

  // The step's last answer: kDone or kFailed, or what it still waited for when the time was up.
  TlsStep Run(const std::function<TlsStep()>& step) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      const TlsStep got = step();
      if (got == TlsStep::kDone || got == TlsStep::kFailed) return got;
      ++(got == TlsStep::kWantRead ? readWaits : writeWaits);
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd wait = {fd_, static_cast<short>(got == TlsStep::kWantRead ? POLLIN : POLLOUT), 0};
      if (left.count() <= 0 || poll(&wait, 1, static_cast<int>(left.count())) <= 0) return got;
    }
  }

  int readWaits = 0, writeWaits = 0;

 private:
  int fd_;
};

// A whole exchange with the server's end on a non-blocking socket: the handshake over the poll events it
// asks for, the request read, a reply far larger than the socket's buffers written while the client does
// not read yet (so writes must wait), TLS's closing alert; the client, which asked for a key update before
// its request, gets every byte of the reply in order and then the end of the stream.
TEST(NonBlockingTls, ServesAWholeExchange) {
  SSL_CTX* client = Context(TlsRole::kClient, kCheck.Read());
  SSL_CTX* server = Context(TlsRole::kServer, kAgent.Read());
  ASSERT_TRUE(client && server);
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  const size_t kBlocks = 3000;
  auto block = [](size_t i) { return std::string(999, static_cast<char>('a' + i % 26)) + "\n"; };
  TlsFailure clientFailure;
  std::string clientRead;
  bool clientEnded = false;
  std::thread peer([&] {
    if (SSL* ssl = StartTlsClient(client, fds[0], "pc1", clientFailure)) {
      SSL_key_update(ssl, SSL_KEY_UPDATE_REQUESTED);
      if (TlsWrite(ssl, "request", 7, clientFailure)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        char buffer[4096];
        long got;
        while ((got = TlsRead(ssl, buffer, sizeof buffer, clientFailure)) > 0) clientRead.append(buffer, got);
        clientEnded = got == 0;
      }
      EndTls(ssl);
    }
    close(fds[0]);
  });
  PolledEnd end(fds[1]);
  TlsFailure failure;
  SSL* ssl = NewTlsServer(server, fds[1], {"monitor.example"}, failure);
  ASSERT_NE(ssl, nullptr) << failure.detail;
  EXPECT_EQ(end.Run([&] { return AdvanceTlsServer(ssl, failure); }), TlsStep::kDone) << failure.detail;
  EXPECT_GT(end.readWaits, 0) << "the handshake never waited for the client";
  char buffer[100];
  size_t got = 0;
  EXPECT_EQ(end.Run([&] { return TlsReadSome(ssl, buffer, sizeof buffer, got, failure); }), TlsStep::kDone);
  EXPECT_EQ(std::string(buffer, got), "request");
  for (size_t i = 0; i < kBlocks; ++i) {
    const std::string text = block(i);
    ASSERT_EQ(end.Run([&] { return TlsWriteSome(ssl, text.data(), text.size(), failure); }), TlsStep::kDone)
        << "block " << i << ": " << failure.detail;
  }
  EXPECT_GT(end.writeWaits, 0) << "no write had to wait: the reply did not fill the socket's buffers";
  EXPECT_EQ(end.Run([&] { return TlsCloseSome(ssl); }), TlsStep::kDone);
  // Then the client's own closing alert: the end of the stream.
  EXPECT_EQ(end.Run([&] { return TlsReadSome(ssl, buffer, sizeof buffer, got, failure); }), TlsStep::kDone);
  EXPECT_EQ(got, 0u);
  peer.join();
  SSL_free(ssl);
  close(fds[1]);
  EXPECT_STREQ(FaultName(clientFailure.fault), "none") << clientFailure.detail;
  ASSERT_EQ(clientRead.size(), kBlocks * 1000);
  for (size_t i = 0; i < kBlocks; i += 97) EXPECT_EQ(clientRead.substr(i * 1000, 1000), block(i)) << i;
  EXPECT_TRUE(clientEnded);
  SSL_CTX_free(client);
  SSL_CTX_free(server);
}

// Records the library has read ahead from the socket, beyond what a read took, are announced by no poll
// event: TlsBuffered tells of them, as of the check's acknowledgements sent back to back.
TEST(NonBlockingTls, RecordsReadAheadAreBuffered) {
  SSL_CTX* client = Context(TlsRole::kClient, kCheck.Read());
  SSL_CTX* server = Context(TlsRole::kServer, kAgent.Read());
  ASSERT_TRUE(client && server);
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  TlsFailure clientFailure;
  std::thread peer([&] {
    if (SSL* ssl = StartTlsClient(client, fds[0], "pc1", clientFailure)) {
      for (int i = 0; i < 3; ++i) TlsWrite(ssl, "1", 1, clientFailure);
      char byte;
      TlsRead(ssl, &byte, 1, clientFailure);  // until the server ends
      EndTls(ssl);
    }
    close(fds[0]);
  });
  PolledEnd end(fds[1]);
  TlsFailure failure;
  SSL* ssl = NewTlsServer(server, fds[1], {}, failure);
  ASSERT_NE(ssl, nullptr);
  ASSERT_EQ(end.Run([&] { return AdvanceTlsServer(ssl, failure); }), TlsStep::kDone) << failure.detail;
  // All three records are on the socket before the first read.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  char buffer[1000];
  std::string acknowledgements;
  size_t got = 0;
  ASSERT_EQ(end.Run([&] { return TlsReadSome(ssl, buffer, sizeof buffer, got, failure); }), TlsStep::kDone);
  acknowledgements.append(buffer, got);
  EXPECT_EQ(acknowledgements, "1") << "a read hands out one record";
  pollfd readable = {fds[1], POLLIN, 0};
  EXPECT_EQ(poll(&readable, 1, 0), 0) << "the socket shows nothing more";
  while (TlsBuffered(ssl) && TlsReadSome(ssl, buffer, sizeof buffer, got, failure) == TlsStep::kDone && got > 0)
    acknowledgements.append(buffer, got);
  EXPECT_EQ(acknowledgements, "111");
  EXPECT_FALSE(TlsBuffered(ssl));
  EXPECT_EQ(end.Run([&] { return TlsCloseSome(ssl); }), TlsStep::kDone);
  peer.join();
  SSL_free(ssl);
  close(fds[1]);
  SSL_CTX_free(client);
  SSL_CTX_free(server);
}

// What the server's end on a non-blocking socket refuses, and how it tells a peer that sent nothing (a probe
// of the port) from one that spoke something else.
TEST(NonBlockingTls, RefusesWhatTheAgentMustRefuse) {
  SSL_CTX* server = Context(TlsRole::kServer, kAgent.Read());
  ASSERT_NE(server, nullptr);
  struct Refused {
    const char* what;
    std::function<void(int)> client;  // on its own socket, in a thread
    std::vector<std::string> accepted;
    TlsFault fault;
    bool sentBytes;
  };
  auto tlsClient = [](End end) {
    return [end](int fd) {
      SSL_CTX* ctx = Context(TlsRole::kClient, end.Read());
      TlsFailure failure;
      // Through TLS 1.3's handshake a client learns of the refusal only when it reads.
      if (SSL* ssl = StartTlsClient(ctx, fd, "pc1", failure)) {
        char byte;
        TlsRead(ssl, &byte, 1, failure);
        SSL_free(ssl);
      }
      SSL_CTX_free(ctx);
    };
  };
  const Refused cases[] = {
      {"a plain request", [](int fd) { (void)!send(fd, "nbytes=150;id=11;key=secret\n", 28, MSG_NOSIGNAL); }, {},
       TlsFault::kNotTls, true},
      {"a connection closed before any byte", [](int) {}, {}, TlsFault::kNotTls, false},
      {"a client certificate from another CA", tlsClient({"a", "b", "pc1", "check"}), {}, TlsFault::kPeerUntrusted,
       true},
      {"no client certificate", tlsClient({"a", "", "", ""}), {}, TlsFault::kNoPeerCertificate, true},
      {"an expired client certificate", tlsClient({"a", "a", "old", "check"}), {}, TlsFault::kPeerExpired, true},
      {"a client name not accepted", tlsClient(kCheck), {"x.example"}, TlsFault::kPeerName, true},
      {"the agent's certificate shown by a client", tlsClient(kAgent), {}, TlsFault::kPeerPurpose, true},
  };
  for (const Refused& c : cases) {
    SCOPED_TRACE(c.what);
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    std::thread peer([&] {
      c.client(fds[0]);
      shutdown(fds[0], SHUT_WR);
      char drain[4096];
      while (recv(fds[0], drain, sizeof drain, 0) > 0) {
      }
      close(fds[0]);
    });
    PolledEnd end(fds[1]);
    TlsFailure failure;
    SSL* ssl = NewTlsServer(server, fds[1], c.accepted, failure);
    ASSERT_NE(ssl, nullptr);
    EXPECT_EQ(end.Run([&] { return AdvanceTlsServer(ssl, failure); }), TlsStep::kFailed);
    EXPECT_STREQ(FaultName(failure.fault), FaultName(c.fault)) << failure.detail;
    EXPECT_EQ(TlsPeerSentBytes(ssl), c.sentBytes);
    SSL_free(ssl);
    close(fds[1]);
    peer.join();
  }
  SSL_CTX_free(server);
}

}  // namespace
