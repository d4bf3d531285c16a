#ifndef TINTMILL_CONSOLE_CONSOLE_H_
#define TINTMILL_CONSOLE_CONSOLE_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "util/status.h"

namespace tintmill {

// A colour of the PC text palette, 0 black to 15 bright white.
class ColourIndex {
 public:
  constexpr explicit ColourIndex(int value) : value_(value) {}
  constexpr int value() const { return value_; }
  friend constexpr bool operator==(ColourIndex a, ColourIndex b) {
    return a.value_ == b.value_;
  }
  friend constexpr bool operator!=(ColourIndex a, ColourIndex b) {
    return !(a == b);
  }

 private:
  int value_;
};

// The colours the program uses, each with its one role.
inline constexpr ColourIndex kLightGrey{7};
inline constexpr ColourIndex kLightBlue{9};
inline constexpr ColourIndex kLightRed{12};
inline constexpr ColourIndex kBrightWhite{15};

// How the console reaches the user.
struct ConsoleMode {
  // A smart terminal: cursor moves are sent, the width wraps rows. Otherwise
  // (a file, a pipe, TERM=dumb) each row is composed in memory and written
  // as plain text when the line ends.
  bool terminal = false;
  // Colour sequences are sent (a terminal without NO_COLOR).
  bool colour = false;
  // Screen width in columns; only a terminal has one.
  int width = 80;
};

// Where the bytes go: the standard output in the program, a string in tests.
using ConsoleSink = std::function<void(std::string_view)>;

// The program's one text console. It keeps the cursor column itself, since
// the program is its only writer.
class Console {
 public:
  Console(ConsoleMode mode, ConsoleSink sink);
  ~Console();  // Flushes a composed row that has no line end yet.

  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  void SetColour(ColourIndex fg);
  void Write(std::string_view text);
  void WriteLine(std::string_view text);
  // 1-based column at which the next character appears.
  int CursorColumn() const;
  // A column outside the row is an "Illegal function call".
  Status MoveToColumn(int col);
  // Sign (blank or "-"), digits, one blank: 42 is " 42 ".
  void WriteNumber(int64_t n);
  // Writes `text` on a row that a terminal keeps on one screen row, so that
  // cursor moves stay on it however narrow the screen: as much of `text` as
  // leaves `room` columns free before the last, and from here to the end of
  // the row, what would reach the last column is cut. Without a terminal,
  // the same as Write.
  void WriteOnOneRow(std::string_view text, int room);

  // Sends a composed row that has no line end yet, so that a prompt shows
  // before the program waits; the row can still be written on afterwards.
  void Flush();

  // A console that keeps what is written to it, for lines that are to
  // follow this console's once it has ended its row and set `colour`
  // (the next bundle's, while the end of this one is not known yet).
  // It writes as this console would from the start of a row.
  std::unique_ptr<Console> Ahead(ColourIndex colour) const;
  // Sends what `ahead` kept and goes on from where it stands, which must
  // follow on from here: at the start of a row, in the colour it was
  // made for. `ahead` is empty afterwards.
  void Join(Console& ahead);

  // Writes out the composed row and, after colours were used, returns the
  // terminal to its default attributes. Called before the program exits.
  void Finish();

  // From now on a signal that ends the run first writes out the row this
  // console is composing, so that a log shows where the run was. For the
  // console of the standard output, with its output redirected.
  void KeepRowForSignals();

  // Reads the mode from the host: is standard output a terminal, TERM,
  // NO_COLOR, the terminal's width.
  static ConsoleMode DetectMode();
  // A sink writing to the standard output.
  static ConsoleSink StandardOutput();

 private:
  struct Rep;
  Rep* rep_;
};

}  // namespace tintmill

#endif  // TINTMILL_CONSOLE_CONSOLE_H_
