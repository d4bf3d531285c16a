/* A fault injector for the crash test, loaded with LD_PRELOAD.
 *
 * It counts the calls that change files, in every process of a run: the
 * counter lives in a file mapped MAP_SHARED, so a forked or spawned command
 * interpreter adds to the same count as the program. At the call numbered
 * CRASH_INJECT_AT it kills the whole process group, or makes that one call
 * fail with an errno, and lets every other call through.
 *
 *   CRASH_INJECT_COUNTER  the counter file (made and zeroed by the caller;
 *                         grown to 8 bytes when shorter). Unset: inert.
 *   CRASH_INJECT_AT       the call to hit, from 1; unset or 0: count only.
 *   CRASH_INJECT_MODE     "kill", "ENOSPC", "EIO" or "EACCES"; or, for the
 *                         tests of a run beside others: "hang" (the call
 *                         waits for a signal forever, after writing the hit
 *                         to stderr whatever the log level), "stop" (the
 *                         process stops itself with SIGSTOP, then makes the
 *                         call), "deliver" (a mailer delivers a bundle just
 *                         before the call: CRASH_INJECT_DELIVER is linked
 *                         to CRASH_INJECT_DELIVER_TO, or, when that name is
 *                         taken, to CRASH_INJECT_DELIVER_ELSE).
 *   CRASH_INJECT_LOG      "hit": the hit call on stderr; "all": every
 *                         counted call.
 *   CRASH_INJECT_READS    set: opens that only read, and stat, lstat and
 *                         fstatat, count as calls too, for the tests of a
 *                         run that acts on names a stranger can swap.
 *   CRASH_INJECT_FAT      set: the file system is taken for one without
 *                         rename flags, hard links, owners or modes, as FAT
 *                         through FUSE is: renameat2 with flags fails with
 *                         EINVAL, link and linkat with EPERM, fchown and
 *                         fchmod with ENOSYS, ftruncate with EPERM. Works
 *                         with or without a counter.
 *
 * Counted: open, open64, openat, openat64, creat, creat64 when they open to
 * write (O_WRONLY, O_RDWR, O_CREAT, O_TRUNC); write on regular files;
 * fwrite on regular files; rename, renameat, renameat2; link, linkat;
 * unlink, unlinkat; remove; mkdir, mkdirat; rmdir; fsync, fdatasync; close
 * and fclose of regular files open for writing; flock, the moment a run
 * takes its locks. A call that fails on its own still
 * counts. Calls glibc makes inside itself do not pass through here and are
 * not counted: the open under fopen and mkstemp, the write under fwrite
 * and fflush, the close under fclose.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#define COUNTER_VARIABLE "CRASH_INJECT_COUNTER"
#define AT_VARIABLE "CRASH_INJECT_AT"
#define MODE_VARIABLE "CRASH_INJECT_MODE"
#define LOG_VARIABLE "CRASH_INJECT_LOG"
#define KILL_MODE "kill"
#define HANG_MODE "hang"
#define STOP_MODE "stop"
#define DELIVER_MODE "deliver"
#define DELIVER_VARIABLE "CRASH_INJECT_DELIVER"
#define DELIVER_TO_VARIABLE "CRASH_INJECT_DELIVER_TO"
#define DELIVER_ELSE_VARIABLE "CRASH_INJECT_DELIVER_ELSE"
#define FAT_VARIABLE "CRASH_INJECT_FAT"
#define READS_VARIABLE "CRASH_INJECT_READS"
#define LOG_HIT "hit"
#define LOG_ALL "all"

enum { kStateUnknown, kStateInert, kStateActive };
enum { kActKill, kActFail, kActHang, kActStop, kActDeliver };
enum { kLogNone, kLogHit, kLogAll };

static int state = kStateUnknown;
static volatile uint64_t* counter;
static uint64_t hit_at;
static int hit_action;
static int hit_errno;  /* for kActFail */
static const char* deliver_from;
static const char* deliver_to;
static const char* deliver_else;
static int log_level = kLogNone;

