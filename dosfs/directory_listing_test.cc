/*
 * Runs directory expansion against real files in a temporary directory that is also the working
 * directory, so that patterns such as "IN\*.MO?" resolve from there. The fixture lays out the
 * names, links and directories that the smaller tests sort through: one pattern at a time, several
 * from one read, and through WildcardReads, whose answers hold until they are forgotten. The last
 * test fills a directory of its own with thousands of entries, checks it by ReadDirectory and by
 * ExpandWildcard, thins it out and checks again, and ends as skipped unless both states were
 * reported as more than one range.
 */
#include "dosfs/directory_listing.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace tintmill {
namespace {

// A directory with files of every kind the expansion has to sort out.
class ExpandWildcardTest : public ::testing::Test {
 protected:
  // Entering makes this the working directory, which the relative paths in SetUp and in the
  // patterns depend on.
  ExpandWildcardTest() : dir_(/*enter=*/true) {}

  void SetUp() override {
    ASSERT_EQ(mkdir("IN", 0755), 0);
    // The extension of x.mo12 has four characters and y.mo0.bak has a second dot, so DOS can hold
    // neither. The two spellings of twin.mo2 need a file system that tells letter case apart;
    // elsewhere they would be one file and the twin checks would fail.
    for (const char* name :
         {"IN/b.mo0", "IN/A.MO1", "IN/C.MO", "IN/x.mo12", "IN/y.mo0.bak",
          "IN/1A2B3C4D.TU0", "IN/Twin.MO2", "IN/TWIN.mo2", "IN/noext",
          "IN/Z.MO3.tintmill-partial", "IN/outside.txt"}) {
      WriteFileOrDie(name, "x");
    }
    ASSERT_EQ(mkdir("IN/DIR.MO4", 0755), 0);
    // The target is relative to IN, so the link leads to an existing regular file: it is left out
    // for being a link, not for leading nowhere.
    ASSERT_EQ(symlink("outside.txt", "IN/link.mo5"), 0);
    // A file whose twin is a directory: DOS could not hold both either.
    WriteFileOrDie("IN/d.mo6", "x");
    ASSERT_EQ(mkdir("IN/D.MO6", 0755), 0);
  }

  // A failed expansion is reported with its pattern but does not end the test.
  std::vector<std::string> Expand(const std::string& pattern) {
    std::string host_dir;
    std::vector<std::string> names;
    EXPECT_TRUE(ExpandWildcard(pattern, &host_dir, &names)) << pattern;
    return names;
  }

