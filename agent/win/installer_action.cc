// The installer's own steps, a DLL in the MSI's Binary table: the agent's settings, password and files of
// TLS written from the msiexec properties PORT, ALLOWEDHOSTS, BIND, PASSWORD, TLSCERT, TLSKEY, TLSCA and
// TLSCLIENTS, and its inbound firewall rule.
//
// The password and the key travel only inside the installer: PrepareSettings (immediate, as the admin who
// installs) checks the properties, reads and checks the files of TLS, packs it all into the property
// ConfigureAgent (which the installer hands to the deferred step of that name as its CustomActionData) and
// deletes PASSWORD and the TLS properties; ForgetSettings deletes the packed copy once the deferred step is
// scheduled and its data once it ran. The MSI lists them in MsiHiddenProperties and marks the deferred
// step's data hidden, which keeps them out of Windows' log; deleting them keeps them out of the property
// list at the log's end where an installer ignores that list. The log names the files, never their bytes.
#include <windows.h>
#include <aclapi.h>
#include <msiquery.h>
#include <netfw.h>

#include <string>
#include <tuple>

#include "agent/install_plan.h"
#include "agent/settings.h"
#include "protected_file.h"
#include "win_text.h"

namespace {

const wchar_t kRuleName[] = L"eventlog-agent";
const wchar_t kProgram[] = L"eventlog-agent.exe";
const wchar_t kService[] = L"eventlog-agent";
const DWORD kExitWaitMs = 30000;

// Sends `text` to the installer as a message of `type`: a line of its log, or an error the admin sees.
void Say(MSIHANDLE install, INSTALLMESSAGE type, const std::string& text) {
  MSIHANDLE record = MsiCreateRecord(1);
  std::wstring wide = L"eventlog-agent: " + WideFromUtf8(text);
  MsiRecordSetStringW(record, 0, wide.c_str());
  MsiProcessMessage(install, type, record);
  MsiCloseHandle(record);
}

// A line in the installer's log.
void Log(MSIHANDLE install, const std::string& text) { Say(install, INSTALLMESSAGE_INFO, text); }

// Ends a step with an error the admin sees (a message box unless the installer runs quietly) and in the log.
UINT Fail(MSIHANDLE install, const std::string& text) {
  Say(install, INSTALLMESSAGE(INSTALLMESSAGE_ERROR | MB_OK | MB_ICONERROR), text);
  return ERROR_INSTALL_FAILURE;
}

bool GetProperty(MSIHANDLE install, const wchar_t* name, std::wstring& value) {
  DWORD size = 0;
  wchar_t empty[1] = L"";
  UINT status = MsiGetPropertyW(install, name, empty, &size);
  if (status != ERROR_MORE_DATA && status != ERROR_SUCCESS) return false;
  std::wstring text(size + 1, L'\0');
  size = static_cast<DWORD>(text.size());
  if (MsiGetPropertyW(install, name, &text[0], &size) != ERROR_SUCCESS) return false;
  text.resize(size);
  value = text;
  return true;
}

// The process id of the agent's service in `pid` while it runs, else 0 (not installed or stopped); false
// with the reason in `error` when that cannot be told.
bool ServiceProcess(DWORD& pid, std::string& error) {
  pid = 0;
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (manager == nullptr) return error = "cannot open the service manager: " + SystemErrorText(GetLastError()), false;
  bool ok = true;
  SC_HANDLE service = OpenServiceW(manager, kService, SERVICE_QUERY_STATUS);
  if (service == nullptr) {
    DWORD code = GetLastError();
    if (code != ERROR_SERVICE_DOES_NOT_EXIST) ok = false, error = "cannot open the service: " + SystemErrorText(code);
  } else {
    SERVICE_STATUS_PROCESS status{};
    DWORD needed = 0;
    if (!QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status), sizeof status,
                              &needed)) {
      ok = false;
      error = "cannot query the service: " + SystemErrorText(GetLastError());
    } else if (status.dwCurrentState != SERVICE_STOPPED) {
      pid = status.dwProcessId;
    }
    CloseServiceHandle(service);
  }
  CloseServiceHandle(manager);
  return ok;
}

// Whether `path` exists; false with the reason in `error` when that cannot be told.
bool Exists(const std::wstring& path, bool& exists, std::string& error) {
  exists = GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
  DWORD code = exists ? ERROR_SUCCESS : GetLastError();
  if (exists || code == ERROR_FILE_NOT_FOUND) return true;
  error = "cannot look for " + Utf8FromWide(path) + ": " + SystemErrorText(code);
  return false;
}

