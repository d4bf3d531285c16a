#include "console/console.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "util/posix_io.h"
#include "util/termination.h"

namespace tintmill {
namespace {

constexpr int kDefaultWidth = 80;
constexpr char kDumbTerminal[] = "dumb";
constexpr char kTermVariable[] = "TERM";
constexpr char kNoColourVariable[] = "NO_COLOR";

// ANSI foreground codes in PC palette order: the PC puts blue at 1 and red
// at 4, ANSI the other way round. The bright half is the same order + 60.
constexpr int kAnsiForeground[8] = {30, 34, 32, 36, 31, 35, 33, 37};
constexpr int kAnsiBrightOffset = 60;
constexpr char kBlackBackground[] = ";40m";
constexpr char kEscapeIntro[] = "\x1b[";
constexpr char kCursorColumnFinal = 'G';
constexpr char kResetAttributes[] = "\x1b[0m";
// A row that fills the last column continues on the next one. The carriage
// return first cancels the pending wrap that ANSI terminals hold back, so
// the terminal's cursor agrees with the model.
constexpr char kWrap[] = "\r\n";
constexpr char kLineEnd = '\n';
constexpr char kMoveToColumnPlace[] = "MoveToColumn ";

constexpr int kNoColour = -1;
constexpr size_t kInitialRowCapacity = 256;

// Set while the terminal shows a colour of ours, for a signal that ends the
// run before Finish does.
std::atomic<bool> colours_on_terminal{false};

void ResetColoursOnSignal() {
  if (colours_on_terminal.load()) {
    (void)!write(STDOUT_FILENO, kResetAttributes,
                 sizeof kResetAttributes - 1);
  }
}

// The row of the console that KeepRowForSignals named, for the hook below.
std::atomic<const std::string*> row_on_signal{nullptr};

void WriteRowOnSignal() {
  const std::string* row = row_on_signal.load();
  if (row == nullptr || row->empty()) return;
  (void)!write(STDOUT_FILENO, row->data(), row->size());
  (void)!write(STDOUT_FILENO, "\n", 1);
}

// Decimal digits of `value` written backwards ending at `end`; returns the
// first character.
char* FormatDecimal(uint64_t value, char* end) {
  do {
    *--end = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  return end;
}

}  // namespace

struct Console::Rep {
  ConsoleMode mode;
  ConsoleSink sink;
  // 1-based column of the next character.
  int column = 1;
  // Terminal: the bytes of one operation, sent with one sink call.
  std::string out;
  // Redirected: the current row from column origin + 1 on. Flush sends what
  // is composed and moves the origin, so that a prompt shows before a wait.
  std::string row;
  size_t origin = 0;
  int colour = kNoColour;
  bool colours_sent = false;
  // A console ahead of the real one: it keeps its bytes here, and leaves
  // what the terminal shows to the real one.
  bool ahead = false;
  std::string kept;
  // Terminal: the row is kept on one screen row until it ends, by cutting
  // what would fill the last column, where it would wrap.
  bool one_row = false;

  // Terminal, on a row kept on one: the part of `text` that leaves `room`
  // columns free before the last.
  std::string_view CutToRow(std::string_view text, int room) const {
    const int fits = std::max(0, mode.width - room - column);
    return text.substr(0, std::min(text.size(), static_cast<size_t>(fits)));
  }

  // Terminal: `text` at the cursor, wrapping at the width, into `out`.
  void ComposeWrapped(std::string_view text) {
    while (!text.empty()) {
      size_t room = static_cast<size_t>(mode.width - column + 1);
      if (text.size() < room) {
        out.append(text.data(), text.size());
        column += static_cast<int>(text.size());
        return;
      }
      out.append(text.data(), room);
      out.append(kWrap);
      column = 1;
      text.remove_prefix(room);
    }
  }

