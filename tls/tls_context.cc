#include "tls_context.h"

#include <openssl/bio.h>
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

namespace {

// Frees what OpenSSL handed out when it goes out of scope.
struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using Bio = std::unique_ptr<BIO, BioFree>;
struct X509Free {
  void operator()(X509* cert) const { X509_free(cert); }
};
using Cert = std::unique_ptr<X509, X509Free>;
struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// A read-only memory BIO over `text`; the text must outlive it.
Bio Reader(const std::string& text) { return Bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size()))); }

// The library's text for the most recent error in its queue, which is then emptied.
std::string LibraryError() {
  unsigned long code = 0;
  for (unsigned long e; (e = ERR_get_error()) != 0;) code = e;
  if (code == 0) return "unknown error";
  const char* reason = ERR_reason_error_string(code);
  return reason != nullptr ? reason : "error " + std::to_string(ERR_GET_REASON(code));
}

// Whether the queue's last error only says that no further PEM block follows, which ends a bundle.
bool AtEndOfPem() {
  const unsigned long e = ERR_peek_last_error();
  return ERR_GET_LIB(e) == ERR_LIB_PEM && ERR_GET_REASON(e) == PEM_R_NO_START_LINE;
}

// Reads every certificate of the PEM text `pem` in turn into `take`; false with the reason when the text
// holds none or one that cannot be read.
template <typename Take>
bool ForEachCertificate(const std::string& pem, Take take, std::string& error) {
  Bio bio = Reader(pem);
  if (!bio) {
    error = LibraryError();
    return false;
  }
  int count = 0;
  ERR_clear_error();
  while (X509* read = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    Cert cert(read);
    if (!take(std::move(cert))) {
      error = LibraryError();
      return false;
    }
    ++count;
  }
  if (!AtEndOfPem()) {
    error = "a certificate that cannot be read: " + LibraryError();
    return false;
  }
  ERR_clear_error();
  if (count == 0) {
    error = "no certificate in it";
    return false;
  }
  return true;
}

// A key that asks for a passphrase is refused at once: nothing is ever asked on a terminal.
int NoPassphrase(char*, int, int, void*) { return -1; }

// The key in the PEM text `pem` when it is a key of `type` ("EC", "RSA"; the certificate's): OpenSSL 3.0 sets
// up its decoders for the types it is told of, which for one type is a third of the work of setting them up
// for every type (a small run's 3 M instructions). Null when there is none of that type.
Pkey ReadKeyOfType(const std::string& pem, const char* type) {
  if (type == nullptr) return nullptr;
  EVP_PKEY* key = nullptr;
  OSSL_DECODER_CTX* decoder =
      OSSL_DECODER_CTX_new_for_pkey(&key, "PEM", nullptr, type, EVP_PKEY_KEYPAIR, nullptr, nullptr);
  const unsigned char* data = reinterpret_cast<const unsigned char*>(pem.data());
  size_t size = pem.size();
  if (decoder == nullptr || OSSL_DECODER_CTX_set_pem_password_cb(decoder, NoPassphrase, nullptr) != 1 ||
      OSSL_DECODER_from_data(decoder, &data, &size) != 1) {
    EVP_PKEY_free(key);
    key = nullptr;
  }
  OSSL_DECODER_CTX_free(decoder);
  ERR_clear_error();
  return Pkey(key);
}

// Raises the floor to TLS 1.2 and security level 2 where the system's defaults leave them lower.
bool RaiseFloor(SSL_CTX* ctx) {
  const long minimum = SSL_CTX_get_min_proto_version(ctx);
  if ((minimum == 0 || minimum < TLS1_2_VERSION) && SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1)
    return false;
  if (SSL_CTX_get_security_level(ctx) < 2) SSL_CTX_set_security_level(ctx, 2);
  return true;
}

// Narrows the system's suites for TLS 1.2 to those a certificate authenticates (RSA or ECDSA), in the
// system's order; anonymous, pre-shared-key and unencrypted suites go. TLS 1.3's suites all authenticate
// and encrypt and stay as the system sets them. Where nothing is left for TLS 1.2, the floor becomes 1.3.
bool KeepAuthenticatedSuites(SSL_CTX* ctx) {
  STACK_OF(SSL_CIPHER)* ciphers = SSL_CTX_get_ciphers(ctx);
  std::string list;
  for (int i = 0; i < sk_SSL_CIPHER_num(ciphers); ++i) {
    const SSL_CIPHER* cipher = sk_SSL_CIPHER_value(ciphers, i);
    if (SSL_CIPHER_get_kx_nid(cipher) == NID_kx_any) continue;  // a TLS 1.3 suite
    const int auth = SSL_CIPHER_get_auth_nid(cipher);
    if (auth != NID_auth_rsa && auth != NID_auth_ecdsa) continue;
    if (SSL_CIPHER_get_cipher_nid(cipher) == NID_undef) continue;
    if (!list.empty()) list += ':';
    list += SSL_CIPHER_get_name(cipher);
  }
  if (list.empty()) return SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION) == 1;
  return SSL_CTX_set_cipher_list(ctx, list.c_str()) == 1;
}

