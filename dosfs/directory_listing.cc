#include "dosfs/directory_listing.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "dosfs/dos_name.h"
#include "dosfs/host_path.h"
#include "util/ascii.h"
#include "util/posix_io.h"
#include "util/termination.h"

namespace tintmill {
namespace {

constexpr char kWorkingDirectory[] = ".";

constexpr char kNotADosName[] = "a name DOS cannot hold";
constexpr char kALink[] = "a link";
constexpr char kCaseTwin[] = "another file differs from it only in case";

// One read answers at most this many patterns (bits of a mask).
constexpr size_t kPatternsPerRead = 64;

// Why a candidate is not listed, by its place in kReasons; kListed when
// it is.
constexpr uint8_t kListed = 0;
constexpr uint8_t kReasonNotADosName = 1;
constexpr uint8_t kReasonALink = 2;
constexpr uint8_t kReasonCaseTwin = 3;
constexpr const char* kReasons[] = {nullptr, kNotADosName, kALink, kCaseTwin};

// An entry a pattern matches. Every one counts for the letter-case twins,
// whatever its kind, but only files and links are shown or passed over.
// 16 bytes: a directory of 70,000 packets has as many.
struct Candidate {
  uint64_t patterns = 0;  // The patterns it matches, a bit each.
  uint32_t at = 0;        // Where its name, as stored, is in the read's buffer.
  uint16_t size = 0;      // A name of the host holds at most 255 bytes.
  uint8_t reason = kListed;
  bool shown = true;  // false for a directory, or one gone.
};

// The directory's entries go through getdents64 in pieces of this size.
constexpr size_t kEntriesPiece = 64 * 1024;

// ext4 lists an indexed directory in the order of its names' hashes, and
// an entry's offset is its hash: a read from any offset gives every entry
// from that hash on. A directory of this many bytes or more (some 15,000
// entries) is read in ranges of the hash, side by side, so that a hub's
// inbound of 100,000 files takes a fraction of the single read's 30 ms of
// the kernel's time.
constexpr off_t kRangedReadFrom = 512 * 1024;
// On 15 cores, 15 ranges read 100,000 entries no faster than 8.
constexpr int kMostRanges = 8;
constexpr long kExt4Magic = 0xEF53;
// Offsets of the hash run up to this, the end of the directory.
constexpr uint64_t kHashEnd = uint64_t{1} << 63;


// The directory part of a pattern, as DOS text: "." for none, the root
// for a pattern right below it.
std::string DirectoryPart(const std::string& dos_pattern, size_t* wildcard) {
  size_t sep = dos_pattern.size();
  while (sep > 0 && !IsDosSeparator(dos_pattern[sep - 1])) --sep;
  *wildcard = sep;
  if (sep == 0) return kWorkingDirectory;
  if (sep == 1) return dos_pattern.substr(0, 1);  // The root.
  return dos_pattern.substr(0, sep - 1);
}

// Reads the directory open at `fd` from where its offset stands, and adds
// the entries `wanted` takes to `read->entries`; 0, or the errno of a failed
// read. With `stop_at_end`, an entry's offset is its hash: the read takes
// the first entry it gets, then each one whose offset lies below `end`,
// and stops at the first at or past it. Each entry gives the offset of the
// one after it, so the first one's own is not known: it is taken whatever
// it is, and the range before stops short of it. A range with no entry of
// its own thus gives the next range's first one, which is seen twice; an
// entry that stays where it is is never missed, whatever comes and goes
// meanwhile.
int ReadEntries(int fd, const EntryFilter& wanted, uint64_t end,
                bool stop_at_end, DirectoryNames* read,
                std::string* all_names) {
  std::unique_ptr<char[]> piece(new char[kEntriesPiece]);
  bool first = true;
  uint64_t next = 0;  // The offset of the entry after the last one.
  for (;;) {
    const ssize_t got = getdents64(fd, piece.get(), kEntriesPiece);
    if (got < 0) return errno;
    if (got == 0) return 0;
    for (ssize_t at = 0; at < got;) {
      const auto* entry =
          reinterpret_cast<const struct dirent64*>(piece.get() + at);
      at += entry->d_reclen;
      if (stop_at_end && !first && next >= end) return 0;
      first = false;
      next = static_cast<uint64_t>(entry->d_off);
      const std::string_view name(entry->d_name);
      if (name == "." || name == "..") continue;
      if (all_names != nullptr) {
        all_names->append(name);
        all_names->push_back('\0');
      }
      if (!wanted(name)) continue;
      read->entries.push_back(static_cast<char>(entry->d_type));
      read->entries.append(name);
      read->entries.push_back('\0');
    }
  }
}

// How many ranges of its hash the directory open at `fd` is read in: one
// but for a large indexed ext4 directory. `known`: its fstat, when the
// caller has one. `*size`, when given: the directory's size in bytes.
int HashRanges(int fd, const struct stat* known = nullptr,
               off_t* size = nullptr) {
  struct stat st;
  if (known != nullptr) {
    st = *known;
  } else if (fstat(fd, &st) != 0) {
    return 1;
  }
  if (size != nullptr) *size = st.st_size;
  if (st.st_size < kRangedReadFrom) return 1;
  struct statfs fs;
  if (fstatfs(fd, &fs) != 0 || fs.f_type != kExt4Magic) return 1;
  int flags = 0;
  if (ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0 || (flags & FS_INDEX_FL) == 0) {
    return 1;
  }
  return std::min(UsableCores(), kMostRanges);
}

// Reads the directory open at `fd` in `ranges` ranges of its hash, each
// through a descriptor and a thread of its own. False, with nothing read,
// when the descriptors or threads cannot be had; else true, with `*error`
// set as ReadEntries returns it.
// `dir_size` is the directory's size in bytes: each entry takes at least
// two more bytes there than its name.
bool ReadInRanges(int fd, int ranges, off_t dir_size, const EntryFilter& wanted,
                  DirectoryNames* read, std::string* all_names, int* error) {
  struct Range {
    int fd = -1;
    uint64_t end = 0;
    DirectoryNames found;
    std::string names;
    int error = 0;
    bool failed = false;
    std::thread thread;
  };
  std::vector<Range> parts(static_cast<size_t>(ranges));
  const uint64_t width = kHashEnd / static_cast<uint64_t>(ranges);
  // Room for a range's share of the names and a half more, made here: a
  // thread's names then neither grow by doubling nor stay behind in the
  // heap of its own it would have taken them from.
  const size_t share =
      static_cast<size_t>(dir_size) / static_cast<size_t>(ranges) * 3 / 2;
  for (Range& part : parts) {
    part.found.entries.reserve(share);
    if (all_names != nullptr) part.names.reserve(share);
  }
  bool ready = true;
  for (size_t k = 0; k < parts.size() && ready; ++k) {
    // The same directory, through the descriptor: each read keeps its
    // own offset.
    Range& part = parts[k];
    part.fd = openat(fd, ".", kDirectoryFlags);
    part.end = k + 1 == parts.size() ? kHashEnd : width * (k + 1);
    const off_t start = static_cast<off_t>(width * k);
    ready = part.fd >= 0 && lseek(part.fd, start, SEEK_SET) == start;
  }
  for (size_t k = 0; k < parts.size() && ready; ++k) {
    Range& part = parts[k];
    try {
      const EndingSignalsBlocked blocked;
      part.thread = std::thread([&part, &wanted, all_names] {
        // Nothing may leave a thread; the single read is tried instead.
        try {
          part.error = ReadEntries(
              part.fd, wanted, part.end, /*stop_at_end=*/true, &part.found,
              all_names != nullptr ? &part.names : nullptr);
        } catch (...) {
          part.failed = true;
        }
      });
    } catch (const std::system_error&) {
      ready = false;
    }
  }
  for (Range& part : parts) {
    if (part.thread.joinable()) part.thread.join();
    if (part.fd >= 0) close(part.fd);
    ready = ready && !part.failed;
  }
  if (!ready) return false;
  *error = 0;
  // Each part goes as it is joined to the rest, into room made once.
  size_t entry_bytes = 0;
  size_t name_bytes = 0;
  for (const Range& part : parts) {
    entry_bytes += part.found.entries.size();
    name_bytes += part.names.size();
  }
  read->entries.reserve(entry_bytes);
  if (all_names != nullptr) all_names->reserve(name_bytes);
  for (Range& part : parts) {
    if (*error == 0) *error = part.error;
    read->entries.append(part.found.entries);
    part.found = DirectoryNames();
    if (all_names != nullptr) all_names->append(part.names);
    part.names = std::string();
  }
  return true;
}

}  // namespace

bool ExpandWildcards(const std::vector<std::string>& dos_patterns,
                     std::string* host_dir,
                     std::vector<WildcardMatches>* matches, DirectoryId* id) {
  host_dir->clear();
  matches->assign(dos_patterns.size(), WildcardMatches());
  if (dos_patterns.empty() || dos_patterns.size() > kPatternsPerRead) {
    return false;
  }
  std::vector<DosWildcard> wildcards;
  size_t start = 0;
  const std::string dir_part = DirectoryPart(dos_patterns[0], &start);
  for (const std::string& pattern : dos_patterns) {
    if (StartsWithDrive(pattern) ||
        DirectoryPart(pattern, &start) != dir_part) {
      return false;
    }
    wildcards.emplace_back(std::string_view(pattern).substr(start));
  }
  std::string dir;
  if (!MapDosName(dir_part, &dir)) return false;

  const int fd = OpenPath(dir, kDirectoryFlags);
  if (fd < 0) return false;

  // Only what a pattern matches is looked at further: the twins of such a
  // name, equal to it but for case, match it too.
  const auto matched = [&wildcards](std::string_view name) {
    const SplitDosName split(name);
    return std::any_of(
        wildcards.begin(), wildcards.end(),
        [&split](const DosWildcard& w) { return w.Matches(split); });
  };
  // Every name read is kept for the DOS-name layer, which then knows the
  // directory without reading it again: the listing reads the inbound
  // once, and the scratch directory's "dir /b" is all the reading it has.
  const NamesReadStart read_start = StartNamesRead(fd);
  if (id != nullptr) {
    *id = read_start.ok ? DirectoryId{read_start.st.st_dev, read_start.st.st_ino}
                        : DirectoryId{};
  }
  DirectoryNames entries;
  std::string all_names;
  if (ReadDirectoryNames(fd, matched, &entries, &all_names,
                         read_start.ok ? &read_start.st : nullptr) == 0) {
    RememberNames(dir, read_start, all_names);
  }
  all_names = std::string();
  std::vector<Candidate> candidates;
  candidates.reserve(entries.size());
  for (size_t e = 0; e < entries.size(); ++e) {
    const std::string_view name = entries.Name(e);
    const SplitDosName split(name);
    Candidate candidate;
    for (size_t i = 0; i < wildcards.size(); ++i) {
      if (wildcards[i].Matches(split)) candidate.patterns |= uint64_t{1} << i;
    }
    candidate.at = entries.at[e];
    candidate.size = static_cast<uint16_t>(name.size());
    // The read says what kind each entry is, on the file systems the run
    // meets; a stat of each is needed only where it does not: a scratch
    // directory of 70,000 packets is listed three times a bundle.
    unsigned char type = entries.Type(e);
    struct stat st;
    if (IsDosFileName(name) && type == DT_UNKNOWN) {
      if (fstatat(fd, name.data(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        type = DT_WHT;  // Gone meanwhile.
      } else if (S_ISLNK(st.st_mode)) {
        type = DT_LNK;
      } else if (S_ISREG(st.st_mode)) {
        type = DT_REG;
      } else {
        type = DT_DIR;
      }
    }
    if (!IsDosFileName(name)) {
      candidate.reason = kReasonNotADosName;
    } else if (type == DT_LNK) {
      candidate.reason = kReasonALink;
    } else if (type != DT_REG) {
      candidate.shown = false;  // Gone, or a directory: no file to list.
    }
    candidates.push_back(candidate);
  }
  close(fd);
  entries.at = std::vector<uint32_t>();

  const char* const buffer = entries.entries.data();
  const auto name_of = [buffer](const Candidate& c) {
    return std::string_view(buffer + c.at, c.size);
  };
  // Name order of the upper-cased names, stored bytes after that, so that
  // entries equal but for case stand side by side.
  std::sort(candidates.begin(), candidates.end(),
            [&name_of](const Candidate& a, const Candidate& b) {
              return ListedBefore(name_of(a), name_of(b));
            });
  std::vector<size_t> shown(dos_patterns.size(), 0);
  for (size_t i = 0; i < candidates.size(); ++i) {
    Candidate& c = candidates[i];
    if (!c.shown) continue;
    const std::string_view name = name_of(c);
    if (c.reason == kListed &&
        ((i > 0 && EqualsIgnoringCase(name_of(candidates[i - 1]), name)) ||
         (i + 1 < candidates.size() &&
          EqualsIgnoringCase(name_of(candidates[i + 1]), name)))) {
      c.reason = kReasonCaseTwin;
    }
    for (size_t p = 0; c.reason == kListed && p < dos_patterns.size(); ++p) {
      if ((c.patterns & (uint64_t{1} << p)) != 0) ++shown[p];
    }
  }
  for (size_t p = 0; p < dos_patterns.size(); ++p) {
    (*matches)[p].names.reserve(shown[p]);
  }
  for (Candidate& c : candidates) {
    if (!c.shown) continue;
    for (size_t p = 0; p < dos_patterns.size(); ++p) {
      if ((c.patterns & (uint64_t{1} << p)) == 0) continue;
      WildcardMatches& m = (*matches)[p];
      if (c.reason == kListed) {
        m.names.emplace_back(name_of(c));
      } else {
        m.passed_over.push_back(
            PassedOver{std::string(name_of(c)), kReasons[c.reason]});
      }
    }
  }
  *host_dir = std::move(dir);
  return true;
}

bool ListedBefore(std::string_view a, std::string_view b) {
  const int folded = CompareIgnoringCase(a, b);
  if (folded != 0) return folded < 0;
  return a < b;
}

int ReadDirectoryNames(int fd, const EntryFilter& wanted,
                       DirectoryNames* read, std::string* all_names,
                       const struct stat* st) {
  *read = DirectoryNames();
  if (all_names != nullptr) all_names->clear();
  int error = 0;
  off_t dir_size = 0;
  const int ranges = HashRanges(fd, st, &dir_size);
  if (ranges <= 1 ||
      !ReadInRanges(fd, ranges, dir_size, wanted, read, all_names, &error)) {
    read->entries.clear();
    if (all_names != nullptr) all_names->clear();
    error = ReadEntries(fd, wanted, kHashEnd, /*stop_at_end=*/false, read,
                        all_names);
  }
  std::string& entries = read->entries;
  if (entries.size() > UINT32_MAX) {
    *read = DirectoryNames();
    return EOVERFLOW;
  }
  // Past each type byte, a name up to its '\0'.
  size_t count = 0;
  for (size_t i = 0; i < entries.size(); i = entries.find('\0', i + 1) + 1) {
    ++count;
  }
  read->at.reserve(count);
  for (size_t i = 0; i < entries.size(); i = entries.find('\0', i + 1) + 1) {
    read->at.push_back(static_cast<uint32_t>(i + 1));
  }
  // Ranges read side by side may both see an entry at their boundary.
  const char* base = entries.data();
  std::sort(read->at.begin(), read->at.end(),
            [base](uint32_t a, uint32_t b) {
              return std::string_view(base + a) < std::string_view(base + b);
            });
  read->at.erase(std::unique(read->at.begin(), read->at.end(),
                             [base](uint32_t a, uint32_t b) {
                               return std::string_view(base + a) ==
                                      std::string_view(base + b);
                             }),
                 read->at.end());
  return error;
}

int ReadDirectory(int fd, const EntryFilter& wanted,
                  std::vector<DirectoryEntry>* entries,
                  std::string* all_names, const struct stat* st) {
  DirectoryNames read;
  const int error = ReadDirectoryNames(fd, wanted, &read, all_names, st);
  entries->clear();
  entries->reserve(read.size());
  for (size_t i = 0; i < read.size(); ++i) {
    entries->push_back(DirectoryEntry{std::string(read.Name(i)), read.Type(i)});
  }
  return error;
}

int ReadRangesOf(const std::string& host_dir) {
  const int fd = OpenPath(host_dir, kDirectoryFlags);
  if (fd < 0) return 1;
  const int ranges = HashRanges(fd);
  close(fd);
  return ranges;
}

bool ExpandWildcard(const std::string& dos_pattern, std::string* host_dir,
                    std::vector<std::string>* names,
                    std::vector<PassedOver>* passed_over) {
  std::vector<WildcardMatches> matches;
  const bool found = ExpandWildcards({dos_pattern}, host_dir, &matches);
  *names = std::move(matches[0].names);
  if (passed_over != nullptr) *passed_over = std::move(matches[0].passed_over);
  return found;
}

WildcardReads::WildcardReads(std::vector<std::string> patterns_ahead)
    : patterns_ahead_(std::move(patterns_ahead)) {}

bool WildcardReads::Expand(const std::string& dos_pattern,
                           std::string* host_dir,
                           std::vector<std::string>* names,
                           std::vector<PassedOver>* passed_over) {
  auto it = reads_.find(dos_pattern);
  if (it == reads_.end()) {
    // This pattern and those ahead in the same directory that no read
    // answers yet, in one read.
    size_t start = 0;
    const std::string dir_part = DirectoryPart(dos_pattern, &start);
    std::vector<std::string> group = {dos_pattern};
    for (const std::string& other : patterns_ahead_) {
      if (group.size() == kPatternsPerRead) break;
      if (reads_.count(other) != 0 || StartsWithDrive(other) ||
          std::find(group.begin(), group.end(), other) != group.end() ||
          DirectoryPart(other, &start) != dir_part) {
        continue;
      }
      group.push_back(other);
    }
    // Each pattern's names are moved into its read, never copied: a
    // scratch directory of 70,000 packets lists 2.2 MB of them.
    std::string dir;
    DirectoryId id;
    std::vector<WildcardMatches> matches;
    const bool found = ExpandWildcards(group, &dir, &matches, &id);
    for (size_t i = 0; i < group.size(); ++i) {
      Read& read = reads_[group[i]];
      read.found = found;
      read.host_dir = dir;
      read.dir = id;
      read.matches = std::move(matches[i]);
    }
    it = reads_.find(dos_pattern);
  }
  const Read& read = it->second;
  *host_dir = read.host_dir;
  *names = read.matches.names;
  if (passed_over != nullptr) *passed_over = read.matches.passed_over;
  return read.found;
}

void WildcardReads::ForgetDirectoryOf(const std::string& host_path) {
  if (reads_.empty()) return;
  struct stat st;
  if (StatPath(HostDirectoryOf(host_path), &st) != 0) {
    Forget();
    return;
  }
  for (auto it = reads_.begin(); it != reads_.end();) {
    const DirectoryId& dir = it->second.dir;
    if (!it->second.found || (dir.dev == st.st_dev && dir.ino == st.st_ino)) {
      it = reads_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace tintmill
