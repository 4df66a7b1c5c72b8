// eventlog-agent.exe: the event-log agent on the monitored Windows computer. It answers the eventlog check's
// requests over TCP with the verdict on the Application, System and Security logs.
#include <windows.h>

#include <cstdio>
#include <ctime>
#include <cwchar>
#include <string>

#include "agent/rule_trial.h"
#include "agent/settings.h"
#include "event_source.h"
#include "protected_file.h"
#include "run.h"
#include "service.h"
#include "win_text.h"

namespace {

// wmain prints this to stdout for --help and exits with 0, and to stderr with status 2 when
// ParseOptions refuses the command line.
const char kHelp[] =
    "usage: eventlog-agent.exe [--config-dir DIR]\n"
    "       eventlog-agent.exe --foreground [--config-dir DIR] [--port N] [--port-file FILE]\n"
    "       eventlog-agent.exe --write-password [--config-dir DIR]\n"
    "       eventlog-agent.exe --try-rules [--config-dir DIR] [--minutes N] [SETTING...]\n"
    "       eventlog-agent.exe --help\n"
    "\n"
    "The event-log agent: it answers the eventlog check on the monitoring host with the verdict on this\n"
    "computer's Application, System and Security logs. Without --foreground it runs as the Windows service\n"
    "eventlog-agent and must be started by the service manager (the installer sets that up).\n"
    "\n"
    "  --config-dir DIR   the settings directory (default %ProgramData%\\eventlog-agent), holding\n"
    "                     agent.conf (port=, bind=, allowed=, connections=, idle=, cname=, channel=,\n"
    "                     tls=, tls-certificate=, tls-key=, tls-ca=, tls-clients=), password, which only\n"
    "                     SYSTEM and Administrators may be able to read (as the key of tls-key=), and the\n"
    "                     rules for events to ignore or count as another type, rules.conf (none without it)\n"
    "  --foreground       run in this console until Ctrl+C, to try the agent out; what it writes to the\n"
    "                     Application log is printed here too\n"
    "  --port N           (foreground) listen on port N instead of the settings' port; 0 picks a free one\n"
    "  --port-file FILE   (foreground) once listening, write the port to FILE\n"
    "  --write-password   read the password from standard input and write DIR\\password readable by\n"
    "                     SYSTEM and Administrators only (run it as an administrator)\n"
    "  --try-rules        read the logs and the channels agent.conf names over the last N minutes\n"
    "                     (--minutes, default 60) and print how many events each rule of rules.conf\n"
    "                     matched, and the verdict and records a check would get without the rules and\n"
    "                     with them (run it as an administrator); each\n"
    "                     SETTING is a line of the check's section of this computer: applicationlog=1,\n"
    "                     systemlog=1, securitylog=1, auditFailure=0, auditSuccess=0, error=1/5,\n"
    "                     warning=10/50, information=0 (these are the defaults)\n"
    "  --help             this text\n"
    "\n"
    "Exit status: 0 after a stop (or the trial printed), 1 when the settings, the password file, the files\n"
    "of TLS or the rules are wrong or the agent failed (the Application log says why), 2 for a wrong\n"
    "command line.\n";

// kService doubles as "no mode chosen yet": ParseOptions takes --foreground, --write-password or
// --try-rules only while the mode is still kService, so two of them together are refused.
enum class Mode { kService, kForeground, kWritePassword, kTryRules, kHelp };

// Takes the whole of `text` as a decimal number within low..high, and leaves `value` alone on
// failure. Empty text and trailing characters fail (for "80x", `end` stops at the x). A number too
// large for long comes back from wcstol as LONG_MAX, which the upper bounds passed in this file
// reject.
bool ParseNumber(const wchar_t* text, int low, int high, int& value) {
  wchar_t* end = nullptr;
  long number = std::wcstol(text, &end, 10);
  if (end == text || *end != L'\0' || number < low || number > high) return false;
  value = static_cast<int>(number);
  return true;
}

// Goes through the arguments once, filling `o` and `trial`; false makes wmain print the help text
// and exit with 2. An option with a value is matched only when another argument follows it, so a
// final --port falls through to the last branch and is refused. A repeated --port or --config-dir
// keeps the last value.
bool ParseOptions(int argc, wchar_t** argv, Mode& mode, RunOptions& o, AgentRequest& trial) {
  bool portGiven = false, trialGiven = false;
  for (int i = 1; i < argc; ++i) {
    std::wstring name = argv[i];
    // Help ends the parse at once and skips the checks after the loop, but an argument refused
    // before it has already returned false.
    if (name == L"--help" || name == L"-h" || name == L"/?") {
      mode = Mode::kHelp;
      return true;
    } else if (name == L"--foreground" && mode == Mode::kService) {
      mode = Mode::kForeground;
    } else if (name == L"--write-password" && mode == Mode::kService) {
      mode = Mode::kWritePassword;
    } else if (name == L"--try-rules" && mode == Mode::kService) {
      mode = Mode::kTryRules;
    } else if (i + 1 < argc && name == L"--minutes") {
      if (!ParseNumber(argv[++i], 1, 1000000, trial.period)) return false;
      trialGiven = true;
    } else if (name.compare(0, 2, L"--") != 0 && name.find(L'=') != std::wstring::npos) {
      // A bare NAME=VALUE such as error=1/5 lands here; the reason for refusing it is printed
      // ahead of the help text.
      std::string error;
      if (!ParseTrialSetting(Utf8FromWide(name), trial, error)) {
        std::fprintf(stderr, "eventlog-agent: %s\n", error.c_str());
        return false;
      }
      trialGiven = true;
    } else if (i + 1 < argc && name == L"--config-dir") {
      o.dir = argv[++i];
    } else if (i + 1 < argc && name == L"--port") {
      if (!ParseNumber(argv[++i], 0, 65535, o.port)) return false;
      portGiven = true;
    } else if (i + 1 < argc && name == L"--port-file") {
      o.portFile = argv[++i];
    } else {
      return false;
    }
  }
  // Trying out may move the port; the service always takes the settings'. Only the trial has a request.
  if (trialGiven && mode != Mode::kTryRules) return false;
  // So --port 8080 alone is refused and --foreground --port 8080 passes. Checking after the loop
  // lets the options come in either order.
  return mode == Mode::kForeground || (!portGiven && o.portFile.empty());
}

// Global because a console handler is given no context argument; RunForeground creates the event
// before it registers the handler.
HANDLE foregroundStop = nullptr;

// Windows calls this on a thread of its own, so it only signals the event. Returning TRUE keeps
// the default handler from ending the process on Ctrl+C, which leaves RunForeground the chance to
// close the event source after RunAgent returns.
BOOL WINAPI OnConsoleEvent(DWORD) {
  SetEvent(foregroundStop);
  return TRUE;
}

int RunForeground(const RunOptions& options) {
  OwnEvents events;
  std::string error;
  // Manual-reset and initially unset: once signalled it stays so, however many waits look at it.
  foregroundStop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (foregroundStop == nullptr || !SetConsoleCtrlHandler(OnConsoleEvent, TRUE)) {
    std::fprintf(stderr, "eventlog-agent: %s\n", SystemErrorText(GetLastError()).c_str());
    return 1;
  }
  if (!OpenOwnEvents(events, true, error)) {
    std::fprintf(stderr, "eventlog-agent: %s\n", error.c_str());
    return 1;
  }
  int status = RunAgent(options, events, foregroundStop, [] {});
  CloseOwnEvents(events);
  return status;
}

// Reads the password's line from standard input, without echo on a console.
bool ReadPasswordLine(std::string& line, std::string& error) {
  HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  DWORD mode = 0;
  // GetConsoleMode fails for a pipe or a file; redirected input then gets no prompt, and there is
  // no mode to restore.
  bool console = GetConsoleMode(input, &mode) != 0;
  if (console) {
    std::fputs("Password: ", stdout);
    std::fflush(stdout);
    SetConsoleMode(input, mode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT));
  }
  char c = 0;
  DWORD got = 0;
  // Reading byte by byte takes nothing beyond the newline. The loop ends at a failed read, at end
  // of file (success with no byte), at '\n', which is not stored, or at the first byte after 1024
  // are held. A '\r' before the newline stays in `line`.
  bool ok = true;
  while ((ok = ReadFile(input, &c, 1, &got, nullptr) != 0) && got == 1 && c != '\n' && line.size() < 1024) line += c;
  // Saved before the console calls below, which could overwrite it.
  DWORD code = GetLastError();
  if (console) {
    SetConsoleMode(input, mode);
    std::fputs("\n", stdout);
  }
  // A closed pipe ends the input like its end of file.
  if (!ok && code != ERROR_BROKEN_PIPE) {
    error = "cannot read standard input: " + SystemErrorText(code);
    return false;
  }
  return true;
}

