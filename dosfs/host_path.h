#ifndef TINTMILL_DOSFS_HOST_PATH_H_
#define TINTMILL_DOSFS_HOST_PATH_H_

#include <sys/stat.h>
#include <time.h>

#include <cstdint>
#include <mutex>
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

// Whether MapDosName maps the name at all, which only its drive decides:
// nothing is looked up.
bool MapsToHost(const std::string& dos_name);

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

// What the DOS-name layer knows of a directory: the names it held when it
// was last read, with every change the run has made since. A directory of
// the run's own (below the working directory, which the run holds locked,
// and open to no one but its owner and root) is read once and then kept
// true by the run's changes alone, so that a name there is found, or known
// free, without a system call. Any other directory (the inbound, which
// the mailer writes) is trusted only while its times (st_mtim, st_ctim)
// are those seen last, on a file system whose times move with every
// change of a name, and only once the clock has moved past them, so that
// a change in the same tick cannot hide; the run's own changes there are
// noted with the times they leave. When in doubt, the directory is read
// again; a name that exists is never taken for a free one on the layer's
// word, but for a change by someone else at the very moment of the run's
// own, which a lookup could not have seen either.
//
// The run tells the layer of every name it makes, removes or renames:
//   NameChange change(NameChange::kMade, host_path);
//   ... the system call ...
//   change.Done(made);
// From its making to Done, or to its end, no other lookup or change of
// the layer's runs, so that the times seen before and after are the
// change's own; the call between may not map a DOS name.
class NameChange {
 public:
  enum Kind {
    kMade,     // a file or directory at `path`
    kRemoved,  // the file at `path`, or a directory with all it held
    kRenamed,  // `path` to `to`
  };
  NameChange(Kind kind, const std::string& path, const std::string& to = "");
  ~NameChange();
  NameChange(const NameChange&) = delete;
  NameChange& operator=(const NameChange&) = delete;

  // `changed`: the call made the change (false when it failed).
  void Done(bool changed);

 private:
  Kind kind_;
  std::string path_;
  std::string to_;
  bool done_ = false;
  std::unique_lock<std::mutex> lock_;
};

// While one is alive on a thread, a directory of another's that the
// thread's lookups or NameChange found as it was seen last is not looked
// at again there until the run changes a name. For the lookups of one
// step and its NameChange, made one after another with no other call
// between them: a second look a moment after the first could only see a
// change that might as well come just after it.
class LookingOnce {
 public:
  LookingOnce();
  ~LookingOnce();
  LookingOnce(const LookingOnce&) = delete;
  LookingOnce& operator=(const LookingOnce&) = delete;
};

// Everything known of every directory is forgotten: a program this one
// does not see into (COMSPEC's interpreter) may have changed any of them.
void ForgetAllDirectories();

// Whatever is known of the directory `host_dir` is forgotten: it was
// changed in ways not told one by one (pkunzip's members).
void ForgetDirectory(const std::string& host_dir);

// The start of a read of a directory's names, taken just before it on the
// descriptor read: what the directory was, and when.
struct NamesReadStart {
  bool ok = false;
  bool keeps_times = false;
  struct stat st {};
  struct timespec clock {};
  uint64_t generation = 0;
};
NamesReadStart StartNamesRead(int fd);

// The names a read from `start` found in `host_dir` (as MapDosName gives
// it), each followed by a '\0', in any order: the layer keeps them when
// the rules above let it.
void RememberNames(const std::string& host_dir, const NamesReadStart& start,
                   const std::string& names);

// How many directories the layer has read to learn their names, in this
// process: what a test sees of it.
uint64_t DirectoriesReadForNames();

// The directory a host path lives in ("." for a bare name, "/" for one at
// the root); separators at its end do not count.
std::string HostDirectoryOf(const std::string& host_path);

}  // namespace tintmill

#endif  // TINTMILL_DOSFS_HOST_PATH_H_
