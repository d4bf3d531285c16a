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

// The central directory read piece by piece gives what libzip lists,
// folders and links left out, and fails where libzip does: every archive
// here is read both ways.
TEST_F(ArchiverTest, VisitingMembersGivesWhatLibzipLists) {
  MakeZip(dir_.Join("IN/MIXED.ZIP"),
          {{"a.pkt", Compressible(5000)},
           {"sub/", "", Member::kDirectory},
           {"sub/Long Name.Text", "plain", Member::kFile, /*store=*/true},
           {"LINK.PKT", "target", Member::kLink},
           {"EMPTY.TXT", ""}});
  const std::string good = ReadFileOrDie(dir_.Join("IN/MIXED.ZIP"));
  // A comment that holds what looks like an end record: the last one that
  // fits the file counts.
  std::string commented = good;
  const std::string comment = std::string("PK\x05\x06", 4) + "a comment";
  commented[commented.size() - 2] = static_cast<char>(comment.size());
  commented += comment;
  WriteFileOrDie(dir_.Join("IN/COMMENT.ZIP"), commented);
  // The end record's count one short of the directory's entries.
  std::string miscounted = good;
  miscounted[miscounted.size() - 12] -= 1;
  miscounted[miscounted.size() - 14] -= 1;
  WriteFileOrDie(dir_.Join("IN/COUNT.ZIP"), miscounted);
  // A NUL in a name, in the directory and in the local header alike.
  std::string nul = good;
  for (size_t at = nul.find("a.pkt"); at != std::string::npos;
       at = nul.find("a.pkt", at + 1)) {
    nul[at + 1] = '\0';
  }
  WriteFileOrDie(dir_.Join("IN/NUL.ZIP"), nul);
  WriteFileOrDie(dir_.Join("IN/CUT.ZIP"), good.substr(0, good.size() - 10));
  WriteFileOrDie(dir_.Join("IN/HEAD.ZIP"), good.substr(0, 200));
  WriteFileOrDie(dir_.Join("IN/TEXT.ZIP"), "no archive at all");
  WriteFileOrDie(dir_.Join("IN/EMPTY.ZIP"), "");
  ASSERT_EQ(symlink("MIXED.ZIP", dir_.Join("IN/LINKED.ZIP").c_str()), 0);
  MakeZip(dir_.Join("IN/NONE.ZIP"), {});
  // A directory of about 140 KB, which starts before the last 64 KiB
  // read for the end record and ends within them: its pieces are read in
  // part from the file, in part from what that read took.
  std::vector<Member> many;
  for (int i = 0; i < 1200; ++i) {
    many.push_back({"member-" + std::to_string(i) + std::string(60, 'x'),
                    std::to_string(i)});
  }
  MakeZip(dir_.Join("IN/MANY.ZIP"), many);
  // The same with the length of a name near its end one too long, in the
  // part taken from that read.
  std::string broken = ReadFileOrDie(dir_.Join("IN/MANY.ZIP"));
  broken[broken.rfind("member-1198") - 46 + 28] += 1;
  WriteFileOrDie(dir_.Join("IN/BROKEN.ZIP"), broken);
  for (const char* name :
       {"MIXED.ZIP", "COMMENT.ZIP", "COUNT.ZIP", "NUL.ZIP", "CUT.ZIP",
        "HEAD.ZIP", "TEXT.ZIP", "EMPTY.ZIP", "LINKED.ZIP", "NONE.ZIP",
        "MISSING.ZIP", "MANY.ZIP", "BROKEN.ZIP"}) {
    SCOPED_TRACE(name);
    ExpectVisitedAsListed(dir_.Join(std::string("IN/") + name));
  }
  size_t visited = 0;
  ASSERT_TRUE(VisitZipEntries(dir_.Join("IN/COMMENT.ZIP"),
                              [&visited](const ArchiveEntry&) { ++visited; })
                  .ok());
  EXPECT_EQ(visited, 3u);
}

}  // namespace
}  // namespace tintmill
