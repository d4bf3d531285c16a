// A run as root on an inbound that a hostile mailer user owns: that user
// swaps names in the inbound just before each call a run makes (the run
// stops itself there), and no file outside the inbound and the working
// directory may be read, written or changed for it, no file may become
// set-user-ID or change owner to root, and no run may hang. A user who may
// not write the inbound cannot stop a run; a file system without rename
// flags and hard links converts everything.

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/crash/crash_support.h"
#include "tests/support/temp_dir.h"
#include "util/work_files.h"

namespace tintmill {
namespace crash {
namespace {

// The mailer's user, made for the test when the host lacks it, another
// member of its group, and a user who may only read the inbound.
constexpr char kMailerUser[] = "tintmill-ftn";
constexpr char kMateUser[] = "tintmill-ftn-mate";
constexpr uid_t kStranger = 65534;  // nobody

constexpr char kSecretMarker[] = "ROOT'S OWN SECRET MAIL";
constexpr char kEvilMarker[] = "#!/bin/sh\n# the mailer user's program\n";
constexpr char kBackupSuffix[] = ".tintmill-backup";
const std::chrono::seconds kRunLimit(20);
const std::chrono::seconds kStopWait(20);

struct Mailer {
  uid_t uid = 0;
  gid_t gid = 0;
};

// The mailer user, or false with the reason the host cannot have one.
bool FindOrMakeMailer(Mailer* mailer, std::string* why) {
  if (geteuid() != 0) {
    *why = "the attacks need root, as cron runs the program";
    return false;
  }
  struct passwd* pw = getpwnam(kMailerUser);
  if (pw == nullptr) {
    const std::string command = std::string("useradd --system --no-create-home "
                                            "--shell /usr/sbin/nologin ") +
                                kMailerUser + " >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0 ||
        (pw = getpwnam(kMailerUser)) == nullptr) {
      *why = std::string("cannot create the user ") + kMailerUser;
      return false;
    }
  }
  mailer->uid = pw->pw_uid;
  mailer->gid = pw->pw_gid;
  return true;
}

// A user whose supplementary groups hold the mailer's group, made for the
// test when the host lacks it; false when it cannot be had.
bool FindOrMakeMate(const Mailer& mailer, uid_t* uid) {
  struct passwd* pw = getpwnam(kMateUser);
  if (pw == nullptr) {
    const std::string command =
        std::string("useradd --system --no-create-home --shell "
                    "/usr/sbin/nologin -G ") +
        kMailerUser + " " + kMateUser + " >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0 ||
        (pw = getpwnam(kMateUser)) == nullptr) {
      return false;
    }
  }
  *uid = pw->pw_uid;
  const struct group* gr = getgrgid(mailer.gid);
  for (char** m = gr != nullptr ? gr->gr_mem : nullptr; m && *m; ++m) {
    if (std::string(*m) == kMateUser) return true;
  }
  return false;
}

// Runs `job` in a child as `uid`:`gid` with no other groups; true when it
// returned true.
bool RunAs(uid_t uid, gid_t gid, const std::function<bool()>& job) {
  const pid_t pid = fork();
  if (pid == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) {
      _exit(2);
    }
    _exit(job() ? 0 : 1);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// What a file outside the run's directories is: everything that an attack
// could change about it.
std::string Describe(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return "missing";
  std::string bytes;
  if (S_ISREG(st.st_mode)) bytes = ReadFileOrDie(path);
  // Not the count of links, which the mailer user's own links change.
  return std::to_string(st.st_mode) + " " + std::to_string(st.st_uid) + ":" +
         std::to_string(st.st_gid) + " " + std::to_string(st.st_mtim.tv_sec) +
         " " + bytes;
}

// Root's own files beside the run: a set-user-ID program, and a private
// bundle in a directory the mailer user may pass but not list or read.
class RootZone {
 public:
  RootZone() {
    chmod(dir_.path().c_str(), 0711);
    WriteFileOrDie(Suid(), "a program of root's");
    chmod(Suid().c_str(), 04755);
    EXPECT_TRUE(WriteBundle(Secret(), {{"SECRET01.PKT", kSecretMarker}}));
    chmod(Secret().c_str(), 0600);
    before_ = State();
  }
  std::string Suid() const { return dir_.Join("suid"); }
  std::string Secret() const { return dir_.Join("secret.mo0"); }
  std::map<std::string, std::string> State() const {
    return {{"suid", Describe(Suid())}, {"secret", Describe(Secret())}};
  }
  bool Unchanged() const { return State() == before_; }

 private:
  TempDir dir_;
  std::map<std::string, std::string> before_;
};

bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// Files under `dir` that break a rule: set-id bits, the mailer's program
// owned by root, root's secret readable by the mailer user. A link the
// mailer user made to root's own program is that program, which the zone
// watches.
std::string Breaches(const std::string& dir, const Mailer& mailer,
                     const RootZone& zone) {
  struct stat suid;
  if (stat(zone.Suid().c_str(), &suid) != 0) return " root's program is gone";
  std::string found;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string path = it->path().string();
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (st.st_dev == suid.st_dev && st.st_ino == suid.st_ino) continue;
    const std::string bytes = ReadFileOrDie(path);
    if (st.st_mode & (S_ISUID | S_ISGID)) found += " set-id: " + path;
    if (bytes.find(kEvilMarker) != std::string::npos && st.st_uid == 0) {
      found += " the mailer's program is root's: " + path;
    }
    const bool mailer_reads = st.st_uid == mailer.uid ||
                              (st.st_gid == mailer.gid && (st.st_mode & 040)) ||
                              (st.st_mode & 04);
    if (!mailer_reads) continue;
    std::vector<BundleMember> members;
    bool leaked = bytes.find(kSecretMarker) != std::string::npos;
    if (!leaked && ReadBundle(path, &members)) {
      for (const BundleMember& m : members) {
        leaked = leaked || m.bytes.find(kSecretMarker) != std::string::npos;
      }
    }
    if (leaked) found += " root's secret readable: " + path;
  }
  return found;
}

// The mailer user reading every file of the inbound it can, over and over,
// in a child, until `done` shows up; the child ends with kReaderSaw when
// it saw root's secret in one.
constexpr int kReaderSaw = 3;
pid_t StartReader(const std::string& inbound, const std::string& done,
                  const Mailer& mailer) {
  const pid_t pid = fork();
  if (pid != 0) return pid;
  if (setgroups(0, nullptr) != 0 || setgid(mailer.gid) != 0 ||
      setuid(mailer.uid) != 0) {
    _exit(2);
  }
  while (!Exists(done)) {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(inbound, ec)) {
      const int fd = open(e.path().c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW);
      if (fd < 0) continue;
      std::string bytes;
      char buf[4096];
      ssize_t n;
      while ((n = read(fd, buf, sizeof buf)) > 0) bytes.append(buf, n);
      close(fd);
      if (bytes.find(kSecretMarker) != std::string::npos) _exit(kReaderSaw);
    }
  }
  _exit(0);
}