// Holds COM for one step; the installer may have initialised it on this thread already.
class ComScope {
 public:
  ComScope() : hr_(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)) {}
  ~ComScope() {
    if (SUCCEEDED(hr_)) CoUninitialize();
  }
  HRESULT status() const { return hr_ == RPC_E_CHANGED_MODE ? S_OK : hr_; }

 private:
  HRESULT hr_;
};

// Holds a BSTR for one call.
class Bstr {
 public:
  explicit Bstr(const std::wstring& text) : value_(SysAllocString(text.c_str())) {}
  ~Bstr() { SysFreeString(value_); }
  BSTR get() const { return value_; }

 private:
  BSTR value_;
};

// The firewall's rules, reached through COM, which `com` holds for the caller's step.
bool FirewallRules(const ComScope& com, INetFwRules*& rules, std::string& error) {
  if (FAILED(com.status())) {
    error = "cannot start COM: " + SystemErrorText(static_cast<DWORD>(com.status()));
    return false;
  }
  INetFwPolicy2* policy = nullptr;
  HRESULT hr = CoCreateInstance(__uuidof(NetFwPolicy2), nullptr, CLSCTX_INPROC_SERVER, __uuidof(INetFwPolicy2),
                                reinterpret_cast<void**>(&policy));
  if (FAILED(hr)) {
    error = "cannot reach the firewall: " + SystemErrorText(static_cast<DWORD>(hr));
    return false;
  }
  hr = policy->get_Rules(&rules);
  policy->Release();
  if (FAILED(hr)) {
    error = "cannot list the firewall's rules: " + SystemErrorText(static_cast<DWORD>(hr));
    return false;
  }
  return true;
}

// Removes the agent's rule; removing a rule that is not there succeeds.
bool RemoveRule(std::string& error) {
  ComScope com;
  INetFwRules* rules = nullptr;
  if (!FirewallRules(com, rules, error)) return false;
  Bstr name(kRuleName);
  HRESULT hr = rules->Remove(name.get());
  rules->Release();
  if (FAILED(hr)) {
    error = "cannot remove the firewall rule: " + SystemErrorText(static_cast<DWORD>(hr));
    return false;
  }
  return true;
}

// The agent's rule: inbound TCP to `port` of the agent's program, from `addresses` only.
bool AddRule(const std::wstring& program, int port, const std::string& addresses, std::string& error) {
  ComScope com;
  INetFwRules* rules = nullptr;
  if (!FirewallRules(com, rules, error)) return false;
  INetFwRule* rule = nullptr;
  HRESULT hr = CoCreateInstance(__uuidof(NetFwRule), nullptr, CLSCTX_INPROC_SERVER, __uuidof(INetFwRule),
                                reinterpret_cast<void**>(&rule));
  const char* step = "create";
  if (SUCCEEDED(hr)) {
    Bstr name(kRuleName), description(L"The eventlog check's requests to the event-log agent"),
        application(program), ports(std::to_wstring(port)), remote(WideFromUtf8(addresses));
    step = "describe";
    if (SUCCEEDED(hr = rule->put_Name(name.get())) && SUCCEEDED(hr = rule->put_Description(description.get())) &&
        SUCCEEDED(hr = rule->put_ApplicationName(application.get())) &&
        SUCCEEDED(hr = rule->put_Protocol(NET_FW_IP_PROTOCOL_TCP)) &&
        SUCCEEDED(hr = rule->put_LocalPorts(ports.get())) &&
        SUCCEEDED(hr = rule->put_RemoteAddresses(remote.get())) &&
        SUCCEEDED(hr = rule->put_Direction(NET_FW_RULE_DIR_IN)) &&
        SUCCEEDED(hr = rule->put_Profiles(NET_FW_PROFILE2_ALL)) &&
        SUCCEEDED(hr = rule->put_Action(NET_FW_ACTION_ALLOW)) &&
        SUCCEEDED(hr = rule->put_Enabled(VARIANT_TRUE))) {
      step = "remove the earlier";
      if (SUCCEEDED(hr = rules->Remove(name.get()))) {
        step = "add";
        hr = rules->Add(rule);
      }
    }
    rule->Release();
  }
  rules->Release();
  if (FAILED(hr)) {
    error = std::string("cannot ") + step + " firewall rule: " + SystemErrorText(static_cast<DWORD>(hr));
    return false;
  }
  return true;
}

