#include "run.h"

#include <openssl/crypto.h>

#include "agent/address_filter.h"
#include "agent/settings.h"
#include "protected_file.h"
#include "server.h"
#include "tls_context.h"
#include "win_text.h"

namespace {

// The computer's name, as the event viewer shows it, for replies when the settings name none.
bool ComputerName(std::string& name, std::string& error) {
  wchar_t buffer[MAX_COMPUTERNAME_LENGTH + 1];
  DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
  if (!GetComputerNameW(buffer, &size)) {
    error = "cannot read the computer's name: " + SystemErrorText(GetLastError());
    return false;
  }
  name = Utf8FromWide(std::wstring(buffer, size));
  return true;
}

// The settings and the password, checked; false with the message for the Application log.
bool LoadFiles(const std::wstring& dir, ServerConfig& config, std::string& error) {
  std::wstring settingsPath = dir + L"\\agent.conf";
  std::wstring passwordPath = dir + L"\\password";
  std::string text, why;
  // Whoever could change the settings could choose the hosts the agent answers and where it listens.
  if (!ReadAdministratorsFile(settingsPath, false, text, error)) return false;
  if (!ParseAgentSettings(text, config.settings, why) ||
      !ParseAddressRanges(config.settings.allowed, config.allowed, why)) {
    error = Utf8FromWide(settingsPath) + ": " + why;
    return false;
  }
  // The access list first: a password others can read is refused before it is read, and one others could
  // change (to a password of their own) as well.
  if (!ReadAdministratorsFile(passwordPath, true, text, error)) return false;
  if (!ParseAgentPassword(text, config.password, why)) {
    error = Utf8FromWide(passwordPath) + ": " + why;
    return false;
  }
  config.cname = config.settings.cname;
  return !config.cname.empty() || ComputerName(config.cname, error);
}

// With tls=on, the TLS context from the files the settings name: the certificate and the CA only SYSTEM and
// Administrators may be able to change (whoever could would choose whom the agent trusts, or pose as it),
// the key only they may read too. False with the message for the Application log, naming the file.
bool LoadTlsFiles(const std::wstring& dir, ServerConfig& config, std::string& error) {
  const AgentSettings& s = config.settings;
  if (!s.tls) return true;
  const std::string folder = Utf8FromWide(dir);
  const std::string certificate = SettingsFilePath(folder, s.tlsCertificate), key = SettingsFilePath(folder, s.tlsKey);
  config.tlsCa = SettingsFilePath(folder, s.tlsCa);
  TlsCredentials credentials;
  // The key's access list is judged before a byte of it is read.
  bool read = ReadAdministratorsFile(WideFromUtf8(certificate), false, credentials.certificate, error) &&
              ReadAdministratorsFile(WideFromUtf8(key), true, credentials.key, error) &&
              ReadAdministratorsFile(WideFromUtf8(config.tlsCa), false, credentials.ca, error);
  TlsPart part = TlsPart::kNone;
  std::string why;
  SSL_CTX* ctx = read ? NewTlsContext(TlsRole::kServer, credentials, part, why) : nullptr;
  OPENSSL_cleanse(&credentials.key[0], credentials.key.size());
  if (!read) return false;
  if (ctx == nullptr) {
    const std::string& file = part == TlsPart::kCa ? config.tlsCa : part == TlsPart::kKey ? key : certificate;
    error = (part == TlsPart::kLibrary ? std::string("TLS") : file) + ": " + why;
    return false;
  }
  config.tls.reset(ctx);
  return true;
}

// Writes the port under a temporary name and renames it, so a reader never sees half a number.
bool WritePortFile(const std::wstring& path, int port, std::string& error) {
  std::wstring temporary = path + L".tmp";
  HANDLE file = CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                            nullptr);
  std::string text = std::to_string(port) + "\n";
  DWORD wrote = 0;
  bool ok = file != INVALID_HANDLE_VALUE &&
            WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &wrote, nullptr) && wrote == text.size();
  DWORD code = GetLastError();
  if (file != INVALID_HANDLE_VALUE && !CloseHandle(file) && ok) {
    ok = false;
    code = GetLastError();
  }
  if (ok && !MoveFileExW(temporary.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING)) {
    ok = false;
    code = GetLastError();
  }
  if (!ok) error = Utf8FromWide(path) + ": " + SystemErrorText(code);
  return ok;
}

}  // namespace

