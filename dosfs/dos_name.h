#ifndef TINTMILL_DOSFS_DOS_NAME_H_
#define TINTMILL_DOSFS_DOS_NAME_H_

#include <string>
#include <string_view>

namespace tintmill {

// "\" and "/" both separate the components of a DOS name.
inline bool IsDosSeparator(char c) { return c == '\\' || c == '/'; }

// A name on a drive letter ("C:\IN", "c:file"): this host has no drives.
inline bool StartsWithDrive(std::string_view name) {
  return name.size() >= 2 && name[1] == ':' &&
         ((name[0] >= 'A' && name[0] <= 'Z') ||
          (name[0] >= 'a' && name[0] <= 'z'));
}

// True when a DOS file system could hold the name: a base of 1 to 8 and an
// optional extension of 1 to 3 legal characters, no blank, none of
// " * + , / : ; < = > ? [ \ ] |, no control character.
bool IsDosFileName(std::string_view name);

// The last component of a DOS name: what follows its last separator.
inline std::string_view LastDosComponent(std::string_view name) {
  size_t start = name.size();
  while (start > 0 && !IsDosSeparator(name[start - 1])) --start;
  return name.substr(start);
}

// DOS wildcard match of a last path component ("*.mo?", "*.*"), ignoring
// the case of ASCII letters, against base and extension separately.
bool MatchesWildcard(std::string_view pattern, std::string_view name);

// A name split where DOS splits it, at its first dot, once for all the
// wildcards it is matched against.
struct SplitDosName {
  explicit SplitDosName(std::string_view name);
  std::string_view base;
  std::string_view extension;
};

// MatchesWildcard with the pattern split once, for matching many names.
class DosWildcard {
 public:
  explicit DosWildcard(std::string_view pattern);
  bool Matches(const SplitDosName& name) const;

 private:
  std::string base_;
  std::string extension_;
};

// The name a stored archive member gets when it is unpacked flat: its last
// component (split on "/" and "\"), characters a DOS name cannot hold made
// "_", base and extension cut to 8 and 3 characters. The last dot starts the
// extension ("a.b.c" gives "a_b.c", ".profile" gives "_profile"); a name with
// nothing left becomes "_". The result is always a DOS name.
std::string UnpackedName(std::string_view stored_name);

}  // namespace tintmill

#endif  // TINTMILL_DOSFS_DOS_NAME_H_