int WritePassword(const RunOptions& options) {
  std::string line, password, error;
  bool ok = ReadPasswordLine(line, error) && ParseAgentPassword(line, password, error);
  // Each step runs only if those before it succeeded: a password that does not parse leaves the
  // disk untouched, and the directory is protected before the password is put in it. `error` is
  // the message of the step that failed.
  if (!ok || !ProtectDirectory(options.dir, error) ||
      !WriteProtectedFile(options.dir + L"\\password", password + "\r\n", error)) {
    std::fprintf(stderr, "eventlog-agent: %s\n", error.c_str());
    return 1;
  }
  std::printf("eventlog-agent: wrote %s\n", Utf8FromWide(options.dir + L"\\password").c_str());
  return 0;
}

// The channels agent.conf names, read as the agent reads the file; none where there is no agent.conf.
bool TrialChannels(const std::wstring& dir, std::vector<ChannelSetting>& channels, std::string& error) {
  const std::wstring path = dir + L"\\agent.conf";
  // Only a missing file means no channels. Another failure, such as a missing directory
  // (ERROR_PATH_NOT_FOUND), goes on to the read below.
  if (GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES && GetLastError() == ERROR_FILE_NOT_FOUND)
    return true;
  std::string text, why;
  AgentSettings settings;
  if (!ReadAdministratorsFile(path, false, text, error)) return false;
  if (!ParseAgentSettings(text, settings, why)) {
    error = Utf8FromWide(path) + ": " + why;
    return false;
  }
  channels = settings.channels;
  return true;
}

