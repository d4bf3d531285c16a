#ifndef TINTMILL_RUN_FATAL_H_
#define TINTMILL_RUN_FATAL_H_

#include <string>

#include "console/console.h"
#include "util/status.h"

namespace tintmill {

// The exit status of every fatal end; orderly ends exit with 0.
inline constexpr int kFatalExitStatus = 3;
// The exit status of an orderly end at a refusal that only the sysop can
// mend: EX_CONFIG of sysexits.h, so that a hook's `|| exit` holds the
// tosser back and systemd shows the unit failed.
inline constexpr int kRefusedExitStatus = 78;

// The message of the fatal path: a new line, then e.g. "Disk full in module
// TINTMILL at address ConvertPacket/write FILE.OUT", then a new line.
void WriteFatalMessage(Console& console, const Status& status);

// The message's text on one line, for the log.
std::string FatalMessage(const Status& status);

// The rest of the fatal path once the message is written: when both
// standard input and standard output are terminals, "Hit any key to return
// to system" and a wait for one key; exits with kFatalExitStatus.
[[noreturn]] void EndFatally(Console& console);

// The one fatal path: the message, then, when both standard input and
// standard output are terminals, "Hit any key to return to system" and a wait
// for one key; exits with kFatalExitStatus. Work files are left as they are.
[[noreturn]] void Fatal(Console& console, const Status& status);

}  // namespace tintmill

#endif  // TINTMILL_RUN_FATAL_H_
