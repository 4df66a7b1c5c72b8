// The installer's own steps, a DLL in the MSI's Binary table: the agent's settings and password written
// from the msiexec properties PORT, ALLOWEDHOSTS and PASSWORD, and its inbound firewall rule.
//
// The password travels only inside the installer: PrepareSettings (immediate) checks the properties,
// packs them into the property ConfigureAgent (which the installer hands to the deferred step of that name
// as its CustomActionData) and deletes PASSWORD; ForgetSettings deletes the packed copy once the deferred
// step is scheduled and its data once it ran. The MSI lists them in MsiHiddenProperties and marks the
// deferred step's data hidden, which keeps them out of Windows' log; deleting them keeps them out of the
// property list at the log's end where an installer ignores that list.
#include <windows.h>
#include <aclapi.h>
#include <msiquery.h>
#include <netfw.h>
#include <sddl.h>
#include <shlobj.h>

#include <string>

#include "install_plan.h"
#include "protected_file.h"

namespace {

const wchar_t kRuleName[] = L"eventlog-agent";
const wchar_t kProgram[] = L"eventlog-agent.exe";

std::string Utf8(const std::wstring& text) {
  if (text.empty()) return std::string();
  int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr,
                                 nullptr);
  std::string out(size > 0 ? size : 0, '\0');
  if (size > 0) {
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &out[0], size, nullptr, nullptr);
  }
  return out;
}

std::wstring Wide(const std::string& text) {
  if (text.empty()) return std::wstring();
  int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(size > 0 ? size : 0, L'\0');
  if (size > 0) MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &out[0], size);
  return out;
}

std::string SystemMessage(DWORD code) {
  wchar_t* text = nullptr;
  DWORD length = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                    FORMAT_MESSAGE_IGNORE_INSERTS,
                                nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string message = "error " + std::to_string(code);
  if (length > 0) {
    std::wstring wide(text, length);
    while (!wide.empty() && (wide.back() == L'\r' || wide.back() == L'\n' || wide.back() == L' ')) wide.pop_back();
    message = Utf8(wide) + " (" + message + ")";
  }
  LocalFree(text);
  return message;
}

// A line in the installer's log.
void Log(MSIHANDLE install, const std::string& text) {
  MSIHANDLE record = MsiCreateRecord(1);
  std::wstring wide = L"eventlog-agent: " + Wide(text);
  MsiRecordSetStringW(record, 0, wide.c_str());
  MsiProcessMessage(install, INSTALLMESSAGE_INFO, record);
  MsiCloseHandle(record);
}

// Ends a step with an error the admin sees (a message box unless the installer runs quietly) and in the log.
UINT Fail(MSIHANDLE install, const std::string& text) {
  MSIHANDLE record = MsiCreateRecord(1);
  std::wstring wide = L"eventlog-agent: " + Wide(text);
  MsiRecordSetStringW(record, 0, wide.c_str());
  MsiProcessMessage(install, INSTALLMESSAGE(INSTALLMESSAGE_ERROR | MB_OK | MB_ICONERROR), record);
  MsiCloseHandle(record);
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

// %ProgramData%\eventlog-agent, from the system rather than from the environment.
bool SettingsDirectory(std::wstring& path, std::string& error) {
  wchar_t* base = nullptr;
  HRESULT hr = SHGetKnownFolderPath(FOLDERID_ProgramData, 0, nullptr, &base);
  if (FAILED(hr)) {
    error = "cannot find the ProgramData folder: " + SystemMessage(static_cast<DWORD>(hr));
    return false;
  }
  path = std::wstring(base) + L"\\eventlog-agent";
  CoTaskMemFree(base);
  return true;
}

// The settings directory, owned by Administrators and open to SYSTEM and Administrators only, nothing
// inherited: ProgramData lets every user create folders, so a folder made in advance by a user, who would own
// it and could replace the files in it, is taken back.
bool ProtectDirectory(const std::wstring& path, std::string& error) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)",
                                                            SDDL_REVISION_1, &descriptor, nullptr)) {
    error = "cannot make the settings folder's permissions: " + SystemMessage(GetLastError());
    return false;
  }
  bool done = false;
  SECURITY_ATTRIBUTES attributes = {sizeof attributes, descriptor, FALSE};
  if (CreateDirectoryW(path.c_str(), &attributes)) {
    done = true;
  } else if (GetLastError() != ERROR_ALREADY_EXISTS) {
    error = "cannot create " + Utf8(path) + ": " + SystemMessage(GetLastError());
  } else {
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    PSID owner = nullptr;
    GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted);
    GetSecurityDescriptorOwner(descriptor, &owner, &defaulted);
    DWORD status = SetNamedSecurityInfoW(const_cast<wchar_t*>(path.c_str()), SE_FILE_OBJECT,
                                         OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION |
                                             PROTECTED_DACL_SECURITY_INFORMATION,
                                         owner, nullptr, dacl, nullptr);
    if (status == ERROR_SUCCESS) {
      done = true;
    } else {
      error = "cannot set the permissions of " + Utf8(path) + ": " + SystemMessage(status);
    }
  }
  LocalFree(descriptor);
  return done;
}

