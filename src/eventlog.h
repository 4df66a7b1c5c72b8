// The check run's pieces: settings, request, check state and the event page.
#ifndef EVENTLOG_EVENTLOG_H_
#define EVENTLOG_EVENTLOG_H_

#include <chrono>
#include <cstdint>
#include <ctime>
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

/// Where the event page and its temporary file live, relative to the working directory.
extern const char kShareDir[];

/// The page's and the temporary file's names in that directory.
extern const char kPageName[];
extern const char kTmpName[];

/// How long a run waits for another run's rewrite of the page before giving up on its own.
constexpr std::chrono::milliseconds kPageLockWait{30000};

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

/// The request text that asks the agent for its verdict.
std::string BuildRequest(const std::string& key, int period, bool applicationLog, bool systemLog, bool securityLog,
                         const EventLogLimits& limits);

/// The verdict in a reply: 0 ok, 1 warning, 2 error, -1 none.
int CheckState(const std::string& reply);

/// The page's time stamp for `when`, as "DD.MM.YYYY HH:MM" in local time.
std::string DateAndTime(std::time_t when);

/// Appends the current local date and time to `out`.
void WriteDateAndTime(std::string& out);

/// The fixed head of the event page.
std::string PageHead();

/// Appends the reply's fields to `out` as the lines of one page block.
void RenderReply(const std::string& reply, int period, std::string& out);

/// Writes `lead`, then the reply's block, to file `fd` in pieces as they are rendered, so that the block never
/// stands whole in memory; false with the system's error text in `error`.
bool WriteRenderedReply(int fd, std::string lead, const std::string& reply, int period, std::string& error);

/// Copies the earlier runs of the previous page `in` to `out` within `budget` bytes, then the closing lines
/// where due; false with the system's error text in `error` if a read or write fails.
bool CarryHistory(int in, int out, int64_t budget, std::string& error);

/// Writes the page with this run's block on top; false with the system's error text, the old page kept.
bool GenerateHtml(const std::string& reply, int period, int logSize, std::string& error,
                  const std::string& shareDir = kShareDir, std::chrono::milliseconds lockWait = kPageLockWait);

#endif  // EVENTLOG_EVENTLOG_H_
