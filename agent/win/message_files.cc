#include "message_files.h"

#include "win_text.h"

namespace {

const wchar_t kLogsKey[] = L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\";

// A string value of `key` (REG_SZ or REG_EXPAND_SZ, environment variables expanded); false when it is
// missing or of another type.
bool StringValue(HKEY key, const wchar_t* name, std::wstring& value) {
  DWORD type = 0, size = 0;
  if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS) return false;
  if (type != REG_SZ && type != REG_EXPAND_SZ) return false;
  std::wstring raw(size / sizeof(wchar_t) + 1, L'\0');
  DWORD got = static_cast<DWORD>(raw.size() * sizeof(wchar_t));
  if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&raw[0]), &got) != ERROR_SUCCESS)
    return false;
  raw.resize(wcsnlen(raw.c_str(), got / sizeof(wchar_t)));
  const DWORD expanded = ExpandEnvironmentStringsW(raw.c_str(), nullptr, 0);
  if (expanded == 0) return false;
  value.assign(expanded, L'\0');
  if (ExpandEnvironmentStringsW(raw.c_str(), &value[0], expanded) == 0) return false;
  value.resize(wcslen(value.c_str()));
  return true;
}

// Loads each file of a ";"-separated list as a data file; files that cannot be loaded are left out, and
// their messages fall back to the insertion strings.
std::vector<HMODULE> LoadFiles(const std::wstring& list) {
  std::vector<HMODULE> modules;
  size_t from = 0;
  while (from <= list.size()) {
    size_t end = list.find(L';', from);
    if (end == std::wstring::npos) end = list.size();
    std::wstring path = list.substr(from, end - from);
    const size_t first = path.find_first_not_of(L" \t");
    const size_t last = path.find_last_not_of(L" \t");
    if (first != std::wstring::npos) {
      path = path.substr(first, last - first + 1);
      HMODULE module = LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
      if (module) modules.push_back(module);
    }
    from = end + 1;
  }
  return modules;
}

// Message `id` of `module` (or of the system's messages when it is null) with its inserts untouched.
bool FormatOne(HMODULE module, uint32_t id, std::string& text) {
  wchar_t* buffer = nullptr;
  const DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS |
                      (module ? FORMAT_MESSAGE_FROM_HMODULE : FORMAT_MESSAGE_FROM_SYSTEM);
  const DWORD length = FormatMessageW(flags, module, id, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  if (length == 0 || buffer == nullptr) return false;
  text = Utf8FromWide(std::wstring(buffer, length));
  LocalFree(buffer);
  return true;
}

}  // namespace

MessageFiles::~MessageFiles() {
  for (auto& entry : sources_) {
    for (HMODULE module : entry.second.messages) FreeLibrary(module);
    for (HMODULE module : entry.second.parameters) FreeLibrary(module);
  }
}

MessageFiles::Source& MessageFiles::Find(const std::string& log, const std::u16string& source) {
  auto key = std::make_pair(log, source);
  auto found = sources_.find(key);
  if (found != sources_.end()) return found->second;
  Source& files = sources_[key];
  const std::wstring path = kLogsKey + WideFromUtf8(log) + L"\\" + std::wstring(source.begin(), source.end());
  HKEY handle;
  // A source without its key has no message files: its events show their insertion strings.
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_QUERY_VALUE, &handle) != ERROR_SUCCESS) return files;
  std::wstring list;
  if (StringValue(handle, L"EventMessageFile", list)) files.messages = LoadFiles(list);
  if (StringValue(handle, L"ParameterMessageFile", list)) {
    files.hasParameterFile = true;
    files.parameters = LoadFiles(list);
  }
  RegCloseKey(handle);
  return files;
}

bool MessageFiles::Template(const std::string& log, const std::u16string& source, uint32_t eventId,
                            std::string& text) {
  for (HMODULE module : Find(log, source).messages)
    if (FormatOne(module, eventId, text)) return true;
  return false;
}

bool MessageFiles::Parameter(const std::string& log, const std::u16string& source, uint32_t id, std::string& text) {
  Source& files = Find(log, source);
  if (!files.hasParameterFile) return FormatOne(nullptr, id, text);
  for (HMODULE module : files.parameters)
    if (FormatOne(module, id, text)) return true;
  return false;
}
