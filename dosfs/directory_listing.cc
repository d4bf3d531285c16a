#include "dosfs/directory_listing.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <string_view>
#include <utility>

#include "dosfs/dos_name.h"
#include "dosfs/host_path.h"
#include "util/ascii.h"

namespace tintmill {
namespace {

constexpr char kWorkingDirectory[] = ".";

constexpr char kNotADosName[] = "a name DOS cannot hold";
constexpr char kALink[] = "a link";
constexpr char kCaseTwin[] = "another file differs from it only in case";

// One read answers at most this many patterns (bits of a mask).
constexpr size_t kPatternsPerRead = 64;

// An entry a pattern matches. Every one counts for the letter-case twins,
// whatever its kind, but only files and links are shown or passed over.
struct Candidate {
  std::string name;              // As stored.
  const char* reason = nullptr;  // Why it is not listed; nullptr when it is.
  bool shown = true;             // false for a directory, or one gone.
  uint64_t patterns = 0;         // The patterns it matches, a bit each.
};

// Name order of the upper-cased names, stored bytes after that, so that
// entries equal but for case stand side by side.
bool InNameOrder(const Candidate& a, const Candidate& b) {
  const size_t n = std::min(a.name.size(), b.name.size());
  for (size_t i = 0; i < n; ++i) {
    const unsigned char x = static_cast<unsigned char>(AsciiUpper(a.name[i]));
    const unsigned char y = static_cast<unsigned char>(AsciiUpper(b.name[i]));
    if (x != y) return x < y;
  }
  if (a.name.size() != b.name.size()) return a.name.size() < b.name.size();
  return a.name < b.name;
}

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

  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return false;
  const int fd = dirfd(d);
  if (id != nullptr) {
    struct stat st;
    *id =
        fstat(fd, &st) == 0 ? DirectoryId{st.st_dev, st.st_ino} : DirectoryId{};
  }
  // Only what a pattern matches is looked at further: the twins of such a
  // name, equal to it but for case, match it too. A deque grows by pieces,
  // never holding two copies of a directory of many thousand files.
  std::deque<Candidate> candidates;
  while (struct dirent* entry = readdir(d)) {
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    const SplitDosName split(name);
    uint64_t which = 0;
    for (size_t i = 0; i < wildcards.size(); ++i) {
      if (wildcards[i].Matches(split)) which |= uint64_t{1} << i;
    }
    if (which == 0) continue;
    Candidate candidate;
    candidate.name.assign(name);
    candidate.patterns = which;
    struct stat st;
    if (!IsDosFileName(name)) {
      candidate.reason = kNotADosName;
    } else if (fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      candidate.shown = false;  // Gone meanwhile.
    } else if (S_ISLNK(st.st_mode)) {
      candidate.reason = kALink;
    } else if (!S_ISREG(st.st_mode)) {
      candidate.shown = false;  // A directory is no file to list.
    }
    candidates.push_back(std::move(candidate));
  }
  closedir(d);

  std::sort(candidates.begin(), candidates.end(), InNameOrder);
  std::vector<size_t> shown(dos_patterns.size(), 0);
  for (size_t i = 0; i < candidates.size(); ++i) {
    Candidate& c = candidates[i];
    if (!c.shown) continue;
    if (c.reason == nullptr &&
        ((i > 0 && EqualsIgnoringCase(candidates[i - 1].name, c.name)) ||
         (i + 1 < candidates.size() &&
          EqualsIgnoringCase(candidates[i + 1].name, c.name)))) {
      c.reason = kCaseTwin;
    }
    for (size_t p = 0; c.reason == nullptr && p < dos_patterns.size(); ++p) {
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
      if (c.reason == nullptr) {
        m.names.push_back(c.name);
      } else {
        m.passed_over.push_back(PassedOver{c.name, c.reason});
      }
    }
  }
  *host_dir = std::move(dir);
  return true;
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
    Read read;
    std::vector<WildcardMatches> matches;
    read.found = ExpandWildcards(group, &read.host_dir, &matches, &read.dir);
    for (size_t i = 0; i < group.size(); ++i) {
      read.matches = std::move(matches[i]);
      reads_[group[i]] = read;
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
  if (stat(HostDirectoryOf(host_path).c_str(), &st) != 0) {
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
