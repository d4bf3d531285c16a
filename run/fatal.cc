#include "run/fatal.h"

#include <cstdlib>

#include "console/keyboard.h"
#include "util/log_line.h"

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
  // The place may hold a name a stranger chose; escaped only then, so that
  // running out of memory needs nothing more.
  if (HasControlBytes(status.place())) {
    console.Write(EscapeControlBytes(status.place()));
  } else {
    console.Write(status.place());
  }
  console.WriteLine("");
}

std::string FatalMessage(const Status& status) {
  return std::string(status.description()) + kIn + kModule + kProgramName +
         kAtAddress + EscapeControlBytes(status.place());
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
