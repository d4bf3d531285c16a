/*
 * Builds one good archive with libzip, derives a corrupted and a truncated copy from it, and
 * checks which error kind listing or reading gives for these, for a missing path and for files
 * that are no archive.
 */
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"
#include "zip/archiver.h"
#include "zip/zip_test_support.h"

namespace tintmill {
namespace {

using namespace zip_test;  // NOLINT

TEST_F(ArchiverTest, ReadingAMemberReportsCrcErrorsAndBadArchives) {
  const std::string payload = "STORED-PAYLOAD-" + Compressible(3000);
  MakeZip(dir_.Join("IN/GOOD.ZIP"),
          {{"A.PKT", payload, Member::kFile, /*store=*/true}});
  std::string bad = ReadFileOrDie(dir_.Join("IN/GOOD.ZIP"));
  // Storing keeps the payload verbatim in the file, so the marker can be found; offset 5 turns its
  // 'D' into 'd', leaving headers and recorded CRC as they were.
  bad[bad.find("STORED-PAYLOAD-") + 5] ^= 0x20;
  const std::string archive = dir_.Join("IN/CRC.MO0");
  WriteFileOrDie(archive, bad);

  std::vector<ArchiveEntry> entries;
  // Listing still succeeds, because the damage is in the member's data alone.
  ASSERT_TRUE(ListZipEntries(archive, &entries).ok());
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].size, payload.size());
  Status status;
  ReadMember(archive, 0, &status);
  EXPECT_EQ(status.kind(), ErrorKind::kPathFileAccess);
  EXPECT_EQ(status.place(), "read " + archive);

  ReadMember(archive, 1, &status);
  EXPECT_FALSE(status.ok());
  EXPECT_FALSE(ListZipEntries(dir_.Join("SIBLING/KEEP.PKT"), &entries).ok());
  // The earlier listing left one entry here, so this shows that a failed call clears it.
  EXPECT_TRUE(entries.empty());
  EXPECT_EQ(ListZipEntries(dir_.Join("IN/MISSING"), &entries).kind(),
            ErrorKind::kFileNotFound);
  // A stranger's file that is no archive, whole or cut off, is told apart
  // from one that cannot be read.
  WriteFileOrDie(dir_.Join("IN/TEXT.MO0"), "no archive at all");
  EXPECT_EQ(ListZipEntries(dir_.Join("IN/TEXT.MO0"), &entries).kind(),
            ErrorKind::kNotAnArchive);
  const std::string good = ReadFileOrDie(dir_.Join("IN/GOOD.ZIP"));
  // The end record takes 22 bytes without a comment, so this cut leaves 12 of them.
  WriteFileOrDie(dir_.Join("IN/CUT.MO0"), good.substr(0, good.size() - 10));
  EXPECT_EQ(ListZipEntries(dir_.Join("IN/CUT.MO0"), &entries).kind(),
            ErrorKind::kNotAnArchive);
}

}  // namespace
}  // namespace tintmill
