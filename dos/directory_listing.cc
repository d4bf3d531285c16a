/*
 * Lists one directory's files that match a wildcard, and reports matches left out with the reason.
 * A first pass counts names in upper case and gathers candidates, judging each by its own name and
 * kind. Only after it are the counts complete, so the twin check waits for a second pass over the
 * sorted candidates.
 */
#include "dos/directory_listing.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <tuple>
#include <utility>

#include "dos/dos_name.h"
#include "dos/host_path.h"
#include "util/ascii.h"

namespace tintmill {
namespace {

constexpr char kWorkingDirectory[] = ".";

constexpr char kNotADosName[] = "a name DOS cannot hold";
constexpr char kALink[] = "a link";
constexpr char kCaseTwin[] = "another file differs from it only in case";

// An entry the pattern matches: its upper-cased name for the order, its
// stored name, and why it is not listed (nullptr when it is).
using Candidate = std::tuple<std::string, std::string, const char*>;

}  // namespace

bool ExpandWildcard(const std::string& dos_pattern, std::string* host_dir,
                    std::vector<std::string>* names,
                    std::vector<PassedOver>* passed_over) {
  // Cleared before the first return, so a false result leaves every output empty.
  host_dir->clear();
  names->clear();
  if (passed_over != nullptr) passed_over->clear();
  if (StartsWithDrive(dos_pattern)) return false;

  // Ends one past the last separator: "temp.mpm\*.*" gives 9, so the wildcard is "*.*" and the
  // directory "temp.mpm". With no separator it reaches 0.
  size_t sep = dos_pattern.size();
  while (sep > 0 && !IsDosSeparator(dos_pattern[sep - 1])) --sep;
  const std::string wildcard = dos_pattern.substr(sep);
  std::string dir_part;
  if (sep == 0) {
    dir_part = kWorkingDirectory;
  } else if (sep == 1) {
    dir_part = dos_pattern.substr(0, 1);  // The root.
  } else {
    dir_part = dos_pattern.substr(0, sep - 1);
  }
  std::string dir;
  if (!MapDosName(dir_part, &dir)) return false;

  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return false;
  // Belongs to `d`: closedir ends it, so each fstatat must come before that.
  const int fd = dirfd(d);
  // Every entry counts for the letter-case twins, whatever its kind.
  std::map<std::string, int> upper_counts;
  std::vector<Candidate> candidates;
  while (struct dirent* entry = readdir(d)) {
    const std::string name(entry->d_name);
    if (name == "." || name == "..") continue;
    std::string upper = AsciiUpper(name);
    ++upper_counts[upper];
    if (!MatchesWildcard(wildcard, name)) continue;
    const char* reason = nullptr;
    struct stat st;
    if (!IsDosFileName(name)) {
      reason = kNotADosName;
    } else if (fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      continue;  // Gone meanwhile.
    } else if (S_ISLNK(st.st_mode)) {
      reason = kALink;
    } else if (!S_ISREG(st.st_mode)) {
      continue;  // A directory is no file to list, whatever its name.
    }
    candidates.emplace_back(std::move(upper), name, reason);
  }
  closedir(d);

  // readdir promises no order.
  std::sort(candidates.begin(), candidates.end());
  for (auto& [upper, name, reason] : candidates) {
    // "Readme.txt" and "README.TXT" both count under "README.TXT", so neither is listed. A reason
    // found earlier stays.
    if (reason == nullptr && upper_counts[upper] > 1) reason = kCaseTwin;
    if (reason == nullptr) {
      names->push_back(std::move(name));
    } else if (passed_over != nullptr) {
      // The reason points to a constant above, so it outlives this call.
      passed_over->push_back(PassedOver{std::move(name), reason});
    }
  }
  *host_dir = std::move(dir);
  return true;
}

}  // namespace tintmill
