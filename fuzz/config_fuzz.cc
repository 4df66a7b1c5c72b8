// The configuration reader on whole file contents. The input's first line names the computer;
// the rest is the file. Checks that a read either delivers settings within their rules and prints
// nothing, or fails with status 2 and one line, whose line number and text match the file.
#include <arpa/inet.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "settings.h"

namespace {

// The file's lines as a line reader sees them: split at line feeds, no empty piece after a final one.
std::vector<std::string> Lines(const std::string& file) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < file.size()) {
    size_t end = file.find('\n', start);
    if (end == std::string::npos) end = file.size();
    lines.push_back(file.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// A threshold pair is off (0/0) or its error threshold lies above its warning threshold.
bool PairValid(int warn, int error) { return warn == 0 ? error == 0 : warn > 0 && error > warn; }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  CapturedStdout::Start();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t newline = input.find('\n');
  const std::string name = input.substr(0, newline);
  const std::string file = newline == std::string::npos ? "" : input.substr(newline + 1);

  CapturedStdout::Clear();
  ConfigInput in(file);
  std::string url, ipAddress;
  int logSize = -1, port = -1, period = -1;
  bool applicationLog = false, systemLog = false, securityLog = false;
  EventLogLimits limits;
  const int result = ReadConfigStream(in, url, logSize, name, ipAddress, port, period, applicationLog, systemLog,
                                      securityLog, &limits);
  const std::string out = CapturedStdout::Text();

  if (result == 0) {
    FUZZ_CHECK(out.empty());
    FUZZ_CHECK(url.find_first_of("\r\n") == std::string::npos);
    FUZZ_CHECK(logSize >= 0);
    in_addr address;
    FUZZ_CHECK(ipAddress.size() <= 15 && inet_aton(ipAddress.c_str(), &address) != 0);
    FUZZ_CHECK(port >= 0 && port <= 65535);
    FUZZ_CHECK(period > 0);
    FUZZ_CHECK(PairValid(limits.auditFailureWarn, limits.auditFailureError));
    FUZZ_CHECK(PairValid(limits.auditSuccessWarn, limits.auditSuccessError));
    FUZZ_CHECK(PairValid(limits.errorWarn, limits.errorError));
    FUZZ_CHECK(PairValid(limits.warningWarn, limits.warningError));
    FUZZ_CHECK(PairValid(limits.informationWarn, limits.informationError));
    return 0;
  }

  FUZZ_CHECK(result == 2);
  // Exactly one line, ended by a line feed.
  FUZZ_CHECK(!out.empty() && out.find('\n') == out.size() - 1);
  static const std::string kLineError = "Error in line ";
  if (out.compare(0, kLineError.size(), kLineError) == 0) {
    // The number is the line's 1-based position; the text shown is a prefix of that line.
    char* end = nullptr;
    const long lineNo = std::strtol(out.c_str() + kLineError.size(), &end, 10);
    FUZZ_CHECK(end[0] == ':' && end[1] == ' ');
    const std::vector<std::string> lines = Lines(file);
    FUZZ_CHECK(lineNo >= 1 && static_cast<size_t>(lineNo) <= lines.size());
    const size_t textStart = static_cast<size_t>(end + 2 - out.c_str());
    const std::string shown = out.substr(textStart, out.size() - 1 - textStart);
    FUZZ_CHECK(lines[lineNo - 1].compare(0, shown.size(), shown) == 0);
  }
  return 0;
}
