// pkunzip on any archive bytes, as a stranger's bundle reaches it. Each
// input is written as a bundle into a fresh scratch directory and unpacked
// into "temp.mpm" there. Beside the scratch directory lies a sentinel
// directory. Afterwards nothing but temp.mpm may have changed, in the
// scratch directory or beside it; temp.mpm holds only plain files under
// DOS names, none twice but for letter case; no descriptor stays open; the
// errorlevel is one of PKUNZIP's. LeakSanitizer looks for memory left
// behind. The scratch directory is removed again after each input.
#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "dosfs/dos_name.h"
#include "tests/fuzz/fuzz_check.h"
#include "tests/support/temp_dir.h"
#include "util/ascii.h"
#include "zip/archiver.h"

namespace {

constexpr char kScratch[] = "scratch";
constexpr char kSentinel[] = "sentinel";
constexpr char kBundle[] = "1A2B3C4D.MO0";
constexpr char kTarget[] = "temp.mpm";
// The errorlevels pkunzip may give: PKUNZIP's, 4 being out of memory.
const std::set<int> kLevels = {0, 1, 3, 4, 9, 11, 50, 51};

// The directory that holds the scratch and the sentinel directories, made
// once for the process (in $TMPDIR, or /tmp).
std::string& Base() {
  static std::string* base = new std::string;
  return *base;
}

void CheckedWrite(const std::string& path, const void* data, size_t size) {
  const int fd =
      open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  FUZZ_CHECK(fd >= 0, "cannot create a file of the fixture");
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = write(fd, p, size);
    FUZZ_CHECK(n > 0, "cannot write a file of the fixture");
    p += n;
    size -= static_cast<size_t>(n);
  }
  FUZZ_CHECK(close(fd) == 0, "cannot close a file of the fixture");
}

size_t OpenDescriptors() {
  DIR* d = opendir("/proc/self/fd");
  FUZZ_CHECK(d != nullptr, "cannot list /proc/self/fd");
  size_t n = 0;
  while (struct dirent* entry = readdir(d)) {
    if (std::strcmp(entry->d_name, ".") != 0 &&
        std::strcmp(entry->d_name, "..") != 0) {
      ++n;
    }
  }
  closedir(d);
  return n;
}

void RemoveTree(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    chmod(path.c_str(), 0700);  // A member cannot take rights away from us.
    if (DIR* d = opendir(path.c_str())) {
      std::vector<std::string> names;
      while (struct dirent* entry = readdir(d)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
      }
      closedir(d);
      for (const std::string& name : names) RemoveTree(path + "/" + name);
    }
    FUZZ_CHECK(rmdir(path.c_str()) == 0, "cannot remove a scratch directory");
  } else {
    FUZZ_CHECK(unlink(path.c_str()) == 0, "cannot remove a scratch file");
  }
}

// temp.mpm after the run: plain files only, under DOS names, no two of
// them the same but for letter case.
void CheckTarget(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  FUZZ_CHECK(d != nullptr, "temp.mpm is gone");
  std::set<std::string> upper;
  while (struct dirent* entry = readdir(d)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    FUZZ_CHECK(lstat((dir + "/" + name).c_str(), &st) == 0,
               "an entry of temp.mpm cannot be looked at");
    if (!S_ISREG(st.st_mode)) {
      std::fprintf(stderr, "temp.mpm holds %s, mode %o\n", name.c_str(),
                   static_cast<unsigned>(st.st_mode));
    }
    FUZZ_CHECK(S_ISREG(st.st_mode), "temp.mpm holds something but a file");
    if (!tintmill::IsDosFileName(name)) {
      std::fprintf(stderr, "temp.mpm holds \"%s\"\n", name.c_str());
    }
    FUZZ_CHECK(tintmill::IsDosFileName(name),
               "temp.mpm holds a name DOS cannot hold");
    FUZZ_CHECK(upper.insert(tintmill::AsciiUpper(name)).second,
               "temp.mpm holds two names that differ only in case");
  }
  closedir(d);
}

