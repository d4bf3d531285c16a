// The whole program on real directories and real archives, its output
// redirected as from cron.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/program_runner.h"
#include "util/work_files.h"
#include "tests/support/log_lines.h"
#include "tests/support/temp_dir.h"
#include "tools/fido_packet.h"
#include "zip/archiver.h"

namespace tintmill {
namespace {

const char kBanner[] =
    "\n"
    "TINTMILL v2.0 by The TintMill developers aka TintMill\n"
    "\n";
constexpr int kFatalStatus = 3;
// An orderly end at a refusal only the sysop can mend (EX_CONFIG).
constexpr int kRefusedStatus = 78;

// 250 bytes with two codes and bars that start none: the display shows 40
// and 80 before "done!" covers them.
const char kSmallPacketHead[] = "|07Hi |15there | |1x";
// Code 07 becomes 0;37 and code 15 becomes 1;37. The lone bar and "|1x" stay as they are, since
// two digits must follow the bar to make a code.
const char kSmallPacketHeadConverted[] = "\x1b[0;37mHi \x1b[1;37mthere | |1x";
// sizeof counts the closing zero byte, hence the 1 taken off: the head has 20 characters, which
// leaves 230 for the padding.
constexpr size_t kSmallPacketPadding = 250 - (sizeof kSmallPacketHead - 1);

std::string SmallPacket() {
  return kSmallPacketHead + std::string(kSmallPacketPadding, '.');
}
// Each of the two codes grows from three characters to a sequence of seven bytes, so the 250 bytes
// become 258.
std::string SmallPacketConverted() {
  return kSmallPacketHeadConverted + std::string(kSmallPacketPadding, '.');
}

// Works byte by byte on a to z alone, so digits, slashes and the bytes of a multibyte name pass
// unchanged whatever the locale.
std::string Upper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

// Every other letter upper-cased, as a sysop might type a path.
std::string MixedCase(std::string s) {
  // Counts positions, not letters: "/tmp/in" becomes "/tMp/iN", as the slashes at 0 and 4 use up
  // their turns. The 32 is the distance between the two cases in ASCII.
  for (size_t i = 0; i < s.size(); i += 2) {
    if (s[i] >= 'a' && s[i] <= 'z') s[i] = static_cast<char>(s[i] - 32);
  }
  return s;
}

// A member's stored date, and a new one for it.
time_t MemberDate(const std::string& archive, const std::string& member) {
  int err = 0;
  zip_t* za = zip_open(archive.c_str(), ZIP_RDONLY, &err);
  zip_stat_t st;
  // Stays -1 when the archive does not open or has no such member, so a comparison with the date a
  // test has set fails.
  time_t date = -1;
  if (za != nullptr && zip_stat(za, member.c_str(), ZIP_FL_NOCASE, &st) == 0) {
    date = st.mtime;
  }
  // The archive was only read, and zip_discard closes it without writing anything back.
  if (za != nullptr) zip_discard(za);
  return date;
}

bool SetMemberDate(const std::string& archive, const std::string& member,
                   time_t date) {
  int err = 0;
  zip_t* za = zip_open(archive.c_str(), 0, &err);
  if (za == nullptr) return false;
  // Without flags the name must match exactly, case included, unlike the lookup in MemberDate.
  const zip_int64_t index = zip_name_locate(za, member.c_str(), 0);
  if (index < 0 ||
      zip_file_set_mtime(za, static_cast<zip_uint64_t>(index), date, 0) != 0) {
    // Frees the handle and drops the pending change, so the archive on disk stays as it was.
    zip_discard(za);
    return false;
  }
  // zip_file_set_mtime only notes the new date; the archive is written here, so this result
  // decides whether it took effect. The write also gives the file itself a new date, so a test
  // that sets the file's date must do so afterwards.
  return zip_close(za) == 0;
}

// Sorted, so a comparison does not depend on the order of members in the archive. Duplicates are
// kept, so a member packed twice shows up.
std::vector<std::string> Names(const std::vector<BundleMember>& members) {
  std::vector<std::string> names;
  for (const auto& m : members) names.push_back(m.name);
  std::sort(names.begin(), names.end());
  return names;
}

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(mkdir(work_.Join("in").c_str(), 0755), 0);
  }

  // An empty name gives the directory with a closing slash, the form in which the log names the
  // inbound.
  std::string In(const std::string& name) const {
    return work_.Join("in/" + name);
  }

  // A failed ASSERT leaves only this helper. The test is then marked as failed, but its body runs
  // on.
  void AddBundle(const std::string& name,
                 const std::vector<BundleMember>& members) {
    ASSERT_TRUE(WriteBundle(In(name), members));
  }

  std::vector<BundleMember> Bundle(const std::string& name) {
    std::vector<BundleMember> members;
    // EXPECT and not ASSERT, because ASSERT needs a function that returns void. The name is
    // printed, as many tests read several bundles.
    EXPECT_TRUE(ReadBundle(In(name), &members)) << name;
    return members;
  }

  // A run as the unprivileged user, in a working directory and on an
  // inbound of that user's own (as root, they are given to it).
  ProgramOptions UnprivilegedInOwnDirectories() {
    if (geteuid() == 0) {
      for (const std::string& dir : {work_.path(), work_.Join("in")}) {
        EXPECT_EQ(
            chown(dir.c_str(), UnprivilegedUid(), static_cast<gid_t>(-1)), 0);
      }
    }
    ProgramOptions options;
    options.cwd = work_.path();
    options.args = {"in"};
    options.unprivileged = true;
    return options;
  }

  ProgramRun Run(std::vector<std::string> args = {"in"},
                 std::vector<std::pair<std::string, std::string>> env = {}) {
    ProgramOptions options;
    // The program starts in work_, so the default argument "in" is a relative path, shown in the
    // transcript as "IN\".
    options.cwd = work_.path();
    options.args = std::move(args);
    options.env = std::move(env);
    return RunProgram(TINTMILL_BINARY, options);
  }

  // What the run left in the working directory and the inbound directory,
  // but for their lock files and the record of the bundles left converted,
  // which stay for the next run.
  std::vector<std::string> Entries(const std::string& dir) const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
      const std::string name = e.path().filename().string();
      if (name != kInboundLockFile && name != kWorkingDirectoryLockFile &&
          name != kConvertedRecord) {
        names.push_back(name);
      }
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  std::vector<std::string> WorkEntries() const {
    return Entries(work_.path());
  }
  std::vector<std::string> InboundEntries() const {
    return Entries(work_.Join("in"));
  }

  // A COMSPEC that runs the project's interpreter, except for the scripts
  // that hold `line`, for which it runs `instead` (a shell command).
  std::string StandIn(const std::string& line, const std::string& instead) {
    std::string path = tools_.Join("standin.sh");
    WriteFileOrDie(path, "#!/bin/sh\n"
                         "if grep -q '" + line + "' \"$2\"; then " + instead +
                         "; exit 0; fi\n"
                         "exec " DOS_COMMAND_BINARY " \"$@\"\n");
    // The program starts this file as its interpreter, so it needs the execute bits.
    chmod(path.c_str(), 0755);
    return path;
  }

  TempDir work_;
  TempDir tools_;
  int held_ = -1;  // A lock another run holds, for the length of a case.
  std::string comspec_;  // The interpreter of a case, when not the own.
};

// The plain case, seen from all sides: the console lines, the packet's bytes, and the names left
// in both directories. The transcript shows the inbound in DOS form, upper-cased and with a
// backslash.
TEST_F(ProgramTest, OneBundleOnePacket) {
  AddBundle("1A2B3C4D.MO0", {{"0A0B0C0D.PKT", SmallPacket()}});
  ProgramRun run = Run();
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, std::string(kBanner) +
                         "Unpacking IN\\1A2B3C4D.MO0...done!\n"
                         "  Processing 0A0B0C0D.PKT...done!\n"
                         "Repacking IN\\1A2B3C4D.MO0...done!\n"
                         "\n");
  std::vector<BundleMember> members = Bundle("1A2B3C4D.MO0");
  ASSERT_EQ(members.size(), 1u);
  EXPECT_EQ(members[0].name, "0A0B0C0D.PKT");
  EXPECT_EQ(members[0].bytes, SmallPacketConverted());
  // Only the inbound is left, so the scratch directory and the script and list files of the run
  // are gone.
  EXPECT_EQ(WorkEntries(), std::vector<std::string>{"in"});
  EXPECT_EQ(InboundEntries(), std::vector<std::string>{"1A2B3C4D.MO0"});
}

// Bundles are taken by weekday and not in directory order, so Monday's comes before Friday's.
TEST_F(ProgramTest, DaysInOrderAndSeveralPackets) {
  // The Friday bundle is written first, so the directory holds it first.
  AddBundle("00000002.FR0", {{"00000003.PKT", "|14f"}});
  // The lower-case extension is accepted, and the transcript repeats it as it stands on disk.
  // README.TXT holds a valid code to show that members which are not packets are left alone.
  AddBundle("00000001.mo1", {{"00000001.PKT", "|01a"},
                             {"00000002.PKT", "|02b"},
                             {"README.TXT", "|03 stays"}});
  ProgramRun run = Run();
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, std::string(kBanner) +
                         "Unpacking IN\\00000001.mo1...done!\n"
                         "  Processing 00000001.PKT...done!\n"
                         "  Processing 00000002.PKT...done!\n"
                         "Repacking IN\\00000001.mo1...done!\n"
                         "\n"
                         "Unpacking IN\\00000002.FR0...done!\n"
                         "  Processing 00000003.PKT...done!\n"
                         "Repacking IN\\00000002.FR0...done!\n"
                         "\n");
  std::vector<BundleMember> monday = Bundle("00000001.mo1");
  // Checked first, so the last branch of the loop below can only mean README.TXT.
  ASSERT_EQ(Names(monday),
            (std::vector<std::string>{"00000001.PKT", "00000002.PKT",
                                      "README.TXT"}));
  // Members are picked by name, so the check does not rest on their order in the rebuilt archive.
  for (const auto& m : monday) {
    if (m.name == "00000001.PKT") {
      // The colour numbers differ between the two systems: code 01 is blue, which is 34 in the
      // escape sequence, while code 02 is green and stays a 2 in 32.
      EXPECT_EQ(m.bytes, "\x1b[0;34m" "a");
    } else if (m.name == "00000002.PKT") {
      EXPECT_EQ(m.bytes, "\x1b[0;32m" "b");
    } else {
      EXPECT_EQ(m.bytes, "|03 stays");
    }
  }
  // Code 14 is 8 + 6: the 8 gives the bright attribute, "1;", and the 6 becomes 33.
  EXPECT_EQ(Bundle("00000002.FR0")[0].bytes, "\x1b[1;33m" "f");
  EXPECT_EQ(WorkEntries(), std::vector<std::string>{"in"});
}

