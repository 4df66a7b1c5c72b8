// Who can read or change a file, judged from its owner and access list: the password file must be readable,
// and the settings file changeable, by SYSTEM and Administrators only.
#ifndef EVENTLOG_AGENT_FILE_READERS_H_
#define EVENTLOG_AGENT_FILE_READERS_H_

#include <cstdint>
#include <string>
#include <vector>

/// One entry of a file's access list, its trustee as a SID string ("S-1-5-18").
struct AccessEntry {
  enum Kind { kAllow, kDeny, kOther };
  Kind kind = kAllow;      ///< kOther: an entry type this judgement does not know
  bool inheritOnly = false;  ///< applies to children only, not to the file itself
  std::string sid;
  uint32_t mask = 0;
};

/// The SIDs that count as administrators: SYSTEM, Administrators, and the agent's own account when that is
/// an administrator (it holds Administrators enabled).
std::vector<std::string> AdministratorSids(const std::string& ownSid, bool ownIsAdministrator);
/// Why someone besides the `administrators` can read the file, or grant themselves the right to: another
/// owner, no access list at all (`hasList` false), or an entry allowing another trustee to read, change the
/// access list or take ownership. Empty when no one else can.
std::string OtherReaders(const std::string& owner, bool hasList, const std::vector<AccessEntry>& entries,
                         const std::vector<std::string>& administrators);
/// Why someone besides the `administrators` can change the file's content, or grant themselves the right to,
/// as OtherReaders judges reading; empty when no one else can.
std::string OtherWriters(const std::string& owner, bool hasList, const std::vector<AccessEntry>& entries,
                         const std::vector<std::string>& administrators);

#endif  // EVENTLOG_AGENT_FILE_READERS_H_
