/*
 * Tests PkZip, PkUnzip and the two member-reading functions on real archives in a temporary
 * directory. Helpers build archives with libzip, parse raw archive bytes and record directory
 * trees; the fixture lays out an inbound directory, bait files and the scratch directory that
 * archives unpack into. Where nothing outside the target may change, a test takes Outside() before
 * the run and compares it afterwards. That baseline has to come after the test archives are
 * written, because the inbound directory is part of it. Some tests also run the host's zip and
 * unzip commands, so that both directions are checked against another implementation.
 */
#include "dos/archiver.h"

#include <dirent.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace tintmill {
namespace {

// PKUNZIP's and PKZIP's errorlevels as the scripts see them.
constexpr int kOk = 0;
// The tests expect this level when some members were skipped or failed; members that could be
// unpacked are still on disk.
constexpr int kUnzipWarning = 1;
constexpr int kUnzipBadArchive = 3;
constexpr int kUnzipNotFound = 9;
constexpr int kUnzipNothing = 11;
constexpr int kUnzipDiskFull = 50;
constexpr int kUnzipTruncated = 51;
// Both programs use 3 for a bad archive, but the other numbers differ, so each test has to compare
// with the set of the program it ran.
constexpr int kZipBadArchive = 3;
constexpr int kZipNothing = 12;
constexpr int kZipNotFound = 13;
constexpr int kZipDiskFull = 14;
constexpr int kZipCannotWrite = 15;

// One entry for MakeZip. The last two fields have defaults, so {"A.PKT", "a"} is a plain file
// whose compression is left to libzip. For kLink the bytes are the link's target; for kDirectory
// they are ignored.
struct Member {
  std::string name;
  std::string bytes;
  enum Kind { kFile, kLink, kDirectory } kind = kFile;
  bool store = false;
};

// Builds an archive with libzip, as any other program could have.
void MakeZip(const std::string& path, const std::vector<Member>& members) {
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  ASSERT_NE(za, nullptr) << path;
  for (const Member& m : members) {
    zip_int64_t index;
    if (m.kind == Member::kDirectory) {
      index = zip_dir_add(za, m.name.c_str(), ZIP_FL_ENC_CP437);
    } else {
      // The last argument 0 leaves the buffer with the caller: libzip neither copies nor frees it
      // and reads it only in zip_close. The loop variable is a reference for that reason; a copy
      // would be gone by then.
      zip_source_t* source =
          zip_source_buffer(za, m.bytes.data(), m.bytes.size(), 0);
      ASSERT_NE(source, nullptr);
      index = zip_file_add(za, m.name.c_str(), source, ZIP_FL_ENC_CP437);
    }
    // libzip reports failure as a negative index, so this check has to come before the cast to an
    // unsigned type.
    ASSERT_GE(index, 0) << m.name;
    const zip_uint64_t i = static_cast<zip_uint64_t>(index);
    // A stored member's bytes stand unchanged in the archive, which lets a test find its payload
    // there and alter it.
    if (m.store) {
      ASSERT_EQ(zip_set_file_compression(za, i, ZIP_CM_STORE, 0), 0);
    }
    // ZIP keeps a Unix mode in the upper 16 bits of the external attributes: S_IFLNK | 0777 is
    // 0xA1FF, which becomes 0xA1FF0000. The cast comes before the shift because that value does
    // not fit a signed 32-bit int.
    if (m.kind == Member::kLink) {
      ASSERT_EQ(zip_file_set_external_attributes(
                    za, i, 0, ZIP_OPSYS_UNIX,
                    static_cast<zip_uint32_t>(S_IFLNK | 0777) << 16),
                0);
    }
  }
  ASSERT_EQ(zip_close(za), 0) << path;
}

// Every entry under `dir`, with what it holds: the file's bytes, the
// link's target or "<dir>", so that a before/after comparison shows any
// change.
void Snapshot(const std::string& dir, const std::string& skip,
              std::map<std::string, std::string>* out) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return;
  while (struct dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = dir + "/" + name;
    // An exact string comparison, so `skip` must be spelled as `dir` plus slashes and names, the
    // way paths are built here. A match leaves out the whole subtree.
    if (path == skip) continue;
    struct stat st;
    // lstat describes a link itself. With stat, a link to a directory would be walked into and
    // could lead out of the tree or round in a circle.
    if (lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      (*out)[path] = "<dir>";
      Snapshot(path, skip, out);
    } else if (S_ISLNK(st.st_mode)) {
      char target[4096];
      // readlink adds no terminating zero, so the length comes from its result; a failure, -1, is
      // recorded as an empty target.
      const ssize_t n = readlink(path.c_str(), target, sizeof target);
      (*out)[path] = "<link>" + std::string(target, n > 0 ? n : 0);
    } else {
      (*out)[path] = ReadFileOrDie(path);
    }
  }
  closedir(d);
}