bool LoadRulesFile(const std::wstring& dir, EventRules& rules, bool& present, std::string& error) {
  const std::wstring path = dir + L"\\rules.conf";
  rules = EventRules();
  present = GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
  if (!present) {
    const DWORD code = GetLastError();
    if (code == ERROR_FILE_NOT_FOUND) return true;  // no rules: every event counts as it is logged
    error = Utf8FromWide(path) + ": " + SystemErrorText(code);
    return false;
  }
  // Whoever could change the rules could hide any event from the check, the Security log's included.
  std::string text, why;
  if (!ReadAdministratorsFile(path, false, text, error)) return false;
  if (!ParseEventRules(text, rules, why)) {
    error = Utf8FromWide(path) + ": " + why;
    return false;
  }
  return true;
}

bool DefaultSettingsDir(std::wstring& dir, std::string& error) {
  wchar_t buffer[MAX_PATH];
  DWORD size = GetEnvironmentVariableW(L"ProgramData", buffer, MAX_PATH);
  if (size == 0 || size >= MAX_PATH) {
    error = "cannot find the ProgramData folder: " +
            (size == 0 ? SystemErrorText(GetLastError()) : std::string("its path is too long"));
    return false;
  }
  dir = std::wstring(buffer, size) + L"\\eventlog-agent";
  return true;
}

int RunAgent(const RunOptions& options, OwnEvents& events, HANDLE stop, const std::function<void()>& listening) {
  ServerConfig config;
  std::string error;
  if (!LoadFiles(options.dir, config, error)) {
    ReportOwnEvent(events, MSG_SETTINGS_ERROR, {error});
    return 1;
  }
  if (!LoadTlsFiles(options.dir, config, error)) {
    ReportOwnEvent(events, MSG_TLS_FILE_REFUSED, {error});
    return 1;
  }
  bool rules = false;
  if (!LoadRulesFile(options.dir, config.rules, rules, error)) {
    ReportOwnEvent(events, MSG_RULES_REFUSED, {error});
    return 1;
  }
  if (rules) {
    const size_t n = config.rules.rules.size();
    ReportOwnEvent(events, MSG_RULES_LOADED,
                   {std::to_string(n) + (n == 1 ? " rule" : " rules"), Utf8FromWide(options.dir) + "\\rules.conf"});
  }
  int port = options.port >= 0 ? options.port : config.settings.port;
  SOCKET listener = INVALID_SOCKET;
  int bound = 0;
  if (!Listen(config.settings.bind, port, listener, bound, error) ||
      (!options.portFile.empty() && !WritePortFile(options.portFile, bound, error))) {
    if (listener != INVALID_SOCKET) closesocket(listener);
    ReportOwnEvent(events, MSG_FAILURE, {error});
    return 1;
  }
  if (config.allowed.empty()) ReportOwnEvent(events, MSG_NO_ALLOWED_HOSTS, {Utf8FromWide(options.dir) + "\\agent.conf"});
  ReportOwnEvent(events, MSG_STARTED,
                 {config.settings.bind + ":" + std::to_string(bound),
                  config.allowed.empty() ? "no host" : config.settings.allowed});
  if (config.tls) {
    std::string names;
    for (const std::string& name : config.settings.tlsClients) names += (names.empty() ? "" : ", ") + name;
    ReportOwnEvent(events, MSG_TLS_ON,
                   {SettingsFilePath(Utf8FromWide(options.dir), config.settings.tlsCertificate), config.tlsCa,
                    names.empty() ? "" : " and that name " + names});
  }
  listening();
  bool served = Serve(listener, bound, config, events, stop, error);
  if (!served) {
    ReportOwnEvent(events, MSG_FAILURE, {error});
    return 1;
  }
  ReportOwnEvent(events, MSG_STOPPED, {});
  return 0;
}
