// The run through a FakeEnv whose interpreter plays the scripts: where each
// failing step ends it, how the repack is settled, and its orderly ends.
#include "run/run_sequence.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "run/converted_bundles.h"
#include "util/work_files.h"
#include "tests/support/fake_scripts.h"

namespace tintmill {
namespace {

const InboundPath kInbound{"IN\\"};
constexpr char kBundle[] = "IN\\00000001.MO0";
constexpr char kBackup[] = "IN\\00000001.MO0.tintmill-backup";

// A packet with a colour code and a file that is no packet, in the order
// pkzip stores them.
const FakeEnv::Members kMail = {{"0A0B0C0D.PKT", "|07a"},
                                {"README.TXT", "|07 stays"}};
const FakeEnv::Members kConverted = {{"0A0B0C0D.PKT", "\x1b[0;37m" "a"},
                                     {"README.TXT", "|07 stays"}};
const FakeEnv::Members kNewcomer = {{"0F0F0F0F.PKT", "|07new"}};

constexpr char kUnpacked[] =
    "Unpacking IN\\00000001.MO0...done!\n"
    "  Processing 0A0B0C0D.PKT...done!\n";
constexpr char kRepacked[] = "Repacking IN\\00000001.MO0...done!\n\n";
constexpr char kRepackFailed[] =
    "Repacking IN\\00000001.MO0...\n"
    "Repacking has failed, the bundle is kept unconverted!\n";

// How a case sets up the inbound directory and the scripts.
using Scene = void (*)(FakeEnv& env, FakeScripts& scripts);

void OneBundle(FakeEnv& env, FakeScripts&) { env.SetArchive(kBundle, kMail); }

// The same where the run before may have left something: a first run, or
// one after a run that was killed.
void OneBundleNotKnownClean(FakeEnv& env, FakeScripts& scripts) {
  OneBundle(env, scripts);
  env.SetInboundLeftClean(false);
}

void NoBundle(FakeEnv& env, FakeScripts&) {
  env.SetFile("IN\\NOTES.TXT", "no bundle");
}

void NotAnArchive(FakeEnv& env, FakeScripts&) {
  env.SetFile(kBundle, "PK\x03\x04 no archive");
}

// What a killed run leaves: the bundle as its backup, a partial archive,
// work files and a scratch directory that is not empty.
void LeftOvers(FakeEnv& env, FakeScripts&) {
  env.SetInboundLeftClean(false);
  env.SetArchive(kBackup, kMail);
  env.SetFile("IN\\00000001.MO0.tintmill-partial", "PK half");
  env.SetFile(kConvertedFile, "stale");
  env.SetFile("temp.mpm\\0A0B0C0D.PKT", "stale");
}

// As if the disk had failed while the packet list was written: it names
// no packet, so the repack holds the packet unconverted.
void CutShortPacketList(FakeEnv& env, FakeScripts& scripts) {
  OneBundle(env, scripts);
  scripts.unpack = [&env, &scripts](const std::string& bundle) {
    scripts.Unpack(bundle);
    env.SetFile(kPacketList, "");
  };
}

void PkZipWritesNothing(FakeEnv& env, FakeScripts& scripts) {
  OneBundle(env, scripts);
  scripts.repack = [&scripts](const std::string&) {
    scripts.RemoveScratchDirectory();
  };
}

// A mailer delivers under the bundle's name while pkzip writes.
void NewcomerDuringTheRepack(FakeEnv& env, FakeScripts& scripts) {
  OneBundle(env, scripts);
  scripts.before_rename = [&env] { env.SetArchive(kBundle, kNewcomer); };
}

// pkzip packs, but the deletes of the script fail.
void ScratchDirectoryOutlivesTheRepack(FakeEnv& env, FakeScripts& scripts) {
  OneBundle(env, scripts);
  scripts.repack = [&scripts](const std::string& bundle) {
    scripts.PkZip(bundle);
  };
}

// An inbound file by its name: an archive, or with no members a file that
// is none.
using Files = std::vector<std::pair<std::string, FakeEnv::Members>>;

// A working directory with the inbound directory "IN" in it, and the
// scripts played in it.
struct FakeRun {
  // As the run before left it: clean, unless a scene says otherwise.
  FakeRun() : scripts(env) {
    env.AddDirectory("IN");
    env.SetInboundLeftClean(true);
  }
  explicit FakeRun(Scene scene) : FakeRun() { scene(env, scripts); }

  Status Run() {
    transcript.clear();
    Console console(ConsoleMode{},
                    [this](std::string_view text) { transcript += text; });
    return RunBundles(env, console, kInbound);
  }

  // The files holding the mail of kMail, converted or not.
  std::vector<std::string> MailHolders() const {
    std::vector<std::string> holders;
    for (const std::string& file : env.AllFiles()) {
      const FakeEnv::Members members = env.ArchiveMembers(file);
      if (members == kMail || members == kConverted) holders.push_back(file);
    }
    return holders;
  }

  // Every file and what it holds, but for the record of the bundles left
  // converted, which stays for the next run (its own tests tell of it).
  void ExpectFiles(const Files& expected) const {
    std::vector<std::string> names;
    for (const auto& entry : expected) names.push_back(entry.first);
    std::sort(names.begin(), names.end());
    std::vector<std::string> files = env.AllFiles();
    files.erase(std::remove(files.begin(), files.end(), kConvertedRecord),
                files.end());
    EXPECT_EQ(files, names);
    for (const auto& [name, members] : expected) {
      EXPECT_EQ(env.ArchiveMembers(name), members) << name;
    }
  }

