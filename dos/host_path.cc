#include "dos/host_path.h"

#include <dirent.h>
#include <sys/stat.h>

#include <string_view>
#include <utility>

#include "util/ascii.h"

namespace tintmill {
namespace {

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

bool HasAsciiLetter(std::string_view s) {
  for (char c : s) {
    if (IsAsciiLetter(c)) return true;
  }
  return false;
}

// The entry of `dir` that equals `component` but for letter case, the
// smallest in byte order so that the same name always picks the same file.
bool FindIgnoringCase(const std::string& dir, std::string_view component,
                      std::string* found) {
  DIR* d = opendir(dir.empty() ? "." : dir.c_str());
  if (d == nullptr) return false;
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

}  // namespace

bool MapDosName(const std::string& dos_name, std::string* host_path) {
  if (dos_name.size() >= 2 && IsAsciiLetter(dos_name[0]) &&
      dos_name[1] == ':') {
    return false;
  }
  std::string path;
  if (!dos_name.empty() && IsSeparator(dos_name[0])) path = "/";
  // Once one component is missing nothing below it can exist, so the rest
  // is taken as given without asking the file system.
  bool lookup = true;
  std::string match;
  size_t pos = 0;
  while (pos < dos_name.size()) {
    size_t end = pos;
    while (end < dos_name.size() && !IsSeparator(dos_name[end])) ++end;
    std::string_view component(dos_name.data() + pos, end - pos);
    pos = end + 1;
    if (component.empty()) continue;

    if (!path.empty() && path.back() != '/') path += '/';
    const std::string dir = path;
    if (lookup && component != "." && component != "..") {
      path.append(component);
      struct stat st;
      if (lstat(path.c_str(), &st) != 0) {
        path.resize(dir.size());
        if (HasAsciiLetter(component) &&
            FindIgnoringCase(dir, component, &match)) {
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
  if (path.empty()) {
    path = ".";
  } else if (IsSeparator(dos_name.back()) && path.back() != '/') {
    path += '/';
  }
  *host_path = std::move(path);
  return true;
}

}  // namespace tintmill