typedef int (*open_fn)(const char*, int, ...);
typedef int (*openat_fn)(int, const char*, int, ...);
typedef int (*creat_fn)(const char*, mode_t);
typedef ssize_t (*write_fn)(int, const void*, size_t);
typedef int (*rename_fn)(const char*, const char*);
typedef int (*renameat_fn)(int, const char*, int, const char*);
typedef int (*renameat2_fn)(int, const char*, int, const char*, unsigned);
typedef int (*path_fn)(const char*);
typedef int (*unlinkat_fn)(int, const char*, int);
typedef int (*mkdir_fn)(const char*, mode_t);
typedef int (*mkdirat_fn)(int, const char*, mode_t);
typedef int (*fd_fn)(int);
typedef size_t (*fwrite_fn)(const void*, size_t, size_t, FILE*);
typedef int (*fclose_fn)(FILE*);
typedef int (*link_fn)(const char*, const char*);
typedef int (*linkat_fn)(int, const char*, int, const char*, int);
typedef int (*flock_fn)(int, int);
typedef int (*fchown_fn)(int, uid_t, gid_t);
typedef int (*fchmod_fn)(int, mode_t);
typedef int (*ftruncate_fn)(int, off_t);

/* The next definition of a symbol after ours: libc's, normally. */
static void* Real(const char* name) {
  void* f = dlsym(RTLD_NEXT, name);
  if (f == NULL) abort();  /* No libc below us: nothing sensible to do. */
  return f;
}

