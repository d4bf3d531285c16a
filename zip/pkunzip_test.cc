#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"
#include "util/posix_io.h"
#include "zip/archiver.h"
#include "zip/zip_test_support.h"

namespace tintmill {
namespace {

using namespace zip_test;  // NOLINT

TEST_F(ArchiverTest, InfoZipArchiveUnpacksFlat) {
  ASSERT_EQ(mkdir("MAKE", 0755), 0);
  ASSERT_EQ(mkdir("MAKE/sub", 0755), 0);
  WriteFileOrDie("MAKE/a.pkt", Compressible(5000));
  WriteFileOrDie("MAKE/sub/x.pkt", "in a folder");
  WriteFileOrDie("MAKE/readme.txt", "");
  // Running zip inside MAKE stores the names as a.pkt and sub/x.pkt, so only the folder sub is
  // left for the unpacker to strip. With -r the folder gets an entry of its own, which PkUnzip
  // passes over without a warning.
  ASSERT_EQ(
      system("cd MAKE && zip -qr ../IN/00FF00FF.SU9 a.pkt sub readme.txt"), 0);
  ASSERT_EQ(Unzip("in\\00ff00ff.su9"), kOk) << message_;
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
  // A file of this name would stand beside the temporary directory, not in it. The tintmill.pkt
  // expected below is this name after UnpackedName has shortened it, so that expectation depends
  // on how TempDir names its directory.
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
  // These two paths lie outside the fixture's directory, so they are looked for by name.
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
  EXPECT_EQ(Scratch("tintmill.pkt"), "far");
  EXPECT_EQ(Scratch("_"), "dots");
}

TEST_F(ArchiverTest, AMemberOverwritesTheSmallestOfItsTwinsThere) {
  // Twins but for case, as a case-sensitive disk may hold them: the member
  // takes the place of the smallest in byte order, even beside one of its
  // very letters.
  WriteFileOrDie(scratch_ + "/b.pkt", "old b");
  WriteFileOrDie(scratch_ + "/B.PKT", "old B");
  WriteFileOrDie(scratch_ + "/C.pkt", "old C");
  MakeZip(dir_.Join("IN/T.MO0"),
          {{"b.pkt", "new b"}, {"c.PKT", "new c"}, {"D.PKT", "d"}});
  EXPECT_EQ(Unzip("IN\\T.MO0"), kOk) << message_;
  EXPECT_EQ(ListNames(scratch_),
            (std::vector<std::string>{"B.PKT", "C.pkt", "D.PKT", "b.pkt"}));
  EXPECT_EQ(Scratch("B.PKT"), "new b");
  EXPECT_EQ(Scratch("b.pkt"), "old b");
  EXPECT_EQ(Scratch("C.pkt"), "new c");
  EXPECT_EQ(Scratch("D.PKT"), "d");
}

// A directory whose names take several reads: each twin is found,
// wherever among the others it comes.
TEST_F(ArchiverTest, TwinsAreFoundAmongManyNames) {
  for (int i = 0; i < 3000; ++i) {
    WriteFileOrDie(scratch_ + "/other-" + std::to_string(i) + ".tic", "");
  }
  std::vector<Member> members;
  for (int i = 0; i < 20; ++i) {
    WriteFileOrDie(scratch_ + "/t" + std::to_string(i) + ".pkt", "old");
    members.push_back({"T" + std::to_string(i) + ".PKT", "new"});
  }
  MakeZip(dir_.Join("IN/T.MO0"), members);
  EXPECT_EQ(Unzip("IN\\T.MO0"), kOk) << message_;
  EXPECT_EQ(ListNames(scratch_).size(), 3020u);
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(Scratch("t" + std::to_string(i) + ".pkt"), "new") << i;
  }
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
  // The hard link shares its inode with EVIL.PKT in the parent, so opening HARD.PKT for writing
  // would change both. Renaming a finished partial file over it replaces only the entry in the
  // scratch directory.
  ASSERT_EQ(
      link(dir_.Join("EVIL.PKT").c_str(), (scratch_ + "/HARD.PKT").c_str()), 0);
  const auto before = Outside();
  EXPECT_EQ(Unzip("IN\\L.MO0"), kUnzipWarning);
  // Both links give a warning, but Note takes a new text only with a higher level, so the message
  // still names the first.
  EXPECT_NE(message_.find("link.pkt"), std::string::npos) << message_;
  EXPECT_EQ(Outside(), before);
  EXPECT_EQ(ListNames(scratch_),
            (std::vector<std::string>{"HARD.PKT", "REAL.PKT", "thru.pkt"}));
  struct stat st;
  ASSERT_EQ(lstat((scratch_ + "/thru.pkt").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  // The member is THRU.PKT, yet it lands under thru.pkt: TargetNames finds the entry already there
  // by its upper-case form and keeps that spelling.
  EXPECT_EQ(Scratch("thru.pkt"), "must not reach the sibling");
  EXPECT_EQ(Scratch("HARD.PKT"), "must not reach the parent");

  // ListZipEntries sees what PkUnzip would write.
  std::vector<ArchiveEntry> entries;
  ASSERT_TRUE(ListZipEntries(dir_.Join("IN/L.MO0"), &entries).ok());
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].name, "REAL.PKT");
  Status status;
  // The 0 counts among the listed entries: REAL.PKT was added third, after the two links.
  EXPECT_EQ(ReadMember(dir_.Join("IN/L.MO0"), 0, &status), "real");
}

TEST_F(ArchiverTest, DirectoryInTheWayIsAWarning) {
  MakeZip(dir_.Join("IN/D.MO0"), {{"A.PKT", "a"}, {"B.PKT", "b"}});
  // The member A.PKT is matched to this directory despite the case. Renaming a file over a
  // directory fails, so the partial file is removed, a warning is noted and the loop goes on to
  // B.PKT.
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
  crc[crc.find("STORED-PAYLOAD-") + 5] ^= 0x20;
  WriteFileOrDie(dir_.Join("IN/CRC.MO0"), crc);
  WriteFileOrDie(dir_.Join("IN/CUT.MO0"), good.substr(0, good.size() / 2));
  WriteFileOrDie(dir_.Join("IN/TEXT.MO0"), "This is not an archive.\r\n");
  WriteFileOrDie(dir_.Join("IN/ZERO.MO0"), "");
  WriteFileOrDie(dir_.Join("IN/EMPTY.MO0"),
                 std::string("PK\x05\x06", 4) + std::string(18, '\0'));
  MakeZip(dir_.Join("IN/FOLDER.MO0"), {{"sub", "", Member::kDirectory}});
  ASSERT_EQ(mkdir("IN/DIR.MO0", 0755), 0);
  // A listed name of fewer than eight characters maps to one no DOS disk
  // can hold; the host's file of that very name is none the script means.
  WriteFileOrDie(dir_.Join("IN/ABC.MO1.MO1"), good);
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
      {"IN\\ABC.MO1.MO1", kUnzipNotFound},
  };
  const auto before = Outside();
  for (const Case& c : cases) {
    EXPECT_EQ(Unzip(c.archive), c.level) << c.archive;
    EXPECT_FALSE(message_.empty()) << c.archive;
  }
  EXPECT_EQ(Outside(), before);
  // The member with the bad CRC is not left behind; the other is whole.
  EXPECT_EQ(ListNames(scratch_), std::vector<std::string>{"B.PKT"});

