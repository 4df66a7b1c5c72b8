/*
 * Runs the agent between two callbacks of the service control manager. RunService fills a static
 * Service and points `service` at it before starting the dispatcher, because both callbacks find
 * the options and the stop event there. ServiceMain then stays inside RunAgent until Control
 * signals that event, and the exit status returns through the same object when the dispatcher
 * ends.
 */
#include "service.h"

#include "win_text.h"

namespace {

const wchar_t kServiceName[] = L"eventlog-agent";

// The service control manager calls back without a context pointer, so the service's state is the process's.
struct Service {
  RunOptions options;
  SERVICE_STATUS_HANDLE handle = nullptr;
  SERVICE_STATUS status{};
  HANDLE stop = nullptr;
  int exitStatus = 0;
};
Service* service = nullptr;

// A nonzero `exitCode` travels as the service-specific code, marked by
// ERROR_SERVICE_SPECIFIC_ERROR. Pending states take a rising checkpoint, 1 for the start and 2 for
// a following stop, while running and stopped carry 0.
void Report(DWORD state, DWORD exitCode, DWORD waitHint) {
  static DWORD checkPoint = 1;
  Service& s = *service;
  s.status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  s.status.dwCurrentState = state;
  // Stops are accepted only while running, a state reported after the stop event was created, so
  // Control has an event to signal.
  s.status.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
  s.status.dwWin32ExitCode = exitCode == 0 ? NO_ERROR : ERROR_SERVICE_SPECIFIC_ERROR;
  s.status.dwServiceSpecificExitCode = exitCode;
  s.status.dwWaitHint = waitHint;
  s.status.dwCheckPoint = state == SERVICE_RUNNING || state == SERVICE_STOPPED ? 0 : checkPoint++;
  SetServiceStatus(s.handle, &s.status);
}

DWORD WINAPI Control(DWORD control, DWORD, void*, void*) {
  switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
      // The server sees the stop within a quarter of a second, then ends its connections.
      Report(SERVICE_STOP_PENDING, 0, 15000);
      SetEvent(service->stop);
      return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
      return NO_ERROR;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

void WINAPI ServiceMain(DWORD, wchar_t**) {
  Service& s = *service;
  s.handle = RegisterServiceCtrlHandlerExW(kServiceName, Control, nullptr);
  if (s.handle == nullptr) {
    s.exitStatus = 1;
    return;
  }
  Report(SERVICE_START_PENDING, 0, 10000);
  OwnEvents events;
  std::string error;
  s.stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (s.stop == nullptr || !OpenOwnEvents(events, false, error)) {
    s.exitStatus = 1;
    Report(SERVICE_STOPPED, 1, 0);
    return;
  }
  // Running is reported from the callback, once connections are taken; a run that ends earlier
  // goes from start pending straight to stopped.
  s.exitStatus = RunAgent(s.options, events, s.stop, [] { Report(SERVICE_RUNNING, 0, 0); });
  CloseOwnEvents(events);
  Report(SERVICE_STOPPED, static_cast<DWORD>(s.exitStatus), 0);
}

}  // namespace

bool RunService(const RunOptions& options, int& status, std::string& error) {
  static Service state;
  state.options = options;
  service = &state;
  SERVICE_TABLE_ENTRYW table[] = {{const_cast<wchar_t*>(kServiceName), ServiceMain}, {nullptr, nullptr}};
  if (!StartServiceCtrlDispatcherW(table)) {
    DWORD code = GetLastError();
    error = code == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT
                ? "not started by the service manager; to try the agent out, run it with --foreground"
                : "cannot reach the service manager: " + SystemErrorText(code);
    return false;
  }
  status = state.exitStatus;
  return true;
}
