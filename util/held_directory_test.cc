#include "util/held_directory.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

namespace tintmill {
namespace {

// Which paths are looked up from the held directory, and as what. The
// whole process holds one, so this is the only test that holds any.
TEST(HeldDirectoryTest, PathsBelowItGoFromItsDescriptor) {
  const int fd = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  HoldDirectory("/var/spool/inb/", fd);
  EXPECT_EQ(HeldDirectoryPath(), "/var/spool/inb");
  const struct {
    const char* path;
    const char* name;  // nullptr: not below the held directory
  } kCases[] = {
      {"/var/spool/inb", "."},
      {"/var/spool/inb/", "."},
      {"/var/spool/inb/00FA0001.MO0", "00FA0001.MO0"},
      {"/var/spool/inb//X.MO0.tintmill-backup", "X.MO0.tintmill-backup"},
      {"/var/spool/inbound/00FA0001.MO0", nullptr},
      {"/var/spool/in", nullptr},
      {"var/spool/inb/X", nullptr},
      {"temp.mpm/0A0B0C0D.PKT", nullptr},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    const std::string path = c.path;
    const PathAt at = At(path);
    EXPECT_EQ(InHeldDirectory(path), c.name != nullptr);
    // Only the directory itself stands for it, its device and its kind.
    EXPECT_EQ(IsHeldDirectory(path),
              c.name != nullptr && std::string(c.name) == ".");
    if (c.name == nullptr) {
      EXPECT_EQ(at.dir, AT_FDCWD);
      EXPECT_EQ(at.name, path.c_str());
    } else {
      EXPECT_EQ(at.dir, fd);
      EXPECT_STREQ(at.name, c.name);
    }
  }
}

}  // namespace
}  // namespace tintmill
