#ifndef TINTMILL_CONSOLE_KEYBOARD_H_
#define TINTMILL_CONSOLE_KEYBOARD_H_

#include <string_view>

#include "console/console.h"

namespace tintmill {

// True when both standard input and standard output are terminals: only
// then is someone there to press a key.
bool SomeoneAtTheKeyboard();

// Writes the prompt and waits for one key on standard input, with the
// terminal in raw mode for that time only, then ends the prompt's row.
// Raw mode is set before the prompt shows and the keys typed ahead are
// dropped then, so only a key pressed after the prompt counts.
void PromptForKey(Console& console, std::string_view prompt);

}  // namespace tintmill

#endif  // TINTMILL_CONSOLE_KEYBOARD_H_
