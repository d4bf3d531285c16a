// The whole program killed, or meeting one failing file operation, at every
// file-changing call a normal run makes; then one normal run. Afterwards
// every message of the inbound directory must be there exactly once,
// converted, and nothing of the program's may be left behind.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "convert/colour_code.h"
#include "tests/support/temp_dir.h"
#include "tools/fido_packet.h"

extern char** environ;

namespace tintmill {
namespace {

constexpr char kTintmill[] = TINTMILL_BINARY;
constexpr char kInjector[] = CRASH_INJECTOR;

constexpr char kCounterVariable[] = "CRASH_INJECT_COUNTER";
constexpr char kAtVariable[] = "CRASH_INJECT_AT";
constexpr char kModeVariable[] = "CRASH_INJECT_MODE";
constexpr char kLogVariable[] = "CRASH_INJECT_LOG";
constexpr char kLogHit[] = "hit";
constexpr char kLogAll[] = "all";
constexpr char kHitMarker[] = "inject: #";
constexpr char kFatalMarker[] = " in module TINTMILL at address ";
constexpr char kKillMode[] = "kill";

constexpr char kInboundDir[] = "in";
constexpr char kBackupMarker[] = ".tintmill-backup";
constexpr char kPartialMarker[] = ".tintmill-partial";
// The working directory must end up holding the inbound directory alone:
// no script, list file, converted file or scratch directory.
constexpr char kScriptFile[] = "mpm.bat";
const char* const kDayTags[] = {"mo", "tu", "we", "th", "fr", "sa", "su"};

constexpr int kFatalStatus = 3;
// Far beyond what a run of this workload takes: only a hang reaches it.
constexpr auto kRunLimit = std::chrono::seconds(60);
constexpr int kPollMilliseconds = 20;
constexpr unsigned kMinWorkers = 2;
constexpr unsigned kMaxWorkers = 4;

std::string Upper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

std::string Lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

bool IsPacketName(const std::string& name) {
  const std::string upper = Upper(name);
  return upper.size() > 4 && upper.compare(upper.size() - 4, 4, ".PKT") == 0;
}

// What "*.mo?" ... "*.su?" match, letter case aside: a day tag and at most
// one more character after the last dot.
bool IsBundleName(const std::string& name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos) return false;
  const std::string ext = Lower(name.substr(dot + 1));
  if (ext.size() < 2 || ext.size() > 3) return false;
  for (const char* tag : kDayTags) {
    if (ext.compare(0, 2, tag) == 0) return true;
  }
  return false;
}

// Mail of two days: a Monday bundle with two packets and a file that is no
// packet, a second Monday bundle named in lower case, and a Tuesday bundle.
struct Workload {
  std::vector<std::pair<std::string, std::vector<BundleMember>>> bundles;
  std::set<std::string> msgids;
  // Every member by its upper-cased name, as the run must leave it.
  std::map<std::string, std::string> expected;
};

Workload MakeWorkload() {
  Workload w;
  int serial = 0;
  auto packet = [&](int messages) {
    std::vector<Message> list;
    for (int i = 0; i < messages; ++i) {
      list.push_back(ColourfulMessage(++serial));
      w.msgids.insert(list.back().msgid);
    }
    return MakePacket(list);
  };
  w.bundles = {
      {"00000001.MO0",
       {{"00000001.PKT", packet(2)},
        {"00000002.PKT", packet(3)},
        {"README.TXT", "|03Not mail: it stays as it is.\r\n"}}},
      {"00000002.mo1", {{"00000003.PKT", packet(2)}}},
      {"00000003.TU0", {{"00000004.PKT", packet(2)}}},
  };
  for (const auto& [name, members] : w.bundles) {
    for (const BundleMember& m : members) {
      w.expected[Upper(m.name)] =
          IsPacketName(m.name) ? TranslateColourCodes(m.bytes) : m.bytes;
    }
  }
  return w;
}

struct Outcome {
  bool hung = false;
  int status = -1;  // exit status, or -1 when a signal ended it
  int signal = 0;
  std::string out;
  std::string err;
};

std::string DescribeEnd(const Outcome& run) {
  if (run.hung) return "hung";
  if (run.signal != 0) return std::string("signal ") + strsignal(run.signal);
  return "status " + std::to_string(run.status);
}

// The environment of the program: the test's own, without anything that
// would change how it runs, plus `vars`.
std::vector<std::string> ProgramEnvironment(
    const std::vector<std::pair<std::string, std::string>>& vars) {
  const char* const kDropped[] = {"COMSPEC", "NO_COLOR", "TERM", "LD_PRELOAD",
                                  kCounterVariable, kAtVariable,
                                  kModeVariable, kLogVariable};
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    if (std::find_if(std::begin(kDropped), std::end(kDropped),
                     [&](const char* d) { return name == d; }) ==
        std::end(kDropped)) {
      env.push_back(entry);
    }
  }
  env.push_back("TERM=dumb");
  for (const auto& [name, value] : vars) env.push_back(name + "=" + value);
  return env;
}

