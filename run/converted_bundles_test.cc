/*
 * Tests the record that carries file identities from one run to the next, and the packet listing
 * worked out from a bundle's members. The record's text is checked first by itself, through
 * FormatRecord and ParseRecord, then through ConvertedBundles on a FakeEnv, whose files and log of
 * steps outlast each object and so join one run to the next. The order under test is Load, then
 * Keep, then Save. ListedPackets is checked on plain member lists, with no environment.
 */
#include "run/converted_bundles.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "tests/support/fake_env.h"
#include "util/work_files.h"

namespace tintmill {
namespace {

// Device and size are fixed, so two identities made here differ only in inode or change time.
FileIdentity Identity(uint64_t inode, int64_t seconds, int64_t nanoseconds) {
  FileIdentity id;
  id.device = 2049;
  id.inode = inode;
  id.size = 4321;
  id.change_seconds = seconds;
  id.change_nanoseconds = nanoseconds;
  return id;
}

TEST(ConvertedBundlesTest, RecordReadsBackAsWritten) {
  // The empty set must read back too, as a record of no bundles. The last set has neighbours one
  // nanosecond apart, a time before 1970 and the largest inode and seconds.
  const std::set<FileIdentity> kSets[] = {
      {},
      {Identity(12, 1767225600, 999999999)},
      {Identity(12, 1767225600, 0), Identity(12, 1767225600, 1),
       Identity(13, -5, 7), Identity(UINT64_MAX, INT64_MAX, 0)},
  };
  for (const auto& identities : kSets) {
    std::set<FileIdentity> read;
    EXPECT_TRUE(ParseRecord(FormatRecord(identities), &read));
    EXPECT_EQ(read, identities);
  }
}

// Anything but what FormatRecord writes is no record.
TEST(ConvertedBundlesTest, AnythingOddIsNoRecord) {
  const std::string good = FormatRecord({Identity(12, 1767225600, 5)});
  // Keeps the line end, so that a case built on it is odd only in what follows the header.
  const std::string header = good.substr(0, good.find('\n') + 1);
  // The number cases sit one past a limit: 1000000000 nanoseconds follows 999999999, which reads
  // back above, and the two long numbers are UINT64_MAX + 1 and INT64_MAX + 1.
  const std::string kOdd[] = {
      "",
      header.substr(0, header.size() - 1),
      "tintmill converted bundles 2\n",
      good.substr(0, good.size() - 1),           // no line end
      good + "2049 12 4321 1767225600 5\n",       // twice
      header + "2049 13 1 1 1\n2049 12 1 1 1\n",  // out of order
      header + "2049 012 4321 1767225600 5\n",    // a leading zero
      header + "2049 12 4321 1767225600 1000000000\n",
      header + "2049 12 4321 -0 5\n",
      header + "2049 12 -4321 1767225600 5\n",
      header + "2049  12 4321 1767225600 5\n",
      header + "2049 12 4321 1767225600 5 6\n",
      header + "2049 12 4321 1767225600\n",
      header + "2049 12 4321 1767225600 5\r\n",
      header + "18446744073709551616 12 4321 1767225600 5\n",
      header + "2049 12 4321 9223372036854775808 5\n",
      header + "2049 12 4321 1767225600 5\n\n",
  };
  for (const std::string& text : kOdd) {
    // Starts filled, so that a refusal which leaves old identities in place fails the test.
    std::set<FileIdentity> read = {Identity(1, 1, 1)};
    EXPECT_FALSE(ParseRecord(text, &read)) << text;
    EXPECT_TRUE(read.empty()) << text;
  }
}

// The record is written whole under a name of its own first, and only
// when it changes; a new text a run left behind goes.
TEST(ConvertedBundlesTest, RecordTakesItsNameWholeAndOnlyWhenItChanges) {
  FakeEnv env;
  env.SetFile(kConvertedRecordNew, "half");
  ConvertedBundles first;
  ASSERT_TRUE(first.Load(env).ok());
  EXPECT_FALSE(env.HasFile(kConvertedRecordNew));
  EXPECT_FALSE(first.LeftBefore(Identity(12, 1, 1)));
  first.Keep(Identity(12, 1, 1));
  ASSERT_TRUE(first.Save(env).ok());
  EXPECT_EQ(env.log().back(),
            std::string("rename ") + kConvertedRecordNew + " " +
                kConvertedRecord);
  EXPECT_EQ(env.FileContents(kConvertedRecord),
            FormatRecord({Identity(12, 1, 1)}));

  // Plays the later run: it knows only what the first one saved.
  ConvertedBundles second;
  ASSERT_TRUE(second.Load(env).ok());
  EXPECT_TRUE(second.LeftBefore(Identity(12, 1, 1)));
  // One nanosecond of change time makes it another file.
  EXPECT_FALSE(second.LeftBefore(Identity(12, 1, 2)));
  second.Keep(Identity(12, 1, 1));
  // Counted after Load, so that only steps of Save could raise it.
  const size_t steps = env.log().size();
  ASSERT_TRUE(second.Save(env).ok());
  EXPECT_EQ(env.log().size(), steps);
}

// As "dir /b temp.mpm\*.pkt" lists the unpacked members: in the order of
// their upper-cased names, none but packets; names equal but for case
// are not left to it.
TEST(ConvertedBundlesTest, PacketsAreListedAsTheUnpackListsThem) {
  auto entry = [](const char* name, uint64_t size) {
    ArchiveEntry e;
    e.name = name;
    e.size = size;
    return e;
  };
  std::vector<ListedPacket> packets;
  // Upper-casing decides the order: "AB" comes before "A_B" because 'B' (0x42) is below '_'
  // (0x5F), while 'b' (0x62) would be above it. The names themselves keep their case.
  ASSERT_TRUE(ListedPackets({entry("b.pkt", 1), entry("README.TXT", 2),
                             entry("A_B.PKT", 3), entry("AB.PKT", 4),
                             entry("a.pk", 5), entry("0.PKT", 6)},
                            &packets));
  std::vector<std::string> names;
  for (const ListedPacket& p : packets) {
    names.push_back(p.name + "=" + std::to_string(p.size));
  }
  EXPECT_EQ(names, (std::vector<std::string>{"0.PKT=6", "AB.PKT=4",
                                             "A_B.PKT=3", "b.pkt=1"}));
  EXPECT_FALSE(ListedPackets({entry("X.PKT", 1), entry("x.pkt", 2)},
                             &packets));
  EXPECT_FALSE(ListedPackets({entry("X.PKT", 1), entry("X.PKT", 2)},
                             &packets));
  // A clash refuses the bundle even between members that are no packets.
  EXPECT_FALSE(ListedPackets({entry("X.TXT", 1), entry("x.txt", 2)},
                             &packets));
}

}  // namespace
}  // namespace tintmill