  std::string message;
  EXPECT_EQ(PkUnzip("IN\\GOOD.ZIP", "WORK\\NOWHERE", &message), kUnzipNothing);
  EXPECT_FALSE(PathExists(dir_.Join("WORK/NOWHERE")));
}

// Every way Info-ZIP stores a member unpacks to its bytes and its time:
// deflated, stored, with its sizes after its data (written to a pipe), and
// bzip2, which libzip unpacks.
TEST_F(ArchiverTest, MembersOfEveryMethodUnpackWithTheirTimes) {
  ASSERT_EQ(mkdir("SRC", 0755), 0);
  const std::map<std::string, std::string> files = {
      {"DEFLATED.PKT", Compressible(70000)},
      {"STORED.PKT", "stored"},
      {"PIPED.PKT", Compressible(3000)},
      {"BZIP2.PKT", Compressible(5000)},
      {"EMPTY.PKT", ""}};
  const struct timespec when[2] = {{1700000000, 0}, {1700000000, 0}};
  for (const auto& [name, bytes] : files) {
    WriteFileOrDie("SRC/" + name, bytes);
    ASSERT_EQ(utimensat(AT_FDCWD, ("SRC/" + name).c_str(), when, 0), 0);
  }
  ASSERT_EQ(system("cd SRC && zip -q ../IN/M.MO0 DEFLATED.PKT EMPTY.PKT && "
                   "zip -q -0 ../IN/M.MO0 STORED.PKT && "
                   "zip -q -Z bzip2 ../IN/M.MO0 BZIP2.PKT && "
                   "zip -q - PIPED.PKT | cat > ../IN/P.MO0"),
            0);
  for (const char* archive : {"IN\\M.MO0", "IN\\P.MO0"}) {
    ASSERT_EQ(Unzip(archive), kOk) << archive << ": " << message_;
  }
  EXPECT_EQ(ListNames(scratch_),
            (std::vector<std::string>{"BZIP2.PKT", "DEFLATED.PKT", "EMPTY.PKT",
                                      "PIPED.PKT", "STORED.PKT"}));
  for (const auto& [name, bytes] : files) {
    EXPECT_EQ(Scratch(name), bytes) << name;
    struct stat st;
    ASSERT_EQ(stat((scratch_ + "/" + name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 1700000000) << name;
  }
}

// Each member is read by its own local header, checked against the central
// directory as libzip checks it: the errorlevel tells a broken archive (3)
// from one cut off (51) and a bad member (1) as it did, and no member that
// failed stays behind.
TEST_F(ArchiverTest, LocalHeadersAndSizesAreCheckedAgainstTheDirectory) {
  const std::string payload = "STORED-PAYLOAD-" + Compressible(3000);
  MakeZip(dir_.Join("IN/GOOD.ZIP"),
          {{"A.PKT", payload, Member::kFile, /*store=*/true},
           {"B.PKT", Compressible(40000)}});
  const std::string good = ReadFileOrDie(dir_.Join("IN/GOOD.ZIP"));
  const size_t second_local = good.find(std::string("PK\3\4", 4), 4);
  const size_t first_central = good.find(std::string("PK\1\2", 4));
  const size_t second_central =
      good.find(std::string("PK\1\2", 4), first_central + 4);
  ASSERT_NE(second_central, std::string::npos);
  auto put32 = [](std::string* b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) (*b)[at + i] = static_cast<char>(v >> 8 * i);
  };

  struct Case {
    const char* what;
    std::function<void(std::string*)> patch;
    int level;
    std::vector<std::string> left;
  };
  const Case cases[] = {
      {"the local name is not the directory's",
       [](std::string* b) { (*b)[30] = 'X'; }, kUnzipBadArchive, {}},
      {"no local header where the directory says",
       [&](std::string* b) { (*b)[second_local] = 'X'; }, kUnzipBadArchive,
       {"A.PKT"}},
      {"a member said to start past the archive's end",
       [&](std::string* b) { put32(b, second_central + 42, 0x7FFFFFF0); },
       kUnzipBadArchive, {"A.PKT"}},
      {"a stored member longer than the directory says",
       [&](std::string* b) {
         put32(b, first_central + 24, static_cast<uint32_t>(payload.size() - 1));
       },
       kUnzipBadArchive, {}},
      {"a deflated member longer than the directory says",
       [&](std::string* b) { put32(b, second_central + 24, 39999); },
       kUnzipTruncated, {"A.PKT"}},
      {"a deflated member shorter than the directory says",
       [&](std::string* b) { put32(b, second_central + 24, 40001); },
       kUnzipTruncated, {"A.PKT"}},
      {"a stored member's bytes run past the archive",
       [&](std::string* b) { put32(b, first_central + 20, 0x7FFFFFF0); },
       kUnzipTruncated, {}},
      {"a deflated member's CRC",
       [&](std::string* b) { (*b)[second_central + 16] ^= 1; },
       kUnzipWarning, {"A.PKT"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string bytes = good;
    c.patch(&bytes);
    WriteFileOrDie(dir_.Join("IN/BAD.MO0"), bytes);
    EXPECT_EQ(Unzip("IN\\BAD.MO0"), c.level) << message_;
    EXPECT_EQ(ListNames(scratch_), c.left);
    for (const std::string& name : ListNames(scratch_)) {
      ASSERT_EQ(unlink((scratch_ + "/" + name).c_str()), 0);
    }
  }
}

TEST_F(ArchiverTest, FullDiskGivesItsErrorlevelAndLeavesNoPartialMember) {
  ASSERT_EQ(mkdir("SRC", 0755), 0);
  WriteFileOrDie("SRC/BIG.BIN", Incompressible(200000));
  WriteFileOrDie("SRC/SMALL.PKT", "small");
  std::string message;
  ASSERT_EQ(PkZip("IN\\BIG.MO0", "SRC\\*.*", &message), kOk) << message;

  // The child reports 100 + what is left in the full directory.
  const int unzip = WithFullDisk(scratch_, [&] {
    const int level = PkUnzip("IN\\BIG.MO0", "WORK\\TEMP.MPM", &message);
    // Another errorlevel is returned as it is; PkUnzip's highest is 51, so it cannot be mistaken
    // for 100 or more.
    if (level != kUnzipDiskFull) return level;
    return 100 + static_cast<int>(ListNames(scratch_).size());
  });
  if (unzip < 0) GTEST_SKIP() << "no private tmpfs on this host";
  // BIG.BIN failed and went; SMALL.PKT, which comes after it, never came.
  EXPECT_EQ(unzip, 100);
}

// A bundle a run hands down to its interpreter: read through the inherited
// descriptor, which is closed on exec once taken, whatever the name stands
// for by then, and for that archive alone; a variable that names no
// descriptor of a regular file, or no name, hands nothing.
TEST_F(ArchiverTest, HeldBundleIsUnpackedThroughTheInheritedDescriptor) {
  MakeZip(dir_.Join("IN/B.MO0"), {{"HELD.PKT", "the run's"}});
  MakeZip(dir_.Join("IN/DECOY.ZIP"), {{"DECOY.PKT", "a stranger's"}});
  MakeZip(dir_.Join("IN/OTHER.MO0"), {{"OTHER.PKT", "another"}});
  int pipe_ends[2];
  ASSERT_EQ(pipe(pipe_ends), 0);
  const Fd pipe_in(pipe_ends[0]);
  const Fd pipe_out(pipe_ends[1]);
  // As a child inherits it: open on exec. The bundle owns it once taken.
  const int held = open("IN/B.MO0", O_RDONLY);
  ASSERT_GT(held, STDERR_FILENO);
  const std::string fd = std::to_string(held);
  const std::string refused[] = {
      "",
      fd,
      fd + ":",
      ":IN\\B.MO0",
      "x" + fd + ":IN\\B.MO0",
      "2:IN\\B.MO0",
      std::to_string(pipe_in.get()) + ":IN\\B.MO0",
      "999:IN\\B.MO0",
      "99999999999999999999:IN\\B.MO0",
      fd + ":C:\\IN\\B.MO0",
  };
  for (const std::string& value : refused) {
    SCOPED_TRACE(value);
    ASSERT_EQ(setenv(kHeldBundleVariable, value.c_str(), 1), 0);
    OpenedBundle bundle;
    EXPECT_FALSE(TakeHeldBundle(&bundle));
    EXPECT_FALSE(bundle.fd.valid());
    EXPECT_EQ(getenv(kHeldBundleVariable), nullptr);
  }
  OpenedBundle none;
  EXPECT_FALSE(TakeHeldBundle(&none));

  ASSERT_EQ(rename("IN/DECOY.ZIP", "IN/B.MO0"), 0);
  ASSERT_EQ(setenv(kHeldBundleVariable, (fd + ":in\\b.mo0").c_str(), 1), 0);
  OpenedBundle bundle;
  ASSERT_TRUE(TakeHeldBundle(&bundle));
  EXPECT_EQ(getenv(kHeldBundleVariable), nullptr);
  EXPECT_EQ(bundle.fd.get(), held);
  EXPECT_NE(fcntl(held, F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_FALSE(bundle.message_to_run);
  ASSERT_EQ(PkUnzip("IN\\B.MO0", "WORK\\TEMP.MPM", &message_, &bundle), kOk)
      << message_;
  EXPECT_EQ(ListNames(scratch_), std::vector<std::string>{"HELD.PKT"});
  ASSERT_EQ(PkUnzip("IN\\OTHER.MO0", "WORK\\TEMP.MPM", &message_, &bundle),
            kOk)
      << message_;
  EXPECT_EQ(Scratch("OTHER.PKT"), "another");
}

}  // namespace
}  // namespace tintmill
