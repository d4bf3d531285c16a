// The interpreter's line parser on any line. Nothing is run: the parser
// touches no file, so a line such as "del /etc/*.*" is only read. What
// comes out must make sense (every piece taken from the line, no target
// empty, no blank or ">" inside a word), account for every byte of the
// line but the blanks, and read back the same when written out again in a
// plain form.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "shell/interpreter.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

using tintmill::BatchCommand;
using tintmill::BatchCondition;
using tintmill::BatchLine;
using tintmill::BatchRedirection;
using tintmill::ParseBatchLine;

// Space and tab are the only blanks. A CR, an LF or a NUL counts as a byte of a word, so CheckLine
// expects it in one of the pieces of a command line.
bool IsBlank(char c) { return c == ' ' || c == '\t'; }

size_t NonBlanks(std::string_view s) {
  size_t n = 0;
  for (char c : s) n += IsBlank(c) ? 0 : 1;
  return n;
}

bool HasAny(std::string_view s, std::string_view chars) {
  return s.find_first_of(chars) != std::string_view::npos;
}

// Whether the non-blank bytes of `part` appear in `whole` in order, from
// `*from` on; `*from` moves past them.
bool InOrder(std::string_view whole, std::string_view part, size_t* from) {
  for (char c : part) {
    if (IsBlank(c)) continue;
    // The earliest match leaves as much of the line as possible for later bytes, so a false result
    // means no in-order reading exists. In "a>b c" the part "a c" matches at 0 and 4 and leaves
    // `*from` at 5.
    const size_t at = whole.find(c, *from);
    if (at == std::string_view::npos) return false;
    *from = at + 1;
  }
  return true;
}

// The level an errorlevel operand stands for: past 1000 it stays there.
int Level(std::string_view digits) {
  long level = 0;
  for (char c : digits) {
    level = level * 10 + (c - '0');
    // Capping at each digit keeps a long operand from overflowing: the value before a step is at
    // most 1000, so it never passes 10009. "99999" runs 9, 99, 999, 1000, 1000. The digits must be
    // checked beforehand, as CheckLine does.
    if (level > 1000) level = 1000;
  }
  return static_cast<int>(level);
}

// The line in a plain form: one blank between words, each command's
// redirections before its word, so that blanks after a target cannot join
// the rest.
std::string Write(const BatchLine& line) {
  std::string text = line.at_sign ? "@" : "";
  for (const BatchCondition& condition : line.conditions) {
    text += "if ";
    if (condition.negate) text += "not ";
    text += condition.kind == BatchCondition::Kind::kExist ? "exist "
                                                           : "errorlevel ";
    text += condition.operand + " ";
  }
  for (size_t i = 0; i < line.pipeline.size(); ++i) {
    const BatchCommand& command = line.pipeline[i];
    if (i > 0) text += "|";
    for (const BatchRedirection& redirection : command.redirections) {
      // The blank ends the target; without it the name that follows would be read as part of it. A
      // command "dir" with rest "/w" and target "out" becomes ">out dir /w".
      text += (redirection.append ? ">>" : ">") + redirection.target + " ";
    }
    text += command.name;
    if (!command.rest.empty()) text += " " + command.rest;
  }
  return text;
}

bool Same(const BatchLine& a, const BatchLine& b) {
  // Equal sizes are settled first, because the loops below index `b` by the counts of `a`.
  if (a.kind != b.kind || a.at_sign != b.at_sign ||
      a.syntax_error != b.syntax_error ||
      a.conditions.size() != b.conditions.size() ||
      a.pipeline.size() != b.pipeline.size()) {
    return false;
  }
  for (size_t i = 0; i < a.conditions.size(); ++i) {
    const BatchCondition& x = a.conditions[i];
    const BatchCondition& y = b.conditions[i];
    // The level is compared for "exist" conditions too, so it has to come out the same on both
    // parses there as well.
    if (x.kind != y.kind || x.negate != y.negate || x.operand != y.operand ||
        x.level != y.level) {
      return false;
    }
  }
  for (size_t i = 0; i < a.pipeline.size(); ++i) {
    const BatchCommand& x = a.pipeline[i];
    const BatchCommand& y = b.pipeline[i];
    if (x.name != y.name || x.rest != y.rest ||
        x.redirections.size() != y.redirections.size()) {
      return false;
    }
    for (size_t k = 0; k < x.redirections.size(); ++k) {
      if (x.redirections[k].append != y.redirections[k].append ||
          x.redirections[k].target != y.redirections[k].target) {
        return false;
      }
    }
  }
  return true;
}