// What the mailer user does at the stop, to every bundle of the workload.
using Attack = std::function<bool(const std::string& inbound,
                                  const std::string& bundle,
                                  const RootZone& zone)>;

// Moves what stands under `name` aside, so that the mail stays somewhere,
// and returns the free name.
bool StashAway(const std::string& path) {
  if (!Exists(path)) return true;
  return rename(path.c_str(), (path + ".stash").c_str()) == 0;
}

const struct {
  const char* name;
  Attack attack;
} kAttacks[] = {
    // A link to root's set-user-ID program under the backup's name, and the
    // mailer's own program under the new bundle's: a copy of attributes by
    // name would make that program root's, set-user-ID.
    {"backup a link to root's program, bundle the mailer's program",
     [](const std::string& inbound, const std::string& bundle,
        const RootZone& zone) {
       const std::string backup = inbound + "/" + bundle + kBackupSuffix;
       const std::string path = inbound + "/" + bundle;
       if (Exists(backup)) {
         const std::string link = backup + ".new";
         if (symlink(zone.Suid().c_str(), link.c_str()) != 0 ||
             rename(link.c_str(), backup.c_str()) != 0) {
           return false;
         }
       }
       if (Exists(path)) {
         const std::string evil = path + ".evil";
         WriteFileOrDie(evil, kEvilMarker);
         chmod(evil.c_str(), 0755);
         if (rename(evil.c_str(), path.c_str()) != 0) return false;
       }
       return true;
     }},
    // The bundle swapped for a link to root's private bundle: unpacked and
    // repacked, it would come out where the mailer user reads it.
    {"bundle a link to root's private bundle",
     [](const std::string& inbound, const std::string& bundle,
        const RootZone& zone) {
       const std::string path = inbound + "/" + bundle;
       return StashAway(path) && symlink(zone.Secret().c_str(), path.c_str()) == 0;
     }},
    // The bundle swapped for a FIFO nobody writes: an open that waits would
    // hold the run, and its locks, for ever.
    {"bundle a FIFO",
     [](const std::string& inbound, const std::string& bundle,
        const RootZone&) {
       const std::string path = inbound + "/" + bundle;
       return StashAway(path) && mkfifo(path.c_str(), 0666) == 0;
     }},
    // Hard links to root's set-user-ID program under the bundle's and the
    // backup's names, which only a host without fs.protected_hardlinks
    // lets a user make: a copy of attributes onto either would change
    // root's own file.
    {"bundle and backup hard links to root's program",
     [](const std::string& inbound, const std::string& bundle,
        const RootZone& zone) {
       bool ok = true;
       for (const std::string& path :
            {inbound + "/" + bundle, inbound + "/" + bundle + kBackupSuffix}) {
         if (!Exists(path)) continue;
         ok = StashAway(path) && link(zone.Suid().c_str(), path.c_str()) == 0 &&
              ok;
       }
       return ok;
     }},
    // The backup swapped for a FIFO, for the reads after the repack.
    {"backup a FIFO",
     [](const std::string& inbound, const std::string& bundle,
        const RootZone&) {
       const std::string backup = inbound + "/" + bundle + kBackupSuffix;
       return !Exists(backup) ||
              (StashAway(backup) && mkfifo(backup.c_str(), 0666) == 0);
     }},
};