// The rules' trial: the logs and the channels agent.conf names read without rules, then the report of what
// the rules make of them.
int TryRules(const RunOptions& options, const AgentRequest& request) {
  EventRules rules;
  bool present = false;
  std::string error;
  std::vector<ChannelSetting> channels;
  if (!LoadRulesFile(options.dir, rules, present, error) || !TrialChannels(options.dir, channels, error)) {
    std::fprintf(stderr, "eventlog-agent: %s\n", error.c_str());
    return 1;
  }
  const std::string name = Utf8FromWide(options.dir) + "\\rules.conf" + (present ? "" : " (there is no such file)");
  // Taken once, so that the collection and the report work from the same moment.
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  std::vector<std::string> problems;
  // Collected with an empty EventRules, because the report compares the outcome without rules to
  // the one with them; the loaded `rules` go only to the report.
  const std::vector<LogEvent> events = CollectEvents(request, channels, now, EventRules(), problems);
  // The texts are UTF-8, as the console is told.
  SetConsoleOutputCP(CP_UTF8);
  std::fputs(RuleTrialReport(rules, name, request, events, problems, now).c_str(), stdout);
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  Mode mode = Mode::kService;
  RunOptions options;
  AgentRequest trial = TrialRequest();
  if (!ParseOptions(argc, argv, mode, options, trial)) {
    std::fputs(kHelp, stderr);
    return 2;
  }
  // Handled before the directory is looked up, so --help works even where DefaultSettingsDir
  // fails.
  if (mode == Mode::kHelp) {
    std::fputs(kHelp, stdout);
    return 0;
  }
  std::string error;
  if (options.dir.empty() && !DefaultSettingsDir(options.dir, error)) {
    std::fprintf(stderr, "eventlog-agent: %s\n", error.c_str());
    return 1;
  }
  if (mode == Mode::kForeground) return RunForeground(options);
  if (mode == Mode::kWritePassword) return WritePassword(options);
  if (mode == Mode::kTryRules) return TryRules(options, trial);
  int status = 0;
  // On false the message is printed and the exit status is 2, as for a wrong command line;
  // otherwise `status`, filled in by the call, becomes the exit status.
  if (!RunService(options, status, error)) {
    std::fprintf(stderr, "eventlog-agent: %s\n", error.c_str());
    return 2;
  }
  return status;
}
