#include "settings.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "number.h"
#include "status_line.h"

const char kConfigPath[] = "../etc/eventlog.conf";

bool ConfigInput::Fill() {
  if (fd_ < 0) return false;
  for (;;) {
    ssize_t got = read(fd_, buffer_, sizeof buffer_);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      fd_ = -1;  // the end, or a failed read, which ends the input as well
      return false;
    }
    next_ = buffer_;
    end_ = buffer_ + got;
    return true;
  }
}

bool ConfigInput::AtEnd() { return !failed_ && next_ == end_ && !Fill(); }

bool ConfigInput::GetLine(char* line, size_t size) {
  if (failed_) return false;
  size_t stored = 0;
  for (;;) {
    if (next_ == end_ && !Fill()) {
      // A last line without its line feed counts; nothing at all is the end of the file.
      line[stored] = '\0';
      if (stored == 0) failed_ = true;
      return stored > 0;
    }
    char c = *next_;
    if (c == '\n') {
      ++next_;
      line[stored] = '\0';
      return true;
    }
    if (stored + 1 >= size) {
      // A line longer than the buffer fails the input: nothing more is read.
      line[stored] = '\0';
      failed_ = true;
      return false;
    }
    line[stored++] = c;
    ++next_;
  }
}

namespace {

// A configuration line holds at most this many characters; a longer one fails the input.
const size_t kLineSize = 500;

// The part of a line that the readers keep.
const size_t kKept = 256;

bool StartsWith(const char* text, const char* prefix) { return std::strncmp(text, prefix, std::strlen(prefix)) == 0; }

// Reads one line into `line`; false at the end of the file or when the input has failed.
bool ReadLine(ConfigInput& in, char* line, int& lineNo) {
  if (!in.GetLine(line, kLineSize)) return false;
  ++lineNo;
  return true;
}

// Prints the line error: the line's position and its text.
bool LineError(const char* line, int lineNo) {
  PrintLine("Error in line " + std::to_string(lineNo) + ": " + line);
  return false;
}

// Reads the next meaningful line into `line`, skipping comments and blank lines, and tells whether it starts
// with `key`; the value is kept to its first 256 characters and ends at a carriage return.
bool ReadKeyLine(ConfigInput& in, const char* key, char* line, int& lineNo) {
  do {
    if (!ReadLine(in, line, lineNo)) return false;
  } while (line[0] == '\0' || line[0] == '#' || line[0] == ' ' || line[0] == '\t' || line[0] == '\r');
  if (!StartsWith(line, key)) return false;
  char* cr = std::strchr(line, '\r');
  if (cr != nullptr && cr - line < static_cast<std::ptrdiff_t>(kKept))
    *cr = '\0';
  else if (std::strlen(line) > kKept)
    line[kKept] = '\0';
  return true;
}

// The value after `key` on the next meaningful line; nothing, after printing `missing`, when that line
// holds another key.
const char* FindValue(ConfigInput& in, const char* key, char* line, int& lineNo, const std::string& missing) {
  if (ReadKeyLine(in, key, line, lineNo)) return line + std::strlen(key);
  PrintLine(missing);
  return nullptr;
}

// Reads on to the section header of `computer`.
bool FindSection(ConfigInput& in, char* line, const std::string& computer, int& lineNo) {
  while (ReadLine(in, line, lineNo)) {
    if (line[0] != '[') continue;
    size_t length = std::strcspn(line + 1, "]");
    if (length > kKept - 1) length = kKept - 1;
    if (std::string(line + 1, length) == computer) return true;
  }
  PrintLine("Error: " + computer + " not found in config file");
  return false;
}

// Reads the "ip=" line: a dotted IPv4 address of at most 15 characters.
bool ReadAddress(ConfigInput& in, char* line, const std::string& computer, std::string& address, int& lineNo) {
  const char* text = FindValue(in, "ip=", line, lineNo, "Error: Could not find ip-adress of " + computer);
  if (text == nullptr) return false;
  in_addr parsed;
  if (std::strlen(text) > 15 || inet_aton(text, &parsed) == 0) return LineError(line, lineNo);
  address = text;
  return true;
}

// Reads the "port=" line: 0 to 65535.
bool ReadPort(ConfigInput& in, char* line, const std::string& computer, int& port, int& lineNo) {
  const char* value = FindValue(in, "port=", line, lineNo, "Error: Could not find port numner of " + computer);
  if (value == nullptr) return false;
  port = ReadInt(value);
  if (port < 0 || port > 65535) return LineError(line, lineNo);
  return true;
}

// Reads the "period=" line: above 0.
bool ReadPeriod(ConfigInput& in, char* line, const std::string& computer, int& period, int& lineNo) {
  const char* value = FindValue(in, "period=", line, lineNo, "Error: Could not find period of " + computer);
  if (value == nullptr) return false;
  period = ReadInt(value);
  if (period <= 0) return LineError(line, lineNo);
  return true;
}

// Reads the three log flags; a non-zero number watches the log.
bool ReadLogFlags(ConfigInput& in, char* line, int& lineNo, Settings& settings) {
  const char* keys[] = {"applicationlog=", "systemlog=", "securitylog="};
  bool* flags[] = {&settings.applicationLog, &settings.systemLog, &settings.securityLog};
  for (int i = 0; i < 3; ++i) {
    const char* value = FindValue(in, keys[i], line, lineNo, std::string("Error: '") + keys[i] + "' is not set in config file");
    if (value == nullptr) return false;
    *flags[i] = ReadInt(value) != 0;
  }
  return true;
}

// Reads one threshold line "key=W/E": W of 0 switches the type off, otherwise E must be greater than W.
bool ReadThresholdPair(ConfigInput& in, char* line, const char* key, ThresholdPair& pair, int& lineNo) {
  const char* value = FindValue(in, key, line, lineNo, std::string("Error: '") + key + "' is not set in config file");
  if (value == nullptr) return false;
  pair.warn = ReadInt(value);
  if (pair.warn < 0) return LineError(line, lineNo);
  if (pair.warn == 0) {
    pair.error = 0;
    return true;
  }
  const char* slash = std::strchr(value, '/');
  if (slash == nullptr) return LineError(line, lineNo);
  pair.error = ReadInt(slash + 1);
  if (pair.error <= pair.warn) return LineError(line, lineNo);
  return true;
}

// Reads the five threshold lines.
bool ReadThresholds(ConfigInput& in, char* line, Thresholds& thresholds, int& lineNo) {
  return ReadThresholdPair(in, line, "auditFailure=", thresholds.auditFailure, lineNo) &&
         ReadThresholdPair(in, line, "auditSuccess=", thresholds.auditSuccess, lineNo) &&
         ReadThresholdPair(in, line, "error=", thresholds.error, lineNo) &&
         ReadThresholdPair(in, line, "warning=", thresholds.warning, lineNo) &&
         ReadThresholdPair(in, line, "information=", thresholds.information, lineNo);
}

}  // namespace

