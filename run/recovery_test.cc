#include "run/recovery.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/fake_env.h"

namespace tintmill {
namespace {

const InboundPath kInbound{"IN\\"};

const FakeEnv::Members kMail = {{"0A0B0C0D.PKT", "|07a"},
                                {"README.TXT", "|07 stays"}};
const FakeEnv::Members kConverted = {{"0A0B0C0D.PKT", "\x1b[0;37m" "a"},
                                     {"README.TXT", "|07 stays"}};
const FakeEnv::Members kTwoPackets = {{"0A0B0C0D.PKT", "|07a"},
                                      {"0B0B0B0B.PKT", "|07b"}};
const FakeEnv::Members kFirstOfTwoConverted = {
    {"0A0B0C0D.PKT", "\x1b[0;37m" "a"}, {"0B0B0B0B.PKT", "|07b"}};
const FakeEnv::Members kNewcomer = {{"0F0F0F0F.PKT", "|07new"}};
const FakeEnv::Members kOther = {{"0E0E0E0E.PKT", "|07other"}};

// An inbound file by its name there: an archive, or with no members a
// file that is none, such as a half-written archive.
using Inbound = std::vector<std::pair<std::string, FakeEnv::Members>>;

// Every name a bundle of Monday 00000001 can take, each holding `members`.
Inbound EveryNameOfTheDay(const FakeEnv::Members& members) {
  Inbound names;
  for (char c : std::string("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ")) {
    names.emplace_back(std::string("00000001.MO") + c, members);
  }
  return names;
}

Inbound With(Inbound inbound, const Inbound& more) {
  inbound.insert(inbound.end(), more.begin(), more.end());
  return inbound;
}

void SetUpInbound(FakeEnv& env, const Inbound& inbound) {
  env.AddDirectory("IN");
  for (const auto& [name, members] : inbound) {
    if (members.empty()) {
      env.SetFile("IN\\" + name, "PK half an archive");
    } else {
      env.SetArchive("IN\\" + name, members);
    }
  }
}

void ExpectInbound(const FakeEnv& env, const Inbound& expected) {
  std::vector<std::string> names;
  for (const auto& entry : expected) names.push_back("IN\\" + entry.first);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(env.AllFiles(), names);
  for (const auto& [name, members] : expected) {
    EXPECT_EQ(env.ArchiveMembers("IN\\" + name), members) << name;
  }
}

// Names that hold the program's marker but are none it makes.
const Inbound kLookAlikes = {
    {"README.TXT.tintmill-backup", kMail},
    {"1.MO0.tintmill-backup", kMail},
    {"00000001.XY0.tintmill-backup", kMail},
    {"00000001.MO0.tintmill-backup.tintmill-backup", kMail},
    {"00000001.MO0.tintmill-partial.tintmill-backup", kMail},
    {"00000001.MO0.tintmill-partial.old", {}},
    {"0000 001.MO0.tintmill-partial", {}},
    {"00000001.mo0.tintmill-backups", kMail}};

TEST(RecoveryTest, EveryStateOfTheInboundHasItsOutcome) {
  const struct {
    const char* what;
    Inbound before;
    Inbound after;
  } kCases[] = {
      {"a backup alone goes back",
       {{"00000001.MO0.tintmill-backup", kMail}},
       {{"00000001.MO0", kMail}}},
      {"a backup beside its own repack is dropped",
       {{"00000001.MO0.tintmill-backup", kMail},
        {"00000001.MO0", kConverted}},
       {{"00000001.MO0", kConverted}}},
      {"members stored in folders are compared by their unpacked names",
       {{"00000001.MO0.tintmill-backup",
         {{"mail/0A0B0C0D.PKT", "|07a"}, {"doc\\README.TXT", "|07 stays"}}},
        {"00000001.MO0", kConverted}},
       {{"00000001.MO0", kConverted}}},
      {"a backup beside a newcomer goes to a free name of the same day",
       {{"00000001.MO0.tintmill-backup", kMail}, {"00000001.MO0", kNewcomer}},
       {{"00000001.MO0", kNewcomer}, {"00000001.MO1", kMail}}},
      {"a free name is one whose own backup does not wait either",
       {{"00000001.MO0.tintmill-backup", kMail},
        {"00000001.MO0", kNewcomer},
        {"00000001.MO1", kOther},
        {"00000001.MO2.tintmill-backup", kConverted}},
       {{"00000001.MO0", kNewcomer},
        {"00000001.MO1", kOther},
        {"00000001.MO2", kConverted},
        {"00000001.MO3", kMail}}},
      {"with every name of the day taken the backup waits",
       With({{"00000001.MO0.tintmill-backup", kMail}},
            EveryNameOfTheDay(kNewcomer)),
       With({{"00000001.MO0.tintmill-backup", kMail}},
            EveryNameOfTheDay(kNewcomer))},
      {"partial archives go, a whole one that never took its name too",
       {{"00000001.MO0.tintmill-backup", kMail},
        {"00000001.MO0.tintmill-partial", kConverted},
        {"00000002.TU0", kNewcomer},
        {"00000002.TU0.tintmill-partial", {}}},
       {{"00000001.MO0", kMail}, {"00000002.TU0", kNewcomer}}},
      {"names that only look like the program's own are the mailer's",
       kLookAlikes, kLookAlikes},
      {"a backup of a name in lower case goes back",
       {{"0000000a.su9.tintmill-backup", kMail}},
       {{"0000000a.su9", kMail}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    FakeEnv env;
    SetUpInbound(env, c.before);
    EXPECT_TRUE(RecoverInterruptedRun(env, kInbound).ok());
    ExpectInbound(env, c.after);
  }
}

// Where a rename onto a name must first claim it with an empty file (FAT),
// a run that died between the two left that claim: under the backup's
// name while the bundle still stood, or under the bundle's while its new
// archive was being put there. No mail is in it, and it gives way.
TEST(RecoveryTest, EmptyClaimOfARenameGivesWay) {
  for (const char* claimed :
       {"IN\\00000001.MO0.tintmill-backup", "IN\\00000001.MO0"}) {
    SCOPED_TRACE(claimed);
    FakeEnv env;
    const bool on_backup = std::string(claimed).find("backup") !=
                           std::string::npos;
    SetUpInbound(env, {{on_backup ? "00000001.MO0"
                                  : "00000001.MO0.tintmill-backup",
                        kMail}});
    env.SetFile(claimed, "");
    EXPECT_TRUE(RecoverInterruptedRun(env, kInbound).ok());
    ExpectInbound(env, {{"00000001.MO0", kMail}});
  }
}

TEST(RecoveryTest, BackupPutBackIsFollowedByASyncOfTheInbound) {
  FakeEnv env;
  SetUpInbound(env, {{"00000001.MO0.tintmill-backup", kMail},
                     {"00000001.MO0", kNewcomer}});
  ASSERT_TRUE(RecoverInterruptedRun(env, kInbound).ok());
  std::vector<std::string> inbound_log;
  for (const std::string& entry : env.log()) {
    if (entry.rfind("rename", 0) == 0 || entry.rfind("sync", 0) == 0) {
      inbound_log.push_back(entry);
    }
  }
  EXPECT_EQ(inbound_log,
            (std::vector<std::string>{
                "rename IN\\00000001.MO0.tintmill-backup IN\\00000001.MO0",
                "rename IN\\00000001.MO0.tintmill-backup IN\\00000001.MO1",
                "sync IN\\",
            }));
}

TEST(RecoveryTest, WorkFilesAndTheScratchDirectoryGo) {
  for (bool inbound : {true, false}) {
    SCOPED_TRACE(inbound ? "with the inbound" : "without the inbound");
    FakeEnv env;
    if (inbound) SetUpInbound(env, {{"00000001.MO0", kMail}});
    for (const char* file : {"mpm.bat", "packet.lst", "filelist.$$$",
                             "file.out", "temp.mpm\\0A0B0C0D.PKT"}) {
      env.SetFile(file, "stale");
    }
    env.SetFile("NOTES.TXT", "the sysop's");
    EXPECT_TRUE(RecoverInterruptedRun(env, kInbound).ok());
    std::vector<std::string> left = {"NOTES.TXT"};
    if (inbound) left.insert(left.begin(), "IN\\00000001.MO0");
    EXPECT_EQ(env.AllFiles(), left);
    EXPECT_FALSE(env.DirectoryExists("temp.mpm"));
  }
}

// A run that dies with its repack of a cut-short packet list under the
// bundle's name (after pkzip's rename, before the settlement deletes it)
// leaves that repack beside the backup: the backup's members, some
// packets not converted. It is no newcomer's bundle, yet the recovery
// keeps both, and the mail is there twice.
TEST(RecoveryTest, RepackThatIsNotWholeIsNotKeptBesideItsOriginal) {
  const struct {
    FakeEnv::Members original;
    FakeEnv::Members repack;
  } kCases[] = {
      {kMail, kMail},
      {kTwoPackets, kFirstOfTwoConverted},
  };
  for (const auto& c : kCases) {
    FakeEnv env;
    SetUpInbound(env, {{"00000001.MO0.tintmill-backup", c.original},
                       {"00000001.MO0", c.repack}});
    EXPECT_TRUE(RecoverInterruptedRun(env, kInbound).ok());
    EXPECT_EQ(env.AllFiles(), std::vector<std::string>{"IN\\00000001.MO0"});
  }
}

}  // namespace
}  // namespace tintmill
