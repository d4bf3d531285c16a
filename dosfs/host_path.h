#ifndef TINTMILL_DOSFS_HOST_PATH_H_
#define TINTMILL_DOSFS_HOST_PATH_H_

#include <string>

namespace tintmill {

// Turns a DOS name into the host path it stands for. "\" and "/" both
// separate components; a leading separator starts at the host's root.
// Each existing component is found as a case-insensitive file system would:
// the exact name first, otherwise the entry that equals it but for the case
// of ASCII letters (the first such in byte order, when several do). The
// components that do not exist are kept as given, so a new file is created
// with the letters the program wrote. "." and ".." keep their host meaning,
// doubled separators count as one, a trailing separator is kept (the name
// must then be a directory) and a name without components is the working
// directory, ".".
//
// Returns false when the name starts with a drive letter ("C:"): this host
// has no drives, so nothing exists there.
//
// A run maps the same absolute directory (the inbound directory) for every
// file it touches there, so the host path of an absolute name's directory
// part is remembered for the rest of the process, and used while it is a
// directory.
bool MapDosName(const std::string& dos_name, std::string* host_path);

// From now on the DOS directory `dos_dir` (as it stands before the
// separator of a name in it, absolute or relative) is `host_dir`, whatever
// the path's components are made to stand for later: the directory the
// run holds open (util/held_directory.h), whose paths are then looked up
// from its descriptor.
void PinDirectory(const std::string& dos_dir, const std::string& host_dir);

// The same for the name of a file, whose last component is taken as given
// when a DOS disk could not hold it ("X.MO0.tintmill-backup"): no DOS
// program can have made a twin of it that differs in case, and the
// program's own work names are of that kind, so looking for one would only
// cost a search of the directory.
bool MapDosFileName(const std::string& dos_name, std::string* host_path);

// The directory a host path lives in ("." for a bare name, "/" for one at
// the root); separators at its end do not count.
std::string HostDirectoryOf(const std::string& host_path);

}  // namespace tintmill

#endif  // TINTMILL_DOSFS_HOST_PATH_H_
