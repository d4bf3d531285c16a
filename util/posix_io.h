#ifndef TINTMILL_UTIL_POSIX_IO_H_
#define TINTMILL_UTIL_POSIX_IO_H_

// The POSIX helpers the host layer and the console share: an owner of a
// descriptor, and whole reads and writes that ride out EINTR and short
// transfers.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace tintmill {

// Closes a descriptor when it goes out of scope. A close is never retried:
// Linux releases the descriptor even when close fails with EINTR, and a
// retry could close one that another open has just got.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { Reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Fd& operator=(Fd&& other) noexcept;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void Reset();
  // Closes now and says whether the close went well: 0, or -1 with errno.
  int Close();
  // Gives the descriptor up to another owner.
  int Release();

 private:
  int fd_;
};

// write() until all is written; false with errno set when it fails.
bool WriteAll(int fd, const void* data, size_t n);

// pread() until `n` bytes are in or the file ends; the count read, or -1
// with errno set.
ssize_t ReadFullAt(int fd, void* data, size_t n, uint64_t offset);

// Opens a file for reading as a stranger may have left it: never through a
// link, never waiting on a FIFO or a device put in its place (the open does
// not block, and the descriptor is refused unless it is a regular file). On
// success `*st` describes what was opened. -1 with errno on failure: ELOOP
// for a link, EINVAL for anything but a regular file. A path below the
// held directory (util/held_directory.h) is looked up from it, here and in
// the renames below.
int OpenRegularNoFollow(const std::string& path, struct stat* st);
// The same below the directory `dir_fd`.
int OpenRegularNoFollowAt(int dir_fd, const char* name, struct stat* st);
// The same for reading and writing.
int OpenRegularNoFollowToWrite(const std::string& path, struct stat* st);

// Whether a failed fchown, fchmod or futimens means only that there is
// nothing to give: the process may not (EPERM), or the file system keeps
// no owners, modes or times (FAT through FUSE says ENOSYS or EPERM).
bool KeepsNoAttribute(int err);

// Gives the file open as `fd` the permission bits, group, owner and
// modification time that `original` describes, as far as the process may:
// an owner or group it may not give (EPERM) stays as it is, and the bits
// are still given, so that private mail stays private. What the file
// system cannot keep (KeepsNoAttribute) is passed over, so a file that is
// to be given them is best made readable by its owner alone. The
// set-user-ID and set-group-ID bits are never given. 0, or the errno of
// the failure.
int GiveAttributesTo(int fd, const struct stat& original);

// Moves `from` to `to` only if `to` is free; 0, or the errno (EEXIST when
// `to` is taken). renameat2 with RENAME_NOREPLACE does it in one step;
// where the file system lacks the flag, a hard link refuses a taken name
// just as well; where it has no hard links either (FAT), an exclusive
// create claims the name and the rename then replaces only that claim of
// our own. That last way gives up one thing: a writer that renames into
// the name in that moment, without looking first, is replaced.
int RenameNoReplace(const std::string& from, const std::string& to);
// Its two fallbacks on their own, which a file system such as this host's
// never makes it take.
int RenameByLink(const std::string& from, const std::string& to);
int RenameOverClaim(const std::string& from, const std::string& to);

// stat, lstat and open of a host path, looked up from the held directory
// when below it; as the calls they stand for, -1 with errno on failure.
int StatPath(const std::string& path, struct stat* st);
int LstatPath(const std::string& path, struct stat* st);
int OpenPath(const std::string& path, int flags, mode_t mode = 0);

// Removes the file at `path` (from the held directory when below it); 0
// or the errno.
int RemoveFile(const std::string& path);

// What a run makes in its working directory is its owner's alone: the
// work files and the scratch directory are created with these, which a
// umask can only narrow.
inline constexpr mode_t kPrivateFileMode = 0600;
inline constexpr mode_t kPrivateDirectoryMode = 0700;

// Whether the process's umask takes any of the owner's bits (0277 would
// leave a work file its owner cannot write). Read on the first call only,
// for reading it sets it for a moment: the first call must come while the
// process has a single thread.
bool UmaskTakesOwnerBits();
// Gives the file or directory just made as `fd` with `mode` that mode
// after all, when the umask took owner bits from it; 0, or the errno.
int KeepPrivateMode(int fd, mode_t mode);

// The cores this process may run on, at least 1.
int UsableCores();

}  // namespace tintmill

#endif  // TINTMILL_UTIL_POSIX_IO_H_