// After a run without a warning, temp.mpm holds every file member the
// archive lists, with its size.
void CheckEveryMemberUnpacked(const std::string& bundle,
                              const std::string& dir) {
  std::vector<tintmill::ArchiveEntry> entries;
  FUZZ_CHECK(tintmill::ListZipEntries(bundle, &entries).ok(),
             "an archive unpacked without a warning cannot be listed");
  std::set<std::string> names;
  for (const tintmill::ArchiveEntry& entry : entries) {
    names.insert(entry.name);
    struct stat st;
    const bool found = lstat((dir + "/" + entry.name).c_str(), &st) == 0;
    if (!found || static_cast<uint64_t>(st.st_size) != entry.size) {
      std::fprintf(stderr, "member %s of %llu bytes\n", entry.name.c_str(),
                   static_cast<unsigned long long>(entry.size));
    }
    FUZZ_CHECK(found, "a listed member was not unpacked");
    FUZZ_CHECK(static_cast<uint64_t>(st.st_size) == entry.size,
               "a member was unpacked with another size");
  }
  size_t files = 0;
  if (DIR* d = opendir(dir.c_str())) {
    while (struct dirent* entry = readdir(d)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") ++files;
    }
    closedir(d);
  }
  FUZZ_CHECK(files == names.size(), "temp.mpm holds files no member names");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* tmp = getenv("TMPDIR");
  std::string base =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") +
      "/tintmill-pkunzip-fuzz-XXXXXX";
  FUZZ_CHECK(mkdtemp(&base[0]) != nullptr, "cannot make the base directory");
  Base() = base;
  const std::string sentinel = base + "/" + kSentinel;
  FUZZ_CHECK(mkdir(sentinel.c_str(), 0777) == 0,
             "cannot make the sentinel directory");
  FUZZ_CHECK(mkdir((sentinel + "/inner").c_str(), 0777) == 0,
             "cannot make the sentinel directory");
  // Names a member might be unpacked to by mistake.
  for (const char* name : {"0A0B0C0D.PKT", "inner/0A0B0C0D.PKT", kBundle}) {
    CheckedWrite(sentinel + "/" + name, "keep", 4);
  }
  // The base directory stays behind only when a run is cut off.
  std::atexit([] { RemoveTree(Base()); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& base = Base();
  const std::string scratch = base + "/" + kScratch;
  const std::string bundle = scratch + "/" + kBundle;
  const std::string target = scratch + "/" + kTarget;
  FUZZ_CHECK(mkdir(scratch.c_str(), 0777) == 0,
             "cannot make the scratch directory");
  FUZZ_CHECK(mkdir(target.c_str(), 0777) == 0, "cannot make temp.mpm");
  CheckedWrite(bundle, data, size);

  const std::string skip = std::string(kScratch) + "/" + kTarget;
  const std::map<std::string, std::string> before = tintmill::Snapshot(base, skip);
  const size_t descriptors = OpenDescriptors();

  // Both by their absolute paths, as the unpack script names the bundle.
  std::string message;
  const int level = tintmill::PkUnzip(bundle, target, &message);

  FUZZ_CHECK(OpenDescriptors() == descriptors, "a descriptor stayed open");
  if (kLevels.count(level) == 0) {
    std::fprintf(stderr, "errorlevel %d: %s\n", level, message.c_str());
  }
  FUZZ_CHECK(kLevels.count(level) == 1, "an errorlevel PKUNZIP does not give");
  FUZZ_CHECK(level == 0 || !message.empty(), "a failure without a message");
  FUZZ_CHECK(tintmill::Snapshot(base, skip) == before,
             "something beside temp.mpm changed");
  CheckTarget(target);
  if (level == 0) CheckEveryMemberUnpacked(bundle, target);

  RemoveTree(scratch);
  return 0;
}
