#ifndef TINTMILL_DOS_DIRECTORY_LISTING_H_
#define TINTMILL_DOS_DIRECTORY_LISTING_H_

#include <string>
#include <vector>

namespace tintmill {

// A file a pattern matches that a DOS listing cannot show, for its name or
// for being a link, and why, so that a log can say why a bundle stays
// where it is.
struct PassedOver {
  std::string name;  // As stored.
  const char* reason;
};

// Expands a DOS pattern ("C:\IN\*.MO?", "temp.mpm\*.*", or a plain name)
// whose wildcards stand in the last component, as a DOS disk would list
// the directory: only regular files, not links, whose names IsDosFileName
// accepts and that no other entry of the directory equals but for letter
// case. `*host_dir` is the directory's host path, `*names` the matching
// names as stored, in name order (of the upper-cased name); the files and
// links the pattern matches that are left out go to `*passed_over`, when
// given, in the same order. Returns false when the directory does not exist or the
// pattern is on a drive letter.
bool ExpandWildcard(const std::string& dos_pattern, std::string* host_dir,
                    std::vector<std::string>* names,
                    std::vector<PassedOver>* passed_over = nullptr);

}  // namespace tintmill

#endif  // TINTMILL_DOS_DIRECTORY_LISTING_H_
