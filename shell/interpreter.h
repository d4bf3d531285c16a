#ifndef TINTMILL_SHELL_INTERPRETER_H_
#define TINTMILL_SHELL_INTERPRETER_H_

#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

namespace tintmill {

struct OpenedBundle;

// Where each line of the interpreter's error output goes, without its line
// end, in place of the error output itself.
using ErrorLineSink = std::function<void(const std::string& line)>;

// Runs a batch script (a DOS name, relative to the working directory) the
// way COMMAND.COM /C would, on the standard input, output and error of the
// calling process. Speaks exactly the commands the program's scripts use;
// never starts a host program. Returns the interpreter's exit code: as
// RunBatchText's, and 1 when the script cannot be read. `bundle`, when
// given, is the bundle the run opened, for pkunzip and pkzip.
// `error_line`, when given, takes the lines of the error output, so that
// a run can put them in its log's form.
int RunBatchFile(const std::string& script, OpenedBundle* bundle = nullptr,
                 const ErrorLineSink& error_line = nullptr);

// The same for a script given as its text, which no file holds.
int RunBatchScriptText(const std::string& text, OpenedBundle* bundle = nullptr,
                       const ErrorLineSink& error_line = nullptr);

// The same for the text of a script (lines ending in CR LF or LF), on the
// given streams: `in` feeds the commands that ask a question, `out` gets
// what the commands write when it is not redirected, `err` the
// interpreter's own messages. Returns the exit code: 0, or 1 when the
// script ended on a missing label.
int RunBatchText(const std::string& text, std::istream* in, std::ostream* out,
                 std::ostream* err, OpenedBundle* bundle = nullptr);

// One script line as the interpreter reads it, before anything of it runs.
// Parsing touches no file: what a condition says of the disk or of the
// errorlevel is decided only when the line runs.

// "> TARGET" or ">> TARGET": TARGET is the word after the ">", which ends
// at a blank or at the next ">".
struct BatchRedirection {
  bool append = false;
  std::string target;  // Never empty.
};

// One command of a pipeline: its text with the redirections cut out,
// split into the command word and the rest. The blanks before a
// redirection go with it, so "echo x > f" gives "x" alone; the rest of the
// last command keeps the blanks it ends in, as echo writes them.
struct BatchCommand {
  std::string name;  // Empty when the command is blank.
  std::string rest;
  std::vector<BatchRedirection> redirections;
};

// "if [not] exist PATTERN" or "if [not] errorlevel N".
struct BatchCondition {
  enum class Kind { kExist, kErrorlevel };
  Kind kind = Kind::kExist;
  bool negate = false;
  std::string operand;  // The pattern, or the digits of N.
  int level = 0;        // N, for errorlevel; a huge N stays at 1000.
};

struct BatchLine {
  enum class Kind {
    kBlank,     // Nothing to run.
    kLabel,     // ":NAME", a goto's target; nothing to run.
    kCommands,  // The conditions, then the pipeline.
  };
  Kind kind = Kind::kBlank;
  bool at_sign = false;  // Led by "@"; commands are never echoed here.
  // Each must hold, in order, for the rest of the line to run.
  std::vector<BatchCondition> conditions;
  // What follows the conditions is no valid "if" or holds a redirection
  // without a target: once the conditions hold, the line is a syntax error
  // and `pipeline` is empty.
  bool syntax_error = false;
  // The commands joined by "|", each run on the output of the one before.
  // A blank one among several is a syntax error, which the interpreter
  // reports when it comes to it, after the ones before it have run.
  std::vector<BatchCommand> pipeline;
};

// Reads one line of a script, without its line end, as RunBatchText does
// before it runs it; any bytes are a line.
BatchLine ParseBatchLine(std::string_view line);

}  // namespace tintmill

#endif  // TINTMILL_SHELL_INTERPRETER_H_