void Drain(int fd, std::string* into, bool* open) {
  char buffer[4096];
  const ssize_t n = read(fd, buffer, sizeof buffer);
  if (n > 0) {
    into->append(buffer, static_cast<size_t>(n));
  } else if (n == 0 || errno != EINTR) {
    *open = false;
  }
}

// Runs the program on the inbound directory "in" of `cwd`, in a process
// group of its own (the injector's kill takes the whole group), with
// standard input from /dev/null and its output on pipes: console output
// to a pipe is not a file change the injector counts.
Outcome RunTintmill(
    const std::string& cwd,
    const std::vector<std::pair<std::string, std::string>>& vars) {
  std::vector<std::string> env_strings = ProgramEnvironment(vars);
  std::vector<char*> envp;
  for (std::string& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string binary = kTintmill;
  std::string arg = kInboundDir;
  char* argv[] = {binary.data(), arg.data(), nullptr};

  Outcome run;
  int out_pipe[2];
  int err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0) return run;
  if (pipe2(err_pipe, O_CLOEXEC) != 0) {
    close(out_pipe[0]);
    close(out_pipe[1]);
    return run;
  }
  // Only async-signal-safe calls after the fork: the test runs points on
  // several threads.
  const pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    const int in = open("/dev/null", O_RDONLY);
    if (in < 0 || dup2(in, 0) < 0 || dup2(out_pipe[1], 1) < 0 ||
        dup2(err_pipe[1], 2) < 0 || chdir(cwd.c_str()) != 0) {
      _exit(127);
    }
    execve(binary.c_str(), argv, envp.data());
    _exit(127);
  }
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (pid < 0) {
    close(out_pipe[0]);
    close(err_pipe[0]);
    return run;
  }
  setpgid(pid, pid);  // Also here, so that the group exists before a kill.

  const auto deadline = std::chrono::steady_clock::now() + kRunLimit;
  bool out_open = true;
  bool err_open = true;
  bool exited = false;
  while (!exited) {
    pollfd fds[2] = {{out_open ? out_pipe[0] : -1, POLLIN, 0},
                     {err_open ? err_pipe[0] : -1, POLLIN, 0}};
    poll(fds, 2, kPollMilliseconds);
    if (fds[0].revents != 0) Drain(out_pipe[0], &run.out, &out_open);
    if (fds[1].revents != 0) Drain(err_pipe[0], &run.err, &err_open);
    siginfo_t info{};
    exited = waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
             info.si_pid == pid;
    if (!exited && std::chrono::steady_clock::now() > deadline) {
      run.hung = true;
      break;
    }
  }
  // The group goes with its leader: a straggler would hold the pipes open
  // and change the directories under the next run. The unreaped leader
  // keeps the group's id from being reused meanwhile.
  kill(-pid, SIGKILL);
  while (out_open) Drain(out_pipe[0], &run.out, &out_open);
  while (err_open) Drain(err_pipe[0], &run.err, &err_open);
  close(out_pipe[0]);
  close(err_pipe[0]);
  int wstatus = 0;
  while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  if (!run.hung) {
    if (WIFEXITED(wstatus)) run.status = WEXITSTATUS(wstatus);
    if (WIFSIGNALED(wstatus)) run.signal = WTERMSIG(wstatus);
  }
  return run;
}