// A bundle with no packet in it still gets its unpacking and repacking lines, with no processing
// line between them, and its member keeps its bytes even though they hold a code.
TEST_F(ProgramTest, BundleWithoutPackets) {
  AddBundle("00000001.TU0", {{"FILE.TIC", "|07 not a packet"}});
  ProgramRun run = Run();
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, std::string(kBanner) +
                         "Unpacking IN\\00000001.TU0...done!\n"
                         "Repacking IN\\00000001.TU0...done!\n"
                         "\n");
  std::vector<BundleMember> members = Bundle("00000001.TU0");
  ASSERT_EQ(members.size(), 1u);
  EXPECT_EQ(members[0].bytes, "|07 not a packet");
  EXPECT_EQ(WorkEntries(), std::vector<std::string>{"in"});
}

TEST_F(ProgramTest, NoBundles) {
  // One character too many after the weekday letters keeps this file from counting as a bundle.
  WriteFileOrDie(In("00000001.MO12"), "not a bundle name");
  ProgramRun run = Run();
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, std::string(kBanner) + "No packets to process!\n");
  EXPECT_EQ(WorkEntries(), std::vector<std::string>{"in"});
}

// As the README tells a sysop to run it: in a working directory of its own,
// by an absolute path, from cron's bare environment (no COMSPEC, no TERM).
TEST_F(ProgramTest, AbsoluteInboundPathInEveryForm) {
  const std::string inbound = work_.Join("in");
  ASSERT_EQ(symlink(inbound.c_str(), work_.Join("link").c_str()), 0);
  ASSERT_EQ(mkdir(work_.Join("wd").c_str(), 0755), 0);
  const struct {
    std::string arg;
    std::string shown;  // The path as the transcript shows it.
  } kCases[] = {
      {inbound, Upper(inbound) + "\\"},
      {inbound + "/", Upper(inbound) + "/\\"},
      {MixedCase(inbound), Upper(inbound) + "\\"},
      {work_.Join("link"), Upper(work_.Join("link")) + "\\"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.arg);
    AddBundle("00000001.MO0", {{"00000001.PKT", SmallPacket()}});
    AddBundle("00000002.tu0", {{"00000002.PKT", "|12x"}});
    ProgramOptions options;
    options.cwd = work_.Join("wd");
    options.args = {c.arg};
    options.cron_environment = true;
    ProgramRun run = RunProgram(TINTMILL_BINARY, options);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(Causes(run.err),
              "converted 00000001.MO0: 1 packet, 2 codes, 250 to 258 bytes\n"
              "converted 00000002.tu0: 1 packet, 1 code, 4 to 8 bytes\n");
    EXPECT_EQ(run.out, std::string(kBanner) +
                           "Unpacking " + c.shown + "00000001.MO0...done!\n"
                           "  Processing 00000001.PKT...done!\n"
                           "Repacking " + c.shown + "00000001.MO0...done!\n"
                           "\n"
                           "Unpacking " + c.shown + "00000002.tu0...done!\n"
                           "  Processing 00000002.PKT...done!\n"
                           "Repacking " + c.shown + "00000002.tu0...done!\n"
                           "\n");
    EXPECT_EQ(Bundle("00000001.MO0")[0].bytes, SmallPacketConverted());
    EXPECT_EQ(Bundle("00000002.tu0")[0].bytes, "\x1b[1;31m" "x");
    EXPECT_EQ(InboundEntries(),
              (std::vector<std::string>{"00000001.MO0", "00000002.tu0"}));
    EXPECT_EQ(Entries(work_.Join("wd")), std::vector<std::string>{});
  }
}

