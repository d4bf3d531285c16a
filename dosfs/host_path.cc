#include "dosfs/host_path.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "dosfs/directory_listing.h"
#include "dosfs/dos_name.h"
#include "util/ascii.h"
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

// The entry of `dir` that equals `component` but for letter case, the
// smallest in byte order so that the same name always picks the same file.
// A name of few letters is looked for as each of its case variants, which
// costs the same in a directory of any size: a bundle's name, missing
// while its new archive is made, in an inbound of many thousand files.
bool FindIgnoringCase(const std::string& dir, std::string_view component,
                      std::string* found) {
  const std::string dir_path = dir.empty() ? "." : dir;
  const int letters = static_cast<int>(
      std::count_if(component.begin(), component.end(), IsAsciiLetter));
  if (letters <= kMostLettersToVary) {
    const uint64_t variants = uint64_t{1} << letters;
    struct stat st;
    if (variants <= kFewVariants ||
        (StatPath(dir_path, &st) == 0 &&
         static_cast<uint64_t>(st.st_size) / kDirectoryBytesPerVariant >=
             variants)) {
      return FindCaseVariant(dir, component, found);
    }
  }
  Fd fd(OpenPath(dir_path, kDirectoryFlags));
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

bool Exists(const std::string& path) {
  struct stat st;
  return LstatPath(path, &st) == 0;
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

enum class LastComponent { kAnyCase, kAsGivenUnlessDos };

bool Map(const std::string& dos_name, LastComponent last,
         std::string* host_path) {
  if (StartsWithDrive(dos_name)) return false;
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
      path.append(component);
      if (!Exists(path)) {
        path.resize(dir.size());
        if (any_case && FindIgnoringCase(dir, component, &match)) {
          path += match;
        } else {
          path.append(component);
          lookup = false;
        }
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

bool MapDosFileName(const std::string& dos_name, std::string* host_path) {
  return Map(dos_name, LastComponent::kAsGivenUnlessDos, host_path);
}

}  // namespace tintmill