// The lines of `text` that hold `marker`, joined by "; ".
std::string LinesWith(const std::string& text, const std::string& marker) {
  std::string found;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (line.find(marker) != std::string::npos) {
      size_t from = line.find_first_not_of("\r\n ");
      if (!found.empty()) found += "; ";
      found += from == std::string::npos ? line : line.substr(from);
    }
    start = end + 1;
  }
  return found;
}

// Every entry under `dir`, relative to it, sorted.
std::vector<std::string> Tree(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       it != std::filesystem::recursive_directory_iterator();
       it.increment(ec)) {
    names.push_back(std::filesystem::relative(it->path(), dir, ec).string() +
                    (it->is_directory(ec) ? "/" : ""));
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string Joined(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& n : names) text += (text.empty() ? "" : " ") + n;
  return text.empty() ? "(empty)" : text;
}

// What the directories hold against what they must hold.
struct Judgement {
  std::vector<std::string> lost;
  std::vector<std::string> duplicated;
  std::vector<std::string> unconverted;
  std::vector<std::string> left_over;
  std::vector<std::string> other;  // unreadable bundles, damaged members

  bool clean() const {
    return lost.empty() && duplicated.empty() && unconverted.empty() &&
           left_over.empty() && other.empty();
  }
};

Judgement Judge(const Workload& w, const std::string& work_dir) {
  Judgement j;
  const std::string inbound = work_dir + "/" + kInboundDir;
  std::map<std::string, int> msgid_count;
  std::map<std::string, int> member_count;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(inbound, ec)) {
    const std::string name = e.path().filename().string();
    if (name.find(kBackupMarker) != std::string::npos ||
        name.find(kPartialMarker) != std::string::npos ||
        !IsBundleName(name)) {
      j.left_over.push_back(std::string(kInboundDir) + "/" + name);
      continue;
    }
    std::vector<BundleMember> members;
    if (!ReadBundle(e.path().string(), &members)) {
      j.other.push_back("unreadable bundle " + name);
      continue;
    }
    for (const BundleMember& m : members) {
      const std::string where = name + ":" + m.name;
      ++member_count[Upper(m.name)];
      if (IsPacketName(m.name)) {
        for (const std::string& id : MsgIdsInPacket(m.bytes)) {
          ++msgid_count[id];
        }
        if (TranslateColourCodes(m.bytes) != m.bytes) {
          j.unconverted.push_back(where);
          continue;
        }
      }
      auto it = w.expected.find(Upper(m.name));
      if (it == w.expected.end()) {
        j.other.push_back("unknown member " + where);
      } else if (it->second != m.bytes) {
        j.other.push_back("damaged member " + where);
      }
    }
  }
  for (const std::string& id : w.msgids) {
    const int n = msgid_count[id];
    if (n == 0) j.lost.push_back(id);
    if (n > 1) j.duplicated.push_back(id + " x" + std::to_string(n));
  }
  for (const auto& [id, n] : msgid_count) {
    if (w.msgids.count(id) == 0) j.other.push_back("unknown MSGID " + id);
  }
  for (const auto& [name, bytes] : w.expected) {
    if (IsPacketName(name)) continue;  // Its messages tell.
    const int n = member_count[name];
    if (n == 0) j.lost.push_back(name);
    if (n > 1) j.duplicated.push_back(name + " x" + std::to_string(n));
  }
  // The inbound directory is judged above; nothing else belongs here.
  const std::string inbound_prefix = std::string(kInboundDir) + "/";
  for (const std::string& entry : Tree(work_dir)) {
    if (entry.compare(0, inbound_prefix.size(), inbound_prefix) != 0) {
      j.left_over.push_back(entry);
    }
  }
  return j;
}