// A file property's path made full: as given when it is full (or a share's), else in the folder of the MSI
// being installed (the installer's own folder is another).
std::string FullPathOf(const std::wstring& value, const std::wstring& database) {
  const std::string path = Utf8FromWide(value);
  if (path.empty() || IsFullPath(path) || path.compare(0, 2, "\\\\") == 0) return path;
  const size_t slash = database.find_last_of(L"\\/");
  return slash == std::wstring::npos ? path : Utf8FromWide(database.substr(0, slash + 1)) + path;
}

// Reads the files of TLS the properties name, as the admin who installs; false with the property named.
bool ReadTlsFiles(InstallProperties& p, std::string& error) {
  for (auto [name, path, text] : {std::tuple<const char*, const std::string*, std::string*>{"TLSCERT", &p.tlsCertificate, &p.tlsCertificateText},
                                  {"TLSKEY", &p.tlsKey, &p.tlsKeyText},
                                  {"TLSCA", &p.tlsCa, &p.tlsCaText}}) {
    std::string why;
    if (path->empty()) continue;
    if (!ReadWholeFile(WideFromUtf8(*path), *text, why)) {
      error = std::string(name) + ": " + why;
      return false;
    }
  }
  return true;
}

// Overwrites a secret's bytes before its memory is given back.
void Wipe(std::string& text) {
  if (!text.empty()) SecureZeroMemory(&text[0], text.size());
}

}  // namespace

/// Immediate step: checks PORT, ALLOWEDHOSTS, BIND, PASSWORD and the files of TLS and hands them to
/// ConfigureAgent.
extern "C" __declspec(dllexport) UINT __stdcall PrepareSettings(MSIHANDLE install) {
  std::wstring port, allowed, bind, password, directory;
  // The program's folder and ProgramData, as the installer resolved them (each ends in a backslash); the
  // service is given the same settings directory on its command line.
  std::wstring programData;
  std::wstring certificate, key, ca, clients, database;
  bool read = GetProperty(install, L"PORT", port) && GetProperty(install, L"ALLOWEDHOSTS", allowed) &&
              GetProperty(install, L"BIND", bind) && GetProperty(install, L"PASSWORD", password) && GetProperty(install, L"INSTALLDIR", directory) &&
              GetProperty(install, L"CommonAppDataFolder", programData) && GetProperty(install, L"TLSCERT", certificate) &&
              GetProperty(install, L"TLSKEY", key) && GetProperty(install, L"TLSCA", ca) &&
              GetProperty(install, L"TLSCLIENTS", clients) && GetProperty(install, L"OriginalDatabase", database);
  // Deleted before anything else, whatever follows.
  for (const wchar_t* name : {L"PASSWORD", L"TLSCERT", L"TLSKEY", L"TLSCA", L"TLSCLIENTS"}) MsiSetPropertyW(install, name, L"");
  if (!read) return Fail(install, "cannot read the installer's properties");
  InstallProperties properties;
  properties.port = Utf8FromWide(port);
  properties.allowed = Utf8FromWide(allowed);
  properties.bind = Utf8FromWide(bind);
  properties.password = Utf8FromWide(password);
  properties.program = Utf8FromWide(directory) + Utf8FromWide(kProgram);
  properties.directory = Utf8FromWide(programData) + "eventlog-agent";
  properties.tlsCertificate = FullPathOf(certificate, database);
  properties.tlsKey = FullPathOf(key, database);
  properties.tlsCa = FullPathOf(ca, database);
  properties.tlsClients = Utf8FromWide(clients);
  SecureZeroMemory(&password[0], password.size() * sizeof(wchar_t));
  std::string error;
  // The files are read where the admin could read them, and checked before anything is written.
  bool checked = ReadTlsFiles(properties, error) && CheckProperties(properties, error);
  if (!checked) {
    Wipe(properties.password);
    Wipe(properties.tlsKeyText);
    return Fail(install, error);
  }
  if (!properties.tlsCertificate.empty())
    Log(install, "TLS on, with TLSCERT " + properties.tlsCertificate + ", TLSKEY " + properties.tlsKey + ", TLSCA " +
                     properties.tlsCa + (properties.tlsClients.empty() ? "" : ", TLSCLIENTS " + properties.tlsClients));
  std::string packedText = PackProperties(properties);
  std::wstring packed = WideFromUtf8(packedText);
  Wipe(packedText);
  Wipe(properties.password);
  Wipe(properties.tlsKeyText);
  UINT status = MsiSetPropertyW(install, L"ConfigureAgent", packed.c_str());
  SecureZeroMemory(&packed[0], packed.size() * sizeof(wchar_t));
  if (status != ERROR_SUCCESS) return Fail(install, "cannot hand the settings on: " + SystemErrorText(status));
  return ERROR_SUCCESS;
}