// A tosser under the mailer's user reads the bundle after the run, and
// clean-up scripts sort bundles by date; whichever interpreter repacks it,
// and never with a set-id bit, which a bundle does not need.
TEST_F(ProgramTest, RebuiltBundleKeepsModeOwnerGroupAndDates) {
  // The test hands the bundle to another user, which the system allows only to root.
  if (geteuid() != 0) GTEST_SKIP() << "giving a file away takes root";
  const struct {
    const char* what;
    // The first value is the mode before the run and the second the mode expected after it. 06750
    // is both set-id bits, 06000, on top of 0750, so 0750 is what remains.
    mode_t mode;
    mode_t kept;
    bool comspec;
  } kCases[] = {
      {"built-in", 0640, 0640, false},
      {"built-in, set-id bits", 06750, 0750, false},
      {"COMSPEC", 0640, 0640, true},
      {"COMSPEC, set-id bits", 06750, 0750, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    AddBundle("00000001.MO0", {{"00000001.PKT", "|07a"},
                               {"README.TXT", "not converted"}});
    const std::string bundle = In("00000001.MO0");
    // The date field of a ZIP member counts in steps of two seconds, so an odd second could come
    // back changed.
    const time_t member_date = 1262345678;  // 2010-01-01, an even second.
    ASSERT_TRUE(SetMemberDate(bundle, "README.TXT", member_date));
    const unsigned other = UnprivilegedUid();
    // The owner is changed before the mode, because a change of owner may clear the set-id bits
    // that chmod sets next.
    ASSERT_EQ(chown(bundle.c_str(), other, other), 0);
    ASSERT_EQ(chmod(bundle.c_str(), c.mode), 0);
    const struct timespec old_date[2] = {{1000000000, 0}, {1000000000, 0}};
    // The file's date is set last, since SetMemberDate rewrites the archive and would replace it.
    // The two entries are the access and the modification time.
    ASSERT_EQ(utimensat(AT_FDCWD, bundle.c_str(), old_date, 0), 0);

    ProgramOptions options;
    options.cwd = work_.path();
    options.args = {"in"};
    // With this mask a newly made file could get no group bits: 0640 would come out as 0600 unless
    // the program sets the mode itself.
    options.umask = 077;
    if (c.comspec) options.env = {{"COMSPEC", DOS_COMMAND_BINARY}};
    ProgramRun run = RunProgram(TINTMILL_BINARY, options);
    ASSERT_EQ(run.status, 0) << run.err;
    // Proves that the bundle was really rebuilt. An untouched file would pass the checks below
    // without showing anything.
    ASSERT_EQ(Bundle("00000001.MO0")[0].bytes, "\x1b[0;37m" "a");
    struct stat st;
    ASSERT_EQ(stat(bundle.c_str(), &st), 0);
    // The mask drops the file type but keeps the set-id bits, so one that survived would be seen.
    EXPECT_EQ(st.st_mode & 07777, c.kept);
    EXPECT_EQ(st.st_uid, other);
    EXPECT_EQ(st.st_gid, other);
    EXPECT_EQ(st.st_mtim.tv_sec, 1000000000);
    // The member that was not converted keeps its own date.
    EXPECT_EQ(MemberDate(bundle, "README.TXT"), member_date);
    // The next case then starts from a new file, with no owner, mode or date carried over from
    // this one.
    ASSERT_EQ(unlink(bundle.c_str()), 0);
  }
}

// The seconds of an end line, which no test can know.
std::string WithoutSeconds(std::string log) {
  // Turns ", 0.03 s, " into ", S s, ". A figure without exactly two decimals is left alone, so the
  // comparison then fails.
  return std::regex_replace(log, std::regex(", [0-9]+\\.[0-9]{2} s, "),
                            ", S s, ");
}

// The log on the error output: a start line, a line naming the cause of
// each early end, and an end line that counts the bundles and gives the
// status, every line dated and named; the console as it always was.
TEST_F(ProgramTest, LogSaysWhenWhatAndWhyOnTheErrorOutput) {
  const std::string in = In("");
  const std::string wd = work_.path();
  const struct {
    const char* what;
    std::function<void()> scene;
    std::vector<std::string> args;
    std::string causes;
    std::string end;
  } kCases[] = {
      {"a whole run",
       [this] {
         AddBundle("00000001.MO0", {{"00000001.PKT", "|07a"}});
         AddBundle("00000002.TU0", {{"00000002.PKT", "no codes"}});
       },
       {"in"}, "converted 00000001.MO0: 1 packet, 1 code, 4 to 8 bytes\n",
       "end: 1 bundle converted, 1 bundle left as it is (1 unchanged), S s, "
       "status 0\n"},
      {"no bundle", [] {}, {"in"},
       "no bundle in the inbound " + in + "\n",
       "end: 0 bundles converted, last line \"No packets to process!\", S s, "
       "status 0\n"},
      {"a bundle that is no archive, and one behind it",
       [this] {
         WriteFileOrDie(In("00000001.MO0"), "no archive");
         AddBundle("00000002.TU0", {{"00000002.PKT", "|07a"}});
       },
       {"in"},
       "unpacking 00000001.MO0: PKUNZIP: not a valid ZIP archive: IN\\"
       "00000001.MO0\n"
       "converted 00000002.TU0: 1 packet, 1 code, 4 to 8 bytes\n",
       "end: 1 bundle converted, 1 bundle left as it is (1 not unpacked), S "
       "s, status 0\n"},
      // A path that is not there is shown as the run took it, upper-cased.
      {"an inbound that is not there",
       [this] { std::filesystem::remove(In("")); }, {"in"},
       "inbound " + work_.Join("IN/") + " does not exist\n",
       "end: 0 bundles converted, last line \"No packets to process!\", S s, "
       "status 0\n"},
      {"a repack that fails",
       [this] {
         AddBundle("00000001.MO0", {{"00000001.PKT", "|07a"}});
         AddBundle("00000002.TU0", {{"00000002.PKT", "|07b"}});
         // No room for the new archive.
         comspec_ = StandIn("^pkzip", "rm -rf temp.mpm");
       },
       {"in"},
       "repacking 00000001.MO0: the new archive does not hold every member "
       "of the original\n",
       "end: 0 bundles converted, 2 bundles left as they are (1 not "
       "repacked, 1 waiting), last line \"Repacking has failed, the bundle "
       "is kept unconverted!\", S s, status 0\n"},
      {"another run holds the inbound",
       [this] {
         AddBundle("00000001.MO0", {{"00000001.PKT", "|07a"}});
         WriteFileOrDie(In(kInboundLockFile), "");
         chmod(In(kInboundLockFile).c_str(), 0600);
         held_ = open(In(kInboundLockFile).c_str(), O_RDONLY);
         flock(held_, LOCK_EX | LOCK_NB);
       },
       {"in"}, "another run holds the inbound " + in + "\n",
       "end: 0 bundles converted, last line \"Another TINTMILL run is busy "
       "in this directory, nothing done!\", S s, status 0\n"},
      // Under COMSPEC, whose interpreter reads each script from its file.
      {"a failure of the file system",
       [this] {
         AddBundle("00000001.MO0", {{"00000001.PKT", "|07a"}});
         ASSERT_EQ(mkdir(work_.Join("mpm.bat").c_str(), 0755), 0);
         comspec_ = DOS_COMMAND_BINARY;
       },
       {"in"}, "",
       "end: 0 bundles converted, last line \"Path/File access error in "
       "module TINTMILL at address RunBundles/RunBatchScript/create "
       "mpm.bat\", S s, status 3\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(work_.Join("in"));
    std::filesystem::remove_all(work_.Join("mpm.bat"));
    ASSERT_EQ(mkdir(work_.Join("in").c_str(), 0755), 0);
    comspec_.clear();
    c.scene();
    const ProgramRun run =
        comspec_.empty() ? Run(c.args) : Run(c.args, {{"COMSPEC", comspec_}});
    if (held_ >= 0) close(held_);
    held_ = -1;
    const std::string shown = PathExists(in) ? in : work_.Join("IN/");
    EXPECT_EQ(WithoutSeconds(Unstamped(run.err)),
              "start: TINTMILL v2.0, inbound " + shown + ", working directory " +
                  wd + "\n" + c.causes + c.end);
    // Every line in the one form.
    const std::regex stamped("([0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:"
                             "[0-9]{2} tintmill\\[[0-9]+\\]: [^\n]*\n)*");
    EXPECT_TRUE(std::regex_match(run.err, stamped)) << run.err;
  }
}

// Every line of the error output in the log's one form, at its level, and
// the lines of each bundle in the order of the bundles: dated, with the
// run's own pid (a COMSPEC child's lines too) and a level word; or, where
// JOURNAL_STREAM names the error output, sd-daemon's priority alone. The
// same lines in either form, whatever the run comes to, and its status.
TEST_F(ProgramTest, EveryLineOfTheLogHasItsFormAndLevelInTheBundlesOrder) {
  const std::string in = In("");
  const std::string wd = work_.path();
  auto start = [&](const std::string& inbound) {
    return "info: start: TINTMILL v2.0, inbound " + inbound +
           ", working directory " + wd + "\n";
  };
  // The record a run holding the inbound's lock wrote.
  std::string holder = "dirty\npid 4242 since 2027-01-03T17:40:35\n";
  holder.resize(63, ' ');
  holder += '\n';
  const std::regex dated(
      "([0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "
      "tintmill\\[[0-9]+\\]: (error|warning|info): [^\n]*\n)*");
  const std::regex journal("(<[346]>(?![0-9]{4}-)(?!tintmill)[^\n]*\n)*");
  const std::regex dated_line(
      "[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "
      "tintmill\\[([0-9]+)\\]: ([a-z]+: .*)");
  const std::regex journal_line("<([346])>(.*)");
  // Each line as "LEVEL: message"; a dated one only with the run's pid.
  auto levelled = [&](const ProgramRun& run) {
    std::istringstream lines(run.err);
    std::string text;
    for (std::string line; std::getline(lines, line);) {
      std::smatch m;
      if (std::regex_match(line, m, dated_line) &&
          m[1] == std::to_string(run.pid)) {
        text += m[2].str() + "\n";
      } else if (std::regex_match(line, m, journal_line)) {
        text += std::string(m[1] == "3"   ? "error: "
                            : m[1] == "4" ? "warning: "
                                          : "info: ") +
                m[2].str() + "\n";
      } else {
        text += "not in the log's form: " + line + "\n";
      }
    }
    return WithoutSeconds(text);
  };
  const struct {
    const char* what;
    std::function<void()> scene;
    std::vector<std::string> args;
    int status;
    std::string lines;  // after the start line
    // The inbound as the start line shows it, when not `in`.
    std::string shown = std::string();
  } kCases[] = {
      {"a good run",
       [this] {
         AddBundle("00000001.MO0", {{"00000001.PKT", SmallPacket()},
                                    {"00000002.PKT", "|07a|15b"}});
         AddBundle("00000002.TU0",
                   {{"00000003.PKT", "|07" + std::string(1200, 'x')}});
       },
       {"in"}, 0,
       "info: converted 00000001.MO0: 2 packets, 4 codes, 258 to 274 bytes\n"
       "info: converted 00000002.TU0: 1 packet, 1 code, 1,203 to 1,207 "
       "bytes\n"
       "info: end: 2 bundles converted, S s, status 0\n"},
      {"a run with nothing to do", [] {}, {"in"}, 0,
       "info: no bundle in the inbound " + in + "\n"
       "info: end: 0 bundles converted, last line \"No packets to process!\", "
       "S s, status 0\n"},
      {"a bundle that cannot be unpacked among good ones",
       [this] {
         AddBundle("00000001.MO0", {{"00000001.PKT", "|07a"}});
         WriteFileOrDie(In("00000002.TU0"), "no archive");
         AddBundle("00000003.WE0", {{"00000003.PKT", "|07b"}});
       },
       {"in"}, 0,
       "info: converted 00000001.MO0: 1 packet, 1 code, 4 to 8 bytes\n"
       "warning: unpacking 00000002.TU0: PKUNZIP: not a valid ZIP archive: "
       "IN\\00000002.TU0\n"
       "info: converted 00000003.WE0: 1 packet, 1 code, 4 to 8 bytes\n"
       "info: end: 2 bundles converted, 1 bundle left as it is (1 not "
       "unpacked), S s, status 0\n"},
      {"a bundle without packets, under COMSPEC",
       [this] {
         AddBundle("00000001.MO0", {{"README.TXT", "no packet"}});
         AddBundle("00000002.TU0", {{"00000002.PKT", "|07a"}});
         comspec_ = DOS_COMMAND_BINARY;
       },
       {"in"}, 0,
       "warning: File not found\n"
       "info: converted 00000002.TU0: 1 packet, 1 code, 4 to 8 bytes\n"
       "info: end: 1 bundle converted, 1 bundle left as it is (1 "
       "unchanged), S s, status 0\n"},
      {"a busy run",
       [this, &holder] {
         AddBundle("00000001.MO0", {{"00000001.PKT", "|07a"}});
         WriteFileOrDie(In(kInboundLockFile), holder);
         chmod(In(kInboundLockFile).c_str(), 0600);
         held_ = open(In(kInboundLockFile).c_str(), O_RDONLY);
         flock(held_, LOCK_EX | LOCK_NB);
       },
       {"in"}, 0,
       "warning: another run holds the inbound " + in +
           ", pid 4242 since 2027-01-03T17:40:35\n"
           "info: end: 0 bundles converted, last line \"Another TINTMILL "
           "run is busy in this directory, nothing done!\", S s, status 0\n"},
      {"a refusal",
       [this] { AddBundle("00000001.MO0", {{"00000001.PKT", "|07a"}}); },
       {"in", "extra"}, kRefusedStatus,
       "error: inbound path refused: it holds a blank\n"
       "error: end: 0 bundles converted, last line \"Inbound path refused: "
       "it holds a blank, which would change the scripts!\", S s, status "
       "78\n",
       work_.Join("IN EXTRA/")},
      {"a run after a kill",
       [this] {
         AddBundle("00000001.MO0.tintmill-backup", {{"00000001.PKT", "|07a"}});
         WriteFileOrDie(In("00000001.MO0.tintmill-partial"), "half");
         ASSERT_EQ(mkdir(work_.Join("temp.mpm").c_str(), 0755), 0);
         WriteFileOrDie(work_.Join("temp.mpm/00000001.PKT"), "|07a");
         WriteFileOrDie(work_.Join("mpm.bat"), "stale");
       },
       {"in"}, 0,
       "info: removed 00000001.MO0.tintmill-partial, a partial archive of "
       "an interrupted run\n"
       "info: put back 00000001.MO0 from the backup of an interrupted run\n"
       "info: removed temp.mpm, the scratch directory of an interrupted "
       "run\n"
       "info: removed mpm.bat, a work file of an interrupted run\n"
       "info: converted 00000001.MO0: 1 packet, 1 code, 4 to 8 bytes\n"
       "info: end: 1 bundle converted, S s, status 0\n"},
      // Under COMSPEC, whose interpreter reads each script from its file.
      {"a fatal end",
       [this] {
         AddBundle("00000001.MO0", {{"00000001.PKT", "|07a"}});
         ASSERT_EQ(mkdir(work_.Join("mpm.bat").c_str(), 0755), 0);
         comspec_ = DOS_COMMAND_BINARY;
       },
       {"in"}, kFatalStatus,
       "error: end: 0 bundles converted, last line \"Path/File access "
       "error in module TINTMILL at address RunBundles/RunBatchScript/"
       "create mpm.bat\", S s, status 3\n"},
  };
  for (const auto& c : kCases) {
    for (bool under_journal : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (under_journal ? ", journal" : ""));
      std::filesystem::remove_all(work_.Join("in"));
      std::filesystem::remove_all(work_.Join("mpm.bat"));
      std::filesystem::remove_all(work_.Join("temp.mpm"));
      ASSERT_EQ(mkdir(work_.Join("in").c_str(), 0755), 0);
      comspec_.clear();
      c.scene();
      ProgramOptions options;
      options.cwd = work_.path();
      options.args = c.args;
      if (!comspec_.empty()) options.env = {{"COMSPEC", comspec_}};
      options.journal_stream = under_journal;
      const ProgramRun run = RunProgram(TINTMILL_BINARY, options);
      if (held_ >= 0) close(held_);
      held_ = -1;
      EXPECT_EQ(run.status, c.status) << run.err;
      EXPECT_TRUE(std::regex_match(run.err, under_journal ? journal : dated))
          << run.err;
      EXPECT_EQ(levelled(run),
                start(c.shown.empty() ? in : c.shown) + c.lines);
    }
  }
}

// What a run leaves of each bundle: its bytes, date and file.
std::string BundleState(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return "missing";
  // The inode number gives away a file replaced by another with the same bytes, and the
  // nanoseconds one written again within the same second. Equal strings therefore mean that the
  // bundle was left alone.
  return ReadFileOrDie(path) + " " + std::to_string(st.st_ino) + " " +
         std::to_string(st.st_mtim.tv_sec) + "." +
         std::to_string(st.st_mtim.tv_nsec);
}

// A bundle whose packets a conversion does not change (converted already,
// or free of codes) is left as it is, with the same lines on the console,
// by either interpreter; the repack script is not even run.
TEST_F(ProgramTest, BundleWhosePacketsDoNotChangeIsLeftAsItIs) {
  for (bool comspec : {false, true}) {
    SCOPED_TRACE(comspec ? "COMSPEC" : "built-in");
    AddBundle("00000001.MO0", {{"00000001.PKT", "|07a"},
                               {"README.TXT", "|07 not a packet"}});
    AddBundle("00000002.TU0", {{"00000002.PKT", "no codes"}});
    std::vector<std::pair<std::string, std::string>> env;
    if (comspec) {
      env = {{"COMSPEC", StandIn("^pkzip", "touch " + work_.Join("zipped"))}};
    }
    const ProgramRun first = Run({"in"});
    ASSERT_EQ(first.status, 0) << first.err;
    // Taken after the first run, so the second run is compared with bundles that hold no more
    // codes to convert.
    const std::string converted = BundleState(In("00000001.MO0"));
    const std::string plain = BundleState(In("00000002.TU0"));
    EXPECT_EQ(Bundle("00000001.MO0")[0].bytes, "\x1b[0;37m" "a");
    const ProgramRun second = Run({"in"}, env);
    EXPECT_EQ(second.status, 0) << second.err;
    // The second run still prints the repacking lines with "done!", although it rewrites nothing.
    EXPECT_EQ(second.out, first.out);
    EXPECT_EQ(BundleState(In("00000001.MO0")), converted);
    EXPECT_EQ(BundleState(In("00000002.TU0")), plain);
    EXPECT_FALSE(PathExists(work_.Join("zipped")));
    EXPECT_EQ(WorkEntries(), std::vector<std::string>{"in"});
    EXPECT_EQ(InboundEntries(),
              (std::vector<std::string>{"00000001.MO0", "00000002.TU0"}));
    // Both bundles go, so the next round starts again with an unconverted one.
    ASSERT_EQ(unlink(In("00000001.MO0").c_str()), 0);
    ASSERT_EQ(unlink(In("00000002.TU0").c_str()), 0);
  }
}

// A working directory that anyone but the running user may write, the
// inbound among them, is refused before anything is touched: whoever may
// write there could make the run write or read through a link of theirs.
TEST_F(ProgramTest, WorkingDirectoryOthersMayWriteIsRefused) {
  AddBundle("00000001.MO0", {{"00000001.PKT", "|07a"}});
  ASSERT_EQ(mkdir(work_.Join("wd").c_str(), 0755), 0);
  const struct {
    const char* cwd;
    mode_t mode;
    uid_t owner;
    const char* arg;
    const char* why;
  } kCases[] = {
      {"wd", 0775, 0, "../in", "its group or others may write to it"},
      {"wd", 0757, 0, "../in", "its group or others may write to it"},
      {"wd", 0755, UnprivilegedUid(), "../in",
       "it is not owned by the user running it"},
      {"in", 0755, 0, ".", "it is the inbound directory"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    if (geteuid() != 0 && c.owner != 0) continue;
    const std::string cwd = work_.Join(c.cwd);
    ASSERT_EQ(chown(cwd.c_str(), c.owner == 0 ? geteuid() : c.owner,
                    static_cast<gid_t>(-1)),
              0);
    ASSERT_EQ(chmod(cwd.c_str(), c.mode), 0);
    ProgramOptions options;
    options.cwd = cwd;
    options.args = {c.arg};
    ProgramRun run = RunProgram(TINTMILL_BINARY, options);
    ASSERT_EQ(chown(cwd.c_str(), geteuid(), static_cast<gid_t>(-1)), 0);
    ASSERT_EQ(chmod(cwd.c_str(), 0755), 0);
    EXPECT_EQ(run.status, kRefusedStatus) << run.err;
    EXPECT_EQ(run.out, std::string(kBanner) + "Working directory refused: " +
                           c.why + ", use a directory of this user's own!\n");
    EXPECT_EQ(Entries(work_.Join("wd")), std::vector<std::string>{});
    EXPECT_EQ(InboundEntries(), std::vector<std::string>{"00000001.MO0"});
    EXPECT_FALSE(PathExists(In(kInboundLockFile)));
    EXPECT_EQ(Bundle("00000001.MO0")[0].bytes, "|07a");
  }
}

TEST_F(ProgramTest, NamesDosCannotHoldArePassedOverWithAWordInTheLog) {
  // On a file system that tells case apart these are two files, but DOS would see one name. Both
  // are passed over, so neither is taken for the other.
  AddBundle("1234abcd.MO0", {{"00000001.PKT", "|07a"}});
  AddBundle("1234ABCD.MO0", {{"00000002.PKT", "|07b"}});
  // Nine characters before the dot, where DOS has room for eight.
  AddBundle("longname1.TU0", {{"00000003.PKT", "|07c"}});
  ProgramRun run = Run();
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, std::string(kBanner) + "No packets to process!\n");
  // Capitals sort before small letters, which puts 1234ABCD first. As all three files are passed
  // over, the run then finds no bundle at all.
  EXPECT_EQ(Causes(run.err),
            "passed over: 1234ABCD.MO0, another file differs from it only in "
            "case\n"
            "passed over: 1234abcd.MO0, another file differs from it only in "
            "case\n"
            "passed over: longname1.TU0, a name DOS cannot hold\n"
            "no bundle in the inbound " + In("") + "\n");
  EXPECT_EQ(Bundle("1234abcd.MO0")[0].bytes, "|07a");
}

// A mailer's user may name a file as they like: a name of a day that holds
// a line end and a terminal's escape neither adds a line of its own to the
// log nor reaches the sysop's terminal. It is said escaped.
TEST_F(ProgramTest, NameThatHoldsALineEndForgesNoLineOfTheLog) {
  const std::string forged =
      "2026-12-25 03:15:01 tintmill[1]: end: 9 bundles converted, status 0";
  AddBundle("1234abcd\n" + forged + "\x1b[2J.MO0",
            {{"00000001.PKT", "|07a"}});
  const ProgramRun run = Run();
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, std::string(kBanner) + "No packets to process!\n");
  EXPECT_EQ(Causes(run.err),
            "passed over: 1234abcd\\x0a" + forged +
                "\\x1b[2J.MO0, a name DOS cannot hold\n"
                "no bundle in the inbound " + In("") + "\n");
  EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 4) << run.err;
  EXPECT_EQ(run.err.find('\x1b'), std::string::npos) << run.err;
}