// The bytes of a TLS message as a reader takes them: numbers big-endian, vectors behind their lengths.
struct WireReader {
  const unsigned char* at;
  size_t left;
  bool Skip(size_t n) {
    if (n > left) return false;
    at += n;
    left -= n;
    return true;
  }
  bool Number(size_t bytes, size_t& value) {
    if (bytes > left) return false;
    value = 0;
    for (size_t i = 0; i < bytes; ++i) value = value << 8 | at[i];
    return Skip(bytes);
  }
  // The vector behind a length of `bytes` bytes, as a reader of its own.
  bool Vector(size_t bytes, WireReader& inner) {
    size_t size = 0;
    if (!Number(bytes, size) || size > left) return false;
    inner = {at, size};
    return Skip(size);
  }
};

// The named groups of the supported_groups extension in the ClientHello record `hello`, in their order;
// false when the record is not a ClientHello that can be read.
bool GroupsOfHello(const unsigned char* hello, size_t size, std::vector<uint16_t>& groups) {
  WireReader record{hello, size}, body{nullptr, 0}, message{nullptr, 0}, skipped{nullptr, 0},
      extensions{nullptr, 0};
  size_t type = 0;
  // The record's header (type 22, handshake; its version), the message's (type 1, ClientHello; 24-bit length),
  // then version, random, session id, suites, compressions and the extensions.
  if (!record.Number(1, type) || type != 22 || !record.Skip(2) || !record.Vector(2, body) || !body.Number(1, type) ||
      type != 1 || !body.Vector(3, message) || !message.Skip(2 + 32) || !message.Vector(1, skipped) ||
      !message.Vector(2, skipped) || !message.Vector(1, skipped) || !message.Vector(2, extensions))
    return false;
  while (extensions.left > 0) {
    size_t kind = 0;
    WireReader data{nullptr, 0};
    if (!extensions.Number(2, kind) || !extensions.Vector(2, data)) return false;
    if (kind != TLSEXT_TYPE_supported_groups) continue;
    WireReader list{nullptr, 0};
    if (!data.Vector(2, list) || list.left % 2 != 0) return false;
    for (size_t group = 0; list.Number(2, group);) groups.push_back(static_cast<uint16_t>(group));
    return true;
  }
  return true;
}

// Puts X25519 first among the key-exchange groups when the system's configuration lists it behind others,
// keeping the rest in the configuration's order: the client's first group is the one whose key share its
// ClientHello carries, and X25519 costs a small part of the curves that lists tend to put first (this
// machine's P-384: about 3 ms each way, in OpenSSL 3.0's generic code). Only the order changes: a group the
// configuration leaves out stays out. OpenSSL tells no context's groups, so they are read from the ClientHello a
// connection in memory sends with TLS 1.2 at most (which carries no key share, so nothing is computed); the
// groups that only TLS 1.3 uses (the finite-field ones) are not in it and are left out when the order is
// changed. Where that ClientHello cannot be made or read, the order stays as it is.
bool PreferX25519(SSL_CTX* ctx) {
  SSL* probe = SSL_new(ctx);
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  bool ok = true;
  if (probe != nullptr && in != nullptr && out != nullptr) {
    SSL_set_bio(probe, in, out);  // the probe owns them now
    in = out = nullptr;
    std::vector<uint16_t> groups;
    char* hello = nullptr;
    if (SSL_set_min_proto_version(probe, TLS1_2_VERSION) == 1 && SSL_set_max_proto_version(probe, TLS1_2_VERSION) == 1) {
      SSL_set_connect_state(probe);
      SSL_do_handshake(probe);  // writes its ClientHello, then waits for an answer that never comes
      const long size = BIO_get_mem_data(SSL_get_wbio(probe), &hello);
      if (size <= 0 || !GroupsOfHello(reinterpret_cast<unsigned char*>(hello), static_cast<size_t>(size), groups))
        groups.clear();
    }
    const auto x25519 = std::find(groups.begin(), groups.end(), 0x001d);
    if (x25519 != groups.end() && x25519 != groups.begin()) {
      std::rotate(groups.begin(), x25519, x25519 + 1);
      std::string list;
      for (uint16_t group : groups) {
        const char* name = SSL_group_to_name(probe, TLSEXT_nid_unknown | group);
        if (name == nullptr) {
          list.clear();
          break;
        }
        list += (list.empty() ? "" : ":") + std::string(name);
      }
      ok = list.empty() || SSL_CTX_set1_groups_list(ctx, list.c_str()) == 1;
    }
  }
  BIO_free(in);
  BIO_free(out);
  SSL_free(probe);
  ERR_clear_error();
  return ok;
}

