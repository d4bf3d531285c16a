#ifndef TINTMILL_DOS_INTERPRETER_H_
#define TINTMILL_DOS_INTERPRETER_H_

#include <string>

namespace tintmill {

// Runs a batch script (a DOS name, relative to the working directory) the
// way COMMAND.COM /C would, on the standard input, output and error of the
// calling process. Speaks exactly the commands the program's scripts use;
// never starts a host program. Returns the interpreter's exit code.
int RunBatchFile(const std::string& script);

}  // namespace tintmill

#endif  // TINTMILL_DOS_INTERPRETER_H_
