/*
 * Builds a set of mail bundles, runs the program on them in a child process, with or without the
 * fault injector, and compares the directories left behind with what they must hold. A Point lays
 * the bundles out under its own temporary root; its runs go through ProgramProcess, which collects
 * output and exit state into an Outcome, and Judge then reads the bundles back against the
 * Workload. The injector and the test share a counter file, which InjectorVars zeroes before each
 * injected run and Count reads after it. Points can run side by side on the threads of
 * ForEachOnThreads, since each has its own directories.
 */
#include "tests/crash/crash_support.h"

#include "util/work_files.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>

#include "convert/colour_code.h"
#include "tests/support/log_lines.h"

extern char** environ;

namespace tintmill {
namespace crash {
namespace {

constexpr char kBackupMarker[] = ".tintmill-backup";
constexpr char kPartialMarker[] = ".tintmill-partial";
const char* const kDayTags[] = {"mo", "tu", "we", "th", "fr", "sa", "su"};
constexpr int kPollMilliseconds = 20;
constexpr unsigned kMinWorkers = 2;
constexpr unsigned kMaxWorkers = 4;

// Changes ASCII letters only, so the result does not depend on the locale.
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

// The size must exceed four, so a bare ".PKT" with nothing before the dot is no packet.
bool IsPacketName(const std::string& name) {
  const std::string upper = Upper(name);
  return upper.size() > 4 && upper.compare(upper.size() - 4, 4, ".PKT") == 0;
}

// What "*.mo?" ... "*.su?" match, letter case aside: a day tag and at most
// one more character after the last dot.
bool IsBundleName(const std::string& name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos) return false;
  // The extension is two or three characters long: "00000001.MO0" gives "mo0" and matches "mo",
  // while "x.mo01" has four and fails.
  const std::string ext = Lower(name.substr(dot + 1));
  if (ext.size() < 2 || ext.size() > 3) return false;
  for (const char* tag : kDayTags) {
    if (ext.compare(0, 2, tag) == 0) return true;
  }
  return false;
}

// Copies the test's environment without the names in kDropped, then appends TERM and `vars`. Every
// name InjectorVars sets is among those dropped, so the child sees one value for each. A name in
// `vars` that is not dropped would appear twice if the test's environment has it too.
std::vector<std::string> ProgramEnvironment(const Vars& vars) {
  const char* const kDropped[] = {
      "COMSPEC",         "NO_COLOR",         "TERM",
      "LD_PRELOAD",      kCounterVariable,   kAtVariable,
      kModeVariable,     kLogVariable,       kDeliverVariable,
      kDeliverToVariable, kDeliverElseVariable};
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

// Does a single read, which blocks if nothing is waiting and a writer is still there. End of file
// or a real error clears `*open`; an interrupted read leaves it set, so the caller's loop tries
// again.
void DrainOne(int fd, std::string* into, bool* open) {
  char buffer[4096];
  const ssize_t n = read(fd, buffer, sizeof buffer);
  if (n > 0) {
    into->append(buffer, static_cast<size_t>(n));
  } else if (n == 0 || errno != EINTR) {
    *open = false;
  }
}

}  // namespace

Workload MakeWorkload(bool with_newcomer) {
  Workload w;
  int serial = 0;
  // Numbers messages on from `serial`, which all packets share: the three bundles take 1 to 9 and
  // the newcomer 10 and 11. Only an expected packet adds its MSGIDs to the set, so with
  // `with_newcomer` false a delivered newcomer would be judged as unknown mail.
  auto packet = [&](int messages, bool expected) {
    std::vector<Message> list;
    for (int i = 0; i < messages; ++i) {
      list.push_back(ColourfulMessage(++serial));
      if (expected) w.msgids.insert(list.back().msgid);
    }
    return MakePacket(list);
  };
  w.bundles = {
      {"00000001.MO0",
       {{"00000001.PKT", packet(2, true)},
        {"00000002.PKT", packet(3, true)},
        {"README.TXT", "|03Not mail: it stays as it is.\r\n"}}},
      {"00000002.mo1", {{"00000003.PKT", packet(2, true)}}},
      {"00000003.TU0", {{"00000004.PKT", packet(2, true)}}},
  };
  w.newcomer = {{"00000009.PKT", packet(2, with_newcomer)}};
  w.newcomer_else = "00000009.MO0";
  std::vector<std::vector<BundleMember>> all;
  for (const auto& bundle : w.bundles) all.push_back(bundle.second);
  if (with_newcomer) all.push_back(w.newcomer);
  for (const auto& members : all) {
    for (const BundleMember& m : members) {
      // Keys are upper-cased because Judge looks members up that way, whatever case an archiver
      // gives them. A file that is no packet is expected byte for byte, colour codes included.
      w.expected[Upper(m.name)] =
          IsPacketName(m.name) ? TranslateColourCodes(m.bytes) : m.bytes;
    }
  }
  return w;
}

// A hang is tested first because Finish records neither status nor signal for one, and the run
// would otherwise read as "status -1".
std::string DescribeEnd(const Outcome& run) {
  if (run.hung) return "hung";
  if (run.signal != 0) return std::string("signal ") + strsignal(run.signal);
  return "status " + std::to_string(run.status);
}

// When a pipe or the fork fails, pid_ stays -1; the waiting methods then return false and Finish
// returns an outcome with status -1, which no caller can take for an orderly end.
ProgramProcess::ProgramProcess(const std::string& cwd,
                               const std::string& inbound, const Vars& vars) {
  std::vector<std::string> env_strings = ProgramEnvironment(vars);
  std::vector<char*> envp;
  // These pointers reach into env_strings, which must not change or go away before the execve.
  // Everything that allocates is done here, ahead of the fork.
  for (std::string& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string binary = kTintmill;
  std::string arg = inbound;
  char* argv[] = {binary.data(), arg.data(), nullptr};

  int out_pipe[2];
  int err_pipe[2];
  // Close-on-exec is set as the pipe is made, because another thread may fork at any moment. A
  // child of that thread holding this write end would keep end of file from arriving. The dup2
  // calls below give the program descriptors 1 and 2 without that flag.
  if (pipe2(out_pipe, O_CLOEXEC) != 0) return;
  if (pipe2(err_pipe, O_CLOEXEC) != 0) {
    close(out_pipe[0]);
    close(out_pipe[1]);
    return;
  }
  // Only async-signal-safe calls after the fork: the tests run points on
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
  // The parent must give up its write ends, or the reads in Finish would never see end of file.
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (pid < 0) {
    close(out_pipe[0]);
    close(err_pipe[0]);
    return;
  }
  setpgid(pid, pid);  // Also here, so that the group exists before a kill.
  pid_ = pid;
  out_ = out_pipe[0];
  err_ = err_pipe[0];
  out_open_ = err_open_ = true;
}

// Kills a program still running when a test leaves early. After Finish, pid_ is -1 and nothing is
// done.
ProgramProcess::~ProgramProcess() {
  if (pid_ > 0) Finish(std::chrono::milliseconds(0));
}

void ProgramProcess::Drain(int timeout_ms) {
  // poll skips a negative descriptor, so once both outputs are closed this is merely a pause of
  // `timeout_ms` and the waiting loops do not spin.
  pollfd fds[2] = {{out_open_ ? out_ : -1, POLLIN, 0},
                   {err_open_ ? err_ : -1, POLLIN, 0}};
  poll(fds, 2, timeout_ms);
  // Any event counts, a hang-up too: the read then returns 0 and marks the output closed.
  if (fds[0].revents != 0) DrainOne(out_, &outcome_.out, &out_open_);
  if (fds[1].revents != 0) DrainOne(err_, &outcome_.err, &err_open_);
}

// WNOWAIT leaves the child unreaped, so its pid stays valid for later calls. With WNOHANG, waitid
// also returns 0 when there is nothing to report; si_pid, zero then, tells the two apart.
bool ProgramProcess::Exited() {
  siginfo_t info{};
  return waitid(P_PID, static_cast<id_t>(pid_), &info,
                WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == pid_;
}

bool ProgramProcess::WaitUntilStopped(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (pid_ > 0 && std::chrono::steady_clock::now() < deadline) {
    siginfo_t info{};
    if (waitid(P_PID, static_cast<id_t>(pid_), &info,
               WSTOPPED | WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == pid_) {
      // An exit is looked for as well, so a program that ends without stopping gives false at once
      // instead of using up `limit`.
      return info.si_code == CLD_STOPPED;
    }
    Drain(kPollMilliseconds);
  }
  return false;
}

bool ProgramProcess::WaitForError(const std::string& marker,
                                  std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The whole text so far is searched each time, since a marker may arrive split over two reads.
  while (pid_ > 0 && outcome_.err.find(marker) == std::string::npos) {
    if (Exited() || std::chrono::steady_clock::now() > deadline) break;
    Drain(kPollMilliseconds);
  }
  return outcome_.err.find(marker) != std::string::npos;
}

bool ProgramProcess::WaitUntilEnded(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (pid_ > 0 && !Exited()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    Drain(kPollMilliseconds);
  }
  return pid_ > 0;
}

// Reads output while it waits, because a program blocked on a full pipe would never end. Must run
// before the object's pipes and pid are given up; a second call just returns the stored outcome.
Outcome ProgramProcess::Finish(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return outcome_;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!Exited()) {
    if (std::chrono::steady_clock::now() > deadline) {
      outcome_.hung = true;
      break;
    }
    Drain(kPollMilliseconds);
  }
  // The group goes with its leader: a straggler would hold the pipes open
  // and change the directories under the next run. The unreaped leader
  // keeps the group's id from being reused meanwhile.
  kill(-pid_, SIGKILL);
  while (out_open_) DrainOne(out_, &outcome_.out, &out_open_);
  while (err_open_) DrainOne(err_, &outcome_.err, &err_open_);
  close(out_);
  close(err_);
  int wstatus = 0;
  while (waitpid(pid_, &wstatus, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  // After a hang the SIGKILL is Finish's own, so it is not recorded as the way the program ended.
  if (!outcome_.hung) {
    if (WIFEXITED(wstatus)) outcome_.status = WEXITSTATUS(wstatus);
    if (WIFSIGNALED(wstatus)) outcome_.signal = WTERMSIG(wstatus);
  }
  return outcome_;
}

Outcome RunTintmill(const std::string& cwd, const Vars& vars) {
  ProgramProcess process(cwd, kInboundDir, vars);
  return process.Finish();
}

// The marker is looked for in the line as it stands, before Unstamped and the trimming of leading
// blanks change it.
std::string LinesWith(const std::string& text, const std::string& marker) {
  std::string found;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (line.find(marker) != std::string::npos) {
      line = Unstamped(line);
      size_t from = line.find_first_not_of("\r\n ");
      if (!found.empty()) found += "; ";
      found += from == std::string::npos ? line : line.substr(from);
    }
    start = end + 1;
  }
  return found;
}

// Directories get a trailing "/", which Judge relies on to tell the inbound directory by its
// prefix. Errors go to `ec` instead of being thrown, so a directory that cannot be opened gives an
// empty list.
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

// Counts every MSGID and member found in the day bundles, then compares the counts with the
// workload. Packets are judged by their messages, so mail is not called lost merely because of its
// packet's name.
Judgement Judge(const Workload& w, const std::string& work_dir) {
  Judgement j;
  const std::string inbound = work_dir + "/" + kInboundDir;
  std::map<std::string, int> msgid_count;
  std::map<std::string, int> member_count;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(inbound, ec)) {
    const std::string name = e.path().filename().string();
    // The inbound's lock stays for the next run.
    if (name == kInboundLockFile) continue;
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
        // Translating a converted packet again must change nothing; if it does, colour codes are
        // left. Such a packet is listed once, as unconverted, and skips the comparison that would
        // also call it damaged.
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
    // Looking up an absent id adds it with a count of 0, which reports it lost; a count of 2 gives
    // "x2". The entries added are all expected ones, so the next loop does not take them for
    // unknown.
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
  // The inbound directory is judged above; nothing else belongs here but
  // the working directory's lock and the record of the bundles left
  // converted, which stay for the next run.
  const std::string inbound_prefix = std::string(kInboundDir) + "/";
  for (const std::string& entry : Tree(work_dir)) {
    if (entry != kWorkingDirectoryLockFile && entry != kConvertedRecord &&
        entry.compare(0, inbound_prefix.size(), inbound_prefix) != 0) {
      j.left_over.push_back(entry);
    }
  }
  return j;
}

std::string Listed(const std::string& what,
                   const std::vector<std::string>& items) {
  if (items.empty()) return std::string();
  return "; " + what + ": " + Joined(items);
}

std::string Describe(const Judgement& j) {
  return Listed("lost", j.lost) + Listed("duplicated", j.duplicated) +
         Listed("unconverted", j.unconverted) +
         Listed("left over", j.left_over) + Listed("other", j.other);
}

// Keeps a reference to `w`, which must outlive the Point. The newcomer and the counter lie beside
// "work", not in it, so Judge does not see them as left over.
Point::Point(const Workload& w) : workload_(w) {
  if (mkdir(work_dir().c_str(), 0755) != 0 ||
      mkdir(other_work_dir().c_str(), 0755) != 0 ||
      mkdir(inbound().c_str(), 0755) != 0) {
    ok_ = false;
    return;
  }
  for (const auto& [name, members] : w.bundles) {
    if (!WriteBundle(inbound() + "/" + name, members)) ok_ = false;
  }
  if (!WriteBundle(newcomer(), w.newcomer)) ok_ = false;
}

uint64_t Point::Count() const {
  const std::string bytes = ReadFileOrDie(counter());
  uint64_t n = 0;
  // The counter is eight raw bytes in the machine's own order. A shorter file reads as 0.
  if (bytes.size() >= sizeof n) memcpy(&n, bytes.data(), sizeof n);
  return n;
}

// Though const, this resets the counter file, so call it once for each run and read Count before
// the next. Delivery aims at the first bundle's name, "00000001.MO0", with "00000009.MO0" as the
// other choice.
Vars Point::InjectorVars(const Fault& fault, const char* log) const {
  WriteFileOrDie(counter(), std::string(sizeof(uint64_t), '\0'));
  return {{"LD_PRELOAD", kInjector},
          {kCounterVariable, counter()},
          {kAtVariable, std::to_string(fault.at)},
          {kModeVariable, fault.mode},
          {kLogVariable, log},
          {kDeliverVariable, newcomer()},
          {kDeliverToVariable,
           inbound() + "/" + workload_.bundles.front().first},
          {kDeliverElseVariable, inbound() + "/" + workload_.newcomer_else}};
}

Outcome Point::Injected(const Fault& fault, const char* log) const {
  return RunTintmill(work_dir(), InjectorVars(fault, log));
}

void ForEachOnThreads(size_t count, const std::function<void(size_t)>& job) {
  // hardware_concurrency may return 0 when it cannot tell; the clamp makes that two workers.
  const unsigned workers = std::clamp(std::thread::hardware_concurrency(),
                                      kMinWorkers, kMaxWorkers);
  std::atomic<size_t> next{0};
  std::vector<std::thread> threads;
  for (unsigned i = 0; i < workers; ++i) {
    threads.emplace_back([&] {
      // Taking an index is one atomic step, so each k below `count` goes to exactly one worker, in
      // no fixed order between them. Jobs run at the same time and must guard what they share;
      // writing only to slot k of a presized vector needs no lock.
      for (size_t k; (k = next++) < count;) job(k);
    });
  }
  // The threads use `next` and `job` by reference, so all must end before this returns.
  for (std::thread& t : threads) t.join();
}

}  // namespace crash
}  // namespace tintmill
