#include <memory>
#include <new>
#include <optional>
#include <string>

#include "console/console.h"
#include "host/disk_env.h"
#include "run/banner.h"
#include "run/command_line.h"
#include "run/fatal.h"
#include "run/run_log.h"
#include "run/run_sequence.h"
#include "util/log_line.h"
#include "util/status.h"
#include "util/termination.h"

namespace {

constexpr char kMainPlace[] = "main";

}  // namespace

int main(int argc, char** argv) {
  using tintmill::Console;
  using tintmill::ErrorKind;
  using tintmill::Status;

  // Console errors are not looked at, and a log reader that went away must
  // not end a run in the middle of a bundle.
  tintmill::IgnoreBrokenPipes();
  // A signal that ends the run first stops the interpreter the run started
  // and puts the terminal back.
  tintmill::InstallTerminationHandlers();
  tintmill::PinLocalTimeZone();
  tintmill::NoteRunStart();
  Console console(Console::DetectMode(), Console::StandardOutput());
  // No exception may reach the runtime, which would print it as C++ text;
  // each ends the run on the fatal path instead.
  try {
    tintmill::WriteBanner(console);
    const std::string tail = tintmill::CommandTail(argc, argv);
    switch (tintmill::RequestOf(tail)) {
      case tintmill::Request::kHelp:
        tintmill::WriteHelp(console);
        console.Finish();
        return 0;
      case tintmill::Request::kVersion:
        tintmill::WriteVersion(console);
        console.Finish();
        return 0;
      case tintmill::Request::kRun:
        break;
    }
    std::optional<tintmill::InboundPath> path = tintmill::FormInboundPath(tail);
    if (!path) {
      tintmill::WriteSyntax(console);
      console.Finish();
      return 0;
    }
    std::unique_ptr<tintmill::Env> env = tintmill::NewDiskEnv();
    tintmill::LogStart(*env, *path);
    tintmill::LogEndBySignal();
    console.KeepRowForSignals();
    tintmill::RunSummary summary;
    Status status = tintmill::RunBundles(*env, console, *path, &summary);
    if (!status.ok()) {
      tintmill::WriteFatalMessage(console, status);
      console.Flush();
      tintmill::LogEnd(*env, summary, tintmill::kFatalExitStatus,
                       tintmill::FatalMessage(status));
      tintmill::EndFatally(console);
    }
    console.Flush();
    const int exit_status =
        summary.refused ? tintmill::kRefusedExitStatus : 0;
    tintmill::LogEnd(*env, summary, exit_status);
    console.Finish();
    return exit_status;
  } catch (const std::bad_alloc&) {
    tintmill::Fatal(console,
                    Status::Error(ErrorKind::kOutOfMemory, kMainPlace));
  } catch (...) {
    tintmill::Fatal(console,
                    Status::Error(ErrorKind::kIllegalFunctionCall, kMainPlace));
  }
  console.Finish();
  return 0;
}