// Sorted because readdir promises no order. The order is by bytes, capitals before small letters,
// so "B.PKT" comes before "a.pkt" in the expected lists. A directory that cannot be opened gives
// an empty list.
std::vector<std::string> ListNames(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return names;
  while (struct dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// Repetitive text that deflate shrinks well, the same on each call, so a test can call it again to
// get the expected bytes.
std::string Compressible(size_t size) {
  std::string bytes;
  for (size_t i = 0; bytes.size() < size; ++i) {
    bytes += "AREA:FIDOTEST |14Hello |07line " + std::to_string(i % 977) + "\r";
  }
  // The loop appends whole lines and may overshoot by part of one; this cuts to the exact size.
  bytes.resize(size);
  return bytes;
}

// Xorshift output from a fixed seed: noise that deflate cannot shrink, yet identical on each run.
// The seed must not be zero, since zero would only produce zeros.
std::string Incompressible(size_t size) {
  std::string bytes(size, '\0');
  uint32_t x = 2463534242u;
  for (char& c : bytes) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return bytes;
}

// Reads in blocks until a read gives no bytes, which marks the end. Going on to that last read
// matters, because the CRC is checked only there. On an error the bytes read so far are returned
// and `*status` holds the error.
std::string ReadMember(const std::string& archive, size_t index,
                       Status* status) {
  std::unique_ptr<SequentialFile> file;
  *status = OpenZipEntry(archive, index, &file);
  std::string bytes;
  if (!status->ok()) return bytes;
  char block[4096];
  for (;;) {
    size_t got = 0;
    *status = file->Read(block, sizeof block, &got);
    if (!status->ok() || got == 0) return bytes;
    bytes.append(block, got);
  }
}

// char may be signed, so each byte goes through unsigned char first; otherwise 0xFF would widen to
// -1 and swamp the other byte. There is no bounds check: the caller keeps `at` + 1 inside the
// string.
uint16_t Le16(const std::string& b, size_t at) {
  return static_cast<uint16_t>(static_cast<unsigned char>(b[at]) |
                               static_cast<unsigned char>(b[at + 1]) << 8);
}
// The bytes 50 4B 03 04 give 0x4B50 and 0x0403, together 0x04034B50. The upper half is widened
// before the shift, because a uint16_t would be promoted to a signed int and could overflow.
uint32_t Le32(const std::string& b, size_t at) {
  return Le16(b, at) | static_cast<uint32_t>(Le16(b, at + 2)) << 16;
}

// Walks the local headers as a DOS-era unzipper reads them, front to back:
// each must give its sizes up front (no data descriptor), carry no
// encryption, UTF-8 flag or ZIP64 field. Gives each member's method.
std::map<std::string, uint16_t> PlainLocalHeaders(const std::string& archive) {
  const std::string b = ReadFileOrDie(archive);
  std::map<std::string, uint16_t> methods;
  size_t at = 0;
  // The fixed part of a local header is 30 bytes, followed by the name, the extra field and the
  // data. The walk ends at the first signature that is not a local header's.
  while (at + 30 <= b.size() && Le32(b, at) == 0x04034b50) {
    const uint16_t name_length = Le16(b, at + 26);
    const uint16_t extra_length = Le16(b, at + 28);
    const std::string name = b.substr(at + 30, name_length);
    EXPECT_LE(Le16(b, at + 4), 20) << "version needed by " << name;
    // The mask 0x0809 is bit 0 (encrypted), bit 3 (sizes in a data descriptor) and bit 11 (UTF-8
    // name).
    EXPECT_EQ(Le16(b, at + 6) & 0x0809, 0) << name;
    methods[name] = Le16(b, at + 8);
    // Extra fields are records of a two-byte id, a two-byte length and that many bytes, so the
    // step is 4 plus the length.
    for (size_t x = at + 30 + name_length;
         x + 4 <= at + 30 + name_length + extra_length;
         x += 4 + Le16(b, x + 2)) {
      EXPECT_NE(Le16(b, x), 0x0001) << "ZIP64 field in " << name;
    }
    // Offset 18 holds the compressed size. "TINY.TXT" with 4 stored bytes and no extra field moves
    // the walk by 30 + 8 + 0 + 4 = 42. With a data descriptor this size could be zero, and the
    // walk would stop inside the data.
    at += 30 + name_length + extra_length + Le32(b, at + 18);
  }
  // Shows that the walk ended because the members did, not because a wrong size led it astray.
  EXPECT_TRUE(at + 4 <= b.size() && Le32(b, at) == 0x02014b50u)
      << "no central directory right after the members";
  return methods;
}

// The working directory of a run: the inbound directory, a sibling, and
// the scratch directory two levels down, so that "..\..\" from it still
// lands inside the fixture where a change would show.
class ArchiverTest : public ::testing::Test {
 protected:
  ArchiverTest() : dir_(/*enter=*/true) {}

  void SetUp() override {
    ASSERT_EQ(mkdir("IN", 0755), 0);
    ASSERT_EQ(mkdir("SIBLING", 0755), 0);
    ASSERT_EQ(mkdir("WORK", 0755), 0);
    ASSERT_EQ(mkdir("WORK/TEMP.MPM", 0755), 0);
    WriteFileOrDie("SIBLING/KEEP.PKT", "sibling bytes");
    WriteFileOrDie("EVIL.PKT", "parent bytes");
    scratch_ = dir_.Join("WORK/TEMP.MPM");
  }

  // The fixture's tree without the scratch directory. Equal results before and after a run mean
  // that nothing was added, removed or altered elsewhere in the fixture.
  std::map<std::string, std::string> Outside() {
    std::map<std::string, std::string> tree;
    Snapshot(dir_.path(), scratch_, &tree);
    return tree;
  }

  // The message is cleared first, so text from an earlier run cannot satisfy a check that this one
  // reported something. The target is the DOS spelling of scratch_.
  int Unzip(const std::string& archive) {
    message_.clear();
    return PkUnzip(archive, "WORK\\TEMP.MPM", &message_);
  }

  std::string Scratch(const std::string& name) {
    return ReadFileOrDie(scratch_ + "/" + name);
  }

  TempDir dir_;
  std::string scratch_;
  std::string message_;
};

TEST_F(ArchiverTest, RoundTripThroughPkzipAndPkunzip) {
  ASSERT_EQ(mkdir("SRC", 0755), 0);
  const std::map<std::string, std::string> files = {
      {"0A0B0C0D.PKT", Compressible(1 << 20)},
      {"EMPTY.PKT", ""},
      {"RANDOM.BIN", Incompressible(70000)},
      {"TINY.TXT", "hi\r\n"},
  };
  for (const auto& [name, bytes] : files) WriteFileOrDie("SRC/" + name, bytes);
  // An even second: DOS keeps two-second steps.
  const struct timespec times[2] = {{946684800, 0}, {946684800, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, "SRC/TINY.TXT", times, 0), 0);

  std::string message;
  // The small "in" and "src" must find the directories IN and SRC, while the new archive keeps the
  // letters it was given, as the next check shows.
  ASSERT_EQ(PkZip("in\\1a2b3c4d.mo0", "src\\*.*", &message), kOk) << message;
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
  // A std::map iterates in name order, so walking it beside the entries also checks that the
  // members were added sorted by name.
  auto expected = files.begin();
  for (size_t i = 0; i < entries.size(); ++i, ++expected) {
    EXPECT_EQ(entries[i].name, expected->first);
    EXPECT_EQ(entries[i].size, expected->second.size());
    Status status;
    EXPECT_EQ(ReadMember(archive, i, &status), expected->second);
    EXPECT_TRUE(status.ok()) << status.place();
  }

  // Capitals here, small letters on disk: the archive must be found without regard to case.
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
  // With both old sources gone, the old B.PKT can only come from the existing archive in the
  // second run.
  ASSERT_EQ(unlink("SRC/A.PKT"), 0);
  ASSERT_EQ(unlink("SRC/B.PKT"), 0);
  // Differs from the member A.PKT only in case, so it must replace it. The member keeps its old
  // spelling, and the unpacked file is "A.PKT" with the new bytes.
  WriteFileOrDie("SRC/a.pkt", "new a");
  WriteFileOrDie("SRC/C.PKT", "new c");
  // A partial archive of a run that died is no obstacle.
  WriteFileOrDie("IN/X.MO0.tintmill-partial", "junk");
  ASSERT_EQ(PkZip("IN\\X.MO0", "SRC\\*.PKT", &message), kOk) << message;

  EXPECT_EQ(ListNames("IN"), std::vector<std::string>{"X.MO0"});
  const std::string archive = dir_.Join("IN/X.MO0");
  EXPECT_EQ(system(("unzip -tqq " + archive + " >/dev/null").c_str()), 0);
  // Counting local headers shows that the replaced member's old data is gone from the archive, not
  // merely dropped from its directory.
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
  // A filespec without a match gives kZipNothing even when its directory is missing. An archive
  // path whose directory is missing, is a file or has a drive letter gives kZipNotFound. An
  // existing file that is no archive and a directory in the archive's place have levels of their
  // own.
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

TEST_F(ArchiverTest, InfoZipArchiveUnpacksFlat) {
  ASSERT_EQ(mkdir("MAKE", 0755), 0);
  ASSERT_EQ(mkdir("MAKE/sub", 0755), 0);
  WriteFileOrDie("MAKE/a.pkt", Compressible(5000));
  WriteFileOrDie("MAKE/sub/x.pkt", "in a folder");
  WriteFileOrDie("MAKE/readme.txt", "");
  ASSERT_EQ(
      system("cd MAKE && zip -qr ../IN/00FF00FF.SU9 a.pkt sub readme.txt"), 0);
  ASSERT_EQ(Unzip("in\\00ff00ff.su9"), kOk) << message_;
  // The member for the folder "sub" creates nothing, and x.pkt loses its folder and lands beside
  // the others.
  EXPECT_EQ(ListNames(scratch_),
            (std::vector<std::string>{"a.pkt", "readme.txt", "x.pkt"}));
  EXPECT_EQ(Scratch("a.pkt"), Compressible(5000));
  EXPECT_EQ(Scratch("x.pkt"), "in a folder");

  // Unpacking again over what is there overwrites it.
  WriteFileOrDie(scratch_ + "/x.pkt", "changed");
  ASSERT_EQ(Unzip("IN\\00FF00FF.SU9"), kOk) << message_;
  EXPECT_EQ(Scratch("x.pkt"), "in a folder");
}

TEST_F(ArchiverTest, HostileNamesStayInsideTheTarget) {
  // Three levels up from the scratch directory is outside the fixture.
  const size_t slash = dir_.path().rfind('/');
  // Built from the fixture's own directory name, so a file that did escape into the parent
  // directory could not be mistaken for another run's.
  const std::string escape_name = dir_.path().substr(slash + 1) + "-x.pkt";
  const std::string escaped = dir_.path().substr(0, slash) + "/" + escape_name;
  MakeZip(dir_.Join("IN/H.MO0"),
          {{"../evil.pkt", "one"},
           {"/abs/evil.pkt", "two"},
           {"..\\..\\evil.pkt", "three"},
           {"sub/../../SIBLING/KEEP.PKT", "not the sibling's"},
           {"../../../" + escape_name, "far"},
           {"C:\\DOS\\COMMAND.COM", "drive"},
           {"..", "dots"},
           {"Dup.Pkt", "first"},
           {"x/DUP.PKT", "second"}});
  const auto before = Outside();
  // Several of these land on one name, which is a warning: the bundle is
  // then not repacked with only one of them.
  EXPECT_EQ(Unzip("IN\\H.MO0"), kUnzipWarning) << message_;
  EXPECT_EQ(Outside(), before);
  // These two paths lie outside the fixture, where Outside() cannot see them, so they are checked
  // by themselves.
  EXPECT_FALSE(PathExists("/abs/evil.pkt"));
  EXPECT_FALSE(PathExists(escaped));

  // The first of the members with one unpacked name is unpacked, under its
  // letters; the others are skipped.
  EXPECT_EQ(ListNames(scratch_),
            (std::vector<std::string>{"COMMAND.COM", "Dup.Pkt", "KEEP.PKT", "_",
                                      "evil.pkt", "tintmill.pkt"}));
  EXPECT_EQ(Scratch("evil.pkt"), "one");
  EXPECT_EQ(Scratch("Dup.Pkt"), "first");
  EXPECT_EQ(Scratch("KEEP.PKT"), "not the sibling's");
  // The unpacked name has a stem of eight letters and keeps its extension. The expected stem
  // depends on how the temporary directory is named, since escape_name starts with that name.
  EXPECT_EQ(Scratch("tintmill.pkt"), "far");
  // Nothing usable is left of "..", so the member is unpacked under a placeholder name.
  EXPECT_EQ(Scratch("_"), "dots");
}

TEST_F(ArchiverTest, LinksAreNeitherUnpackedNorWrittenThrough) {
  MakeZip(dir_.Join("IN/L.MO0"),
          {{"link.pkt", "../../SIBLING/KEEP.PKT", Member::kLink},
           {"up", "../..", Member::kLink},
           {"REAL.PKT", "real"},
           {"THRU.PKT", "must not reach the sibling"},
           {"HARD.PKT", "must not reach the parent"}});
  // What a careless unpacker would write through.
  ASSERT_EQ(symlink("../../SIBLING/KEEP.PKT", (scratch_ + "/thru.pkt").c_str()),
            0);
  // A hard link shares its inode with EVIL.PKT. Truncating and rewriting it in place would change
  // the parent's file, so the unpacker has to put a new file under the name.
  ASSERT_EQ(
      link(dir_.Join("EVIL.PKT").c_str(), (scratch_ + "/HARD.PKT").c_str()), 0);
  const auto before = Outside();
  EXPECT_EQ(Unzip("IN\\L.MO0"), kUnzipWarning);
  EXPECT_NE(message_.find("link.pkt"), std::string::npos) << message_;
  EXPECT_EQ(Outside(), before);
  EXPECT_EQ(ListNames(scratch_),
            (std::vector<std::string>{"HARD.PKT", "REAL.PKT", "thru.pkt"}));
  struct stat st;
  // lstat is needed here: stat would follow a surviving link and report the regular file behind
  // it. The file keeps the spelling "thru.pkt" that was already there, although the member is
  // THRU.PKT.
  ASSERT_EQ(lstat((scratch_ + "/thru.pkt").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(Scratch("thru.pkt"), "must not reach the sibling");
  EXPECT_EQ(Scratch("HARD.PKT"), "must not reach the parent");

  // ListZipEntries sees what PkUnzip would write.
  std::vector<ArchiveEntry> entries;
  ASSERT_TRUE(ListZipEntries(dir_.Join("IN/L.MO0"), &entries).ok());
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].name, "REAL.PKT");
  Status status;
  // Index 0 is REAL.PKT although two links precede it in the archive: OpenZipEntry counts the
  // listed entries, not the raw members.
  EXPECT_EQ(ReadMember(dir_.Join("IN/L.MO0"), 0, &status), "real");
}

TEST_F(ArchiverTest, DirectoryInTheWayIsAWarning) {
  MakeZip(dir_.Join("IN/D.MO0"), {{"A.PKT", "a"}, {"B.PKT", "b"}});
  // The directory's small letters still block A.PKT, because names are matched without regard to
  // case. The directory stays, and B.PKT is unpacked all the same.
  ASSERT_EQ(mkdir((scratch_ + "/a.pkt").c_str(), 0755), 0);
  EXPECT_EQ(Unzip("IN\\D.MO0"), kUnzipWarning);
  EXPECT_EQ(ListNames(scratch_), (std::vector<std::string>{"B.PKT", "a.pkt"}));
  EXPECT_EQ(Scratch("B.PKT"), "b");
}

TEST_F(ArchiverTest, BrokenArchivesGiveTheirErrorlevels) {
  const std::string payload = "STORED-PAYLOAD-" + Compressible(3000);
  MakeZip(dir_.Join("IN/GOOD.ZIP"),
          {{"A.PKT", payload, Member::kFile, /*store=*/true},
           {"B.PKT", Compressible(40000)}});
  const std::string good = ReadFileOrDie(dir_.Join("IN/GOOD.ZIP"));

  std::string crc = good;
  // Position 5 of the marker is 'D', and flipping 0x20 makes it 'd'. The sizes and structure stay
  // valid, so only the CRC can reveal the change.
  crc[crc.find("STORED-PAYLOAD-") + 5] ^= 0x20;
  WriteFileOrDie(dir_.Join("IN/CRC.MO0"), crc);
  // The central directory stands at the end of an archive, so half the file begins like an archive
  // but has lost its index.
  WriteFileOrDie(dir_.Join("IN/CUT.MO0"), good.substr(0, good.size() / 2));
  WriteFileOrDie(dir_.Join("IN/TEXT.MO0"), "This is not an archive.\r\n");
  WriteFileOrDie(dir_.Join("IN/ZERO.MO0"), "");
  // An end-of-central-directory record alone: a 4-byte signature and 18 zero bytes, which is a
  // valid archive with no members. The explicit lengths are needed because the zeros would end a C
  // string.
  WriteFileOrDie(dir_.Join("IN/EMPTY.MO0"),
                 std::string("PK\x05\x06", 4) + std::string(18, '\0'));
  MakeZip(dir_.Join("IN/FOLDER.MO0"), {{"sub", "", Member::kDirectory}});
  ASSERT_EQ(mkdir("IN/DIR.MO0", 0755), 0);
  ASSERT_EQ(system("cd SIBLING && zip -q -P secret ../IN/SECRET.MO0 KEEP.PKT"),
            0);

  struct Case {
    const char* archive;
    int level;
  };
  const Case cases[] = {
      {"IN\\CRC.MO0", kUnzipWarning},     {"IN\\SECRET.MO0", kUnzipWarning},
      {"IN\\CUT.MO0", kUnzipTruncated},   {"IN\\TEXT.MO0", kUnzipBadArchive},
      {"IN\\ZERO.MO0", kUnzipBadArchive}, {"IN\\EMPTY.MO0", kUnzipNothing},
      {"IN\\FOLDER.MO0", kUnzipNothing},  {"IN\\MISSING.MO0", kUnzipNotFound},
      {"IN\\DIR.MO0", kUnzipNotFound},    {"C:\\IN\\GOOD.ZIP", kUnzipNotFound},
  };
  const auto before = Outside();
  // The cases share one scratch directory that is not emptied between them, so the listing after
  // the loop speaks for all of them together: only CRC.MO0 may have left a file.
  for (const Case& c : cases) {
    EXPECT_EQ(Unzip(c.archive), c.level) << c.archive;
    EXPECT_FALSE(message_.empty()) << c.archive;
  }
  EXPECT_EQ(Outside(), before);
  // The member with the bad CRC is not left behind; the other is whole.
  EXPECT_EQ(ListNames(scratch_), std::vector<std::string>{"B.PKT"});

  std::string message;
  // The archive is sound and only the target is missing. The unpacker reports that nothing was
  // done and does not create the directory.
  EXPECT_EQ(PkUnzip("IN\\GOOD.ZIP", "WORK\\NOWHERE", &message), kUnzipNothing);
  EXPECT_FALSE(PathExists(dir_.Join("WORK/NOWHERE")));
}

TEST_F(ArchiverTest, ReadingAMemberReportsCrcErrorsAndBadArchives) {
  const std::string payload = "STORED-PAYLOAD-" + Compressible(3000);
  MakeZip(dir_.Join("IN/GOOD.ZIP"),
          {{"A.PKT", payload, Member::kFile, /*store=*/true}});
  std::string bad = ReadFileOrDie(dir_.Join("IN/GOOD.ZIP"));
  bad[bad.find("STORED-PAYLOAD-") + 5] ^= 0x20;
  const std::string archive = dir_.Join("IN/CRC.MO0");
  WriteFileOrDie(archive, bad);

  std::vector<ArchiveEntry> entries;
  // Listing succeeds because it does not check the members' data; the altered byte shows only when
  // the member is read.
  ASSERT_TRUE(ListZipEntries(archive, &entries).ok());
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].size, payload.size());
  Status status;
  ReadMember(archive, 0, &status);
  EXPECT_EQ(status.kind(), ErrorKind::kPathFileAccess);
  EXPECT_EQ(status.place(), "read " + archive);

  // One past the only entry: an index out of range must come back as an error status.
  ReadMember(archive, 1, &status);
  EXPECT_FALSE(status.ok());
  // `entries` still holds the member listed above, so finding it empty afterwards proves that a
  // failed listing clears it.
  EXPECT_FALSE(ListZipEntries(dir_.Join("SIBLING/KEEP.PKT"), &entries).ok());
  EXPECT_TRUE(entries.empty());
  EXPECT_EQ(ListZipEntries(dir_.Join("IN/MISSING"), &entries).kind(),
            ErrorKind::kFileNotFound);
}

// Runs `body` in a child whose private mount namespace has a 64 KiB tmpfs
// at `dir`, and gives the child's exit code; -1 when this host cannot.
int WithFullDisk(const std::string& dir, const std::function<int()>& body) {
  // A child is used so that the namespace and its tmpfs vanish with it. Only the exit code comes
  // back: whatever `body` writes to captured variables stays in the child. `body` must return 0 to
  // 254, as 255 means the setup failed.
  const pid_t pid = fork();
  if (pid == 0) {
    // Making the mounts private comes before mounting the tmpfs; on a shared root the new mount
    // would otherwise spread to the host. These calls usually need privileges, hence the -1 result
    // for hosts that refuse them.
    if (unshare(CLONE_NEWNS) != 0 ||
        mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=64k") != 0) {
      _exit(255);
    }
    // _exit ends the child without running exit handlers or destructors, so it does not clean up
    // the temporary directory that the parent still uses.
    _exit(body());
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
      WEXITSTATUS(status) == 255) {
    return -1;
  }
  return WEXITSTATUS(status);
}

TEST_F(ArchiverTest, FullDiskGivesItsErrorlevelAndLeavesNoPartialFile) {
  ASSERT_EQ(mkdir("SRC", 0755), 0);
  // Noise stays near 200000 bytes in the archive as well, well above the 65536 the tmpfs holds, so
  // it cannot fit either packed or unpacked.
  WriteFileOrDie("SRC/BIG.BIN", Incompressible(200000));
  WriteFileOrDie("SRC/SMALL.PKT", "small");
  std::string message;
  ASSERT_EQ(PkZip("IN\\BIG.MO0", "SRC\\*.*", &message), kOk) << message;

  // The child reports 100 + what is left in the full directory.
  const int unzip = WithFullDisk(scratch_, [&] {
    const int level = PkUnzip("IN\\BIG.MO0", "WORK\\TEMP.MPM", &message);
    // An unexpected level is passed on as it is. The levels are all below 100, so they cannot be
    // confused with 100 plus a file count.
    if (level != kUnzipDiskFull) return level;
    return 100 + static_cast<int>(ListNames(scratch_).size());
  });
  if (unzip < 0) GTEST_SKIP() << "no private tmpfs on this host";
  // BIG.BIN failed and went; SMALL.PKT, which comes after it, never came.
  EXPECT_EQ(unzip, 100);

  // An update that does not fit leaves the old archive as it was and
  // nothing beside it.
  ASSERT_EQ(mkdir("OUT", 0755), 0);
  const int zip = WithFullDisk(dir_.Join("OUT"), [&] {
    // This small archive fits, which gives the update below something to preserve. Codes 1 and 2
    // mark a failed first run and a changed old archive.
    if (PkZip("OUT\\NEW.MO0", "SRC\\SMALL.PKT", &message) != kOk) return 1;
    const std::string old = ReadFileOrDie(dir_.Join("OUT/NEW.MO0"));
    const int level = PkZip("OUT\\NEW.MO0", "SRC\\*.*", &message);
    if (level != kZipDiskFull) return level;
    if (ReadFileOrDie(dir_.Join("OUT/NEW.MO0")) != old) return 2;
    return 100 + static_cast<int>(ListNames(dir_.Join("OUT")).size());
  });
  // 100 plus one name: only NEW.MO0 is left, with no partial archive beside it.
  EXPECT_EQ(zip, 101);
}

}  // namespace
}  // namespace tintmill
