/*
 * Packs small directories with PkZip and judges it by its errorlevel, the names left on disk and
 * the archive's content, read back through libzip, the unzip tool and Unzip. Files are made by
 * relative paths and archives read through dir_.Join, so the working directory must be the
 * fixture's dir_. The failure tests compare the state before and after, since a failed run must
 * leave nothing new behind.
 */
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dos/archiver.h"
#include "dos/zip_test_support.h"
#include "tests/support/temp_dir.h"

namespace tintmill {
namespace {

using namespace zip_test;  // NOLINT

TEST_F(ArchiverTest, RoundTripThroughPkzipAndPkunzip) {
  ASSERT_EQ(mkdir("SRC", 0755), 0);
  // EMPTY.PKT and TINY.TXT, with 0 and 4 bytes, lie below the 64 from which pkzip tries deflate,
  // so they are stored whatever they hold.
  const std::map<std::string, std::string> files = {
      {"0A0B0C0D.PKT", Compressible(1 << 20)},
      {"EMPTY.PKT", ""},
      {"RANDOM.BIN", Incompressible(70000)},
      {"TINY.TXT", "hi\r\n"},
  };
  for (const auto& [name, bytes] : files) WriteFileOrDie("SRC/" + name, bytes);
  // An even second: DOS keeps two-second steps.
  const struct timespec times[2] = {{946684800, 0}, {946684800, 0}};
  // An odd second would be lost: tm_sec 1 is kept as 1 / 2 = 0 and comes back as 0.
  ASSERT_EQ(utimensat(AT_FDCWD, "SRC/TINY.TXT", times, 0), 0);

  std::string message;
  ASSERT_EQ(PkZip("in\\1a2b3c4d.mo0", "src\\*.*", &message), kOk) << message;
  // The directory is found as IN though given as "in", while the new file keeps the case it was
  // typed in. A single name also means that no partial file stayed.
  EXPECT_EQ(ListNames("IN"), std::vector<std::string>{"1a2b3c4d.mo0"});
  const std::string archive = dir_.Join("IN/1a2b3c4d.mo0");
  EXPECT_EQ(system(("unzip -tqq " + archive + " >/dev/null").c_str()), 0);
  // Deflated where that is smaller, stored where it is not.
  EXPECT_EQ(PlainLocalHeaders(archive),
            (std::map<std::string, uint16_t>{{"0A0B0C0D.PKT", ZIP_CM_DEFLATE},
                                             {"EMPTY.PKT", ZIP_CM_STORE},
                                             {"RANDOM.BIN", ZIP_CM_STORE},
                                             {"TINY.TXT", ZIP_CM_STORE}}));

  std::vector<ArchiveEntry> entries;
  ASSERT_TRUE(ListZipEntries(archive, &entries).ok());
  ASSERT_EQ(entries.size(), files.size());
  // The map iterates in name order, which is also the order pkzip adds members in, so both can be
  // walked in step.
  auto expected = files.begin();
  for (size_t i = 0; i < entries.size(); ++i, ++expected) {
    EXPECT_EQ(entries[i].name, expected->first);
    EXPECT_EQ(entries[i].size, expected->second.size());
    Status status;
    EXPECT_EQ(ReadMember(archive, i, &status), expected->second);
    EXPECT_TRUE(status.ok()) << status.place();
  }

  EXPECT_EQ(Unzip("IN\\1A2B3C4D.MO0"), kOk) << message_;
  EXPECT_EQ(ListNames(scratch_).size(), files.size());
  for (const auto& [name, bytes] : files) EXPECT_EQ(Scratch(name), bytes);
  struct stat st;
  ASSERT_EQ(stat((scratch_ + "/TINY.TXT").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, times[0].tv_sec);
}

TEST_F(ArchiverTest, UpdateReplacesMemberOfTheSameNameAndKeepsTheRest) {
  ASSERT_EQ(mkdir("SRC", 0755), 0);
  WriteFileOrDie("SRC/A.PKT", "old a");
  WriteFileOrDie("SRC/B.PKT", "old b");
  std::string message;
  ASSERT_EQ(PkZip("IN\\X.MO0", "SRC\\*.*", &message), kOk) << message;
  // With A.PKT still beside a.pkt, the two would differ only in case and the listing would pass
  // over both.
  ASSERT_EQ(unlink("SRC/A.PKT"), 0);
  ASSERT_EQ(unlink("SRC/B.PKT"), 0);
  WriteFileOrDie("SRC/a.pkt", "new a");
  WriteFileOrDie("SRC/C.PKT", "new c");
  // A partial archive of a run that died is no obstacle.
  WriteFileOrDie("IN/X.MO0.tintmill-partial", "junk");
  ASSERT_EQ(PkZip("IN\\X.MO0", "SRC\\*.PKT", &message), kOk) << message;

  EXPECT_EQ(ListNames("IN"), std::vector<std::string>{"X.MO0"});
  const std::string archive = dir_.Join("IN/X.MO0");
  EXPECT_EQ(system(("unzip -tqq " + archive + " >/dev/null").c_str()), 0);
  EXPECT_EQ(PlainLocalHeaders(archive).size(), 3u);
  ASSERT_EQ(Unzip("IN\\X.MO0"), kOk) << message_;
  EXPECT_EQ(ListNames(scratch_),
            (std::vector<std::string>{"A.PKT", "B.PKT", "C.PKT"}));
  EXPECT_EQ(Scratch("A.PKT"), "new a");
  EXPECT_EQ(Scratch("B.PKT"), "old b");
  EXPECT_EQ(Scratch("C.PKT"), "new c");
}

TEST_F(ArchiverTest, PkzipErrorsWriteNoArchive) {
  ASSERT_EQ(mkdir("SRC", 0755), 0);
  WriteFileOrDie("SRC/A.PKT", "a");
  struct Case {
    const char* archive;
    const char* filespec;
    int level;
  };
  // The archive's directory is checked before the filespec is expanded. The first three rows
  // therefore need IN to exist, and the path-not-found rows use a filespec that does match A.PKT.
  const Case cases[] = {
      {"IN\\X.MO0", "SRC\\*.TXT", kZipNothing},
      {"IN\\X.MO0", "NOWHERE\\*.*", kZipNothing},
      {"IN\\X.MO0", "SIBLING\\*.MO?", kZipNothing},
      {"NOWHERE\\X.MO0", "SRC\\*.*", kZipNotFound},
      {"EVIL.PKT\\X.MO0", "SRC\\*.*", kZipNotFound},
      {"C:\\IN\\X.MO0", "SRC\\*.*", kZipNotFound},
      {"SIBLING\\KEEP.PKT", "SRC\\*.*", kZipBadArchive},
      {"SIBLING", "SRC\\*.*", kZipCannotWrite},
  };
  const auto before = Outside();
  for (const Case& c : cases) {
    std::string message;
    EXPECT_EQ(PkZip(c.archive, c.filespec, &message), c.level)
        << c.archive << " " << c.filespec;
    EXPECT_FALSE(message.empty());
  }
  EXPECT_EQ(Outside(), before);
}

TEST_F(ArchiverTest, FullDiskGivesItsErrorlevelAndLeavesNoPartialArchive) {
  ASSERT_EQ(mkdir("SRC", 0755), 0);
  // Deflate cannot shrink these bytes, so the archive needs about 200000 of them; SMALL.PKT alone
  // has to fit.
  WriteFileOrDie("SRC/BIG.BIN", Incompressible(200000));
  WriteFileOrDie("SRC/SMALL.PKT", "small");
  std::string message;
  // An update that does not fit leaves the old archive as it was and
  // nothing beside it.
  ASSERT_EQ(mkdir("OUT", 0755), 0);
  // The result tells which check ended the run: 1 for a failed first pack, 2 for a changed old
  // archive, an unexpected errorlevel as itself, and 100 plus the number of files left on success.
  // NEW.MO0 alone gives 101; a leftover partial file would make it 102.
  const int zip = WithFullDisk(dir_.Join("OUT"), [&] {
    if (PkZip("OUT\\NEW.MO0", "SRC\\SMALL.PKT", &message) != kOk) return 1;
    const std::string old = ReadFileOrDie(dir_.Join("OUT/NEW.MO0"));
    const int level = PkZip("OUT\\NEW.MO0", "SRC\\*.*", &message);
    if (level != kZipDiskFull) return level;
    if (ReadFileOrDie(dir_.Join("OUT/NEW.MO0")) != old) return 2;
    return 100 + static_cast<int>(ListNames(dir_.Join("OUT")).size());
  });
  if (zip < 0) GTEST_SKIP() << "no private tmpfs on this host";
  EXPECT_EQ(zip, 101);
}

}  // namespace
}  // namespace tintmill
