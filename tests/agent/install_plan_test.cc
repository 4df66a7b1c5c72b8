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
  for (InstallProperties p : cases) {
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
