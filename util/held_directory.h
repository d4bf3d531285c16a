#ifndef TINTMILL_UTIL_HELD_DIRECTORY_H_
#define TINTMILL_UTIL_HELD_DIRECTORY_H_

#include <sys/stat.h>

#include <string>

namespace tintmill {

// The inbound directory, held open for the whole run. Whoever owns the
// directory above it may swap it for a link to anywhere at any moment, so
// after it was opened its path means nothing: every host path below it is
// looked up from the held descriptor instead (openat, unlinkat, renameat2
// on the rest of the path), and the swap changes nothing for the run.
//
// Held once, before any thread of the run starts, and never let go: the
// process ends with it open.
void HoldDirectory(const std::string& host_dir, int fd);

// The held directory's host path, empty when none is held, and its
// descriptor, -1 then.
const std::string& HeldDirectoryPath();
int HeldDirectoryFd();
// What the held directory was when it was opened.
const struct stat& HeldDirectoryStat();

// A host path as a directory descriptor and a name to use with it: below
// the held directory, its descriptor and the rest of the path ("." for the
// directory itself); anywhere else, AT_FDCWD and the path as it is. `name`
// points into `host_path`, or at a constant.
struct PathAt {
  int dir;
  const char* name;
};
PathAt At(const std::string& host_path);

// Whether `host_path` lies below the held directory (or is it).
bool InHeldDirectory(const std::string& host_path);
// Whether `host_path` is the held directory itself, as it was held: a
// directory, on the device HeldDirectoryStat gives, for the whole run,
// whatever becomes of its path.
bool IsHeldDirectory(const std::string& host_path);

}  // namespace tintmill

#endif  // TINTMILL_UTIL_HELD_DIRECTORY_H_