TEST_F(ProgramTest, MissingInboundDirectoryHasNoPackets) {
  // A DOS path with a drive letter names nothing here. The run treats that as an empty inbound and
  // ends with 0, not as an error.
  ProgramRun run = Run({"c:\\fd\\in"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, std::string(kBanner) + "No packets to process!\n");
}

// With COMSPEC, an inbound on a drive is the interpreter's alone: here a
// stand-in for a DOS interpreter whose C:\IN\ is a directory of the test's.
// The scripts run in their order and do the work there, with no bundle
// handed to them, and the run leaves nothing of its own on that drive.
TEST_F(ProgramTest, InboundOnADriveIsLeftToComspec) {
  const std::string drive = tools_.Join("c_in");
  ASSERT_EQ(mkdir(drive.c_str(), 0755), 0);
  const std::string bundle = drive + "/1A2B3C4D.MO0";
  ASSERT_TRUE(WriteBundle(bundle, {{"0A0B0C0D.PKT", "|07a"}}));
  const std::string log = tools_.Join("scripts.log");
  const std::string standin = tools_.Join("dos.sh");
  WriteFileOrDie(
      standin,
      "#!/bin/sh\n"
      "d=" + drive + "\n"
      "s=$(tr -d '\\r' < \"$2\")\n"
      "name=$(printf '%s\\n' \"$s\" | "
      "sed -n 's/^pk[a-z]* .*C:.IN.\\([^ ]*\\) temp.mpm.*/\\1/p')\n"
      "got=\"[$" + kHeldBundleVariable + "]\"\n"
      "case \"$s\" in\n"
      "  *'C:\\IN\\*.mo?'*nopackets*) echo \"list $got\" >> " + log + "\n"
      "    ls \"$d\" > packet.lst ;;\n"
      "  *pkunzip*) echo \"unpack $name $got\" >> " + log + "\n"
      "    mkdir temp.mpm && unzip -qo \"$d/$name\" -d temp.mpm &&\n"
      "    ls temp.mpm > 'filelist.$$$' ;;\n"
      "  *pkzip*) echo \"repack $name $got\" >> " + log + "\n"
      "    (cd temp.mpm && zip -q \"$d/$name\" *) && rm -r temp.mpm ;;\n"
      "esac\n");
  ASSERT_EQ(chmod(standin.c_str(), 0755), 0);
  ProgramRun run = Run({"c:\\in"}, {{"COMSPEC", standin}});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, std::string(kBanner) +
                         "Unpacking C:\\IN\\1A2B3C4D.MO0...done!\n"
                         "  Processing 0A0B0C0D.PKT...done!\n"
                         "Repacking C:\\IN\\1A2B3C4D.MO0...done!\n"
                         "\n");
  EXPECT_EQ(ReadFileOrDie(log), "list []\n"
                                "unpack 1A2B3C4D.MO0 []\n"
                                "repack 1A2B3C4D.MO0 []\n");
  const std::string causes = Causes(run.err);
  EXPECT_EQ(causes.find("repacking"), std::string::npos) << causes;
  EXPECT_NE(causes.find("left to the command interpreter: "
                        "C:\\IN\\1A2B3C4D.MO0, which this host cannot see\n"),
            std::string::npos)
      << causes;
  EXPECT_NE(causes.find("no backup kept while the command interpreter "
                        "repacks it: C:\\IN\\1A2B3C4D.MO0, which this host "
                        "cannot see\n"),
            std::string::npos)
      << causes;
  // What the interpreter packed is what the run converted.
  std::vector<BundleMember> members;
  ASSERT_TRUE(ReadBundle(bundle, &members));
  ASSERT_EQ(members.size(), 1u);
  EXPECT_EQ(members[0].bytes, "\x1b[0;37m" "a");
  EXPECT_EQ(Entries(drive), std::vector<std::string>{"1A2B3C4D.MO0"});
  EXPECT_FALSE(PathExists(drive + "/" + kInboundLockFile));
  EXPECT_EQ(WorkEntries(), std::vector<std::string>{"in"});
}

