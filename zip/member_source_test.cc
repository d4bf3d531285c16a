/*
 * Checks OpenMemberFile against real directory entries: a regular file must yield its size, time
 * and a readable descriptor, while a link, pipe, directory or absent name must each return its own
 * errno.
 */
#include "zip/member_source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace tintmill {
namespace {

TEST(OpenMemberFileTest, OnlyARegularFileNotThroughALink) {
  TempDir dir;
  WriteFileOrDie(dir.Join("FILE"), "twelve bytes");
  // The target is relative to the link's own directory, so it resolves to the regular file above;
  // ELOOP therefore comes from refusing the link, not from a dangling one.
  ASSERT_EQ(symlink("FILE", dir.Join("LINK").c_str()), 0);
  ASSERT_EQ(mkfifo(dir.Join("FIFO").c_str(), 0600), 0);
  ASSERT_EQ(mkdir(dir.Join("DIR").c_str(), 0755), 0);
  const struct timespec times[2] = {{946684800, 0}, {946684800, 0}};
  // Set after the write, which would otherwise move the modification time again.
  ASSERT_EQ(utimensat(AT_FDCWD, dir.Join("FILE").c_str(), times, 0), 0);

  MemberFile file;
  ASSERT_EQ(OpenMemberFile(AT_FDCWD, dir.Join("FILE").c_str(), &file), 0);
  EXPECT_EQ(file.size, 12u);
  EXPECT_EQ(file.mtime, 946684800);
  char bytes[12];
  EXPECT_EQ(pread(file.fd.get(), bytes, sizeof bytes, 0), 12);

  struct Case {
    const char* name;
    int err;
  };
  // A pipe must not block the open, waiting for a writer.
  for (const Case& c : {Case{"LINK", ELOOP}, Case{"FIFO", EINVAL},
                        Case{"DIR", EINVAL}, Case{"MISSING", ENOENT}}) {
    MemberFile other;
    EXPECT_EQ(OpenMemberFile(AT_FDCWD, dir.Join(c.name).c_str(), &other),
              c.err)
        << c.name;
  }
}

}  // namespace
}  // namespace tintmill
