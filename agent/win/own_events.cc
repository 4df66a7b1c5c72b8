/*
 * Writes the agent's own events to the Application log and, when echo is on, prints the same
 * events to the console. OpenOwnEvents has to come first, as it sets up the shared OwnEvents
 * without taking its lock. Reporting and closing do take it, so concurrent reports take turns and
 * the source is not closed in the middle of one. The text for the console is built from the
 * message templates in the running program itself.
 */
#include "own_events.h"

#include <cstdio>

#include "win_text.h"

namespace {

// The top two bits of an event id are its severity: 0xC0000001 >> 30 is 3, an error, while
// 0x40000001 gives 1, information.
WORD EventTypeOf(DWORD id) {
  switch (id >> 30) {
    case 3: return EVENTLOG_ERROR_TYPE;
    case 2: return EVENTLOG_WARNING_TYPE;
    default: return EVENTLOG_INFORMATION_TYPE;
  }
}

}  // namespace

bool OpenOwnEvents(OwnEvents& events, bool echo, std::string& error) {
  events.echo = echo;
  events.source = RegisterEventSourceW(nullptr, L"eventlog-agent");
  if (events.source == nullptr) {
    error = "cannot open the Application log: " + SystemErrorText(GetLastError());
    return false;
  }
  return true;
}

std::string OwnEventText(DWORD id, const std::vector<std::string>& strings) {
  std::vector<std::wstring> wide;
  for (const std::string& s : strings) wide.push_back(WideFromUtf8(s));
  std::vector<DWORD_PTR> arguments;
  // Pointers are taken only once `wide` is complete, since its growth could move the strings; it
  // must also outlive the FormatMessageW call.
  for (const std::wstring& w : wide) arguments.push_back(reinterpret_cast<DWORD_PTR>(w.c_str()));
  // Every template of the table names at most five strings; the array is padded so none reads past it.
  while (arguments.size() < 9) arguments.push_back(reinterpret_cast<DWORD_PTR>(L""));
  wchar_t* buffer = nullptr;
  // With ALLOCATE_BUFFER the call stores a pointer in `buffer`, hence the cast and the LocalFree;
  // ARGUMENT_ARRAY makes it read the last argument as an array rather than a va_list.
  DWORD length = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE |
                                    FORMAT_MESSAGE_ARGUMENT_ARRAY,
                                GetModuleHandleW(nullptr), id, 0, reinterpret_cast<wchar_t*>(&buffer), 0,
                                reinterpret_cast<va_list*>(arguments.data()));
  if (length == 0) return "message " + std::to_string(id & 0xFFFF) + " missing: " + SystemErrorText(GetLastError());
  std::wstring text(buffer, length);
  LocalFree(buffer);
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r')) text.pop_back();
  return Utf8FromWide(text);
}

void ReportOwnEvent(OwnEvents& events, DWORD id, const std::vector<std::string>& strings) {
  std::vector<std::wstring> wide;
  for (const std::string& s : strings) wide.push_back(WideFromUtf8(s));
  std::vector<const wchar_t*> pointers;
  for (const std::wstring& w : wide) pointers.push_back(w.c_str());
  std::lock_guard<std::mutex> hold(events.lock);
  bool reported = events.source != nullptr &&
                  ReportEventW(events.source, EventTypeOf(id), 0, id, nullptr, static_cast<WORD>(pointers.size()),
                               0, pointers.empty() ? nullptr : pointers.data(), nullptr);
  // Read at once, before the echo's calls can change it.
  DWORD code = reported ? 0 : GetLastError();
  if (events.echo) {
    std::printf("eventlog-agent: %s\n", OwnEventText(id, strings).c_str());
    std::fflush(stdout);
  }
  // A service has nowhere else to say it; in the foreground the console shows it.
  if (!reported) std::fprintf(stderr, "eventlog-agent: cannot write to the Application log: %s\n",
                              SystemErrorText(code).c_str());
}

void CloseOwnEvents(OwnEvents& events) {
  std::lock_guard<std::mutex> hold(events.lock);
  if (events.source != nullptr) DeregisterEventSource(events.source);
  // A second close then does nothing, and a later report skips the log.
  events.source = nullptr;
}