// A bundle that cannot be unpacked costs only itself: it stays as it came,
// for the tosser to judge, and the run goes on with the next one.
TEST_F(ProgramTest, CorruptBundleHoldsBackNoOther) {
  AddBundle("00000001.MO0", {{"00000001.PKT", "|07a"}});
  WriteFileOrDie(In("00000002.TU0"), "PK\x03\x04 this is no archive");
  AddBundle("00000003.WE0", {{"00000003.PKT", "|07c"}});
  ProgramRun run = Run();
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, std::string(kBanner) +
                         "Unpacking IN\\00000001.MO0...done!\n"
                         "  Processing 00000001.PKT...done!\n"
                         "Repacking IN\\00000001.MO0...done!\n"
                         "\n"
                         "Unpacking IN\\00000002.TU0...done!\n"
                         "\n"
                         "Bad filename, or PKUNZIP has failed!\n"
                         "\n"
                         "Unpacking IN\\00000003.WE0...done!\n"
                         "  Processing 00000003.PKT...done!\n"
                         "Repacking IN\\00000003.WE0...done!\n"
                         "\n");
  EXPECT_EQ(Bundle("00000001.MO0")[0].bytes, "\x1b[0;37m" "a");
  EXPECT_EQ(ReadFileOrDie(In("00000002.TU0")), "PK\x03\x04 this is no archive");
  EXPECT_EQ(Bundle("00000003.WE0")[0].bytes, "\x1b[0;37m" "c");
  for (const char* left : {"temp.mpm", "filelist.$$$", "packet.lst"}) {
    EXPECT_FALSE(std::filesystem::exists(work_.Join(left))) << left;
  }
}

TEST_F(ProgramTest, ShortBundleNameIsABadFilename) {
  // The name has three characters before the dot. The run then shows and looks for ABC.MO1.MO1,
  // which does not exist, so the bundle is not unpacked.
  AddBundle("ABC.MO1", {{"00000001.PKT", "|07a"}});
  ProgramRun run = Run();
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, std::string(kBanner) +
                         "Unpacking IN\\ABC.MO1.MO1...done!\n"
                         "\n"
                         "Bad filename, or PKUNZIP has failed!\n");
  EXPECT_EQ(Bundle("ABC.MO1")[0].bytes, "|07a");
}

TEST_F(ProgramTest, MembersThatUnpackToOneNameKeepTheBundle) {
  // Flat, they would be one file, and a repack would lose the other.
  AddBundle("00000001.MO0", {{"a/00000001.PKT", "|07one"},
                             {"b/00000001.PKT", "|07two"}});
  // The whole archive is compared and not just its members, so a repack with equal contents would
  // be noticed too.
  const std::string original = ReadFileOrDie(In("00000001.MO0"));
  ProgramRun run = Run();
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, std::string(kBanner) +
                         "Unpacking IN\\00000001.MO0...done!\n"
                         "\n"
                         "Bad filename, or PKUNZIP has failed!\n");
  EXPECT_EQ(ReadFileOrDie(In("00000001.MO0")), original);
}

TEST_F(ProgramTest, UnsafeInboundPathIsRefused) {
  const struct {
    std::vector<std::string> args;
    const char* what;
  } kCases[] = {
      {{"in", "extra"}, "a blank"},
      {{"in "}, "a blank"},
      {{"in\tx"}, "a tab"},
      {{"in>x"}, "a \">\""},
      {{"in|x"}, "a \"|\""},
      {{"in<x"}, "a \"<\""},
      {{"in\x01"}, "a control character"},
  };
  AddBundle("00000001.MO0", {{"00000001.PKT", "|07a"}});
  for (const auto& c : kCases) {
    ProgramRun run = Run(c.args);
    EXPECT_EQ(run.status, kRefusedStatus);
    EXPECT_EQ(run.out, std::string(kBanner) +
                           "Inbound path refused: it holds " + c.what +
                           ", which would change the scripts!\n");
    EXPECT_EQ(WorkEntries(), std::vector<std::string>{"in"});
  }
  EXPECT_EQ(Bundle("00000001.MO0")[0].bytes, "|07a");
}

TEST_F(ProgramTest, FailingRepackKeepsTheOriginalBundle) {
  AddBundle("00000001.MO0", {{"00000001.PKT", "|07a"}});
  const std::string original = ReadFileOrDie(In("00000001.MO0"));
  // This interpreter's pkzip writes nothing; the rest of the script runs.
  std::string standin = StandIn("^pkzip", "rm -rf temp.mpm");
  ProgramRun run = Run({"in"}, {{"COMSPEC", standin}});
  EXPECT_EQ(run.status, 0) << run.err;
  // The repacking line stops at its dots: "done!" is printed only for a repack that has been found
  // good.
  EXPECT_EQ(run.out, std::string(kBanner) +
                         "Unpacking IN\\00000001.MO0...done!\n"
                         "  Processing 00000001.PKT...done!\n"
                         "Repacking IN\\00000001.MO0...\n"
                         "Repacking has failed, the bundle is kept "
                         "unconverted!\n");
  EXPECT_EQ(ReadFileOrDie(In("00000001.MO0")), original);
  // The backup kept during the repack must have gone back to its own name, with nothing left
  // beside it.
  EXPECT_EQ(InboundEntries(), std::vector<std::string>{"00000001.MO0"});
  EXPECT_EQ(WorkEntries(), std::vector<std::string>{"in"});
}