  // Redirected: `text` laid over the row at the cursor, as a screen would.
  void Compose(std::string_view text) {
    size_t at = static_cast<size_t>(column - 1);
    column += static_cast<int>(text.size());
    if (at < origin) {
      // Columns already sent cannot be taken back.
      size_t gone = std::min(origin - at, text.size());
      text.remove_prefix(gone);
      at += gone;
    }
    size_t rel = at - origin;
    if (rel > row.size()) row.resize(rel, ' ');
    size_t over = std::min(text.size(), row.size() - rel);
    if (over != 0) std::memcpy(&row[rel], text.data(), over);
    row.append(text.data() + over, text.size() - over);
  }

  void EndRow() {
    row.push_back(kLineEnd);
    sink(row);
    row.clear();
    origin = 0;
    column = 1;
  }
};

Console::Console(ConsoleMode mode, ConsoleSink sink) : rep_(new Rep) {
  if (mode.width < 1) mode.width = kDefaultWidth;
  // Colour sequences only make sense where cursor sequences do.
  if (!mode.terminal) mode.colour = false;
  rep_->mode = mode;
  rep_->sink = std::move(sink);
  if (mode.colour) AddTerminationHook(ResetColoursOnSignal);
  rep_->out.reserve(kInitialRowCapacity);
  rep_->row.reserve(kInitialRowCapacity);
}

Console::~Console() {
  if (!rep_->ahead) Finish();
  const std::string* mine = &rep_->row;
  row_on_signal.compare_exchange_strong(mine, nullptr);
  delete rep_;
}

void Console::KeepRowForSignals() {
  if (rep_->mode.terminal) return;
  row_on_signal.store(&rep_->row);
  AddTerminationHook(WriteRowOnSignal);
}

void Console::SetColour(ColourIndex fg) {
  Rep& r = *rep_;
  if (!r.mode.colour) return;
  int index = fg.value() & 15;
  if (index == r.colour) return;
  int code = kAnsiForeground[index & 7] + (index >= 8 ? kAnsiBrightOffset : 0);
  char buf[16];
  char* end = buf + sizeof(buf);
  size_t tail = sizeof(kBlackBackground) - 1;
  char* p = end - tail;
  std::memcpy(p, kBlackBackground, tail);
  p = FormatDecimal(static_cast<uint64_t>(code), p);
  size_t intro = sizeof(kEscapeIntro) - 1;
  p -= intro;
  std::memcpy(p, kEscapeIntro, intro);
  if (!r.ahead) colours_on_terminal.store(true);
  r.sink(std::string_view(p, static_cast<size_t>(end - p)));
  r.colour = index;
  r.colours_sent = true;
}

void Console::Write(std::string_view text) {
  Rep& r = *rep_;
  if (!r.mode.terminal) {
    r.Compose(text);
    return;
  }
  if (r.one_row) text = r.CutToRow(text, 0);
  if (text.size() < static_cast<size_t>(r.mode.width - r.column + 1)) {
    r.column += static_cast<int>(text.size());
    if (!text.empty()) r.sink(text);
    return;
  }
  r.out.clear();
  r.ComposeWrapped(text);
  r.sink(r.out);
}

void Console::WriteLine(std::string_view text) {
  Rep& r = *rep_;
  if (!r.mode.terminal) {
    r.Compose(text);
    r.EndRow();
    return;
  }
  if (r.one_row) text = r.CutToRow(text, 0);
  r.one_row = false;
  r.out.clear();
  r.ComposeWrapped(text);
  r.out.push_back(kLineEnd);
  r.column = 1;
  r.sink(r.out);
}

void Console::WriteOnOneRow(std::string_view text, int room) {
  Rep& r = *rep_;
  if (r.mode.terminal) {
    r.one_row = true;
    text = r.CutToRow(text, std::max(0, room));
  }
  Write(text);
}

int Console::CursorColumn() const { return rep_->column; }

Status Console::MoveToColumn(int col) {
  Rep& r = *rep_;
  if (col < 1 || (r.mode.terminal && col > r.mode.width)) {
    return Status::Error(ErrorKind::kIllegalFunctionCall,
                         kMoveToColumnPlace + std::to_string(col));
  }
  r.column = col;
  if (r.mode.terminal) {
    char buf[24];
    char* end = buf + sizeof(buf);
    *--end = kCursorColumnFinal;
    char* p = FormatDecimal(static_cast<uint64_t>(col), end);
    size_t intro = sizeof(kEscapeIntro) - 1;
    p -= intro;
    std::memcpy(p, kEscapeIntro, intro);
    r.sink(std::string_view(p, static_cast<size_t>(buf + sizeof(buf) - p)));
  }
  return Status::Ok();
}

void Console::WriteNumber(int64_t n) {
  char buf[24];
  char* end = buf + sizeof(buf);
  *--end = ' ';
  // Negated in unsigned arithmetic, so that the most negative value works.
  uint64_t magnitude =
      n < 0 ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  char* p = FormatDecimal(magnitude, end);
  *--p = n < 0 ? '-' : ' ';
  Write(std::string_view(p, static_cast<size_t>(buf + sizeof(buf) - p)));
}

void Console::Flush() {
  Rep& r = *rep_;
  if (r.row.empty()) return;
  r.sink(r.row);
  r.origin += r.row.size();
  r.row.clear();
}

std::unique_ptr<Console> Console::Ahead(ColourIndex colour) const {
  const Rep& r = *rep_;
  const ConsoleMode mode = r.mode;
  // Made without colour, so that it sets up nothing for signals: the real
  // console has done that.
  ConsoleMode plain = mode;
  plain.colour = false;
  auto ahead = std::make_unique<Console>(plain, nullptr);
  Rep& a = *ahead->rep_;
  a.mode = mode;
  a.ahead = true;
  a.sink = [&a](std::string_view bytes) { a.kept.append(bytes); };
  if (mode.colour) a.colour = colour.value() & 15;
  return ahead;
}

void Console::Join(Console& ahead) {
  Rep& r = *rep_;
  Rep& a = *ahead.rep_;
  if (!a.kept.empty()) r.sink(a.kept);
  a.kept.clear();
  r.column = a.column;
  r.row.swap(a.row);
  a.row.clear();
  r.origin = a.origin;
  r.one_row = a.one_row;
  a.one_row = false;
  r.colour = a.colour;
  if (a.colours_sent) {
    r.colours_sent = true;
    colours_on_terminal.store(true);
  }
  a.colours_sent = false;
  a.column = 1;
  a.origin = 0;
}

void Console::Finish() {
  Rep& r = *rep_;
  Flush();
  if (r.colours_sent) {
    r.sink(kResetAttributes);
    colours_on_terminal.store(false);
    r.colours_sent = false;
    r.colour = kNoColour;
  }
}

ConsoleMode Console::DetectMode() {
  ConsoleMode mode;
  const char* term = std::getenv(kTermVariable);
  bool dumb = term != nullptr && std::strcmp(term, kDumbTerminal) == 0;
  mode.terminal = isatty(STDOUT_FILENO) == 1 && !dumb;
  const char* no_colour = std::getenv(kNoColourVariable);
  mode.colour =
      mode.terminal && (no_colour == nullptr || no_colour[0] == '\0');
  mode.width = kDefaultWidth;
  struct winsize size;
  if (mode.terminal && ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 &&
      size.ws_col > 0) {
    mode.width = size.ws_col;
  }
  return mode;
}

ConsoleSink Console::StandardOutput() {
  // Console errors are not looked at: a reader of the output that went away
  // makes the writes fail, once SIGPIPE is ignored (main does that).
  return [](std::string_view bytes) {
    WriteAll(STDOUT_FILENO, bytes.data(), bytes.size());
  };
}

}  // namespace tintmill
