#include "dosfs/host_path.h"

#include <sys/stat.h>

#include <algorithm>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace tintmill {
namespace {

class MapDosNameTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(0, mkdir(dir_.Join("Inbound").c_str(), 0755));
    ASSERT_EQ(0, mkdir(dir_.Join("Inbound/Sub").c_str(), 0755));
    ASSERT_EQ(0, mkdir(dir_.Join("Pair").c_str(), 0755));
    WriteFileOrDie(dir_.Join("Inbound/1A2B3C4D.MO0"), "bundle");
    WriteFileOrDie(dir_.Join("Inbound/Sub/File.Txt"), "text");
    WriteFileOrDie(dir_.Join("Pair/abc.pkt"), "lower");
    WriteFileOrDie(dir_.Join("Pair/ABC.PKT"), "upper");
    WriteFileOrDie(dir_.Join("12345678.123"), "digits");
  }

  TempDir dir_{/*enter=*/true};
};

TEST_F(MapDosNameTest, RelativeNames) {
  struct Case {
    const char* dos;
    const char* host;
  };
  const Case kCases[] = {
      {"Inbound", "Inbound"},
      {"INBOUND", "Inbound"},
      {"inbound\\1a2b3c4d.mo0", "Inbound/1A2B3C4D.MO0"},
      {"inbound/sub\\FILE.TXT", "Inbound/Sub/File.Txt"},
      // Two entries differing only in case: the exact one, else the first
      // in byte order.
      {"Pair\\abc.pkt", "Pair/abc.pkt"},
      {"PAIR\\ABC.PKT", "Pair/ABC.PKT"},
      {"pair\\Abc.Pkt", "Pair/ABC.PKT"},
      // What does not exist is kept as given, and nothing below a missing
      // component is looked up (an "inbound" exists, but not down there).
      {"inbound\\New.Out", "Inbound/New.Out"},
      {"NoThere\\inbound\\x", "NoThere/inbound/x"},
      {"inbound\\1A2B3C4D.MO0\\x", "Inbound/1A2B3C4D.MO0/x"},
      {"12345678.123", "12345678.123"},
      {"inbound\\\\sub\\", "Inbound/Sub/"},
      {"temp.mpm\\", "temp.mpm/"},
      {".\\inbound\\..\\PAIR", "./Inbound/../Pair"},
      {"", "."},
  };
  for (const Case& c : kCases) {
    std::string host;
    EXPECT_TRUE(MapDosName(c.dos, &host)) << c.dos;
    EXPECT_EQ(c.host, host) << c.dos;
  }
}

TEST_F(MapDosNameTest, AbsoluteNamesStartAtTheRoot) {
  std::string dos = dir_.path();
  std::replace(dos.begin(), dos.end(), '/', '\\');
  std::string host;
  ASSERT_TRUE(MapDosName(dos + "\\INBOUND\\SUB\\", &host));
  EXPECT_EQ(dir_.Join("Inbound/Sub/"), host);
  ASSERT_TRUE(MapDosName(dir_.path() + "/pair\\abc.PKT", &host));
  EXPECT_EQ(dir_.Join("Pair/ABC.PKT"), host);
  ASSERT_TRUE(MapDosName("\\", &host));
  EXPECT_EQ("/", host);
}

TEST_F(MapDosNameTest, DriveLettersNameNothing) {
  for (const char* dos : {"C:\\IN\\1A2B3C4D.MO0", "c:inbound", "Z:", "q:\\"}) {
    std::string host;
    EXPECT_FALSE(MapDosName(dos, &host)) << dos;
    EXPECT_FALSE(MapsToHost(dos)) << dos;
  }
  // A name of a missing directory, or none, maps all the same.
  for (const char* dos : {"NoThere\\1A2B3C4D.MO0", "\\C:", "", "C"}) {
    EXPECT_TRUE(MapsToHost(dos)) << dos;
  }
}

// A missing name is looked for by trying its case variants or by reading
// the directory, as the directory's size makes the cheaper: either way the
// entry found is the first in byte order of those that equal it but for
// case.
TEST(FindIgnoringCaseTest, TheSameEntryInASmallAndALargeDirectory) {
  for (int others : {0, 3000}) {
    SCOPED_TRACE(others);
    TempDir dir(/*enter=*/true);
    ASSERT_EQ(mkdir("D", 0755), 0);
    for (int i = 0; i < others; ++i) {
      WriteFileOrDie("D/F" + std::to_string(100000 + i) + ".TIC", "");
    }
    for (const char* name : {"D/ab12.mo0", "D/aB12.MO0", "D/AB12.mO0",
                             "D/1234567a.123", "D/x", "D/Y"}) {
      WriteFileOrDie(name, "");
    }
    struct Case {
      const char* dos;
      const char* host;
    };
    const Case kCases[] = {
        {"d\\AB12.MO0", "D/AB12.mO0"},
        {"D\\ab12.MO0", "D/AB12.mO0"},
        {"D\\aB12.MO0", "D/aB12.MO0"},
        {"D\\1234567A.123", "D/1234567a.123"},
        {"D\\X", "D/x"},
        {"D\\y", "D/Y"},
        {"D\\AB12.TU0", "D/AB12.TU0"},
        {"D\\NEW", "D/NEW"},
    };
    for (const Case& c : kCases) {
      std::string host;
      EXPECT_TRUE(MapDosName(c.dos, &host)) << c.dos;
      EXPECT_EQ(host, c.host) << c.dos;
    }
  }
}

}  // namespace
}  // namespace tintmill