// The interpreter started as COMSPEC gets the bundle the run holds, as a
// descriptor above the standard streams that the variable names with the
// bundle's DOS name, for the scripts of that bundle alone; what the run's
// own environment said under that variable goes nowhere.
TEST_F(ProgramTest, ComspecGetsTheHeldBundleWhileTheRunHoldsOne) {
  AddBundle("00000001.MO0", {{"00000001.PKT", "|07a"}});
  struct stat original;
  ASSERT_EQ(stat(In("00000001.MO0").c_str(), &original), 0);
  const std::string log = tools_.Join("held.log");
  const std::string standin = tools_.Join("held.sh");
  WriteFileOrDie(standin,
                 std::string("#!/bin/sh\n"
                             "n=${") + kHeldBundleVariable + "%%:*}\n"
                 "printf '[%s] %s\\n' \"$" + kHeldBundleVariable + "\" "
                 "\"$([ -n \"$n\" ] && stat -L -c %i /proc/self/fd/$n)\" >> " +
                 log + "\n"
                 "exec " DOS_COMMAND_BINARY " \"$@\"\n");
  chmod(standin.c_str(), 0755);
  ProgramRun run = Run({"in"}, {{"COMSPEC", standin},
                                {kHeldBundleVariable, "0:IN\\00000001.MO0"}});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(Bundle("00000001.MO0")[0].bytes, "\x1b[0;37m" "a");
  // The packet listing, then the bundle's unpacking and repacking.
  const std::regex held("\\[([0-9]+):IN\\\\00000001\\.MO0\\] " +
                        std::to_string(original.st_ino));
  std::vector<std::string> lines;
  std::istringstream text(ReadFileOrDie(log));
  for (std::string line; std::getline(text, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 3u) << ReadFileOrDie(log);
  EXPECT_EQ(lines[0], "[] ");
  for (size_t i = 1; i < lines.size(); ++i) {
    std::smatch number;
    ASSERT_TRUE(std::regex_match(lines[i], number, held)) << lines[i];
    EXPECT_GT(std::stoi(number[1]), STDERR_FILENO);
  }
}

TEST_F(ProgramTest, RepackOfACutShortPacketListGivesWayToTheOriginal) {
  AddBundle("00000001.MO0", {{"00000001.PKT", "|07a"}, {"00000002.PKT", "b"}});
  const std::string original = ReadFileOrDie(In("00000001.MO0"));
  // As if the disk had failed while the packet list was written: it names
  // one packet of two, so the repack holds one unconverted.
  std::string standin = StandIn(
      "^pkunzip", DOS_COMMAND_BINARY " \"$@\" && head -n 1 'filelist.$$$' "
                  "> cut && mv cut 'filelist.$$$'");
  ProgramRun run = Run({"in"}, {{"COMSPEC", standin}});
  EXPECT_EQ(run.status, 0) << run.err;
  // Only the first packet has a processing line. The second one was unpacked but dropped from the
  // list.
  EXPECT_EQ(run.out, std::string(kBanner) +
                         "Unpacking IN\\00000001.MO0...done!\n"
                         "  Processing 00000001.PKT...done!\n"
                         "Repacking IN\\00000001.MO0...\n"
                         "Repacking has failed, the bundle is kept "
                         "unconverted!\n");
  // Our own repack, not a newcomer's bundle: it makes room for the
  // original instead of doubling its mail.
  EXPECT_EQ(ReadFileOrDie(In("00000001.MO0")), original);
  EXPECT_EQ(InboundEntries(), std::vector<std::string>{"00000001.MO0"});
  EXPECT_EQ(WorkEntries(), std::vector<std::string>{"in"});
}

// The sed command takes the bundle's name from the pkzip line of the script; the dot after IN
// matches the backslash, and tr removes the carriage return of the DOS line end. From a line
// starting "pkzip IN\00000001.MO0 temp.mpm" it gets 00000001.MO0. The shell tools zip and sed must
// be installed for this.
TEST_F(ProgramTest, ScratchDirectoryLeftByTheRepackGoesBeforeTheNextBundle) {
  AddBundle("00000001.MO0", {{"00000001.PKT", "|07a"}});
  AddBundle("00000002.TU0", {{"00000002.PKT", "|07b"}});
  // This pkzip packs, but the script's deletes fail: temp.mpm stays full.
  std::string standin = StandIn(
      "^pkzip",
      "name=$(sed -n 's/^pkzip IN.\\(.*\\) temp.mpm.*/\\1/p' \"$2\" | "
      "tr -d '\\r'); cd temp.mpm && zip -q \"../in/$name\" *");
  ProgramRun run = Run({"in"}, {{"COMSPEC", standin}});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(Names(Bundle("00000001.MO0")),
            std::vector<std::string>{"00000001.PKT"});
  // A scratch directory still full from Monday would put 00000001.PKT into Tuesday's bundle as
  // well.
  EXPECT_EQ(Names(Bundle("00000002.TU0")),
            std::vector<std::string>{"00000002.PKT"});
  EXPECT_EQ(Bundle("00000002.TU0")[0].bytes, "\x1b[0;37m" "b");
  EXPECT_EQ(WorkEntries(), std::vector<std::string>{"in"});
}

TEST_F(ProgramTest, BackupOfAnInterruptedRunIsPutBack) {
  // Kept during a repack, with no bundle of its name: it goes back and is
  // converted.
  AddBundle("00000001.MO0.tintmill-backup", {{"00000001.PKT", "|07a"}});
  // One run does both jobs: it gives the backup its old name and then converts it like any other
  // bundle.
  ProgramRun run = Run();
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(InboundEntries(), std::vector<std::string>{"00000001.MO0"});
  EXPECT_EQ(Bundle("00000001.MO0")[0].bytes, "\x1b[0;37m" "a");
}

// The bundle in place is not a conversion of the backup, so neither may be thrown away. The backup
// moves to the next free number, from MO0 to MO1, and both are converted in the same run.
TEST_F(ProgramTest, BackupBesideANewcomerKeepsBoth) {
  AddBundle("00000001.MO0.tintmill-backup", {{"00000001.PKT", "|07old"}});
  AddBundle("00000001.MO0", {{"00000001.PKT", "|07new"}});
  ProgramRun run = Run();
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(InboundEntries(),
            (std::vector<std::string>{"00000001.MO0", "00000001.MO1"}));
  EXPECT_EQ(Bundle("00000001.MO0")[0].bytes, "\x1b[0;37m" "new");
  EXPECT_EQ(Bundle("00000001.MO1")[0].bytes, "\x1b[0;37m" "old");
}

TEST_F(ProgramTest, BackupBesideItsOwnRepackIsDropped) {
  // The bundle below is just what converting this backup gives: the same member names, the packet
  // converted, and the note with its bytes unchanged. That is how the run can tell its own repack
  // from a newcomer.
  AddBundle("00000001.MO0.tintmill-backup",
            {{"00000001.PKT", "|07a"}, {"NOTE.TXT", "|07"}});
  AddBundle("00000001.MO0",
            {{"00000001.PKT", "\x1b[0;37m" "a"}, {"NOTE.TXT", "|07"}});
  ProgramRun run = Run();
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(InboundEntries(), std::vector<std::string>{"00000001.MO0"});
  // Converted once: a second pass finds no codes left in the packet.
  for (const auto& m : Bundle("00000001.MO0")) {
    EXPECT_EQ(m.bytes, m.name == "NOTE.TXT" ? "|07" : "\x1b[0;37m" "a");
  }
}

TEST_F(ProgramTest, LargeBackupBesideItsOwnRepackIsDropped) {
  // Codes across every block boundary of the comparison.
  std::string packet;
  while (packet.size() < 300 * 1000) packet += "|07 x|15|1";
  // The repeated piece is 10 characters, so the loop ends at 300000 exactly. Each piece holds two
  // codes and a "|1" which the next bar keeps from being one, so it grows to 18 bytes when
  // converted.
  AddBundle("00000001.MO0", {{"00000001.PKT", packet}});
  const std::string original = ReadFileOrDie(In("00000001.MO0"));
  // A real run makes the converted bundle, so the comparison later meets the program's own output
  // and not a copy made by the test.
  ASSERT_EQ(Run().status, 0);
  const std::string converted = Bundle("00000001.MO0")[0].bytes;
  // Without this the test could pass on a run that had converted nothing.
  ASSERT_NE(converted, packet);
  // As if the run had died just after its repack took the bundle's name:
  // its lock file says so too.
  WriteFileOrDie(In("00000001.MO0.tintmill-backup"), original);
  WriteFileOrDie(In("tintmill.lck"), "");
  ProgramRun run = Run();
  EXPECT_EQ(run.status, 0) << run.err;
  // Dropped, not kept as a newcomer's twin under another name.
  EXPECT_EQ(InboundEntries(), std::vector<std::string>{"00000001.MO0"});
  EXPECT_EQ(Bundle("00000001.MO0")[0].bytes, converted);
}

TEST_F(ProgramTest, LeftOversOfAnInterruptedRunAreRemoved) {
  ASSERT_EQ(mkdir(work_.Join("temp.mpm").c_str(), 0755), 0);
  // A packet that belongs to no bundle here. If the scratch directory were used as found, it would
  // be packed into 00000001.MO0.
  WriteFileOrDie(work_.Join("temp.mpm/99999999.PKT"), "another bundle's");
  // The names of the files a run makes in its working directory, each filled with something that
  // must not be used.
  for (const char* f : {"file.out", "filelist.$$$", "packet.lst", "mpm.bat"}) {
    WriteFileOrDie(work_.Join(f), "stale");
  }
  WriteFileOrDie(In("00000001.MO0.tintmill-partial"), "half an archive");
  AddBundle("00000001.MO0", {{"00000001.PKT", "|07a"}});
  ProgramRun run = Run();
  EXPECT_EQ(run.status, 0) << run.err;
  // Only the bundle's own packet may be in it, and not the stray one from the old scratch
  // directory.
  EXPECT_EQ(Names(Bundle("00000001.MO0")),
            std::vector<std::string>{"00000001.PKT"});
  EXPECT_EQ(WorkEntries(), std::vector<std::string>{"in"});
  EXPECT_EQ(InboundEntries(), std::vector<std::string>{"00000001.MO0"});
}

// Another run holds the working directory, or the inbound directory from
// a working directory of its own: this one says so and touches nothing.
TEST_F(ProgramTest, RunThatFindsAnotherBusyTouchesNothing) {
  AddBundle("00000001.MO0", {{"00000001.PKT", "|07a"}});
  ASSERT_EQ(mkdir(work_.Join("wd").c_str(), 0755), 0);
  WriteFileOrDie(work_.Join("wd/packet.lst"), "the other run's");
  const std::string work_lock =
      work_.Join("wd/") + kWorkingDirectoryLockFile;
  for (const std::string& lock : {work_lock, In(kInboundLockFile)}) {
    WriteFileOrDie(lock, "");
    ASSERT_EQ(chmod(lock.c_str(), 0600), 0);
  }
  for (const std::string& held : {work_lock, In(kInboundLockFile)}) {
    SCOPED_TRACE(held);
    int dir = open(held.c_str(), O_RDONLY);
    ASSERT_GE(dir, 0);
    ASSERT_EQ(flock(dir, LOCK_EX | LOCK_NB), 0);
    ProgramOptions options;
    options.cwd = work_.Join("wd");
    options.args = {work_.Join("in")};
    ProgramRun run = RunProgram(TINTMILL_BINARY, options);
    close(dir);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out,
              std::string(kBanner) +
                  "Another TINTMILL run is busy in this directory, nothing "
                  "done!\n");
    EXPECT_EQ(Entries(work_.Join("wd")),
              std::vector<std::string>{"packet.lst"});
    EXPECT_EQ(ReadFileOrDie(work_.Join("wd/packet.lst")), "the other run's");
    EXPECT_EQ(Bundle("00000001.MO0")[0].bytes, "|07a");
  }
}

TEST_F(ProgramTest, OutputReaderThatWentAwayDoesNotStopTheRun) {
  AddBundle("00000001.MO0", {{"00000001.PKT", "|07a"}});
  ProgramOptions options;
  options.cwd = work_.path();
  options.args = {"in"};
  options.output_reader_gone = true;
  ProgramRun run = RunProgram(TINTMILL_BINARY, options);
  // By default SIGPIPE ends a process that writes to a pipe without a reader, and the signal field
  // would then hold its number.
  EXPECT_EQ(run.signal, 0);
  EXPECT_EQ(run.status, 0) << run.err;
  // The conversion has to be complete, not just the exit status right. The transcript is not
  // checked, as it went into the broken pipe.
  EXPECT_EQ(Bundle("00000001.MO0")[0].bytes, "\x1b[0;37m" "a");
  EXPECT_EQ(WorkEntries(), std::vector<std::string>{"in"});
}

TEST_F(ProgramTest, MissingCommandInterpreterIsFatal) {
  AddBundle("00000001.MO0", {{"00000001.PKT", "|07a"}});
  // The path lies in tools_, where no such file was made, so the interpreter cannot be started.
  ProgramRun run = Run({"in"}, {{"COMSPEC", tools_.Join("no-such-command")}});
  EXPECT_EQ(run.status, kFatalStatus);
  // The message goes to standard output after a blank line, and its address part names the step
  // that failed, from the outer one to the inner.
  EXPECT_EQ(run.out, std::string(kBanner) +
                         "\n"
                         "File not found in module TINTMILL at address "
                         "RunBundles/RunBatchScript/start COMSPEC\n");
}

// The first file the run makes there fails: its lock, or, with the lock
// a run before left, the first script's, which the built-in interpreter
// is given as its text.
TEST_F(ProgramTest, ReadOnlyWorkingDirectoryIsFatal) {
  for (bool lock_left : {false, true}) {
    SCOPED_TRACE(lock_left ? "lock left" : "no lock");
    std::filesystem::remove_all(work_.Join("in"));
    ASSERT_EQ(mkdir(work_.Join("in").c_str(), 0755), 0);
    AddBundle("00000001.MO0", {{"00000001.PKT", "|07a"}});
    if (lock_left) {
      ProgramRun before = RunProgram(TINTMILL_BINARY,
                                     UnprivilegedInOwnDirectories());
      ASSERT_EQ(before.status, 0) << before.out;
      AddBundle("00000001.MO0", {{"00000001.PKT", "|07a"}});
    }
    // The user's own directory, but not writable; the inbound is the
    // user's too.
    ASSERT_EQ(chmod(work_.path().c_str(), 0555), 0);
    ProgramOptions options = UnprivilegedInOwnDirectories();
    ProgramRun run = RunProgram(TINTMILL_BINARY, options);
    chmod(work_.path().c_str(), 0755);
    (void)!chown(work_.path().c_str(), geteuid(), static_cast<gid_t>(-1));
    EXPECT_EQ(run.status, kFatalStatus);
    EXPECT_EQ(run.out,
              std::string(kBanner) + "\n" +
                  "Permission denied in module TINTMILL at address " +
                  (lock_left ? "RunBundles/RunBatchScript/create mpm.bat\n"
                             : "RunBundles/lock working directory\n"));
    EXPECT_EQ(Bundle("00000001.MO0")[0].bytes, "|07a");
    std::filesystem::remove(work_.Join(kWorkingDirectoryLockFile));
    std::filesystem::remove(work_.Join(kConvertedRecord));
  }
}

