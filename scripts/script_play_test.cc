// The scripts as FakeScripts plays them, so that the tests of the run
// through it stand on what the real scripts do.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "scripts/batch_scripts.h"
#include "tests/support/fake_scripts.h"

namespace tintmill {
namespace {

const InboundPath kIn{"IN\\"};

TEST(ScriptPlayTest, ListingTakesTheDaysInTheScriptsOrder) {
  // In the first case the day outranks the name: both Monday bundles come before 00000002.FR0, and
  // within Monday the names are sorted. "longname1.TU0" has nine characters before the dot and
  // "00000004.SU12" four after it, so neither fits an 8.3 name and neither is listed. NOTES.TXT
  // matches no day, which alone gives the sentinel line.
  const struct {
    std::vector<std::string> inbound;
    std::string list;
  } kCases[] = {
      {{"00000002.FR0", "00000003.MO0", "00000001.mo1", "longname1.TU0",
        "00000004.SU12", "NOTES.TXT"},
       "00000001.mo1\r\n00000003.MO0\r\n00000002.FR0\r\n"},
      {{"NOTES.TXT"}, "nopackets\r\n"},
      {{}, "nopackets\r\n"},
  };
  for (const auto& c : kCases) {
    FakeEnv env;
    FakeScripts scripts(env);
    // Made explicitly so that the directory exists even in the case without files.
    env.AddDirectory("IN");
    for (const std::string& name : c.inbound) env.SetFile("IN\\" + name, "");
    ASSERT_TRUE(RunBatchScript(env, ListBundlesScript(kIn)).ok());
    EXPECT_EQ(env.FileContents("packet.lst"), c.list);
  }
}

TEST(ScriptPlayTest, UnpackListsThePacketsOrSaysBadUnzip) {
  FakeEnv env;
  FakeScripts scripts(env);
  // The member in "mail/" is unpacked without its folder. README.TXT is unpacked too, but "*.pkt"
  // keeps it out of the list, which is sorted by name and not by archive order.
  env.SetArchive("IN\\00000001.MO0", {{"mail/0B.pkt", "b"},
                                      {"README.TXT", "r"},
                                      {"0A0B0C0D.PKT", "a"}});
  ASSERT_TRUE(RunBatchScript(env, UnpackScript(kIn, "00000001.MO0")).ok());
  EXPECT_EQ(env.FileContents("filelist.$$$"), "0A0B0C0D.PKT\r\n0B.pkt\r\n");
  EXPECT_EQ(env.FileContents("temp.mpm\\0B.pkt"), "b");
  EXPECT_EQ(env.FileContents("temp.mpm\\README.TXT"), "r");

  // temp.mpm still holds the first bundle's files here, so the ":badunzip" branch has something to
  // delete.
  env.SetFile("IN\\00000002.TU0", "no archive");
  ASSERT_TRUE(RunBatchScript(env, UnpackScript(kIn, "00000002.TU0")).ok());
  EXPECT_EQ(env.FileContents("filelist.$$$"), "badunzip\r\n");
  // Once del has emptied the directory, "if exist temp.mpm\*.*" no longer holds, so the rd behind
  // it does not run and the directory stays.
  EXPECT_TRUE(env.DirectoryExists("temp.mpm"));
  EXPECT_EQ(env.AllFiles(),
            (std::vector<std::string>{"IN\\00000001.MO0", "IN\\00000002.TU0",
                                      "filelist.$$$"}));
}

TEST(ScriptPlayTest, RepackTakesTheNameOnlyWhenItIsFree) {
  const FakeEnv::Members kPacked = {{"0A0B0C0D.PKT", "a"},
                                    {"README.TXT", "r"}};
  for (bool taken : {false, true}) {
    FakeEnv env;
    FakeScripts scripts(env);
    env.AddDirectory("IN");
    env.SetFile("temp.mpm\\0A0B0C0D.PKT", "a");
    env.SetFile("temp.mpm\\README.TXT", "r");
    if (taken) env.SetFile("IN\\00000001.MO0", "a mailer's");
    ASSERT_TRUE(RunBatchScript(env, RepackScript(kIn, "00000001.MO0")).ok());
    // Both rounds leave the same single name, so only the members below tell them apart: the
    // packed files when the name was free, none when a plain file already held it.
    EXPECT_EQ(env.AllFiles(), std::vector<std::string>{"IN\\00000001.MO0"});
    EXPECT_EQ(env.ArchiveMembers("IN\\00000001.MO0"),
              taken ? FakeEnv::Members() : kPacked);
    EXPECT_FALSE(env.DirectoryExists("temp.mpm"));
  }
}

}  // namespace
}  // namespace tintmill