// Makes the CA certificates of `pem` the only ones the context trusts; a server also names them to clients.
bool TrustOnly(SSL_CTX* ctx, TlsRole role, const std::string& pem, std::string& error) {
  X509_STORE* store = X509_STORE_new();
  if (store == nullptr) {
    error = LibraryError();
    return false;
  }
  SSL_CTX_set_cert_store(ctx, store);  // the context owns it now, in place of the default, empty one
  return ForEachCertificate(
      pem,
      [&](Cert cert) {
        if (X509_STORE_add_cert(store, cert.get()) != 1) return false;
        return role == TlsRole::kClient || SSL_CTX_add_client_CA(ctx, cert.get()) == 1;
      },
      error);
}

// Loads the context's own certificate, any intermediate certificates after it, and its key.
bool UseOwn(SSL_CTX* ctx, const TlsCredentials& credentials, TlsPart& part, std::string& error) {
  part = TlsPart::kCertificate;
  bool first = true;
  if (!ForEachCertificate(
          credentials.certificate,
          [&](Cert cert) {
            if (first) {
              first = false;
              return SSL_CTX_use_certificate(ctx, cert.get()) == 1;
            }
            return SSL_CTX_add1_chain_cert(ctx, cert.get()) == 1;
          },
          error))
    return false;

  part = TlsPart::kKey;
  if (credentials.key.find("ENCRYPTED") != std::string::npos) {
    error = "the key is protected by a passphrase, which nothing here can give";
    return false;
  }
  Pkey key = ReadKeyOfType(credentials.key, EVP_PKEY_get0_type_name(X509_get0_pubkey(SSL_CTX_get0_certificate(ctx))));
  if (!key) {
    // Read as any type of key, for the reason it cannot be read, or one that does not belong to the certificate.
    Bio bio = Reader(credentials.key);
    key.reset(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, NoPassphrase, nullptr) : nullptr);
  }
  if (!key) {
    error = "no key that can be read in it: " + LibraryError();
    return false;
  }
  if (SSL_CTX_use_PrivateKey(ctx, key.get()) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
    ERR_clear_error();
    error = "the key does not belong to the certificate";
    return false;
  }
  part = TlsPart::kNone;
  return true;
}

}  // namespace

SSL_CTX* NewTlsContext(TlsRole role, const TlsCredentials& credentials, TlsPart& part, std::string& error) {
  ERR_clear_error();
  part = TlsPart::kLibrary;
  if (credentials.certificate.empty() != credentials.key.empty()) {
    part = credentials.key.empty() ? TlsPart::kKey : TlsPart::kCertificate;
    error = "a certificate needs its key, and a key its certificate";
    return nullptr;
  }
  if (role == TlsRole::kServer && credentials.certificate.empty()) {
    part = TlsPart::kCertificate;
    error = "a server needs a certificate";
    return nullptr;
  }
  // TLS_method with the system's configuration (its crypto policy) applied: the policy only narrows it.
  SSL_CTX* ctx = SSL_CTX_new(TLS_method());
  if (ctx == nullptr || !RaiseFloor(ctx) || !KeepAuthenticatedSuites(ctx) || !PreferX25519(ctx)) {
    error = LibraryError();
    SSL_CTX_free(ctx);
    return nullptr;
  }
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
  // An end sends its certificate and the intermediate ones its file holds after it, never a chain built from
  // the CA it trusts: the peer trusts that CA itself, and building the chain costs a verification of the
  // end's own certificate per handshake (an ECDSA verification, 0.3 ms here), and the peer the reading of
  // one more certificate.
  SSL_CTX_set_mode(ctx, SSL_MODE_NO_AUTO_CHAIN);
  // Every run is one connection: nothing to resume, so no session is kept or ticket sent.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  if (role == TlsRole::kServer) SSL_CTX_set_num_tickets(ctx, 0);
  SSL_CTX_set_verify(ctx, role == TlsRole::kServer ? SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT : SSL_VERIFY_PEER,
                     nullptr);

  part = TlsPart::kCa;
  if (!TrustOnly(ctx, role, credentials.ca, error) ||
      (!credentials.certificate.empty() && !UseOwn(ctx, credentials, part, error))) {
    SSL_CTX_free(ctx);
    return nullptr;
  }
  part = TlsPart::kNone;
  return ctx;
}
