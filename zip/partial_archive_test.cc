#include "zip/partial_archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"
#include "zip/archiver.h"

namespace tintmill {
namespace {

// A partial archive holding `bytes`, open for writing as pkzip leaves it.
Fd MakePartial(const std::string& path, const std::string& bytes) {
  WriteFileOrDie(path, bytes);
  return Fd(open(path.c_str(), O_WRONLY | O_CLOEXEC));
}

TEST(CommitArchiveTest, TakesAFreeName) {
  TempDir dir;
  const std::string partial = dir.Join("X.MO0") + kPartialArchiveMarker;
  Fd fd = MakePartial(partial, "ours");
  ASSERT_GE(fd.get(), 0);
  EXPECT_EQ(CommitArchive(std::move(fd), partial, dir.Join("X.MO0")), 0);
  EXPECT_EQ(ReadFileOrDie(dir.Join("X.MO0")), "ours");
  EXPECT_FALSE(PathExists(partial));
}

TEST(CommitArchiveTest, LeavesATakenNameAloneAndKeepsThePartial) {
  TempDir dir;
  const std::string partial = dir.Join("X.MO0") + kPartialArchiveMarker;
  // A mailer delivered under the name while the archive was written; a
  // link stays a link, its target untouched.
  WriteFileOrDie(dir.Join("X.MO0"), "theirs");
  WriteFileOrDie(dir.Join("TARGET"), "target");
  ASSERT_EQ(symlink("TARGET", dir.Join("Y.MO0").c_str()), 0);
  for (const char* name : {"X.MO0", "Y.MO0"}) {
    Fd fd = MakePartial(partial, "ours");
    ASSERT_GE(fd.get(), 0);
    EXPECT_EQ(CommitArchive(std::move(fd), partial, dir.Join(name)), EEXIST)
        << name;
    // Whole, for the run to give it a free name.
    EXPECT_EQ(ReadFileOrDie(partial), "ours") << name;
  }
  EXPECT_EQ(ReadFileOrDie(dir.Join("X.MO0")), "theirs");
  EXPECT_EQ(ReadFileOrDie(dir.Join("TARGET")), "target");
  struct stat st;
  ASSERT_EQ(lstat(dir.Join("Y.MO0").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
}

// Each way of renaming without replacing, the fallbacks for file systems
// without the flag or without hard links too, leaves a taken name alone.
TEST(CommitArchiveTest, NoWayOfRenamingReplacesATakenName) {
  const struct {
    const char* way;
    int (*rename)(const std::string&, const std::string&);
  } kWays[] = {{"renameat2", RenameNoReplace},
               {"link", RenameByLink},
               {"claim", RenameOverClaim}};
  for (const auto& way : kWays) {
    TempDir dir;
    WriteFileOrDie(dir.Join("FROM"), "ours");
    WriteFileOrDie(dir.Join("TAKEN"), "theirs");
    ASSERT_EQ(symlink("TAKEN", dir.Join("LINK").c_str()), 0);
    EXPECT_EQ(way.rename(dir.Join("FROM"), dir.Join("TAKEN")),
              EEXIST)
        << way.way;
    EXPECT_EQ(way.rename(dir.Join("FROM"), dir.Join("LINK")),
              EEXIST)
        << way.way;
    EXPECT_EQ(ReadFileOrDie(dir.Join("TAKEN")), "theirs") << way.way;
    EXPECT_EQ(ReadFileOrDie(dir.Join("FROM")), "ours") << way.way;
    EXPECT_EQ(way.rename(dir.Join("FROM"), dir.Join("FREE")),
              0)
        << way.way;
    EXPECT_EQ(ReadFileOrDie(dir.Join("FREE")), "ours") << way.way;
    EXPECT_FALSE(PathExists(dir.Join("FROM"))) << way.way;
  }
}

TEST(PartialArchiveTest, ReplacesALeftoverAndGoesUnlessCommitted) {
  TempDir dir;
  const std::string final_path = dir.Join("X.MO0");
  const std::string partial = final_path + kPartialArchiveMarker;
  WriteFileOrDie(dir.Join("TARGET"), "target");
  // A leftover that is a link is removed, not written through.
  ASSERT_EQ(symlink("TARGET", partial.c_str()), 0);
  {
    PartialArchive archive;
    ASSERT_EQ(archive.Create(final_path), 0);
    struct stat st;
    ASSERT_EQ(lstat(partial.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_size, 0);
  }
  EXPECT_FALSE(PathExists(partial));
  EXPECT_FALSE(PathExists(final_path));
  EXPECT_EQ(ReadFileOrDie(dir.Join("TARGET")), "target");
}

// What is written over lands where it was written, whether it is still
// gathered, in the file already, or partly each.
TEST(PartialArchiveTest, PatchesLandWhereTheyWereWritten) {
  TempDir dir;
  const std::string final_path = dir.Join("X.MO0");
  std::string expected;
  {
    PartialArchive archive;
    ASSERT_EQ(archive.Create(final_path), 0);
    const std::string small(1000, 's');
    const std::string large(200000, 'L');
    for (const std::string* piece : {&small, &large, &small, &small}) {
      ASSERT_EQ(archive.Append(piece->data(), piece->size()), 0);
      expected += *piece;
    }
    EXPECT_EQ(archive.size(), expected.size());
    struct Patch {
      uint64_t at;
      const char* bytes;
    };
    // In the file, across its end, and in what is still gathered.
    for (const Patch& p : {Patch{10, "early"}, Patch{201000 - 2, "across"},
                           Patch{expected.size() - 4, "last"}}) {
      ASSERT_EQ(archive.Patch(p.at, p.bytes, strlen(p.bytes)), 0) << p.bytes;
      expected.replace(p.at, strlen(p.bytes), p.bytes);
    }
    EXPECT_EQ(archive.Patch(expected.size() - 1, "xy", 2), EINVAL);
    // Once a call failed, every one fails.
    EXPECT_EQ(archive.Append("z", 1), EINVAL);
  }
  EXPECT_FALSE(PathExists(final_path + kPartialArchiveMarker));
  {
    PartialArchive archive;
    ASSERT_EQ(archive.Create(final_path), 0);
    ASSERT_EQ(archive.Append(expected.data(), expected.size()), 0);
    ASSERT_EQ(archive.Patch(3, "ABC", 3), 0);
    expected.replace(3, 3, "ABC");
    ASSERT_EQ(archive.Commit(), 0);
  }
  EXPECT_EQ(ReadFileOrDie(final_path), expected);
}

}  // namespace
}  // namespace tintmill