// One fault or more under the injector, then a normal run, in directories
// of its own.
struct Fault {
  uint64_t at;  // 0: only count
  std::string mode;
};

class Point {
 public:
  explicit Point(const Workload& w) : workload_(w) {
    const std::string work = work_dir();
    const std::string inbound = work + "/" + kInboundDir;
    if (mkdir(work.c_str(), 0755) != 0 || mkdir(inbound.c_str(), 0755) != 0) {
      ok_ = false;
      return;
    }
    for (const auto& [name, members] : w.bundles) {
      if (!WriteBundle(inbound + "/" + name, members)) ok_ = false;
    }
  }

  bool ok() const { return ok_; }
  std::string work_dir() const { return root_.Join("work"); }

  // The counted calls of the last injected run.
  uint64_t Count() const {
    const std::string bytes = ReadFileOrDie(counter());
    uint64_t n = 0;
    if (bytes.size() >= sizeof n) memcpy(&n, bytes.data(), sizeof n);
    return n;
  }

  // A run under the injector, counting from 1; `log` is the injector's
  // log level, for the call hit or for every call.
  Outcome Injected(const Fault& fault, const char* log = kLogHit) const {
    WriteFileOrDie(counter(), std::string(sizeof(uint64_t), '\0'));
    return RunTintmill(work_dir(), {{"LD_PRELOAD", kInjector},
                                    {kCounterVariable, counter()},
                                    {kAtVariable, std::to_string(fault.at)},
                                    {kModeVariable, fault.mode},
                                    {kLogVariable, log}});
  }
  Outcome Normal() const { return RunTintmill(work_dir(), {}); }
  Judgement Judged() const { return Judge(workload_, work_dir()); }

 private:
  std::string counter() const { return root_.Join("counter"); }

  const Workload& workload_;
  TempDir root_;
  bool ok_ = true;
};

// Killed in kill mode; otherwise an orderly end or the fatal one.
bool AcceptableEnd(const Outcome& run, const std::string& mode) {
  if (run.hung) return false;
  if (run.signal != 0) return run.signal == SIGKILL && mode == kKillMode;
  return run.status == 0 || run.status == kFatalStatus;
}

struct PointResult {
  Outcome last_injected;
  bool bad_end = false;
  Judgement judgement;
  std::string report;  // empty when the point held
};

std::string Listed(const std::string& what,
                   const std::vector<std::string>& items) {
  if (items.empty()) return std::string();
  return "; " + what + ": " + Joined(items);
}

PointResult TryPoint(const Workload& w, const std::vector<Fault>& faults) {
  PointResult result;
  Point point(w);
  if (!point.ok()) {
    result.bad_end = true;
    result.report = "could not lay the directories";
    return result;
  }
  std::string what;
  std::string ends;
  for (const Fault& fault : faults) {
    result.last_injected = point.Injected(fault);
    const Outcome& run = result.last_injected;
    const std::string hit = LinesWith(run.err, kHitMarker);
    const std::string fatal = LinesWith(run.out, kFatalMarker);
    what += std::string(what.empty() ? "" : ", then ") + "N=" +
            std::to_string(fault.at) + " " + fault.mode + " (hit " +
            (hit.empty() ? "none" : hit) +
            (fatal.empty() ? "" : "; fatal: " + fatal) + ")";
    if (!AcceptableEnd(run, fault.mode)) {
      ends += "; injected run at N=" + std::to_string(fault.at) +
              " ended: " + DescribeEnd(run);
    }
  }
  const std::string state = Joined(Tree(point.work_dir()));
  const Outcome normal = point.Normal();
  result.judgement = point.Judged();
  if (normal.hung || normal.signal != 0 || normal.status != 0) {
    ends += "; normal run ended: " + DescribeEnd(normal);
    const std::string fatal = LinesWith(normal.out, kFatalMarker);
    if (!fatal.empty()) ends += " (" + fatal + ")";
  }
  result.bad_end = !ends.empty();
  if (!result.bad_end && result.judgement.clean()) return result;

  const Judgement& j = result.judgement;
  result.report = what + ends + Listed("lost", j.lost) +
                  Listed("duplicated", j.duplicated) +
                  Listed("unconverted", j.unconverted) +
                  Listed("left over", j.left_over) + Listed("other", j.other) +
                  "; left for the normal run: " + state;
  return result;
}