// Reads a whole file; `exists` false (and success) where there is none.
bool ReadExisting(const std::wstring& path, bool& exists, std::string& content, std::string& error) {
  exists = false;
  content.clear();
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    DWORD code = GetLastError();
    if (code == ERROR_FILE_NOT_FOUND) return true;
    error = "cannot open " + Utf8(path) + ": " + SystemMessage(code);
    return false;
  }
  char buffer[4096];
  DWORD got = 0;
  bool ok = true;
  for (;;) {
    if (!ReadFile(file, buffer, sizeof buffer, &got, nullptr)) {
      error = "cannot read " + Utf8(path) + ": " + SystemMessage(GetLastError());
      ok = false;
      break;
    }
    if (got == 0) break;
    content.append(buffer, got);
    if (content.size() > (1 << 20)) {
      error = Utf8(path) + " is larger than 1 MiB";
      ok = false;
      break;
    }
  }
  CloseHandle(file);
  exists = ok;
  return ok;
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

bool FirewallRules(INetFwRules*& rules, std::string& error) {
  INetFwPolicy2* policy = nullptr;
  HRESULT hr = CoCreateInstance(__uuidof(NetFwPolicy2), nullptr, CLSCTX_INPROC_SERVER, __uuidof(INetFwPolicy2),
                                reinterpret_cast<void**>(&policy));
  if (FAILED(hr)) {
    error = "cannot reach the firewall: " + SystemMessage(static_cast<DWORD>(hr));
    return false;
  }
  hr = policy->get_Rules(&rules);
  policy->Release();
  if (FAILED(hr)) {
    error = "cannot list the firewall's rules: " + SystemMessage(static_cast<DWORD>(hr));
    return false;
  }
  return true;
}

// Removes the agent's rule; removing a rule that is not there succeeds.
bool RemoveRule(std::string& error) {
  ComScope com;
  if (FAILED(com.status())) {
    error = "cannot start COM: " + SystemMessage(static_cast<DWORD>(com.status()));
    return false;
  }
  INetFwRules* rules = nullptr;
  if (!FirewallRules(rules, error)) return false;
  Bstr name(kRuleName);
  HRESULT hr = rules->Remove(name.get());
  rules->Release();
  if (FAILED(hr)) {
    error = "cannot remove the firewall rule: " + SystemMessage(static_cast<DWORD>(hr));
    return false;
  }
  return true;
}

// The agent's rule: inbound TCP to `port` of the agent's program, from `addresses` only.
bool AddRule(const std::wstring& program, int port, const std::string& addresses, std::string& error) {
  ComScope com;
  if (FAILED(com.status())) {
    error = "cannot start COM: " + SystemMessage(static_cast<DWORD>(com.status()));
    return false;
  }
  INetFwRules* rules = nullptr;
  if (!FirewallRules(rules, error)) return false;
  INetFwRule* rule = nullptr;
  HRESULT hr = CoCreateInstance(__uuidof(NetFwRule), nullptr, CLSCTX_INPROC_SERVER, __uuidof(INetFwRule),
                                reinterpret_cast<void**>(&rule));
  const char* step = "create";
  if (SUCCEEDED(hr)) {
    Bstr name(kRuleName), description(L"The eventlog check's requests to the event-log agent"),
        application(program), ports(std::to_wstring(port)), remote(Wide(addresses));
    step = "describe";
    if (SUCCEEDED(hr = rule->put_Name(name.get())) && SUCCEEDED(hr = rule->put_Description(description.get())) &&
        SUCCEEDED(hr = rule->put_ApplicationName(application.get())) &&
        SUCCEEDED(hr = rule->put_Protocol(NET_FW_IP_PROTOCOL_TCP)) &&
        SUCCEEDED(hr = rule->put_LocalPorts(ports.get())) &&
        SUCCEEDED(hr = rule->put_RemoteAddresses(remote.get())) &&
        SUCCEEDED(hr = rule->put_Direction(NET_FW_RULE_DIR_IN)) &&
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
    error = std::string("cannot ") + step + " firewall rule: " + SystemMessage(static_cast<DWORD>(hr));
    return false;
  }
  return true;
}

}  // namespace

