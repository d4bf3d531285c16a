#include "dosfs/host_path.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "dosfs/directory_listing.h"
#include "dosfs/dos_name.h"
#include "dosfs/folded_names.h"
#include "util/ascii.h"
#include "util/held_directory.h"
#include "util/posix_io.h"

namespace tintmill {
namespace {

bool HasAsciiLetter(std::string_view s) {
  for (char c : s) {
    if (IsAsciiLetter(c)) return true;
  }
  return false;
}

// Past this many letters a name has too many case variants to try each.
constexpr int kMostLettersToVary = 16;
// So few variants are tried whatever the directory holds; more only where
// reading the directory would cost more, as a guess from its size: a
// directory block of 4 KiB lists about as fast as four names are looked
// up.
constexpr uint64_t kFewVariants = 4;
constexpr uint64_t kDirectoryBytesPerVariant = 1024;

// The first of the names that equal `component` but for the case of its
// letters that exists in `dir`, trying them in byte order (upper case
// first, the first letter leading): what a search of the directory finds,
// without reading it.
bool FindCaseVariant(const std::string& dir, std::string_view component,
                     std::string* found) {
  std::vector<size_t> letters;
  for (size_t i = 0; i < component.size(); ++i) {
    if (IsAsciiLetter(component[i])) letters.push_back(i);
  }
  std::string path = dir;
  const size_t at = path.size();
  path.append(component);
  const uint64_t variants = uint64_t{1} << letters.size();
  for (uint64_t v = 0; v < variants; ++v) {
    for (size_t j = 0; j < letters.size(); ++j) {
      const char c = component[letters[j]];
      const bool lower = (v >> (letters.size() - 1 - j)) & 1;
      const char upper = AsciiUpper(c);
      path[at + letters[j]] =
          lower ? static_cast<char>(upper - 'A' + 'a') : upper;
    }
    struct stat st;
    if (LstatPath(path, &st) == 0) {
      found->assign(path, at, std::string::npos);
      return true;
    }
  }
  return false;
}

// Whether `component`'s case variants cost less to try one by one than a
// read of `dir`. A name of few letters is looked for as each of its case
// variants, which costs the same in a directory of any size.
bool VariantsCostLess(const std::string& dir, std::string_view component) {
  const int letters = static_cast<int>(
      std::count_if(component.begin(), component.end(), IsAsciiLetter));
  if (letters > kMostLettersToVary) return false;
  const uint64_t variants = uint64_t{1} << letters;
  struct stat st;
  return variants <= kFewVariants ||
         (StatPath(dir.empty() ? "." : dir, &st) == 0 &&
          static_cast<uint64_t>(st.st_size) / kDirectoryBytesPerVariant >=
              variants);
}

// The entry of `dir` that equals `component` but for letter case, the
// smallest in byte order so that the same name always picks the same file,
// by a read of the whole directory.
bool ReadForCase(const std::string& dir, std::string_view component,
                 std::string* found) {
  Fd fd(OpenPath(dir.empty() ? "." : dir, kDirectoryFlags));
  if (!fd.valid()) return false;
  DIR* d = fdopendir(fd.get());
  if (d == nullptr) return false;
  fd.Release();  // The stream owns it now.
  bool any = false;
  while (struct dirent* entry = readdir(d)) {
    std::string_view name(entry->d_name);
    if (!EqualsIgnoringCase(name, component)) continue;
    if (!any || name.compare(*found) < 0) {
      found->assign(name);
      any = true;
    }
  }
  closedir(d);
  return any;
}

bool IsDirectory(const std::string& path) {
  struct stat st;
  return StatPath(path, &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::string HostDirectoryOf(const std::string& host_path) {
  size_t end = host_path.size();
  while (end > 1 && host_path[end - 1] == '/') --end;
  const size_t slash = host_path.rfind('/', end - 1);
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return host_path.substr(0, slash);
}

namespace {

// The directories of absolute names mapped so far: the directory part of
// a DOS name, as given, to its host path; and the directories pinned for
// good, relative names too, which are never looked up again.
class KnownDirectories {
 public:
  bool Find(const std::string& dos_dir, std::string* host_dir) {
    return FindIn(known_, dos_dir, host_dir);
  }
  bool FindPinned(const std::string& dos_dir, std::string* host_dir) {
    return FindIn(pinned_, dos_dir, host_dir);
  }
  void Remember(const std::string& dos_dir, const std::string& host_dir) {
    std::lock_guard<std::mutex> lock(mutex_);
    known_[dos_dir] = host_dir;
  }
  void Pin(const std::string& dos_dir, const std::string& host_dir) {
    std::lock_guard<std::mutex> lock(mutex_);
    pinned_[dos_dir] = host_dir;
  }

 private:
  using Directories = std::map<std::string, std::string>;
  bool FindIn(const Directories& in, const std::string& dos_dir,
              std::string* host_dir) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = in.find(dos_dir);
    if (it == in.end()) return false;
    *host_dir = it->second;
    return true;
  }

  std::mutex mutex_;
  Directories known_;
  Directories pinned_;
};

KnownDirectories& Known() {
  static KnownDirectories* known = new KnownDirectories;
  return *known;
}


// What a directory held, as the layer knows it (see NameChange).
struct DirectoryRecord {
  FoldedNames names;
  // The run's own: kept true by its changes, never looked at again.
  bool own = false;
  // What the directory was when the names were last true, for one not
  // the run's own; for the run's own, only which directory it is.
  dev_t dev = 0;
  ino_t ino = 0;
  struct timespec mtim {};
  struct timespec ctim {};
};

// File systems whose directory times move with every change of a name, to
// the nanosecond, and whose names differ in case: on others (FUSE's, whose
// times are whatever the daemon says and may be an old copy, a FAT that
// finds any case itself) nothing is kept, and every name is asked of the
// file system.
constexpr long kTimesKeepingFileSystems[] = {
    0xEF53,      // ext2, ext3, ext4
    0x01021994,  // tmpfs
    0x58465342,  // XFS
    0x9123683E,  // Btrfs
};

bool SameTime(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

struct timespec CoarseNow() {
  struct timespec now {};
  clock_gettime(CLOCK_REALTIME_COARSE, &now);
  return now;
}

// Whether a later change of the directory must move its times off
// `st`'s, taken before `clock` was read. The file system stamps a change
// with the coarse clock: one in the tick that stamped the times already
// would leave them as they are, unless the clock has moved on since. A
// time past the coarse clock was stamped finer (multigrain timestamps,
// which a stat asks of every next change): a later change stamps a later
// one.
//
// A file system seen to stamp finer than the coarse clock once does so
// for every change after a stat (the stat that took `st`): there, times
// equal to the clock move as well.
bool TimesWillMove(const struct stat& st, const struct timespec& clock) {
  static std::mutex mutex;
  static std::vector<dev_t>* finer = new std::vector<dev_t>;
  std::lock_guard<std::mutex> lock(mutex);
  const bool known_finer =
      std::find(finer->begin(), finer->end(), st.st_dev) != finer->end();
  const bool past_clock =
      st.st_ctim.tv_sec > clock.tv_sec ||
      (st.st_ctim.tv_sec == clock.tv_sec && st.st_ctim.tv_nsec > clock.tv_nsec);
  if (past_clock && !known_finer) finer->push_back(st.st_dev);
  return known_finer || past_clock || !SameTime(st.st_ctim, clock);
}

bool KeepsTimes(int fd) {
  struct statfs fs;
  if (fstatfs(fd, &fs) != 0) return false;
  for (long type : kTimesKeepingFileSystems) {
    if (static_cast<long>(fs.f_type) == type) return true;
  }
  return false;
}

// Only its owner and root may change it, and its owner is the run's user
// or root, whom the run trusts.
bool OpenToNoOther(const struct stat& st) {
  return (st.st_uid == 0 || st.st_uid == geteuid()) &&
         (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 && S_ISDIR(st.st_mode);
}

// A key is a directory's host path as Map builds it: "" for the working
// directory, else ending in '/'.
std::string KeyOf(const std::string& host_dir) {
  if (host_dir.empty() || host_dir == ".") return std::string();
  if (host_dir.back() == '/') return host_dir;
  return host_dir + '/';
}

// The key of the directory `host_path` is in, and its name there; false
// for a path with no name at its end.
bool SplitPath(std::string path, std::string* key, std::string* name) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  const size_t slash = path.rfind('/');
  *name = slash == std::string::npos ? path : path.substr(slash + 1);
  *key = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  return !name->empty() && *name != "." && *name != "..";
}

// Whether a key may name a directory of the run's own: below the working
// directory, by a path of plain names.
bool OwnableKey(const std::string& key) {
  if (!key.empty() && key[0] == '/') return false;
  size_t start = 0;
  while (start < key.size()) {
    const size_t slash = key.find('/', start);
    const std::string_view part(key.data() + start, slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = slash + 1;
  }
  return true;
}

// What the thread's LookingOnce found: a record seen as it stood, under
// the layer's generation of that moment.
struct Look {
  std::string key;
  const DirectoryRecord* record;
  uint64_t generation;
};
thread_local int looking_once = 0;
thread_local std::vector<Look> looks;

class DirectoryRecords {
 public:
  std::mutex& mutex() { return mutex_; }

  // The record of `key` that may answer now, or nullptr. Called locked.
  DirectoryRecord* Usable(const std::string& key) {
    auto it = records_.find(key);
    if (it == records_.end()) return nullptr;
    DirectoryRecord* record = it->second.get();
    if (record->own || StillAsSeen(key, *record)) return record;
    records_.erase(it);
    return nullptr;
  }

  bool KnownBefore(const std::string& key) const {
    return known_before_.count(key) != 0;
  }

  DirectoryRecord* Find(const std::string& key) {
    auto it = records_.find(key);
    return it == records_.end() ? nullptr : it->second.get();
  }

  // Reads the directory of the run's own at `key` for its names, when it
  // is one. Called locked.
  DirectoryRecord* ReadOwn(const std::string& key) {
    if (!OwnWay(key)) return nullptr;
    Fd fd(OpenPath(key.empty() ? "." : key, kDirectoryFlags));
    if (!fd.valid() || !KeepsTimes(fd.get())) return nullptr;
    struct stat st;
    if (fstat(fd.get(), &st) != 0 || !OpenToNoOther(st) || IsHeld(st)) {
      return nullptr;
    }
    std::vector<DirectoryEntry> none;
    std::string names;
    ++reads_;
    if (ReadDirectory(
            fd.get(), [](std::string_view) { return false; }, &none, &names,
            &st) != 0) {
      return nullptr;
    }
    return Keep(key, st, /*own=*/true, names);
  }

  // Reads another's directory at `key` for its names, when its times can
  // say later whether it changed. Called locked.
  DirectoryRecord* ReadShared(const std::string& key) {
    Fd fd(OpenPath(key.empty() ? "." : key, kDirectoryFlags));
    if (!fd.valid() || !KeepsTimes(fd.get())) return nullptr;
    struct stat st;
    if (fstat(fd.get(), &st) != 0) return nullptr;
    const struct timespec clock = CoarseNow();
    std::vector<DirectoryEntry> none;
    std::string names;
    ++reads_;
    if (ReadDirectory(
            fd.get(), [](std::string_view) { return false; }, &none, &names,
            &st) != 0 ||
        !TimesWillMove(st, clock)) {
      return nullptr;
    }
    return Keep(key, st, /*own=*/false, names);
  }

  // Whether `key` may be a directory of the run's own: below the working
  // directory by plain names, each directory on the way above it open to
  // no one else (or another could put a different one in its place).
  bool OwnWay(const std::string& key) {
    if (!OwnableKey(key)) return false;
    for (size_t end = 0; end < key.size();) {
      const std::string above = key.substr(0, end);
      if (const DirectoryRecord* known = Find(above); known && known->own) {
        end = key.find('/', end) + 1;
        continue;
      }
      struct stat st;
      if (StatPath(above.empty() ? "." : above, &st) != 0 ||
          !OpenToNoOther(st)) {
        return false;
      }
      end = key.find('/', end) + 1;
    }
    return true;
  }

  // The inbound is never the run's own, whatever path reaches it.
  static bool IsHeld(const struct stat& st) {
    if (HeldDirectoryFd() < 0) return false;
    const struct stat& held = HeldDirectoryStat();
    return st.st_dev == held.st_dev && st.st_ino == held.st_ino;
  }

  // Keeps what a read found. Called locked.
  DirectoryRecord* Keep(const std::string& key, const struct stat& st,
                        bool own, const std::string& names) {
    // The record it replaces goes first: a directory of 70,000 packets
    // would hold two of them at once.
    records_.erase(key);
    auto record = std::make_unique<DirectoryRecord>();
    record->own = own;
    SetTimes(record.get(), st);
    record->names.Reserve(
        static_cast<size_t>(std::count(names.begin(), names.end(), '\0')),
        names.size());
    size_t start = 0;
    while (start < names.size()) {
      const size_t end = names.find('\0', start);
      record->names.Add(std::string_view(names.data() + start, end - start));
      start = end + 1;
    }
    DirectoryRecord* kept = record.get();
    records_[key] = std::move(record);
    if (!own) known_before_.insert(key);
    return kept;
  }

  void Forget(const std::string& key) { records_.erase(key); }
  void ForgetAll() { records_.clear(); }

  // Forgets the directory `host_path` names, and all below it.
  void ForgetBelow(const std::string& host_path) {
    const std::string key = KeyOf(host_path);
    for (auto it = records_.begin(); it != records_.end();) {
      if (it->first.compare(0, key.size(), key) == 0) {
        it = records_.erase(it);
      } else {
        ++it;
      }
    }
  }

  // Forgets every record but `key`'s of the same directory, which its
  // change did not reach: the same directory under another path.
  void ForgetOthersOf(const std::string& key, const DirectoryRecord& record) {
    for (auto it = records_.begin(); it != records_.end();) {
      if (it->first != key && it->second->dev == record.dev &&
          it->second->ino == record.ino) {
        it = records_.erase(it);
      } else {
        ++it;
      }
    }
  }

  // Whether another's directory is as the record saw it last.
  bool StillAsSeen(const std::string& key, const DirectoryRecord& record) {
    if (looking_once > 0) {
      for (const Look& look : looks) {
        if (look.key == key && look.record == &record &&
            look.generation == generation_) {
          return true;
        }
      }
    }
    struct stat st;
    const bool as_seen = StatPath(key.empty() ? "." : key, &st) == 0 &&
                         st.st_dev == record.dev && st.st_ino == record.ino &&
                         SameTime(st.st_mtim, record.mtim) &&
                         SameTime(st.st_ctim, record.ctim);
    if (as_seen && looking_once > 0) {
      looks.push_back({key, &record, generation_});
    }
    return as_seen;
  }

  // After the run's own change of another's directory: its times now, once
  // no change in the same tick could hide behind them. False when the
  // record cannot be kept.
  bool Restamp(const std::string& key, DirectoryRecord* record) {
    struct stat st;
    if (StatPath(key.empty() ? "." : key, &st) != 0) return false;
    const struct timespec clock = CoarseNow();
    if (st.st_dev != record->dev || st.st_ino != record->ino ||
        !TimesWillMove(st, clock)) {
      return false;
    }
    SetTimes(record, st);
    return true;
  }

  uint64_t generation() const { return generation_; }
  void Changed() { ++generation_; }
  uint64_t reads() const { return reads_; }
  void CountRead() { ++reads_; }

 private:
  static void SetTimes(DirectoryRecord* record, const struct stat& st) {
    record->dev = st.st_dev;
    record->ino = st.st_ino;
    record->mtim = st.st_mtim;
    record->ctim = st.st_ctim;
  }

  std::mutex mutex_;
  std::map<std::string, std::unique_ptr<DirectoryRecord>> records_;
  std::set<std::string> known_before_;
  uint64_t generation_ = 0;
  uint64_t reads_ = 0;
};

DirectoryRecords& Records() {
  static DirectoryRecords* records = new DirectoryRecords;
  return *records;
}

enum class Found { kExact, kOther, kMissing };

// Finds `component` in the directory `dir` (a key): itself, another that
// equals it but for case (in `*match`, when `any_case`), or neither.
// `last`: nothing is looked up below it, so that only another name than
// the one given changes what the caller makes of it.
Found LookUp(const std::string& dir, std::string_view component,
             bool any_case, bool last, std::string* match) {
  // The last name, taken as given whether or not it is there.
  if (last && !any_case) return Found::kExact;
  DirectoryRecords& records = Records();
  std::lock_guard<std::mutex> lock(records.mutex());
  DirectoryRecord* record = records.Usable(dir);
  if (record == nullptr) record = records.ReadOwn(dir);
  if (record != nullptr && record->own && !last &&
      !record->names.Find(component, match)) {
    // A directory on the way that is missing hides every name below it,
    // so one made there by hand, not by the run, is worth a read to see.
    records.Forget(dir);
    record = records.ReadOwn(dir);
  }
  if (record != nullptr) {
    if (!record->names.Find(component, match)) return Found::kMissing;
    if (*match == component) return Found::kExact;
    return any_case ? Found::kOther : Found::kMissing;
  }
  // Nothing known: as before, the name itself, then its case variants or
  // the directory read, as the cheaper; the read is kept.
  std::string path = dir;
  path.append(component);
  struct stat st;
  if (LstatPath(path, &st) == 0) return Found::kExact;
  if (!any_case) return Found::kMissing;
  // A directory known before, and no longer, is read again rather than
  // tried for case variants: the read keeps it known for the next names,
  // the bundles after this one.
  if (!records.KnownBefore(dir) && VariantsCostLess(dir, component)) {
    return FindCaseVariant(dir, component, match) ? Found::kOther
                                                  : Found::kMissing;
  }
  if (DirectoryRecord* read = records.ReadShared(dir)) {
    if (!read->names.Find(component, match)) return Found::kMissing;
    return *match == component ? Found::kExact : Found::kOther;
  }
  return ReadForCase(dir, component, match) ? Found::kOther : Found::kMissing;
}

enum class LastComponent { kAnyCase, kAsGivenUnlessDos };

bool Map(const std::string& dos_name, LastComponent last,
         std::string* host_path) {
  if (!MapsToHost(dos_name)) return false;
  std::string path;
  size_t pos = 0;
  // The directory part of an absolute name, when it is worth remembering.
  const bool absolute = !dos_name.empty() && IsDosSeparator(dos_name[0]);
  size_t dir_end = dos_name.size();
  while (dir_end > 0 && !IsDosSeparator(dos_name[dir_end - 1])) --dir_end;
  std::string dos_dir;
  std::string pinned;
  if (dir_end > 1 &&
      Known().FindPinned(dos_name.substr(0, dir_end - 1), &pinned)) {
    path = pinned;
    pos = dir_end;
  } else if (absolute && dir_end > 1) {
    dos_dir = dos_name.substr(0, dir_end - 1);
    std::string host_dir;
    if (Known().Find(dos_dir, &host_dir) && IsDirectory(host_dir)) {
      path = host_dir;
      pos = dir_end;
      dos_dir.clear();
    }
  }
  if (path.empty() && absolute) path = "/";
  // Once one component is missing nothing below it can exist, so the rest
  // is taken as given without asking the file system.
  bool lookup = true;
  std::string match;
  while (pos < dos_name.size()) {
    if (pos >= dir_end && !dos_dir.empty()) {
      if (lookup) Known().Remember(dos_dir, path);
      dos_dir.clear();
    }
    size_t end = pos;
    while (end < dos_name.size() && !IsDosSeparator(dos_name[end])) ++end;
    std::string_view component(dos_name.data() + pos, end - pos);
    pos = end + 1;
    if (component.empty()) continue;

    if (!path.empty() && path.back() != '/') path += '/';
    const std::string dir = path;
    const bool is_last = end == dos_name.size();
    const bool any_case =
        HasAsciiLetter(component) &&
        !(is_last && last == LastComponent::kAsGivenUnlessDos &&
          !IsDosFileName(component));
    if (lookup && component != "." && component != "..") {
      switch (LookUp(dir, component, any_case, is_last, &match)) {
        case Found::kExact:
          path.append(component);
          break;
        case Found::kOther:
          path += match;
          break;
        case Found::kMissing:
          path.append(component);
          lookup = false;
          break;
      }
    } else {
      path.append(component);
    }
  }
  if (!dos_dir.empty() && lookup) Known().Remember(dos_dir, path);
  if (path.empty()) {
    path = ".";
  } else if (IsDosSeparator(dos_name.back()) && path.back() != '/') {
    path += '/';
  }
  *host_path = std::move(path);
  return true;
}

}  // namespace

void PinDirectory(const std::string& dos_dir, const std::string& host_dir) {
  Known().Pin(dos_dir, host_dir);
}

bool MapDosName(const std::string& dos_name, std::string* host_path) {
  return Map(dos_name, LastComponent::kAnyCase, host_path);
}

bool MapsToHost(const std::string& dos_name) {
  return !StartsWithDrive(dos_name);
}

bool MapDosFileName(const std::string& dos_name, std::string* host_path) {
  return Map(dos_name, LastComponent::kAsGivenUnlessDos, host_path);
}

NameChange::NameChange(Kind kind, const std::string& path,
                       const std::string& to)
    : kind_(kind), path_(path), to_(to), lock_(Records().mutex()) {
  // A change by another since the directory was last seen is not taken
  // for this one's, which moves the times too. A rename within one
  // directory looks at it once, not twice a moment apart: a change in
  // that moment is no likelier than one just after the look.
  DirectoryRecords& records = Records();
  std::string seen;
  bool any_seen = false;
  for (const std::string* p : {&path_, &to_}) {
    if (p->empty()) continue;
    std::string key, name;
    SplitPath(*p, &key, &name);
    if (any_seen && key == seen) continue;
    seen = key;
    any_seen = true;
    DirectoryRecord* record = records.Find(key);
    if (record != nullptr && !record->own &&
        !records.StillAsSeen(key, *record)) {
      records.Forget(key);
    }
  }
}

NameChange::~NameChange() { Done(false); }

LookingOnce::LookingOnce() { ++looking_once; }

LookingOnce::~LookingOnce() {
  if (--looking_once == 0) looks.clear();
}

void NameChange::Done(bool changed) {
  if (done_) return;
  done_ = true;
  DirectoryRecords& records = Records();
  records.Changed();
  struct Part {
    const std::string* path;
    bool made;
  };
  const Part parts[] = {{&path_, kind_ == kMade}, {&to_, true}};
  const size_t count = kind_ == kRenamed ? 2 : 1;
  std::vector<std::string> touched;
  for (size_t i = 0; i < count; ++i) {
    const Part& part = parts[i];
    std::string key, name;
    if (!SplitPath(*part.path, &key, &name)) {
      records.ForgetAll();
      break;
    }
    // What was known below a directory that went, or came, is not true.
    records.ForgetBelow(*part.path);
    DirectoryRecord* record = records.Find(key);
    if (record == nullptr) continue;
    if (!changed) {
      // A failed change may have found the name otherwise than the record
      // has it.
      if (record->own || !records.StillAsSeen(key, *record)) {
        records.Forget(key);
      }
      continue;
    }
    if (part.made) {
      record->names.Add(name);
    } else {
      record->names.Remove(name);
    }
    if (std::find(touched.begin(), touched.end(), key) == touched.end()) {
      touched.push_back(key);
    }
  }
  for (const std::string& key : touched) {
    DirectoryRecord* record = records.Find(key);
    if (record == nullptr) continue;
    if (!record->own && !records.Restamp(key, record)) {
      records.Forget(key);
      continue;
    }
    records.ForgetOthersOf(key, *record);
  }
  lock_.unlock();
}

void ForgetAllDirectories() {
  DirectoryRecords& records = Records();
  std::lock_guard<std::mutex> lock(records.mutex());
  records.Changed();
  records.ForgetAll();
}

void ForgetDirectory(const std::string& host_dir) {
  DirectoryRecords& records = Records();
  std::lock_guard<std::mutex> lock(records.mutex());
  records.Changed();
  records.Forget(KeyOf(host_dir));
}

NamesReadStart StartNamesRead(int fd) {
  NamesReadStart start;
  {
    DirectoryRecords& records = Records();
    std::lock_guard<std::mutex> lock(records.mutex());
    start.generation = records.generation();
  }
  start.keeps_times = KeepsTimes(fd);
  start.ok = fstat(fd, &start.st) == 0;
  start.clock = CoarseNow();
  return start;
}

void RememberNames(const std::string& host_dir, const NamesReadStart& start,
                   const std::string& names) {
  DirectoryRecords& records = Records();
  std::lock_guard<std::mutex> lock(records.mutex());
  // A change of the run's own during the read may or may not be in it.
  if (!start.ok || start.generation != records.generation()) return;
  if (!start.keeps_times) return;
  const std::string key = KeyOf(host_dir);
  const bool own = OpenToNoOther(start.st) &&
                   !DirectoryRecords::IsHeld(start.st) &&
                   records.OwnWay(key);
  if (!own && !TimesWillMove(start.st, start.clock)) {
    return;
  }
  records.Keep(key, start.st, own, names);
}

uint64_t DirectoriesReadForNames() {
  DirectoryRecords& records = Records();
  std::lock_guard<std::mutex> lock(records.mutex());
  return records.reads();
}

}  // namespace tintmill