// Calls `job(k)` for every k below `count`, on a few threads.
template <typename Job>
void ForEachOnThreads(size_t count, Job job) {
  const unsigned workers = std::clamp(std::thread::hardware_concurrency(),
                                      kMinWorkers, kMaxWorkers);
  std::atomic<size_t> next{0};
  std::vector<std::thread> threads;
  for (unsigned i = 0; i < workers; ++i) {
    threads.emplace_back([&] {
      for (size_t k; (k = next++) < count;) job(k);
    });
  }
  for (std::thread& t : threads) t.join();
}

// Tries every point, prints the figures and expects every point to hold,
// listing all that did not.
void ExpectEveryPointHolds(const Workload& w, const std::string& title,
                           const std::vector<std::vector<Fault>>& points) {
  std::vector<PointResult> results(points.size());
  ForEachOnThreads(points.size(),
                   [&](size_t k) { results[k] = TryPoint(w, points[k]); });

  int lost = 0, duplicated = 0, unconverted = 0, left_over = 0, bad_ends = 0,
      other = 0;
  int killed = 0, fatal = 0, orderly = 0;
  std::string failures;
  for (const PointResult& r : results) {
    const Outcome& run = r.last_injected;
    killed += run.signal == SIGKILL;
    fatal += !run.hung && run.signal == 0 && run.status == kFatalStatus;
    orderly += !run.hung && run.signal == 0 && run.status == 0;
    lost += !r.judgement.lost.empty();
    duplicated += !r.judgement.duplicated.empty();
    unconverted += !r.judgement.unconverted.empty();
    left_over += !r.judgement.left_over.empty();
    other += !r.judgement.other.empty();
    bad_ends += r.bad_end;
    if (!r.report.empty()) failures += "  " + r.report + "\n";
  }
  std::printf(
      "[ %s ] points tried %zu, lost %d, duplicated %d, unconverted %d, "
      "left over %d, bad ends %d, other %d; injected runs killed %d, "
      "fatal %d, orderly %d\n",
      title.c_str(), points.size(), lost, duplicated, unconverted, left_over,
      bad_ends, other, killed, fatal, orderly);
  EXPECT_TRUE(failures.empty()) << "failing points:\n" << failures;
}

// The counted calls of a whole run of the workload, from a run under the
// injector that only counts, which must itself leave all mail right.
void CountCalls(const Workload& w, uint64_t* calls) {
  Point point(w);
  ASSERT_TRUE(point.ok());
  const Outcome run = point.Injected({0, kKillMode});
  ASSERT_TRUE(!run.hung && run.signal == 0 && run.status == 0)
      << DescribeEnd(run) << "\n" << run.out << run.err;
  const Judgement j = point.Judged();
  ASSERT_TRUE(j.clean()) << Listed("lost", j.lost)
                         << Listed("duplicated", j.duplicated)
                         << Listed("unconverted", j.unconverted)
                         << Listed("left over", j.left_over)
                         << Listed("other", j.other);
  *calls = point.Count();
  ASSERT_GT(*calls, 0u) << "the injector counted nothing";
}

const char* const kModes[] = {"kill", "ENOSPC", "EIO", "EACCES"};

std::string ModeName(const ::testing::TestParamInfo<const char*>& info) {
  return info.param;
}

class CrashTest : public ::testing::TestWithParam<const char*> {};