  FakeEnv env;
  FakeScripts scripts;
  std::string transcript;
};

TEST(RunSequenceTest, BundlesOfEveryDayAreConvertedMondayFirst) {
  FakeRun run;
  run.env.SetArchive("IN\\00000002.tu0", {{"mail/0000000B.pkt", "|12b"}});
  run.env.SetArchive(kBundle, kMail);
  run.env.SetArchive("IN\\longname1.MO0", kMail);
  run.env.SetFile("IN\\NOTES.TXT", "no bundle");
  ASSERT_TRUE(run.Run().ok());
  EXPECT_EQ(run.transcript, std::string(kUnpacked) + kRepacked +
                                "Unpacking IN\\00000002.tu0...done!\n"
                                "  Processing 0000000B.PKT...done!\n"
                                "Repacking IN\\00000002.tu0...done!\n"
                                "\n");
  // The member stored in a folder is repacked under its unpacked name;
  // names a day pattern matches but DOS cannot hold are passed over.
  run.ExpectFiles(
      {{kBundle, kConverted},
       {"IN\\00000002.tu0", {{"0000000B.pkt", "\x1b[1;31m" "b"}}},
       {"IN\\NOTES.TXT", {}},
       {"IN\\longname1.MO0", kMail}});
}

TEST(RunSequenceTest, BackupGoesOnlyOnceTheNewBundleIsOnTheDisk) {
  FakeRun run(OneBundle);
  ASSERT_TRUE(run.Run().ok());
  // The inbound steps from the start of the new archive on.
  const std::vector<std::string>& log = run.env.log();
  auto step = std::find(log.begin(), log.end(),
                        "create IN\\00000001.MO0.tintmill-partial");
  std::vector<std::string> inbound_steps;
  for (; step != log.end(); ++step) {
    if (step->find("IN\\") != std::string::npos) {
      inbound_steps.push_back(*step);
    }
  }
  EXPECT_EQ(inbound_steps,
            (std::vector<std::string>{
                "create IN\\00000001.MO0.tintmill-partial",
                "write IN\\00000001.MO0.tintmill-partial",
                "sync IN\\00000001.MO0.tintmill-partial",
                "close IN\\00000001.MO0.tintmill-partial",
                "rename IN\\00000001.MO0.tintmill-partial IN\\00000001.MO0",
                // The checks that the new bundle is ours and whole.
                "open IN\\00000001.MO0",
                "attributes IN\\00000001.MO0",
                "sync IN\\",
                "delete IN\\00000001.MO0.tintmill-backup",
                // Its identity, for the next run, once it is left as it is.
                "open bundle IN\\00000001.MO0",
                "list bundle IN\\00000001.MO0",
                // Nothing of the run's own is left: the next need not look.
                "sync IN\\",
                "mark clean IN\\",
            }));
}

// One flush of the inbound directory lets the backups of several bundles
// go, each after its new archive's rename.
TEST(RunSequenceTest, OneFlushServesTheBackupsOfSeveralBundles) {
  FakeRun run([](FakeEnv& env, FakeScripts&) {
    env.SetArchive("IN\\00000001.MO0", {{"0000000A.PKT", "|07a"}});
    env.SetArchive("IN\\00000002.TU0", {{"0000000B.PKT", "|12b"}});
  });
  ASSERT_TRUE(run.Run().ok());
  const std::vector<std::string>& log = run.env.log();
  std::vector<std::string> steps;
  for (const std::string& entry : log) {
    if (entry == "sync IN\\" || entry.rfind("rename IN\\", 0) == 0 ||
        entry.rfind("delete IN\\", 0) == 0) {
      steps.push_back(entry);
    }
  }
  EXPECT_EQ(steps,
            (std::vector<std::string>{
                "rename IN\\00000001.MO0 IN\\00000001.MO0.tintmill-backup",
                "rename IN\\00000001.MO0.tintmill-partial IN\\00000001.MO0",
                "rename IN\\00000002.TU0 IN\\00000002.TU0.tintmill-backup",
                "rename IN\\00000002.TU0.tintmill-partial IN\\00000002.TU0",
                "sync IN\\",
                "delete IN\\00000001.MO0.tintmill-backup",
                "delete IN\\00000002.TU0.tintmill-backup",
                "sync IN\\",
            }));
}

// Where a failed run leaves the mail of kMail.
const std::vector<std::string> kNowhere = {};
const std::vector<std::string> kInBundle = {kBundle};
const std::vector<std::string> kInBackup = {kBackup};
const std::vector<std::string> kInBoth = {kBundle, kBackup};

// Each failing step ends the run at its own place and leaves the mail in
// the bundle or its backup; the next run puts everything right.
TEST(RunSequenceTest, EveryFailingStepEndsTheRunAtItsPlace) {
  const struct {
    Scene scene;
    const char* entry;  // The failing call as logged, and which of them.
    int nth;
    const char* place;
    const std::vector<std::string>& left;
    bool put_right = true;  // By the next run, the mail held once.
  } kCases[] = {
      {OneBundle, "lock working directory", 1,
       "RunBundles/lock working directory", kInBundle},
      {OneBundle, "lock IN\\", 1, "RunBundles/lock IN\\", kInBundle},
      // Recovery.
      {OneBundleNotKnownClean, "list IN\\", 1, "RunBundles/Recover/list IN\\",
       kInBundle},
      // The marks of the inbound: before the first change, after the last.
      {OneBundle, "mark dirty IN\\", 1, "RunBundles/Repack/mark dirty IN\\",
       kInBundle},
      {OneBundle, "mark clean IN\\", 1, "RunBundles/mark clean IN\\",
       kInBundle},
      {LeftOvers, "delete IN\\00000001.MO0.tintmill-partial", 1,
       "RunBundles/Recover/delete IN\\00000001.MO0.tintmill-partial",
       kInBackup},
      {LeftOvers, "rename IN\\00000001.MO0.tintmill-backup IN\\00000001.MO0",
       1, "RunBundles/Recover/rename IN\\00000001.MO0.tintmill-backup",
       kInBackup},
      {LeftOvers, "sync IN\\", 1, "RunBundles/Recover/sync IN\\", kInBundle},
      {LeftOvers, "remove temp.mpm", 1, "RunBundles/Recover/remove temp.mpm",
       kInBundle},
      {LeftOvers, "delete file.out", 1, "RunBundles/Recover/delete file.out",
       kInBundle},
      // The listing script and the bundle list.
      {OneBundle, "create mpm.bat", 1,
       "RunBundles/RunBatchScript/create mpm.bat", kInBundle},
      {OneBundle, "run mpm.bat", 1, "RunBundles/RunBatchScript/run mpm.bat",
       kInBundle},
      {OneBundle, "open packet.lst", 1, "RunBundles/open packet.lst",
       kInBundle},
      {OneBundle, "read packet.lst", 1, "RunBundles/read packet.lst",
       kInBundle},
      // The bundle, the unpack script, the packet list and the conversion.
      {OneBundle, "open bundle IN\\00000001.MO0", 1,
       "RunBundles/open bundle IN\\00000001.MO0", kInBundle},
      {OneBundle, "write mpm.bat", 2,
       "RunBundles/RunBatchScript/write mpm.bat", kInBundle},
      {OneBundle, "delete mpm.bat", 2,
       "RunBundles/RunBatchScript/delete mpm.bat", kInBundle},
      {OneBundle, "open filelist.$$$", 1, "RunBundles/open filelist.$$$",
       kInBundle},
      {OneBundle, "read filelist.$$$", 1, "RunBundles/read filelist.$$$",
       kInBundle},
      {OneBundle, "rewrite temp.mpm\\0A0B0C0D.PKT", 1,
       "RunBundles/ConvertPacket/rewrite temp.mpm\\0A0B0C0D.PKT", kInBundle},
      // The first write of the packet is its unpack's.
      {OneBundle, "write temp.mpm\\0A0B0C0D.PKT", 2,
       "RunBundles/ConvertPacket/write temp.mpm\\0A0B0C0D.PKT", kInBundle},
      // The packet list is emptied once read (the first create is the
      // unpack's), and goes at the run's end.
      {OneBundle, "create filelist.$$$", 2, "RunBundles/create filelist.$$$",
       kInBundle},
      {OneBundle, "delete filelist.$$$", 1, "RunBundles/delete filelist.$$$",
       kInBundle},
      // The record of the scratch directory (the first listing of it is
      // the unpack script's) and the backup.
      {OneBundle, "list temp.mpm", 2, "RunBundles/Repack/list temp.mpm",
       kInBundle},
      {OneBundle, "read temp.mpm\\README.TXT", 1,
       "RunBundles/Repack/read temp.mpm\\README.TXT", kInBundle},
      {OneBundle, "rename IN\\00000001.MO0 IN\\00000001.MO0.tintmill-backup",
       1, "RunBundles/Repack/rename IN\\00000001.MO0", kInBundle},
      // The repack script.
      {OneBundle, "create mpm.bat", 3,
       "RunBundles/RunBatchScript/create mpm.bat", kInBackup},
      {OneBundle, "run mpm.bat", 3, "RunBundles/RunBatchScript/run mpm.bat",
       kInBackup},
      {OneBundle, "delete mpm.bat", 3,
       "RunBundles/RunBatchScript/delete mpm.bat", kInBoth},
      {ScratchDirectoryOutlivesTheRepack, "remove temp.mpm", 2,
       "RunBundles/Repack/remove temp.mpm", kInBoth},
      // The settlement of a whole repack.
      {OneBundle, "sync IN\\", 1, "RunBundles/Repack/sync IN\\", kInBoth},
      // The one look at the original: whether anything changed, and what
      // the new bundle must hold; a failure ends the run once the new
      // bundle is there, with the backup beside it.
      {OneBundle, "list bundle IN\\00000001.MO0", 1,
       "RunBundles/Repack/list bundle IN\\00000001.MO0", kInBoth},
      {OneBundle, "attributes IN\\00000001.MO0", 1,
       "RunBundles/Repack/attributes IN\\00000001.MO0", kInBoth},
      {OneBundle, "delete IN\\00000001.MO0.tintmill-backup", 1,
       "RunBundles/Repack/delete IN\\00000001.MO0.tintmill-backup", kInBoth},
      {OneBundle, "delete packet.lst", 1, "RunBundles/delete packet.lst",
       kInBundle},
      // The settlement of a repack that is not whole; when our repack
      // outlives the run, the next one's recovery knows it for ours.
      {CutShortPacketList, "delete IN\\00000001.MO0", 1,
       "RunBundles/Repack/delete IN\\00000001.MO0", kInBoth},
      {CutShortPacketList,
       "rename IN\\00000001.MO0.tintmill-backup IN\\00000001.MO0", 1,
       "RunBundles/Repack/rename IN\\00000001.MO0.tintmill-backup", kInBackup},
      {CutShortPacketList, "sync IN\\", 1, "RunBundles/Repack/sync IN\\",
       kInBundle},
      {CutShortPacketList, "delete packet.lst", 1,
       "RunBundles/delete packet.lst", kInBundle},
      // The other orderly ends.
      {NoBundle, "delete packet.lst", 1, "RunBundles/delete packet.lst",
       kNowhere},
      {NotAnArchive, "delete filelist.$$$", 1,
       "RunBundles/delete filelist.$$$", kNowhere},
      {NotAnArchive, "delete packet.lst", 1, "RunBundles/delete packet.lst",
       kNowhere},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.entry) + " #" + std::to_string(c.nth));
    FakeRun run(c.scene);
    run.env.FailNthCallLogged(c.entry, c.nth, ErrorKind::kDiskFull);
    Status s = run.Run();
    EXPECT_EQ(s.kind(), ErrorKind::kDiskFull);
    EXPECT_EQ(s.place(), c.place);
    EXPECT_EQ(run.MailHolders(), c.left);
    if (!c.put_right) continue;
    s = run.Run();
    EXPECT_TRUE(s.ok()) << s.place();
    EXPECT_EQ(run.MailHolders().size(), c.left.empty() ? 0u : 1u);
    // No backup, no partial archive, no work file; the record of the
    // bundles left converted stays.
    for (const std::string& file : run.env.AllFiles()) {
      if (file == kConvertedRecord) continue;
      EXPECT_EQ(file.rfind("IN\\", 0), 0u) << file;
      EXPECT_EQ(file.find(".tintmill-"), std::string::npos) << file;
    }
  }
}

