// The configuration reader on whole file contents. The input's first line names the computer;
// the rest is the file. Checks that a read either delivers settings within their rules and prints
// nothing, or fails with one line, whose line number and text match the file.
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
bool PairValid(const ThresholdPair& p) { return p.warn == 0 ? p.error == 0 : p.warn > 0 && p.error > p.warn; }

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
  Settings settings;
  settings.logSizeKiB = settings.port = settings.period = -1;
  const bool read = ReadSettingsFrom(in, name, settings);
  const std::string out = CapturedStdout::Text();

  if (read) {
    const Settings& s = settings;
    const Thresholds& t = settings.thresholds;
    FUZZ_CHECK(out.empty());
    FUZZ_CHECK(s.url.find_first_of("\r\n") == std::string::npos);
    FUZZ_CHECK(s.logSizeKiB >= 0);
    in_addr address;
    FUZZ_CHECK(s.address.size() <= 15 && inet_aton(s.address.c_str(), &address) != 0);
    FUZZ_CHECK(s.port >= 0 && s.port <= 65535);
    FUZZ_CHECK(s.period > 0);
    FUZZ_CHECK(PairValid(t.auditFailure));
    FUZZ_CHECK(PairValid(t.auditSuccess));
    FUZZ_CHECK(PairValid(t.error));
    FUZZ_CHECK(PairValid(t.warning));
    FUZZ_CHECK(PairValid(t.information));
    return 0;
  }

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
