#ifndef TINTMILL_TESTS_CRASH_CRASH_SUPPORT_H_
#define TINTMILL_TESTS_CRASH_CRASH_SUPPORT_H_

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/temp_dir.h"
#include "tools/fido_packet.h"

// What the tests of whole runs under the fault injector share: the
// workload, running the program, and the judgement of what a run left.
namespace tintmill {
namespace crash {

inline constexpr char kTintmill[] = TINTMILL_BINARY;
inline constexpr char kInjector[] = CRASH_INJECTOR;

inline constexpr char kCounterVariable[] = "CRASH_INJECT_COUNTER";
inline constexpr char kAtVariable[] = "CRASH_INJECT_AT";
inline constexpr char kModeVariable[] = "CRASH_INJECT_MODE";
inline constexpr char kLogVariable[] = "CRASH_INJECT_LOG";
inline constexpr char kDeliverVariable[] = "CRASH_INJECT_DELIVER";
inline constexpr char kDeliverToVariable[] = "CRASH_INJECT_DELIVER_TO";
inline constexpr char kDeliverElseVariable[] = "CRASH_INJECT_DELIVER_ELSE";
inline constexpr char kLogHit[] = "hit";
inline constexpr char kLogAll[] = "all";
inline constexpr char kHitMarker[] = "inject: #";
inline constexpr char kFatalMarker[] = " in module TINTMILL at address ";
inline constexpr char kKillMode[] = "kill";
inline constexpr char kHangMode[] = "hang";
inline constexpr char kStopMode[] = "stop";
inline constexpr char kDeliverMode[] = "deliver";

inline constexpr char kInboundDir[] = "in";
inline constexpr char kScriptFile[] = "mpm.bat";
inline constexpr int kFatalStatus = 3;
// An orderly end at a refusal only the sysop can mend (EX_CONFIG).
inline constexpr int kRefusedStatus = 78;

using Vars = std::vector<std::pair<std::string, std::string>>;

// Mail of two days: a Monday bundle with two packets and a file that is no
// packet, a second Monday bundle named in lower case, and a Tuesday bundle;
// and a bundle a mailer may deliver during a run, under the first one's
// name when that is free and under `newcomer_else` when it is not.
struct Workload {
  std::vector<std::pair<std::string, std::vector<BundleMember>>> bundles;
  std::vector<BundleMember> newcomer;
  std::string newcomer_else;
  std::set<std::string> msgids;
  // Every member by its upper-cased name, as the run must leave it.
  std::map<std::string, std::string> expected;
};

// `with_newcomer`: the newcomer's mail is expected too.
Workload MakeWorkload(bool with_newcomer = false);

struct Outcome {
  bool hung = false;
  int status = -1;  // exit status, or -1 when a signal ended it
  int signal = 0;
  std::string out;
  std::string err;
};

std::string DescribeEnd(const Outcome& run);

// The program running on the inbound directory `inbound` from `cwd`, in a
// process group of its own (the injector's kill takes the whole group),
// with standard input from /dev/null, its output on pipes (console output
// to a pipe is not a file change the injector counts), and the test's own
// environment but for what would change how it runs, plus `vars`.
class ProgramProcess {
 public:
  ProgramProcess(const std::string& cwd, const std::string& inbound,
                 const Vars& vars);
  ~ProgramProcess();
  ProgramProcess(const ProgramProcess&) = delete;
  ProgramProcess& operator=(const ProgramProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Waits until the process has stopped itself or ended, or `limit`
  // passed; true when it is stopped.
  bool WaitUntilStopped(std::chrono::milliseconds limit);
  // Reads its output until `marker` shows in what it wrote on its error
  // output, or it ended, or `limit` passed; true when the marker showed.
  bool WaitForError(const std::string& marker,
                    std::chrono::milliseconds limit);
  // Waits until it has ended, leaving it unreaped so that its group can
  // still be looked at; true when it ended within `limit`.
  bool WaitUntilEnded(std::chrono::milliseconds limit);
  // What it has written so far.
  const std::string& err() const { return outcome_.err; }
  const std::string& out() const { return outcome_.out; }
  // Waits for the end (a hang past `limit` counts as one), then kills what
  // is left of its group, and tells how it ended.
  Outcome Finish(std::chrono::milliseconds limit = std::chrono::seconds(60));

 private:
  void Drain(int timeout_ms);
  bool Exited();

  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  bool out_open_ = false;
  bool err_open_ = false;
  Outcome outcome_;
};

// A whole run to its end.
Outcome RunTintmill(const std::string& cwd, const Vars& vars);

// The lines of `text` that hold `marker`, joined by "; ", each as its
// process wrote it: a COMSPEC child's lines of its error output come
// relayed by the run in the log's form, which is cut off.
std::string LinesWith(const std::string& text, const std::string& marker);

// Every entry under `dir`, relative to it, sorted, and the same joined.
std::vector<std::string> Tree(const std::string& dir);
std::string Joined(const std::vector<std::string>& names);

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

// Every message once in a day bundle of the inbound directory of
// `work_dir`, converted, and nothing else left there or in `work_dir`.
Judgement Judge(const Workload& w, const std::string& work_dir);
std::string Listed(const std::string& what,
                   const std::vector<std::string>& items);
std::string Describe(const Judgement& j);

// One fault or more under the injector, then a normal run, in directories
// of their own: "work" holding the inbound directory, and a second working
// directory "other" beside it for a run that comes in between.
struct Fault {
  uint64_t at;  // 0: only count
  std::string mode;
};

class Point {
 public:
  explicit Point(const Workload& w);

  bool ok() const { return ok_; }
  std::string work_dir() const { return root_.Join("work"); }
  std::string other_work_dir() const { return root_.Join("other"); }
  std::string inbound() const { return work_dir() + "/" + kInboundDir; }

  // The counted calls of the last injected run.
  uint64_t Count() const;
  // The environment of a run under the injector that counts from 1; `log`
  // is the injector's log level, for the call hit or for every call.
  Vars InjectorVars(const Fault& fault, const char* log = kLogHit) const;
  Outcome Injected(const Fault& fault, const char* log = kLogHit) const;
  Outcome Normal() const { return RunTintmill(work_dir(), {}); }
  Judgement Judged() const { return Judge(workload_, work_dir()); }

 private:
  std::string counter() const { return root_.Join("counter"); }
  std::string newcomer() const { return root_.Join("newcomer.zip"); }

  const Workload& workload_;
  TempDir root_;
  bool ok_ = true;
};

// Calls `job(k)` for every k below `count`, on a few threads.
void ForEachOnThreads(size_t count, const std::function<void(size_t)>& job);

}  // namespace crash
}  // namespace tintmill

#endif  // TINTMILL_TESTS_CRASH_CRASH_SUPPORT_H_
