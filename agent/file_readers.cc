#include "agent/file_readers.h"

namespace {

const char kSystem[] = "S-1-5-18";
const char kAdministrators[] = "S-1-5-32-544";

// Rights that read the data or lead to it: read data, write the access list, take ownership, maximum
// allowed, generic all and generic read.
const uint32_t kReadingRights = 0x1 | 0x40000 | 0x80000 | 0x02000000 | 0x10000000 | 0x80000000;
// Rights that change the data or lead to it: write and append data, delete (and so replace), write the
// access list, take ownership, maximum allowed, generic all and generic write.
const uint32_t kWritingRights = 0x2 | 0x4 | 0x10000 | 0x40000 | 0x80000 | 0x02000000 | 0x10000000 | 0x40000000;

// The first reason why someone besides the administrators holds one of `rights` or can grant it to
// themselves; `verb` names what the rights do ("read", "change").
std::string OtherHolders(const std::string& owner, bool hasList, const std::vector<AccessEntry>& entries,
                         const std::vector<std::string>& administrators, uint32_t rights, const std::string& verb) {
  auto Trusted = [&](const std::string& sid) {
    for (const std::string& a : administrators)
      if (a == sid) return true;
    return false;
  };
  // The owner may always change the access list, so it could give itself the rights.
  if (!Trusted(owner)) return "it is owned by " + owner + ", who can change who may " + verb + " it";
  if (!hasList) return "it has no access list, so everyone can " + verb + " it";
  for (const AccessEntry& e : entries) {
    if (e.inheritOnly || e.kind == AccessEntry::kDeny) continue;
    if (e.kind == AccessEntry::kOther) return "its access list holds an entry of a kind the agent cannot judge";
    if (!Trusted(e.sid) && (e.mask & rights) != 0) return e.sid + " can " + verb + " it";
  }
  return "";
}

}  // namespace

std::vector<std::string> AdministratorSids(const std::string& ownSid, bool ownIsAdministrator) {
  std::vector<std::string> sids = {kSystem, kAdministrators};
  if (ownIsAdministrator && ownSid != kSystem && ownSid != kAdministrators) sids.push_back(ownSid);
  return sids;
}

std::string OtherReaders(const std::string& owner, bool hasList, const std::vector<AccessEntry>& entries,
                         const std::vector<std::string>& administrators) {
  return OtherHolders(owner, hasList, entries, administrators, kReadingRights, "read");
}

std::string OtherWriters(const std::string& owner, bool hasList, const std::vector<AccessEntry>& entries,
                         const std::vector<std::string>& administrators) {
  return OtherHolders(owner, hasList, entries, administrators, kWritingRights, "change");
}