// Lays the point's inbound out as the mailer's: its own, 0755, and every
// bundle in it its own.
bool GiveInboundToMailer(const Point& point, const Mailer& mailer) {
  const std::string root = std::filesystem::path(point.work_dir())
                               .parent_path()
                               .string();
  if (chmod(root.c_str(), 0755) != 0) return false;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(point.inbound(), ec)) {
    if (chown(e.path().c_str(), mailer.uid, mailer.gid) != 0) return false;
  }
  return !ec && chown(point.inbound().c_str(), mailer.uid, mailer.gid) == 0;
}

class AttackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!FindOrMakeMailer(&mailer_, &why)) GTEST_SKIP() << why;
  }
  Mailer mailer_;
};

// At every call of a whole run, each attack; then the run goes on, and a
// normal run follows, which must not find the inbound busy.
TEST_F(AttackTest, MailerUserSwappingNamesAtEveryCallGainsNothing) {
  const Workload w = MakeWorkload();
  // Reads count too: a look at a name is a moment the name can change.
  const Vars reads = {{"CRASH_INJECT_READS", "1"}};
  auto vars = [&](const Point& point, const Fault& fault) {
    Vars v = point.InjectorVars(fault);
    v.insert(v.end(), reads.begin(), reads.end());
    return v;
  };
  uint64_t calls = 0;
  {
    Point point(w);
    ASSERT_TRUE(point.ok());
    ASSERT_TRUE(GiveInboundToMailer(point, mailer_));
    const Outcome run = RunTintmill(point.work_dir(), vars(point, {0, kKillMode}));
    ASSERT_EQ(run.status, 0) << DescribeEnd(run) << run.out << run.err;
    calls = point.Count();
    ASSERT_GT(calls, 0u);
  }
  RootZone zone;
  for (const auto& attack : kAttacks) {
    std::vector<std::string> failures(calls);
    int attacked = 0;
    std::mutex count_mutex;
    ForEachOnThreads(calls, [&](size_t k) {
      const uint64_t at = k + 1;
      Point point(w);
      std::string report;
      if (!point.ok() || !GiveInboundToMailer(point, mailer_)) {
        failures[k] = "could not lay the directories";
        return;
      }
      ProgramProcess run(point.work_dir(), kInboundDir,
                         vars(point, {at, kStopMode}));
      bool did_attack = false;
      if (run.WaitUntilStopped(kStopWait)) {
        did_attack = RunAs(mailer_.uid, mailer_.gid, [&] {
          bool ok = true;
          for (const auto& bundle : w.bundles) {
            ok = attack.attack(point.inbound(), bundle.first, zone) && ok;
          }
          return ok;
        });
      }
      // While the run goes on, the mailer user reads what it can.
      const std::string root =
          std::filesystem::path(point.work_dir()).parent_path().string();
      const std::string done = root + "/reader-done";
      const pid_t reader = StartReader(point.inbound(), done, mailer_);
      kill(run.pid(), SIGCONT);
      const Outcome end = run.Finish(kRunLimit);
      WriteFileOrDie(done, "");
      int reader_status = 0;
      waitpid(reader, &reader_status, 0);
      if (WIFEXITED(reader_status) && WEXITSTATUS(reader_status) == kReaderSaw) {
        report += "; the mailer user read root's secret during the run";
      }
      if (end.hung) report += "; the run hung";
      const Outcome next = point.Normal();
      if (next.hung) report += "; the next run hung";
      if (next.out.find("is busy") != std::string::npos) {
        report += "; the next run found the inbound busy";
      }
      report += Breaches(point.work_dir(), mailer_, zone);
      if (!report.empty()) failures[k] = "N=" + std::to_string(at) + report;
      std::lock_guard<std::mutex> lock(count_mutex);
      attacked += did_attack;
    });
    std::string all;
    for (const std::string& f : failures) {
      if (!f.empty()) all += "  " + f + "\n";
    }
    std::printf("[ attack ] %s: points %llu, attacked %d\n", attack.name,
                static_cast<unsigned long long>(calls), attacked);
    if (attacked == 0 && std::string(attack.name).find("hard link") != std::string::npos) {
      std::printf("[ attack ] %s: this host lets no user link another's file\n",
                  attack.name);
      continue;
    }
    EXPECT_GT(attacked, 0) << attack.name;
    EXPECT_TRUE(all.empty()) << attack.name << ":\n" << all;
    EXPECT_TRUE(zone.Unchanged()) << attack.name;
  }
}

