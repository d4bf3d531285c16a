/*
 * Writes a run's start and end lines to the log. An orderly end builds its line from the run's
 * summary and sends it through Env; an end by signal runs a hook that writes only text fixed
 * beforehand, so its line has neither counts nor time. The hook works only once it has been added.
 */
#include "run/run_log.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>

#include "run/banner.h"
#include "util/log_line.h"
#include "util/termination.h"

namespace tintmill {
namespace {

constexpr char kStart[] = "start: ";
constexpr char kInbound[] = ", inbound ";
constexpr char kWorkingDirectory[] = ", working directory ";
constexpr char kEnd[] = "end: ";
constexpr char kConverted[] = " converted";
constexpr char kLeftOne[] = " left as it is";
constexpr char kLeftMany[] = " left as they are";
constexpr char kLastLine[] = ", last line \"";
constexpr char kStatus[] = " s, status ";

std::string Bundles(int n) {
  return std::to_string(n) + (n == 1 ? " bundle" : " bundles");
}

// The hook: the line is made up front for each signal, since a handler may
// not format one.
void WriteEndBySignal() {
  if (isatty(STDERR_FILENO)) return;
  // The hook is given no arguments, so it asks which signal it was; one without a line of its own
  // still gets a general one.
  switch (EndingSignal()) {
    case SIGINT:
      WriteLogLineOnSignal(LogLevel::kWarning, "end: ended by SIGINT");
      break;
    case SIGTERM:
      WriteLogLineOnSignal(LogLevel::kWarning, "end: ended by SIGTERM");
      break;
    case SIGHUP:
      WriteLogLineOnSignal(LogLevel::kWarning, "end: ended by SIGHUP");
      break;
    default:
      WriteLogLineOnSignal(LogLevel::kWarning, "end: ended by a signal");
      break;
  }
}

}  // namespace

void LogStart(Env& env, const InboundPath& inbound) {
  env.LogRecord(LogLevel::kInfo, kStart + std::string(kVersionLine) +
                                     kInbound + env.HostPathOf(inbound.text) +
                                     kWorkingDirectory + env.HostPathOf("."));
}

void LogEnd(Env& env, const RunSummary& summary, int status,
            const std::string& last_line) {
  std::string line = kEnd + Bundles(summary.converted) + kConverted;
  int left = 0;
  std::string why;
  // With 1 unchanged and 2 waiting, `left` is 3 and `why` is "1 unchanged, 2 waiting", which adds
  // ", 3 bundles left as they are (1 unchanged, 2 waiting)" to the line.
  for (const auto& [word, count] : summary.left) {
    left += count;
    why += (why.empty() ? "" : ", ") + std::to_string(count) + " " + word;
  }
  if (left > 0) {
    line += ", " + Bundles(left) + (left == 1 ? kLeftOne : kLeftMany) + " (" +
            why + ")";
  }
  const std::string& last = last_line.empty() ? summary.last_line : last_line;
  if (!last.empty()) line += kLastLine + last + "\"";
  char seconds[32];
  // The unit comes with kStatus: 0.416 gives ", 0.42" here, and " s, status 0" follows it.
  std::snprintf(seconds, sizeof seconds, ", %.2f", SecondsSinceRunStart());
  line += seconds;
  line += kStatus + std::to_string(status);
  // A run that ended fatally, or at a refusal, did not do its work.
  env.LogRecord(status == 0 ? LogLevel::kInfo : LogLevel::kError, line);
}

void LogEndBySignal() { AddTerminationHook(WriteEndBySignal); }

}  // namespace tintmill
