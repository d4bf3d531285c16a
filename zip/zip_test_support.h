#ifndef TINTMILL_ZIP_ZIP_TEST_SUPPORT_H_
#define TINTMILL_ZIP_ZIP_TEST_SUPPORT_H_

// Fixtures and checks that the archiver tests of this folder share.

#include <dirent.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>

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
#include "zip/archiver.h"

namespace tintmill {
namespace zip_test {

// PKUNZIP's and PKZIP's errorlevels as the scripts see them.
inline constexpr int kOk = 0;
inline constexpr int kUnzipWarning = 1;
inline constexpr int kUnzipBadArchive = 3;
inline constexpr int kUnzipNotFound = 9;
inline constexpr int kUnzipNothing = 11;
inline constexpr int kUnzipDiskFull = 50;
inline constexpr int kUnzipTruncated = 51;
inline constexpr int kZipNothing = 12;
inline constexpr int kZipNotFound = 13;
inline constexpr int kZipDiskFull = 14;
inline constexpr int kZipCannotWrite = 15;
inline constexpr int kZipCannotOpen = 18;

// A member of an archive that MakeZip builds.
struct Member {
  std::string name;
  std::string bytes;
  enum Kind { kFile, kLink, kDirectory } kind = kFile;
  bool store = false;
};

// Builds an archive with libzip, as any other program could have.
inline void MakeZip(const std::string& path,
                    const std::vector<Member>& members) {
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  ASSERT_NE(za, nullptr) << path;
  for (const Member& m : members) {
    zip_int64_t index;
    if (m.kind == Member::kDirectory) {
      index = zip_dir_add(za, m.name.c_str(), ZIP_FL_ENC_CP437);
    } else {
      zip_source_t* source =
          zip_source_buffer(za, m.bytes.data(), m.bytes.size(), 0);
      ASSERT_NE(source, nullptr);
      index = zip_file_add(za, m.name.c_str(), source, ZIP_FL_ENC_CP437);
    }
    ASSERT_GE(index, 0) << m.name;
    const zip_uint64_t i = static_cast<zip_uint64_t>(index);
    if (m.store) {
      ASSERT_EQ(zip_set_file_compression(za, i, ZIP_CM_STORE, 0), 0);
    }
    if (m.kind == Member::kLink) {
      ASSERT_EQ(zip_file_set_external_attributes(
                    za, i, 0, ZIP_OPSYS_UNIX,
                    static_cast<zip_uint32_t>(S_IFLNK | 0777) << 16),
                0);
    }
  }
  ASSERT_EQ(zip_close(za), 0) << path;
}

inline std::vector<std::string> ListNames(const std::string& dir) {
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

inline std::string Compressible(size_t size) {
  std::string bytes;
  for (size_t i = 0; bytes.size() < size; ++i) {
    bytes += "AREA:FIDOTEST |14Hello |07line " + std::to_string(i % 977) + "\r";
  }
  bytes.resize(size);
  return bytes;
}

inline std::string Incompressible(size_t size) {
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

inline std::string ReadMember(const std::string& archive, size_t index,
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

inline uint16_t Le16(const std::string& b, size_t at) {
  return static_cast<uint16_t>(static_cast<unsigned char>(b[at]) |
                               static_cast<unsigned char>(b[at + 1]) << 8);
}
inline uint32_t Le32(const std::string& b, size_t at) {
  return Le16(b, at) | static_cast<uint32_t>(Le16(b, at + 2)) << 16;
}

// A member as its local header and data give it.
struct LocalMember {
  uint16_t method = 0;
  uint32_t crc = 0;
  uint32_t size = 0;
  std::string data;  // as stored: deflated or not
};

// Walks the local headers as a DOS-era unzipper reads them, front to back:
// each must give its sizes up front (no data descriptor), carry no
// encryption, UTF-8 flag or ZIP64 field, and need no more than version 2.0.
inline std::map<std::string, LocalMember> PlainLocalMembers(
    const std::string& archive) {
  const std::string b = ReadFileOrDie(archive);
  std::map<std::string, LocalMember> members;
  size_t at = 0;
  while (at + 30 <= b.size() && Le32(b, at) == 0x04034b50) {
    const uint16_t name_length = Le16(b, at + 26);
    const uint16_t extra_length = Le16(b, at + 28);
    const std::string name = b.substr(at + 30, name_length);
    EXPECT_LE(Le16(b, at + 4), 20) << "version needed by " << name;
    EXPECT_EQ(Le16(b, at + 6) & 0x0809, 0) << name;
    for (size_t x = at + 30 + name_length;
         x + 4 <= at + 30 + name_length + extra_length;
         x += 4 + Le16(b, x + 2)) {
      EXPECT_NE(Le16(b, x), 0x0001) << "ZIP64 field in " << name;
    }
    LocalMember& member = members[name];
    member.method = Le16(b, at + 8);
    member.crc = Le32(b, at + 14);
    member.size = Le32(b, at + 22);
    const uint32_t stored_size = Le32(b, at + 18);
    member.data = b.substr(at + 30 + name_length + extra_length, stored_size);
    at += 30 + name_length + extra_length + stored_size;
  }
  EXPECT_TRUE(at + 4 <= b.size() && Le32(b, at) == 0x02014b50u)
      << "no central directory right after the members";
  return members;
}

inline std::map<std::string, uint16_t> PlainLocalHeaders(
    const std::string& archive) {
  std::map<std::string, uint16_t> methods;
  for (const auto& [name, member] : PlainLocalMembers(archive)) {
    methods[name] = member.method;
  }
  return methods;
}

// Whether `raw` is exactly one raw deflate stream, to its last byte, that
// inflates to `expected`.
inline bool InflatesTo(const std::string& raw, const std::string& expected) {
  z_stream strm{};
  if (inflateInit2(&strm, -15) != Z_OK) return false;
  std::string out(expected.size() + 1, '\0');
  strm.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(raw.data()));
  strm.avail_in = static_cast<uInt>(raw.size());
  strm.next_out = reinterpret_cast<Bytef*>(out.data());
  strm.avail_out = static_cast<uInt>(out.size());
  const int ret = inflate(&strm, Z_FINISH);
  const bool whole = ret == Z_STREAM_END && strm.avail_in == 0;
  out.resize(strm.total_out);
  inflateEnd(&strm);
  return whole && out == expected;
}

// Mail-like text: lowercase words, line ends and colour codes. Deflate
// takes it to about two thirds, so a few megabytes of it deflate to more
// than pkzip holds back.
inline std::string TextLike(size_t size, uint32_t seed = 1) {
  std::string text;
  text.reserve(size + 4);
  uint32_t x = seed * 2654435761u + 12345;
  while (text.size() < size) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    switch (x % 16) {
      case 0:
        text += "\r\n";
        break;
      case 1:
        text += '|';
        text += static_cast<char>('0' + (x >> 8) % 2);
        text += static_cast<char>('0' + (x >> 12) % 10);
        break;
      case 2:
      case 3:
        text += ' ';
        break;
      default:
        text += static_cast<char>('a' + (x >> 8) % 26);
        break;
    }
  }
  text.resize(size);
  return text;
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

  std::map<std::string, std::string> Outside() {
    return Snapshot(dir_.path(), "WORK/TEMP.MPM");
  }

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

// Whether Info-ZIP's unzip finds every member of the archive whole.
inline bool UnzipAccepts(const std::string& archive) {
  return system(("unzip -tqq '" + archive + "' >/dev/null").c_str()) == 0;
}

// Checks that the members visited one at a time are those libzip lists,
// and that both fail alike.
inline void ExpectVisitedAsListed(const std::string& archive) {
  std::vector<ArchiveEntry> listed;
  const Status list = ListZipEntries(archive, &listed);
  std::vector<ArchiveEntry> visited;
  const Status visit = VisitZipEntries(
      archive, [&visited](const ArchiveEntry& e) { visited.push_back(e); });
  EXPECT_EQ(visit.kind(), list.kind()) << archive;
  if (!list.ok() || !visit.ok()) return;
  ASSERT_EQ(visited.size(), listed.size()) << archive;
  for (size_t i = 0; i < listed.size(); ++i) {
    EXPECT_EQ(visited[i].name, listed[i].name) << i;
    EXPECT_EQ(visited[i].size, listed[i].size) << listed[i].name;
    EXPECT_EQ(visited[i].crc32, listed[i].crc32) << listed[i].name;
  }
}

// Runs `body` in a child whose private mount namespace has a 64 KiB tmpfs
// at `dir`, and gives the child's exit code; -1 when this host cannot.
inline int WithFullDisk(const std::string& dir,
                        const std::function<int()>& body) {
  const pid_t pid = fork();
  if (pid == 0) {
    if (unshare(CLONE_NEWNS) != 0 ||
        mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=64k") != 0) {
      _exit(255);
    }
    _exit(body());
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
      WEXITSTATUS(status) == 255) {
    return -1;
  }
  return WEXITSTATUS(status);
}

}  // namespace zip_test
}  // namespace tintmill

#endif  // TINTMILL_ZIP_ZIP_TEST_SUPPORT_H_
