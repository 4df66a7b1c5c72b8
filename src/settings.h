// The settings of one computer, read from the configuration file.
#ifndef EVENTLOG_SETTINGS_H_
#define EVENTLOG_SETTINGS_H_

#include <cstddef>
#include <string>
#include <string_view>

/// The warning and error thresholds of one event type, in messages; a warning threshold of 0 turns it off.
struct ThresholdPair {
  int warn = 0;
  int error = 0;
};

/// The thresholds of the five event types.
struct Thresholds {
  ThresholdPair auditFailure;
  ThresholdPair auditSuccess;
  ThresholdPair error;
  ThresholdPair warning;
  ThresholdPair information;
};

/// One computer's settings, as the configuration file gives them.
struct Settings {
  std::string url;              ///< url=: the event page's address, linked from the status line
  int logSizeKiB = 0;           ///< logsize=: how much of the page's history is carried over, in KiB
  std::string address;          ///< ip=: the agent's IPv4 address, dotted
  int port = 0;                 ///< port=: the agent's TCP port
  int period = 0;               ///< period=: the minutes the agent looks back over
  bool applicationLog = false;  ///< applicationlog=: whether the application log is watched
  bool systemLog = false;       ///< systemlog=: whether the system log is watched
  bool securityLog = false;     ///< securitylog=: whether the security log is watched
  Thresholds thresholds;        ///< auditFailure= to information=
};

/// Where the settings are kept, relative to the working directory.
extern const char kConfigPath[];

/// The configuration file's bytes, handed out line by line as a reader with a 500-byte line buffer takes them:
/// from an open file read in pieces as needed, or from bytes already in memory.
class ConfigInput {
 public:
  /// Reads from `fd` (not closed here); a failed read ends the input as the end of the file does.
  explicit ConfigInput(int fd) : fd_(fd) {}
  /// The whole file in memory; the bytes must outlive the input.
  explicit ConfigInput(std::string_view bytes) : next_(bytes.data()), end_(bytes.data() + bytes.size()) {}
  ConfigInput(const ConfigInput&) = delete;
  ConfigInput& operator=(const ConfigInput&) = delete;

  /// True when not one byte is left to read.
  bool AtEnd();

  /// Reads the next line without its line feed into `line`, of at most `size` - 1 characters and ended by a
  /// zero byte. False at the end of the input and for a line of more characters, and from then on always.
  bool GetLine(char* line, size_t size);

 private:
  // Refills the buffer from the file; false when nothing more comes.
  bool Fill();

  int fd_ = -1;
  const char* next_ = nullptr;
  const char* end_ = nullptr;
  bool failed_ = false;
  char buffer_[8192];
};

/// Reads the settings of `computer` from the file at `path`; false after printing the one message why not.
bool ReadSettings(const char* path, const std::string& computer, Settings& settings);

/// Reads the settings of `computer` from `in`, as ReadSettings does once the file is open.
bool ReadSettingsFrom(ConfigInput& in, const std::string& computer, Settings& settings);

#endif  // EVENTLOG_SETTINGS_H_
