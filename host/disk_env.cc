#include "host/disk_env.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <stdio.h>
#include <poll.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "dosfs/directory_listing.h"
#include "dosfs/dos_name.h"
#include "dosfs/host_path.h"
#include "shell/interpreter.h"
#include "util/held_directory.h"
#include "util/log_line.h"
#include "util/posix_io.h"
#include "util/termination.h"
#include "util/work_files.h"
#include "zip/archiver.h"


namespace tintmill {
namespace {

constexpr char kComspecVariable[] = "COMSPEC";
constexpr char kTimeZoneVariable[] = "TZ";
constexpr char kHostTimeZone[] = ":/etc/localtime";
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
constexpr char kAttributesOp[] = "attributes";
constexpr char kBundleOp[] = "open bundle";
constexpr char kStartComspecPlace[] = "start COMSPEC";
constexpr char kWaitComspecPlace[] = "wait COMSPEC";
constexpr char kLockPlace[] = "lock working directory";
constexpr char kLockInboundOp[] = "lock";
constexpr char kMarkOp[] = "mark";
// The inbound lock file's mark: a record of kMarkSize bytes at its start,
// written in place and never truncated (FAT through FUSE will not truncate).
// Its first line is the word, clean after a run that left nothing of its
// own in the inbound, dirty from before a run's first change there; then
// the run that holds the lock, as a line of its own (HolderLine), which a
// busy run reads to name it; the rest, spaces up to the record's closing
// newline, is room for later versions. A record without the holder's line
// (of the version before) still marks. An older version's clean mark was
// the word alone, the whole file; anything else (a new or empty file, a
// torn or foreign record) means the next run must look for what an
// interrupted one left. The working directory's lock file holds the
// holder's line alone, in a record of the same size.
constexpr size_t kMarkSize = 64;
constexpr char kCleanWord[] = "clean\n";
constexpr char kDirtyWord[] = "dirty\n";
constexpr char kMarkPadding = ' ';
constexpr char kMarkEnd = '\n';
constexpr char kHolderPid[] = "pid ";
constexpr char kHolderSince[] = " since ";
constexpr char kHolderTimeFormat[] = "%Y-%m-%dT%H:%M:%S";
constexpr size_t kHolderTimeLength = 19;
constexpr size_t kMostPidDigits = 10;
constexpr char kCheckPlace[] = "check working directory";

// What a name in the inbound stands for when it is not the bundle listed.
constexpr char kLinkNow[] = "a link now";
constexpr char kNoRegularFileNow[] = "no regular file now";
constexpr char kOtherDeviceNow[] = "on another device now";

// A bundle on a drive, which only the COMSPEC program can reach, and the
// backup that cannot be kept of it.
constexpr char kLeftToInterpreter[] = "left to the command interpreter: ";
constexpr char kNoBackupKept[] =
    "no backup kept while the command interpreter repacks it: ";
constexpr char kHostCannotSee[] = ", which this host cannot see";

// Why a working directory is not the running user's own.
constexpr char kNotOwnedByUser[] = "it is not owned by the user running it";
constexpr char kWritableByOthers[] = "its group or others may write to it";
constexpr char kIsTheInbound[] = "it is the inbound directory";

// Why the inbound directory is not used.
constexpr char kAboveOpenToOthers[] =
    "others may change a directory above it, use a path that only root and "
    "this user may change";
constexpr char kInboundKeepsChanging[] =
    "its path kept changing while it was opened";
constexpr char kHoldOp[] = "open inbound";
// A path whose component is swapped for a link while it is opened is
// resolved again this often before the inbound is refused.
constexpr int kHoldAttempts = 3;

// Why the inbound's lock file is not used.
constexpr char kLockNotAFile[] = "it is no plain file of its own";
constexpr char kLockOpenToOthers[] =
    "users outside the inbound's owner and group may open it";
// One that was only too open, made right.
constexpr char kLockMended[] = "inbound lock file mended: ";
constexpr char kLockMendedHow[] = ": others could open it, now ";

// A COMSPEC child asked to stop gets this long to go by itself before it
// is killed.
constexpr int kStopPolls = 50;
constexpr long kStopPollNanoseconds = 10 * 1000 * 1000;
// How often the reading of a COMSPEC child's error output looks whether the
// child has exited, should a program it left running still hold the pipe;
// and the longest line it waits for before it hands a line on.
constexpr int kChildLinesPollMilliseconds = 100;
constexpr size_t kLongestChildLine = 4096;
// The bits a COMSPEC interpreter may not give what it makes.
constexpr mode_t kOthersBits = S_IRWXG | S_IRWXO;

std::string Place(const char* op, const std::string& name) {
  return std::string(op) + " " + name;
}

bool IsDirectory(const std::string& host_path) {
  struct stat st;
  return StatPath(host_path, &st) == 0 && S_ISDIR(st.st_mode);
}

// A failed call on one file. DOS says "Path not found" when a directory on
// the way is missing and "File not found" only when the file itself is.
Status FileError(int err, const char* op, const std::string& name,
                 const std::string& host_path) {
  if (err == ENOENT && !IsDirectory(HostDirectoryOf(host_path))) {
    return Status::Error(ErrorKind::kPathNotFound, Place(op, name));
  }
  return Status::FromErrno(err, Place(op, name));
}

// A file at least this large is let go beside the caller once its name is
// gone: freeing 256 MiB just unpacked, not yet written out, took 12 to
// 25 ms, where a thread takes some tens of microseconds to start.
constexpr off_t kReleasedAsideFrom = 16 * 1024 * 1024;

// A hold on the regular file at `path` when it is large enough to be let
// go beside the caller; none otherwise. O_PATH opens nothing behind the
// name (no device, FIFO or file system is told of an open), so the hold
// changes nothing for it.
Fd HoldLargeFile(const std::string& path) {
  Fd held(OpenPath(path, O_PATH | O_NOFOLLOW | O_CLOEXEC));
  struct stat st;
  if (!held.valid() || fstat(held.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      st.st_size < kReleasedAsideFrom) {
    return Fd();
  }
  return held;
}

// Lets go of `held` on a thread of its own, or here when none can start.
void ReleaseAside(Fd held) {
  try {
    const EndingSignalsBlocked blocked;
    std::thread release([fd = held.get()] { close(fd); });
    held.Release();
    release.detach();
  } catch (...) {
  }
}

// A name on a drive letter: this host has no drives.
Status NoSuchDrive(const char* op, const std::string& name) {
  return Status::Error(ErrorKind::kPathNotFound, Place(op, name));
}

// Whether the scripts run through the program COMSPEC names, which may
// reach drives this host has not: what is there is its business, and the
// run's own steps on such names are skipped, not failed.
bool ComspecIsSet() {
  const char* comspec = getenv(kComspecVariable);
  return comspec != nullptr && *comspec != '\0';
}

// A file to be written over where it stands, opened with `access`: never
// through a link, never waiting on a FIFO, and never one that another
// name shares, so that what is written goes to this name alone. Not
// valid for anything else.
Fd OpenToWriteOver(const std::string& path, int access, struct stat* st) {
  Fd fd(OpenPath(path, access | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.valid() && (fstat(fd.get(), st) != 0 || !S_ISREG(st->st_mode) ||
                     st->st_nlink != 1)) {
    fd.Reset();
  }
  return fd;
}

class PosixSequentialFile final : public SequentialFile {
 public:
  PosixSequentialFile(Fd fd, std::string name)
      : fd_(std::move(fd)), name_(std::move(name)) {}

  Status Read(char* buf, size_t n, size_t* got) override {
    *got = 0;
    for (;;) {
      const ssize_t r = read(fd_.get(), buf, n);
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
  const Fd fd_;
  const std::string name_;
};

class PosixWritableFile final : public WritableFile {
 public:
  // `old_size`: the length of an existing file written over from its
  // start, whose bytes past what is written are cut at the close.
  PosixWritableFile(Fd fd, std::string name, uint64_t old_size = 0)
      : fd_(std::move(fd)), name_(std::move(name)), old_size_(old_size) {
    buffer_.reserve(kWriteBufferSize);
  }
  ~PosixWritableFile() override {
    if (fd_.valid()) Close();
  }

  void Reserve(uint64_t size) override {
    // Kept at its written length: the reserved room only saves the file
    // system from growing the file write by write.
    if (fd_.valid() && size > 0) {
      fallocate(fd_.get(), FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(size));
    }
  }

  Status Append(std::string_view data) override {
    if (!fd_.valid()) return Status::FromErrno(EBADF, Place(kWriteOp, name_));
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
    return WriteOut(data);
  }

  Status Sync() override {
    if (!fd_.valid()) return Status::FromErrno(EBADF, Place(kSyncOp, name_));
    Status s = Flush();
    if (!s.ok()) return s;
    if (fsync(fd_.get()) != 0) {
      return Status::FromErrno(errno, Place(kSyncOp, name_));
    }
    return Status::Ok();
  }

  Status Close() override {
    if (!fd_.valid()) return Status::FromErrno(EBADF, Place(kCloseOp, name_));
    Status s = Flush();
    if (s.ok() && written_ < old_size_ &&
        ftruncate(fd_.get(), static_cast<off_t>(written_)) != 0) {
      s = Status::FromErrno(errno, Place(kCloseOp, name_));
    }
    if (fd_.Close() != 0 && s.ok()) {
      s = Status::FromErrno(errno, Place(kCloseOp, name_));
    }
    return s;
  }

 private:
  Status Flush() {
    Status s = WriteOut(buffer_);
    buffer_.clear();
    return s;
  }

  Status WriteOut(std::string_view data) {
    if (!WriteAll(fd_.get(), data.data(), data.size())) {
      return Status::FromErrno(errno, Place(kWriteOp, name_));
    }
    written_ += data.size();
    return Status::Ok();
  }

  Fd fd_;
  const std::string name_;
  const uint64_t old_size_;
  uint64_t written_ = 0;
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
  Fd fd(openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return errno;
  DIR* dir = fdopendir(fd.get());
  if (dir == nullptr) return errno;
  fd.Release();  // The stream owns it now.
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
    err = RemoveEntryAt(dirfd(dir), child.c_str());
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

// The COMSPEC child being waited for, which leads a process group of its
// own; 0 when there is none.
std::atomic<pid_t> running_child{0};

bool HasExited(pid_t pid) {
  siginfo_t info = {};
  return waitid(P_PID, static_cast<id_t>(pid), &info,
                WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == pid;
}

// Termination hook: the interpreter and whatever it started do not outlive
// the run. Asked first, so that it can leave its own things in order; the
// whole group is killed while its leader is still unreaped, so that the id
// cannot have passed to another group meanwhile.
void StopRunningChild() {
  const pid_t pid = running_child.load();
  if (pid <= 0) return;
  kill(-pid, SIGTERM);
  const struct timespec poll_interval = {0, kStopPollNanoseconds};
  for (int i = 0; i < kStopPolls && !HasExited(pid); ++i) {
    nanosleep(&poll_interval, nullptr);
  }
  kill(-pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

// Hands `*pending` on as a line, without its CR, unless it is empty.
void HandLine(std::string* pending, const ErrorLineSink& line) {
  if (!pending->empty() && pending->back() == '\r') pending->pop_back();
  if (!pending->empty()) line(*pending);
  pending->clear();
}

// The lines a COMSPEC child writes to its error output, each handed to
// `line` as it ends, until the pipe `fd` ends; or, since a program the
// child left running could hold it for ever, once the child has exited and
// nothing more waits in it.
void ReadChildLines(int fd, pid_t pid, const ErrorLineSink& line) {
  std::string pending;
  char buf[4096];
  for (;;) {
    struct pollfd ready = {fd, POLLIN, 0};
    const int r = poll(&ready, 1, kChildLinesPollMilliseconds);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 || (r == 0 && HasExited(pid))) break;
    if (r == 0) continue;
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[i] == '\n') {
        HandLine(&pending, line);
        continue;
      }
      pending += buf[i];
      if (pending.size() >= kLongestChildLine) HandLine(&pending, line);
    }
  }
  HandLine(&pending, line);
}

// Same file or directory.
bool SameNode(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// flock without waiting; `*held` false when another open file has it.
Status TryLock(int fd, bool* held, const std::string& place) {
  int r;
  do {
    r = flock(fd, LOCK_EX | LOCK_NB);
  } while (r != 0 && errno == EINTR);
  *held = r == 0;
  if (r != 0 && errno != EWOULDBLOCK) return Status::FromErrno(errno, place);
  return Status::Ok();
}

// This run as the holder of a lock: "pid 4242 since 2027-01-03T17:40:35",
// the local time it started.
std::string HolderLine() {
  const time_t start = RunStartTime();
  struct tm tm;
  char since[32] = "";
  if (localtime_r(&start, &tm) != nullptr) {
    strftime(since, sizeof since, kHolderTimeFormat, &tm);
  }
  return kHolderPid + std::to_string(getpid()) + kHolderSince + since;
}

// A record of kMarkSize bytes: `word` (a line, or nothing), the holder's
// line, then the room.
std::string LockRecord(const char* word, const std::string& holder) {
  std::string record = word;
  if (record.size() + holder.size() + 2 <= kMarkSize) {
    record += holder;
    record += '\n';
  }
  record.resize(kMarkSize - 1, kMarkPadding);
  record += kMarkEnd;
  return record;
}

// The mark record for `clean`.
std::string MarkRecord(bool clean) {
  return LockRecord(clean ? kCleanWord : kDirtyWord, HolderLine());
}

// The holder a lock file's first `n` bytes name, or empty: only a line of
// exactly the holder's form counts, since whoever may write the inbound
// may write its lock file too.
std::string HolderIn(const char* bytes, size_t n) {
  const std::string_view record(bytes, n);
  const size_t pid = sizeof kHolderPid - 1;
  const size_t since = sizeof kHolderSince - 1;
  for (size_t at = 0; at < record.size();) {
    size_t end = record.find('\n', at);
    if (end == std::string_view::npos) break;
    const std::string_view line = record.substr(at, end - at);
    at = end + 1;
    if (line.compare(0, pid, kHolderPid) != 0) continue;
    size_t digits = 0;
    while (pid + digits < line.size() && line[pid + digits] >= '0' &&
           line[pid + digits] <= '9') {
      ++digits;
    }
    if (digits == 0 || digits > kMostPidDigits ||
        line.compare(pid + digits, since, kHolderSince) != 0 ||
        line.size() != pid + digits + since + kHolderTimeLength) {
      return std::string();
    }
    for (char c : line.substr(pid + digits + since)) {
      if (!((c >= '0' && c <= '9') || c == '-' || c == ':' || c == 'T')) {
        return std::string();
      }
    }
    return std::string(line);
  }
  return std::string();
}

// Who holds the lock of `fd`, as its record says, without the lock.
std::string ReadHolder(int fd) {
  char record[kMarkSize];
  const ssize_t got = ReadFullAt(fd, record, sizeof record, 0);
  return got > 0 ? HolderIn(record, static_cast<size_t>(got)) : std::string();
}

// Notes this run as the holder in its lock file's record, in place; the
// word before it stays as it was. Only for the next busy run to read, so
// neither forced to the disk nor an error when it cannot be written.
void WriteHolder(int fd, const char* word) {
  const std::string record = LockRecord(word, HolderLine());
  ssize_t put;
  do {
    put = pwrite(fd, record.data(), record.size(), 0);
  } while (put < 0 && errno == EINTR);
}

// Whether the `n` bytes read from the lock file's start (at most
// kMarkSize) say clean: a whole record, or an older version's word alone.
bool SaysClean(const char* bytes, size_t n) {
  const size_t word = sizeof kCleanWord - 1;
  if (n < word || std::memcmp(bytes, kCleanWord, word) != 0) return false;
  return n == word || (n == kMarkSize && bytes[n - 1] == kMarkEnd);
}

// Whether `uid` belongs to the group `gid`, as its primary group or in the
// group's list of members.
bool IsMemberOf(uid_t uid, gid_t gid) {
  constexpr size_t kMostRoom = 1 << 20;
  std::vector<char> room(16 * 1024);
  struct passwd pw;
  struct passwd* user = nullptr;
  int err;
  while ((err = getpwuid_r(uid, &pw, room.data(), room.size(), &user)) ==
             ERANGE &&
         room.size() < kMostRoom) {
    room.resize(room.size() * 2);
  }
  if (err != 0 || user == nullptr) return false;
  if (pw.pw_gid == gid) return true;
  const std::string name = pw.pw_name;
  struct group gr;
  struct group* group = nullptr;
  while ((err = getgrgid_r(gid, &gr, room.data(), room.size(), &group)) ==
             ERANGE &&
         room.size() < kMostRoom) {
    room.resize(room.size() * 2);
  }
  if (err != 0 || group == nullptr) return false;
  for (char** member = gr.gr_mem; *member != nullptr; ++member) {
    if (name == *member) return true;
  }
  return false;
}

enum class LockOpen { kCreate, kReadWrite, kRead };

// Every open of the inbound's lock file, the one place that names it:
// made new and exclusively with `mode`, or opened as it stands, for reading
// and writing or for reading only, never through a link, never waiting on
// a FIFO or a device, and only when it is a regular file (`*st` then
// describes it). A descriptor, or -1 with errno: ELOOP for a link, EINVAL
// or EISDIR for anything but a regular file.
int OpenLockFile(const std::string& lock_path, LockOpen how, mode_t mode,
                 struct stat* st) {
  switch (how) {
    case LockOpen::kCreate:
      return OpenPath(lock_path,
                      O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK |
                          O_CLOEXEC,
                      mode);
    case LockOpen::kReadWrite:
      return OpenRegularNoFollowToWrite(lock_path, st);
    case LockOpen::kRead:
      break;
  }
  return OpenRegularNoFollow(lock_path, st);
}

// The inbound's lock file, opened or made: 0 and `*fd`, or 0 and what is
// wrong with the file in `*refused`, or an errno. Made new, it is the
// inbound owner's and group's, readable and writable by the group only
// when the group may write the inbound. One that stands already is used
// only when it is such a file, or one of a member of the inbound's group
// in that group, who could have held the lock anyway: a link, a hard link
// to something else or a file other users could open would let them hold
// the lock, or let it reach outside the inbound. Its bits for others, when
// that is all that is wrong, are taken away (`*mended_to` the mode it got,
// else 0), as the hook's flock under a usual umask leaves them; nothing
// else about it is ever changed.
int OpenInboundLock(const std::string& lock_path, const struct stat& inbound,
                    Fd* fd, bool* writable, mode_t* mended_to,
                    std::string* refused) {
  refused->clear();
  *writable = true;
  *mended_to = 0;
  const mode_t mode = (inbound.st_mode & S_IWGRP) ? 0660 : 0600;
  struct stat st;
  Fd made(OpenLockFile(lock_path, LockOpen::kCreate, mode, &st));
  if (made.valid()) {
    // A file system that keeps no owners or modes (FAT) has none to give.
    if (fchown(made.get(), inbound.st_uid, inbound.st_gid) != 0 &&
        errno == EPERM) {
      (void)!fchown(made.get(), static_cast<uid_t>(-1), inbound.st_gid);
    }
    // The umask may have taken bits the group needs.
    if (fchmod(made.get(), mode) != 0 && !KeepsNoAttribute(errno)) {
      return errno;
    }
    *fd = std::move(made);
    return 0;
  }
  if (errno != EEXIST) return errno;
  Fd standing(OpenLockFile(lock_path, LockOpen::kReadWrite, 0, &st));
  if (!standing.valid() && errno == EACCES) {
    // One this user may only read still locks; it just keeps no marks.
    *writable = false;
    standing = Fd(OpenLockFile(lock_path, LockOpen::kRead, 0, &st));
  }
  if (!standing.valid()) {
    if (errno == ELOOP || errno == EINVAL || errno == EISDIR ||
        errno == ENXIO) {
      *refused = kLockNotAFile;
      return 0;
    }
    return errno;
  }
  const bool in_group = st.st_gid == inbound.st_gid;
  const bool owner_ok = st.st_uid == inbound.st_uid || st.st_uid == 0 ||
                        st.st_uid == geteuid() ||
                        (in_group && IsMemberOf(st.st_uid, inbound.st_gid));
  const bool group_ok = (st.st_mode & (S_IRWXG)) == 0 || in_group;
  if (st.st_dev != inbound.st_dev || st.st_nlink != 1) {
    *refused = kLockNotAFile;
  } else if (!owner_ok || !group_ok) {
    *refused = kLockOpenToOthers;
  } else if ((st.st_mode & S_IRWXO) != 0) {
    const mode_t mended = in_group ? mode : 0600;
    if (fchmod(standing.get(), mended) == 0) {
      *mended_to = mended;
    } else {
      *refused = kLockOpenToOthers;
    }
  }
  if (refused->empty()) *fd = std::move(standing);
  return 0;
}

// A directory on the way to the inbound, as it was opened.
struct OnTheWay {
  std::string path;
  struct stat st;
};

// Opens the directory at the absolute path `path`, which holds no link, a
// component at a time from the root and never through a link: a link put
// in the place of any component fails with ELOOP. `*way` is every
// directory from the root to it. 0, or the errno.
int OpenEveryComponent(const std::string& path, std::vector<OnTheWay>* way,
                       Fd* dir) {
  way->clear();
  Fd at(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!at.valid()) return errno;
  std::string so_far = "/";
  size_t pos = 1;
  for (;;) {
    struct stat st;
    if (fstat(at.get(), &st) != 0) return errno;
    way->push_back({so_far, st});
    while (pos < path.size() && path[pos] == '/') ++pos;
    if (pos >= path.size()) break;
    size_t end = path.find('/', pos);
    if (end == std::string::npos) end = path.size();
    const std::string component = path.substr(pos, end - pos);
    pos = end;
    // Only a search right is needed on the way; the inbound itself is
    // opened again below to be read.
    Fd next(openat(at.get(), component.c_str(),
                   O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid()) {
      // With O_PATH a link is no error of its own, only no directory.
      const int err = errno;
      struct stat link;
      if (err == ENOTDIR &&
          fstatat(at.get(), component.c_str(), &link, AT_SYMLINK_NOFOLLOW) ==
              0 &&
          S_ISLNK(link.st_mode)) {
        return ELOOP;
      }
      return err;
    }
    at = std::move(next);
    if (so_far.back() != '/') so_far += '/';
    so_far += component;
  }
  Fd opened(openat(at.get(), ".", kDirectoryFlags));
  if (!opened.valid()) return errno;
  struct stat st;
  if (fstat(opened.get(), &st) != 0) return errno;
  if (!SameNode(st, way->back().st)) return ELOOP;
  *dir = std::move(opened);
  return 0;
}

// The first directory above the last of `way` that a user other than root
// and this one may change: one such a user owns, or that others may write,
// unless it is sticky and the entry below it is root's or this user's
// (then nobody else may rename or remove that entry). As OpenSSH's
// StrictModes has it. Empty when there is none.
std::string OpenToOthersAbove(const std::vector<OnTheWay>& way) {
  const uid_t me = geteuid();
  auto trusted = [me](uid_t uid) { return uid == 0 || uid == me; };
  for (size_t i = 0; i + 1 < way.size(); ++i) {
    const struct stat& dir = way[i].st;
    const struct stat& below = way[i + 1].st;
    const bool others_write = (dir.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    const bool sticky_guard =
        (dir.st_mode & S_ISVTX) != 0 && trusted(below.st_uid);
    if (!trusted(dir.st_uid) || (others_write && !sticky_guard)) {
      return way[i].path;
    }
  }
  return std::string();
}

class DiskEnv final : public Env {
 public:
  // The umask is read now, while the run has no thread but this one.
  DiskEnv() { UmaskTakesOwnerBits(); }

  // An archive still being written is waited for: it is the run's own.
  ~DiskEnv() override {
    if (marking_.joinable()) marking_.join();
    WaitForPack(&bundle_);
    for (auto& [name, bundle] : aside_) WaitForPack(&bundle);
  }

  Status NewSequentialFile(const std::string& name,
                           std::unique_ptr<SequentialFile>* file,
                           uint64_t* size) override {
    std::string path;
    if (!MapDosFileName(name, &path)) return NoSuchDrive(kOpenOp, name);
    // Never waiting on a FIFO a stranger put under the name: the open
    // does not block, and only a regular file is read.
    Fd fd(OpenPath(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) return FileError(errno, kOpenOp, name, path);
    struct stat st;
    if (fstat(fd.get(), &st) != 0) {
      return Status::FromErrno(errno, Place(kOpenOp, name));
    }
    if (S_ISDIR(st.st_mode)) {
      return Status::FromErrno(EISDIR, Place(kOpenOp, name));
    }
    if (!S_ISREG(st.st_mode) ||
        (InHeldDirectory(path) && st.st_dev != HeldDirectoryStat().st_dev)) {
      return Status::FromErrno(EINVAL, Place(kOpenOp, name));
    }
    *size = static_cast<uint64_t>(st.st_size);
    *file = std::make_unique<PosixSequentialFile>(std::move(fd), name);
    return Status::Ok();
  }

  Status NewWritableFile(const std::string& name,
                         std::unique_ptr<WritableFile>* file) override {
    std::string path;
    if (!MapDosFileName(name, &path)) return NoSuchDrive(kCreateOp, name);
    NameChange change(NameChange::kMade, path);
    Fd fd(OpenPath(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                   kPrivateFileMode));
    change.Done(fd.valid());
    if (!fd.valid()) return FileError(errno, kCreateOp, name, path);
    if (const int err = KeepPrivateMode(fd.get(), kPrivateFileMode)) {
      return FileError(err, kCreateOp, name, path);
    }
    *file = std::make_unique<PosixWritableFile>(std::move(fd), name);
    return Status::Ok();
  }

  Status RewriteFile(const std::string& name,
                     std::unique_ptr<WritableFile>* file,
                     bool* opened) override {
    *opened = false;
    std::string path;
    if (!MapDosFileName(name, &path)) return Status::Ok();
    struct stat st;
    Fd fd = OpenToWriteOver(path, O_WRONLY, &st);
    if (!fd.valid()) return Status::Ok();
    *file = std::make_unique<PosixWritableFile>(
        std::move(fd), name, static_cast<uint64_t>(st.st_size));
    *opened = true;
    return Status::Ok();
  }

  Status ReadToRewrite(const std::string& name, uint64_t below,
                       std::string* bytes,
                       std::unique_ptr<WritableFile>* file,
                       bool* opened) override {
    *opened = false;
    std::string path;
    if (!MapDosFileName(name, &path) || InHeldDirectory(path)) {
      return Status::Ok();
    }
    // RewriteFile's open and checks; anything they refuse, or a file this
    // user may only read, is left to the two steps and their errors.
    struct stat st;
    Fd fd = OpenToWriteOver(path, O_RDWR, &st);
    if (!fd.valid() || static_cast<uint64_t>(st.st_size) >= below) {
      return Status::Ok();
    }
    // Read at offsets, so that the writes start at the first byte; one
    // byte more than its length tells that the file ends there. A read
    // that stops at the length its fstat gave has found the end: another
    // would only say so again.
    const size_t size = static_cast<size_t>(st.st_size);
    std::string read(size + 1, '\0');
    ssize_t got = pread(fd.get(), read.data(), read.size(), 0);
    if (got >= 0 && static_cast<size_t>(got) != size) {
      const ssize_t more =
          ReadFullAt(fd.get(), read.data() + got, read.size() - got, got);
      got = more < 0 ? more : got + more;
    }
    if (got < 0 || static_cast<size_t>(got) == read.size()) {
      return Status::Ok();
    }
    read.resize(static_cast<size_t>(got));
    *file = std::make_unique<PosixWritableFile>(std::move(fd), name,
                                                read.size());
    *bytes = std::move(read);
    *opened = true;
    return Status::Ok();
  }

  bool FileExists(const std::string& name) override {
    std::string path;
    struct stat st;
    return MapDosFileName(name, &path) && LstatPath(path, &st) == 0 &&
           S_ISREG(st.st_mode);
  }

  bool DirectoryExists(const std::string& name) override {
    std::string path;
    return MapDosName(name, &path) && IsDirectory(path);
  }

  Status DeleteFile(const std::string& name) override {
    std::string path;
    if (!MapDosFileName(name, &path)) {
      // Nothing the run made can be there.
      if (ComspecIsSet()) return Status::Ok();
      return NoSuchDrive(kDeleteOp, name);
    }
    NameChange change(NameChange::kRemoved, path);
    const int err = RemoveFile(path);
    change.Done(err == 0);
    if (err != 0) return FileError(err, kDeleteOp, name, path);
    return Status::Ok();
  }

  Status DeleteFileAside(const std::string& name) override {
    std::string path;
    if (!MapDosFileName(name, &path)) return DeleteFile(name);
    // Held through the delete, so that the last release, which frees the
    // file's blocks and pages, is this descriptor's.
    Fd held = HoldLargeFile(path);
    Status s = DeleteFile(name);
    if (held.valid()) ReleaseAside(std::move(held));
    return s;
  }

  Status RenameFile(const std::string& from, const std::string& to) override {
    std::string from_path;
    std::string to_path;
    if (!MapDosFileName(from, &from_path) || !MapDosFileName(to, &to_path)) {
      return NoSuchDrive(kRenameOp, from);
    }
    const PathAt from_at = At(from_path);
    const PathAt to_at = At(to_path);
    NameChange change(NameChange::kRenamed, from_path, to_path);
    const bool renamed =
        renameat(from_at.dir, from_at.name, to_at.dir, to_at.name) == 0;
    const int err = errno;
    change.Done(renamed);
    if (!renamed) return RenameError(err, from, from_path, to_path);
    return Status::Ok();
  }

  Status RenameWithoutReplacing(const std::string& from, const std::string& to,
                                bool* taken) override {
    *taken = false;
    std::string from_path;
    std::string to_path;
    // Nothing but the lookups comes between the two names' and the
    // change's looks at the inbound: one does for them all.
    LookingOnce one_look;
    if (!MapDosFileName(from, &from_path) || !MapDosFileName(to, &to_path)) {
      if (!ComspecIsSet()) return NoSuchDrive(kRenameOp, from);
      // The bundle stays under its name while the interpreter repacks it:
      // its original cannot be set aside where this host cannot reach.
      if (from == bundle_name_) {
        Log(LogLevel::kWarning, kNoBackupKept + from + kHostCannotSee);
      }
      return Status::Ok();
    }
    NameChange change(NameChange::kRenamed, from_path, to_path);
    const int err = RenameNoReplace(from_path, to_path);
    change.Done(err == 0);
    if (err == EEXIST) {
      *taken = true;
      return Status::Ok();
    }
    if (err != 0) return RenameError(err, from, from_path, to_path);
    return Status::Ok();
  }

  Status SyncDirectory(const std::string& dir) override {
    std::string path;
    if (!MapDosName(dir, &path)) {
      if (ComspecIsSet()) return Status::Ok();
      return NoSuchDrive(kSyncOp, dir);
    }
    Fd fd(OpenPath(path, O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) return FileError(errno, kSyncOp, dir, path);
    if (fsync(fd.get()) != 0) {
      return Status::FromErrno(errno, Place(kSyncOp, dir));
    }
    return Status::Ok();
  }

  Status RemoveTree(const std::string& name) override {
    std::string path;
    // Nothing exists on a drive, so there is nothing to remove.
    if (!MapDosName(name, &path)) return Status::Ok();
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    struct stat st;
    if (LstatPath(path, &st) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) return Status::Ok();
      return Status::FromErrno(errno, Place(kRemoveOp, name));
    }
    const PathAt at = At(path);
    NameChange change(NameChange::kRemoved, path);
    const int err = RemoveEntryAt(at.dir, at.name);
    change.Done(err == 0);
    if (err != 0) return Status::FromErrno(err, Place(kRemoveOp, name));
    return Status::Ok();
  }

  // The names of the regular files in `dir` that hold `containing`, in
  // byte order, each followed by a '\0'.
  Status ListRegularFiles(const std::string& dir,
                          const std::string& containing, std::string* names) {
    names->clear();
    std::string path;
    if (!MapDosName(dir, &path)) return NoSuchDrive(kListOp, dir);
    const int fd = OpenPath(path, kDirectoryFlags);
    if (fd < 0) {
      // A directory that is not there is a missing path, not a missing file.
      const int err = errno;
      if (err == ENOENT) {
        return Status::Error(ErrorKind::kPathNotFound, Place(kListOp, dir));
      }
      return Status::FromErrno(err, Place(kListOp, dir));
    }
    DirectoryNames entries;
    const int err = ReadDirectoryNames(
        fd,
        [&containing](std::string_view name) {
          return name.find(containing) != std::string_view::npos;
        },
        &entries);
    if (err != 0) {
      close(fd);
      return Status::FromErrno(err, Place(kListOp, dir));
    }
    for (size_t i = 0; i < entries.size(); ++i) {
      const std::string_view name = entries.Name(i);
      bool regular = entries.Type(i) == DT_REG;
      if (entries.Type(i) == DT_UNKNOWN) {
        struct stat st;
        regular = fstatat(fd, name.data(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                  S_ISREG(st.st_mode);
      }
      if (regular) {
        names->append(name);
        names->push_back('\0');
      }
    }
    close(fd);
    return Status::Ok();
  }

  Status ListDirectory(const std::string& dir, std::vector<std::string>* names,
                       const std::string& containing) override {
    names->clear();
    std::string listed;
    Status s = ListRegularFiles(dir, containing, &listed);
    if (!s.ok()) return s;
    for (size_t i = 0; i < listed.size(); i = listed.find('\0', i) + 1) {
      names->emplace_back(listed.data() + i);
    }
    return Status::Ok();
  }

  Status ListDirectoryNames(const std::string& dir,
                            std::string* names) override {
    return ListRegularFiles(dir, "", names);
  }

  Status ListArchive(const std::string& archive,
                     std::vector<ArchiveEntry>* entries) override {
    std::string path;
    if (!MapDosFileName(archive, &path)) return NoSuchDrive(kOpenOp, archive);
    return ListZipEntries(path, entries);
  }

  Status VisitArchive(const std::string& archive,
                      const ArchiveVisitor& visit) override {
    std::string path;
    if (!MapDosFileName(archive, &path)) return NoSuchDrive(kOpenOp, archive);
    return VisitZipEntries(path, visit);
  }

  Status OpenArchiveEntry(const std::string& archive, size_t index,
                          std::unique_ptr<SequentialFile>* file) override {
    std::string path;
    if (!MapDosFileName(archive, &path)) return NoSuchDrive(kOpenOp, archive);
    return OpenZipEntry(path, index, file);
  }

  Status OpenBundle(const std::string& name, bool* usable,
                    std::string* why) override {
    CloseBundle();
    *usable = false;
    std::string path;
    if (!MapDosName(name, &path)) {
      if (!ComspecIsSet()) return NoSuchDrive(kBundleOp, name);
      // Its scripts reach it by its name, as they did before the run held
      // bundles: nothing held, nothing handed to the interpreter, and no
      // attributes given afterwards.
      Log(LogLevel::kWarning, kLeftToInterpreter + name + kHostCannotSee);
      *usable = true;
      bundle_name_ = name;
      return Status::Ok();
    }
    // Read before the open's fstat, so that IdentifyOpenBundle may take
    // that fstat for its own.
    struct timespec opened_at {};
    clock_gettime(CLOCK_REALTIME_COARSE, &opened_at);
    struct stat st;
    Fd fd(OpenRegularNoFollow(path, &st));
    if (!fd.valid()) {
      const int err = errno;
      if (err == ELOOP) {
        *why = kLinkNow;
      } else if (err == EINVAL) {
        *why = kNoRegularFileNow;
      } else if (err == ENOENT) {
        // Nothing there is no stranger's doing that could harm: pkunzip
        // finds it missing as well, and says so as for any bad name.
        *usable = true;
        bundle_name_ = name;
      } else {
        return FileError(err, kBundleOp, name, path);
      }
      return Status::Ok();
    }
    const std::string dir_path = HostDirectoryOf(path);
    struct stat dir;
    if (IsHeldDirectory(dir_path)) {
      dir.st_dev = HeldDirectoryStat().st_dev;
    } else if (StatPath(dir_path, &dir) != 0) {
      return FileError(errno, kBundleOp, name, path);
    }
    if (dir.st_dev != st.st_dev) {
      *why = kOtherDeviceNow;
      return Status::Ok();
    }
    bundle_.host_path = path;
    bundle_.fd = std::move(fd);
    bundle_.st = st;
    bundle_.opened_at = opened_at;
    bundle_.attributes_given = false;
    bundle_.work_ahead = true;
    bundle_name_ = name;
    *usable = true;
    return Status::Ok();
  }

  Status ListOpenBundle(std::vector<ArchiveEntry>* entries) override {
    // A bundle that was missing when it was opened holds nothing of the
    // run's: whatever was unpacked came from elsewhere.
    if (!bundle_.fd.valid()) {
      entries->clear();
      return Status::Error(ErrorKind::kNotAnArchive, Place(kBundleOp, ""));
    }
    return ListZipEntriesOf(bundle_, entries);
  }

  Status VisitOpenBundle(const ArchiveVisitor& visit) override {
    if (!bundle_.fd.valid()) {
      return Status::Error(ErrorKind::kNotAnArchive, Place(kBundleOp, ""));
    }
    return VisitZipEntriesOf(bundle_, visit);
  }

  Status GiveBundleAttributes(const std::string& name) override {
    if (!bundle_.fd.valid() || bundle_.attributes_given) return Status::Ok();
    std::string path;
    if (!MapDosFileName(name, &path)) return NoSuchDrive(kAttributesOp, name);
    struct stat st;
    Fd fd(OpenRegularNoFollow(path, &st));
    if (!fd.valid()) {
      if (errno == ELOOP || errno == EINVAL || errno == ENOENT) {
        return Status::Ok();
      }
      return FileError(errno, kAttributesOp, name, path);
    }
    // Nobody but this process's user makes a file of its own there, and a
    // hard link to one made elsewhere has a second link.
    if (st.st_nlink != 1 || st.st_uid != geteuid() ||
        st.st_dev != bundle_.st.st_dev) {
      return Status::Ok();
    }
    if (const int err = GiveAttributesTo(fd.get(), bundle_.st); err != 0) {
      return Status::FromErrno(err, Place(kAttributesOp, name));
    }
    return Status::Ok();
  }

  Status IdentifyOpenBundle(FileIdentity* identity, bool* known) override {
    // The file system stamps changes with the coarse clock, which the
    // interpreter's first rows take some ticks of anyway.
    constexpr long kWaitNanoseconds = 1000 * 1000;
    constexpr int kMostWaits = 20;
    // Only where every change gets the clock's own time, to the
    // nanosecond, and inodes are the file system's own: ext2-4, XFS,
    // Btrfs, F2FS and tmpfs. FAT keeps two seconds and makes its inode
    // numbers of a file's place in its directory, so that a new file could
    // pass for one the run left; a network or FUSE file system may give
    // anything.
    constexpr long kFineGrained[] = {0xEF53, 0x58465342, 0x9123683E,
                                     0xF2F52010, 0x01021994};
    *identity = FileIdentity();
    *known = false;
    if (!bundle_.fd.valid() || ComspecIsSet()) return Status::Ok();
    long type = 0;
    if (!BundleFileSystemType(&type) ||
        std::find(std::begin(kFineGrained), std::end(kFineGrained), type) ==
            std::end(kFineGrained)) {
      return Status::Ok();
    }
    for (int waits = 0;; ++waits) {
      struct timespec now;
      struct stat st;
      // Changed before the tick then running: any later change has a later
      // change time.
      const auto changed_before = [](const struct stat& st,
                                     const struct timespec& now) {
        return st.st_ctim.tv_sec < now.tv_sec ||
               (st.st_ctim.tv_sec == now.tv_sec &&
                st.st_ctim.tv_nsec < now.tv_nsec);
      };
      // The open's fstat tells it first, as a bundle a mailer finished
      // long ago has it.
      if (waits == 0 && changed_before(bundle_.st, bundle_.opened_at)) {
        now = bundle_.opened_at;
        st = bundle_.st;
      } else {
        if (clock_gettime(CLOCK_REALTIME_COARSE, &now) != 0) {
          return Status::Ok();
        }
        if (fstat(bundle_.fd.get(), &st) != 0) {
          return Status::FromErrno(errno, Place(kBundleOp, bundle_name_));
        }
      }
      if (changed_before(st, now)) {
        identity->device = static_cast<uint64_t>(st.st_dev);
        identity->inode = static_cast<uint64_t>(st.st_ino);
        identity->size = static_cast<uint64_t>(st.st_size);
        identity->change_seconds = st.st_ctim.tv_sec;
        identity->change_nanoseconds = st.st_ctim.tv_nsec;
        *known = true;
        return Status::Ok();
      }
      if (waits == kMostWaits) return Status::Ok();
      const struct timespec wait = {0, kWaitNanoseconds};
      nanosleep(&wait, nullptr);
    }
  }

  bool BundleLeftToInterpreter() override {
    return !bundle_name_.empty() && !MapsToHost(bundle_name_);
  }

  void CloseBundle() override {
    WaitForPack(&bundle_);
    bundle_ = OpenedBundle();
    bundle_name_.clear();
  }

  bool RepackGoesOn() override { return bundle_.pending != nullptr; }
  void WaitForRepack() override { WaitForPack(&bundle_); }
  void SetBundleAside() override {
    if (bundle_name_.empty()) return;
    aside_[bundle_name_] = std::move(bundle_);
    bundle_ = OpenedBundle();
    bundle_name_.clear();
  }
  void TakeBundleBack(const std::string& name) override {
    if (name == bundle_name_) return;
    OpenedBundle taken;
    bool found = false;
    if (auto it = aside_.find(name); it != aside_.end()) {
      taken = std::move(it->second);
      aside_.erase(it);
      found = true;
    }
    SetBundleAside();
    bundle_ = std::move(taken);
    if (found) bundle_name_ = name;
  }

  void Log(LogLevel level, const std::string& line) override {
    const std::string text = LogLine(level, line);
    (void)WriteAll(STDERR_FILENO, text.data(), text.size());
  }

  void LogRecord(LogLevel level, const std::string& line) override {
    if (!isatty(STDERR_FILENO)) Log(level, line);
  }

  std::string HostPathOf(const std::string& name) override {
    std::string path;
    if (!MapDosName(name, &path)) return name;
    // The held inbound's path was resolved when it was opened.
    if (InHeldDirectory(path)) return path;
    // The directory is shown as the host resolves it; the last component
    // as it is, never followed.
    const bool is_directory = path.back() == '/' || path == ".";
    const std::string dir = is_directory ? path : HostDirectoryOf(path);
    if (char* real = realpath(dir.c_str(), nullptr)) {
      std::string resolved = real;
      free(real);
      if (path == ".") return resolved;
      if (resolved.back() != '/') resolved += '/';
      if (!is_directory) resolved += path.substr(path.find_last_of('/') + 1);
      return resolved;
    }
    if (!path.empty() && path[0] == '/') return path;
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd) == nullptr) return path;
    std::string absolute = cwd;
    if (path == ".") return absolute;
    if (absolute.back() != '/') absolute += '/';
    if (path.compare(0, 2, "./") == 0) path.erase(0, 2);
    return absolute + path;
  }

  std::string ArchiverMessage() override { return bundle_.message; }

  Status RunCommandInterpreter(const std::string& script) override {
    const char* comspec = getenv(kComspecVariable);
    if (comspec != nullptr && *comspec != '\0') {
      // What it changes is not told name by name.
      Status s = RunComspec(comspec, script,
                            bundle_.fd.valid() ? &bundle_ : nullptr,
                            bundle_name_, [this](const std::string& line) {
                              Log(LogLevel::kWarning, line);
                            });
      ForgetAllDirectories();
      return s;
    }
    // Our own interpreter runs in this process, on its own streams: it
    // opens every redirection itself and never changes descriptors 0-2.
    // A bundle that was not there to open still takes what pkunzip says
    // of it, for the log.
    // Its own lines go to the log in the log's form, as every other.
    RunBatchFile(script, bundle_name_.empty() ? nullptr : &bundle_,
                 [this](const std::string& line) {
                   Log(LogLevel::kWarning, line);
                 });
    return Status::Ok();
  }

  // A COMSPEC interpreter reads the script from its file. Ours is given
  // its text: a file that only it would read, made and removed for every
  // script, cost a new inode a script, which ext4 without a journal finds
  // past every inode removed in the last seconds. A working directory the
  // run may not write still fails here, as the file's making did, and not
  // at the script's redirections one by one, which leave a run no list.
  Status RunScript(const std::string& script,
                   const std::string& text) override {
    if (ComspecIsSet()) return Env::RunScript(script, text);
    std::string path;
    if (!MapDosFileName(script, &path)) return NoSuchDrive(kCreateOp, script);
    if (faccessat(AT_FDCWD, ".", W_OK, AT_EACCESS) != 0) {
      return FileError(errno, kCreateOp, script, path);
    }
    RunBatchScriptText(text, bundle_name_.empty() ? nullptr : &bundle_,
                       [this](const std::string& line) {
                         Log(LogLevel::kWarning, line);
                       });
    return Status::Ok();
  }

  Status HoldInboundDirectory(const std::string& dir, bool* there,
                              std::string* refused,
                              std::string* where) override {
    *there = true;
    refused->clear();
    where->clear();
    if (HeldDirectoryFd() >= 0) return Status::Ok();
    std::string path;
    // A drive is the business of the scripts' interpreter alone.
    if (!MapDosName(dir, &path)) return Status::Ok();
    // Resolved, links and all, as the sysop set the path up; then opened
    // a component at a time, none through a link, so that a link put in
    // the place of one in between is noticed, and the path resolved again.
    std::string resolved;
    std::vector<OnTheWay> way;
    Fd fd;
    int err = ELOOP;
    for (int attempt = 0; attempt < kHoldAttempts && err == ELOOP; ++attempt) {
      char* real = realpath(path.c_str(), nullptr);
      if (real == nullptr) {
        err = errno;
        break;
      }
      resolved = real;
      free(real);
      err = OpenEveryComponent(resolved, &way, &fd);
    }
    // Nothing there, or nothing this user may reach: the run finds no
    // bundle, as before anything was held.
    if (err == ENOENT || err == ENOTDIR || err == EACCES) {
      *there = false;
      return Status::Ok();
    }
    if (err == ELOOP) {
      *refused = kInboundKeepsChanging;
      *where = resolved;
      return Status::Ok();
    }
    if (err != 0) return FileError(err, kHoldOp, dir, path);
    const char* comspec = getenv(kComspecVariable);
    if (comspec != nullptr && *comspec != '\0') {
      const std::string open_to_others = OpenToOthersAbove(way);
      if (!open_to_others.empty()) {
        *refused = kAboveOpenToOthers;
        *where = open_to_others;
        return Status::Ok();
      }
    }
    // Names in it map to the resolved path, which is looked up from the
    // descriptor from now on.
    if (dir.size() > 1 && IsDosSeparator(dir.back())) {
      PinDirectory(dir.substr(0, dir.size() - 1), resolved);
    }
    HoldDirectory(resolved, fd.Release());
    return Status::Ok();
  }

  Status CheckWorkingDirectory(const std::string& inbound, bool* own,
                               std::string* why) override {
    *own = false;
    struct stat st;
    if (stat(".", &st) != 0) return Status::FromErrno(errno, kCheckPlace);
    if (st.st_uid != geteuid()) {
      *why = kNotOwnedByUser;
      return Status::Ok();
    }
    if (st.st_mode & (S_IWGRP | S_IWOTH)) {
      *why = kWritableByOthers;
      return Status::Ok();
    }
    std::string path;
    struct stat in;
    if (MapDosName(inbound, &path) && StatPath(path, &in) == 0 &&
        SameNode(st, in)) {
      *why = kIsTheInbound;
      return Status::Ok();
    }
    *own = true;
    return Status::Ok();
  }

  Status LockWorkingDirectory(bool* held, std::string* holder) override {
    *held = false;
    // A second call of the same run must not lock itself out.
    if (lock_fd_.valid()) {
      *held = true;
      return Status::Ok();
    }
    // Not a lock on the directory, which anyone who may read it could
    // hold: a file of this user's own there, which nobody else may open.
    // It stays for the next run.
    Fd fd;
    do {
      fd = Fd(open(kWorkingDirectoryLockFile,
                   O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                   kPrivateFileMode));
    } while (!fd.valid() && errno == EINTR);
    if (!fd.valid()) return Status::FromErrno(errno, kLockPlace);
    struct stat st;
    if (fstat(fd.get(), &st) != 0) return Status::FromErrno(errno, kLockPlace);
    if (!S_ISREG(st.st_mode) || st.st_nlink != 1) {
      return Status::FromErrno(EINVAL, kLockPlace);
    }
    if (st.st_uid != geteuid()) return Status::FromErrno(EPERM, kLockPlace);
    if ((st.st_mode & 07777) != kPrivateFileMode &&
        fchmod(fd.get(), kPrivateFileMode) != 0) {
      return Status::FromErrno(errno, kLockPlace);
    }
    Status s = TryLock(fd.get(), held, kLockPlace);
    if (s.ok() && !*held && holder != nullptr) *holder = ReadHolder(fd.get());
    if (!s.ok() || !*held) return s;
    WriteHolder(fd.get(), "");
    // Held until the Env goes or the process dies, whichever comes first;
    // the fatal path ends the process without unwinding, so the lock is
    // never given up while the run is still at work.
    lock_fd_ = std::move(fd);
    return Status::Ok();
  }

  Status LockInboundDirectory(const std::string& dir, bool* held,
                              std::string* refused,
                              std::string* holder) override {
    *held = true;
    if (inbound_lock_fd_.valid()) return Status::Ok();
    std::string path;
    if (!MapDosName(dir, &path)) return Status::Ok();  // No such drive.
    struct stat inbound;
    if (StatPath(path, &inbound) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) return Status::Ok();
      return Status::FromErrno(errno, Place(kLockInboundOp, dir));
    }
    if (!S_ISDIR(inbound.st_mode)) return Status::Ok();
    std::string lock_path = path;
    if (lock_path.back() != '/') lock_path += '/';
    lock_path += kInboundLockFile;
    Fd fd;
    bool writable = false;
    mode_t mended_to = 0;
    const int err = OpenInboundLock(lock_path, inbound, &fd, &writable,
                                    &mended_to, refused);
    if (err != 0) return FileError(err, kLockInboundOp, dir, lock_path);
    if (!refused->empty()) {
      *held = false;
      return Status::Ok();
    }
    if (mended_to != 0) {
      char octal[8];
      std::snprintf(octal, sizeof octal, "%04o",
                    static_cast<unsigned>(mended_to));
      Log(LogLevel::kWarning, kLockMended + HostPathOf(dir + kInboundLockFile) +
                                  kLockMendedHow + octal);
    }
    Status s = TryLock(fd.get(), held, Place(kLockInboundOp, dir));
    if (s.ok() && !*held && holder != nullptr) *holder = ReadHolder(fd.get());
    if (!s.ok() || !*held) return s;
    inbound_lock_fd_ = std::move(fd);
    inbound_lock_writable_ = writable;
    inbound_lock_path_ = lock_path;
    // The mark stays what it was; a record torn meanwhile only says what
    // an unknown one says.
    if (writable) {
      WriteHolder(inbound_lock_fd_.get(),
                  InboundLeftClean() ? kCleanWord : kDirtyWord);
    }
    return Status::Ok();
  }

  bool InboundLeftClean() override {
    if (!inbound_lock_fd_.valid() || !inbound_lock_writable_) return false;
    char mark[kMarkSize];
    const ssize_t got =
        ReadFullAt(inbound_lock_fd_.get(), mark, sizeof mark, 0);
    return got > 0 && SaysClean(mark, static_cast<size_t>(got));
  }

  Status MarkInbound(bool clean) override {
    if (marking_.joinable()) {
      marking_.join();
      Status marked = std::move(marked_beside_);
      if (!marked.ok() || !clean) return marked;
    }
    return WriteMark(clean);
  }

  bool BeginMarkingInboundDirty() override {
    if (!inbound_lock_fd_.valid() || !inbound_lock_writable_ ||
        marking_.joinable()) {
      return false;
    }
    // Its flush takes 0.4 to 0.8 ms, more while a large file is freed
    // beside it: the conversion it begins beside hides that.
    try {
      const EndingSignalsBlocked blocked;
      marking_ = std::thread([this] { marked_beside_ = WriteMark(false); });
      return true;
    } catch (...) {
      return false;
    }
  }

 private:
  // The mark in the lock file, and on the disk.
  Status WriteMark(bool clean) {
    if (!inbound_lock_fd_.valid() || !inbound_lock_writable_) {
      return Status::Ok();
    }
    const int fd = inbound_lock_fd_.get();
    const std::string record = MarkRecord(clean);
    int err = 0;
    ssize_t put;
    do {
      put = pwrite(fd, record.data(), record.size(), 0);
    } while (put < 0 && errno == EINTR);
    if (put < 0) err = errno;
    if (put >= 0 && static_cast<size_t>(put) != record.size()) err = EIO;
    if (err == 0 && fdatasync(fd) != 0) err = errno;
    if (err == 0) return Status::Ok();
    return Status::FromErrno(err, Place(kMarkOp, inbound_lock_path_));
  }

  // Starts the interpreter directly, with no host shell and no PATH search,
  // so that the name in COMSPEC is the program that runs. It leads a
  // process group of its own, which the termination hook stops as a whole,
  // and dies with the program when that is killed outright. The bundle
  // the run holds, when it holds one, goes with it (kHeldBundleVariable),
  // and any such variable of the run's own environment does not. Its
  // standard output is the run's; its error output comes to `error_line`
  // line by line, for the log, which names the run and not the child.
  static Status RunComspec(const char* comspec, const std::string& script,
                           const OpenedBundle* bundle,
                           const std::string& bundle_name,
                           const ErrorLineSink& error_line) {
    std::string program;
    if (!MapDosName(comspec, &program)) {
      return Status::Error(ErrorKind::kPathNotFound, kStartComspecPlace);
    }
    std::string arg0 = comspec;
    std::string arg1 = kComspecSwitch;
    std::string arg2 = script;
    char* argv[] = {arg0.data(), arg1.data(), arg2.data(), nullptr};
    const std::string held_prefix = std::string(kHeldBundleVariable) + "=";
    std::vector<char*> envp;
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::strncmp(*e, held_prefix.c_str(), held_prefix.size()) != 0) {
        envp.push_back(*e);
      }
    }
    // Above the standard streams, which the child keeps as they are; made
    // inheritable in the child alone, so no other process started
    // meanwhile gets it.
    Fd handed;
    std::string held;
    if (bundle != nullptr) {
      handed = Fd(fcntl(bundle->fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
      if (!handed.valid()) return Status::FromErrno(errno, kStartComspecPlace);
      held = held_prefix + std::to_string(handed.get()) +
             kHeldBundleSeparator + bundle_name;
      envp.push_back(held.data());
    }
    envp.push_back(nullptr);
    // The child tells through this pipe why it could not start the program;
    // a successful exec closes it without a word.
    int pipe_ends[2];
    if (pipe2(pipe_ends, O_CLOEXEC) != 0) {
      return Status::FromErrno(errno, kStartComspecPlace);
    }
    Fd report_in(pipe_ends[0]);
    Fd report_out(pipe_ends[1]);
    if (pipe2(pipe_ends, O_CLOEXEC) != 0) {
      return Status::FromErrno(errno, kStartComspecPlace);
    }
    Fd lines_in(pipe_ends[0]);
    Fd lines_out(pipe_ends[1]);
    AddTerminationHook(StopRunningChild);
    fflush(nullptr);
    const pid_t parent = getpid();
    // vfork, not fork: copying the run's page tables, and its pages again
    // as the run writes them before the exec, took 0.3 to 0.8 ms of the
    // steps between a conversion and its repack. The child borrows the
    // run's memory until the exec, so it takes no signal before then, and
    // a handler of the run's own would run in the run's memory: every
    // signal waits until the child has the default actions back.
    sigset_t all;
    sigset_t before;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    const pid_t pid = vfork();
    if (pid == 0) {
      // Only async-signal-safe calls from here to the exec, and nothing
      // changed that the run reads once it goes on.
      for (int sig = 1; sig < NSIG; ++sig) {
        struct sigaction action;
        if (sigaction(sig, nullptr, &action) == 0 &&
            action.sa_handler != SIG_IGN && action.sa_handler != SIG_DFL) {
          action.sa_handler = SIG_DFL;
          action.sa_flags = 0;
          sigaction(sig, &action, nullptr);
        }
      }
      setpgid(0, 0);
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(127);  // The program died already.
      // The console ignores a closed output pipe; the interpreter gets the
      // signal's usual meaning back, and no signal blocked.
      signal(SIGPIPE, SIG_DFL);
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      // What it makes in the working directory is this user's alone, as
      // with our own interpreter.
      umask(umask(kOthersBits) | kOthersBits);
      if (dup2(lines_out.get(), STDERR_FILENO) == STDERR_FILENO &&
          (!handed.valid() || fcntl(handed.get(), F_SETFD, 0) == 0)) {
        execve(program.c_str(), argv, envp.data());
      }
      const int err = errno;
      (void)!write(report_out.get(), &err, sizeof err);
      _exit(127);
    }
    const int fork_error = errno;
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    report_out.Reset();
    lines_out.Reset();
    handed.Reset();
    if (pid < 0) return Status::FromErrno(fork_error, kStartComspecPlace);
    setpgid(pid, pid);  // Also here, so the group exists for the hook.
    running_child.store(pid);
    int exec_error = 0;
    ssize_t got;
    do {
      got = read(report_in.get(), &exec_error, sizeof exec_error);
    } while (got < 0 && errno == EINTR);
    report_in.Reset();
    ReadChildLines(lines_in.get(), pid, error_line);
    Status s = WaitFor(pid, kWaitComspecPlace);
    running_child.store(0);
    if (got == static_cast<ssize_t>(sizeof exec_error)) {
      return Status::FromErrno(exec_error, kStartComspecPlace);
    }
    return s;
  }

  // A rename that failed: a missing directory on either side is a missing
  // path, not a missing file.
  static Status RenameError(int err, const std::string& from,
                            const std::string& from_path,
                            const std::string& to_path) {
    if (err == ENOENT && !IsDirectory(HostDirectoryOf(to_path))) {
      return Status::Error(ErrorKind::kPathNotFound, Place(kRenameOp, from));
    }
    return FileError(err, kRenameOp, from, from_path);
  }

  // Held until the Env goes or the process dies.
  Fd lock_fd_;
  Fd inbound_lock_fd_;
  // Whether the lock file can hold the marks; its path, for their errors.
  bool inbound_lock_writable_ = false;
  std::string inbound_lock_path_;
  // The dirty mark begun beside the run, and how it went once joined.
  std::thread marking_;
  Status marked_beside_;
  OpenedBundle bundle_;
  // The DOS name the open bundle was opened by; empty when none is open.
  std::string bundle_name_;
  std::map<std::string, OpenedBundle> aside_;
  // The type of the held directory's file system, once a bundle on it
  // asked.
  bool held_type_known_ = false;
  long held_type_ = 0;

  // The type of the open bundle's file system; false when it cannot be
  // told. The held directory is held for the whole run, so its device
  // stays its file system's: a bundle held open on the same device is on
  // that file system, whose type is then taken once a run.
  bool BundleFileSystemType(long* type) {
    const bool on_held = HeldDirectoryFd() >= 0 &&
                         bundle_.st.st_dev == HeldDirectoryStat().st_dev;
    if (on_held && held_type_known_) {
      *type = held_type_;
      return true;
    }
    struct statfs fs;
    if (fstatfs(bundle_.fd.get(), &fs) != 0) return false;
    *type = static_cast<long>(fs.f_type);
    if (on_held) {
      held_type_known_ = true;
      held_type_ = *type;
    }
    return true;
  }
};

}  // namespace

std::unique_ptr<Env> NewDiskEnv() { return std::make_unique<DiskEnv>(); }

void PinLocalTimeZone() {
  // The leading colon names the file glibc reads when TZ is unset.
  setenv(kTimeZoneVariable, kHostTimeZone, /*overwrite=*/0);
  tzset();
}

}  // namespace tintmill
