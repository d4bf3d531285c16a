#include "dos/disk_env.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dos/archiver.h"
#include "dos/host_path.h"
#include "dos/interpreter.h"

extern char** environ;

namespace tintmill {
namespace {

constexpr char kComspecVariable[] = "COMSPEC";
constexpr char kComspecSwitch[] = "/C";
constexpr size_t kWriteBufferSize = 64 * 1024;

constexpr char kOpenOp[] = "open";
constexpr char kCreateOp[] = "create";
constexpr char kReadOp[] = "read";
constexpr char kWriteOp[] = "write";
constexpr char kSyncOp[] = "sync";
constexpr char kCloseOp[] = "close";
constexpr char kDeleteOp[] = "delete";
constexpr char kRenameOp[] = "rename";
constexpr char kRemoveOp[] = "remove";
constexpr char kListOp[] = "list";
constexpr char kStartComspecPlace[] = "start COMSPEC";
constexpr char kWaitComspecPlace[] = "wait COMSPEC";
constexpr char kStartInterpreterPlace[] = "start interpreter";
constexpr char kWaitInterpreterPlace[] = "wait interpreter";
constexpr char kLockPlace[] = "lock working directory";

std::string Place(const char* op, const std::string& name) {
  return std::string(op) + " " + name;
}

// The directory a host path lives in, for telling a missing file from a
// missing directory on the way to it.
std::string ParentOf(const std::string& host_path) {
  size_t end = host_path.size();
  while (end > 1 && host_path[end - 1] == '/') --end;
  const size_t slash = host_path.rfind('/', end - 1);
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return host_path.substr(0, slash);
}

bool IsDirectory(const std::string& host_path) {
  struct stat st;
  return stat(host_path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A failed call on one file. DOS says "Path not found" when a directory on
// the way is missing and "File not found" only when the file itself is.
Status FileError(int err, const char* op, const std::string& name,
                 const std::string& host_path) {
  if (err == ENOENT && !IsDirectory(ParentOf(host_path))) {
    return Status::Error(ErrorKind::kPathNotFound, Place(op, name));
  }
  return Status::FromErrno(err, Place(op, name));
}

// A name on a drive letter: this host has no drives.
Status NoSuchDrive(const char* op, const std::string& name) {
  return Status::Error(ErrorKind::kPathNotFound, Place(op, name));
}

// Never retried: Linux releases the descriptor even when close fails with
// EINTR, and a retry could close one that another open has just got.
int CloseFd(int fd) { return close(fd); }

class PosixSequentialFile final : public SequentialFile {
 public:
  PosixSequentialFile(int fd, std::string name)
      : fd_(fd), name_(std::move(name)) {}
  ~PosixSequentialFile() override { CloseFd(fd_); }

  Status Read(char* buf, size_t n, size_t* got) override {
    *got = 0;
    for (;;) {
      const ssize_t r = read(fd_, buf, n);
      if (r >= 0) {
        *got = static_cast<size_t>(r);
        return Status::Ok();
      }
      if (errno != EINTR) {
        return Status::FromErrno(errno, Place(kReadOp, name_));
      }
    }
  }

 private:
  const int fd_;
  const std::string name_;
};

class PosixWritableFile final : public WritableFile {
 public:
  PosixWritableFile(int fd, std::string name)
      : fd_(fd), name_(std::move(name)) {
    buffer_.reserve(kWriteBufferSize);
  }
  ~PosixWritableFile() override {
    if (fd_ >= 0) Close();
  }

  Status Append(std::string_view data) override {
    if (fd_ < 0) return Status::FromErrno(EBADF, Place(kWriteOp, name_));
    if (buffer_.size() + data.size() <= kWriteBufferSize) {
      buffer_.append(data);
      return Status::Ok();
    }
    Status s = Flush();
    if (!s.ok()) return s;
    if (data.size() < kWriteBufferSize) {
      buffer_.append(data);
      return Status::Ok();
    }
    return WriteAll(data);
  }

  Status Sync() override {
    if (fd_ < 0) return Status::FromErrno(EBADF, Place(kSyncOp, name_));
    Status s = Flush();
    if (!s.ok()) return s;
    if (fsync(fd_) != 0) return Status::FromErrno(errno, Place(kSyncOp, name_));
    return Status::Ok();
  }

  Status Close() override {
    if (fd_ < 0) return Status::FromErrno(EBADF, Place(kCloseOp, name_));
    Status s = Flush();
    const int fd = fd_;
    fd_ = -1;
    if (CloseFd(fd) != 0 && s.ok()) {
      s = Status::FromErrno(errno, Place(kCloseOp, name_));
    }
    return s;
  }

 private:
  Status Flush() {
    Status s = WriteAll(buffer_);
    buffer_.clear();
    return s;
  }

  Status WriteAll(std::string_view data) {
    while (!data.empty()) {
      const ssize_t w = write(fd_, data.data(), data.size());
      if (w < 0) {
        if (errno == EINTR) continue;
        return Status::FromErrno(errno, Place(kWriteOp, name_));
      }
      data.remove_prefix(static_cast<size_t>(w));
    }
    return Status::Ok();
  }

  int fd_;
  const std::string name_;
  std::string buffer_;
};

// Removes `name` in the directory `dir_fd` and, for a directory, all below
// it. Links are removed, never followed: a tree may hold a link to a place
// the program must not touch. Returns 0 or an errno.
int RemoveEntryAt(int dir_fd, const char* name) {
  struct stat st;
  if (fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  if (!S_ISDIR(st.st_mode)) {
    if (unlinkat(dir_fd, name, 0) != 0 && errno != ENOENT) return errno;
    return 0;
  }
  const int fd =
      openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno;
  DIR* dir = fdopendir(fd);
  if (dir == nullptr) {
    const int err = errno;
    CloseFd(fd);
    return err;
  }
  // Read the whole directory before removing from it: unlinking while
  // reading may make readdir skip entries.
  std::vector<std::string> children;
  errno = 0;
  while (struct dirent* entry = readdir(dir)) {
    const std::string_view child(entry->d_name);
    if (child != "." && child != "..") children.emplace_back(child);
  }
  int err = errno;
  for (const std::string& child : children) {
    if (err != 0) break;
    err = RemoveEntryAt(fd, child.c_str());
  }
  closedir(dir);
  if (err != 0) return err;
  if (unlinkat(dir_fd, name, AT_REMOVEDIR) != 0 && errno != ENOENT) {
    return errno;
  }
  return 0;
}

Status WaitFor(pid_t pid, const char* place) {
  int wstatus;
  while (waitpid(pid, &wstatus, 0) < 0) {
    if (errno != EINTR) return Status::FromErrno(errno, place);
  }
  return Status::Ok();
}

class DiskEnv final : public Env {
 public:
  ~DiskEnv() override {
    if (lock_fd_ >= 0) CloseFd(lock_fd_);
  }

  Status NewSequentialFile(const std::string& name,
                           std::unique_ptr<SequentialFile>* file,
                           uint64_t* size) override {
    std::string path;
    if (!MapDosName(name, &path)) return NoSuchDrive(kOpenOp, name);
    int fd;
    do {
      fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return FileError(errno, kOpenOp, name, path);
    struct stat st;
    if (fstat(fd, &st) != 0) {
      const int err = errno;
      CloseFd(fd);
      return Status::FromErrno(err, Place(kOpenOp, name));
    }
    if (S_ISDIR(st.st_mode)) {
      CloseFd(fd);
      return Status::FromErrno(EISDIR, Place(kOpenOp, name));
    }
    *size = static_cast<uint64_t>(st.st_size);
    *file = std::make_unique<PosixSequentialFile>(fd, name);
    return Status::Ok();
  }

  Status NewWritableFile(const std::string& name,
                         std::unique_ptr<WritableFile>* file) override {
    std::string path;
    if (!MapDosName(name, &path)) return NoSuchDrive(kCreateOp, name);
    int fd;
    do {
      fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return FileError(errno, kCreateOp, name, path);
    *file = std::make_unique<PosixWritableFile>(fd, name);
    return Status::Ok();
  }

  bool FileExists(const std::string& name) override {
    std::string path;
    struct stat st;
    return MapDosName(name, &path) && stat(path.c_str(), &st) == 0 &&
           S_ISREG(st.st_mode);
  }

  bool DirectoryExists(const std::string& name) override {
    std::string path;
    return MapDosName(name, &path) && IsDirectory(path);
  }

  Status DeleteFile(const std::string& name) override {
    std::string path;
    if (!MapDosName(name, &path)) return NoSuchDrive(kDeleteOp, name);
    if (unlink(path.c_str()) != 0) {
      return FileError(errno, kDeleteOp, name, path);
    }
    return Status::Ok();
  }

  Status RenameFile(const std::string& from, const std::string& to) override {
    std::string from_path;
    std::string to_path;
    if (!MapDosName(from, &from_path) || !MapDosName(to, &to_path)) {
      return NoSuchDrive(kRenameOp, from);
    }
    if (rename(from_path.c_str(), to_path.c_str()) != 0) {
      const int err = errno;
      // Either side's directory may be the one missing.
      if (err == ENOENT && !IsDirectory(ParentOf(to_path))) {
        return Status::Error(ErrorKind::kPathNotFound, Place(kRenameOp, from));
      }
      return FileError(err, kRenameOp, from, from_path);
    }
    // The new directory entry is on the disk only once its directory is.
    const int dir_fd =
        open(ParentOf(to_path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0) return Status::FromErrno(errno, Place(kRenameOp, from));
    Status s;
    if (fsync(dir_fd) != 0) {
      s = Status::FromErrno(errno, Place(kRenameOp, from));
    }
    CloseFd(dir_fd);
    return s;
  }

  Status RemoveTree(const std::string& name) override {
    std::string path;
    // Nothing exists on a drive, so there is nothing to remove.
    if (!MapDosName(name, &path)) return Status::Ok();
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) return Status::Ok();
      return Status::FromErrno(errno, Place(kRemoveOp, name));
    }
    const int err = RemoveEntryAt(AT_FDCWD, path.c_str());
    if (err != 0) return Status::FromErrno(err, Place(kRemoveOp, name));
    return Status::Ok();
  }

  Status ListDirectory(const std::string& dir,
                       std::vector<std::string>* names) override {
    names->clear();
    std::string path;
    if (!MapDosName(dir, &path)) return NoSuchDrive(kListOp, dir);
    DIR* d = opendir(path.c_str());
    if (d == nullptr) {
      // A directory that is not there is a missing path, not a missing file.
      const int err = errno;
      if (err == ENOENT) {
        return Status::Error(ErrorKind::kPathNotFound, Place(kListOp, dir));
      }
      return Status::FromErrno(err, Place(kListOp, dir));
    }
    const int fd = dirfd(d);
    errno = 0;
    while (struct dirent* entry = readdir(d)) {
      bool regular = entry->d_type == DT_REG;
      if (entry->d_type == DT_UNKNOWN) {
        struct stat st;
        regular = fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                  S_ISREG(st.st_mode);
      }
      if (regular) names->emplace_back(entry->d_name);
      errno = 0;
    }
    const int err = errno;
    closedir(d);
    if (err != 0) {
      names->clear();
      return Status::FromErrno(err, Place(kListOp, dir));
    }
    std::sort(names->begin(), names->end());
    return Status::Ok();
  }

  Status ListArchive(const std::string& archive,
                     std::vector<ArchiveEntry>* entries) override {
    std::string path;
    if (!MapDosName(archive, &path)) return NoSuchDrive(kOpenOp, archive);
    return ListZipEntries(path, entries);
  }

  Status OpenArchiveEntry(const std::string& archive, size_t index,
                          std::unique_ptr<SequentialFile>* file) override {
    std::string path;
    if (!MapDosName(archive, &path)) return NoSuchDrive(kOpenOp, archive);
    return OpenZipEntry(path, index, file);
  }

  Status RunCommandInterpreter(const std::string& script) override {
    const char* comspec = getenv(kComspecVariable);
    if (comspec != nullptr && *comspec != '\0') {
      return RunComspec(comspec, script);
    }
    // Whatever the parent has buffered must not be written twice.
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) return Status::FromErrno(errno, kStartInterpreterPlace);
    if (pid == 0) {
      const int code = RunBatchFile(script);
      fflush(nullptr);
      _exit(code);
    }
    return WaitFor(pid, kWaitInterpreterPlace);
  }

  Status LockWorkingDirectory(bool* held) override {
    *held = false;
    // A second call of the same run must not lock itself out.
    if (lock_fd_ >= 0) {
      *held = true;
      return Status::Ok();
    }
    const int fd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return Status::FromErrno(errno, kLockPlace);
    int r;
    do {
      r = flock(fd, LOCK_EX | LOCK_NB);
    } while (r != 0 && errno == EINTR);
    if (r != 0) {
      const int err = errno;
      CloseFd(fd);
      if (err == EWOULDBLOCK) return Status::Ok();
      return Status::FromErrno(err, kLockPlace);
    }
    // Held until the Env goes or the process dies, whichever comes first;
    // the fatal path ends the process without unwinding, so the lock is
    // never given up while the run is still at work.
    lock_fd_ = fd;
    *held = true;
    return Status::Ok();
  }

 private:
  // Starts the interpreter directly, with no host shell and no PATH search,
  // so that the name in COMSPEC is the program that runs.
  static Status RunComspec(const char* comspec, const std::string& script) {
    std::string program;
    if (!MapDosName(comspec, &program)) {
      return Status::Error(ErrorKind::kPathNotFound, kStartComspecPlace);
    }
    std::string arg0 = comspec;
    std::string arg1 = kComspecSwitch;
    std::string arg2 = script;
    char* argv[] = {arg0.data(), arg1.data(), arg2.data(), nullptr};
    fflush(nullptr);
    // The console ignores a closed output pipe; the interpreter gets the
    // signal's usual meaning back.
    posix_spawnattr_t attr;
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_init(&attr);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
    pid_t pid;
    const int err =
        posix_spawn(&pid, program.c_str(), nullptr, &attr, argv, environ);
    posix_spawnattr_destroy(&attr);
    if (err != 0) return Status::FromErrno(err, kStartComspecPlace);
    return WaitFor(pid, kWaitComspecPlace);
  }

  int lock_fd_ = -1;
};

}  // namespace

std::unique_ptr<Env> NewDiskEnv() { return std::make_unique<DiskEnv>(); }

}  // namespace tintmill
