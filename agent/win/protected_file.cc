#include "protected_file.h"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <vector>

#include "agent/file_readers.h"
#include "win_text.h"

namespace {

// Owner Administrators; a protected access list (nothing inherited from the folder): full control for
// SYSTEM and Administrators, no one else.
const wchar_t kProtected[] = L"O:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)";

std::string SidText(PSID sid) {
  wchar_t* text = nullptr;
  if (!ConvertSidToStringSidW(sid, &text)) return "an unreadable SID";
  std::string out = Utf8FromWide(text);
  LocalFree(text);
  return out;
}

// The account's name beside its SID, for the admin reading the message.
std::string Described(const std::string& reason, PSID sid) {
  wchar_t name[256], domain[256];
  DWORD nameSize = 256, domainSize = 256;
  SID_NAME_USE use;
  if (sid == nullptr || !LookupAccountSidW(nullptr, sid, name, &nameSize, domain, &domainSize, &use)) return reason;
  std::wstring full = domainSize > 0 ? std::wstring(domain) + L"\\" + name : std::wstring(name);
  return reason + " (" + SidText(sid) + " is " + Utf8FromWide(full) + ")";
}

// The agent's own account, and whether it is an administrator: its token holds Administrators enabled (an
// elevated administrator's does; a filtered one holds it for denying only).
bool OwnAccount(std::string& sid, bool& administrator, std::string& error) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
    error = "cannot open the agent's token: " + SystemErrorText(GetLastError());
    return false;
  }
  std::vector<BYTE> user(512), groups(8192);
  DWORD size = 0;
  bool ok = GetTokenInformation(token, TokenUser, user.data(), static_cast<DWORD>(user.size()), &size) &&
            GetTokenInformation(token, TokenGroups, groups.data(), static_cast<DWORD>(groups.size()), &size);
  DWORD code = GetLastError();
  CloseHandle(token);
  if (!ok) {
    error = "cannot read the agent's token: " + SystemErrorText(code);
    return false;
  }
  sid = SidText(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid);
  administrator = false;
  auto* list = reinterpret_cast<TOKEN_GROUPS*>(groups.data());
  for (DWORD i = 0; i < list->GroupCount; ++i) {
    DWORD attributes = list->Groups[i].Attributes;
    if (SidText(list->Groups[i].Sid) == "S-1-5-32-544" && (attributes & SE_GROUP_ENABLED) != 0 &&
        (attributes & SE_GROUP_USE_FOR_DENY_ONLY) == 0)
      administrator = true;
  }
  return true;
}

// Writes every byte; WriteFile may take part of a buffer per call.
bool WriteAll(HANDLE file, const std::string& content) {
  size_t done = 0;
  while (done < content.size()) {
    DWORD wrote = 0;
    DWORD size = static_cast<DWORD>(std::min<size_t>(content.size() - done, 1u << 20));
    if (!WriteFile(file, content.data() + done, size, &wrote, nullptr)) return false;
    // A write that takes nothing would never end the loop.
    if (wrote == 0) {
      SetLastError(ERROR_WRITE_FAULT);
      return false;
    }
    done += wrote;
  }
  return true;
}

}  // namespace

bool WriteProtectedFile(const std::wstring& path, const std::string& content, std::string& error) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kProtected, SDDL_REVISION_1, &descriptor, nullptr)) {
    error = "cannot make the access list: " + SystemErrorText(GetLastError());
    return false;
  }
  SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
  // A new file takes the descriptor; an old temporary one (left by a failed write) would keep its own.
  std::wstring temporary = path + L".tmp";
  if (!DeleteFileW(temporary.c_str()) && GetLastError() != ERROR_FILE_NOT_FOUND) {
    error = Utf8FromWide(temporary) + ": " + SystemErrorText(GetLastError());
    LocalFree(descriptor);
    return false;
  }
  HANDLE file = CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, &attributes, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                            nullptr);
  DWORD code = file == INVALID_HANDLE_VALUE ? GetLastError() : 0;
  LocalFree(descriptor);
  if (file == INVALID_HANDLE_VALUE) {
    error = Utf8FromWide(temporary) + ": " + SystemErrorText(code);
    return false;
  }
  bool written = WriteAll(file, content) && FlushFileBuffers(file);
  code = written ? 0 : GetLastError();
  if (!CloseHandle(file) && written) {
    written = false;
    code = GetLastError();
  }
  // A rename within the folder keeps the file's own access list.
  if (written && !MoveFileExW(temporary.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    error = Utf8FromWide(path) + ": " + SystemErrorText(GetLastError());
    DeleteFileW(temporary.c_str());
    return false;
  }
  if (!written) {
    error = Utf8FromWide(temporary) + ": " + SystemErrorText(code);
    DeleteFileW(temporary.c_str());
    return false;
  }
  return true;
}