/// Immediate step: deletes the settings handed on, once the deferred step has taken or used them.
extern "C" __declspec(dllexport) UINT __stdcall ForgetSettings(MSIHANDLE install) {
  MsiSetPropertyW(install, L"ConfigureAgent", L"");
  MsiSetPropertyW(install, L"CustomActionData", L"");
  return ERROR_SUCCESS;
}

/// Deferred step (as SYSTEM): writes agent.conf and the password where given or missing, makes the firewall rule.
extern "C" __declspec(dllexport) UINT __stdcall ConfigureAgent(MSIHANDLE install) {
  std::wstring data;
  if (!GetProperty(install, L"CustomActionData", data)) return Fail(install, "cannot read the step's data");
  // Windows lets no deferred step change a property; an installer that does (Wine's) forgets the data here.
  MsiSetPropertyW(install, L"CustomActionData", L"");
  std::string packed = Utf8FromWide(data);
  SecureZeroMemory(&data[0], data.size() * sizeof(wchar_t));
  InstallProperties properties;
  std::string error;
  bool unpacked = UnpackProperties(packed, properties, error);
  SecureZeroMemory(&packed[0], packed.size());
  if (!unpacked) return Fail(install, error);
  std::wstring program = WideFromUtf8(properties.program);

  std::wstring directory = WideFromUtf8(properties.directory);
  if (!ProtectDirectory(directory, error)) return Fail(install, error);
  std::wstring settingsPath = directory + L"\\agent.conf", passwordPath = directory + L"\\password";
  bool haveSettings = false, havePassword = false;
  if (!Exists(settingsPath, haveSettings, error) || !Exists(passwordPath, havePassword, error)) {
    return Fail(install, error);
  }
  // A file found in a folder that someone else may have made in advance counts only when it is an
  // administrator's own and no one else can read or change it, as the installer and the agent write them; any
  // other is replaced as if it were not there, so nobody but an administrator chooses the agent's settings or
  // password.
  for (auto [path, have] : {std::pair<const std::wstring*, bool*>{&settingsPath, &haveSettings},
                            std::pair<const std::wstring*, bool*>{&passwordPath, &havePassword}}) {
    std::string why;
    if (*have && (!OnlyAdministratorsCanRead(*path, why) || !OnlyAdministratorsCanWrite(*path, why))) {
      Log(install, "not keeping " + Utf8FromWide(*path) + ": " + why);
      *have = false;
    }
  }
  std::string settings;
  if (haveSettings && !ReadWholeFile(settingsPath, settings, error)) return Fail(install, error);
  InstallPlan plan;
  bool planned = PlanInstall(properties, haveSettings, settings, havePassword, plan, error);
  Wipe(properties.password);
  Wipe(properties.tlsKeyText);
  // Whatever ends this step, the plan's secrets are overwritten first.
  struct WipePlan {
    InstallPlan& plan;
    ~WipePlan() {
      Wipe(plan.passwordText);
      for (auto& file : plan.tlsFiles) Wipe(file.second);
    }
  } wipePlan{plan};
  if (!planned) return Fail(install, error);
  if (!plan.settingsText.empty()) {
    if (!WriteProtectedFile(settingsPath, plan.settingsText, error)) return Fail(install, error);
    Log(install, "wrote " + Utf8FromWide(settingsPath));
  } else {
    Log(install, "kept " + Utf8FromWide(settingsPath));
  }
  if (!plan.passwordText.empty()) {
    bool written = WriteProtectedFile(passwordPath, plan.passwordText, error);
    Wipe(plan.passwordText);
    if (!written) return Fail(install, error);
    Log(install, "wrote " + Utf8FromWide(passwordPath));
  } else {
    Log(install, "kept " + Utf8FromWide(passwordPath));
  }
  // The files of TLS, each open to SYSTEM and Administrators only, as the password.
  for (auto& [name, text] : plan.tlsFiles) {
    const std::wstring path = directory + L"\\" + WideFromUtf8(name);
    const bool written = WriteProtectedFile(path, text, error);
    Wipe(text);
    if (!written) return Fail(install, error);
    const std::string& from = name == kTlsKeyFile ? properties.tlsKey : name == kTlsCaFile ? properties.tlsCa
                                                                                          : properties.tlsCertificate;
    Log(install, "wrote " + Utf8FromWide(path) + " from " + from);
  }
  if (plan.remoteAddresses.empty()) {
    if (!RemoveRule(error)) return Fail(install, error);
    Log(install, "no allowed hosts, so no firewall rule: the agent refuses every connection");
    return ERROR_SUCCESS;
  }
  if (!AddRule(program, plan.port, plan.remoteAddresses, error)) return Fail(install, error);
  Log(install, "firewall rule " + Utf8FromWide(kRuleName) + ": inbound TCP port " + std::to_string(plan.port) + " of " +
                   Utf8FromWide(program) + " from " + plan.remoteAddresses);
  return ERROR_SUCCESS;
}

