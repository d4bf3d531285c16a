#include "dos/dos_name.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <utility>

#include "dos/host_path.h"
#include "util/ascii.h"

namespace tintmill {
namespace {

constexpr size_t kMaxBase = 8;
constexpr size_t kMaxExtension = 3;
constexpr char kIllegalChars[] = " \"*+,/:;<=>?[\\]|";
// What a character a DOS name cannot hold becomes when a member is unpacked,
// and the whole name when nothing usable is left of it.
constexpr char kReplacementChar = '_';
constexpr char kWorkingDirectory[] = ".";

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

bool IsLegalChar(char c) {
  const unsigned char u = static_cast<unsigned char>(c);
  if (u < 0x20 || u == 0x7F) return false;
  for (const char* p = kIllegalChars; *p != '\0'; ++p) {
    if (c == *p) return false;
  }
  return true;
}

bool IsLegalPart(std::string_view part, size_t max) {
  if (part.empty() || part.size() > max) return false;
  return std::all_of(part.begin(), part.end(), IsLegalChar);
}

// Splits a name where DOS does, at its first dot; without a dot the
// extension is empty.
void SplitAtFirstDot(std::string_view name, std::string_view* base,
                     std::string_view* extension) {
  const size_t dot = name.find('.');
  if (dot == std::string_view::npos) {
    *base = name;
    *extension = std::string_view();
  } else {
    *base = name.substr(0, dot);
    *extension = name.substr(dot + 1);
  }
}

// One part of a wildcard against the same part of a name: "*" takes the
// rest of the part, "?" one character, or nothing once the name's part has
// ended (as the blank padding of a DOS directory entry would match it).
bool MatchesPart(std::string_view pattern, std::string_view name) {
  size_t j = 0;
  for (size_t i = 0; i < pattern.size(); ++i) {
    const char p = pattern[i];
    if (p == '*') return true;
    if (p == '?') {
      if (j < name.size()) ++j;
      continue;
    }
    if (j >= name.size() || AsciiUpper(p) != AsciiUpper(name[j])) {
      return false;
    }
    ++j;
  }
  return j == name.size();
}

std::string SanitizedPart(std::string_view part, size_t max) {
  std::string out(part.substr(0, max));
  for (char& c : out) {
    if (c == '.' || !IsLegalChar(c)) c = kReplacementChar;
  }
  return out;
}

bool IsDriveName(const std::string& name) {
  return name.size() >= 2 && name[1] == ':' &&
         ((name[0] >= 'A' && name[0] <= 'Z') ||
          (name[0] >= 'a' && name[0] <= 'z'));
}

}  // namespace

bool IsDosFileName(std::string_view name) {
  std::string_view base;
  std::string_view extension;
  SplitAtFirstDot(name, &base, &extension);
  if (!IsLegalPart(base, kMaxBase)) return false;
  if (base.size() == name.size()) return true;  // No dot at all.
  // A second dot lands in the extension and fails there.
  return extension.find('.') == std::string_view::npos &&
         IsLegalPart(extension, kMaxExtension);
}

bool MatchesWildcard(std::string_view pattern, std::string_view name) {
  std::string_view pattern_base;
  std::string_view pattern_extension;
  std::string_view name_base;
  std::string_view name_extension;
  SplitAtFirstDot(pattern, &pattern_base, &pattern_extension);
  SplitAtFirstDot(name, &name_base, &name_extension);
  return MatchesPart(pattern_base, name_base) &&
         MatchesPart(pattern_extension, name_extension);
}

std::string UnpackedName(std::string_view stored_name) {
  size_t start = stored_name.size();
  while (start > 0 && !IsSeparator(stored_name[start - 1])) --start;
  std::string_view last = stored_name.substr(start);
  // "name." stores no extension; dropping trailing dots also turns "." and
  // ".." into nothing, which gets the replacement below.
  while (!last.empty() && last.back() == '.') last.remove_suffix(1);

  // The last dot starts the extension, so "a.b.c" keeps its "c"; a name
  // whose only dot leads (".profile") has none.
  const size_t dot = last.rfind('.');
  std::string_view base = last;
  std::string_view extension;
  if (dot != std::string_view::npos && dot > 0) {
    base = last.substr(0, dot);
    extension = last.substr(dot + 1);
  }
  std::string name = SanitizedPart(base, kMaxBase);
  if (name.empty()) name.assign(1, kReplacementChar);
  if (!extension.empty()) {
    name += '.';
    name += SanitizedPart(extension, kMaxExtension);
  }
  return name;
}

bool ExpandWildcard(const std::string& dos_pattern, std::string* host_dir,
                    std::vector<std::string>* names) {
  host_dir->clear();
  names->clear();
  if (IsDriveName(dos_pattern)) return false;

  size_t sep = dos_pattern.size();
  while (sep > 0 && !IsSeparator(dos_pattern[sep - 1])) --sep;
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
  const int fd = dirfd(d);
  // Every entry counts for the letter-case twins, whatever its kind.
  std::map<std::string, int> upper_counts;
  std::vector<std::pair<std::string, std::string>> candidates;
  while (struct dirent* entry = readdir(d)) {
    const std::string name(entry->d_name);
    if (name == "." || name == "..") continue;
    std::string upper = AsciiUpper(name);
    ++upper_counts[upper];
    if (!IsDosFileName(name) || !MatchesWildcard(wildcard, name)) continue;
    struct stat st;
    if (fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(st.st_mode)) {
      continue;
    }
    candidates.emplace_back(std::move(upper), name);
  }
  closedir(d);

  std::sort(candidates.begin(), candidates.end());
  for (auto& candidate : candidates) {
    if (upper_counts[candidate.first] == 1) {
      names->push_back(std::move(candidate.second));
    }
  }
  *host_dir = std::move(dir);
  return true;
}

}  // namespace tintmill