// The message names the first setting that is missing or wrong; nothing after it is read.
bool ReadSettingsFrom(ConfigInput& in, const std::string& computer, Settings& settings) {
  if (in.AtEnd()) {
    PrintLine("Cannot find config file");
    return false;
  }
  char line[kLineSize];
  int lineNo = 0;
  const char* value = FindValue(in, "url=", line, lineNo, "Error: url not found in config file");
  if (value == nullptr) return false;
  settings.url = value + std::strspn(value, " \t");
  value = FindValue(in, "logsize=", line, lineNo, "Error: logsize not found in config file");
  if (value == nullptr) return false;
  settings.logSizeKiB = ReadInt(value + std::strspn(value, " \t"));
  if (settings.logSizeKiB < 0) return LineError(line, lineNo);
  return FindSection(in, line, computer, lineNo) && ReadAddress(in, line, computer, settings.address, lineNo) &&
         ReadPort(in, line, computer, settings.port, lineNo) &&
         ReadPeriod(in, line, computer, settings.period, lineNo) && ReadLogFlags(in, line, lineNo, settings) &&
         ReadThresholds(in, line, settings.thresholds, lineNo);
}

bool ReadSettings(const char* path, const std::string& computer, Settings& settings) {
  // A file that cannot be opened reads as an empty one: "Cannot find config file".
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  ConfigInput in(fd);
  bool read = ReadSettingsFrom(in, computer, settings);
  if (fd >= 0) close(fd);
  return read;
}
