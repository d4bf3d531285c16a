#include "console/keyboard.h"

#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace tintmill {
namespace {

// Enough for the whole escape sequence of a function key, so that none of
// it is left for the shell to read.
constexpr size_t kKeyBytes = 32;

}  // namespace

bool SomeoneAtTheKeyboard() {
  return isatty(STDIN_FILENO) == 1 && isatty(STDOUT_FILENO) == 1;
}

void PromptForKey(Console& console, std::string_view prompt) {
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
  console.Write(prompt);
  console.Flush();
  char key[kKeyBytes];
  while (read(STDIN_FILENO, key, sizeof(key)) < 0 && errno == EINTR) {
  }
  // What is left of the key's bytes is dropped on the way back.
  if (raw) tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
  // The shell then starts on a row of its own.
  console.WriteLine("");
}

}  // namespace tintmill