namespace tintmill {
namespace {

// Makes `path` and tells the layer, as the run does.
void MadeByTheRun(const std::string& path) {
  NameChange change(NameChange::kMade, path);
  WriteFileOrDie(path, "");
  change.Done(true);
}

std::string Mapped(const std::string& dos) {
  std::string host;
  EXPECT_TRUE(MapDosName(dos, &host)) << dos;
  return host;
}

// In a directory of the run's own, what the run makes, renames and removes
// is known from its word alone: no read of the directory after the first.
TEST(DirectoryRecordTest, TheRunsOwnChangesAreNotedWithoutARead) {
  TempDir dir(/*enter=*/true);
  ASSERT_EQ(mkdir("D", 0700), 0);
  WriteFileOrDie("D/0000029B.PKT", "");
  EXPECT_EQ(Mapped("d\\0000029b.pkt"), "D/0000029B.PKT");
  const uint64_t reads = DirectoriesReadForNames();

  MadeByTheRun("file.out");
  {
    NameChange change(NameChange::kRemoved, "D/0000029B.PKT");
    change.Done(unlink("D/0000029B.PKT") == 0);
  }
  EXPECT_EQ(Mapped("D\\0000029b.PKT"), "D/0000029b.PKT");  // free
  {
    NameChange change(NameChange::kRenamed, "file.out", "D/0000029b.PKT");
    change.Done(rename("file.out", "D/0000029b.PKT") == 0);
  }
  MadeByTheRun("D/0000029B.pkt");
  struct Case {
    const char* dos;
    const char* host;
  };
  const Case kCases[] = {
      {"D\\0000029b.PKT", "D/0000029b.PKT"},  // itself
      {"D\\0000029B.PKT", "D/0000029B.pkt"},  // the smallest twin
      {"D\\0000029b.pkt", "D/0000029B.pkt"},
      {"FILE.OUT", "FILE.OUT"},               // gone: as given
  };
  for (const Case& c : kCases) EXPECT_EQ(Mapped(c.dos), c.host) << c.dos;
  EXPECT_EQ(DirectoriesReadForNames(), reads);
}

// A directory others may write is trusted only while its times are as
// the layer saw them: a stranger's file under a case variant is seen,
// whether it came between two lookups or just before a change of the
// run's own, which moves the times as well.
TEST(DirectoryRecordTest, AStrangersChangeIsSeenByTheTimes) {
  TempDir dir(/*enter=*/true);
  ASSERT_EQ(mkdir("S", 0700), 0);
  ASSERT_EQ(chmod("S", 0777), 0);
  WriteFileOrDie("S/OTHER.TIC", "");
  EXPECT_EQ(Mapped("S\\1a2b3c4d.MO0"), "S/1a2b3c4d.MO0");  // free
  const uint64_t reads = DirectoriesReadForNames();
  MadeByTheRun("S/1A2B3C4D.MO0.tintmill-partial");
  EXPECT_EQ(Mapped("S\\1A2B3C4D.mo0"), "S/1A2B3C4D.mo0");
  EXPECT_EQ(DirectoriesReadForNames(), reads);  // its own change noted

  WriteFileOrDie("S/1a2B3c4D.mo0", "");  // a stranger's
  EXPECT_EQ(Mapped("S\\1A2B3C4D.MO0"), "S/1a2B3c4D.mo0");

  WriteFileOrDie("S/1A2B3C4D.mo0", "");  // a stranger's, smaller in bytes
  MadeByTheRun("S/0000FFFF.PKT");
  EXPECT_EQ(Mapped("S\\1a2b3c4d.MO0"), "S/1A2B3C4D.mo0");
  EXPECT_EQ(Mapped("S\\0000ffff.pkt"), "S/0000FFFF.PKT");
}

// What a LookingOnce found lasts until the run's own next change, and no
// longer than the LookingOnce: a stranger's file that came after either
// is seen.
TEST(DirectoryRecordTest, LookingOnceLastsUntilTheRunsOwnChange) {
  TempDir dir(/*enter=*/true);
  ASSERT_EQ(mkdir("S", 0700), 0);
  ASSERT_EQ(chmod("S", 0777), 0);
  WriteFileOrDie("S/OTHER.TIC", "");
  EXPECT_EQ(Mapped("S\\1a2b3c4d.MO0"), "S/1a2b3c4d.MO0");  // free
  {
    LookingOnce one_look;
    EXPECT_EQ(Mapped("S\\1A2B3C4D.MO0"), "S/1A2B3C4D.MO0");  // free
    MadeByTheRun("S/0000FFFF.PKT");
    WriteFileOrDie("S/1a2B3c4D.mo0", "");  // a stranger's
    EXPECT_EQ(Mapped("S\\1A2B3C4D.MO0"), "S/1a2B3c4D.mo0");
    EXPECT_EQ(Mapped("S\\0000ffff.pkt"), "S/0000FFFF.PKT");
  }
  WriteFileOrDie("S/1A2B3C4D.mo0", "");  // a stranger's, smaller in bytes
  EXPECT_EQ(Mapped("S\\1a2b3c4d.MO0"), "S/1A2B3C4D.mo0");
}

}  // namespace
}  // namespace tintmill