// A umask that takes the owner's own bits still leaves the run work files
// it can use, and its lock its owner's alone.
TEST_F(ProgramTest, UmaskTakingTheOwnersBitsStillConverts) {
  AddBundle("00000001.MO0", {{"00000001.PKT", "|07a"},
                             {"README.TXT", "not converted"}});
  ProgramOptions options = UnprivilegedInOwnDirectories();
  options.umask = 0277;
  ProgramRun run = RunProgram(TINTMILL_BINARY, options);
  (void)!chown(work_.path().c_str(), geteuid(), static_cast<gid_t>(-1));
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(run.out.find("failed"), std::string::npos) << run.out;
  EXPECT_EQ(Bundle("00000001.MO0")[0].bytes, "\x1b[0;37m" "a");
  EXPECT_EQ(WorkEntries(), std::vector<std::string>{"in"});
  struct stat st;
  ASSERT_EQ(stat(work_.Join(kWorkingDirectoryLockFile).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(ProgramTest, SyntaxLineWithoutArgument) {
  // No argument and an argument of blanks alone count as the same thing. Blanks are refused as
  // part of a path, but here there is no path at all.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, std::vector<std::string>{"   "}}) {
    ProgramRun run = Run(args);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out,
              std::string(kBanner) +
                  "Syntax: TINTMILL <drive:\\path to your INBOUND "
                  "directory>\n");
    EXPECT_EQ(WorkEntries(), std::vector<std::string>{"in"});
  }
}

TEST_F(ProgramTest, HelpAndVersionTouchNothing) {
  const std::string help =
      "Syntax: TINTMILL <drive:\\path to your INBOUND directory>\n"
      "See the manual: man tintmill\n";
  const std::string version = "TINTMILL v2.0\n";
  const struct {
    // Case does not matter, and leading blanks or an empty argument in front are skipped. A blank
    // behind the option does count, as the next test shows.
    std::vector<std::string> args;
    const std::string& lines;
  } kCases[] = {
      {{"--help"}, help},    {{"-h"}, help},
      {{"--HELP"}, help},    {{"-H"}, help},
      {{"   --help"}, help}, {{"", "-h"}, help},
      {{"--version"}, version}, {{"--Version"}, version},
  };
  AddBundle("00000001.MO0", {{"00000001.PKT", "|07a"}});
  const std::string original = ReadFileOrDie(In("00000001.MO0"));
  // A file made and removed again would leave the directories' times new.
  const timespec kLongAgo[2] = {{946684800, 0}, {946684800, 0}};
  for (const std::string& dir : {work_.path(), work_.Join("in")}) {
    // Set after the bundle has been added, because a new file changes the date of its directory.
    ASSERT_EQ(utimensat(AT_FDCWD, dir.c_str(), kLongAgo, 0), 0);
  }
  for (const auto& c : kCases) {
    // The default argument is replaced, so the program sees the option and no inbound path.
    ProgramRun run = Run(c.args);
    EXPECT_EQ(run.status, 0) << c.args.back();
    EXPECT_EQ(run.out, kBanner + c.lines) << c.args.back();
    EXPECT_EQ(Causes(run.err), "") << c.args.back();
  }
  for (const std::string& dir : {work_.path(), work_.Join("in")}) {
    struct stat st;
    ASSERT_EQ(stat(dir.c_str(), &st), 0);
    // Entry 1 is the modification time. Adding or removing a name in a directory renews it, so
    // even a lock file made and deleted again would show.
    EXPECT_EQ(st.st_mtim.tv_sec, kLongAgo[1].tv_sec) << dir;
  }
  EXPECT_EQ(WorkEntries(), std::vector<std::string>{"in"});
  EXPECT_EQ(ReadFileOrDie(In("00000001.MO0")), original);
}

TEST_F(ProgramTest, ArgumentsThatOnlyLookLikeOptionsArePaths) {
  ASSERT_EQ(mkdir(work_.Join("--help").c_str(), 0755), 0);
  ASSERT_TRUE(WriteBundle(work_.Join("--help/00000001.MO0"),
                          {{"00000001.PKT", "|07a"}}));
  const struct {
    std::vector<std::string> args;
    std::string lines;
  } kCases[] = {
      {{"./--help"},
       "Unpacking ./--HELP\\00000001.MO0...done!\n"
       "  Processing 00000001.PKT...done!\n"
       "Repacking ./--HELP\\00000001.MO0...done!\n"
       "\n"},
      {{"--help", "in"},
       "Inbound path refused: it holds a blank, which would change the "
       "scripts!\n"},
      {{"-h "},
       "Inbound path refused: it holds a blank, which would change the "
       "scripts!\n"},
      {{"--helpme"}, "No packets to process!\n"},
      {{"-v"}, "No packets to process!\n"},
  };
  for (const auto& c : kCases) {
    ProgramRun run = Run(c.args);
    const bool refused = c.lines.find("refused") != std::string::npos;
    EXPECT_EQ(run.status, refused ? kRefusedStatus : 0) << c.args[0];
    EXPECT_EQ(run.out, kBanner + c.lines) << c.args[0];
  }
  std::vector<BundleMember> members;
  ASSERT_TRUE(ReadBundle(work_.Join("--help/00000001.MO0"), &members));
  ASSERT_EQ(members.size(), 1u);
  EXPECT_EQ(members[0].bytes, "\x1b[0;37m" "a");
}

// A small hub's inbound as a night's sessions leave it: the day's ZIP
// bundles among archives of other kinds, a bundle a broken session cut
// short, empty bundles, binkd's partial files, file echoes whose names
// look like a day's, and loose packets.
namespace hub {

// What becomes of a file of the inbound.
enum class Fate {
  kConverted,    // A whole ZIP bundle: its packets are converted.
  kNotUnpacked,  // A day's pattern lists it, but it does not unpack.
  kNotListed,    // No day's pattern matches it.
};

struct Member {
  std::string name;
  std::string bytes;
  std::string converted;  // What the run makes of it.
};

struct File {
  std::string name;
  Fate fate;
  std::string bytes = "";  // Unless a ZIP bundle made of `members`.
  std::vector<Member> members = {};  // Of a bundle to convert.
  // Of a file not unpacked: the start of what the log says after
  // "unpacking NAME: " when the built-in interpreter runs the scripts,
  // and the name the transcript gives it when it is not `name`.
  std::string cause = "";
  std::string shown = "";
};

constexpr char kDays[] = "MOTUWETHFRSASU";

// A packet of one message from 2:280/<node>, with `text` for its text.
std::string Packet(uint16_t node, const std::string& text) {
  Message m;
  m.from = "Sysop";
  m.to = "All";
  m.subject = "Hub";
  m.msgid = "2:280/" + std::to_string(node) + " 0000002a";
  m.text = text + "\r";
  PacketEnds ends;
  ends.orig_node = node;
  ends.dest_node = 1;
  return MakePacket({m}, ends);
}

// A packet whose codes the run converts, and what it makes of it.
Member ColourPacket(const std::string& name, uint16_t node) {
  return {name, Packet(node, "|15Hello|07 from |14" + std::to_string(node)),
          Packet(node, "\x1b[1;37mHello\x1b[0;37m from \x1b[1;33m" +
                           std::to_string(node))};
}

// Where a listed file stands in the listing: by day, Monday first, then
// by its upper-cased name.
std::pair<size_t, std::string> ListingPlace(const File& f) {
  const std::string name = Upper(f.name);
  const std::string tag = name.substr(name.rfind('.') + 1, 2);
  for (size_t day = 0; day + 1 < sizeof kDays; day += 2) {
    if (tag == std::string(kDays + day, 2)) return {day, name};
  }
  ADD_FAILURE() << f.name << " is listed under no day";
  return {sizeof kDays, name};
}

bool IsPacket(const std::string& name) {
  return name.size() > 4 && Upper(name.substr(name.size() - 4)) == ".PKT";
}

}  // namespace hub

// Two runs from cron on a hub's inbound, by either interpreter: the first
// converts every whole ZIP bundle, and every bundle it cannot unpack costs
// only itself; the second finds nothing left to do. Nothing else of the
// inbound is touched, nothing of the run's own stays.
TEST_F(ProgramTest, HubInboundTwiceFromCron) {
  using hub::Fate;
  // The bytes of a ZIP archive of `members`.
  const auto zip_bytes = [this](const std::vector<BundleMember>& members) {
    const std::string path = tools_.Join("made.zip");
    EXPECT_TRUE(WriteBundle(path, members));
    const std::string bytes = ReadFileOrDie(path);
    std::filesystem::remove(path);
    return bytes;
  };
  // An archive of another kind: a real one where its archiver is on the
  // machine (Debian's lhasa only unpacks), else a file that starts as one.
  const auto other_archive = [this](const std::string& make,
                                    const std::string& archive,
                                    const std::string& magic) {
    const std::string dir = tools_.Join("other");
    std::filesystem::remove_all(dir);
    std::filesystem::create_directory(dir);
    WriteFileOrDie(dir + "/00000001.PKT", hub::Packet(9, "|07other"));
    const std::string command = "cd '" + dir + "' && command -v " +
                                make.substr(0, make.find(' ')) +
                                " >/dev/null && " + make + " >/dev/null 2>&1";
    if (std::system(command.c_str()) == 0 && PathExists(dir + "/" + archive)) {
      return ReadFileOrDie(dir + "/" + archive);
    }
    return magic + std::string(64, '\0');
  };
  const std::string whole =
      zip_bytes({{"00000301.PKT", hub::Packet(3, "|07cut short")},
                 {"00000302.PKT", std::string(4000, '|')}});
  const std::string cut_short = whole.substr(0, whole.size() / 2);
  // pkunzip will not make two files of one DOS name.
  const std::string case_twins =
      zip_bytes({{"00000401.PKT", hub::Packet(4, "|07one")},
                 {"00000401.pkt", hub::Packet(4, "|07two")}});
  const std::string bundle_of_short_name =
      zip_bytes({{"00000501.PKT", hub::Packet(5, "|07short")}});
  const std::string packet = hub::Packet(6, "|07loose");
  const std::string kNotZip = "PKUNZIP: not a valid ZIP archive: ";
  const std::string kBadName =
      "its name is not eight characters, a dot and three";
  const std::string kInterpreterSaysWhy =
      "failed, the command interpreter's own lines say why";

  const std::vector<hub::File> kInbound = {
      // Whole ZIP bundles of several days, in both cases; the transcript
      // shows their packets in name order, whatever the order stored.
      {"00fe0012.mo0", Fate::kConverted, "",
       {hub::ColourPacket("00000102.PKT", 18),
        hub::ColourPacket("00000101.PKT", 18),
        {"README.TXT", "|07 not a packet", "|07 not a packet"}}},
      {"00FE0013.MO1", Fate::kConverted, "",
       {hub::ColourPacket("00000103.PKT", 19)}},
      {"00A00001.mo2", Fate::kConverted, "",
       {hub::ColourPacket("00000104.PKT", 20)}},
      {"00FE0012.TU0", Fate::kConverted, "",
       {hub::ColourPacket("00000105.PKT", 18)}},
      {"00fe0013.we0", Fate::kConverted, "",
       {hub::ColourPacket("00000106.PKT", 19),
        hub::ColourPacket("00000107.PKT", 19)}},
      {"00FE0012.FR0", Fate::kConverted, "",
       {hub::ColourPacket("00000108.PKT", 18)}},
      {"00fe0012.su0", Fate::kConverted, "",
       {hub::ColourPacket("00000109.PKT", 18)}},
      // Archives of other kinds under day names.
      {"00FE0014.TU1", Fate::kNotUnpacked,
       other_archive("arj a -y b.arj 00000001.PKT", "b.arj", "\x60\xEA"), {},
       kNotZip},
      {"00fe0014.we1", Fate::kNotUnpacked,
       other_archive("lha a b.lzh 00000001.PKT", "b.lzh",
                     std::string("\x25\x00-lh5-", 7)),
       {}, kNotZip},
      {"00FE0014.TH0", Fate::kNotUnpacked,
       std::string("Rar!\x1a\x07\x00", 7) + std::string(64, '\0'), {},
       kNotZip},
      {"00FE0014.FR1", Fate::kNotUnpacked,
       "ZOO 2.10 Archive.\x1a\xDC\xA7\xC4\xFD" + std::string(64, '\0'), {},
       kNotZip},
      {"00fe0014.sa0", Fate::kNotUnpacked,
       other_archive("arc a b.arc 00000001.PKT", "b.arc", "\x1A\x08"), {},
       kNotZip},
      // Cut short by a broken session, and the empty ones of others.
      {"00FE0015.SU1", Fate::kNotUnpacked, cut_short, {}, "PKUNZIP: "},
      {"00FE0016.MO0", Fate::kNotUnpacked, "", {}, "PKUNZIP: "},
      {"00fe0016.tu0", Fate::kNotUnpacked, "", {}, "PKUNZIP: "},
      {"00FE0016.TH1", Fate::kNotUnpacked, "", {}, "PKUNZIP: "},
      {"00FE0016.SA1", Fate::kNotUnpacked, "", {}, "PKUNZIP: "},
      {"FFFF0016.SU9", Fate::kNotUnpacked, "", {}, "PKUNZIP: "},
      {"00FE0017.WE2", Fate::kNotUnpacked, case_twins, {}, "PKUNZIP: "},
      // File echoes' files and odd names a day's pattern matches.
      {"MUSIC01.MOD", Fate::kNotUnpacked, "Extended Module: hub tune\x1a",
       {}, kBadName, "MUSIC01..MOD"},
      {"GAME.SAV", Fate::kNotUnpacked, "saved game", {}, kBadName,
       "GAME.SAV.SAV"},
      {"ABC.MO1", Fate::kNotUnpacked, bundle_of_short_name, {}, kBadName,
       "ABC.MO1.MO1"},
      {"bundle.sa1", Fate::kNotUnpacked, bundle_of_short_name, {}, kBadName,
       "bundle.s.sa1"},
      // What no day's pattern matches: binkd's partial files, file echoes'
      // tickets and files, loose packets.
      {"5f3a9c01.dt", Fate::kNotListed, cut_short},
      {"5f3a9c01.hr", Fate::kNotListed, "00fe0018.mo0 4000 1766372400 0\n"},
      {"a07b33e2.dt", Fate::kNotListed, ""},
      {"a07b33e2.hr", Fate::kNotListed, "00fe0019.we0 512 1766372400 0\n"},
      {"0A1B2C3D.TIC", Fate::kNotListed,
       "Area NODELIST\r\nFile NODELIST.Z12\r\n"},
      {"NODELIST.Z12", Fate::kNotListed, whole},
      {"0A1B2C3D.PKT", Fate::kNotListed, packet},
      {"3c2b1a00.pkt", Fate::kNotListed, packet},
  };

  // The transcript: each listed file's lines in the listing's order; one
  // that did not unpack is set apart from the next by an empty line.
  std::vector<const hub::File*> listed;
  for (const hub::File& f : kInbound) {
    if (f.fate != Fate::kNotListed) listed.push_back(&f);
  }
  std::sort(listed.begin(), listed.end(),
            [](const hub::File* a, const hub::File* b) {
              return hub::ListingPlace(*a) < hub::ListingPlace(*b);
            });
  std::string transcript = kBanner;
  bool after_bad = false;
  int converted = 0;
  std::vector<const hub::File*> not_unpacked;
  for (const hub::File* f : listed) {
    const std::string shown = "IN\\" + (f->shown.empty() ? f->name : f->shown);
    if (after_bad) transcript += "\n";
    transcript += "Unpacking " + shown + "...done!\n";
    after_bad = f->fate == Fate::kNotUnpacked;
    if (after_bad) {
      transcript += "\nBad filename, or PKUNZIP has failed!\n";
      not_unpacked.push_back(f);
      continue;
    }
    std::vector<std::string> packets;
    for (const hub::Member& m : f->members) {
      if (hub::IsPacket(m.name)) packets.push_back(m.name);
    }
    std::sort(packets.begin(), packets.end());  // All upper-case.
    for (const std::string& p : packets) {
      transcript += "  Processing " + p + "...done!\n";
    }
    transcript += "Repacking " + shown + "...done!\n\n";
    ++converted;
  }
  const std::string last_line =
      after_bad ? ", last line \"Bad filename, or PKUNZIP has failed!\"" : "";
  const auto bundles = [](int n) {
    return std::to_string(n) + (n == 1 ? " bundle" : " bundles");
  };
  const int kept = static_cast<int>(not_unpacked.size());
  const std::string first_end =
      "end: " + bundles(converted) + " converted, " + bundles(kept) +
      " left as they are (" + std::to_string(kept) + " not unpacked)" +
      last_line + ", S s, status 0\n";
  const std::string second_end =
      "end: 0 bundles converted, " + bundles(kept + converted) +
      " left as they are (" + std::to_string(kept) + " not unpacked, " +
      std::to_string(converted) + " unchanged)" + last_line +
      ", S s, status 0\n";

  // The log's causes: one for each file not unpacked, in the listing's
  // order, by the name it was listed by. Under COMSPEC the interpreter's
  // own pkunzip lines say why, beside them.
  const auto expect_causes = [&](const std::string& err, bool comspec) {
    std::vector<std::string> lines;
    std::istringstream text(Causes(err));
    for (std::string line; std::getline(text, line);) {
      if (line.rfind("unpacking ", 0) == 0) lines.push_back(line);
    }
    ASSERT_EQ(lines.size(), not_unpacked.size()) << Causes(err);
    for (size_t i = 0; i < lines.size(); ++i) {
      const hub::File& f = *not_unpacked[i];
      const std::string want =
          "unpacking " + f.name + ": " +
          (comspec && f.cause != kBadName ? kInterpreterSaysWhy : f.cause);
      EXPECT_EQ(lines[i].rfind(want, 0), 0u)
          << lines[i] << "\nwanted: " << want;
    }
  };
  // The working directory keeps its lock file and, but for COMSPEC's
  // interpreter, whose scripts run as they are, the record of the bundles
  // left converted; nothing else of a run.
  const auto work_left = [](bool comspec) {
    std::vector<std::string> left = {"in", kWorkingDirectoryLockFile};
    if (!comspec) left.push_back(kConvertedRecord);
    return left;
  };
  const auto work_entries = [this] {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(work_.path())) {
      names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  };
  const auto end_line = [](const std::string& err) {
    const std::string log = WithoutSeconds(Unstamped(err));
    const size_t at = log.rfind("end: ");
    return at == std::string::npos ? log : log.substr(at);
  };

  for (bool comspec : {false, true}) {
    SCOPED_TRACE(comspec ? "COMSPEC" : "built-in");
    std::filesystem::remove_all(work_.Join("in"));
    std::filesystem::remove(work_.Join(kWorkingDirectoryLockFile));
    std::filesystem::remove(work_.Join(kConvertedRecord));
    ASSERT_EQ(mkdir(work_.Join("in").c_str(), 0755), 0);
    std::map<std::string, std::string> laid_out;
    for (const hub::File& f : kInbound) {
      if (f.fate == Fate::kConverted) {
        std::vector<BundleMember> members;
        for (const hub::Member& m : f.members) {
          members.push_back({m.name, m.bytes});
        }
        AddBundle(f.name, members);
      } else {
        WriteFileOrDie(In(f.name), f.bytes);
      }
      laid_out[f.name] = ReadFileOrDie(In(f.name));
    }
    std::vector<std::pair<std::string, std::string>> env;
    if (comspec) env = {{"COMSPEC", DOS_COMMAND_BINARY}};
    ProgramOptions options;
    options.cwd = work_.path();
    options.args = {"in"};
    options.env = env;
    options.cron_environment = true;

    const ProgramRun first = RunProgram(TINTMILL_BINARY, options);
    EXPECT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(first.out, transcript);
    expect_causes(first.err, comspec);
    EXPECT_EQ(end_line(first.err), first_end);
    const std::map<std::string, std::string> after_first =
        Snapshot(work_.Join("in"));
    std::vector<std::string> names;
    for (const auto& [name, bytes] : after_first) names.push_back(name);
    std::vector<std::string> wanted_names = {kInboundLockFile};
    for (const hub::File& f : kInbound) wanted_names.push_back(f.name);
    std::sort(wanted_names.begin(), wanted_names.end());
    EXPECT_EQ(names, wanted_names);
    for (const hub::File& f : kInbound) {
      SCOPED_TRACE(f.name);
      if (f.fate != Fate::kConverted) {
        EXPECT_EQ(ReadFileOrDie(In(f.name)), laid_out[f.name]);
        continue;
      }
      std::vector<BundleMember> members = Bundle(f.name);
      ASSERT_EQ(members.size(), f.members.size());
      for (const hub::Member& want : f.members) {
        const auto got = std::find_if(
            members.begin(), members.end(),
            [&want](const BundleMember& m) { return m.name == want.name; });
        ASSERT_NE(got, members.end()) << want.name;
        EXPECT_EQ(got->bytes, want.converted) << want.name;
      }
    }
    EXPECT_EQ(work_entries(), work_left(comspec));

    const ProgramRun second = RunProgram(TINTMILL_BINARY, options);
    EXPECT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(second.out, transcript);
    expect_causes(second.err, comspec);
    EXPECT_EQ(end_line(second.err), second_end);
    // But for the lock file, which names the run that holds it.
    auto without_lock = [](std::map<std::string, std::string> files) {
      files.erase(kInboundLockFile);
      return files;
    };
    EXPECT_EQ(without_lock(Snapshot(work_.Join("in"))),
              without_lock(after_first));
    EXPECT_EQ(work_entries(), work_left(comspec));
  }
}

}  // namespace
}  // namespace tintmill