/// Deferred step (as SYSTEM), on removal and as the rollback of ConfigureAgent: removes the firewall rule.
extern "C" __declspec(dllexport) UINT __stdcall RemoveFirewallRule(MSIHANDLE install) {
  std::string error;
  if (!RemoveRule(error)) return Fail(install, error);
  Log(install, "firewall rule " + Utf8FromWide(kRuleName) + " removed");
  return ERROR_SUCCESS;
}

/// Immediate step, before the installer stops the service: notes the service's process for WaitForAgentExit.
extern "C" __declspec(dllexport) UINT __stdcall NoteAgentProcess(MSIHANDLE install) {
  DWORD pid = 0;
  std::string error;
  // Without the process the installer goes on as it would without this step; the log says so.
  if (!ServiceProcess(pid, error)) Log(install, "the service's process is not known, so it is not waited for: " + error);
  MsiSetPropertyW(install, L"WaitForAgentExit", pid == 0 ? L"" : std::to_wstring(pid).c_str());
  return ERROR_SUCCESS;
}

/// Deferred step, right after the installer has stopped the service: waits for its process to end, so that
/// the program it runs from is no longer in use when its file is removed or replaced. The installer waits for
/// the service to say it stopped, not for its process to end (Wine's does not wait at all), and a program
/// still running cannot be removed.
extern "C" __declspec(dllexport) UINT __stdcall WaitForAgentExit(MSIHANDLE install) {
  std::wstring data;
  if (!GetProperty(install, L"CustomActionData", data) || data.empty()) return ERROR_SUCCESS;
  DWORD pid = static_cast<DWORD>(wcstoul(data.c_str(), nullptr, 10));
  const std::string process = "the service's process " + std::to_string(pid);
  HANDLE handle = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (handle == nullptr) {
    // No process of that id: it has ended already.
    DWORD code = GetLastError();
    Log(install, code == ERROR_INVALID_PARAMETER ? process + " had ended"
                                                 : process + " cannot be waited for: " + SystemErrorText(code));
    return ERROR_SUCCESS;
  }
  // Its id may have gone to another program since it was noted: that one is not waited for.
  wchar_t image[MAX_PATH];
  DWORD length = MAX_PATH;
  if (QueryFullProcessImageNameW(handle, 0, image, &length)) {
    std::wstring name(image, length);
    std::wstring ending = std::wstring(L"\\") + kProgram;
    if (name.size() < ending.size() ||
        _wcsicmp(name.c_str() + name.size() - ending.size(), ending.c_str()) != 0) {
      CloseHandle(handle);
      Log(install, process + " had ended (its id is now another program's, " + Utf8FromWide(name) + ")");
      return ERROR_SUCCESS;
    }
  }
  DWORD waited = WaitForSingleObject(handle, kExitWaitMs);
  DWORD code = GetLastError();
  CloseHandle(handle);
  if (waited == WAIT_OBJECT_0)
    Log(install, process + " has ended");
  else if (waited == WAIT_TIMEOUT)
    Log(install, process + " has not ended within " + std::to_string(kExitWaitMs / 1000) +
                     " s: its program may be replaced only at the next restart");
  else
    Log(install, process + " cannot be waited for: " + SystemErrorText(code));
  return ERROR_SUCCESS;
}