// After the repack script: the new bundle takes over only when it is ours
// and whole; otherwise the original is back under its name, or beside a
// newcomer's bundle, and the mail is there once.
TEST(RunSequenceTest, RepackIsSettledByWhatStandsUnderTheName) {
  const struct {
    const char* what;
    Scene scene;
    std::string transcript;
    Files files;
  } kCases[] = {
      {"our whole repack replaces the backup", OneBundle,
       std::string(kUnpacked) + kRepacked, {{kBundle, kConverted}}},
      {"our repack of a cut-short packet list gives way", CutShortPacketList,
       std::string("Unpacking IN\\00000001.MO0...done!\n") + kRepackFailed,
       {{kBundle, kMail}}},
      {"a newcomer under the name keeps it, ours takes the next name",
       NewcomerDuringTheRepack, std::string(kUnpacked) + kRepacked,
       {{kBundle, kNewcomer}, {"IN\\00000001.MO1", kConverted}}},
      {"no bundle at all puts the original back", PkZipWritesNothing,
       std::string(kUnpacked) + kRepackFailed, {{kBundle, kMail}}},
      {"a scratch directory the script left goes",
       ScratchDirectoryOutlivesTheRepack, std::string(kUnpacked) + kRepacked,
       {{kBundle, kConverted}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    FakeRun run(c.scene);
    EXPECT_TRUE(run.Run().ok());
    EXPECT_EQ(run.transcript, c.transcript);
    run.ExpectFiles(c.files);
    EXPECT_FALSE(run.env.DirectoryExists(kScratchDir));
  }
}

// The ends in order: the run stops with its message, and the mail is
// where it was.
TEST(RunSequenceTest, OrderlyEndsSayWhyAndTouchNoMail) {
  const struct {
    const char* what;
    Scene scene;
    std::string transcript;
    Files files;
    const char* last_logged;
  } kCases[] = {
      {"no bundle", NoBundle, "No packets to process!\n",
       {{"IN\\NOTES.TXT", {}}}, "delete packet.lst"},
      {"a bundle that is no archive", NotAnArchive,
       "Unpacking IN\\00000001.MO0...done!\n"
       "\n"
       "Bad filename, or PKUNZIP has failed!\n",
       {{kBundle, {}}}, "delete packet.lst"},
      {"members that land on one name",
       [](FakeEnv& env, FakeScripts&) {
         env.SetArchive(kBundle, {{"a/0A0B0C0D.PKT", "|07one"},
                                  {"b/0A0B0C0D.PKT", "|07two"}});
       },
       "Unpacking IN\\00000001.MO0...done!\n"
       "\n"
       "Bad filename, or PKUNZIP has failed!\n",
       {{kBundle, {{"0A0B0C0D.PKT", "|07one"}, {"0A0B0C0D.PKT", "|07two"}}}},
       "delete packet.lst"},
      {"another run in the working directory",
       [](FakeEnv& env, FakeScripts& scripts) {
         OneBundle(env, scripts);
         env.SetFile(kBundleList, "the other run's");
         env.SetLockHeldElsewhere(true);
       },
       "Another TINTMILL run is busy in this directory, nothing done!\n",
       {{kBundle, kMail}, {kBundleList, {}}}, "lock working directory"},
      {"another run in the inbound directory",
       [](FakeEnv& env, FakeScripts& scripts) {
         OneBundle(env, scripts);
         env.SetInboundLockHeldElsewhere(true);
       },
       "Another TINTMILL run is busy in this directory, nothing done!\n",
       {{kBundle, kMail}}, "lock IN\\"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    FakeRun run(c.scene);
    EXPECT_TRUE(run.Run().ok());
    EXPECT_EQ(run.transcript, c.transcript);
    run.ExpectFiles(c.files);
    ASSERT_FALSE(run.env.log().empty());
    EXPECT_EQ(run.env.log().back(), c.last_logged);
  }
}

// A whole repack's backup waits for the flush of the inbound directory;
// whichever way the run ends in order after it, the backup goes first.
constexpr char kSecond[] = "IN\\00000002.TU0";

TEST(RunSequenceTest, EveryOrderlyEndLetsTheWaitingBackupsGo) {
  const struct {
    const char* what;
    Scene scene;
    const char* last_line;
  } kCases[] = {
      {"the end of the list", OneBundle, "\n"},
      {"a no-packets line after the bundle",
       [](FakeEnv& env, FakeScripts& scripts) {
         OneBundle(env, scripts);
         scripts.list_bundles = [&env, &scripts](
                                    const std::vector<std::string>& patterns) {
           scripts.ListBundles(patterns);
           env.SetFile(kBundleList,
                       env.FileContents(kBundleList) + "nopackets\r\n");
         };
       },
       "No packets to process!\n"},
      {"a bundle that cannot be unpacked",
       [](FakeEnv& env, FakeScripts& scripts) {
         OneBundle(env, scripts);
         env.SetFile(kSecond, "no archive");
       },
       "Bad filename, or PKUNZIP has failed!\n"},
      {"a repack that fails",
       [](FakeEnv& env, FakeScripts& scripts) {
         OneBundle(env, scripts);
         env.SetArchive(kSecond, kNewcomer);
         scripts.repack = [&scripts](const std::string& bundle) {
           if (bundle == kSecond) {
             scripts.RemoveScratchDirectory();
           } else {
             scripts.Repack(bundle);
           }
         };
       },
       "Repacking has failed, the bundle is kept unconverted!\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    FakeRun run(c.scene);
    ASSERT_TRUE(run.Run().ok());
    const std::string& t = run.transcript;
    EXPECT_EQ(t.substr(t.size() - std::min(t.size(), strlen(c.last_line))),
              c.last_line)
        << t;
    EXPECT_EQ(run.env.ArchiveMembers(kBundle), kConverted);
    for (const std::string& file : run.env.AllFiles()) {
      EXPECT_EQ(file.find(".tintmill-backup"), std::string::npos) << file;
    }
  }
}

// While a bundle's new archive is still written the next one is unpacked
// and converted ahead; the run must read as if each bundle had been done
// before the next began, and one that ends at the first bundle must leave
// the second as it found it.
TEST(RunSequenceTest, WorkingAheadChangesNothingThatShows) {
  const struct {
    const char* what;
    Scene scene;
  } kCases[] = {
      {"three bundles",
       [](FakeEnv& env, FakeScripts& scripts) {
         OneBundle(env, scripts);
         env.SetArchive(kSecond, kNewcomer);
         env.SetArchive("IN\\00000003.WE0", kMail);
       }},
      {"the first repack fails",
       [](FakeEnv& env, FakeScripts& scripts) {
         OneBundle(env, scripts);
         env.SetArchive(kSecond, kNewcomer);
         scripts.repack = [&scripts](const std::string& bundle) {
           if (bundle == kBundle) {
             scripts.RemoveScratchDirectory();
           } else {
             scripts.Repack(bundle);
           }
         };
       }},
      {"six bundles, the second's repack fails, four went ahead",
       [](FakeEnv& env, FakeScripts& scripts) {
         OneBundle(env, scripts);
         env.SetArchive(kSecond, kNewcomer);
         for (const char* name : {"IN\\00000003.WE0", "IN\\00000004.TH0",
                                  "IN\\00000005.FR0", "IN\\00000006.SA0"}) {
           env.SetArchive(name, kMail);
         }
         scripts.repack = [&scripts](const std::string& bundle) {
           if (bundle == kSecond) {
             scripts.RemoveScratchDirectory();
           } else {
             scripts.Repack(bundle);
           }
         };
       }},
      {"the second cannot be unpacked",
       [](FakeEnv& env, FakeScripts& scripts) {
         OneBundle(env, scripts);
         env.SetFile(kSecond, "no archive");
       }},
      {"the second is passed over",
       [](FakeEnv& env, FakeScripts& scripts) {
         OneBundle(env, scripts);
         env.SetArchive(kSecond, kNewcomer);
         env.SetNotRegular(kSecond);
         env.SetArchive("IN\\00000003.WE0", kMail);
       }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    FakeRun one_by_one(c.scene);
    RunSummary one_by_one_summary;
    {
      Console console(ConsoleMode{}, [&one_by_one](std::string_view text) {
        one_by_one.transcript += text;
      });
      ASSERT_TRUE(
          RunBundles(one_by_one.env, console, kInbound, &one_by_one_summary)
              .ok());
    }
    FakeRun ahead(c.scene);
    ahead.env.SetWorkAhead(true);
    RunSummary ahead_summary;
    {
      Console console(ConsoleMode{}, [&ahead](std::string_view text) {
        ahead.transcript += text;
      });
      ASSERT_TRUE(
          RunBundles(ahead.env, console, kInbound, &ahead_summary).ok());
    }
    EXPECT_EQ(ahead.transcript, one_by_one.transcript);
    EXPECT_EQ(ahead.env.logged_lines(), one_by_one.env.logged_lines());
    EXPECT_EQ(ahead_summary.converted, one_by_one_summary.converted);
    EXPECT_EQ(ahead_summary.left, one_by_one_summary.left);
    EXPECT_EQ(ahead_summary.last_line, one_by_one_summary.last_line);
    EXPECT_EQ(ahead.env.AllFiles(), one_by_one.env.AllFiles());
    for (const std::string& file : ahead.env.AllFiles()) {
      EXPECT_EQ(ahead.env.ArchiveMembers(file),
                one_by_one.env.ArchiveMembers(file))
          << file;
    }
    // Each bundle after the first was unpacked before the one before it
    // was settled.
    const std::vector<std::string>& log = ahead.env.log();
    EXPECT_NE(std::find(log.begin(), log.end(),
                        std::string("wait for repack ") + kBundle),
              log.end());
  }
}

// Every way a bundle can end, for the runs that draw sequences of them.
enum class BundleKind {
  kConverted,
  kUnchanged,    // no packet: left as it came
  kPassedOver,   // no regular file by the time it is opened
  kNotUnpacked,  // no archive
  kRepackFails,  // pkzip writes nothing
  kNewcomer,     // a mailer delivers under its name while it is repacked
  kLeftConverted,  // left converted before, as it stands: not unpacked
};
constexpr BundleKind kEveryKind[] = {
    BundleKind::kConverted,   BundleKind::kUnchanged,
    BundleKind::kPassedOver,  BundleKind::kNotUnpacked,
    BundleKind::kRepackFails, BundleKind::kNewcomer,
    BundleKind::kLeftConverted};

// The record of a run before that left these bundles converted as they
// stand.
void RecordLeftConverted(FakeEnv& env, const std::vector<std::string>& names) {
  ConvertedBundles record;
  for (const std::string& name : names) {
    bool usable = false;
    std::string why;
    FileIdentity identity;
    bool known = false;
    ASSERT_TRUE(env.OpenBundle(name, &usable, &why).ok());
    ASSERT_TRUE(env.IdentifyOpenBundle(&identity, &known).ok());
    ASSERT_TRUE(known);
    record.Keep(identity);
    env.CloseBundle();
  }
  ASSERT_TRUE(record.Save(env).ok());
}

// A run over bundles of the kinds given, in that order, with working ahead
// or one bundle at a time.
struct DrawnRun {
  DrawnRun(const std::vector<BundleKind>& kinds, bool work_ahead) {
    std::vector<std::string> failing;
    std::vector<std::string> newcomers;
    std::vector<std::string> left_converted;
    for (size_t i = 0; i < kinds.size(); ++i) {
      const std::string n = std::to_string(i + 1);
      const std::string name = "IN\\0000000" + n + ".MO0";
      const FakeEnv::Members mail = {{"0000000" + n + ".PKT", "|07" + n},
                                     {"README.TXT", "stays"}};
      switch (kinds[i]) {
        case BundleKind::kConverted:
          run.env.SetArchive(name, mail);
          break;
        case BundleKind::kUnchanged:
          run.env.SetArchive(name, {{"README.TXT", "no packet"}});
          break;
        case BundleKind::kPassedOver:
          run.env.SetArchive(name, mail);
          run.env.SetNotRegular(name);
          break;
        case BundleKind::kNotUnpacked:
          run.env.SetFile(name, "no archive");
          break;
        case BundleKind::kRepackFails:
          run.env.SetArchive(name, mail);
          failing.push_back(name);
          break;
        case BundleKind::kNewcomer:
          run.env.SetArchive(name, mail);
          newcomers.push_back(name);
          break;
        case BundleKind::kLeftConverted:
          run.env.SetArchive(name, {{"0000000" + n + ".PKT",
                                     "\x1b[0;37m" + n + std::string(250, 'x')},
                                    {"README.TXT", "stays"}});
          left_converted.push_back(name);
          break;
      }
    }
    RecordLeftConverted(run.env, left_converted);
    auto among = [](const std::vector<std::string>& names,
                    const std::string& name) {
      return std::find(names.begin(), names.end(), name) != names.end();
    };
    run.scripts.repack = [this, failing, among](const std::string& bundle) {
      repacking = bundle;
      if (among(failing, bundle)) {
        run.scripts.RemoveScratchDirectory();
      } else {
        run.scripts.Repack(bundle);
      }
    };
    run.scripts.before_rename = [this, newcomers, among] {
      if (among(newcomers, repacking)) {
        run.env.SetArchive(repacking, kNewcomer);
        delivered.push_back(repacking);
      }
    };
    run.env.SetWorkAhead(work_ahead);
    Console console(ConsoleMode{},
                    [this](std::string_view text) { run.transcript += text; });
    status = RunBundles(run.env, console, kInbound, &summary);
  }

  FakeRun run;
  std::string repacking;
  // The newcomers delivered: only while a bundle of theirs is repacked.
  std::vector<std::string> delivered;
  RunSummary summary;
  Status status;
};

std::string Describe(const std::vector<BundleKind>& kinds) {
  constexpr const char* kNames[] = {"converted",    "unchanged",
                                    "passed over",  "not unpacked",
                                    "repack fails", "newcomer",
                                    "left converted"};
  std::string text;
  for (BundleKind kind : kinds) {
    if (!text.empty()) text += ", ";
    text += kNames[static_cast<int>(kind)];
  }
  return text;
}

// Working ahead changes nothing that shows, nor anything left in the
// inbound, whatever the bundles and the order their ends come in: every
// sequence of up to five bundles, of every kind of end.
TEST(RunSequenceTest, WorkingAheadShowsEverySequenceOfEndsAsOneAtATime) {
  constexpr size_t kMostBundles = 5;
  std::vector<std::vector<BundleKind>> sequences = {{}};
  size_t tried = 0;
  size_t went_ahead = 0;
  for (size_t length = 1; length <= kMostBundles; ++length) {
    std::vector<std::vector<BundleKind>> longer;
    for (const auto& sequence : sequences) {
      for (BundleKind kind : kEveryKind) {
        longer.push_back(sequence);
        longer.back().push_back(kind);
      }
    }
    sequences = std::move(longer);
    for (const auto& kinds : sequences) {
      const DrawnRun one_by_one(kinds, /*work_ahead=*/false);
      const DrawnRun ahead(kinds, /*work_ahead=*/true);
      ++tried;
      const std::vector<std::string>& log = ahead.run.env.log();
      went_ahead += std::any_of(log.begin(), log.end(), [](const auto& e) {
        return e.rfind("wait for repack ", 0) == 0;
      });
      bool same =
          ahead.status.ok() && one_by_one.status.ok() &&
          ahead.run.transcript == one_by_one.run.transcript &&
          ahead.run.env.logged_lines() == one_by_one.run.env.logged_lines() &&
          ahead.run.env.logged_levels() ==
              one_by_one.run.env.logged_levels() &&
          ahead.summary.converted == one_by_one.summary.converted &&
          ahead.summary.left == one_by_one.summary.left &&
          ahead.summary.last_line == one_by_one.summary.last_line;
      // A bundle repacked ahead that a newcomer came for is put back
      // beside it when the run ends before it: a delivery that one bundle
      // at a time never saw.
      if (same && ahead.delivered != one_by_one.delivered) continue;
      same = same && ahead.run.env.AllFiles() == one_by_one.run.env.AllFiles();
      if (!same) {
        auto lines = [](const std::vector<std::string>& v) {
          std::string text;
          for (const std::string& line : v) text += "  " + line + "\n";
          return text;
        };
        auto left = [](const RunSummary& summary) {
          std::string text;
          for (const auto& [why, n] : summary.left) {
            text += " " + why + "=" + std::to_string(n);
          }
          return text;
        };
        ADD_FAILURE() << Describe(kinds) << "\nahead:\n"
                      << ahead.run.transcript
                      << lines(ahead.run.env.logged_lines())
                      << lines(ahead.run.env.AllFiles()) << left(ahead.summary)
                      << "\none at a time:\n"
                      << one_by_one.run.transcript
                      << lines(one_by_one.run.env.logged_lines())
                      << lines(one_by_one.run.env.AllFiles())
                      << left(one_by_one.summary);
        return;
      }
      for (const std::string& file : ahead.run.env.AllFiles()) {
        ASSERT_EQ(ahead.run.env.ArchiveMembers(file),
                  one_by_one.run.env.ArchiveMembers(file))
            << Describe(kinds) << ": " << file;
      }
    }
  }
  EXPECT_GT(went_ahead, tried / 4);
}

// A failure while bundles were taken ahead shows where it would have
// without them: the bundles before it end first, and the next run puts
// right the rest.
TEST(RunSequenceTest, FailureWhileWorkingAheadEndsTheRunAtItsPlace) {
  auto scene = [](FakeEnv& env, FakeScripts& scripts) {
    OneBundle(env, scripts);
    env.SetArchive(kSecond, kNewcomer);
    env.SetArchive("IN\\00000003.WE0", kMail);
    env.SetArchive("IN\\00000004.TH0", kMail);
  };
  const struct {
    const char* entry;
    int nth;
  } kFailures[] = {
      {"rename IN\\00000003.WE0 IN\\00000003.WE0.tintmill-backup", 1},
      {"read temp.mpm\\README.TXT", 2},  // the third bundle's record
      {"sync IN\\", 1},
  };
  for (const auto& failing : kFailures) {
    SCOPED_TRACE(failing.entry);
    FakeRun one_by_one(scene);
    one_by_one.env.FailNthCallLogged(failing.entry, failing.nth,
                                     ErrorKind::kDiskFull);
    const Status expected = one_by_one.Run();
    ASSERT_EQ(expected.kind(), ErrorKind::kDiskFull);
    FakeRun ahead(scene);
    ahead.env.SetWorkAhead(true);
    ahead.env.FailNthCallLogged(failing.entry, failing.nth,
                                ErrorKind::kDiskFull);
    const Status s = ahead.Run();
    EXPECT_EQ(s.kind(), ErrorKind::kDiskFull);
    EXPECT_EQ(s.place(), expected.place());
    EXPECT_EQ(ahead.transcript, one_by_one.transcript);
    ASSERT_TRUE(ahead.Run().ok());
    ASSERT_TRUE(one_by_one.Run().ok());
    EXPECT_EQ(ahead.env.AllFiles(), one_by_one.env.AllFiles());
    for (const std::string& file : ahead.env.AllFiles()) {
      EXPECT_EQ(ahead.env.ArchiveMembers(file),
                one_by_one.env.ArchiveMembers(file))
          << file;
    }
  }
}

// A name that stands for something else than the file it was listed as,
// or a working directory or lock that others could turn against the run:
// passed over, or refused, with nothing touched.
TEST(RunSequenceTest, WhatStrangersCouldTurnIsPassedOverOrRefused) {
  {
    FakeRun run(OneBundle);
    run.env.SetArchive("IN\\00000002.TU0", kNewcomer);
    run.env.SetNotRegular(kBundle);
    ASSERT_TRUE(run.Run().ok());
    EXPECT_EQ(run.transcript.find("00000001.MO0"), std::string::npos)
        << run.transcript;
    EXPECT_NE(run.transcript.find("Repacking IN\\00000002.TU0...done!"),
              std::string::npos);
    EXPECT_EQ(run.env.logged_lines(),
              (std::vector<std::string>{
                  "passed over: 00000001.MO0, no regular file now",
                  "converted 00000002.TU0: 1 packet, 1 code, 6 to 10 bytes"}));
    EXPECT_EQ(run.env.ArchiveMembers(kBundle), kMail);
  }
  const struct {
    const char* what;
    void (*refuse)(FakeEnv& env);
    const char* line;
  } kRefusals[] = {
      {"a working directory others may write",
       [](FakeEnv& env) { env.SetWorkingDirectoryRefused("its group or others may write to it"); },
       "Working directory refused: its group or others may write to it, use "
       "a directory of this user's own!\n"},
      {"a lock file others may open",
       [](FakeEnv& env) { env.SetInboundLockRefused("users outside the inbound's owner and group may open it"); },
       "Inbound lock file refused: users outside the inbound's owner and "
       "group may open it, remove it!\n"},
  };
  for (const auto& c : kRefusals) {
    SCOPED_TRACE(c.what);
    FakeRun run(OneBundle);
    c.refuse(run.env);
    ASSERT_TRUE(run.Run().ok());
    EXPECT_EQ(run.transcript, c.line);
    run.ExpectFiles({{kBundle, kMail}});
    for (const std::string& entry : run.env.log()) {
      EXPECT_EQ(entry.rfind("lock", 0) == 0 || entry.rfind("check", 0) == 0,
                true)
          << entry;
    }
  }
}

// The inbound lock file tells the next run whether it must look for what
// this one left: dirty before the run's first change there, clean only
// once nothing of the run's own is left and that is on the disk.
TEST(RunSequenceTest, MarkTellsTheNextRunWhetherToLookForLeftovers) {
  {
    SCOPED_TRACE("a bundle converted");
    FakeRun run(OneBundle);
    ASSERT_TRUE(run.Run().ok());
    const std::vector<std::string>& log = run.env.log();
    auto dirty = std::find(log.begin(), log.end(), "mark dirty IN\\");
    auto first_rename = std::find_if(log.begin(), log.end(), [](auto& e) {
      return e.rfind("rename IN\\", 0) == 0;
    });
    EXPECT_LT(dirty, first_rename);
    EXPECT_EQ(log.back(), "mark clean IN\\");
    EXPECT_TRUE(run.env.InboundLeftClean());
  }
  {
    SCOPED_TRACE("a backup that must wait for a free name");
    FakeRun run;
    run.env.SetInboundLeftClean(false);
    run.env.SetArchive(kBackup, kMail);
    for (char c : std::string("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ")) {
      run.env.SetArchive(std::string("IN\\00000001.MO") + c, kNewcomer);
    }
    ASSERT_TRUE(run.Run().ok());
    EXPECT_FALSE(run.env.InboundLeftClean());
  }
  {
    SCOPED_TRACE("leftovers of a killed run");
    FakeRun run(LeftOvers);
    ASSERT_TRUE(run.Run().ok());
    EXPECT_EQ(run.MailHolders(), kInBundle);
    EXPECT_TRUE(run.env.InboundLeftClean());
  }
  {
    SCOPED_TRACE("a clean inbound is not looked through");
    FakeRun run(OneBundle);
    run.env.SetFile("IN\\0A0A0A0A.SU0.tintmill-backup", "someone's");
    ASSERT_TRUE(run.Run().ok());
    const std::vector<std::string>& log = run.env.log();
    EXPECT_EQ(std::count_if(log.begin(), log.end(),
                            [](auto& e) { return e == "list IN\\"; }),
              0);
    EXPECT_EQ(run.env.FileContents("IN\\0A0A0A0A.SU0.tintmill-backup"),
              "someone's");
  }
}

// Where the Env can mark beside the run, the dirty mark begins with the
// first conversion and ends before the first change in the inbound; a
// run that begun it marks the inbound clean at its end whether or not it
// changed anything, and a second bundle begins none.
TEST(RunSequenceTest, MarkBegunBesideTheConversionEndsBeforeTheFirstChange) {
  const FakeEnv::Members kNoCodes = {{"0A0B0C0D.PKT", "plain"}};
  const struct {
    const char* what;
    std::vector<FakeEnv::Members> bundles;
    bool changed;
  } kCases[] = {
      {"a bundle converted", {kMail}, true},
      {"a bundle that stays as it came", {kNoCodes}, false},
      {"one that stays, then one converted", {kNoCodes, kMail}, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    FakeRun run;
    run.env.SetMarksBeside(true);
    for (size_t i = 0; i < c.bundles.size(); ++i) {
      run.env.SetArchive("IN\\0000000" + std::to_string(i + 1) + ".MO0",
                         c.bundles[i]);
    }
    ASSERT_TRUE(run.Run().ok());
    const std::vector<std::string>& log = run.env.log();
    const auto count = [&log](const char* entry) {
      return std::count(log.begin(), log.end(), entry);
    };
    EXPECT_EQ(count("begin mark dirty IN\\"), 1);
    EXPECT_EQ(count("mark dirty IN\\"), 1);
    const auto begun =
        std::find(log.begin(), log.end(), "begin mark dirty IN\\");
    const auto converting =
        std::find(log.begin(), log.end(), "create file.out");
    const auto marked = std::find(log.begin(), log.end(), "mark dirty IN\\");
    const auto first_change =
        std::find_if(log.begin(), log.end(), [](const std::string& e) {
          return e.rfind("rename IN\\", 0) == 0 ||
                 e.rfind("create IN\\", 0) == 0 ||
                 e.rfind("delete IN\\", 0) == 0;
        });
    EXPECT_LT(begun, converting);
    EXPECT_LT(marked, first_change);
    EXPECT_EQ(first_change != log.end(), c.changed);
    EXPECT_EQ(log.back(), "mark clean IN\\");
    EXPECT_TRUE(run.env.InboundLeftClean());

    // A mark that fails ends the run where the repack's own would, with
    // nothing changed in the inbound; the next run finishes the job.
    FakeRun failing;
    failing.env.SetMarksBeside(true);
    for (size_t i = 0; i < c.bundles.size(); ++i) {
      failing.env.SetArchive("IN\\0000000" + std::to_string(i + 1) + ".MO0",
                             c.bundles[i]);
    }
    failing.env.FailNthCallLogged("mark dirty IN\\", 1, ErrorKind::kDiskFull);
    const Status s = failing.Run();
    EXPECT_EQ(s.kind(), ErrorKind::kDiskFull);
    EXPECT_EQ(s.place(), "RunBundles/Repack/mark dirty IN\\");
    for (const std::string& entry : failing.env.log()) {
      EXPECT_NE(entry.rfind("rename IN\\", 0), 0u) << entry;
    }
    EXPECT_TRUE(failing.Run().ok());
  }
}

// Each line of the log says its level: what the sysop must mend is an
// error, a bundle left as it came a warning, what was done info. A bundle
// converted says what changed; each repair after an interrupted run has a
// line; a busy run names the run that holds the lock.
TEST(RunSequenceTest, EachLogLineSaysWhatAtItsLevel) {
  using Lines = std::vector<std::pair<LogLevel, std::string>>;
  const struct {
    const char* what;
    std::function<void(FakeEnv&, FakeScripts&)> scene;
    Lines lines;
  } kCases[] = {
      {"converted",
       [](FakeEnv& env, FakeScripts&) {
         env.SetArchive(kBundle,
                        {{"0A0B0C0D.PKT", "|07" + std::string(2000, 'a')},
                         {"0E0E0E0E.PKT", "|01|02"},
                         {"README.TXT", "|07 stays"}});
       },
       {{LogLevel::kInfo,
         "converted 00000001.MO0: 2 packets, 3 codes, 2,009 to 2,021 bytes"}}},
      {"no bundle", NoBundle,
       {{LogLevel::kInfo, "no bundle in the inbound /host/IN\\"}}},
      {"passed over",
       [](FakeEnv& env, FakeScripts& scripts) {
         OneBundle(env, scripts);
         env.SetNotRegular(kBundle);
       },
       {{LogLevel::kWarning,
         "passed over: 00000001.MO0, no regular file now"}}},
      {"not unpacked",
       [](FakeEnv& env, FakeScripts& scripts) {
         NotAnArchive(env, scripts);
         env.SetArchiverMessage("PKUNZIP: not a valid ZIP archive");
       },
       {{LogLevel::kWarning,
         "unpacking 00000001.MO0: PKUNZIP: not a valid ZIP archive"}}},
      {"repack fails", PkZipWritesNothing,
       {{LogLevel::kError,
         "repacking 00000001.MO0: the new archive does not hold every "
         "member of the original"}}},
      {"busy",
       [](FakeEnv& env, FakeScripts& scripts) {
         OneBundle(env, scripts);
         env.SetInboundLockHeldElsewhere(true);
         env.SetLockHolder("pid 4242 since 2027-01-03T17:40:35");
       },
       {{LogLevel::kWarning,
         "another run holds the inbound /host/IN\\, pid 4242 since "
         "2027-01-03T17:40:35"}}},
      {"lock file refused",
       [](FakeEnv& env, FakeScripts& scripts) {
         OneBundle(env, scripts);
         env.SetInboundLockRefused("a link");
       },
       {{LogLevel::kError,
         "inbound lock file refused: /host/IN\\tintmill.lck: a link"}}},
      {"after a killed run", LeftOvers,
       {{LogLevel::kInfo,
         "removed 00000001.MO0.tintmill-partial, a partial archive of an "
         "interrupted run"},
        {LogLevel::kInfo,
         "put back 00000001.MO0 from the backup of an interrupted run"},
        {LogLevel::kInfo,
         "removed temp.mpm, the scratch directory of an interrupted run"},
        {LogLevel::kInfo,
         "removed file.out, a work file of an interrupted run"},
        {LogLevel::kInfo,
         "converted 00000001.MO0: 1 packet, 1 code, 4 to 8 bytes"}}},
      {"a newcomer beside a killed run's backup",
       [](FakeEnv& env, FakeScripts&) {
         env.SetInboundLeftClean(false);
         env.SetArchive(kBackup, kMail);
         env.SetArchive(kBundle, kNewcomer);
       },
       {{LogLevel::kInfo,
         "kept the backup of an interrupted run of 00000001.MO0 as "
         "00000001.MO1, beside a bundle delivered since"},
        {LogLevel::kInfo,
         "converted 00000001.MO0: 1 packet, 1 code, 6 to 10 bytes"},
        {LogLevel::kInfo,
         "converted 00000001.MO1: 1 packet, 1 code, 4 to 8 bytes"}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    FakeRun run;
    c.scene(run.env, run.scripts);
    ASSERT_TRUE(run.Run().ok());
    Lines logged;
    for (size_t i = 0; i < run.env.logged_lines().size(); ++i) {
      logged.emplace_back(run.env.logged_levels()[i],
                          run.env.logged_lines()[i]);
    }
    EXPECT_EQ(logged, c.lines);
  }
}

// A backup that found no free name of its day waits for a later run; the
// bundle under its name then cannot give way to a backup of its own.
TEST(RunSequenceTest, WaitingBackupKeepsItsBundleUnconverted) {
  FakeRun run;
  run.env.SetInboundLeftClean(false);
  run.env.SetArchive(kBackup, kMail);
  for (char c : std::string("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ")) {
    run.env.SetArchive(std::string("IN\\00000001.MO") + c, kNewcomer);
  }
  Status s = run.Run();
  EXPECT_TRUE(s.ok()) << s.place();
  EXPECT_NE(run.transcript.find("Repacking has failed, the bundle is kept "
                         "unconverted!"),
            std::string::npos)
      << run.transcript;
  EXPECT_EQ(run.MailHolders(), kInBackup);
  EXPECT_EQ(run.env.ArchiveMembers(kBundle), kNewcomer);
}

// A read error while the settlement lists our whole, converted repack
// takes it for a newcomer's bundle: the original goes to a free name of
// its day, the run says the bundle is kept unconverted, and the next run
// converts the mail twice. Ending there instead leaves both for the next
// run's recovery, which can tell a repack from a newcomer.
TEST(RunSequenceTest, ReadErrorOnOurNewBundleDoesNotDoubleItsMail) {
  FakeRun run(OneBundle);
  // The listing of the settlement: pkunzip's listing and its two members
  // come first.
  run.env.FailNthCallLogged("open IN\\00000001.MO0", 4,
                            ErrorKind::kPathFileAccess);
  Status s = run.Run();
  EXPECT_EQ(s.place(), "RunBundles/Repack/open IN\\00000001.MO0");
  EXPECT_EQ(run.MailHolders(), kInBoth);
  s = run.Run();
  EXPECT_TRUE(s.ok()) << s.place();
  EXPECT_EQ(run.MailHolders(), kInBundle);
}

// A run on a terminal, where every percentage shows.
std::string RunOnTerminal(FakeRun& run) {
  std::string transcript;
  ConsoleMode terminal;
  terminal.terminal = true;
  terminal.width = 200;
  Console console(terminal,
                  [&transcript](std::string_view s) { transcript += s; });
  RunSummary summary;
  EXPECT_TRUE(RunBundles(run.env, console, kInbound, &summary).ok());
  EXPECT_EQ(summary.converted, 0) << transcript;
  return transcript;
}

// Bundles of packets of many sizes, some under names that sort apart from
// their order in the archive, in folders or in small letters.
void ManyPackets(FakeEnv& env, FakeScripts&) {
  FakeEnv::Members members;
  for (int k = 0; k < 6; ++k) {
    std::string text;
    for (int i = 0; i < 97 * k * k + 3; ++i) text += i % 29 == 0 ? "|14" : "t";
    const std::string base = std::string(1, static_cast<char>('F' - k)) +
                             "000000" + std::to_string(k);
    members.push_back({k % 2 == 0 ? "mail/" + base + ".PKT" : base + ".pkt",
                       text});
  }
  members.push_back({"README.TXT", "|03 stays"});
  env.SetArchive(kBundle, members);
  env.SetArchive(kSecond, {{"0000000A.PKT", std::string(12345, 'a')}});
  env.SetArchive("IN\\00000003.WE0", {{"README.TXT", "no packet"}});
}

// The run after one that converted the inbound shows every row as its
// unpack and conversions would, percentages and all, and leaves the
// inbound as it is, with no script but the listing's. A bundle that is not
// what the record tells, or a record that is not as the run writes it, is
// unpacked as any other.
TEST(RunSequenceTest, BundlesLeftConvertedShowAsTheirConversionWould) {
  const struct {
    const char* what;
    std::function<void(FakeEnv&)> between;
    size_t unpacked;
  } kCases[] = {
      {"as they were left", [](FakeEnv&) {}, 0},
      {"a bundle changed since",
       [](FakeEnv& env) {
         env.SetArchive(kSecond, env.ArchiveMembers(kSecond));
       },
       1},
      {"a bundle renamed since",
       [](FakeEnv& env) {
         ASSERT_TRUE(env.RenameFile(kSecond, "IN\\00000002.TU1").ok());
       },
       1},
      {"a record cut short",
       [](FakeEnv& env) {
         const std::string record = env.FileContents(kConvertedRecord);
         env.SetFile(kConvertedRecord, record.substr(0, record.size() - 1));
       },
       3},
      {"a record with a line twice",
       [](FakeEnv& env) {
         const std::string record = env.FileContents(kConvertedRecord);
         env.SetFile(kConvertedRecord,
                     record + record.substr(record.rfind('\n', record.size() - 2) + 1));
       },
       3},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    // The same inbound twice: the second run in `record` by the record, in
    // `none` without one.
    FakeRun record(ManyPackets);
    FakeRun none(ManyPackets);
    for (FakeRun* run : {&record, &none}) ASSERT_TRUE(run->Run().ok());
    ASSERT_TRUE(record.env.HasFile(kConvertedRecord));
    ASSERT_TRUE(none.env.DeleteFile(kConvertedRecord).ok());
    c.between(record.env);
    c.between(none.env);
    const size_t scripts_before = record.env.scripts_run().size();
    const std::string by_record = RunOnTerminal(record);
    const std::string unpacking = RunOnTerminal(none);
    EXPECT_EQ(by_record, unpacking);
    EXPECT_NE(by_record.find(" 99 %"), std::string::npos);
    // The listing, and an unpack of each bundle unpacked, which it leaves
    // as it is.
    EXPECT_EQ(record.env.scripts_run().size() - scripts_before,
              1 + c.unpacked) << by_record;
    EXPECT_EQ(record.env.AllFiles(), none.env.AllFiles());
    for (const std::string& file : record.env.AllFiles()) {
      EXPECT_EQ(record.env.ArchiveMembers(file), none.env.ArchiveMembers(file))
          << file;
    }
    // The run without a record left one: the next goes the short way.
    const size_t scripts_now = none.env.scripts_run().size();
    EXPECT_EQ(RunOnTerminal(none), unpacking);
    EXPECT_EQ(none.env.scripts_run().size() - scripts_now, 1u);
  }
}

// A packet whose code a conversion keeps runs across a mark: the bundle is
// never taken for one whose rows its size tells, and is unpacked each time.
TEST(RunSequenceTest, BundleWithAUnitAcrossAMarkIsUnpackedEachTime) {
  FakeRun run;
  run.env.SetArchive(kBundle,
                     {{"0A0B0C0D.PKT", std::string(98, 'x') + "||" +
                                           std::string(199, 'x')}});
  for (int k = 0; k < 3; ++k) {
    const size_t before = run.env.scripts_run().size();
    RunOnTerminal(run);
    EXPECT_EQ(run.env.scripts_run().size() - before, 2u) << k;
  }
}

}  // namespace
}  // namespace tintmill