void CheckLine(std::string_view text, const BatchLine& line) {
  const size_t count = NonBlanks(text);
  if (line.kind == BatchLine::Kind::kBlank) {
    // An "@" with nothing but blanks around it still counts as a blank line, and is then its one
    // non-blank byte.
    FUZZ_CHECK(count == (line.at_sign ? 1u : 0u), "a line with words is blank");
  }
  if (line.kind != BatchLine::Kind::kCommands) {
    FUZZ_CHECK(
        line.conditions.empty() && line.pipeline.empty() && !line.syntax_error,
        "a line that runs nothing has commands");
    return;
  }
  // With the next check this leaves two shapes: a syntax error without a pipeline, or a pipeline
  // of at least one command.
  FUZZ_CHECK(!line.syntax_error || line.pipeline.empty(),
             "a syntax error with a pipeline");
  FUZZ_CHECK(line.syntax_error || !line.pipeline.empty(),
             "commands without a pipeline");

  size_t accounted = line.at_sign ? 1 : 0;
  // One position runs through the operands and then through the names and rests, so a condition
  // must lie before the commands. Keywords between them are skipped by InOrder.
  size_t words_from = 0;
  for (const BatchCondition& condition : line.conditions) {
    const bool exist = condition.kind == BatchCondition::Kind::kExist;
    FUZZ_CHECK(!condition.operand.empty(), "a condition without an operand");
    FUZZ_CHECK(!HasAny(condition.operand, " \t"), "a blank in an operand");
    FUZZ_CHECK(text.find(condition.operand) != std::string_view::npos,
               "an operand that is not in the line");
    FUZZ_CHECK(InOrder(text, condition.operand, &words_from),
               "the operands are out of order");
    if (!exist) {
      FUZZ_CHECK(condition.operand.find_first_not_of("0123456789") ==
                     std::string::npos,
                 "an errorlevel that is no number");
      FUZZ_CHECK(condition.level == Level(condition.operand),
                 "an errorlevel of another value");
    }
    // The numbers are the lengths of "if", "not", "exist" and "errorlevel": "if not exist a.txt"
    // gives 2 + 3 + 5 + 5 = 15.
    accounted += 2 + (condition.negate ? 3 : 0) + (exist ? 5 : 10) +
                 condition.operand.size();
  }
  if (line.syntax_error) {
    // The part in error is kept in no field checked here, so the count is only an upper bound, and
    // there is no pipeline to write out again.
    FUZZ_CHECK(accounted <= count, "more words than the line holds");
    return;
  }

  // Targets need a position of their own, since a redirection may stand before its command's name.
  // In ">out dir" the name moves `words_from` to 8, past "out".
  size_t targets_from = 0;
  // The pipeline is not empty here; on an empty one this unsigned subtraction would wrap round.
  accounted += line.pipeline.size() - 1;  // The bars.
  for (size_t i = 0; i < line.pipeline.size(); ++i) {
    const BatchCommand& command = line.pipeline[i];
    const bool last = i + 1 == line.pipeline.size();
    FUZZ_CHECK(!HasAny(command.name, " \t>|"), "a blank, > or | in a name");
    // A command may consist of redirections alone, with both name and rest empty.
    FUZZ_CHECK(!command.name.empty() || command.rest.empty(),
               "a rest without a name");
    FUZZ_CHECK(text.find(command.name) != std::string_view::npos,
               "a name that is not in the line");
    FUZZ_CHECK(!HasAny(command.rest, ">|"), "a > or | in a rest");
    FUZZ_CHECK(command.rest.empty() || !IsBlank(command.rest.front()),
               "a rest that starts with a blank");
    FUZZ_CHECK(last || command.rest.empty() || !IsBlank(command.rest.back()),
               "a command before a bar that ends in a blank");
    // The rest need not be one unbroken piece of the line, as the name must: bytes between its own
    // are skipped, so a redirection may have stood in its middle.
    FUZZ_CHECK(InOrder(text, command.name, &words_from) &&
                   InOrder(text, command.rest, &words_from),
               "the words are out of order");
    accounted += command.name.size() + NonBlanks(command.rest);
    for (const BatchRedirection& redirection : command.redirections) {
      FUZZ_CHECK(!redirection.target.empty(), "an empty redirection target");
      FUZZ_CHECK(!HasAny(redirection.target, " \t>|"),
                 "a blank, > or | in a target");
      FUZZ_CHECK(text.find((redirection.append ? ">>" : ">")) !=
                     std::string_view::npos,
                 "a redirection without its >");
      FUZZ_CHECK(text.find(redirection.target) != std::string_view::npos,
                 "a target that is not in the line");
      FUZZ_CHECK(InOrder(text, redirection.target, &targets_from),
                 "the targets are out of order");
      accounted += (redirection.append ? 2 : 1) + redirection.target.size();
    }
  }
  // A dropped byte makes the sum too small, one used twice too large. "dir /w >>o | x" gives 1 for
  // the bar, 3 + 2 for the words, 2 + 1 for the redirection and 1 for "x": 10 on both sides.
  FUZZ_CHECK(accounted == count, "bytes of the line lost or made up");

  const std::string written = Write(line);
  // The parsed fields are compared, not the texts, as Write changes the blanks and moves the
  // redirections.
  FUZZ_CHECK(Same(ParseBatchLine(written), line),
             "the line written out again reads otherwise");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  CheckLine(text, ParseBatchLine(text));
  return 0;
}