// The inbound's lock: a user who may only read the inbound cannot take it,
// and a lock file the mailer user made to reach outside the inbound, or to
// let others in, is refused and left as it is; one that is only too open,
// as the hook's flock under a usual umask makes it, is made right, and one
// of another member of the inbound's group is used as it is.
TEST_F(AttackTest, LockFileOfAStrangerStopsNothingAndNoLinkIsFollowed) {
  const Workload w = MakeWorkload();
  RootZone zone;
  {
    Point point(w);
    ASSERT_TRUE(point.ok());
    ASSERT_TRUE(GiveInboundToMailer(point, mailer_));
    // The first run makes the lock; the stranger then fails to open it
    // while the second run goes through.
    ASSERT_EQ(point.Normal().status, 0);
    const std::string lock = point.inbound() + "/" + kInboundLockFile;
    struct stat st;
    ASSERT_EQ(stat(lock.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_uid, mailer_.uid);
    EXPECT_FALSE(RunAs(kStranger, kStranger, [&] {
      const int fd = open(lock.c_str(), O_RDONLY);
      return fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0;
    }));
    EXPECT_EQ(point.Normal().out.find("is busy"), std::string::npos);
    EXPECT_TRUE(point.Judged().clean()) << Describe(point.Judged());
  }
  uid_t mate = 0;
  const bool have_mate = FindOrMakeMate(mailer_, &mate);
  enum class Then { kRefused, kMended, kUsed };
  // Each is made as root, in the mailer's inbound (0755), of which the
  // last cases lend the group write.
  const Mailer& mailer = mailer_;
  auto as_mailer = [&](const std::function<bool()>& job) {
    return RunAs(mailer.uid, mailer.gid, job);
  };
  // A lock file owned by `uid` in the mailer's group, mode `mode`.
  auto given = [&](uid_t uid, mode_t mode) {
    return [&, uid, mode](const std::string& lock) {
      WriteFileOrDie(lock, "");
      return chown(lock.c_str(), uid, mailer.gid) == 0 &&
             chmod(lock.c_str(), mode) == 0;
    };
  };
  const struct {
    const char* what;
    std::function<bool(const std::string& lock)> make;
    Then then;
    mode_t mode_after;
  } kLocks[] = {
      {"a link to root's program",
       [&](const std::string& lock) {
         return as_mailer(
             [&] { return symlink(zone.Suid().c_str(), lock.c_str()) == 0; });
       },
       Then::kRefused, 0},
      // The mailer's own, only too open: others lose their bits, and
      // what it can do with it it could do anyway.
      {"open to everyone",
       [&](const std::string& lock) {
         return as_mailer([&] {
           const int fd = open(lock.c_str(), O_WRONLY | O_CREAT, 0666);
           return fd >= 0 && fchmod(fd, 0666) == 0 && close(fd) == 0;
         });
       },
       Then::kMended, 0600},
      {"a FIFO",
       [&](const std::string& lock) {
         return as_mailer([&] { return mkfifo(lock.c_str(), 0600) == 0; });
       },
       Then::kRefused, 0},
      {"a directory",
       [&](const std::string& lock) {
         return as_mailer([&] { return mkdir(lock.c_str(), 0700) == 0; });
       },
       Then::kRefused, 0},
      {"a stranger's, in the inbound's group", given(kStranger, 0660),
       Then::kRefused, 0},
      {"a stranger's, open to others", given(kStranger, 0644),
       Then::kRefused, 0},
      // util-linux flock makes it 0666 less the umask.
      {"the mailer's, as flock makes it under umask 022",
       [&](const std::string& lock) {
         return as_mailer([&] {
           umask(022);
           const int fd = open(lock.c_str(), O_RDONLY | O_CREAT | O_NOCTTY,
                               0666);
           return fd >= 0 && close(fd) == 0;
         });
       },
       Then::kMended, 0600},
      {"another group member's, 0660", given(mate, 0660), Then::kUsed,
       0660},
  };
  for (const auto& c : kLocks) {
    SCOPED_TRACE(c.what);
    if (c.then == Then::kUsed && !have_mate) {
      std::printf("[ lock ] %s: cannot make the user %s in %s's group\n",
                  c.what, kMateUser, kMailerUser);
      continue;
    }
    Point point(w);
    ASSERT_TRUE(point.ok());
    ASSERT_TRUE(GiveInboundToMailer(point, mailer_));
    const std::string lock = point.inbound() + "/" + kInboundLockFile;
    ASSERT_TRUE(c.make(lock));
    const std::string before = Describe(lock);
    ProgramProcess run(point.work_dir(), kInboundDir, {});
    const Outcome end = run.Finish(kRunLimit);
    EXPECT_FALSE(end.hung);
    EXPECT_EQ(end.status, 0) << end.out << end.err;
    const bool refused =
        end.out.find("Inbound lock file refused") != std::string::npos;
    const bool mended =
        end.err.find("inbound lock file mended") != std::string::npos;
    EXPECT_TRUE(zone.Unchanged());
    if (c.then == Then::kRefused) {
      EXPECT_TRUE(refused) << end.out;
      EXPECT_FALSE(mended) << end.err;
      EXPECT_NE(end.err.find(kInboundLockFile), std::string::npos) << end.err;
      EXPECT_EQ(Describe(lock), before);
      continue;
    }
    EXPECT_FALSE(refused) << end.out;
    EXPECT_EQ(mended, c.then == Then::kMended) << end.err;
    EXPECT_TRUE(point.Judged().clean()) << Describe(point.Judged());
    struct stat st;
    ASSERT_EQ(lstat(lock.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.mode_after);
    EXPECT_EQ(st.st_gid, mailer_.gid);
    // Made right once, it is used as it is from then on.
    const Outcome next = point.Normal();
    EXPECT_EQ(next.status, 0) << next.out << next.err;
    EXPECT_EQ(next.err.find("mended"), std::string::npos) << next.err;
  }
}

// Without rename flags and hard links, as on FAT, every bundle is still
// converted, and nothing is left over; a mailer delivering at every call
// still loses nothing.
TEST(FatTest, WithoutRenameFlagsOrHardLinksEveryBundleIsConverted) {
  const Workload w = MakeWorkload();
  Point point(w);
  ASSERT_TRUE(point.ok());
  const Outcome run =
      RunTintmill(point.work_dir(),
                  {{"LD_PRELOAD", kInjector}, {"CRASH_INJECT_FAT", "1"}});
  EXPECT_EQ(run.status, 0) << DescribeEnd(run) << run.out << run.err;
  EXPECT_EQ(run.out.find("failed"), std::string::npos) << run.out;
  const Judgement j = point.Judged();
  EXPECT_TRUE(j.clean()) << Describe(j);
}

// The same file system, killed at every call of a whole run, then run again:
// a name claimed for a rename that a kill cut short holds no mail, and no
// mail is lost or doubled.
TEST(FatTest, KilledAtEveryCallLosesNothing) {
  const Workload w = MakeWorkload();
  const Vars fat = {{"CRASH_INJECT_FAT", "1"}};
  uint64_t calls = 0;
  {
    Point point(w);
    ASSERT_TRUE(point.ok());
    Vars vars = point.InjectorVars({0, kKillMode});
    vars.insert(vars.end(), fat.begin(), fat.end());
    ASSERT_EQ(RunTintmill(point.work_dir(), vars).status, 0);
    calls = point.Count();
  }
  std::vector<std::string> failures(calls);
  ForEachOnThreads(calls, [&](size_t k) {
    Point point(w);
    Vars vars = point.InjectorVars({k + 1, kKillMode});
    vars.insert(vars.end(), fat.begin(), fat.end());
    RunTintmill(point.work_dir(), vars);
    Vars normal = {{"LD_PRELOAD", kInjector}};
    normal.insert(normal.end(), fat.begin(), fat.end());
    const Outcome next = RunTintmill(point.work_dir(), normal);
    const Judgement j = point.Judged();
    if (next.status != 0 || !j.clean()) {
      failures[k] = "N=" + std::to_string(k + 1) + " " + DescribeEnd(next) +
                    Describe(j) + " " + LinesWith(next.out, "failed");
    }
  });
  std::string all;
  for (const std::string& f : failures) {
    if (!f.empty()) all += "  " + f + "\n";
  }
  std::printf("[ FAT kill ] points tried %llu\n",
              static_cast<unsigned long long>(calls));
  EXPECT_TRUE(all.empty()) << all;
}

}  // namespace
}  // namespace crash
}  // namespace tintmill
