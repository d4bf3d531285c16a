// The whole program killed, or meeting one failing file operation, at every
// file-changing call a normal run makes; then one normal run. Afterwards
// every message of the inbound directory must be there exactly once,
// converted, and nothing of the program's may be left behind. The same for
// a mailer that delivers a bundle at every one of those moments, for a
// second run, from another working directory, that comes in between, and
// for the run after one that left its record of the bundles it converted.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/crash/crash_support.h"
#include "tools/fido_packet.h"
#include "util/work_files.h"

namespace tintmill {
namespace crash {
namespace {

constexpr char kPartialMarker[] = ".tintmill-partial";
constexpr auto kStopLimit = std::chrono::seconds(60);

// Killed in kill mode; otherwise an orderly end or the fatal one.
// A delivery fails nothing, so that run must end in order, and not early:
// a bundle whose name a newcomer takes is converted all the same.
bool AcceptableEnd(const Outcome& run, const std::string& mode) {
  if (run.hung) return false;
  if (run.signal != 0) return run.signal == SIGKILL && mode == kKillMode;
  if (mode == kDeliverMode) {
    return run.status == 0 &&
           run.out.find("Repacking has failed") == std::string::npos;
  }
  return run.status == 0 || run.status == kFatalStatus;
}

struct PointResult {
  Outcome last_injected;
  bool bad_end = false;
  Judgement judgement;
  std::string report;  // empty when the point held
};

// What is done to a point's directories before its faults; false when it
// could not be done.
using Prepare = std::function<bool(const Point& point)>;

PointResult TryPoint(const Workload& w, const std::vector<Fault>& faults,
                     const Prepare& prepare) {
  PointResult result;
  Point point(w);
  if (!point.ok() || (prepare && !prepare(point))) {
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

  result.report = what + ends + Describe(result.judgement) +
                  "; left for the normal run: " + state;
  return result;
}

// Tries every point, prints the figures and expects every point to hold,
// listing all that did not.
void ExpectEveryPointHolds(const Workload& w, const std::string& title,
                           const std::vector<std::vector<Fault>>& points,
                           const Prepare& prepare = nullptr) {
  std::vector<PointResult> results(points.size());
  ForEachOnThreads(points.size(), [&](size_t k) {
    results[k] = TryPoint(w, points[k], prepare);
  });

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
void CountCalls(const Workload& w, uint64_t* calls,
                const Prepare& prepare = nullptr) {
  Point point(w);
  ASSERT_TRUE(point.ok());
  if (prepare) {
    ASSERT_TRUE(prepare(point));
  }
  const Outcome run = point.Injected({0, kKillMode});
  ASSERT_TRUE(!run.hung && run.signal == 0 && run.status == 0)
      << DescribeEnd(run) << "\n" << run.out << run.err;
  const Judgement j = point.Judged();
  ASSERT_TRUE(j.clean()) << Describe(j);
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

// The calls a run makes before its first script writes anything, all of
// them spent putting right what an earlier run left; from a trace of every
// counted call. The script's file is written first under COMSPEC; the
// built-in interpreter, given the script's text, first writes the bundle
// list.
uint64_t CallsBeforeFirstScript(const std::string& trace) {
  const std::string marker = kHitMarker;
  size_t start = 0;
  while (start < trace.size()) {
    size_t end = trace.find('\n', start);
    if (end == std::string::npos) end = trace.size();
    const std::string line = trace.substr(start, end - start);
    start = end + 1;
    if (line.compare(0, marker.size(), marker) != 0) continue;
    const bool opens = line.find(" open") != std::string::npos ||
                       line.find(" creat") != std::string::npos;
    for (const std::string first : {kScriptFile, kBundleList}) {
      if (opens && line.size() >= first.size() &&
          line.compare(line.size() - first.size(), first.size(), first) ==
              0) {
        return std::stoull(line.substr(marker.size())) - 1;
      }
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

// A run converts the inbound, and the run after finds it converted and
// leaves its record of the bundles left so (the first run keeps none of a
// bundle whose bars, which stay, may start units across a mark); then the
// mailer delivers the first bundle again, as it came, under its name. A
// fault at every call of the run after, then a normal run: the record
// never stands for a bundle that is not the one it was made of, and the
// bundle delivered again is converted all the same.
class RecordCrashTest : public ::testing::TestWithParam<const char*> {};

TEST_P(RecordCrashTest, EveryMessageOnceAfterTheNextRun) {
  const std::string mode = GetParam();
  const Workload w = MakeWorkload();
  const Prepare delivered_again = [&w](const Point& point) {
    for (int run = 0; run < 2; ++run) {
      const Outcome outcome = point.Normal();
      if (outcome.hung || outcome.status != 0) return false;
    }
    const std::string path = point.work_dir() + "/" + kConvertedRecord;
    const std::string record =
        std::filesystem::exists(path) ? ReadFileOrDie(path) : "";
    return std::count(record.begin(), record.end(), '\n') ==
               static_cast<long>(w.bundles.size()) + 1 &&
           WriteBundle(point.inbound() + "/" + w.bundles[0].first,
                       w.bundles[0].second);
  };
  uint64_t calls = 0;
  ASSERT_NO_FATAL_FAILURE(CountCalls(w, &calls, delivered_again));
  std::vector<std::vector<Fault>> points;
  for (uint64_t at = 1; at <= calls; ++at) points.push_back({{at, mode}});
  ExpectEveryPointHolds(w, "record " + mode, points, delivered_again);
}

INSTANTIATE_TEST_SUITE_P(Modes, RecordCrashTest,
                         ::testing::Values("kill", "EIO"), ModeName);

// A mailer delivers a bundle just before each call of a whole run: under
// the first bundle's name when that is free (while it waits as a backup
// during its repack), beside it when not. Then a normal run: the
// newcomer's mail and the original's must both be there once, converted.
TEST(LiveMailerTest, NewcomerAtEveryCallIsKeptAndConvertedOnce) {
  uint64_t calls = 0;
  ASSERT_NO_FATAL_FAILURE(CountCalls(MakeWorkload(), &calls));
  const Workload w = MakeWorkload(/*with_newcomer=*/true);
  std::vector<std::vector<Fault>> points;
  for (uint64_t at = 1; at <= calls; ++at) {
    points.push_back({{at, kDeliverMode}});
  }
  ExpectEveryPointHolds(w, kDeliverMode, points);
}

// One run stops itself just before each of its calls, counting from the
// locks it takes; meanwhile a second run starts on the same inbound from
// another working directory, by an absolute path, and goes to its end.
// Then the first goes on, and a normal run follows.
TEST(TwoRunsTest, SecondRunFromAnotherDirectoryAtEveryCall) {
  const Workload w = MakeWorkload();
  uint64_t calls = 0;
  ASSERT_NO_FATAL_FAILURE(CountCalls(w, &calls));
  std::vector<std::string> failures(calls);
  int stopped = 0;
  int busy = 0;
  ForEachOnThreads(calls, [&](size_t k) {
    const uint64_t at = k + 1;
    Point point(w);
    if (!point.ok()) {
      failures[k] = "could not lay the directories";
      return;
    }
    ProgramProcess first(point.work_dir(), kInboundDir,
                         point.InjectorVars({at, kStopMode}));
    Outcome second;
    const bool was_stopped = first.WaitUntilStopped(kStopLimit);
    if (was_stopped) {
      second = ProgramProcess(point.other_work_dir(), point.inbound(), {})
                   .Finish();
      kill(first.pid(), SIGCONT);
    }
    const Outcome first_end = first.Finish();
    const Outcome normal = point.Normal();
    const Judgement j = point.Judged();
    std::string report;
    if (!was_stopped) report += "; the first run never stopped";
    if (first_end.status != 0) {
      report += "; first run ended: " + DescribeEnd(first_end) + " " +
                LinesWith(first_end.out, kFatalMarker);
    }
    if (was_stopped && second.status != 0) {
      report += "; second run ended: " + DescribeEnd(second) + " " +
                LinesWith(second.out, kFatalMarker);
    }
    if (normal.status != 0) {
      report += "; normal run ended: " + DescribeEnd(normal);
    }
    // Its lock stays there for its next run, and so does the record of
    // what it left converted.
    std::vector<std::string> left = Tree(point.other_work_dir());
    for (const char* kept : {kWorkingDirectoryLockFile, kConvertedRecord}) {
      left.erase(std::remove(left.begin(), left.end(), std::string(kept)),
                 left.end());
    }
    if (!left.empty()) {
      report += "; left in the other working directory: " + Joined(left);
    }
    report += Describe(j);
    if (!report.empty()) failures[k] = "N=" + std::to_string(at) + report;
    static std::mutex count_mutex;
    std::lock_guard<std::mutex> lock(count_mutex);
    stopped += was_stopped;
    busy += second.out.find("is busy") != std::string::npos;
  });
  std::string all;
  for (const std::string& f : failures) {
    if (!f.empty()) all += "  " + f + "\n";
  }
  std::printf("[ two runs ] points tried %llu, first run stopped %d, second "
              "run found it busy %d\n",
              static_cast<unsigned long long>(calls), stopped, busy);
  EXPECT_TRUE(all.empty()) << "failing points:\n" << all;
}

}  // namespace
}  // namespace crash
}  // namespace tintmill
