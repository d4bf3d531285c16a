#ifndef TINTMILL_DOS_INTERPRETER_H_
#define TINTMILL_DOS_INTERPRETER_H_

#include <iosfwd>
#include <string>

namespace tintmill {

// Runs a batch script (a DOS name, relative to the working directory) the
// way COMMAND.COM /C would, on the standard input, output and error of the
// calling process. Speaks exactly the commands the program's scripts use;
// never starts a host program. Returns the interpreter's exit code: as
// RunBatchText's, and 1 when the script cannot be read.
int RunBatchFile(const std::string& script);

// The same for the text of a script (lines ending in CR LF or LF), on the
// given streams: `in` feeds the commands that ask a question, `out` gets
// what the commands write when it is not redirected, `err` the
// interpreter's own messages. Returns the exit code: 0, or 1 when the
// script ended on a missing label.
int RunBatchText(const std::string& text, std::istream* in, std::ostream* out,
                 std::ostream* err);

}  // namespace tintmill

#endif  // TINTMILL_DOS_INTERPRETER_H_
