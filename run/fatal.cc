/*
 * Ends a failed run: writes the message made from a Status, waits for a key if someone is at the
 * keyboard, and exits. Fatal does both halves in one call; main calls them separately to log the
 * end in between.
 */
#include "run/fatal.h"

#include <cstdlib>

#include "console/keyboard.h"

namespace tintmill {
namespace {

constexpr char kIn[] = " in ";
constexpr char kModule[] = "module ";
constexpr char kProgramName[] = "TINTMILL";
constexpr char kAtAddress[] = " at address ";
constexpr char kHitAnyKey[] = "Hit any key to return to system";

}  // namespace

void WriteFatalMessage(Console& console, const Status& status) {
  // Written piece by piece: this path also reports running out of memory.
  console.WriteLine("");
  console.Write(status.description());
  console.Write(kIn);
  console.Write(kModule);
  console.Write(kProgramName);
  console.Write(kAtAddress);
  console.Write(status.place());
  console.WriteLine("");
}

std::string FatalMessage(const Status& status) {
  // Keep these pieces in step with WriteFatalMessage, so that log and screen agree.
  return std::string(status.description()) + kIn + kModule + kProgramName +
         kAtAddress + status.place();
}

void EndFatally(Console& console) {
  if (SomeoneAtTheKeyboard()) PromptForKey(console, kHitAnyKey);
  // std::exit does not destroy the caller's local console, so it is finished here first.
  console.Finish();
  std::exit(kFatalExitStatus);
}

void Fatal(Console& console, const Status& status) {
  WriteFatalMessage(console, status);
  EndFatally(console);
}

}  // namespace tintmill