namespace {

using Judge = std::string (*)(const std::string&, bool, const std::vector<AccessEntry>&,
                              const std::vector<std::string>&);

// Whether `judge` finds no one but SYSTEM and Administrators holding its rights on the open `file` (opened
// with READ_CONTROL), `path`; `what` ends the message ("only SYSTEM and Administrators may be able to WHAT").
bool OnlyAdministrators(HANDLE file, const std::wstring& path, Judge judge, const char* what, std::string& error) {
  PSID owner = nullptr;
  PACL list = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  DWORD code = GetSecurityInfo(file, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                               nullptr, &list, nullptr, &descriptor);
  if (code != ERROR_SUCCESS) {
    error = Utf8FromWide(path) + ": cannot read its access list: " + SystemErrorText(code);
    return false;
  }
  std::vector<AccessEntry> entries;
  std::vector<PSID> sids;
  for (DWORD i = 0; list != nullptr && i < list->AceCount; ++i) {
    ACE_HEADER* header = nullptr;
    if (!GetAce(list, i, reinterpret_cast<void**>(&header))) {
      error = Utf8FromWide(path) + ": cannot read its access list: " + SystemErrorText(GetLastError());
      LocalFree(descriptor);
      return false;
    }
    AccessEntry entry;
    entry.inheritOnly = (header->AceFlags & INHERIT_ONLY_ACE) != 0;
    PSID sid = nullptr;
    if (header->AceType == ACCESS_ALLOWED_ACE_TYPE || header->AceType == ACCESS_DENIED_ACE_TYPE) {
      // Both kinds share one layout: header, mask, then the SID.
      auto* ace = reinterpret_cast<ACCESS_ALLOWED_ACE*>(header);
      entry.kind = header->AceType == ACCESS_ALLOWED_ACE_TYPE ? AccessEntry::kAllow : AccessEntry::kDeny;
      entry.mask = ace->Mask;
      sid = &ace->SidStart;
      entry.sid = SidText(sid);
    } else {
      entry.kind = AccessEntry::kOther;
    }
    entries.push_back(entry);
    sids.push_back(sid);
  }
  std::string own;
  bool administrator = false;
  if (!OwnAccount(own, administrator, error)) {
    LocalFree(descriptor);
    return false;
  }
  std::string owned = owner != nullptr ? SidText(owner) : "no one";
  std::string reason = judge(owned, list != nullptr, entries, AdministratorSids(own, administrator));
  if (!reason.empty()) {
    // Name the account the reason is about.
    PSID about = reason.compare(0, 14, "it is owned by") == 0 ? owner : nullptr;
    for (size_t i = 0; i < entries.size(); ++i)
      if (!entries[i].sid.empty() && reason.compare(0, entries[i].sid.size(), entries[i].sid) == 0) about = sids[i];
    error = Utf8FromWide(path) + ": " + Described(reason, about) + "; only SYSTEM and Administrators may be able to " +
            what;
  }
  LocalFree(descriptor);
  return reason.empty();
}

// `path` opened for reading and for its access list, shared for reading only, so that nobody can change or
// replace it while it is open; INVALID_HANDLE_VALUE with the reason in `error`.
HANDLE OpenToJudge(const std::wstring& path, std::string& error) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ | READ_CONTROL, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) error = Utf8FromWide(path) + ": " + SystemErrorText(GetLastError());
  return file;
}

const char kReadWhat[] = "read it";
const char kWriteWhat[] = "change it";

// OnlyAdministrators on `path`, opened for it and closed again.
bool OnlyAdministratorsOf(const std::wstring& path, Judge judge, const char* what, std::string& error) {
  HANDLE file = OpenToJudge(path, error);
  if (file == INVALID_HANDLE_VALUE) return false;
  bool ok = OnlyAdministrators(file, path, judge, what, error);
  CloseHandle(file);
  return ok;
}

}  // namespace

bool OnlyAdministratorsCanRead(const std::wstring& path, std::string& error) {
  return OnlyAdministratorsOf(path, OtherReaders, kReadWhat, error);
}

bool OnlyAdministratorsCanWrite(const std::wstring& path, std::string& error) {
  return OnlyAdministratorsOf(path, OtherWriters, kWriteWhat, error);
}

bool ReadAdministratorsFile(const std::wstring& path, bool secret, std::string& content, std::string& error) {
  HANDLE file = OpenToJudge(path, error);
  if (file == INVALID_HANDLE_VALUE) return false;
  bool ok = (!secret || OnlyAdministrators(file, path, OtherReaders, kReadWhat, error)) &&
            OnlyAdministrators(file, path, OtherWriters, kWriteWhat, error) &&
            ReadOpenFile(file, path, content, error);
  CloseHandle(file);
  return ok;
}

bool ProtectDirectory(const std::wstring& path, std::string& error) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)",
                                                            SDDL_REVISION_1, &descriptor, nullptr)) {
    error = "cannot make the settings folder's permissions: " + SystemErrorText(GetLastError());
    return false;
  }
  bool done = false;
  SECURITY_ATTRIBUTES attributes = {sizeof attributes, descriptor, FALSE};
  if (CreateDirectoryW(path.c_str(), &attributes)) {
    done = true;
  } else if (GetLastError() != ERROR_ALREADY_EXISTS) {
    error = "cannot create " + Utf8FromWide(path) + ": " + SystemErrorText(GetLastError());
  } else {
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    PSID owner = nullptr;
    DWORD status = ERROR_SUCCESS;
    if (!GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted) ||
        !GetSecurityDescriptorOwner(descriptor, &owner, &defaulted)) {
      status = GetLastError();
    } else {
      status = SetNamedSecurityInfoW(const_cast<wchar_t*>(path.c_str()), SE_FILE_OBJECT,
                                     OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION |
                                         PROTECTED_DACL_SECURITY_INFORMATION,
                                     owner, nullptr, dacl, nullptr);
    }
    if (status == ERROR_SUCCESS) {
      done = true;
    } else {
      error = "cannot set the permissions of " + Utf8FromWide(path) + ": " + SystemErrorText(status);
    }
  }
  LocalFree(descriptor);
  return done;
}

