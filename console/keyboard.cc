#include "console/keyboard.h"

#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>

#include "util/termination.h"

namespace tintmill {
namespace {

// Enough for the whole escape sequence of a function key, so that none of
// it is left for the shell to read.
constexpr size_t kKeyBytes = 32;

// The terminal's modes before the wait, for a signal that ends the run
// during it.
termios saved_modes;
std::atomic<bool> modes_changed{false};

void RestoreModesOnSignal() {
  if (modes_changed.load()) tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_modes);
}

}  // namespace

bool SomeoneAtTheKeyboard() {
  return isatty(STDIN_FILENO) == 1 && isatty(STDOUT_FILENO) == 1;
}

void PromptForKey(Console& console, std::string_view prompt) {
  termios saved;
  bool raw = tcgetattr(STDIN_FILENO, &saved) == 0;
  if (raw) {
    saved_modes = saved;
    AddTerminationHook(RestoreModesOnSignal);
    modes_changed.store(true);
    termios one_key = saved;
    one_key.c_lflag &= ~(ICANON | ECHO | ISIG | IEXTEN);
    one_key.c_iflag &= ~(IXON | ICRNL);
    one_key.c_cc[VMIN] = 1;
    one_key.c_cc[VTIME] = 0;
    raw = tcsetattr(STDIN_FILENO, TCSAFLUSH, &one_key) == 0;
  }
  console.Write(prompt);
  console.Flush();
  char key[kKeyBytes];
  while (read(STDIN_FILENO, key, sizeof(key)) < 0 && errno == EINTR) {
  }
  // What is left of the key's bytes is dropped on the way back.
  if (raw) tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
  modes_changed.store(false);
  // The shell then starts on a row of its own.
  console.WriteLine("");
}

}  // namespace tintmill
