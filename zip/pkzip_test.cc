#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dosfs/host_path.h"
#include "tests/support/temp_dir.h"
#include "zip/archiver.h"
#include "zip/pkzip.h"
#include "zip/zip_test_support.h"

namespace tintmill {
namespace {

using namespace zip_test;  // NOLINT

uint32_t Crc32(const std::string& bytes) {
  return static_cast<uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(bytes.data()),
            static_cast<uInt>(bytes.size())));
}

// An even second: DOS keeps two-second steps.
constexpr time_t kYear2000 = 946684800;

void SetMtime(const std::string& path, time_t t) {
  const struct timespec times[2] = {{t, 0}, {t, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// The same packing on one thread, and on several.
class PkzipThreadsTest : public ArchiverTest,
                         public ::testing::WithParamInterface<int> {};

INSTANTIATE_TEST_SUITE_P(Threads, PkzipThreadsTest, ::testing::Values(1, 4));

TEST_P(PkzipThreadsTest, RoundTripStoresWhatDeflateDoesNotShrink) {
  ASSERT_EQ(mkdir("SRC", 0755), 0);
  const std::map<std::string, std::string> files = {
      {"0A0B0C0D.PKT", Compressible(1 << 20)},
      // Deflates to more than pkzip holds back: streams out deflated.
      {"BIGTEXT.PKT", TextLike(3 << 20)},
      // Shows that it does not shrink only once that much is held.
      {"BIGRAND.BIN", Incompressible((3 << 20) + 5)},
      // Streams out deflated, and zlib puts out nothing for a long stretch
      // of it (on one thread, where no flush ends each block).
      {"STRETCH.PKT",
       TextLike(2 << 20, 3) + std::string(4 << 20, '\0') + TextLike(1 << 20, 4)},
      {"EMPTY.PKT", ""},
      {"RANDOM.BIN", Incompressible(70000)},
      {"RAND64.BIN", Incompressible(64)},
      {"SAME64.TXT", std::string(64, 'x')},
      {"TINY.TXT", "hi\r\n"},
  };
  time_t mtime = kYear2000;
  std::map<std::string, time_t> mtimes;
  for (const auto& [name, bytes] : files) {
    WriteFileOrDie("SRC/" + name, bytes);
    SetMtime("SRC/" + name, mtime);
    mtimes[name] = mtime;
    mtime += 86400 + 2;
  }
  // A partial archive of a run that died is no obstacle, nor written
  // through when it is a link.
  ASSERT_EQ(symlink("../SIBLING/KEEP.PKT", "IN/1a2b3c4d.mo0.tintmill-partial"),
            0);

  std::string message;
  ASSERT_EQ(
      PkZipOnThreads("in\\1a2b3c4d.mo0", "src\\*.*", GetParam(), &message), kOk)
      << message;
  EXPECT_EQ(ListNames("IN"), std::vector<std::string>{"1a2b3c4d.mo0"});
  EXPECT_EQ(ReadFileOrDie("SIBLING/KEEP.PKT"), "sibling bytes");
  const std::string archive = dir_.Join("IN/1a2b3c4d.mo0");
  EXPECT_TRUE(UnzipAccepts(archive));
  EXPECT_EQ(PlainLocalHeaders(archive),
            (std::map<std::string, uint16_t>{{"0A0B0C0D.PKT", ZIP_CM_DEFLATE},
                                             {"BIGRAND.BIN", ZIP_CM_STORE},
                                             {"BIGTEXT.PKT", ZIP_CM_DEFLATE},
                                             {"EMPTY.PKT", ZIP_CM_STORE},
                                             {"RAND64.BIN", ZIP_CM_STORE},
                                             {"RANDOM.BIN", ZIP_CM_STORE},
                                             {"SAME64.TXT", ZIP_CM_DEFLATE},
                                             {"STRETCH.PKT", ZIP_CM_DEFLATE},
                                             {"TINY.TXT", ZIP_CM_STORE}}));

  // Marked as DOS would, and read back by libzip as packed.
  int err = 0;
  zip_t* za = zip_open(archive.c_str(), ZIP_RDONLY, &err);
  ASSERT_NE(za, nullptr);
  ASSERT_EQ(zip_get_num_entries(za, 0), static_cast<zip_int64_t>(files.size()));
  for (zip_uint64_t i = 0; i < files.size(); ++i) {
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    ASSERT_EQ(zip_file_get_external_attributes(za, i, 0, &opsys, &attributes),
              0);
    EXPECT_EQ(opsys, ZIP_OPSYS_DOS);
    EXPECT_EQ(attributes, 0x20u);
  }
  zip_close(za);
  std::vector<ArchiveEntry> entries;
  ASSERT_TRUE(ListZipEntries(archive, &entries).ok());
  ASSERT_EQ(entries.size(), files.size());
  auto expected = files.begin();
  for (size_t i = 0; i < entries.size(); ++i, ++expected) {
    EXPECT_EQ(entries[i].name, expected->first);
    EXPECT_EQ(entries[i].size, expected->second.size());
    EXPECT_EQ(entries[i].crc32, Crc32(expected->second)) << expected->first;
    Status status;
    EXPECT_EQ(ReadMember(archive, i, &status), expected->second);
    EXPECT_TRUE(status.ok()) << status.place();
  }

  EXPECT_EQ(Unzip("IN\\1A2B3C4D.MO0"), kOk) << message_;
  EXPECT_EQ(ListNames(scratch_).size(), files.size());
  for (const auto& [name, bytes] : files) {
    EXPECT_EQ(Scratch(name), bytes);
    struct stat st;
    ASSERT_EQ(stat((scratch_ + "/" + name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, mtimes[name]) << name;
  }
}

TEST(PkzipOutputTest, LargeMemberOnManyThreadsIsOneDeflateStream) {
  TempDir dir(/*enter=*/true);
  ASSERT_EQ(mkdir("SRC", 0755), 0);
  const std::string text = TextLike((5 << 20) + 777, 7);
  WriteFileOrDie("SRC/HUGE.PKT", text);
  std::string message;
  ASSERT_EQ(PkZipOnThreads("ONE.ZIP", "SRC\\*.*", 1, &message), kOk) << message;
  ASSERT_EQ(PkZipOnThreads("MANY.ZIP", "SRC\\*.*", 4, &message), kOk)
      << message;

  const LocalMember one = PlainLocalMembers(dir.Join("ONE.ZIP"))["HUGE.PKT"];
  const LocalMember many = PlainLocalMembers(dir.Join("MANY.ZIP"))["HUGE.PKT"];
  for (const LocalMember* member : {&one, &many}) {
    EXPECT_EQ(member->method, ZIP_CM_DEFLATE);
    EXPECT_EQ(member->crc, Crc32(text));
    EXPECT_EQ(member->size, text.size());
    EXPECT_TRUE(InflatesTo(member->data, text));
  }
  // Forty blocks, each ended by a sync flush, cost next to nothing.
  EXPECT_NE(many.data, one.data);
  EXPECT_LE(many.data.size(), one.data.size() + one.data.size() / 1000);
  EXPECT_TRUE(UnzipAccepts(dir.Join("MANY.ZIP")));
  Status status;
  EXPECT_EQ(ReadMember(dir.Join("MANY.ZIP"), 0, &status), text);
  EXPECT_TRUE(status.ok());
}

TEST(PkzipOutputTest, OneThreadDeflatesAsLibzipDid) {
  TempDir dir(/*enter=*/true);
  ASSERT_EQ(mkdir("SRC", 0755), 0);
  const std::map<std::string, std::string> files = {
      {"BIG.PKT", TextLike(3 << 20, 9)}, {"SMALL.PKT", Compressible(5000)}};
  for (const auto& [name, bytes] : files) WriteFileOrDie("SRC/" + name, bytes);
  std::string message;
  ASSERT_EQ(PkZipOnThreads("OURS.ZIP", "SRC\\*.*", 1, &message), kOk)
      << message;
  // What pkzip made when libzip deflated, at level 6.
  int err = 0;
  zip_t* za = zip_open("LIBZIP.ZIP", ZIP_CREATE | ZIP_TRUNCATE, &err);
  ASSERT_NE(za, nullptr);
  for (const auto& [name, bytes] : files) {
    zip_source_t* source = zip_source_buffer(za, bytes.data(), bytes.size(), 0);
    const zip_int64_t i = zip_file_add(za, name.c_str(), source, 0);
    ASSERT_GE(i, 0);
    ASSERT_EQ(zip_set_file_compression(za, static_cast<zip_uint64_t>(i),
                                       ZIP_CM_DEFLATE, 6),
              0);
  }
  ASSERT_EQ(zip_close(za), 0);

  auto ours = PlainLocalMembers(dir.Join("OURS.ZIP"));
  auto theirs = PlainLocalMembers(dir.Join("LIBZIP.ZIP"));
  for (const auto& [name, bytes] : files) {
    EXPECT_EQ(ours[name].method, ZIP_CM_DEFLATE) << name;
    EXPECT_EQ(ours[name].data, theirs[name].data) << name;
    EXPECT_EQ(ours[name].crc, theirs[name].crc) << name;
  }
}

// Whether the archive holds exactly these members, read by libzip and
// by Info-ZIP's unzip.
void ExpectMembers(const std::string& archive,
                   const std::map<std::string, std::string>& files) {
  EXPECT_TRUE(UnzipAccepts(archive));
  int err = 0;
  zip_t* za = zip_open(archive.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err);
  ASSERT_NE(za, nullptr) << "libzip error " << err;
  ASSERT_EQ(zip_get_num_entries(za, 0), static_cast<zip_int64_t>(files.size()));
  auto expected = files.begin();
  for (zip_uint64_t i = 0; i < files.size(); ++i, ++expected) {
    zip_stat_t st;
    ASSERT_EQ(zip_stat_index(za, i, 0, &st), 0);
    EXPECT_EQ(st.name, expected->first);
    EXPECT_EQ(st.size, expected->second.size()) << st.name;
    EXPECT_EQ(st.crc, Crc32(expected->second)) << st.name;
  }
  zip_close(za);
}

// Cron's and systemd's usual limit of open files is far below the members
// a bundle may hold: they are opened one after another, a few at a time.
TEST_P(PkzipThreadsTest, MoreMembersThanTheProcessMayOpenFiles) {
  ASSERT_EQ(mkdir("SRC", 0755), 0);
  std::map<std::string, std::string> files;
  for (int i = 0; i < 200; ++i) {
    char name[16];
    snprintf(name, sizeof name, "%08X.PKT", i);
    files[name] = i % 2 ? Compressible(100 + i * 37) : Incompressible(i);
    WriteFileOrDie(std::string("SRC/") + name, files[name]);
  }
  constexpr rlim_t kOpenFiles = 64;
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const struct rlimit limit = {kOpenFiles, kOpenFiles};
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(255);
    std::string message;
    _exit(PkZipOnThreads("IN\\MANY.MO0", "SRC\\*.*", GetParam(), &message));
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), kOk);
  ExpectMembers(dir_.Join("IN/MANY.MO0"), files);
}

// More than a ZIP without ZIP64 can count.
TEST(PkzipOutputTest, MoreThan65535MembersAreAllPacked) {
  TempDir dir(/*enter=*/true);
  ASSERT_EQ(mkdir("SRC", 0755), 0);
  std::map<std::string, std::string> files;
  for (int i = 0; i < 70000; ++i) {
    char name[16];
    snprintf(name, sizeof name, "%08X.PKT", i);
    files[name] = std::to_string(i);
    WriteFileOrDie(std::string("SRC/") + name, files[name]);
  }
  std::string message;
  ASSERT_EQ(PkZip("MANY.ZIP", "SRC\\*.*", &message), kOk) << message;
  ExpectMembers(dir.Join("MANY.ZIP"), files);
}

// The bundle a run repacks, as the run's Env hands it over: opened before
// it was renamed to its backup, and free to leave its archive being
// written after pkzip returns.
OpenedBundle BundleToRepack(const std::string& dos_name,
                            const std::string& backup) {
  OpenedBundle bundle;
  EXPECT_TRUE(MapDosName(dos_name, &bundle.host_path));
  bundle.fd = Fd(open(bundle.host_path.c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_EQ(fstat(bundle.fd.get(), &bundle.st), 0);
  EXPECT_EQ(rename(bundle.host_path.c_str(), backup.c_str()), 0);
  bundle.work_ahead = true;
  return bundle;
}

// A small bundle is packed from files opened before pkzip returned, so the
// script may remove them at once; the archive and its attributes are there
// once WaitForPack has returned. One whose files cannot all be held open
// is packed before pkzip returns, a file at a time.
TEST_F(ArchiverTest, SmallBundleIsPackedAfterPkzipReturns) {
  for (const int members : {3, 40}) {
    SCOPED_TRACE(members);
    ASSERT_EQ(mkdir("SRC", 0755), 0);
    std::map<std::string, std::string> files;
    for (int i = 0; i < members; ++i) {
      char name[16];
      snprintf(name, sizeof name, "%08X.PKT", i);
      files[name] = Compressible(2000 + i);
      WriteFileOrDie(std::string("SRC/") + name, files[name]);
    }
    WriteFileOrDie("IN/B.MO0", "the original");
    ASSERT_EQ(chmod("IN/B.MO0", 0640), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Room for a few files more than pkzip and the test hold, not for 40.
      const struct rlimit limit = {24, 24};
      if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(101);
      OpenedBundle bundle = BundleToRepack("IN\\B.MO0", "IN/B.MO0.BAK");
      std::string message;
      if (PkZip("IN\\B.MO0", "SRC\\*.*", &message, &bundle) != kOk) _exit(102);
      const bool going_on = bundle.pending != nullptr;
      if (going_on != (members == 3)) _exit(103);
      for (const auto& file : files) {
        if (unlink(("SRC/" + file.first).c_str()) != 0) _exit(104);
      }
      WaitForPack(&bundle);
      _exit(bundle.attributes_given && bundle.message.empty() ? 0 : 105);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    ExpectMembers(dir_.Join("IN/B.MO0"), files);
    struct stat st;
    ASSERT_EQ(stat("IN/B.MO0", &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    ASSERT_EQ(rmdir("SRC"), 0);
    ASSERT_EQ(unlink("IN/B.MO0"), 0);
    ASSERT_EQ(unlink("IN/B.MO0.BAK"), 0);
  }
}

TEST_F(ArchiverTest, PkzipErrorsWriteNoArchive) {
  ASSERT_EQ(mkdir("SRC", 0755), 0);
  WriteFileOrDie("SRC/A.PKT", "a");
  ASSERT_EQ(symlink("../SIBLING/KEEP.PKT", "SRC/LINK.PKT"), 0);
  ASSERT_EQ(mkdir("LINKS", 0755), 0);
  ASSERT_EQ(symlink("../SIBLING/KEEP.PKT", "LINKS/KEEP.PKT"), 0);
  struct Case {
    const char* archive;
    const char* filespec;
    int level;
  };
  const Case cases[] = {
      {"IN\\X.MO0", "SRC\\*.TXT", kZipNothing},
      {"IN\\X.MO0", "NOWHERE\\*.*", kZipNothing},
      {"IN\\X.MO0", "SIBLING\\*.MO?", kZipNothing},
      // A link is never packed, not even when it is named.
      {"IN\\X.MO0", "LINKS\\*.*", kZipNothing},
      {"IN\\X.MO0", "SRC\\LINK.PKT", kZipNothing},
      {"NOWHERE\\X.MO0", "SRC\\*.*", kZipNotFound},
      {"EVIL.PKT\\X.MO0", "SRC\\*.*", kZipNotFound},
      {"C:\\IN\\X.MO0", "SRC\\*.*", kZipNotFound},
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

// What stands under the name stays as it is; the new archive is made all
// the same and waits whole under its partial name, but where a directory
// stands.
TEST_F(ArchiverTest, NameTakenAtTheStartIsLeftAlone) {
  ASSERT_EQ(mkdir("SRC", 0755), 0);
  WriteFileOrDie("SRC/A.PKT", Compressible(5000));
  // What a mailer, or anyone else, may have put under the name.
  WriteFileOrDie("IN/MAILER.MO0", "a bundle just delivered");
  ASSERT_EQ(symlink("../SIBLING/KEEP.PKT", "IN/LINK.WE0"), 0);
  ASSERT_EQ(symlink("NOWHERE", "IN/DANGLING.TH0"), 0);
  ASSERT_EQ(mkdir("IN/DIR.FR0", 0755), 0);
  const struct {
    const char* archive;
    const char* partial;  // nullptr: none made
  } kTaken[] = {
      {"IN\\MAILER.MO0", "IN/MAILER.MO0.tintmill-partial"},
      {"IN\\LINK.WE0", "IN/LINK.WE0.tintmill-partial"},
      {"IN\\DANGLING.TH0", "IN/DANGLING.TH0.tintmill-partial"},
      {"IN\\DIR.FR0", nullptr},
      {"SIBLING", nullptr},
  };
  const auto before = Outside();
  for (const auto& c : kTaken) {
    SCOPED_TRACE(c.archive);
    std::string message;
    EXPECT_EQ(PkZip(c.archive, "SRC\\*.*", &message), kZipCannotWrite);
    EXPECT_FALSE(message.empty());
    if (c.partial == nullptr) continue;
    const auto members = PlainLocalMembers(c.partial);
    ASSERT_EQ(members.size(), 1u);
    EXPECT_TRUE(InflatesTo(members.begin()->second.data, Compressible(5000)));
    ASSERT_EQ(unlink(c.partial), 0);
  }
  // Untouched, and nothing else beside them.
  EXPECT_EQ(Outside(), before);
}

TEST_F(ArchiverTest, PartialArchiveGoesWhenAFileIsNotTheSizeItSaid) {
  // What a file that grows or shrinks while it is packed looks like: one
  // says 0 bytes and reads as more (so it would be stored), the other says
  // 4096 and reads as less (so it would be deflated).
  // /proc/self is a link, which pkzip does not follow to the files.
  const std::string own_status = "/proc/" + std::to_string(getpid()) + "/status";
  for (const char* file : {own_status.c_str(), "/sys/power/state"}) {
    if (!PathExists(file)) continue;
    std::string filespec = file;
    std::replace(filespec.begin(), filespec.end(), '/', '\\');
    std::string message;
    EXPECT_EQ(PkZip("IN\\X.MO0", filespec, &message), kZipCannotOpen) << file;
    EXPECT_NE(message.find(filespec.substr(filespec.rfind('\\') + 1)),
              std::string::npos)
        << message;
    EXPECT_EQ(ListNames("IN"), std::vector<std::string>{}) << file;
  }
}

TEST_F(ArchiverTest, FullDiskGivesItsErrorlevelAndLeavesNoPartialArchive) {
  ASSERT_EQ(mkdir("SRC", 0755), 0);
  WriteFileOrDie("SRC/BIG.BIN", Incompressible(200000));
  WriteFileOrDie("SRC/SMALL.PKT", "small");
  ASSERT_EQ(mkdir("OUT", 0755), 0);
  std::string message;
  // The child reports 100 + what is left in the full directory.
  const int zip = WithFullDisk(dir_.Join("OUT"), [&] {
    const int level = PkZip("OUT\\NEW.MO0", "SRC\\*.*", &message);
    if (level != kZipDiskFull) return level;
    return 100 + static_cast<int>(ListNames(dir_.Join("OUT")).size());
  });
  if (zip < 0) GTEST_SKIP() << "no private tmpfs on this host";
  EXPECT_EQ(zip, 100);
}

}  // namespace
}  // namespace tintmill
