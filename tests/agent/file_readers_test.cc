// Who can read the Windows agent's password file, and who can change its settings file, judged from their
// owner and access list.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/file_readers.h"

namespace {

const char kSystem[] = "S-1-5-18";
const char kAdministrators[] = "S-1-5-32-544";
const char kEveryone[] = "S-1-1-0";
const char kUsers[] = "S-1-5-32-545";
const char kAlice[] = "S-1-5-21-1-2-3-1001";

AccessEntry Allow(const std::string& sid, uint32_t mask) { return {AccessEntry::kAllow, false, sid, mask}; }

const uint32_t kFullControl = 0x1F01FF, kReadExecute = 0x1200A9;
// The list the installer and the agent write: SYSTEM and Administrators in full control.
const std::vector<AccessEntry> kProtected = {Allow(kSystem, kFullControl), Allow(kAdministrators, kFullControl)};
std::vector<AccessEntry> With(AccessEntry e) {
  std::vector<AccessEntry> entries = kProtected;
  entries.push_back(e);
  return entries;
}

// A file's owner and access list, and a part of the reason expected (empty: no one else has the rights).
struct Case {
  const char* name;
  std::string owner;
  bool hasList;
  std::vector<AccessEntry> entries;
  std::string reason;
};

void ExpectJudged(const std::vector<Case>& cases,
                  std::string (*judge)(const std::string&, bool, const std::vector<AccessEntry>&,
                                       const std::vector<std::string>&)) {
  for (const Case& c : cases) {
    std::string reason = judge(c.owner, c.hasList, c.entries, AdministratorSids(kSystem, true));
    if (c.reason.empty()) {
      EXPECT_EQ(reason, "") << c.name;
    } else {
      EXPECT_NE(reason.find(c.reason), std::string::npos) << c.name << ": " << reason;
    }
  }
}

TEST(OtherReaders, OnlySystemAndAdministrators) {
  const uint32_t kGenericRead = 0x80000000;
  ExpectJudged({
      {"as the agent writes it", kAdministrators, true, kProtected, ""},
      {"owned by SYSTEM", kSystem, true, kProtected, ""},
      {"an empty list lets no one in", kAdministrators, true, {}, ""},
      {"owned by a user", kAlice, true, kProtected,
       "it is owned by S-1-5-21-1-2-3-1001, who can change who may read it"},
      {"no access list", kAdministrators, false, {}, "it has no access list, so everyone can read it"},
      {"Everyone may read", kAdministrators, true, With(Allow(kEveryone, kReadExecute)), "S-1-1-0 can read it"},
      {"Users inherited from ProgramData", kAdministrators, true, With(Allow(kUsers, kReadExecute)),
       "S-1-5-32-545 can read it"},
      {"generic read", kAdministrators, true, With(Allow(kAlice, kGenericRead)), "S-1-5-21-1-2-3-1001 can read it"},
      {"generic all", kAdministrators, true, With(Allow(kAlice, 0x10000000)), "can read it"},
      {"maximum allowed", kAdministrators, true, With(Allow(kAlice, 0x02000000)), "can read it"},
      {"may change the access list", kAdministrators, true, With(Allow(kAlice, 0x40000)), "can read it"},
      {"may take ownership", kAdministrators, true, With(Allow(kAlice, 0x80000)), "can read it"},
      {"only the read data bit", kAdministrators, true, With(Allow(kAlice, 0x1)), "can read it"},
      {"may write but not read", kAdministrators, true, With(Allow(kAlice, 0x2 | 0x4 | 0x100000)), ""},
      {"may read the attributes and the access list", kAdministrators, true, With(Allow(kAlice, 0x80 | 0x20000)),
       ""},
      {"a denial is no reader", kAdministrators, true, With({AccessEntry::kDeny, false, kEveryone, kReadExecute}),
       ""},
      {"inherited by children only", kAdministrators, true, With({AccessEntry::kAllow, true, kUsers, kReadExecute}),
       ""},
      {"an entry of another kind", kAdministrators, true, With({AccessEntry::kOther, false, "", 0}),
       "its access list holds an entry of a kind the agent cannot judge"},
               },
               OtherReaders);
}

TEST(OtherReaders, TheAgentsOwnAccountCountsOnlyWhenItIsAnAdministrator) {
  // An administrator who made the file and runs the agent in the foreground owns it and may read it.
  const std::vector<AccessEntry> entries = {Allow(kSystem, 0x1F01FF), Allow(kAlice, 0x1F01FF)};
  EXPECT_EQ(OtherReaders(kAlice, true, entries, AdministratorSids(kAlice, true)), "");
  EXPECT_NE(OtherReaders(kAlice, true, entries, AdministratorSids(kAlice, false)), "");
  EXPECT_NE(OtherReaders(kAdministrators, true, entries, AdministratorSids(kSystem, true)), "");
}

TEST(OtherWriters, OnlySystemAndAdministratorsCanChangeTheSettings) {
  const uint32_t kModify = 0x1301BF;
  ExpectJudged({
      {"as the installer writes it", kAdministrators, true, kProtected, ""},
      {"others may read it", kAdministrators, true, With(Allow(kUsers, kReadExecute)), ""},
      {"owned by a user", kAlice, true, kProtected, "it is owned by S-1-5-21-1-2-3-1001, who can change who may change it"},
      {"no access list", kAdministrators, false, {}, "it has no access list, so everyone can change it"},
      {"Users may modify", kAdministrators, true, With(Allow(kUsers, kModify)), "S-1-5-32-545 can change it"},
      {"only the write data bit", kAdministrators, true, With(Allow(kEveryone, 0x2)), "S-1-1-0 can change it"},
      {"only append", kAdministrators, true, With(Allow(kAlice, 0x4)), "can change it"},
      {"may delete, and so replace", kAdministrators, true, With(Allow(kAlice, 0x10000)), "can change it"},
      {"generic write", kAdministrators, true, With(Allow(kAlice, 0x40000000)), "can change it"},
      {"generic all", kAdministrators, true, With(Allow(kAlice, 0x10000000)), "can change it"},
      {"may change the access list", kAdministrators, true, With(Allow(kAlice, 0x40000)), "can change it"},
      {"may take ownership", kAdministrators, true, With(Allow(kAlice, 0x80000)), "can change it"},
      {"a denial is no writer", kAdministrators, true, With({AccessEntry::kDeny, false, kEveryone, kModify}), ""},
      {"inherited by children only", kAdministrators, true, With({AccessEntry::kAllow, true, kUsers, kModify}), ""},
      {"an entry of another kind", kAdministrators, true, With({AccessEntry::kOther, false, "", 0}),
       "an entry of a kind the agent cannot judge"},
               },
               OtherWriters);
}

}  // namespace
