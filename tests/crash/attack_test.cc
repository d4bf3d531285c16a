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

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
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

// Ends the reader StartReader started; true when it saw root's secret.
bool StopReader(pid_t reader, const std::string& done) {
  WriteFileOrDie(done, "");
  int status = 0;
  waitpid(reader, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == kReaderSaw;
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

// A run whose scripts run under COMSPEC naming the project's interpreter,
// under the injector; opens that only read count too, so that the run's
// open of each bundle shows in the log.
Vars ComspecVars(const Point& point, const Fault& fault, const char* log) {
  Vars v = point.InjectorVars(fault, log);
  v.push_back({"CRASH_INJECT_READS", "1"});
  v.push_back({"COMSPEC", DOS_COMMAND_BINARY});
  return v;
}

// From a counting run's log of every call: the first bundle of the
// workload that the run opens, and the call right after at which it
// starts writing the script that unpacks it. Stopped there, the run holds
// the bundle and its interpreter has not begun; 0 when the log shows no
// such call.
uint64_t UnpackScriptCall(const Workload& w, const std::string& log,
                          std::string* bundle) {
  std::istringstream lines(log);
  std::string line;
  int program = 0;
  while (std::getline(lines, line)) {
    unsigned long long n = 0;
    int pid = 0;
    char call[32];
    int end = 0;
    if (std::sscanf(line.c_str(), "inject: #%llu pid %d %31s %n", &n, &pid,
                    call, &end) < 3) {
      continue;
    }
    const std::string path = line.substr(static_cast<size_t>(end));
    if (program == 0) program = pid;  // The first call is the program's own.
    if (pid != program) continue;
    const std::string name = path.substr(path.rfind('/') + 1);
    const bool opens = std::strncmp(call, "open", 4) == 0;
    if (bundle->empty()) {
      for (const auto& b : w.bundles) {
        if (opens && name == b.first) *bundle = name;
      }
    } else if (opens && name == kScriptFile) {
      return n;
    }
  }
  return 0;
}

// What is wrong with the bundle at `path` for the original `members`: it
// must hold them, converted, and nothing else.
std::string NotTheOriginal(const Workload& w, const std::string& path,
                           const std::vector<BundleMember>& members) {
  std::vector<BundleMember> now;
  if (!ReadBundle(path, &now)) return " no bundle under the name";
  std::string found;
  if (now.size() != members.size()) found += " another count of members";
  for (const BundleMember& m : now) {
    std::string upper = m.name;
    for (char& c : upper) c = static_cast<char>(std::toupper(c));
    const auto it = w.expected.find(upper);
    if (it == w.expected.end() || it->second != m.bytes) {
      found += " a member not the original's: " + m.name;
    }
  }
  return found;
}

// Under COMSPEC, the bundle's name swapped for another ZIP after the run
// opened it: the interpreter unpacks the file the run holds, and the
// bundle comes out as the original's mail, converted.
TEST(ComspecTest, BundleSwappedAfterItsOpenIsUnpackedFromTheHeldFile) {
  const Workload w = MakeWorkload();
  std::string bundle;
  uint64_t at = 0;
  {
    Point point(w);
    ASSERT_TRUE(point.ok());
    const Outcome run = RunTintmill(
        point.work_dir(), ComspecVars(point, {0, kKillMode}, kLogAll));
    ASSERT_EQ(run.status, 0) << DescribeEnd(run) << run.err;
    at = UnpackScriptCall(w, run.err, &bundle);
    ASSERT_GT(at, 0u) << run.err;
  }
  Point point(w);
  ASSERT_TRUE(point.ok());
  const std::string path = point.inbound() + "/" + bundle;
  const std::string decoy = point.work_dir() + "/../decoy.zip";
  ASSERT_TRUE(WriteBundle(decoy, {{"99999999.PKT", kSecretMarker}}));
  ProgramProcess run(point.work_dir(), kInboundDir,
                     ComspecVars(point, {at, kStopMode}, kLogHit));
  ASSERT_TRUE(run.WaitUntilStopped(kStopWait)) << run.err();
  const bool swapped = rename(decoy.c_str(), path.c_str()) == 0;
  kill(run.pid(), SIGCONT);
  const Outcome end = run.Finish(kRunLimit);
  ASSERT_TRUE(swapped);
  EXPECT_EQ(end.status, 0) << DescribeEnd(end) << end.out << end.err;
  std::vector<BundleMember> original;
  for (const auto& b : w.bundles) {
    if (b.first == bundle) original = b.second;
  }
  EXPECT_EQ(NotTheOriginal(w, path, original), "") << end.out << end.err;
}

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
      if (StopReader(reader, done)) {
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

// Whether this host lets a user hard-link a file of another's; false with
// the reason when it does not.
bool UsersMayLinkOthersFiles(std::string* why) {
  constexpr char kProtectedHardlinks[] = "/proc/sys/fs/protected_hardlinks";
  std::ifstream sysctl(kProtectedHardlinks);
  std::string value;
  if (!(sysctl >> value)) {
    *why = std::string("cannot read ") + kProtectedHardlinks;
    return false;
  }
  if (value != "0") {
    *why = std::string(kProtectedHardlinks) + " is " + value +
           ": no user may hard-link another's file here";
    return false;
  }
  return true;
}

// Under COMSPEC, the mailer user hard-links root's private bundle under
// the name of a bundle the run has opened, before the interpreter unpacks
// it: the interpreter unpacks the file the run holds, so root's mail is
// neither unpacked nor repacked as the mailer's.
TEST_F(AttackTest, HardLinkToRootsBundleUnderComspecGainsNothing) {
  std::string why;
  if (!UsersMayLinkOthersFiles(&why)) GTEST_SKIP() << why;
  const Workload w = MakeWorkload();
  std::string bundle;
  uint64_t at = 0;
  {
    Point point(w);
    ASSERT_TRUE(point.ok());
    ASSERT_TRUE(GiveInboundToMailer(point, mailer_));
    const Outcome run = RunTintmill(
        point.work_dir(), ComspecVars(point, {0, kKillMode}, kLogAll));
    ASSERT_EQ(run.status, 0) << DescribeEnd(run) << run.err;
    at = UnpackScriptCall(w, run.err, &bundle);
    ASSERT_GT(at, 0u) << run.err;
  }
  RootZone zone;
  Point point(w);
  ASSERT_TRUE(point.ok());
  ASSERT_TRUE(GiveInboundToMailer(point, mailer_));
  const std::string path = point.inbound() + "/" + bundle;
  ProgramProcess run(point.work_dir(), kInboundDir,
                     ComspecVars(point, {at, kStopMode}, kLogHit));
  ASSERT_TRUE(run.WaitUntilStopped(kStopWait)) << run.err();
  const bool linked = RunAs(mailer_.uid, mailer_.gid, [&] {
    return StashAway(path) && link(zone.Secret().c_str(), path.c_str()) == 0;
  });
  const std::string done = point.work_dir() + "/../reader-done";
  const pid_t reader = StartReader(point.inbound(), done, mailer_);
  kill(run.pid(), SIGCONT);
  const Outcome end = run.Finish(kRunLimit);
  const bool reader_saw = StopReader(reader, done);
  ASSERT_TRUE(linked);
  EXPECT_FALSE(end.hung);
  EXPECT_FALSE(reader_saw)
      << "the mailer user read root's secret during the run";
  EXPECT_EQ(Breaches(point.work_dir(), mailer_, zone), "");
  EXPECT_TRUE(zone.Unchanged());
  std::vector<BundleMember> original;
  for (const auto& b : w.bundles) {
    if (b.first == bundle) original = b.second;
  }
  EXPECT_EQ(NotTheOriginal(w, path, original), "") << end.out << end.err;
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
    const bool refused =
        end.out.find("Inbound lock file refused") != std::string::npos;
    // A refusal waits for the sysop, and says so to a hook.
    EXPECT_EQ(end.status, refused ? kRefusedStatus : 0) << end.out << end.err;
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

// A run after an unclean one looks for what that one left in the inbound,
// by names that only the program makes. The mailer user's names that hold
// the program's marker reach nothing outside the inbound: not through a
// separator in the name, nor through a link of its own to root's directory.
TEST_F(AttackTest, RecoveryTakesNoNameOfTheMailersForItsOwn) {
  const Workload w = MakeWorkload();
  TempDir zone;
  chmod(zone.path().c_str(), 0755);
  const std::string victim = zone.Join("passwd");
  const std::string stamp = zone.Join("stamp");
  WriteFileOrDie(victim, "root:x:0:0::/root:/bin/sh\n");
  WriteFileOrDie(stamp, "");
  const std::string before = Describe(victim) + "|" + Describe(stamp);

  Point point(w);
  ASSERT_TRUE(point.ok());
  ASSERT_TRUE(GiveInboundToMailer(point, mailer_));
  // From the inbound, as many steps up as it is deep reach the root; the
  // victim's path follows, with DOS separators.
  std::string up;
  for (char c : point.inbound()) {
    if (c == '/') up += "\\..";
  }
  std::string victim_dos = victim;
  for (char& c : victim_dos) {
    if (c == '/') c = '\\';
  }
  const std::string inbound = point.inbound();
  ASSERT_TRUE(RunAs(mailer_.uid, mailer_.gid, [&] {
    return mkdir((inbound + "/y.tintmill-partial").c_str(), 0755) == 0 &&
           close(open((inbound + "/y.tintmill-partial" + up + victim_dos)
                          .c_str(),
                      O_WRONLY | O_CREAT, 0644)) == 0 &&
           symlink(zone.path().c_str(), (inbound + "/L").c_str()) == 0 &&
           close(open((inbound + "/L\\stamp.tintmill-backup").c_str(),
                      O_WRONLY | O_CREAT, 0644)) == 0;
  }));
  // No lock file, so nothing says the run before left the inbound clean.
  const Outcome run = point.Normal();
  EXPECT_EQ(run.status, 0) << DescribeEnd(run) << run.out << run.err;
  EXPECT_EQ(run.out.find(kFatalMarker), std::string::npos) << run.out;
  EXPECT_EQ(Describe(victim) + "|" + Describe(stamp), before);
  EXPECT_EQ(Joined(Tree(zone.path())), "passwd stamp");
  for (const char* name :
       {"y.tintmill-partial", "L", "L\\stamp.tintmill-backup"}) {
    EXPECT_TRUE(Exists(inbound + "/" + name)) << name;
  }
}

// A leftover backup is read by the recovery; a FIFO put under its name, or
// the bundle's, at any moment never holds the run.
TEST_F(AttackTest, RecoveryNeverWaitsOnAFifo) {
  const Workload w = MakeWorkload();
  const std::string bundle = w.bundles.front().first;
  auto lay = [&](const Point& point) {
    // As a run killed after it kept the bundle and wrote nothing new.
    const std::string path = point.inbound() + "/" + bundle;
    return GiveInboundToMailer(point, mailer_) &&
           rename(path.c_str(), (path + kBackupSuffix).c_str()) == 0;
  };
  const Vars reads = {{"CRASH_INJECT_READS", "1"}};
  uint64_t calls = 0;
  {
    Point point(w);
    ASSERT_TRUE(point.ok() && lay(point));
    Vars vars = point.InjectorVars({0, kKillMode});
    vars.insert(vars.end(), reads.begin(), reads.end());
    ASSERT_EQ(RunTintmill(point.work_dir(), vars).status, 0);
    calls = point.Count();
    ASSERT_GT(calls, 0u);
  }
  std::vector<std::string> failures(calls);
  ForEachOnThreads(calls, [&](size_t k) {
    Point point(w);
    if (!point.ok() || !lay(point)) {
      failures[k] = "could not lay the directories";
      return;
    }
    Vars vars = point.InjectorVars({k + 1, kStopMode});
    vars.insert(vars.end(), reads.begin(), reads.end());
    ProgramProcess run(point.work_dir(), kInboundDir, vars);
    if (run.WaitUntilStopped(kStopWait)) {
      RunAs(mailer_.uid, mailer_.gid, [&] {
        bool ok = true;
        for (const std::string& name : {bundle, bundle + kBackupSuffix}) {
          const std::string path = point.inbound() + "/" + name;
          ok = StashAway(path) && mkfifo(path.c_str(), 0666) == 0 && ok;
        }
        return ok;
      });
      kill(run.pid(), SIGCONT);
    }
    const Outcome end = run.Finish(kRunLimit);
    if (end.hung) failures[k] = "N=" + std::to_string(k + 1) + " hung";
  });
  std::string all;
  for (const std::string& f : failures) {
    if (!f.empty()) all += "  " + f + "\n";
  }
  EXPECT_TRUE(all.empty()) << all;
}

// The inbound in a directory of the mailer user's own (its home): that user
// may swap the inbound for a link to any directory at any moment. Once the
// run has opened it (before that, its path is all there is to go by, as a
// sysop's link), the inbound stays the one the run opened, and nothing is
// made, renamed or given away where the link points.
class InboundInMailersHome {
 public:
  InboundInMailersHome(const Workload& w, const Mailer& mailer) {
    chmod(root_.path().c_str(), 0755);
    ok_ = mkdir(home().c_str(), 0755) == 0 &&
          chown(home().c_str(), mailer.uid, mailer.gid) == 0 &&
          mkdir(inbound().c_str(), 0755) == 0 &&
          mkdir(work().c_str(), 0700) == 0 &&
          mkdir(elsewhere().c_str(), 0755) == 0;
    WriteFileOrDie(elsewhere() + "/bystander", "root's");
    for (const auto& [name, members] : w.bundles) {
      ok_ = ok_ && WriteBundle(inbound() + "/" + name, members);
    }
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(inbound(), ec)) {
      ok_ = ok_ && chown(e.path().c_str(), mailer.uid, mailer.gid) == 0;
    }
    ok_ = ok_ && !ec && chown(inbound().c_str(), mailer.uid, mailer.gid) == 0;
  }
  bool ok() const { return ok_; }
  std::string home() const { return root_.Join("home"); }
  std::string inbound() const { return home() + "/inb"; }
  std::string work() const { return root_.Join("work"); }
  std::string elsewhere() const { return root_.Join("elsewhere"); }
  // The inbound as the run is given it: from the working directory, so
  // that the calls before it is opened are the same in every run, whatever
  // letters the temporary directory's name has.
  static constexpr char kFromWork[] = "../home/inb";
  // What an attack could change where the link points.
  std::string ElsewhereState() const {
    std::string state;
    for (const std::string& name : Tree(elsewhere())) {
      state += name + "=" + Describe(elsewhere() + "/" + name) + ";";
    }
    return state;
  }
  // The mailer user's swap: the inbound aside, a link in its place.
  bool Swap() const {
    return rename(inbound().c_str(), (inbound() + ".real").c_str()) == 0 &&
           symlink(elsewhere().c_str(), inbound().c_str()) == 0;
  }

 private:
  TempDir root_;
  bool ok_ = false;
};

TEST_F(AttackTest, InboundSwappedForALinkMidRunChangesNothingThere) {
  const Workload w = MakeWorkload();
  uint64_t calls = 0;
  uint64_t opened_at = 0;  // the call that opens the inbound
  {
    InboundInMailersHome dirs(w, mailer_);
    ASSERT_TRUE(dirs.ok());
    TempDir counter_dir;
    const std::string counter = counter_dir.Join("counter");
    WriteFileOrDie(counter, std::string(8, '\0'));
    ProgramProcess counted(dirs.work(), InboundInMailersHome::kFromWork,
                           {{"LD_PRELOAD", kInjector},
                            {kCounterVariable, counter},
                            {kAtVariable, "0"},
                            {kModeVariable, kKillMode},
                            {kLogVariable, kLogAll},
                            {"CRASH_INJECT_READS", "1"}});
    const Outcome run = counted.Finish(kRunLimit);
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    // "inject: #N pid P openat inb": the inbound's last component.
    const size_t line = run.err.find(" openat inb\n");
    ASSERT_NE(line, std::string::npos) << run.err;
    const size_t hash = run.err.rfind('#', line);
    opened_at = std::stoull(run.err.substr(hash + 1));
    const std::string bytes = ReadFileOrDie(counter);
    ASSERT_EQ(bytes.size(), 8u);
    std::memcpy(&calls, bytes.data(), sizeof calls);
    ASSERT_GT(calls, 0u);
  }
  std::vector<std::string> failures(calls);
  int attacked = 0;
  std::mutex count_mutex;
  ForEachOnThreads(calls, [&](size_t k) {
    if (k + 1 <= opened_at) return;
    InboundInMailersHome dirs(w, mailer_);
    TempDir counter_dir;
    const std::string counter = counter_dir.Join("counter");
    WriteFileOrDie(counter, std::string(8, '\0'));
    if (!dirs.ok()) {
      failures[k] = "could not lay the directories";
      return;
    }
    const std::string before = dirs.ElsewhereState();
    ProgramProcess run(dirs.work(), InboundInMailersHome::kFromWork,
                       {{"LD_PRELOAD", kInjector},
                        {kCounterVariable, counter},
                        {kAtVariable, std::to_string(k + 1)},
                        {kModeVariable, kStopMode},
                        {"CRASH_INJECT_READS", "1"}});
    bool swapped = false;
    if (run.WaitUntilStopped(kStopWait)) {
      swapped = RunAs(mailer_.uid, mailer_.gid, [&] { return dirs.Swap(); });
      kill(run.pid(), SIGCONT);
    }
    const Outcome end = run.Finish(kRunLimit);
    std::string report;
    if (end.hung) report += "; hung";
    if (end.status != 0) report += "; " + DescribeEnd(end);
    if (dirs.ElsewhereState() != before) {
      report += "; changed where the link points: " + dirs.ElsewhereState();
    }
    if (!report.empty()) failures[k] = "N=" + std::to_string(k + 1) + report;
    std::lock_guard<std::mutex> lock(count_mutex);
    attacked += swapped;
  });
  std::string all;
  for (const std::string& f : failures) {
    if (!f.empty()) all += "  " + f + "\n";
  }
  std::printf("[ attack ] inbound swapped for a link: points %llu, swapped %d\n",
              static_cast<unsigned long long>(calls), attacked);
  EXPECT_GT(attacked, 0);
  EXPECT_TRUE(all.empty()) << all;
}

// A command interpreter of COMSPEC reaches the inbound by its path, which
// the owner of a directory above it could swap: such an inbound is refused
// before anything is touched. A sticky directory such as /tmp guards an
// entry of root's, which stays usable.
TEST_F(AttackTest, WithComspecAnInboundOthersCouldSwapIsRefused) {
  const Workload w = MakeWorkload();
  const Vars comspec = {{"COMSPEC", DOS_COMMAND_BINARY}};
  {
    InboundInMailersHome dirs(w, mailer_);
    ASSERT_TRUE(dirs.ok());
    const std::vector<std::string> before = Tree(dirs.inbound());
    ProgramProcess run(dirs.work(), dirs.inbound(), comspec);
    const Outcome end = run.Finish(kRunLimit);
    EXPECT_EQ(end.status, kRefusedStatus) << DescribeEnd(end);
    EXPECT_NE(end.out.find("Inbound directory refused: others may change a "
                           "directory above it"),
              std::string::npos)
        << end.out;
    EXPECT_NE(end.err.find(dirs.home()), std::string::npos) << end.err;
    EXPECT_EQ(Tree(dirs.inbound()), before);
    EXPECT_EQ(Tree(dirs.work()), std::vector<std::string>());
  }
  {
    // Without COMSPEC the same inbound converts: nothing uses its path.
    InboundInMailersHome dirs(w, mailer_);
    ASSERT_TRUE(dirs.ok());
    ProgramProcess run(dirs.work(), dirs.inbound(), {});
    const Outcome end = run.Finish(kRunLimit);
    EXPECT_EQ(end.status, 0) << DescribeEnd(end);
    EXPECT_EQ(end.out.find("refused"), std::string::npos) << end.out;
    EXPECT_NE(end.out.find("Repacking"), std::string::npos) << end.out;
  }
  {
    TempDir root;
    chmod(root.path().c_str(), 0755);
    const std::string sticky = root.Join("sticky");
    const std::string inbound = sticky + "/inb";
    const std::string work = root.Join("work");
    ASSERT_EQ(mkdir(sticky.c_str(), 01777), 0);
    ASSERT_EQ(chmod(sticky.c_str(), 01777), 0);
    ASSERT_EQ(mkdir(inbound.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(work.c_str(), 0700), 0);
    for (const auto& [name, members] : w.bundles) {
      ASSERT_TRUE(WriteBundle(inbound + "/" + name, members));
    }
    ProgramProcess run(work, inbound, comspec);
    const Outcome end = run.Finish(kRunLimit);
    EXPECT_EQ(end.status, 0) << DescribeEnd(end);
    EXPECT_EQ(end.out.find("refused"), std::string::npos) << end.out;
    EXPECT_NE(end.out.find("Repacking"), std::string::npos) << end.out;
  }
}

// The first call on the converted file: a moment in the middle of the
// first bundle, its members unpacked and its packets listed. A small
// packet is written over where it stands, a large one through file.out;
// the unpack opens neither name for writing.
uint64_t FirstConversionCall(const Point& point) {
  const Outcome run = point.Injected({0, kKillMode}, kLogAll);
  const std::string scratch = std::string(kScratchDir) + "/";
  std::istringstream lines(run.err);
  std::string line;
  while (std::getline(lines, line)) {
    const size_t at = line.find(" openat ");
    if (line.compare(0, std::strlen(kHitMarker), kHitMarker) != 0 ||
        at == std::string::npos) {
      continue;
    }
    const std::string path = line.substr(at + std::strlen(" openat "));
    const std::string name = path.substr(path.rfind('/') + 1);
    std::string upper = name;
    for (char& c : upper) c = static_cast<char>(std::toupper(c));
    const bool packet = upper.size() > 4 &&
                        upper.compare(upper.size() - 4, 4, ".PKT") == 0;
    if (name == kConvertedFile ||
        (packet && (path.compare(0, scratch.size(), scratch) == 0 ||
                    path.find("/" + scratch) != std::string::npos))) {
      return std::stoull(line.substr(std::strlen(kHitMarker)));
    }
  }
  return 0;
}

// What a run keeps in its working directory (the inbound aside), and in
// the scratch directory there.
std::vector<std::string> WorkFiles(const std::string& work_dir) {
  std::vector<std::string> paths;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(work_dir, ec);
       it != std::filesystem::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->path().filename() == kInboundDir) {
      it.disable_recursion_pending();
      continue;
    }
    paths.push_back(it->path().string());
  }
  return paths;
}

// A working directory that everyone may read, under the usual umask and
// under one that takes the owner's own bits: in the middle of a bundle
// the stranger can open nothing the run made there, and the run's own
// files are still of use to it.
TEST_F(AttackTest, StrangerReadsNoPacketOfARunAtWork) {
  const Workload w = MakeWorkload();
  for (const mode_t mask : {mode_t{022}, mode_t{0277}}) {
    SCOPED_TRACE(mask);
    Point point(w);
    ASSERT_TRUE(point.ok());
    ASSERT_TRUE(GiveInboundToMailer(point, mailer_));
    ASSERT_EQ(chmod(point.work_dir().c_str(), 0755), 0);
    const mode_t before = umask(mask);
    const uint64_t at = FirstConversionCall(point);
    Point fresh(w);
    ASSERT_TRUE(fresh.ok());
    ASSERT_TRUE(GiveInboundToMailer(fresh, mailer_));
    ASSERT_EQ(chmod(fresh.work_dir().c_str(), 0755), 0);
    ProgramProcess run(fresh.work_dir(), kInboundDir,
                       fresh.InjectorVars({at, kStopMode}));
    umask(before);
    ASSERT_GT(at, 0u);
    ASSERT_TRUE(run.WaitUntilStopped(kStopWait));

    const std::vector<std::string> made = WorkFiles(fresh.work_dir());
    const std::string scratch = fresh.work_dir() + "/" + kScratchDir;
    size_t unpacked = 0;
    for (const std::string& path : made) {
      SCOPED_TRACE(path);
      struct stat st;
      ASSERT_EQ(lstat(path.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, S_ISDIR(st.st_mode) ? 0700u : 0600u);
      unpacked += path.compare(0, scratch.size() + 1, scratch + "/") == 0;
    }
    // Both packets of the first bundle and the file beside them.
    EXPECT_EQ(unpacked, 3u) << Joined(made);
    std::string opened;
    EXPECT_FALSE(RunAs(kStranger, kStranger, [&] {
      for (const std::string& path : made) {
        const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW);
        if (fd >= 0) {
          std::fprintf(stderr, "the stranger opened %s\n", path.c_str());
          return true;
        }
      }
      return false;
    }));

    kill(run.pid(), SIGCONT);
    const Outcome end = run.Finish(kRunLimit);
    EXPECT_EQ(end.status, 0) << DescribeEnd(end) << end.out << end.err;
    EXPECT_TRUE(fresh.Judged().clean()) << Describe(fresh.Judged());
  }
}

// A stranger holding a lock on the working directory, everyone's to read,
// and on all it can open there makes no run say it is busy.
TEST_F(AttackTest, StrangersLocksInTheWorkingDirectoryStopNoRun) {
  const Workload w = MakeWorkload();
  Point point(w);
  ASSERT_TRUE(point.ok());
  ASSERT_TRUE(GiveInboundToMailer(point, mailer_));
  ASSERT_EQ(chmod(point.work_dir().c_str(), 0755), 0);
  // A run on no inbound leaves the working directory's lock for the
  // stranger to try.
  const Outcome first =
      ProgramProcess(point.work_dir(), "absent", {}).Finish(kRunLimit);
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  ASSERT_TRUE(Exists(point.work_dir() + "/" + kWorkingDirectoryLockFile));

  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t stranger = fork();
  if (stranger == 0) {
    close(ready[0]);
    if (setgroups(0, nullptr) != 0 || setgid(kStranger) != 0 ||
        setuid(kStranger) != 0) {
      _exit(2);
    }
    char held = 0;
    std::vector<std::string> paths = {point.work_dir()};
    std::error_code ec;
    for (const auto& e :
         std::filesystem::directory_iterator(point.work_dir(), ec)) {
      paths.push_back(e.path().string());
    }
    for (const std::string& path : paths) {
      const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW);
      if (fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0) ++held;
    }
    (void)!write(ready[1], &held, 1);
    pause();
    _exit(0);
  }
  ASSERT_GT(stranger, 0);
  close(ready[1]);
  char held = 0;
  const bool told = read(ready[0], &held, 1) == 1;
  close(ready[0]);
  const Outcome run = point.Normal();
  kill(stranger, SIGKILL);
  waitpid(stranger, nullptr, 0);
  ASSERT_TRUE(told);
  // The directory itself and the inbound in it, but not the lock file.
  EXPECT_EQ(held, 2);
  EXPECT_EQ(run.status, 0) << DescribeEnd(run) << run.out << run.err;
  EXPECT_EQ(run.out.find("is busy"), std::string::npos) << run.out;
  EXPECT_TRUE(point.Judged().clean()) << Describe(point.Judged());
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
