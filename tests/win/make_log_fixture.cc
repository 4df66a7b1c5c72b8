// Writes a fixture log for the agent's test build: records laid out as ReadEventLogW returns them, newest
// first, one per input line, with times counted back from now.
//
//   make_log_fixture OUT.evt < LINES
//
// Each line, tab-separated: seconds ago (generated, or GENERATED/WRITTEN for a record written later than it
// was generated), source, event id (decimal or 0x hex, all 32 bits), type (as logged: 0, 1, 2, 4, 8, 16),
// then the insertion strings (UTF-8). Lines in the order the log returns them.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "agent/event_record.h"
#include "agent/message_text.h"

namespace {

// The tab-separated fields of a line.
std::vector<std::string> Fields(const std::string& line) {
  std::vector<std::string> fields;
  std::string field;
  std::istringstream in(line);
  while (std::getline(in, field, '\t')) fields.push_back(field);
  return fields;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: make_log_fixture OUT.evt < LINES\n";
    return 2;
  }
  const int64_t now = std::time(nullptr);
  std::string out;
  std::string line;
  uint32_t number = 100000;
  for (int n = 1; std::getline(std::cin, line); ++n) {
    if (line.empty() || line[0] == '#') continue;
    const std::vector<std::string> f = Fields(line);
    if (f.size() < 4) {
      std::cerr << "line " << n << ": seconds ago, source, event id and type expected\n";
      return 1;
    }
    RecordFields r;
    r.recordNumber = number--;
    char* written = nullptr;
    r.timeGenerated = static_cast<uint32_t>(now - std::strtoll(f[0].c_str(), &written, 10));
    if (*written == '/') r.timeWritten = now - std::strtoll(written + 1, nullptr, 10);
    r.source = Utf16FromUtf8(f[1]);
    r.eventId = static_cast<uint32_t>(std::strtoul(f[2].c_str(), nullptr, 0));
    r.eventType = static_cast<uint16_t>(std::strtoul(f[3].c_str(), nullptr, 0));
    r.computer = u"FIXTURE";
    for (size_t i = 4; i < f.size(); ++i) r.strings.push_back(Utf16FromUtf8(f[i]));
    out += EncodeEventRecord(r);
  }
  std::ofstream file(argv[1], std::ios::binary | std::ios::trunc);
  file << out;
  file.close();
  if (!file) {
    std::cerr << "cannot write " << argv[1] << "\n";
    return 1;
  }
  return 0;
}
