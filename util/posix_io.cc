/*
 * Wraps descriptor ownership, whole reads and writes, guarded opens, attribute copying and renames
 * that refuse a taken name. Functions that take a host path first pass it through At, so a path
 * below the held directory is resolved from its descriptor once HoldDirectory has run. Failures
 * come back either as -1 or false with errno set, or as the errno value itself, with 0 for
 * success.
 */
#include "util/posix_io.h"

#include <fcntl.h>
#include <sched.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "util/held_directory.h"

namespace tintmill {

Fd& Fd::operator=(Fd&& other) noexcept {
  // Moving onto itself would otherwise close the descriptor it is meant to keep.
  if (this != &other) {
    Reset();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

void Fd::Reset() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

int Fd::Close() {
  const int result = close(fd_);
  // Forgotten even when close failed, so the destructor does not close the number again.
  fd_ = -1;
  return result;
}

int Fd::Release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

bool WriteAll(int fd, const void* data, size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    const ssize_t wrote = write(fd, p, n);
    if (wrote < 0) {
      // Interrupted before any byte went out, so the same range is tried again.
      if (errno == EINTR) continue;
      return false;
    }
    p += wrote;
    n -= static_cast<size_t>(wrote);
  }
  return true;
}

ssize_t ReadFullAt(int fd, void* data, size_t n, uint64_t offset) {
  char* p = static_cast<char*>(data);
  size_t got = 0;
  while (got < n) {
    const ssize_t r =
        pread(fd, p + got, n - got, static_cast<off_t>(offset + got));
    if (r < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return static_cast<ssize_t>(got);
}

namespace {

int OpenRegular(int dir_fd, const char* name, int access, struct stat* st) {
  int fd;
  do {
    // O_NONBLOCK keeps the open of a FIFO from waiting for a writer, and O_NOCTTY keeps a terminal
    // from becoming the controlling one; the file type check below then rejects both.
    fd = openat(dir_fd, name,
                access | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return -1;
  if (fstat(fd, st) != 0 || !S_ISREG(st->st_mode)) {
    const int err = S_ISREG(st->st_mode) ? errno : EINVAL;
    close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

}  // namespace

int OpenRegularNoFollowAt(int dir_fd, const char* name, struct stat* st) {
  return OpenRegular(dir_fd, name, O_RDONLY, st);
}

int OpenRegularNoFollow(const std::string& path, struct stat* st) {
  const PathAt at = At(path);
  return OpenRegular(at.dir, at.name, O_RDONLY, st);
}

int OpenRegularNoFollowToWrite(const std::string& path, struct stat* st) {
  const PathAt at = At(path);
  // Neither O_CREAT nor O_TRUNC: the file must exist, and its content stays.
  return OpenRegular(at.dir, at.name, O_RDWR, st);
}

bool KeepsNoAttribute(int err) {
  return err == EPERM || err == ENOSYS || err == EOPNOTSUPP;
}

int GiveAttributesTo(int fd, const struct stat& original) {
  // Owner and group first: a change of owner may clear mode bits.
  if (fchown(fd, original.st_uid, original.st_gid) != 0) {
    const int err = errno;
    if (!KeepsNoAttribute(err)) return err;
    // An ordinary owner may still give the file to a group it belongs to; -1 leaves the owner as
    // it is.
    if (err == EPERM &&
        fchown(fd, static_cast<uid_t>(-1), original.st_gid) != 0 &&
        !KeepsNoAttribute(errno)) {
      return errno;
    }
  }
  if (fchmod(fd, original.st_mode & 0777 & ~S_ISUID & ~S_ISGID) != 0 &&
      !KeepsNoAttribute(errno)) {
    return errno;
  }
  const struct timespec times[2] = {{0, UTIME_OMIT}, original.st_mtim};
  if (futimens(fd, times) != 0 && !KeepsNoAttribute(errno)) return errno;
  return 0;
}

namespace {

// A file system that cannot make hard links says so in one of these.
bool LacksHardLinks(int err) {
  return err == EPERM || err == ENOSYS || err == EOPNOTSUPP || err == EINVAL;
}

}  // namespace

// The name is claimed by a file of our own, made exclusively, which the
// rename then replaces; nobody else's file can stand there by then.
int RenameOverClaim(const std::string& from_path, const std::string& to_path) {
  const PathAt from = At(from_path);
  const PathAt to = At(to_path);
  const int claim = openat(to.dir, to.name,
                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW |
                               O_NONBLOCK | O_CLOEXEC,
                           0600);
  if (claim < 0) return errno;
  close(claim);
  if (renameat(from.dir, from.name, to.dir, to.name) != 0) {
    // Saved before unlinkat can overwrite it; the empty claim is removed so that the name is free
    // again.
    const int err = errno;
    unlinkat(to.dir, to.name, 0);
    return err;
  }
  return 0;
}

int RenameByLink(const std::string& from_path, const std::string& to_path) {
  const PathAt from = At(from_path);
  const PathAt to = At(to_path);
  if (linkat(from.dir, from.name, to.dir, to.name, 0) != 0) return errno;
  // The new name stands; an old name that will not go is reported, and
  // the file then stands under both.
  return unlinkat(from.dir, from.name, 0) == 0 ? 0 : errno;
}

int RenameNoReplace(const std::string& from_path, const std::string& to_path) {
  const PathAt from = At(from_path);
  const PathAt to = At(to_path);
  if (renameat2(from.dir, from.name, to.dir, to.name, RENAME_NOREPLACE) == 0) {
    return 0;
  }
  const int err = errno;
  // Only these are taken to mean that the flag is not supported; EEXIST, for one, is the final
  // answer.
  if (err != EINVAL && err != ENOSYS && err != EOPNOTSUPP) return err;
  const int link_err = RenameByLink(from_path, to_path);
  // Success (0) and EEXIST also end here; only an errno in that list leads on to the claim.
  if (!LacksHardLinks(link_err)) return link_err;
  return RenameOverClaim(from_path, to_path);
}

int StatPath(const std::string& path, struct stat* st) {
  const PathAt at = At(path);
  return fstatat(at.dir, at.name, st, 0);
}

int LstatPath(const std::string& path, struct stat* st) {
  const PathAt at = At(path);
  return fstatat(at.dir, at.name, st, AT_SYMLINK_NOFOLLOW);
}

int OpenPath(const std::string& path, int flags, mode_t mode) {
  const PathAt at = At(path);
  int fd;
  do {
    fd = openat(at.dir, at.name, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

int RemoveFile(const std::string& path) {
  const PathAt at = At(path);
  return unlinkat(at.dir, at.name, 0) == 0 ? 0 : errno;
}

bool UmaskTakesOwnerBits() {
  static const bool takes = [] {
    // umask can only be read by setting it, so the old mask goes back at once.
    const mode_t mask = umask(0);
    umask(mask);
    // A mask of 0277 & 0700 leaves 0200, so owner bits are taken; 0077 leaves 0.
    return (mask & S_IRWXU) != 0;
  }();
  return takes;
}

int KeepPrivateMode(int fd, mode_t mode) {
  if (!UmaskTakesOwnerBits()) return 0;
  // fchmod is not subject to the umask.
  return fchmod(fd, mode) == 0 ? 0 : errno;
}

int UsableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // Counts the cores of the affinity mask, which taskset or a cpuset may have narrowed below those
  // online.
  if (sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set);
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<int>(online) : 1;
}

}  // namespace tintmill