  TempDir dir_;
};

TEST_F(ExpandWildcardTest, SeesOnlyPlainDosFilesWithoutTwins) {
  using Names = std::vector<std::string>;
  // C.MO matches because "?" takes nothing once the extension has ended. The order is that of the
  // upper-cased names; in plain byte order b.mo0 would come last.
  EXPECT_EQ(Expand("IN\\*.mo?"), (Names{"A.MO1", "b.mo0", "C.MO"}));
  // Neither the case of the directory's name nor the kind of separator may change the result.
  EXPECT_EQ(Expand("in/*.MO?"), (Names{"A.MO1", "b.mo0", "C.MO"}));
  EXPECT_EQ(Expand("IN\\*.*"), (Names{"1A2B3C4D.TU0", "A.MO1", "b.mo0", "C.MO",
                                      "noext", "outside.txt"}));
  EXPECT_EQ(Expand("IN\\*.tu?"), (Names{"1A2B3C4D.TU0"}));
  EXPECT_EQ(Expand("IN\\a.mo1"), (Names{"A.MO1"}));
  // The pattern matches both spellings, and a DOS disk could not hold both, so neither is shown,
  // rather than one picked by chance.
  EXPECT_EQ(Expand("IN\\twin.mo2"), Names{});
  EXPECT_EQ(Expand("IN\\*.sa?"), Names{});
}

TEST_F(ExpandWildcardTest, HostDirectoryIsTheMappedOne) {
  std::string host_dir;
  std::vector<std::string> names;
  ASSERT_TRUE(ExpandWildcard("in\\*.tu?", &host_dir, &names));
  EXPECT_EQ(host_dir, "IN");
  ASSERT_TRUE(ExpandWildcard("*.*", &host_dir, &names));
  EXPECT_EQ(host_dir, ".");
  EXPECT_TRUE(names.empty());  // "IN" is a directory.
  // The host's own separators stand before the DOS one here, so a path that mixes both has to
  // work.
  const std::string absolute = dir_.Join("IN\\*.TU?");
  ASSERT_TRUE(ExpandWildcard(absolute, &host_dir, &names));
  EXPECT_EQ(names, std::vector<std::string>{"1A2B3C4D.TU0"});
}

TEST_F(ExpandWildcardTest, MissingDirectoryOrDriveIsFalse) {
  std::string host_dir;
  // The names start out filled to show that a failed call empties them, so a caller that overlooks
  // the result does not act on an older listing.
  std::vector<std::string> names{"stale"};
  for (const char* pattern :
       {"NOWHERE\\*.*", "IN\\outside.txt\\*.*", "C:\\IN\\*.mo?", "c:*.*"}) {
    EXPECT_FALSE(ExpandWildcard(pattern, &host_dir, &names)) << pattern;
    EXPECT_TRUE(names.empty()) << pattern;
  }
}

TEST_F(ExpandWildcardTest, SaysWhatItPassesOver) {
  // The base has nine characters, one more than DOS allows, yet "*" still matches it, so it has to
  // be reported and not just dropped.
  WriteFileOrDie("IN/longname1.MO7", "x");
  std::string host_dir;
  std::vector<std::string> names;
  std::vector<PassedOver> passed_over;
  ASSERT_TRUE(ExpandWildcard("IN\\*.MO?", &host_dir, &names, &passed_over));
  EXPECT_EQ(names, (std::vector<std::string>{"A.MO1", "b.mo0", "C.MO"}));
  std::vector<std::string> said;
  for (const PassedOver& p : passed_over) {
    said.push_back(p.name + ": " + p.reason);
  }
  // DIR.MO4 and D.MO6 match too, but directories are not reported, though D.MO6 still counts as
  // the twin of d.mo6. Names equal when upper-cased fall back to byte order, which puts TWIN.mo2
  // before Twin.MO2.
  EXPECT_EQ(said, (std::vector<std::string>{
                      "d.mo6: another file differs from it only in case",
                      "link.mo5: a link",
                      "longname1.MO7: a name DOS cannot hold",
                      "TWIN.mo2: another file differs from it only in case",
                      "Twin.MO2: another file differs from it only in case",
                  }));
}

TEST_F(ExpandWildcardTest, OneReadOfSeveralPatternsGivesWhatEachWould) {
  const std::vector<std::string> patterns = {"IN\\*.mo?",    "IN\\*.*",
                                             "IN\\twin.mo2", "IN\\D.MO6",
                                             "IN\\*.tu?",    "IN\\*.sa?"};
  std::string host_dir;
  std::vector<WildcardMatches> matches;
  DirectoryId id;
  ASSERT_TRUE(ExpandWildcards(patterns, &host_dir, &matches, &id));
  EXPECT_EQ(host_dir, "IN");
  struct stat st;
  ASSERT_EQ(stat("IN", &st), 0);
  // Device and inode together identify the directory however its path is spelled.
  EXPECT_EQ(id.dev, st.st_dev);
  EXPECT_EQ(id.ino, st.st_ino);
  ASSERT_EQ(matches.size(), patterns.size());
  for (size_t i = 0; i < patterns.size(); ++i) {
    std::vector<std::string> names;
    std::vector<PassedOver> passed_over;
    ASSERT_TRUE(ExpandWildcard(patterns[i], &host_dir, &names, &passed_over));
    EXPECT_EQ(matches[i].names, names) << patterns[i];
    ASSERT_EQ(matches[i].passed_over.size(), passed_over.size()) << patterns[i];
    for (size_t j = 0; j < passed_over.size(); ++j) {
      EXPECT_EQ(matches[i].passed_over[j].name, passed_over[j].name);
      EXPECT_STREQ(matches[i].passed_over[j].reason, passed_over[j].reason);
    }
  }
  // One read is of one directory, and none is on a drive.
  EXPECT_FALSE(
      ExpandWildcards({"IN\\*.mo?", "*.mo?"}, &host_dir, &matches, &id));
  EXPECT_FALSE(ExpandWildcards({"*.*", "C:*.*"}, &host_dir, &matches, &id));
}

TEST_F(ExpandWildcardTest, ReadsAnswerThePatternsAheadUntilForgotten) {
  using Names = std::vector<std::string>;
  ASSERT_EQ(mkdir("OTHER", 0755), 0);
  // Three of these patterns stand in IN, so the first expansion of one of them reads IN for the
  // other two as well; OTHER is a separate read.
  WildcardReads reads({"IN\\*.mo?", "IN\\*.tu?", "OTHER\\*.*", "IN\\*.sa?"});
  std::string host_dir;
  Names names;
  auto expand = [&](const char* pattern) {
    EXPECT_TRUE(reads.Expand(pattern, &host_dir, &names, nullptr)) << pattern;
    return names;
  };
  EXPECT_EQ(expand("IN\\*.tu?"), Names{"1A2B3C4D.TU0"});
  EXPECT_EQ(host_dir, "IN");
  // What comes later is not seen by what that one read answers, ...
  WriteFileOrDie("IN/NEW.MO9", "x");
  WriteFileOrDie("IN/NEW.SA0", "x");
  // The file NEW.MO9 exists by now, so its absence shows that the answer comes from the read made
  // for "*.tu?".
  EXPECT_EQ(expand("IN\\*.mo?"), (Names{"A.MO1", "b.mo0", "C.MO"}));
  EXPECT_EQ(expand("IN\\*.sa?"), Names{});
  // ... nor by a file made in another directory, ...
  reads.ForgetDirectoryOf("OTHER/NEW.TXT");
  EXPECT_EQ(expand("IN\\*.sa?"), Names{});
  // ... until a file is made in it, or anything may have changed.
  reads.ForgetDirectoryOf("in/../IN/NEW.SA0");
  // The path just forgotten spells IN in a roundabout way, so matching the text of the patterns
  // would not have been enough to drop the read.
  EXPECT_EQ(expand("IN\\*.sa?"), Names{"NEW.SA0"});
  EXPECT_EQ(expand("IN\\*.mo?"), (Names{"A.MO1", "b.mo0", "C.MO", "NEW.MO9"}));
  ASSERT_EQ(unlink("IN/NEW.MO9"), 0);
  // The file is gone, but nobody called a Forget method, so the old answer stands: telling the
  // reads about a change is the caller's duty.
  EXPECT_EQ(expand("IN\\*.mo?"), (Names{"A.MO1", "b.mo0", "C.MO", "NEW.MO9"}));
  reads.Forget();
  EXPECT_EQ(expand("IN\\*.mo?"), (Names{"A.MO1", "b.mo0", "C.MO"}));
  // A pattern not known ahead is answered too; a missing directory stays
  // missing.
  EXPECT_EQ(expand("IN\\a.mo1"), Names{"A.MO1"});
  EXPECT_FALSE(reads.Expand("NOWHERE\\*.*", &host_dir, &names, nullptr));
  // ExpandWildcards refuses these two in one call, so a drive pattern known ahead must not spoil
  // the answer for "*.*".
  WildcardReads drives({"*.*", "C:*.*"});
  EXPECT_TRUE(drives.Expand("*.*", &host_dir, &names, nullptr));
  EXPECT_FALSE(drives.Expand("C:*.*", &host_dir, &names, nullptr));
}

// A directory as large as a hub's inbound, where the entries are read in
// ranges side by side; then the same directory, still as large, with most
// of its entries gone, where most ranges hold none and the boundaries give
// the same entry to two of them.
TEST(LargeDirectoryTest, EveryEntryIsSeenOnceHoweverItIsRead) {
  TempDir dir(/*enter=*/true);
  ASSERT_EQ(mkdir("IN", 0755), 0);
  constexpr int kFiles = 24000;
  // Every tenth file a bundle, the others what a hub's inbound holds.
  auto name_of = [](int i) {
    // Eight hex digits, a dot, three letters and the ending zero take 13 bytes, as 24000 is far
    // below what eight digits hold.
    char name[16];
    std::snprintf(name, sizeof name, "%08X.%s", i, i % 10 == 0 ? "MO0" : "TIC");
    return std::string(name);
  };
  std::vector<std::string> bundles;
  for (int i = 0; i < kFiles; ++i) {
    WriteFileOrDie("IN/" + name_of(i), "");
    // Zero-padded hex digits of one width sort as their numbers do, so this list is already in the
    // order the expansion gives.
    if (i % 10 == 0) bundles.push_back(name_of(i));
  }
  WriteFileOrDie("IN/Twin.MO1", "");
  WriteFileOrDie("IN/TWIN.mo1", "");
  const int ranges = ReadRangesOf("IN");
  // Every entry, and each once.
  auto expect_entries = [](size_t expected) {
    const int fd = open("IN", kDirectoryFlags);
    ASSERT_GE(fd, 0);
    std::vector<DirectoryEntry> entries;
    EXPECT_EQ(ReadDirectory(
                  fd, [](std::string_view) { return true; }, &entries),
              0);
    close(fd);
    EXPECT_EQ(entries.size(), expected);
    // In strict order: no name twice.
    EXPECT_TRUE(
        std::is_sorted(entries.begin(), entries.end(),
                       [](const DirectoryEntry& a, const DirectoryEntry& b) {
                         // With "<=" an equal neighbour counts as out of order, so is_sorted also
                         // fails on a name given twice; "<" would let it pass.
                         return a.name <= b.name;
                       }));
  };
  expect_entries(kFiles + 2);
  auto expect_listing = [](const std::vector<std::string>& expected) {
    std::string host_dir;
    std::vector<std::string> names;
    std::vector<PassedOver> passed_over;
    ASSERT_TRUE(ExpandWildcard("IN\\*.MO?", &host_dir, &names, &passed_over));
    EXPECT_EQ(names, expected);
    ASSERT_EQ(passed_over.size(), 2u);
    EXPECT_EQ(passed_over[0].name, "TWIN.mo1");
    EXPECT_EQ(passed_over[1].name, "Twin.MO1");
  };
  expect_listing(bundles);

  for (int i = 0; i < kFiles; ++i) {
    // Numbers 0, 5000, 10000, 15000 and 20000 stay. They are multiples of ten and so bundles, and
    // with the two twins they make the 7 entries expected below; 5000 is 1388 in hex.
    if (i % 5000 != 0) {
      ASSERT_EQ(unlink(("IN/" + name_of(i)).c_str()), 0);
    }
  }
  const int ranges_emptied = ReadRangesOf("IN");
  expect_entries(7);
  expect_listing({"00000000.MO0", "00001388.MO0", "00002710.MO0",
                  "00003A98.MO0", "00004E20.MO0"});
  // The checks above have run by now and their failures still count; skipping just tells that
  // reading in ranges was not exercised both times.
  if (ranges == 1 || ranges_emptied == 1) {
    GTEST_SKIP() << "not an indexed ext4 directory on more than one core: "
                    "only the single read was seen";
  }
}

}  // namespace
}  // namespace tintmill
