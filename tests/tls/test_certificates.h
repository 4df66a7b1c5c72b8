// The tests' certificates, made once per test program by scripts/make-certificates as an admin makes them:
// site A with its CA, the computer pc1 (also as 127.0.0.1), another computer "other" and an expired one
// "old"; site B, a second CA, with its own pc1; on first use of RsaSite(), site R, whose CA and pc1 have RSA
// keys. The check's certificates name monitor.example.
#ifndef EVENTLOG_TESTS_TLS_TEST_CERTIFICATES_H_
#define EVENTLOG_TESTS_TLS_TEST_CERTIFICATES_H_

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <string>

#include "test_support.h"

/// Where the certificates of the two sites are.
class TestCertificates {
 public:
  /// The one set of the test program, made on first use.
  static const TestCertificates& Get() {
    static const TestCertificates certificates;
    return certificates;
  }

  /// The settings directory of site "a" or "b" (the script's --etc).
  std::string Etc(const std::string& site) const { return dir_ / site; }
  /// The CA certificate of a site.
  std::string Ca(const std::string& site) const { return Etc(site) + "/tls/ca.pem"; }
  /// A file of a computer made at a site: agent.pem, agent.key, check.pem or check.key.
  std::string File(const std::string& site, const std::string& computer, const std::string& file) const {
    return Etc(site) + "/tls/" + computer + "/" + file;
  }

  /// The settings directory of site "r", made with RSA keys (--rsa) the first time it is asked for: RSA keys
  /// take seconds to make.
  std::string RsaSite() const {
    std::call_once(rsaMade_, [this] {
      Make("r", "--rsa ca");
      Make("r", "--rsa computer pc1");
    });
    return Etc("r");
  }

  /// The whole text of a file.
  static std::string Text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

 private:
  TestCertificates() {
    Make("a", "ca");
    Make("a", "computer pc1 --ip 127.0.0.1");
    Make("a", "computer other");
    Make("a", "--not-before 20200101000000Z --not-after 20210101000000Z computer old");
    Make("b", "ca");
    Make("b", "computer pc1");
  }

  // Runs scripts/make-certificates for `site` with `args`.
  void Make(const std::string& site, const std::string& args) const {
    const std::string script = std::string(EVENTLOG_SOURCE_DIR) + "/scripts/make-certificates";
    const std::string command = "bash '" + script + "' --etc '" + Etc(site) + "' --check-name monitor.example " +
                                args + " >/dev/null";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
  }

  TempDir dir_;
  mutable std::once_flag rsaMade_;
};

#endif  // EVENTLOG_TESTS_TLS_TEST_CERTIFICATES_H_
