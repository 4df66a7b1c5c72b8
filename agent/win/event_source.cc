// The event-log calls behind the read loop: the registry for a log's key, OpenEventLogW, ReadEventLogW and
// CloseEventLog, and the sources' message files; the channels through the Event Log API (channel_source.cc).
#include "event_source.h"

#include <windows.h>

#include "agent/log_reader.h"
#include "channel_source.h"
#include "message_files.h"
#include "win_text.h"

namespace {

// Reads the watched event logs through Win32 calls, then appends the events of the configured
// channels. ReadWatchedLogs works through this class, which holds one log handle at a time:
// OpenLog sets it, ReadLog needs it and CloseLog clears it. Each call reports 0 or a Windows error
// code.
class WindowsEventLog : public WithMessageFiles<EventLogApi> {
 public:
  WindowsEventLog() = default;
  WindowsEventLog(const WindowsEventLog&) = delete;
  WindowsEventLog& operator=(const WindowsEventLog&) = delete;

  uint32_t FindLog(const std::string& log) override {
    const std::wstring path = L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\" + WideFromUtf8(log);
    HKEY key;
    // Opened only to learn whether the log is registered, since OpenEventLogW falls back to the
    // Application log for an unknown name.
    const LONG code = RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_QUERY_VALUE, &key);
    if (code != ERROR_SUCCESS) return static_cast<uint32_t>(code);
    const LONG closed = RegCloseKey(key);
    return static_cast<uint32_t>(closed);
  }
  uint32_t OpenLog(const std::string& log) override {
    handle_ = OpenEventLogW(nullptr, WideFromUtf8(log).c_str());
    return handle_ ? 0 : GetLastError();
  }
  uint32_t ReadLog(uint32_t flags, uint8_t* buffer, uint32_t size, uint32_t& read, uint32_t& needed) override {
    DWORD got = 0, more = 0;
    // The record offset 0 matters only for seek reads; sequential ones continue from the handle's
    // position. When the buffer is too small, `more` receives the size required.
    const BOOL ok = ReadEventLogW(handle_, flags, 0, buffer, size, &got, &more);
    read = got;
    needed = more;
    return ok ? 0 : GetLastError();
  }
  uint32_t CloseLog() override {
    const BOOL ok = CloseEventLog(handle_);
    // Cleared even if closing failed, so the old handle is not used again.
    handle_ = nullptr;
    return ok ? 0 : GetLastError();
  }

 private:
  HANDLE handle_ = nullptr;
};

}  // namespace

std::vector<LogEvent> CollectEvents(const AgentRequest& request, const std::vector<ChannelSetting>& channels,
                                    int64_t now, const EventRules& rules, std::vector<std::string>& problems) {
  WindowsEventLog api;
  std::vector<LogEvent> events = ReadWatchedLogs(api, request, now, problems, rules);
  if (!channels.empty()) ReadChannels(channels, request, now, rules, events, problems);
  return events;
}