#define REAL(type, name)                                \
  static type real_##name;                              \
  if (real_##name == NULL) real_##name = (type)Real(#name)

static void Init(void) {
  if (state != kStateUnknown) return;
  state = kStateInert;
  const char* path = getenv(COUNTER_VARIABLE);
  if (path == NULL || *path == '\0') return;
  REAL(open_fn, open);
  int fd = real_open(path, O_RDWR | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st;
  REAL(ftruncate_fn, ftruncate);
  if (fstat(fd, &st) != 0 ||
      (st.st_size < (off_t)sizeof(uint64_t) &&
       real_ftruncate(fd, sizeof(uint64_t)) != 0)) {
    REAL(fd_fn, close);
    real_close(fd);
    return;
  }
  void* map = mmap(NULL, sizeof(uint64_t), PROT_READ | PROT_WRITE,
                   MAP_SHARED, fd, 0);
  REAL(fd_fn, close);
  real_close(fd);
  if (map == MAP_FAILED) return;
  counter = (volatile uint64_t*)map;

  const char* at = getenv(AT_VARIABLE);
  hit_at = at != NULL ? strtoull(at, NULL, 10) : 0;
  const char* mode = getenv(MODE_VARIABLE);
  hit_action = kActFail;
  if (mode == NULL || strcmp(mode, KILL_MODE) == 0) {
    hit_action = kActKill;
  } else if (strcmp(mode, HANG_MODE) == 0) {
    hit_action = kActHang;
  } else if (strcmp(mode, STOP_MODE) == 0) {
    hit_action = kActStop;
  } else if (strcmp(mode, DELIVER_MODE) == 0) {
    hit_action = kActDeliver;
    deliver_from = getenv(DELIVER_VARIABLE);
    deliver_to = getenv(DELIVER_TO_VARIABLE);
    deliver_else = getenv(DELIVER_ELSE_VARIABLE);
    if (deliver_from == NULL || deliver_to == NULL || deliver_else == NULL) {
      abort();
    }
  } else if (strcmp(mode, "ENOSPC") == 0) {
    hit_errno = ENOSPC;
  } else if (strcmp(mode, "EIO") == 0) {
    hit_errno = EIO;
  } else if (strcmp(mode, "EACCES") == 0) {
    hit_errno = EACCES;
  } else {
    /* A mistyped mode must not pass for a run without faults. */
    static const char kUnknown[] = "inject: unknown " MODE_VARIABLE "\n";
    REAL(write_fn, write);
    (void)!real_write(2, kUnknown, sizeof kUnknown - 1);
    abort();
  }
  const char* log = getenv(LOG_VARIABLE);
  if (log != NULL && strcmp(log, LOG_HIT) == 0) log_level = kLogHit;
  if (log != NULL && strcmp(log, LOG_ALL) == 0) log_level = kLogAll;
  state = kStateActive;
}

static const char* const kActionNames[] = {" <- kill", " <- fail",
                                           " <- hang", " <- stop",
                                           " <- deliver"};

static void Log(uint64_t n, const char* call, const char* path, int fd,
                int hit) {
  char fd_path[64];
  char target[512];
  if (path == NULL && fd >= 0) {
    snprintf(fd_path, sizeof fd_path, "/proc/self/fd/%d", fd);
    ssize_t len = readlink(fd_path, target, sizeof target - 1);
    target[len > 0 ? len : 0] = '\0';
    path = target;
  }
  char line[768];
  int len = snprintf(line, sizeof line, "inject: #%llu pid %d %s %s%s\n",
                     (unsigned long long)n, (int)getpid(), call,
                     path != NULL ? path : "",
                     hit ? kActionNames[hit_action] : "");
  if (len > (int)sizeof line - 1) len = (int)sizeof line - 1;
  REAL(write_fn, write);
  (void)!real_write(2, line, (size_t)len);
}

/* A mailer's delivery: a hard link, which never replaces a file. */
static void Deliver(void) {
  REAL(link_fn, link);
  if (real_link(deliver_from, deliver_to) != 0 && errno == EEXIST) {
    (void)real_link(deliver_from, deliver_else);
  }
}

/* Counts one call; true when this call is to fail with hit_errno. A hit in
 * kill or hang mode does not return. */
static int Hit(const char* call, const char* path, int fd) {
  Init();
  if (state != kStateActive) return 0;
  uint64_t n = __atomic_add_fetch(counter, 1, __ATOMIC_SEQ_CST);
  int hit = hit_at != 0 && n == hit_at;
  if (log_level == kLogAll || (hit && log_level == kLogHit) ||
      (hit && hit_action == kActHang)) {
    Log(n, call, path, fd, hit);
  }
  if (!hit) return 0;
  const int saved_errno = errno;
  switch (hit_action) {
    case kActKill:
      kill(0, SIGKILL);
      for (;;) pause();
    case kActHang:
      for (;;) pause();
    case kActStop:
      raise(SIGSTOP);
      break;
    case kActDeliver:
      Deliver();
      break;
    default:
      return 1;
  }
  errno = saved_errno;
  return 0;
}

/* Whether the variable is set and not empty, read once into `*cache`. */
static int Flag(const char* variable, int* cache) {
  if (*cache < 0) {
    const char* value = getenv(variable);
    *cache = value != NULL && *value != '\0';
  }
  return *cache;
}

static int CountsReads(void) {
  static int reads = -1;
  return Flag(READS_VARIABLE, &reads);
}

static int WritesFile(int flags) {
  return (flags & (O_WRONLY | O_RDWR | O_CREAT | O_TRUNC)) != 0 ||
         CountsReads();
}

static int IsRegularFile(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

/* Closing a file that was only read changes nothing. */
static int IsWrittenFile(int fd) {
  int flags = fcntl(fd, F_GETFL);
  return flags >= 0 && (flags & O_ACCMODE) != O_RDONLY && IsRegularFile(fd);
}

static int NeedsMode(int flags) {
  return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
}

#define FAIL_WITH_ERRNO() \
  do {                    \
    errno = hit_errno;    \
    return -1;            \
  } while (0)

#define DEFINE_OPEN(name)                                        \
  int name(const char* path, int flags, ...) {                   \
    mode_t mode = 0;                                             \
    if (NeedsMode(flags)) {                                      \
      va_list args;                                              \
      va_start(args, flags);                                     \
      mode = (mode_t)va_arg(args, int);                          \
      va_end(args);                                              \
    }                                                            \
    REAL(open_fn, name);                                         \
    if (WritesFile(flags) && Hit(#name, path, -1)) FAIL_WITH_ERRNO(); \
    return real_##name(path, flags, mode);                       \
  }

#define DEFINE_OPENAT(name)                                      \
  int name(int dir, const char* path, int flags, ...) {          \
    mode_t mode = 0;                                             \
    if (NeedsMode(flags)) {                                      \
      va_list args;                                              \
      va_start(args, flags);                                     \
      mode = (mode_t)va_arg(args, int);                          \
      va_end(args);                                              \
    }                                                            \
    REAL(openat_fn, name);                                       \
    if (WritesFile(flags) && Hit(#name, path, -1)) FAIL_WITH_ERRNO(); \
    return real_##name(dir, path, flags, mode);                  \
  }

DEFINE_OPEN(open)
DEFINE_OPEN(open64)
DEFINE_OPENAT(openat)
DEFINE_OPENAT(openat64)

typedef int (*stat_fn)(const char*, struct stat*);
typedef int (*fstatat_fn)(int, const char*, struct stat*, int);

int stat(const char* path, struct stat* st) {
  REAL(stat_fn, stat);
  if (CountsReads() && Hit("stat", path, -1)) FAIL_WITH_ERRNO();
  return real_stat(path, st);
}

int lstat(const char* path, struct stat* st) {
  REAL(stat_fn, lstat);
  if (CountsReads() && Hit("lstat", path, -1)) FAIL_WITH_ERRNO();
  return real_lstat(path, st);
}

int fstatat(int dir, const char* path, struct stat* st, int flags) {
  REAL(fstatat_fn, fstatat);
  if (CountsReads() && Hit("fstatat", path, -1)) FAIL_WITH_ERRNO();
  return real_fstatat(dir, path, st, flags);
}

int creat(const char* path, mode_t mode) {
  REAL(creat_fn, creat);
  if (Hit("creat", path, -1)) FAIL_WITH_ERRNO();
  return real_creat(path, mode);
}

int creat64(const char* path, mode_t mode) {
  REAL(creat_fn, creat64);
  if (Hit("creat64", path, -1)) FAIL_WITH_ERRNO();
  return real_creat64(path, mode);
}

ssize_t write(int fd, const void* data, size_t size) {
  REAL(write_fn, write);
  Init();
  if (state == kStateActive && IsRegularFile(fd) && Hit("write", NULL, fd)) {
    FAIL_WITH_ERRNO();
  }
  return real_write(fd, data, size);
}

int rename(const char* from, const char* to) {
  REAL(rename_fn, rename);
  if (Hit("rename", from, -1)) FAIL_WITH_ERRNO();
  return real_rename(from, to);
}

int renameat(int from_dir, const char* from, int to_dir, const char* to) {
  REAL(renameat_fn, renameat);
  if (Hit("renameat", from, -1)) FAIL_WITH_ERRNO();
  return real_renameat(from_dir, from, to_dir, to);
}

/* True when the file system is to look like FAT. */
static int Fat(void) {
  static int fat = -1;
  return Flag(FAT_VARIABLE, &fat);
}

int renameat2(int from_dir, const char* from, int to_dir, const char* to,
              unsigned flags) {
  REAL(renameat2_fn, renameat2);
  if (Hit("renameat2", from, -1)) FAIL_WITH_ERRNO();
  if (flags != 0 && Fat()) {
    errno = EINVAL;
    return -1;
  }
  return real_renameat2(from_dir, from, to_dir, to, flags);
}

int link(const char* from, const char* to) {
  REAL(link_fn, link);
  if (Hit("link", from, -1)) FAIL_WITH_ERRNO();
  if (Fat()) {
    errno = EPERM;
    return -1;
  }
  return real_link(from, to);
}

int linkat(int from_dir, const char* from, int to_dir, const char* to,
           int flags) {
  REAL(linkat_fn, linkat);
  if (Hit("linkat", from, -1)) FAIL_WITH_ERRNO();
  if (Fat()) {
    errno = EPERM;
    return -1;
  }
  return real_linkat(from_dir, from, to_dir, to, flags);
}

/* Not counted: they change no file's bytes or names. */
int fchown(int fd, uid_t owner, gid_t group) {
  REAL(fchown_fn, fchown);
  if (Fat()) {
    errno = ENOSYS;
    return -1;
  }
  return real_fchown(fd, owner, group);
}

int fchmod(int fd, mode_t mode) {
  REAL(fchmod_fn, fchmod);
  if (Fat()) {
    errno = ENOSYS;
    return -1;
  }
  return real_fchmod(fd, mode);
}

int ftruncate(int fd, off_t length) {
  REAL(ftruncate_fn, ftruncate);
  if (Fat()) {
    errno = EPERM;
    return -1;
  }
  return real_ftruncate(fd, length);
}

int flock(int fd, int operation) {
  REAL(flock_fn, flock);
  if (Hit("flock", NULL, fd)) FAIL_WITH_ERRNO();
  return real_flock(fd, operation);
}

int unlink(const char* path) {
  REAL(path_fn, unlink);
  if (Hit("unlink", path, -1)) FAIL_WITH_ERRNO();
  return real_unlink(path);
}

int unlinkat(int dir, const char* path, int flags) {
  REAL(unlinkat_fn, unlinkat);
  if (Hit("unlinkat", path, -1)) FAIL_WITH_ERRNO();
  return real_unlinkat(dir, path, flags);
}

int remove(const char* path) {
  REAL(path_fn, remove);
  if (Hit("remove", path, -1)) FAIL_WITH_ERRNO();
  return real_remove(path);
}

int mkdir(const char* path, mode_t mode) {
  REAL(mkdir_fn, mkdir);
  if (Hit("mkdir", path, -1)) FAIL_WITH_ERRNO();
  return real_mkdir(path, mode);
}

int mkdirat(int dir, const char* path, mode_t mode) {
  REAL(mkdirat_fn, mkdirat);
  if (Hit("mkdirat", path, -1)) FAIL_WITH_ERRNO();
  return real_mkdirat(dir, path, mode);
}

int rmdir(const char* path) {
  REAL(path_fn, rmdir);
  if (Hit("rmdir", path, -1)) FAIL_WITH_ERRNO();
  return real_rmdir(path);
}

int fsync(int fd) {
  REAL(fd_fn, fsync);
  if (Hit("fsync", NULL, fd)) FAIL_WITH_ERRNO();
  return real_fsync(fd);
}

int fdatasync(int fd) {
  REAL(fd_fn, fdatasync);
  if (Hit("fdatasync", NULL, fd)) FAIL_WITH_ERRNO();
  return real_fdatasync(fd);
}

size_t fwrite(const void* data, size_t size, size_t count, FILE* stream) {
  REAL(fwrite_fn, fwrite);
  Init();
  if (state == kStateActive && IsRegularFile(fileno(stream)) &&
      Hit("fwrite", NULL, fileno(stream))) {
    errno = hit_errno;
    return 0;
  }
  return real_fwrite(data, size, count, stream);
}

int fclose(FILE* stream) {
  REAL(fclose_fn, fclose);
  Init();
  if (state == kStateActive && IsWrittenFile(fileno(stream)) &&
      Hit("fclose", NULL, fileno(stream))) {
    real_fclose(stream);
    errno = hit_errno;
    return EOF;
  }
  return real_fclose(stream);
}

int close(int fd) {
  REAL(fd_fn, close);
  Init();
  if (state == kStateActive && IsWrittenFile(fd) && Hit("close", NULL, fd)) {
    /* The descriptor is gone either way, as after a real failing close. */
    real_close(fd);
    FAIL_WITH_ERRNO();
  }
  return real_close(fd);
}
