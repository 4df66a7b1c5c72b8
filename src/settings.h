// The settings of one computer, read from the configuration file.
#ifndef EVENTLOG_SETTINGS_H_
#define EVENTLOG_SETTINGS_H_

#include <cstddef>
#include <string>
#include <string_view>

/// Warning and error thresholds for each of the five event types.
struct EventLogLimits {
  int auditFailureWarn = 0;
  int auditFailureError = 0;
  int auditSuccessWarn = 0;
  int auditSuccessError = 0;
  int errorWarn = 0;
  int errorError = 0;
  int warningWarn = 0;
  int warningError = 0;
  int informationWarn = 0;
  int informationError = 0;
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

/// Reads the settings for `computerName` from the configuration file; 0 on success, 2 after one printed message.
int ReadConfigData(std::string& url, int& logSize, const std::string& computerName, std::string& ipAddress,
                   int& port, int& period, bool& applicationLog, bool& systemLog, bool& securityLog,
                   EventLogLimits* limits, const char* path = kConfigPath);

/// Reads the settings from the configuration's input, as ReadConfigData does after opening the file.
int ReadConfigStream(ConfigInput& in, std::string& url, int& logSize, const std::string& computerName,
                     std::string& ipAddress, int& port, int& period, bool& applicationLog, bool& systemLog,
                     bool& securityLog, EventLogLimits* limits);

/// Reads the next meaningful line into `line` (500 bytes) and tells whether it starts with `key`.
bool FindLine(ConfigInput& in, const char* key, char* line, int& lineNo);

/// Advances to the section header of `computerName`.
bool ReadComputerName(ConfigInput& in, char* line, const std::string& computerName, int& lineNo);

/// Reads the "ip=" line into `ipAddress`.
bool ReadIPadr(ConfigInput& in, char* line, const std::string& computerName, std::string& ipAddress, int& lineNo);

/// Reads the "port=" line.
bool ReadPort(ConfigInput& in, char* line, const std::string& computerName, int& port, int& lineNo);

/// Reads the "period=" line.
bool ReadPeriod(ConfigInput& in, char* line, const std::string& computerName, int& period, int& lineNo);

/// Reads the three log flags.
bool ReadLogValues(ConfigInput& in, char* line, int& lineNo, bool& applicationLog, bool& systemLog,
                   bool& securityLog);

/// Reads the five threshold lines into `limits`.
bool ReadLimits(ConfigInput& in, char* line, EventLogLimits* limits, int& lineNo);

/// Reads one threshold line "key=W/E".
bool ReadLimits2(ConfigInput& in, char* line, const char* key, int& warn, int& error, int& lineNo);

#endif  // EVENTLOG_SETTINGS_H_
