// A run ended by a signal in the middle of a repack, as cron, an operator's
// kill or Ctrl-C on a terminal ends it: the run ends by that signal, no
// process of it stays behind, the terminal is back in its default
// attributes, and the next run finishes the job.
#include <dirent.h>
#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/crash/crash_support.h"

namespace tintmill {
namespace crash {
namespace {

constexpr char kHangMarker[] = " <- hang";
constexpr char kPartialMarker[] = ".tintmill-partial";
constexpr char kResetAttributes[] = "\x1b[0m";
// Only a hang comes near these.
constexpr auto kHangLimit = std::chrono::seconds(30);
constexpr auto kEndLimit = std::chrono::seconds(10);

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The first call of pkzip's partial archive in a run: a moment in the
// middle of the first repack.
uint64_t FirstRepackCall(const Point& point, const Vars& vars) {
  Vars all = point.InjectorVars({0, kKillMode}, kLogAll);
  all.insert(all.end(), vars.begin(), vars.end());
  const Outcome run = RunTintmill(point.work_dir(), all);
  const std::string lines = LinesWith(run.err, kPartialMarker);
  const std::string marker = kHitMarker;
  if (lines.compare(0, marker.size(), marker) != 0) return 0;
  return std::stoull(lines.substr(marker.size()));
}

// The process that made the hung call, from the injector's line about it.
pid_t HungProcess(const std::string& err) {
  const std::string line = LinesWith(err, kHangMarker);
  const size_t at = line.find(" pid ");
  if (at == std::string::npos) return -1;
  return static_cast<pid_t>(std::atoi(line.c_str() + at + 5));
}

// True when a process of that id exists, and it is not a zombie.
bool Alive(pid_t pid) {
  const std::string stat =
      ReadFileOrDie("/proc/" + std::to_string(pid) + "/stat");
  const size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() &&
         stat[paren + 2] != 'Z';
}

bool GoneWithin(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (PathExists("/proc/" + std::to_string(pid)) && Alive(pid)) {
    if (Clock::now() > deadline) return false;
    usleep(10 * 1000);
  }
  return true;
}

// The processes other than `leader` in the process group `leader` leads.
std::vector<pid_t> OthersInGroup(pid_t leader) {
  std::vector<pid_t> others;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return others;
  while (struct dirent* entry = readdir(proc)) {
    const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
    if (pid <= 0 || pid == leader) continue;
    if (getpgid(pid) == leader && Alive(pid)) others.push_back(pid);
  }
  closedir(proc);
  return others;
}

void ExpectNextRunFinishesTheJob(const Point& point) {
  const Outcome next = point.Normal();
  EXPECT_EQ(next.status, 0) << DescribeEnd(next) << "\n" << next.out;
  const Judgement j = point.Judged();
  EXPECT_TRUE(j.clean()) << Describe(j);
}

struct SignalCase {
  const char* name;
  int signal;
  bool comspec;  // The scripts run by a COMSPEC program of their own.
};

// A run on `point` that hangs in the middle of its first repack; `comspec`
// as in SignalCase.
std::unique_ptr<ProgramProcess> HangInRepack(const Workload& w,
                                             const Point& point,
                                             bool comspec, pid_t* hung) {
  Vars extra;
  if (comspec) extra.push_back({"COMSPEC", DOS_COMMAND_BINARY});
  uint64_t at = 0;
  {
    Point trial(w);
    at = FirstRepackCall(trial, extra);
  }
  EXPECT_GT(at, 0u) << "no repack seen";
  Vars vars = point.InjectorVars({at, kHangMode});
  vars.insert(vars.end(), extra.begin(), extra.end());
  auto run = std::make_unique<ProgramProcess>(point.work_dir(), kInboundDir,
                                              vars);
  EXPECT_TRUE(run->WaitForError(kHangMarker, kHangLimit)) << run->err();
  *hung = HungProcess(run->err());
  return run;
}

class SignalTest : public ::testing::TestWithParam<SignalCase> {};

// The signal goes to the program alone, as `kill PID` sends it, while the
// archiver hangs in the middle of the repack.
TEST_P(SignalTest, EndsByTheSignalAndTheNextRunFinishes) {
  const SignalCase& c = GetParam();
  const Workload w = MakeWorkload();
  Point point(w);
  ASSERT_TRUE(point.ok());
  pid_t hung = -1;
  std::unique_ptr<ProgramProcess> run = HangInRepack(w, point, c.comspec, &hung);
  ASSERT_GT(hung, 0);
  EXPECT_EQ(hung == run->pid(), !c.comspec);

  const auto sent = Clock::now();
  ASSERT_EQ(kill(run->pid(), c.signal), 0);
  ASSERT_TRUE(run->WaitUntilEnded(kEndLimit));
  const double seconds = SecondsSince(sent);
  std::printf("[ %s ] ended %.3f s after the signal\n", c.name, seconds);
  // Nothing of the run is left: not in its group, not the interpreter.
  EXPECT_EQ(OthersInGroup(run->pid()), std::vector<pid_t>{});
  EXPECT_TRUE(GoneWithin(hung, std::chrono::milliseconds(0)));
  const Outcome end = run->Finish();
  if (c.signal == SIGKILL) {
    EXPECT_EQ(end.signal, SIGKILL);
  } else {
    EXPECT_EQ(end.signal, c.signal) << DescribeEnd(end) << "\n" << end.out;
    // The log shows where the run was, and what ended it: the row it was
    // composing, and an end line that names the signal.
    const size_t row = end.out.rfind("\nRepacking ");
    EXPECT_NE(row, std::string::npos) << end.out;
    if (row != std::string::npos) {
      EXPECT_EQ(end.out.substr(end.out.size() - 4), "...\n") << end.out;
    }
    const std::string name = c.name;
    const std::string signal_name = name.substr(0, name.find('_'));
    EXPECT_NE(end.err.find("]: warning: end: ended by " + signal_name + ", "),
              std::string::npos)
        << end.err;
  }
  ExpectNextRunFinishesTheJob(point);
}

const SignalCase kSignalCases[] = {
    {"SIGTERM", SIGTERM, false},
    {"SIGHUP", SIGHUP, false},
    {"SIGINT", SIGINT, false},
    {"SIGTERM_COMSPEC", SIGTERM, true},
    {"SIGINT_COMSPEC", SIGINT, true},
};

INSTANTIATE_TEST_SUITE_P(
    Signals, SignalTest, ::testing::ValuesIn(kSignalCases),
    [](const ::testing::TestParamInfo<SignalCase>& info) {
      return std::string(info.param.name);
    });

// True once `sig` is pending neither for `pid` nor for its thread group:
// the process has taken it, or ended.
bool SignalTaken(pid_t pid, int sig) {
  const std::string status =
      ReadFileOrDie("/proc/" + std::to_string(pid) + "/status");
  for (const std::string field : {"\nSigPnd:", "\nShdPnd:"}) {
    const size_t at = status.find(field);
    if (at == std::string::npos) continue;
    const unsigned long long pending =
        std::strtoull(status.c_str() + at + field.size(), nullptr, 16);
    if ((pending >> (sig - 1)) & 1) return false;
  }
  return true;
}

struct SecondSignalCase {
  const char* name;
  int first;
  const char* first_name;
  int second;
};

class SecondSignalTest : public ::testing::TestWithParam<SecondSignalCase> {};

// A second ending signal right behind the first, as `timeout` or an
// impatient operator sends it, comes while the end is being written: the
// first one still ends the run, and the log still has its end line. One
// try may miss that moment, so there are a handful.
TEST_P(SecondSignalTest, FirstSignalEndsTheRunWithItsEndLine) {
  constexpr int kTries = 10;
  const SecondSignalCase& c = GetParam();
  const Workload w = MakeWorkload();
  for (int i = 0; i < kTries; ++i) {
    SCOPED_TRACE("try " + std::to_string(i + 1));
    Point point(w);
    ASSERT_TRUE(point.ok());
    pid_t hung = -1;
    std::unique_ptr<ProgramProcess> run =
        HangInRepack(w, point, /*comspec=*/false, &hung);
    ASSERT_EQ(hung, run->pid());
    ASSERT_EQ(kill(run->pid(), c.first), 0);
    // Two different signals pending at once are taken lowest number first,
    // whatever order they came in: the second goes once the first is
    // taken, so that it is the second for the program too.
    const auto deadline = Clock::now() + kEndLimit;
    while (c.second != c.first && !SignalTaken(run->pid(), c.first) &&
           Clock::now() < deadline) {
    }
    ASSERT_EQ(kill(run->pid(), c.second), 0);
    ASSERT_TRUE(run->WaitUntilEnded(kEndLimit));
    const Outcome end = run->Finish();
    EXPECT_EQ(end.signal, c.first) << DescribeEnd(end) << "\n" << end.err;
    EXPECT_NE(end.err.find("]: warning: end: ended by " +
                           std::string(c.first_name) + ", "),
              std::string::npos)
        << end.err;
    if (HasFailure()) break;
  }
}

const SecondSignalCase kSecondSignalCases[] = {
    {"SIGTERM_SIGTERM", SIGTERM, "SIGTERM", SIGTERM},
    {"SIGTERM_SIGINT", SIGTERM, "SIGTERM", SIGINT},
};

INSTANTIATE_TEST_SUITE_P(
    Signals, SecondSignalTest, ::testing::ValuesIn(kSecondSignalCases),
    [](const ::testing::TestParamInfo<SecondSignalCase>& info) {
      return std::string(info.param.name);
    });

// Killed outright, the program cannot stop its interpreter: the
// interpreter dies with it all the same, holds none of its locks, and a
// run started right after is not told that another is busy.
TEST(KilledOutrightTest, InterpreterDiesWithTheProgram) {
  const Workload w = MakeWorkload();
  Point point(w);
  ASSERT_TRUE(point.ok());
  pid_t hung = -1;
  std::unique_ptr<ProgramProcess> run =
      HangInRepack(w, point, /*comspec=*/true, &hung);
  ASSERT_GT(hung, 0);
  ASSERT_NE(hung, run->pid());
  ASSERT_EQ(kill(run->pid(), SIGKILL), 0);
  ASSERT_TRUE(run->WaitUntilEnded(kEndLimit));
  EXPECT_TRUE(GoneWithin(hung, std::chrono::seconds(5)));
  run->Finish();
  const Outcome next = point.Normal();
  EXPECT_EQ(next.out.find("is busy"), std::string::npos) << next.out;
  ExpectNextRunFinishesTheJob(point);
}

// Ctrl-C on the terminal the run writes to, in colour: the run ends by
// SIGINT and the last attribute it leaves on the terminal is the default.
TEST(TerminalTest, CtrlCEndsTheRunAndResetsTheColours) {
  const Workload w = MakeWorkload();
  Point point(w);
  ASSERT_TRUE(point.ok());
  uint64_t at = 0;
  {
    Point trial(w);
    at = FirstRepackCall(trial, {});
  }
  ASSERT_GT(at, 0u);
  std::vector<std::string> env_strings = {"PATH=/usr/bin:/bin",
                                          "TERM=xterm"};
  for (const auto& [name, value] : point.InjectorVars({at, kHangMode})) {
    env_strings.push_back(name + "=" + value);
  }
  std::vector<char*> envp;
  for (std::string& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string binary = kTintmill;
  std::string arg = kInboundDir;
  char* argv[] = {binary.data(), arg.data(), nullptr};
  const std::string cwd = point.work_dir();
  struct winsize size = {};
  size.ws_col = 100;
  size.ws_row = 30;
  int master = -1;
  const pid_t pid = forkpty(&master, nullptr, nullptr, &size);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (chdir(cwd.c_str()) != 0) _exit(127);
    execve(binary.c_str(), argv, envp.data());
    _exit(127);
  }
  termios before;
  ASSERT_EQ(tcgetattr(master, &before), 0);
  std::string screen;
  auto read_some = [&] {
    char buf[4096];
    const ssize_t n = read(master, buf, sizeof buf);
    if (n > 0) screen.append(buf, static_cast<size_t>(n));
    return n > 0;
  };
  const auto deadline = Clock::now() + kHangLimit;
  while (screen.find(kHangMarker) == std::string::npos &&
         Clock::now() < deadline && read_some()) {
  }
  ASSERT_NE(screen.find(kHangMarker), std::string::npos) << screen;
  const auto sent = Clock::now();
  ASSERT_EQ(write(master, "\x03", 1), 1);
  // The terminal's end reads as an error once the program has gone.
  while (read_some()) {
  }
  int wstatus = 0;
  ASSERT_EQ(waitpid(pid, &wstatus, 0), pid);
  std::printf("[ Ctrl-C ] ended %.3f s after the key\n", SecondsSince(sent));
  EXPECT_TRUE(WIFSIGNALED(wstatus) && WTERMSIG(wstatus) == SIGINT)
      << "status " << wstatus;
  // The last attribute sent is the default one.
  const size_t reset = screen.rfind(kResetAttributes);
  ASSERT_NE(reset, std::string::npos) << screen;
  const size_t last_colour = screen.rfind(";40m");
  EXPECT_TRUE(last_colour == std::string::npos || last_colour < reset);
  // The screen is the program's: no start or end line of the log on it.
  EXPECT_EQ(screen.find("]: info: start: "), std::string::npos) << screen;
  EXPECT_EQ(screen.find(": end: "), std::string::npos) << screen;
  termios after;
  ASSERT_EQ(tcgetattr(master, &after), 0);
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(after.c_iflag, before.c_iflag);
  close(master);
  ExpectNextRunFinishesTheJob(point);
}

}  // namespace
}  // namespace crash
}  // namespace tintmill
