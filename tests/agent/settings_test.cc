// The Windows agent's settings file and password file: values, defaults, and a clear message naming the line
// for every mistake.
#include <string>

#include <gtest/gtest.h>

#include "agent/settings.h"

namespace {

// These texts set no key at all: nothing, a lone line break, only a comment, only a byte order
// mark. Each must parse successfully, so an empty file is a valid one, and each must give the
// default of every field checked here.
TEST(ParseAgentSettings, DefaultsForKeysLeftOut) {
  for (const char* text : {"", "\n", "# only a comment\r\n\r\n", "\xEF\xBB\xBF"}) {
    AgentSettings s;
    // 1 is a valid port but not the default, so the check for 6000 below shows that a successful
    // parse overwrites what the caller had in the struct, even for a key the text leaves out.
    s.port = 1;
    std::string error;
    ASSERT_TRUE(ParseAgentSettings(text, s, error)) << error;
    EXPECT_EQ(s.port, 6000);
    EXPECT_EQ(s.bind, "0.0.0.0");
    EXPECT_EQ(s.allowed, "");
    EXPECT_EQ(s.connections, 8);
    EXPECT_EQ(s.idle, 30);
    EXPECT_EQ(s.cname, "");
  }
}

// The values must come out without the blanks around them, and neither the byte order mark nor the
// carriage returns may end up in a key or a value.
TEST(ParseAgentSettings, EveryKeyAsNotepadWritesIt) {
  // A byte order mark, CR LF, comments, blank lines and blanks around keys and values.
  const std::string text =
      "\xEF\xBB\xBF# agent\r\n"
      "port=6123\r\n"
      "\r\n"
      "  bind = 192.0.2.5  \r\n"
      "allowed=192.0.2.10, 198.51.100.0/24\r\n"
      "\t# connections\r\n"
      "connections=256\r\n"
      "idle=3600\r\n"
      "cname=WIN-SRV1";  // no final line break
  AgentSettings s;
  std::string error;
  ASSERT_TRUE(ParseAgentSettings(text, s, error)) << error;
  EXPECT_EQ(s.port, 6123);
  EXPECT_EQ(s.bind, "192.0.2.5");
  // The list stays one string, as written: the blank after the comma survives, since only the
  // blanks around the whole value are dropped.
  EXPECT_EQ(s.allowed, "192.0.2.10, 198.51.100.0/24");
  // 256 connections and 3600 seconds are the largest values accepted. The mistakes table below
  // refuses 257 and 3601, so the two tests together fix both upper limits.
  EXPECT_EQ(s.connections, 256);
  EXPECT_EQ(s.idle, 3600);
  // This key stands on the last line, which has no line break, so the parser must also take a line
  // that ends with the text.
  EXPECT_EQ(s.cname, "WIN-SRV1");
}

TEST(ParseAgentSettings, MistakesNameTheirLine) {
  struct Case {
    // A std::string can hold a zero byte, given its length: the row "port=6\0\n" passes 8 so that
    // the zero and the line break after it reach the parser. The UTF-16 row is a plain literal and
    // ends at its first zero, so the parser sees just FF FE and "p" and must recognize the
    // encoding from that.
    std::string text;
    // The beginning of the expected message. Rows that repeat a message already spelled out in
    // full can stop early.
    std::string error;
  } cases[] = {
      {"port=0\n", "line 1: port must be a number from 1 to 65535"},
      {"port=65536\n", "line 1: port must be a number from 1 to 65535"},
      {"port=6000x\n", "line 1: port must be"},
      {"port=-1\n", "line 1: port must be"},
      {"port=+6000\n", "line 1: port must be"},
      {"port=\n", "line 1: port must be"},
      {"port=60 00\n", "line 1: port must be"},
      {"port=99999999999999999999\n", "line 1: port must be"},
      {"# c\nport=1\nport=2\n", "line 3: port is set twice"},
      {"\nbind=localhost\n", "line 2: bind must be an IPv4 address such as 0.0.0.0"},
      {"bind=\n", "line 1: bind must be an IPv4 address"},
      {"allowed=192.0.2.10/24\n", "line 1: allowed: \"192.0.2.10/24\" has bits set beyond its prefix"},
      {"allowed=monitor\n", "line 1: allowed: \"monitor\" is not an IPv4 address"},
      {"connections=0\n", "line 1: connections must be a number from 1 to 256"},
      {"connections=257\n", "line 1: connections must be a number from 1 to 256"},
      {"idle=0\n", "line 1: idle must be a number of seconds from 1 to 3600"},
      {"idle=3601\n", "line 1: idle must be"},
      {"cname=a;b\n", "line 1: cname must be at most 255 characters, without \";\" or control characters"},
      {"cname=a\tb\n", "line 1: cname must be"},
      {"cname=" + std::string(256, 'a') + "\n", "line 1: cname must be at most 255"},
      {"Port=6000\n",
       "line 1: unknown key \"Port\" (known: port, bind, allowed, connections, idle, cname, channel, tls, "
       "tls-certificate, tls-key, tls-ca, tls-clients)"},
      {"tls=yes\n", "line 1: tls must be on or off"},
      {"tls=ON\n", "line 1: tls must be on or off"},
      {"tls=on\ntls=off\n", "line 2: tls is set twice"},
      {"# c\ntls=on\ntls-certificate=agent.pem\n",
       "line 2: tls=on needs tls-certificate=, tls-key= and tls-ca=; missing: tls-key=, tls-ca="},
      {"tls=on\n", "line 1: tls=on needs tls-certificate=, tls-key= and tls-ca=; missing: tls-certificate=, tls-key=, "
                   "tls-ca="},
      {"port=1\ntls-ca=ca.pem\ntls-key=agent.key\n",
       "line 2: tls-ca= is set, but tls= is not on: set tls=on, or leave out the tls- lines"},
      {"tls-clients=monitor.example\ntls=off\n", "line 1: tls-clients= is set, but tls= is not on"},
      {"tls=on\ntls-certificate=\n", "line 2: tls-certificate must be a file in the settings folder (agent.pem) or a "
                                     "full path (C:\\...)"},
      {"tls-key=\\\\server\\share\\agent.key\n", "line 1: tls-key must be a file in the settings folder (agent.key)"},
      {"tls-key=\\agent.key\n", "line 1: tls-key must be a file"},
      {"tls-key=C:agent.key\n", "line 1: tls-key must be a file"},
      {"tls-ca=ca.pem:stream\n", "line 1: tls-ca must be a file in the settings folder (ca.pem)"},
      {"tls-ca=C:\\tls\\ca.pem:stream\n", "line 1: tls-ca must be a file"},
      {"tls-ca=c\ta.pem\n", "line 1: tls-ca must be a file"},
      {"tls-certificate=\"agent.pem\"\n", "line 1: tls-certificate must be a file"},
      {"tls-certificate=agent.pem\ntls-certificate=other.pem\n", "line 2: tls-certificate is set twice"},
      {"tls-clients=monitor.example, \n", "line 1: tls-clients: \"\" is not a DNS name"},
      {"tls-clients=monitor_1.example\n", "line 1: tls-clients: \"monitor_1.example\" is not a DNS name"},
      {"tls-clients=a..example\n", "line 1: tls-clients: \"a..example\" is not a DNS name"},
      {"tls-clients=*.example\n", "line 1: tls-clients: \"*.example\" is not a DNS name"},
      {"channel=\n", "line 1: channel must be NAME > LOG, NAME at most 255 characters"},
      {"channel= > application\n", "line 1: channel must be NAME > LOG"},
      {"channel=Microsoft-Windows-PowerShell/Operational\n",
       "line 1: channel Microsoft-Windows-PowerShell/Operational: the log after \">\" must be application, system or "
       "security"},
      {"channel=Setup > setup\n", "line 1: channel Setup: the log after \">\" must be"},
      {"channel=Setup >\n", "line 1: channel Setup: the log after"},
      {"channel=a>b > system\n", "line 1: channel must be NAME > LOG"},
      {"channel=Set\tup > system\n", "line 1: channel must be NAME > LOG"},
      {"channel=" + std::string(256, 'c') + " > system\n", "line 1: channel must be"},
      {"channel=application > application\n",
       "line 1: channel application: the application log is read already when the check asks for it"},
      {"channel=Security > system\n", "line 1: channel Security: the Security log is read already"},
      {"channel=Setup > system\nport=1\nchannel=SETUP > application\n", "line 3: channel SETUP is named twice"},
      {"password=x\n", "line 1: unknown key \"password\""},
      {"=6000\n", "line 1: unknown key \"\""},
      {"port 6000\n", "line 1: \"port 6000\" is not key=value"},
      {"\r\n\r\n[agent]\r\n", "line 3: \"[agent]\" is not key=value"},
      {std::string("port=6\0\n", 8), "line 1: holds a zero byte"},
      {"\xFF\xFEp\0o\0", "line 1: the file is in UTF-16; save it as UTF-8 or ANSI text"},
  };
  for (const Case& c : cases) {
    AgentSettings s;
    // 1234 is neither the default nor a port in any row. Some rows hold a valid port before the
    // mistake, such as "port=1" followed by tls- lines without tls=on, so the parser may hand over
    // its values only once the whole text has passed.
    s.port = 1234;
    std::string error;
    EXPECT_FALSE(ParseAgentSettings(c.text, s, error)) << c.text;
    // Compares only as many characters as the row gives, so a longer message passes, while one
    // that is shorter than the row's text fails.
    EXPECT_EQ(error.compare(0, c.error.size(), c.error), 0) << c.text << ": " << error;
    EXPECT_EQ(s.port, 1234) << c.text << ": the settings are left as they were";
  }
}

// The blanks around ">" are optional, a channel name may contain blanks itself, and other keys may
// stand between channel lines. The log is matched in any case and stored in lower case, so
// "Application" becomes "application" and "SECURITY" becomes "security".
TEST(ParseAgentSettings, ChannelsInTheFileOrder) {
  const std::string text =
      "channel=Microsoft-Windows-PowerShell/Operational > application\r\n"
      "port=6001\r\n"
      "channel = Microsoft-Windows-Windows Defender/Operational>Application \r\n"
      "channel=ForwardedEvents > SECURITY\r\n";
  AgentSettings s;
  std::string error;
  ASSERT_TRUE(ParseAgentSettings(text, s, error)) << error;
  // Stops the test on a wrong count, because the lines below index the first three entries.
  ASSERT_EQ(s.channels.size(), 3u);
  EXPECT_EQ(s.channels[0].name, "Microsoft-Windows-PowerShell/Operational");
  EXPECT_EQ(s.channels[0].log, "application");
  EXPECT_EQ(s.channels[1].name, "Microsoft-Windows-Windows Defender/Operational");
  EXPECT_EQ(s.channels[1].log, "application");
  EXPECT_EQ(s.channels[2].name, "ForwardedEvents");
  EXPECT_EQ(s.channels[2].log, "security");
  // None named: none read.
  ASSERT_TRUE(ParseAgentSettings("port=6001\n", s, error)) << error;
  // The same struct still held three channels from the parse above, so an empty list shows that
  // parsing replaces the channels instead of adding to them.
  EXPECT_TRUE(s.channels.empty());
}

// Leaving tls out means the same as tls=off. The third row puts tls=on after its files, so whether
// all three are present can be decided only at the end of the text. An empty tls-clients= gives no
// clients, whereas the mistakes table refuses an empty tls-certificate=.
TEST(ParseAgentSettings, TlsWithItsFiles) {
  struct Case {
    std::string text;
    bool tls;
    std::string certificate, key, ca;
    std::vector<std::string> clients;
  } cases[] = {
      {"port=6001\n", false, "", "", "", {}},
      {"tls=off\n", false, "", "", "", {}},
      {"tls-ca = ca.pem\r\ntls-key=agent.key\r\ntls-certificate=agent.pem\r\ntls=on\r\n", true, "agent.pem", "agent.key",
       "ca.pem", {}},
      {"tls=on\ntls-certificate=C:\\tls\\agent.pem\ntls-key=d:/tls/agent.key\ntls-ca=tls\\site ca.pem\n"
       "tls-clients=monitor.example, MON-2.example\n",
       true, "C:\\tls\\agent.pem", "d:/tls/agent.key", "tls\\site ca.pem", {"monitor.example", "MON-2.example"}},
      {"tls=on\ntls-certificate=a.pem\ntls-key=a.key\ntls-ca=ca.pem\ntls-clients=\n", true, "a.pem", "a.key", "ca.pem", {}},
  };
  for (const Case& c : cases) {
    AgentSettings s;
    std::string error;
    ASSERT_TRUE(ParseAgentSettings(c.text, s, error)) << c.text << ": " << error;
    EXPECT_EQ(s.tls, c.tls) << c.text;
    // The parser returns the three paths as written, with either kind of slash and without the
    // settings folder. Joining them to the folder is left to SettingsFilePath.
    EXPECT_EQ(s.tlsCertificate, c.certificate) << c.text;
    EXPECT_EQ(s.tlsKey, c.key) << c.text;
    EXPECT_EQ(s.tlsCa, c.ca) << c.text;
    // Compares number, order and spelling: "MON-2.example" keeps its capitals, and the blank after
    // the comma is gone.
    EXPECT_EQ(s.tlsClients, c.clients) << c.text;
  }
}

// A drive letter followed by a slash of either kind marks a full path, which comes back unchanged.
// Anything else here is appended to the folder after a backslash, subfolders included.
TEST(SettingsFilePath, AFileNameIsInTheSettingsFolderAndAFullPathStays) {
  const std::string dir = "C:\\ProgramData\\eventlog-agent";
  EXPECT_EQ(SettingsFilePath(dir, "agent.pem"), "C:\\ProgramData\\eventlog-agent\\agent.pem");
  EXPECT_EQ(SettingsFilePath(dir, "tls\\agent.pem"), "C:\\ProgramData\\eventlog-agent\\tls\\agent.pem");
  EXPECT_EQ(SettingsFilePath(dir, "D:\\tls\\agent.pem"), "D:\\tls\\agent.pem");
  EXPECT_EQ(SettingsFilePath(dir, "d:/tls/agent.pem"), "d:/tls/agent.pem");
}

TEST(FormatAgentSettings, ReadsBackAsTheSameSettingsWithACommentPerKey) {
  // Every field gets a value other than its default. A key that FormatAgentSettings left out would
  // read back as the default and fail a comparison below.
  AgentSettings s;
  s.port = 6001;
  s.bind = "127.0.0.1";
  s.allowed = "192.0.2.10, 198.51.100.0/24";
  s.connections = 3;
  s.idle = 45;
  s.cname = "WIN-SRV1";
  s.channels = {{"Microsoft-Windows-PowerShell/Operational", "application"}, {"ForwardedEvents", "security"}};
  // With tls on, the parser insists on the certificate, key and CA, so all three must be set for
  // the text to read back.
  s.tls = true;
  s.tlsCertificate = "agent.pem";
  s.tlsKey = "C:\\tls\\agent.key";
  s.tlsCa = "ca.pem";
  s.tlsClients = {"monitor.example", "mon2.example"};
  std::string text = FormatAgentSettings(s);
  AgentSettings back;
  std::string error;
  ASSERT_TRUE(ParseAgentSettings(text, back, error)) << error << "\n" << text;
  EXPECT_EQ(back.port, 6001);
  EXPECT_EQ(back.bind, "127.0.0.1");
  EXPECT_EQ(back.allowed, s.allowed);
  EXPECT_EQ(back.connections, 3);
  EXPECT_EQ(back.idle, 45);
  EXPECT_EQ(back.cname, "WIN-SRV1");
  ASSERT_EQ(back.channels.size(), 2u);
  EXPECT_EQ(back.channels[0].name, "Microsoft-Windows-PowerShell/Operational");
  EXPECT_EQ(back.channels[0].log, "application");
  EXPECT_EQ(back.channels[1].name, "ForwardedEvents");
  EXPECT_EQ(back.channels[1].log, "security");
  EXPECT_TRUE(back.tls);
  EXPECT_EQ(back.tlsCertificate, "agent.pem");
  EXPECT_EQ(back.tlsKey, "C:\\tls\\agent.key");
  EXPECT_EQ(back.tlsCa, "ca.pem");
  EXPECT_EQ(back.tlsClients, s.tlsClients);
  // Each key's line comes after a comment line.
  for (const char* key : {"\nport=", "\nbind=", "\nallowed=", "\nconnections=", "\nidle=", "\ncname=", "\ntls=",
                          "\ntls-certificate=", "\ntls-key=", "\ntls-ca=", "\ntls-clients="}) {
    // The search text starts with a line break, so it matches only at the start of a line and not
    // where a comment mentions the key. The result is the position of the break that ends the line
    // before.
    size_t at = text.find(key);
    ASSERT_NE(at, std::string::npos) << key;
    // Searching from one character earlier finds the break before that line, and the next
    // character is the line's first. For "#a\n#b\nport=", at is 5, previous is 2, and text[3] is
    // "#". If no break is found, the line is the first of the text and starts at 0.
    size_t previous = text.rfind('\n', at - 1);
    EXPECT_EQ(text[previous == std::string::npos ? 0 : previous + 1], '#') << key;
  }
  // The defaults, written as the installer writes a new file, read back too.
  const std::string defaults = FormatAgentSettings(AgentSettings());
  // Reuses the struct that still holds channels and tls=on from above, so the checks below also
  // show that both are reset.
  ASSERT_TRUE(ParseAgentSettings(defaults, back, error)) << error;
  EXPECT_EQ(back.port, 6000);
  EXPECT_EQ(back.allowed, "");
  EXPECT_TRUE(back.channels.empty());
  EXPECT_FALSE(back.tls);
  // The break on each side of tls=off must be CR LF, so this also checks the line ends of the
  // written file.
  EXPECT_NE(defaults.find("\r\ntls=off\r\n"), std::string::npos);
  EXPECT_EQ(defaults.find("\ntls-"), std::string::npos) << "no tls- line with tls=off";
}

// Only the first line counts, and its line end, LF or CR LF, is dropped. Blanks are part of the
// password, unlike in the settings file. 18 bytes are accepted and 19 refused, and the CR does not
// count towards the limit.
TEST(ParseAgentPassword, FirstLineAsTheCheckSendsIt) {
  struct Case {
    std::string text;
    bool ok;
    std::string result;  // the password, or a part of the error
  } cases[] = {
      {"secret\n", true, "secret"},
      {"secret\r\n", true, "secret"},
      {"secret", true, "secret"},
      {"first\nsecond\n", true, "first"},
      {" pass word \n", true, " pass word "},
      {"123456789012345678\r\n", true, "123456789012345678"},
      {"", false, "the password file's first line is empty"},
      {"\r\nsecret\r\n", false, "first line is empty"},
      {"1234567890123456789\n", false, "the password is longer than 18 bytes, more than the check sends"},
      {std::string("ab\0cd\n", 6), false, "the password holds a zero byte"},
  };
  for (const Case& c : cases) {
    // No row expects "unset", so finding it again after a failure shows that the parser left the
    // caller's password alone.
    std::string password = "unset", error;
    EXPECT_EQ(ParseAgentPassword(c.text, password, error), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(password, c.result);
    } else {
      // The expected text may stand anywhere in the message, not just at its start: "first line is
      // empty" is only the end of the full one.
      EXPECT_NE(error.find(c.result), std::string::npos) << c.text << ": " << error;
      EXPECT_EQ(password, "unset");
    }
  }
}

}  // namespace