/// Immediate step: checks PORT, ALLOWEDHOSTS and PASSWORD and hands them to ConfigureAgent.
extern "C" __declspec(dllexport) UINT __stdcall PrepareSettings(MSIHANDLE install) {
  std::wstring port, allowed, password, directory;
  bool read = GetProperty(install, L"PORT", port) && GetProperty(install, L"ALLOWEDHOSTS", allowed) &&
              GetProperty(install, L"PASSWORD", password) && GetProperty(install, L"INSTALLDIR", directory);
  // Deleted before anything else, whatever follows.
  MsiSetPropertyW(install, L"PASSWORD", L"");
  if (!read) return Fail(install, "cannot read the installer's properties");
  InstallProperties properties;
  properties.port = Utf8(port);
  properties.allowed = Utf8(allowed);
  properties.password = Utf8(password);
  properties.program = Utf8(directory) + Utf8(kProgram);
  SecureZeroMemory(&password[0], password.size() * sizeof(wchar_t));
  std::string error;
  if (!CheckProperties(properties, error)) return Fail(install, error);
  std::wstring packed = Wide(PackProperties(properties));
  SecureZeroMemory(&properties.password[0], properties.password.size());
  UINT status = MsiSetPropertyW(install, L"ConfigureAgent", packed.c_str());
  SecureZeroMemory(&packed[0], packed.size() * sizeof(wchar_t));
  if (status != ERROR_SUCCESS) return Fail(install, "cannot hand the settings on: " + SystemMessage(status));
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
  std::string packed = Utf8(data);
  SecureZeroMemory(&data[0], data.size() * sizeof(wchar_t));
  InstallProperties properties;
  std::string error;
  bool unpacked = UnpackProperties(packed, properties, error);
  SecureZeroMemory(&packed[0], packed.size());
  if (!unpacked) return Fail(install, error);
  std::wstring program = Wide(properties.program);

  std::wstring directory;
  if (!SettingsDirectory(directory, error) || !ProtectDirectory(directory, error)) return Fail(install, error);
  std::wstring settingsPath = directory + L"\\agent.conf", passwordPath = directory + L"\\password";
  bool haveSettings = false, havePassword = false;
  std::string settings, ignored;
  if (!ReadExisting(settingsPath, haveSettings, settings, error)) return Fail(install, error);
  DWORD attributes = GetFileAttributesW(passwordPath.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES) {
    havePassword = true;
  } else if (GetLastError() != ERROR_FILE_NOT_FOUND) {
    return Fail(install, "cannot look for " + Utf8(passwordPath) + ": " + SystemMessage(GetLastError()));
  }
  InstallPlan plan;
  bool planned = PlanInstall(properties, haveSettings, settings, havePassword, plan, error);
  SecureZeroMemory(&properties.password[0], properties.password.size());
  if (!planned) {
    SecureZeroMemory(&plan.passwordText[0], plan.passwordText.size());
    return Fail(install, error);
  }
  if (!plan.settingsText.empty()) {
    if (!WriteProtectedFile(settingsPath, plan.settingsText, error)) return Fail(install, error);
    Log(install, "wrote " + Utf8(settingsPath));
  } else {
    Log(install, "kept " + Utf8(settingsPath));
  }
  if (!plan.passwordText.empty()) {
    bool written = WriteProtectedFile(passwordPath, plan.passwordText, error);
    SecureZeroMemory(&plan.passwordText[0], plan.passwordText.size());
    if (!written) return Fail(install, error);
    Log(install, "wrote " + Utf8(passwordPath));
  } else {
    Log(install, "kept " + Utf8(passwordPath));
  }
  if (plan.remoteAddresses.empty()) {
    if (!RemoveRule(error)) return Fail(install, error);
    Log(install, "no allowed hosts, so no firewall rule: the agent refuses every connection");
    return ERROR_SUCCESS;
  }
  if (!AddRule(program, plan.port, plan.remoteAddresses, error)) return Fail(install, error);
  Log(install, "firewall rule " + Utf8(kRuleName) + ": inbound TCP port " + std::to_string(plan.port) + " of " +
                   Utf8(program) + " from " + plan.remoteAddresses);
  return ERROR_SUCCESS;
}

/// Deferred step (as SYSTEM), on removal and as the rollback of ConfigureAgent: removes the firewall rule.
extern "C" __declspec(dllexport) UINT __stdcall RemoveFirewallRule(MSIHANDLE install) {
  std::string error;
  if (!RemoveRule(error)) return Fail(install, error);
  Log(install, "firewall rule " + Utf8(kRuleName) + " removed");
  return ERROR_SUCCESS;
}
