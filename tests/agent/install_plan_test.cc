// What the Windows installer writes and which firewall rule it makes, from its properties and the files an
// earlier installation left.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/settings.h"
#include "agent/install_plan.h"

namespace {

InstallProperties Properties(const std::string& port, const std::string& allowed, const std::string& password,
                             const std::string& bind = "") {
  InstallProperties p;
  p.port = port;
  p.allowed = allowed;
  p.password = password;
  p.bind = bind;
  return p;
}

// PEM texts of the kinds the installer takes, with bodies of base64 (the agent reads what they hold).
const char kCertificate[] = "-----BEGIN CERTIFICATE-----\nMIIBszCCAVmgAwIBAgIUQ3Nl\nZXJ0aWZpY2F0ZQ==\n-----END CERTIFICATE-----\n";
const char kKey[] = "-----BEGIN PRIVATE KEY-----\r\nMIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0w\r\n-----END PRIVATE KEY-----\r\n";

// Properties that turn TLS on with the files at C:\tls, whose texts are `certificate`, `key` and `ca`.
InstallProperties WithTls(const std::string& certificate = kCertificate, const std::string& key = kKey,
                          const std::string& ca = kCertificate, const std::string& clients = "") {
  InstallProperties p;
  p.tlsCertificate = "C:\\tls\\agent.pem";
  p.tlsKey = "C:\\tls\\agent.key";
  p.tlsCa = "C:\\tls\\ca.pem";
  p.tlsCertificateText = certificate;
  p.tlsKeyText = key;
  p.tlsCaText = ca;
  p.tlsClients = clients;
  return p;
}

AgentSettings Parsed(const std::string& text) {
  AgentSettings settings;
  std::string error;
  EXPECT_TRUE(ParseAgentSettings(text, settings, error)) << error << "\n" << text;
  return settings;
}

TEST(PackProperties, EveryValueComesBackWhole) {
  const std::vector<InstallProperties> cases = {
      Properties("", "", ""),
      Properties("6000", "192.0.2.10, 198.51.100.0/24", "pw"),
      // Separators and digits inside values must not shift the fields.
      Properties("1:2", "3:abc;", "4:x\n5:y", "6:"),
      Properties("", "", std::string("a\0b", 3)),
  };
  std::vector<InstallProperties> all = cases;
  all.push_back(WithTls(kCertificate, std::string("12:key\0") + kKey, "3:", "monitor.example, m2.example"));
  for (InstallProperties p : all) {
    p.program = "C:\\Program Files\\eventlog-agent\\eventlog-agent.exe";
    p.directory = "C:\\ProgramData\\eventlog-agent";
    InstallProperties back;
    std::string error;
    ASSERT_TRUE(UnpackProperties(PackProperties(p), back, error)) << error;
    EXPECT_EQ(back.port, p.port);
    EXPECT_EQ(back.allowed, p.allowed);
    EXPECT_EQ(back.bind, p.bind);
    EXPECT_EQ(back.password, p.password);
    EXPECT_EQ(back.program, p.program);
    EXPECT_EQ(back.directory, p.directory);
    EXPECT_EQ(back.tlsCertificate, p.tlsCertificate);
    EXPECT_EQ(back.tlsKey, p.tlsKey);
    EXPECT_EQ(back.tlsCa, p.tlsCa);
    EXPECT_EQ(back.tlsCertificateText, p.tlsCertificateText);
    EXPECT_EQ(back.tlsKeyText, p.tlsKeyText);
    EXPECT_EQ(back.tlsCaText, p.tlsCaText);
    EXPECT_EQ(back.tlsClients, p.tlsClients);
  }
}

TEST(UnpackProperties, MalformedDataIsRefused) {
  for (const char* text : {"", "0:", "0:0:0:0:0:", "0:0:0:0:0:0:x", "0:0:0:0:0:5:abc", "a:0:0:0:0:0:",
                           "0;0:0:0:0:0:", "99999999999:0:0:0:0:0:", ":0:0:0:0:0:"}) {
    InstallProperties p;
    std::string error;
    EXPECT_FALSE(UnpackProperties(text, p, error)) << text;
    EXPECT_FALSE(error.empty()) << text;
  }
}

TEST(CheckProperties, ValuesTheAgentCannotUseAreRefusedNamingTheProperty) {
  struct Case {
    InstallProperties properties;
    const char* named;  // nullptr: accepted
  };
  const std::vector<Case> cases = {
      {Properties("", "", ""), nullptr},
      {Properties("1", "127.0.0.1", "x"), nullptr},
      {Properties("65535", "10.0.0.0/8, 192.0.2.1", "123456789012345678"), nullptr},
      {Properties("0", "", ""), "PORT"},
      {Properties("65536", "", ""), "PORT"},
      {Properties("+80", "", ""), "PORT"},
      {Properties(" 80", "", ""), "PORT"},
      {Properties("80 ", "", ""), "PORT"},
      {Properties("0x50", "", ""), "PORT"},
      {Properties("100000", "", ""), "PORT"},
      {Properties("", "10.0.0.0/33", ""), "ALLOWEDHOSTS"},
      {Properties("", "host.example", ""), "ALLOWEDHOSTS"},
      {Properties("", "127.0.0.1 & calc", ""), "ALLOWEDHOSTS"},
      {Properties("", "127.0.0.1\" dir=out", ""), "ALLOWEDHOSTS"},
      {Properties("", "256.0.0.1", ""), "ALLOWEDHOSTS"},
      {Properties("", " , ", ""), "ALLOWEDHOSTS"},
      {Properties("", "", "", "127.0.0.1"), nullptr},
      {Properties("", "", "", "localhost"), "BIND"},
      {Properties("", "", "", "127.0.0.1 & calc"), "BIND"},
      {Properties("", "", "", "10.0.0.0/8"), "BIND"},
      {Properties("", "", "two\nlines"), "PASSWORD"},
      {Properties("", "", "cr\r"), "PASSWORD"},
      {Properties("", "", std::string("nul\0", 4)), "PASSWORD"},
      // The check sends at most 18 bytes: a longer password could never match.
      {Properties("", "", "1234567890123456789"), "PASSWORD"},
  };
  for (const Case& c : cases) {
    std::string error;
    bool ok = CheckProperties(c.properties, error);
    std::string what = c.properties.port + "|" + c.properties.allowed + "|" + c.properties.password;
    if (c.named == nullptr) {
      EXPECT_TRUE(ok) << what << ": " << error;
    } else {
      EXPECT_FALSE(ok) << what;
      EXPECT_NE(error.find(c.named), std::string::npos) << what << ": " << error;
    }
  }
}

TEST(CheckProperties, TheFilesOfTlsGoTogetherAndMustBeWhatTheAgentReads) {
  struct Case {
    const char* what;
    InstallProperties properties;
    const char* error;  // a part of it; nullptr: accepted
  };
  InstallProperties noKey = WithTls(), relative = WithTls(), clientsAlone;
  noKey.tlsKey.clear();
  relative.tlsCa = "ca.pem";
  clientsAlone.tlsClients = "monitor.example";
  const std::vector<Case> cases = {
      {"the three files", WithTls(), nullptr},
      {"with the names of the checks", WithTls(kCertificate, kKey, kCertificate, "monitor.example, mon-2.example"),
       nullptr},
      {"a chain and a CA bundle", WithTls(std::string(kCertificate) + kCertificate, kKey, std::string(kCertificate) + kCertificate),
       nullptr},
      {"one of the three left out", noKey, "TLSCERT, TLSKEY and TLSCA go together, to turn TLS on; missing: TLSKEY"},
      {"a path the installer did not make full", relative, "TLSCA: ca.pem is no full path of a file"},
      {"TLSCLIENTS alone", clientsAlone, "TLSCLIENTS goes with TLSCERT, TLSKEY and TLSCA"},
      {"a name that is none", WithTls(kCertificate, kKey, kCertificate, "monitor.example, *.example"),
       "TLSCLIENTS: \"*.example\" is not a DNS name"},
      {"the key given as the certificate", WithTls(kKey, kKey, kCertificate),
       "TLSCERT: C:\\tls\\agent.pem: it holds a private key: give the key alone, as TLSKEY"},
      {"the certificate given as the key", WithTls(kCertificate, kCertificate, kCertificate),
       "TLSKEY: C:\\tls\\agent.key: no private key in it"},
      {"a CA file of no PEM", WithTls(kCertificate, kKey, "0\x82\x01\xb3"), "TLSCA: C:\\tls\\ca.pem: no certificate in it"},
      {"a file too large", WithTls(kCertificate, kKey, std::string(kCertificate) + std::string(1 << 20, '\n')),
       "TLSCA: C:\\tls\\ca.pem is larger than 1048576 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string error;
    const bool ok = CheckProperties(c.properties, error);
    if (c.error == nullptr) {
      EXPECT_TRUE(ok) << error;
    } else {
      EXPECT_FALSE(ok);
      EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
  }
}

TEST(CheckPemText, CertificatesOrOneKeyWithoutPassphrase) {
  const std::string body = "MIIBszCCAVmgAwIBAgIUQ3Nl\nZXJ0aWZpY2F0ZQ==\n";
  auto block = [&](const std::string& label, const std::string& inside) {
    return "-----BEGIN " + label + "-----\n" + inside + "-----END " + label + "-----\n";
  };
  struct Case {
    const char* what;
    std::string text;
    bool key;
    const char* error;  // a part of it; nullptr: accepted
  } cases[] = {
      {"a certificate", block("CERTIFICATE", body), false, nullptr},
      {"a certificate after the text openssl x509 -text prints", "Certificate:\n  Data: ...\n" + block("CERTIFICATE", body),
       false, nullptr},
      {"a certificate and its chain", block("CERTIFICATE", body) + "\n" + block("CERTIFICATE", body), false, nullptr},
      {"a key in PKCS#8", block("PRIVATE KEY", body), true, nullptr},
      {"an EC key after its parameters", block("EC PARAMETERS", "BggqhkjOPQMBBw==\n") + block("EC PRIVATE KEY", body),
       true, nullptr},
      {"an RSA key", block("RSA PRIVATE KEY", body), true, nullptr},
      {"an empty file", "", false, "no certificate in it"},
      {"an empty key file", "", true, "no private key in it"},
      {"a certificate cut short", "-----BEGIN CERTIFICATE-----\n" + body, false,
       "the CERTIFICATE has no -----END CERTIFICATE----- line"},
      {"a BEGIN line cut short", "-----BEGIN CERTIFICATE\n" + body, false, "a -----BEGIN line is not whole"},
      {"no base64 inside", block("CERTIFICATE", "not base64!\n"), false, "the CERTIFICATE is not base64 as PEM holds it"},
      {"base64 padded in its middle", block("CERTIFICATE", "QQ==QUJD\n"), false, "not base64"},
      {"an empty block", block("CERTIFICATE", ""), false, "not base64"},
      {"a key in a certificate file", block("CERTIFICATE", body) + block("PRIVATE KEY", body), false,
       "it holds a private key"},
      {"an encrypted key in PKCS#8", block("ENCRYPTED PRIVATE KEY", body), true,
       "the key is protected by a passphrase, which the agent cannot give"},
      {"an encrypted key of the traditional kind",
       block("EC PRIVATE KEY", "Proc-Type: 4,ENCRYPTED\nDEK-Info: AES-256-CBC,0011\n\n" + body), true,
       "protected by a passphrase"},
      {"two keys", block("PRIVATE KEY", body) + block("PRIVATE KEY", body), true, "more than one private key in it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string error;
    const bool ok = CheckPemText(c.text, c.key, error);
    if (c.error == nullptr) {
      EXPECT_TRUE(ok) << error;
    } else {
      EXPECT_FALSE(ok);
      EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
  }
}

TEST(FormatAddressRanges, HostsBareRangesByPrefix) {
  std::vector<AddressRange> ranges;
  std::string error;
  ASSERT_TRUE(ParseAddressRanges("192.0.2.10 198.51.100.0/24,10.0.0.0/8 0.0.0.0/0", ranges, error)) << error;
  EXPECT_EQ(FormatAddressRanges(ranges), "192.0.2.10,198.51.100.0/24,10.0.0.0/8,0.0.0.0/0");
  EXPECT_EQ(FormatAddressRanges({}), "");
}

const char kEarlier[] =
    "# written by an admin\n"
    "port=7000\n"
    "allowed=192.0.2.10\n"
    "connections=3\n"
    "idle=90\n"
    "cname=winserver1\n"
    "channel=Microsoft-Windows-PowerShell/Operational > application\n";

TEST(PlanInstall, FirstInstallWritesBothFilesFromTheProperties) {
  InstallPlan plan;
  std::string error;
  ASSERT_TRUE(PlanInstall(Properties("", "127.0.0.1, 10.1.0.0/16", "geheim"), false, "", false, plan, error))
      << error;
  AgentSettings s = Parsed(plan.settingsText);
  EXPECT_EQ(s.port, 6000);
  EXPECT_EQ(s.allowed, "127.0.0.1,10.1.0.0/16");
  EXPECT_EQ(s.connections, AgentSettings().connections);
  EXPECT_EQ(plan.passwordText, "geheim\r\n");
  EXPECT_EQ(plan.port, 6000);
  EXPECT_EQ(plan.remoteAddresses, "127.0.0.1,10.1.0.0/16");

  ASSERT_TRUE(PlanInstall(Properties("6123", "127.0.0.1", "pw"), false, "", false, plan, error)) << error;
  EXPECT_EQ(Parsed(plan.settingsText).port, 6123);
  EXPECT_EQ(plan.port, 6123);
}

TEST(PlanInstall, FirstInstallNeedsAllowedHostsAndPassword) {
  InstallPlan plan;
  std::string error;
  EXPECT_FALSE(PlanInstall(Properties("6000", "", "pw"), false, "", false, plan, error));
  EXPECT_NE(error.find("ALLOWEDHOSTS"), std::string::npos) << error;
  EXPECT_FALSE(PlanInstall(Properties("6000", "127.0.0.1", ""), false, "", false, plan, error));
  EXPECT_NE(error.find("PASSWORD"), std::string::npos) << error;
  // A password file left by an earlier installation is enough.
  EXPECT_TRUE(PlanInstall(Properties("6000", "127.0.0.1", ""), false, "", true, plan, error)) << error;
  EXPECT_TRUE(plan.passwordText.empty());
}

TEST(PlanInstall, UpgradeKeepsWhatNoPropertyChanges) {
  struct Case {
    InstallProperties properties;
    bool rewritesSettings;
    int port;
    const char* allowed;
    const char* password;  // what is written; "" keeps the file
  };
  const std::vector<Case> cases = {
      {Properties("", "", ""), false, 7000, "192.0.2.10", ""},
      {Properties("", "", "neu"), false, 7000, "192.0.2.10", "neu\r\n"},
      {Properties("7100", "", ""), true, 7100, "192.0.2.10", ""},
      {Properties("", "198.51.100.0/24", ""), true, 7000, "198.51.100.0/24", ""},
      {Properties("6000", "127.0.0.1", "x"), true, 6000, "127.0.0.1", "x\r\n"},
      {Properties("", "", "", "127.0.0.1"), true, 7000, "192.0.2.10", ""},
  };
  for (const Case& c : cases) {
    InstallPlan plan;
    std::string error;
    std::string what =
        c.properties.port + "|" + c.properties.allowed + "|" + c.properties.password + "|" + c.properties.bind;
    ASSERT_TRUE(PlanInstall(c.properties, true, kEarlier, true, plan, error)) << what << ": " << error;
    EXPECT_EQ(!plan.settingsText.empty(), c.rewritesSettings) << what;
    EXPECT_EQ(plan.passwordText, c.password) << what;
    EXPECT_EQ(plan.port, c.port) << what;
    EXPECT_EQ(plan.remoteAddresses, c.allowed) << what;
    if (c.rewritesSettings) {
      // The admin's other settings stay.
      AgentSettings s = Parsed(plan.settingsText);
      EXPECT_EQ(s.port, c.port) << what;
      EXPECT_EQ(s.allowed, c.allowed) << what;
      EXPECT_EQ(s.connections, 3) << what;
      EXPECT_EQ(s.idle, 90) << what;
      EXPECT_EQ(s.cname, "winserver1") << what;
      ASSERT_EQ(s.channels.size(), 1u) << what;
      EXPECT_EQ(s.channels[0].name, "Microsoft-Windows-PowerShell/Operational") << what;
      EXPECT_EQ(s.channels[0].log, "application") << what;
      EXPECT_EQ(s.bind, c.properties.bind.empty() ? "0.0.0.0" : c.properties.bind) << what;
    }
  }
}

// The files of TLS are copied in under names of their own, which agent.conf then gives; an installation
// without the properties keeps the TLS settings and files there, also when it rewrites agent.conf.
TEST(PlanInstall, TlsFilesCopiedInAndKept) {
  InstallPlan plan;
  std::string error;
  InstallProperties first = WithTls(kCertificate, kKey, "-----BEGIN CERTIFICATE-----\nQ0E=\n-----END CERTIFICATE-----\n",
                                    "monitor.example");
  first.allowed = "127.0.0.1";
  first.password = "pw";
  ASSERT_TRUE(PlanInstall(first, false, "", false, plan, error)) << error;
  AgentSettings s = Parsed(plan.settingsText);
  EXPECT_TRUE(s.tls);
  EXPECT_EQ(s.tlsCertificate, "agent.pem");
  EXPECT_EQ(s.tlsKey, "agent.key");
  EXPECT_EQ(s.tlsCa, "ca.pem");
  EXPECT_EQ(s.tlsClients, std::vector<std::string>{"monitor.example"});
  const std::vector<std::pair<std::string, std::string>> files = {
      {"agent.pem", kCertificate}, {"agent.key", kKey}, {"ca.pem", first.tlsCaText}};
  EXPECT_EQ(plan.tlsFiles, files);

  // An upgrade: without properties nothing is written; with PORT, agent.conf keeps TLS as it was.
  const std::string installed = plan.settingsText;
  ASSERT_TRUE(PlanInstall(Properties("", "", ""), true, installed, true, plan, error)) << error;
  EXPECT_TRUE(plan.settingsText.empty());
  EXPECT_TRUE(plan.tlsFiles.empty());
  ASSERT_TRUE(PlanInstall(Properties("7001", "", ""), true, installed, true, plan, error)) << error;
  s = Parsed(plan.settingsText);
  EXPECT_EQ(s.port, 7001);
  EXPECT_TRUE(s.tls);
  EXPECT_EQ(s.tlsKey, "agent.key");
  EXPECT_EQ(s.tlsClients, std::vector<std::string>{"monitor.example"});
  EXPECT_TRUE(plan.tlsFiles.empty());
  // The properties given again replace the files and the names.
  ASSERT_TRUE(PlanInstall(WithTls(), true, installed, true, plan, error)) << error;
  EXPECT_TRUE(Parsed(plan.settingsText).tlsClients.empty());
  EXPECT_EQ(plan.tlsFiles.size(), 3u);
  // An earlier agent.conf of the admin's, TLS's lines written after the others.
  ASSERT_TRUE(PlanInstall(WithTls(), true, kEarlier, true, plan, error)) << error;
  s = Parsed(plan.settingsText);
  EXPECT_TRUE(s.tls);
  EXPECT_EQ(s.port, 7000);
  EXPECT_EQ(s.channels.size(), 1u);
}

TEST(PlanInstall, ExistingSettingsWithoutAllowedHostsMakeNoRule) {
  InstallPlan plan;
  std::string error;
  ASSERT_TRUE(PlanInstall(Properties("", "", ""), true, "port=7000\n", true, plan, error)) << error;
  EXPECT_TRUE(plan.settingsText.empty());
  EXPECT_EQ(plan.remoteAddresses, "");
}

TEST(PlanInstall, BrokenExistingSettingsOrBadPropertiesStopTheInstall) {
  InstallPlan plan;
  std::string error;
  EXPECT_FALSE(PlanInstall(Properties("", "", ""), true, "port=7000\nbogus=1\n", true, plan, error));
  EXPECT_NE(error.find("agent.conf"), std::string::npos) << error;
  EXPECT_NE(error.find("line 2"), std::string::npos) << error;
  EXPECT_FALSE(PlanInstall(Properties("70000", "", ""), true, kEarlier, true, plan, error));
  EXPECT_NE(error.find("PORT"), std::string::npos) << error;
}

}  // namespace
