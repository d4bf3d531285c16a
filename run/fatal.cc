#include "run/fatal.h"

#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace tintmill {
namespace {

constexpr char kIn[] = " in ";
constexpr char kModule[] = "module ";
constexpr char kProgramName[] = "TINTMILL";
constexpr char kAtAddress[] = " at address ";
constexpr char kHitAnyKey[] = "Hit any key to return to system";
// Enough for the whole escape sequence of a function key, so that none of
// it is left for the shell to read.
constexpr size_t kKeyBytes = 32;

// Shows the prompt and waits for one key, with the terminal in raw mode for
// that time only. Raw mode is set before the prompt shows, and the keys
// typed ahead are dropped then, so only a key pressed after the prompt
// counts; what is left of the key's bytes is dropped on the way back.
void PromptAndWaitForKey(Console& console) {
  termios saved;
  bool raw = tcgetattr(STDIN_FILENO, &saved) == 0;
  if (raw) {
    termios one_key = saved;
    one_key.c_lflag &= ~(ICANON | ECHO | ISIG | IEXTEN);
    one_key.c_iflag &= ~(IXON | ICRNL);
    one_key.c_cc[VMIN] = 1;
    one_key.c_cc[VTIME] = 0;
    raw = tcsetattr(STDIN_FILENO, TCSAFLUSH, &one_key) == 0;
  }
  console.Write(kHitAnyKey);
  console.Flush();
  char key[kKeyBytes];
  while (read(STDIN_FILENO, key, sizeof(key)) < 0 && errno == EINTR) {
  }
  if (raw) tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
  // The prompt's row is ended so that the shell starts on a row of its own.
  console.WriteLine("");
}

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

void Fatal(Console& console, const Status& status) {
  WriteFatalMessage(console, status);
  if (isatty(STDIN_FILENO) == 1 && isatty(STDOUT_FILENO) == 1) {
    PromptAndWaitForKey(console);
  }
  console.Finish();
  std::exit(kFatalExitStatus);
}

}  // namespace tintmill
