// The TLS settings file: what it gives a computer, and every entry that ends the run, wherever it stands.
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "test_support.h"
#include "tls_settings.h"

namespace {

// Feeds settings text to the TLS reader and compares three results: success or failure, the exact
// text printed, and the settings filled in for one computer. Most tests pass the text from memory
// through one helper, which captures standard output around the call, so a stray message fails a
// test as surely as a missing one. Malformed text is a table of cases run by a single
// parameterized test. The last test goes through a real path in a temporary directory instead,
// because absence, permissions, file type and size exist only there.
const char kPath[] = "../etc/eventlog-tls.conf";

struct Read {
  bool ok;
  std::string printed;
  TlsSettings tls;
};

Read FromText(const std::string& text, const std::string& computer = "pc1") {
  Read read;
  testing::internal::CaptureStdout();
  read.ok = ReadTlsSettingsFrom(text, kPath, computer, read.tls);
  read.printed = testing::internal::GetCapturedStdout();
  return read;
}

const char kPc1[] = "[pc1]\nca=/etc/eventlog/tls/ca.pem\ncertificate=/etc/eventlog/tls/pc1/check.pem\n"
                    "key=/etc/eventlog/tls/pc1/check.key\n";

TEST(TlsSettings, GivesTheComputersSection) {
  // The neighbours catch loose matching: [pc10] begins with "pc1", and taking its section would
  // give /y.pem as the CA.
  const Read read = FromText("# TLS\n\n[other]\nca=/x.pem\n" + std::string(kPc1) + "[pc10]\nca=/y.pem\n");
  ASSERT_TRUE(read.ok) << read.printed;
  EXPECT_EQ(read.printed, "");
  EXPECT_TRUE(read.tls.enabled);
  EXPECT_EQ(read.tls.ca, "/etc/eventlog/tls/ca.pem");
  EXPECT_EQ(read.tls.name, "pc1") << "the name defaults to the section's";
  EXPECT_EQ(read.tls.certificate, "/etc/eventlog/tls/pc1/check.pem");
  EXPECT_EQ(read.tls.key, "/etc/eventlog/tls/pc1/check.key");
}

TEST(TlsSettings, ReadsEveryFormItsLinesMayTake) {
  // Settings in any order, Windows line ends, comments and blank lines anywhere, no final line feed.
  const Read read = FromText("[pc1]\r\n  # a comment\r\nkey=k.pem\r\n\t\r\nname=192.0.2.10\r\ncertificate=c.pem\r\nca=a b.pem");
  ASSERT_TRUE(read.ok) << read.printed;
  // The blank inside the value stays, while the carriage return that ended each earlier line must
  // not reach the values.
  EXPECT_EQ(read.tls.ca, "a b.pem");
  EXPECT_EQ(read.tls.name, "192.0.2.10");
  EXPECT_EQ(read.tls.certificate, "c.pem");
  EXPECT_EQ(read.tls.key, "k.pem");
}

TEST(TlsSettings, AComputerNotNamedIsNotSetForTls) {
  for (const std::string& text : {std::string(), std::string("# none yet\n"), std::string(kPc1)}) {
    const Read read = FromText(text, "pc2");
    EXPECT_TRUE(read.ok) << read.printed;
    EXPECT_EQ(read.printed, "");
    EXPECT_FALSE(read.tls.enabled);
  }
  // The section's name is matched whole, in its case.
  EXPECT_FALSE(FromText(kPc1, "PC1").tls.enabled);
  // "pc" is only the beginning of "pc1", so a prefix comparison would wrongly enable TLS here.
  EXPECT_FALSE(FromText(kPc1, "pc").tls.enabled);
}

TEST(TlsSettings, WithoutACertificateOfItsOwn) {
  const Read read = FromText("[pc1]\nca=/ca.pem\n");
  ASSERT_TRUE(read.ok) << read.printed;
  EXPECT_TRUE(read.tls.enabled);
  EXPECT_EQ(read.tls.certificate, "");
  EXPECT_EQ(read.tls.key, "");
}

struct BadCase {
  const char* what;
  std::string text;
  std::string printed;  // after "Error in ../etc/eventlog-tls.conf line "
};

// GoogleTest finds this overload through the type's namespace and shows the description when a
// case fails.
void PrintTo(const BadCase& c, std::ostream* os) { *os << c.what; }

class BadTlsSettings : public testing::TestWithParam<BadCase> {};

// Each ends the run for any computer, the one in the faulty section or not.
TEST_P(BadTlsSettings, EndTheRunWithTheirLine) {
  // One of the two names often has no part in the fault, so a reader that checked only the
  // requested section would pass for it and fail here.
  for (const char* computer : {"pc1", "pc2"}) {
    SCOPED_TRACE(computer);
    const Read read = FromText(GetParam().text, computer);
    EXPECT_FALSE(read.ok);
    EXPECT_EQ(read.printed, std::string("Error in ") + kPath + " line " + GetParam().printed + "\n");
  }
}

INSTANTIATE_TEST_SUITE_P(
    TlsSettings, BadTlsSettings,
    testing::Values(
        BadCase{"a setting before any section", "ca=/ca.pem\n[pc1]\nca=/ca.pem\n", "1: a setting before the first section"},
        BadCase{"an unknown setting", std::string(kPc1) + "cafile=/x\n", "5: unknown setting 'cafile='"},
        BadCase{"a blank before the equals sign", "[pc1]\nca =/ca.pem\n", "2: unknown setting 'ca ='"},
        BadCase{"a setting indented", "[pc1]\n ca=/ca.pem\n", "2: neither a section, a setting nor a comment"},
        BadCase{"a line without an equals sign", "[pc1]\nca\n", "2: neither a section, a setting nor a comment"},
        BadCase{"a setting given twice", "[pc1]\nca=/a.pem\nca=/b.pem\n", "3: 'ca=' given twice in [pc1]"},
        BadCase{"a setting without a value", "[pc1]\nca=\n", "2: 'ca=' without a value"},
        BadCase{"a header with words after it", "[pc1] TLS\nca=/a.pem\n", "1: a section header is [NAME] alone"},
        BadCase{"a header not closed", "[pc1\nca=/a.pem\n", "1: a section header is [NAME] alone"},
        BadCase{"an empty header", "[]\nca=/a.pem\n", "1: a section header is [NAME] alone"},
        BadCase{"a header within a header", "[p[c]1]\nca=/a.pem\n", "1: a section header is [NAME] alone"},
        BadCase{"a second section of a computer", std::string(kPc1) + "[pc1]\nca=/b.pem\n", "5: a second section [pc1]"},
        BadCase{"a section without its CA", "[pc2]\nname=pc2\n[pc1]\nca=/a.pem\n", "1: [pc2] has no 'ca='"},
        BadCase{"the last section without its CA", "[pc1]\nca=/a.pem\n[pc2]\n", "3: [pc2] has no 'ca='"},
        BadCase{"a certificate without its key", "[pc1]\nca=/a.pem\ncertificate=/c.pem\n",
                "1: [pc1] has 'certificate=' but no 'key='"},
        BadCase{"a key without its certificate", "[pc1]\nca=/a.pem\nkey=/k.pem\n",
                "1: [pc1] has 'key=' but no 'certificate='"},
        BadCase{"a zero byte", std::string("[pc1]\nca=/a.pem\0x\n", 17), "2: a zero byte"},
        BadCase{"a line too long", "[pc1]\nca=/" + std::string(5000, 'a') + "\n", "2: longer than 4095 characters"}));

// The file itself: absent is no TLS at all; anything else that keeps it from being read ends the run.
TEST(TlsSettingsFile, OnlyAnAbsentFileMeansNoTls) {
  TempDir dir;
  const std::string path = dir / "eventlog-tls.conf";
  // Shared by all the reads below, so a failed read has to clear what an earlier one filled in.
  TlsSettings tls;
  auto read = [&](bool& ok) {
    testing::internal::CaptureStdout();
    ok = ReadTlsSettings(path.c_str(), "pc1", tls);
    return testing::internal::GetCapturedStdout();
  };
  bool ok = false;
  EXPECT_EQ(read(ok), "");
  EXPECT_TRUE(ok);
  EXPECT_FALSE(tls.enabled);

  WriteFile(path, kPc1);
  // Sets the mode outright, since the one a new file gets depends on the umask.
  chmod(path.c_str(), 0644);
  EXPECT_EQ(read(ok), "");
  EXPECT_TRUE(ok);
  EXPECT_TRUE(tls.enabled);

  // Adds just the write bit for others to 0644; the content is still the text accepted above.
  chmod(path.c_str(), 0646);
  EXPECT_EQ(read(ok), "Error: " + path + " can be changed by others\n");
  EXPECT_FALSE(ok);
  EXPECT_FALSE(tls.enabled);

  unlink(path.c_str());
  // Opening a dangling link fails with the same "No such file or directory" as an absent file, yet
  // here something stands at the path, so it must count as an error.
  ASSERT_EQ(symlink("gone", path.c_str()), 0);
  EXPECT_EQ(read(ok), "Error: cannot read " + path + ": No such file or directory\n");
  EXPECT_FALSE(ok);

  unlink(path.c_str());
  // No process writes to this FIFO, so a plain blocking open for reading would hang the test.
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  EXPECT_EQ(read(ok), "Error: cannot read " + path + ": not a regular file\n") << "a FIFO is not waited on";
  EXPECT_FALSE(ok);

  unlink(path.c_str());
  // 16 bytes of valid settings plus 1048576 make 1048592, just over the limit. The run of '#' is
  // also an overlong line, but the size is what must be reported.
  WriteFile(path, "[pc1]\nca=/a.pem\n" + std::string((1 << 20), '#'));
  EXPECT_EQ(read(ok), "Error: cannot read " + path + ": larger than 1048576 bytes\n");
  EXPECT_FALSE(ok);
}

}  // namespace