TEST_P(CrashTest, EveryMessageOnceAfterTheNextRun) {
  const std::string mode = GetParam();
  const Workload w = MakeWorkload();
  uint64_t calls = 0;
  ASSERT_NO_FATAL_FAILURE(CountCalls(w, &calls));
  std::vector<std::vector<Fault>> points;
  for (uint64_t at = 1; at <= calls; ++at) points.push_back({{at, mode}});
  ExpectEveryPointHolds(w, mode, points);
}

INSTANTIATE_TEST_SUITE_P(Modes, CrashTest, ::testing::ValuesIn(kModes),
                         ModeName);

// What a dead run left, as the next run finds it: names and sizes. A
// partial archive is only ever removed, so its size does not matter, nor
// the random part of an archiver's temporary name.
std::string StateKey(const std::string& work_dir) {
  std::string key;
  for (const std::string& entry : Tree(work_dir)) {
    const size_t partial = entry.find(kPartialMarker);
    if (partial != std::string::npos) {
      key += entry.substr(0, partial) + kPartialMarker + "* ";
      continue;
    }
    std::error_code ec;
    const auto size = std::filesystem::file_size(work_dir + "/" + entry, ec);
    key += entry + (ec ? "" : ":" + std::to_string(size)) + " ";
  }
  return key;
}

// The calls a run makes before it writes its first script, all of them
// spent putting right what an earlier run left; from a trace of every
// counted call.
uint64_t CallsBeforeFirstScript(const std::string& trace) {
  const std::string marker = kHitMarker;
  size_t start = 0;
  while (start < trace.size()) {
    size_t end = trace.find('\n', start);
    if (end == std::string::npos) end = trace.size();
    const std::string line = trace.substr(start, end - start);
    start = end + 1;
    if (line.compare(0, marker.size(), marker) != 0) continue;
    const std::string script = kScriptFile;
    const bool opens = line.find(" open") != std::string::npos ||
                       line.find(" creat") != std::string::npos;
    if (opens && line.size() >= script.size() &&
        line.compare(line.size() - script.size(), script.size(), script) ==
            0) {
      return std::stoull(line.substr(marker.size())) - 1;
    }
  }
  return 0;
}

// A run that dies while it puts right what a dead run left, then one
// normal run: the first fault is a kill at every call of a whole run that
// leaves a state not seen before, the second every call the next run
// spends putting that state right.
class RecoveryCrashTest : public ::testing::TestWithParam<const char*> {};

TEST_P(RecoveryCrashTest, EveryMessageOnceAfterTheNextRun) {
  const std::string mode = GetParam();
  const Workload w = MakeWorkload();
  uint64_t calls = 0;
  ASSERT_NO_FATAL_FAILURE(CountCalls(w, &calls));

  std::string clean_key;
  {
    Point fresh(w);
    ASSERT_TRUE(fresh.ok());
    clean_key = StateKey(fresh.work_dir());
  }
  // For every kill, the state it left and the calls the next run spends
  // on it.
  std::vector<std::string> keys(calls);
  std::vector<uint64_t> recovery(calls);
  ForEachOnThreads(calls, [&](size_t k) {
    Point point(w);
    point.Injected({k + 1, kKillMode});
    keys[k] = StateKey(point.work_dir());
    if (keys[k] == clean_key) return;
    recovery[k] =
        CallsBeforeFirstScript(point.Injected({0, kKillMode}, kLogAll).err);
  });

  std::set<std::string> seen = {clean_key};
  std::vector<std::vector<Fault>> points;
  for (uint64_t k = 0; k < calls; ++k) {
    if (!seen.insert(keys[k]).second) continue;
    for (uint64_t at = 1; at <= recovery[k]; ++at) {
      points.push_back({{k + 1, kKillMode}, {at, mode}});
    }
  }
  ASSERT_FALSE(points.empty()) << "no run left anything to put right";
  ExpectEveryPointHolds(w, "recovery " + mode, points);
}

// The three errnos take one path through the program; one of them stands
// for all here, where every point costs three runs.
INSTANTIATE_TEST_SUITE_P(Modes, RecoveryCrashTest,
                         ::testing::Values("kill", "EIO"), ModeName);

}  // namespace
}  // namespace tintmill
