#include "file_readers.h"

namespace {

const char kSystem[] = "S-1-5-18";
const char kAdministrators[] = "S-1-5-32-544";

// Rights that read the data or lead to it: read data, write the access list, take ownership, maximum
// allowed, generic all and generic read.
const uint32_t kReadingRights = 0x1 | 0x40000 | 0x80000 | 0x02000000 | 0x10000000 | 0x80000000;

}  // namespace

std::vector<std::string> AdministratorSids(const std::string& ownSid, bool ownIsAdministrator) {
  std::vector<std::string> sids = {kSystem, kAdministrators};
  if (ownIsAdministrator && ownSid != kSystem && ownSid != kAdministrators) sids.push_back(ownSid);
  return sids;
}

std::string OtherReaders(const std::string& owner, bool hasList, const std::vector<AccessEntry>& entries,
                         const std::vector<std::string>& administrators) {
  auto Trusted = [&](const std::string& sid) {
    for (const std::string& a : administrators)
      if (a == sid) return true;
    return false;
  };
  // The owner may always change the access list, so it could let itself read.
  if (!Trusted(owner)) return "it is owned by " + owner + ", who can change who may read it";
  if (!hasList) return "it has no access list, so everyone can read it";
  for (const AccessEntry& e : entries) {
    if (e.inheritOnly || e.kind == AccessEntry::kDeny) continue;
    if (e.kind == AccessEntry::kOther) return "its access list holds an entry of a kind the agent cannot judge";
    if (!Trusted(e.sid) && (e.mask & kReadingRights) != 0) return e.sid + " can read it";
  }
  return "";
}
