/*
 * Drives a Console with a string as its sink and compares the exact bytes that arrive there, for
 * rows composed in memory and for a terminal's escape sequences. A redirected row reaches the
 * string only at a line end, Flush, Finish or destruction, so tests of what destruction sends
 * close the console in an inner scope before they compare. Two guard classes swap file descriptor
 * 1 and environment variables for the tests of DetectMode and StandardOutput, and their
 * destructors put the process back for the tests that follow.
 */
#include "console/console.h"

#include <fcntl.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <string>

#include "gtest/gtest.h"
#include "tests/support/temp_dir.h"

namespace tintmill {
namespace {

// The fields are terminal, colour and width, in that order.
constexpr ConsoleMode kRedirected{false, false, 80};
constexpr ConsoleMode kColourTerminal{true, true, 80};
constexpr ConsoleMode kPlainTerminal{true, false, 80};

// The sink holds only the pointer, and a console may still write from its destructor, so the
// string has to be declared before the console.
ConsoleSink Into(std::string* out) {
  return [out](std::string_view bytes) { out->append(bytes); };
}

// The "x" puts the number at column 2, so " 42 " with its four characters leaves the cursor at 6.
// The smallest int64_t is a case because its magnitude does not fit the signed type.
TEST(ConsoleTest, NumberFormat) {
  struct Case {
    int64_t n;
    const char* text;
  };
  const Case cases[] = {
      {0, " 0 "},
      {5, " 5 "},
      {42, " 42 "},
      {100, " 100 "},
      {-7, "-7 "},
      {std::numeric_limits<int64_t>::min(), "-9223372036854775808 "},
  };
  for (const Case& c : cases) {
    std::string out;
    Console console(kRedirected, Into(&out));
    console.Write("x");
    console.WriteNumber(c.n);
    EXPECT_EQ(console.CursorColumn(),
              2 + static_cast<int>(std::string(c.text).size()))
        << c.n;
    console.WriteLine("%");
    EXPECT_EQ(out, std::string("x") + c.text + "%\n") << c.n;
  }
}

TEST(ConsoleTest, WritesContinueTheRowAndWriteLineEndsIt) {
  std::string out;
  Console console(kRedirected, Into(&out));
  console.Write("by ");
  console.Write("aka ");
  // Three and four characters from column 1 on.
  EXPECT_EQ(console.CursorColumn(), 8);
  EXPECT_EQ(out, "");  // The row is not out until it ends.
  console.WriteLine("");
  EXPECT_EQ(console.CursorColumn(), 1);
  console.WriteLine("");
  console.Write(std::string(26, '-'));
  EXPECT_EQ(console.CursorColumn(), 27);
  console.Write("...");
  EXPECT_EQ(console.CursorColumn(), 30);
  console.WriteLine("");
  EXPECT_EQ(out, "by aka \n\n" + std::string(26, '-') + "...\n");
}

// The prefix has 28 characters, so each number starts at column 29. " 100 %" fills columns 29 to
// 34 and "done!" only 29 to 33, which leaves the last "%" standing, as on a screen.
TEST(ConsoleTest, RedirectedRowShowsWhatTheScreenWould) {
  std::string out;
  Console console(kRedirected, Into(&out));
  console.Write("  Processing 0A0B0C0D.PKT...");
  int col = console.CursorColumn();
  for (int percent : {0, 42, 100}) {
    ASSERT_TRUE(console.MoveToColumn(col).ok());
    console.WriteNumber(percent);
    console.Write("%");
  }
  ASSERT_TRUE(console.MoveToColumn(col).ok());
  console.Write("done!");
  EXPECT_EQ(console.CursorColumn(), col + 5);
  console.WriteLine("");

  // Moving past the end pads with blanks once something is written there;
  // a move alone leaves nothing behind.
  ASSERT_TRUE(console.MoveToColumn(4).ok());
  console.Write("x");
  // Nothing is written at column 40, so no blanks are added up to it; "ab" then goes over columns
  // 2 and 3, before the "x" at 4.
  ASSERT_TRUE(console.MoveToColumn(40).ok());
  ASSERT_TRUE(console.MoveToColumn(2).ok());
  console.WriteLine("ab");
  EXPECT_EQ(out,
            "  Processing 0A0B0C0D.PKT...done!%\n"
            " abx\n");
}

TEST(ConsoleTest, RedirectedOutputHasNoEscapeSequences) {
  std::string out;
  {
    // Even a mode asking for colour gets none without a terminal.
    Console console(ConsoleMode{false, true, 10}, Into(&out));
    console.SetColour(kBrightWhite);
    console.Write("no width limit here");
    // The text ends at column 19, so 180 blanks fill 20 to 199 and the "!" lands on 200. The width
    // of 10 plays no part without a terminal.
    ASSERT_TRUE(console.MoveToColumn(200).ok());
    console.SetColour(kLightBlue);
    console.Write("!");
    EXPECT_EQ(console.CursorColumn(), 201);
    // The destructor calls Finish again; the comparison after the scope shows that this adds
    // nothing.
    console.Finish();
  }
  EXPECT_EQ(out, "no width limit here" + std::string(180, ' ') + "!");
}

TEST(ConsoleTest, TerminalSendsColourAndCursorSequences) {
  std::string out;
  Console console(kColourTerminal, Into(&out));
  console.SetColour(kBrightWhite);
  console.Write("ab");
  ASSERT_TRUE(console.MoveToColumn(1).ok());
  console.SetColour(kBrightWhite);  // Already current: nothing to send.
  console.SetColour(kLightBlue);
  console.WriteLine("c");
  console.Finish();
  EXPECT_EQ(out, "\x1b[97;40mab\x1b[1G\x1b[94;40mc\n\x1b[0m");
  out.clear();
  console.Finish();  // Already in the default attributes.
  EXPECT_EQ(out, "");
}

TEST(ConsoleTest, PcPaletteMapsToAnsiForegrounds) {
  // Written out in full instead of computed, so that a slip in the console's own table shows:
  // blue, 1, is 34 and red, 4, is 31, with 60 more for the bright half.
  const int ansi[16] = {30, 34, 32, 36, 31, 35, 33, 37,
                        90, 94, 92, 96, 91, 95, 93, 97};
  for (int i = 0; i < 16; ++i) {
    std::string out;
    Console console(kColourTerminal, Into(&out));
    console.SetColour(ColourIndex(i));
    // Compared while the console lives, since its destructor appends the reset sequence.
    EXPECT_EQ(out, "\x1b[" + std::to_string(ansi[i]) + ";40m") << i;
  }
}

TEST(ConsoleTest, NoColourTerminalStillMovesTheCursor) {
  std::string out;
  {
    Console console(kPlainTerminal, Into(&out));
    // Dropped without colour, so no reset sequence follows at the end either.
    console.SetColour(kLightRed);
    console.Write("abc");
    ASSERT_TRUE(console.MoveToColumn(2).ok());
    console.WriteLine("X");
  }
  EXPECT_EQ(out, "abc\x1b[2GX\n");
}

TEST(ConsoleTest, TerminalWrapsAfterTheLastColumn) {
  std::string out;
  Console console(ConsoleMode{true, false, 10}, Into(&out));
  console.Write("12345678");
  // Eight characters leave room for two, so "ab" fills the row, the wrap goes out and "c" takes
  // column 1.
  console.Write("abc");
  EXPECT_EQ(console.CursorColumn(), 2);
  console.WriteLine("");
  // A row filled to the last column leaves the cursor on the next row, so
  // the line end that follows makes an empty row.
  console.Write("0123456789");
  EXPECT_EQ(console.CursorColumn(), 1);
  console.WriteLine(std::string(25, 'z'));
  EXPECT_EQ(console.CursorColumn(), 1);
  EXPECT_EQ(out,
            "12345678ab\r\nc\n"
            "0123456789\r\n"
            "zzzzzzzzzz\r\nzzzzzzzzzz\r\nzzzzz\n");
}

TEST(ConsoleTest, ColumnOutsideTheRowIsIllegal) {
  struct Case {
    ConsoleMode mode;
    int col;
    bool ok;
  };
  const Case cases[] = {
      {kColourTerminal, 0, false},  {kColourTerminal, -1, false},
      {kColourTerminal, 81, false}, {kColourTerminal, 80, true},
      {kColourTerminal, 1, true},   {kRedirected, 0, false},
      {kRedirected, 500, true},
  };
  for (const Case& c : cases) {
    std::string out;
    Console console(c.mode, Into(&out));
    // Leaves the cursor at 4, a column no case asks for, so a refused move that still changed it
    // would be noticed.
    console.Write("abc");
    Status s = console.MoveToColumn(c.col);
    EXPECT_EQ(s.ok(), c.ok) << c.col;
    if (c.ok) {
      EXPECT_EQ(console.CursorColumn(), c.col);
      continue;
    }
    EXPECT_EQ(s.kind(), ErrorKind::kIllegalFunctionCall);
    EXPECT_EQ(s.place(), "MoveToColumn " + std::to_string(c.col));
    EXPECT_EQ(console.CursorColumn(), 4);  // The cursor stays.
  }
}

// Lines written ahead, while the row before them is not ended yet, and
// joined once it is, come out byte for byte as if written in order: in
// every mode, with a part row and a moved cursor left at the join.
TEST(ConsoleTest, LinesWrittenAheadJoinAsIfWrittenInOrder) {
  auto before = [](Console& c) {
    c.SetColour(kLightBlue);
    c.Write("Repacking IN\\1.MO0");
    c.SetColour(kBrightWhite);
    c.Write("...");
  };
  // Ends in the colour that Ahead is given below; the two have to agree.
  auto end_before = [](Console& c) {
    c.SetColour(kLightBlue);
    c.WriteLine("done!");
    c.WriteLine("");
    c.SetColour(kLightGrey);
  };
  auto next = [](Console& c) {
    c.SetColour(kLightBlue);
    c.Write("Unpacking IN\\2.TU0");
    c.SetColour(kBrightWhite);
    c.Write("...");
    c.SetColour(kLightBlue);
    c.WriteLine("done!");
    c.Write("  Processing 2.PKT...");
    // The text before ends at column 21, so a redirected row needs blanks up to 27. The number is
    // left in an open row for the join to hand over.
    ASSERT_TRUE(c.MoveToColumn(28).ok());
    c.WriteNumber(50);
  };
  auto after = [](Console& c) {
    // " 100 " has to cover the " 50 " written before the join, which in a redirected row works
    // only if Join passes on the composed row and its column.
    ASSERT_TRUE(c.MoveToColumn(28).ok());
    c.WriteNumber(100);
    c.WriteLine("");
    c.SetColour(kLightGrey);
    c.Write("Repacking IN\\2.TU0...");
  };
  for (const ConsoleMode& mode : {kRedirected, kColourTerminal,
                                  kPlainTerminal}) {
    // 0 is redirected, 1 the plain terminal and 3 the colour terminal.
    SCOPED_TRACE(mode.terminal + 2 * mode.colour);
    std::string in_order;
    {
      Console c(mode, Into(&in_order));
      before(c);
      end_before(c);
      next(c);
      after(c);
    }
    std::string joined;
    {
      Console c(mode, Into(&joined));
      before(c);
      // Made while the row of `c` is still open. With kLightBlue here, the first SetColour in
      // `next` would be taken as already current and its sequence would be missing.
      std::unique_ptr<Console> ahead = c.Ahead(kLightGrey);
      next(*ahead);
      EXPECT_EQ(joined.find("Unpacking"), std::string::npos);
      // Has to come before Join, which ends no row itself and takes over the column of `ahead`.
      end_before(c);
      c.Join(*ahead);
      // " 50 " fills columns 28 to 31.
      EXPECT_EQ(c.CursorColumn(), 32);
      after(c);
    }
    EXPECT_EQ(joined, in_order);
  }
}

TEST(ConsoleTest, FlushShowsAPartRowThatCanStillBeContinued) {
  std::string out;
  {
    Console console(kRedirected, Into(&out));
    console.Write("Hit any key");
    // Moves the row's origin past the 11 characters sent, so that the line end later sends only "
    // now" and not the whole row again.
    console.Flush();
    EXPECT_EQ(out, "Hit any key");
    console.Write(" now");
    console.WriteLine("");
    console.Write("left over");
  }  // The destructor sends the unfinished row.
  EXPECT_EQ(out, "Hit any key now\nleft over");
}

// Points the standard output somewhere else for the life of the object.
class StdoutTo {
 public:
  // The caller keeps `fd` and closes it. Text that stdio still buffers is flushed first, or it
  // would end up in the new target.
  explicit StdoutTo(int fd) {
    std::fflush(stdout);
    // This duplicate keeps the original output open once dup2 replaces descriptor 1.
    saved_ = dup(STDOUT_FILENO);
    dup2(fd, STDOUT_FILENO);
  }
  ~StdoutTo() {
    std::fflush(stdout);
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
  }

 private:
  int saved_;
};

// Sets or clears an environment variable for the life of the object.
class EnvVar {
 public:
  EnvVar(const char* name, const char* value) : name_(name) {
    const char* old = std::getenv(name);
    had_ = old != nullptr;
    // Copied, because setenv and unsetenv may invalidate what getenv returned. `had_` tells an
    // unset variable from an empty one.
    if (had_) old_ = old;
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~EnvVar() {
    if (had_) {
      setenv(name_, old_.c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  // Not copied, so the name has to outlive the object; the callers pass literals.
  const char* name_;
  bool had_;
  std::string old_;
};

TEST(ConsoleTest, StandardOutputWritesToFileDescriptorOne) {
  TempDir dir;
  std::string path = dir.Join("out.txt");
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  {
    StdoutTo redirect(fd);
    // Declared after `redirect` and so destroyed before it, while descriptor 1 is still the file.
    // DetectMode sees the file too, which is why the colour leaves no trace in the output.
    Console console(Console::DetectMode(), Console::StandardOutput());
    console.SetColour(kLightBlue);
    console.Write("Repacking ");
    console.WriteLine("...");
  }
  close(fd);
  EXPECT_EQ(ReadFileOrDie(path), "Repacking ...\n");
}

TEST(ConsoleTest, DetectModeReadsTheTerminal) {
  int master = -1;
  int slave = -1;
  if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
    GTEST_SKIP() << "no pseudo-terminal here";
  }
  struct Case {
    const char* term;
    const char* no_colour;
    unsigned short ws_col;
    ConsoleMode expected;
  };
  const Case cases[] = {
      {"xterm", nullptr, 132, {true, true, 132}},
      {"xterm", "", 0, {true, true, 80}},  // An empty NO_COLOR is unset.
      {"xterm", "1", 100, {true, false, 100}},
      {nullptr, nullptr, 90, {true, true, 90}},
      {"dumb", nullptr, 100, {false, false, 80}},
  };
  for (const Case& c : cases) {
    struct winsize size = {};
    // A terminal that reports 0 columns gets the default width of 80, and so does a dumb one,
    // whose reported 100 is not asked for.
    size.ws_col = c.ws_col;
    size.ws_row = 24;
    ASSERT_EQ(ioctl(slave, TIOCSWINSZ, &size), 0);
    EnvVar term("TERM", c.term);
    EnvVar no_colour("NO_COLOR", c.no_colour);
    // Declared outside the redirection, so that the checks run after it and their failure messages
    // do not go to the pseudo-terminal.
    ConsoleMode mode;
    {
      StdoutTo redirect(slave);
      mode = Console::DetectMode();
    }
    const char* shown = c.term ? c.term : "(unset)";
    EXPECT_EQ(mode.terminal, c.expected.terminal) << shown;
    EXPECT_EQ(mode.colour, c.expected.colour) << shown;
    EXPECT_EQ(mode.width, c.expected.width) << shown;
  }
  close(slave);
  close(master);

  // A pipe is no terminal, whatever TERM says.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // With a TERM that allows a terminal, only the pipe can turn it off. NO_COLOR can stay as the
  // host has it, since colour needs a terminal first.
  EnvVar term("TERM", "xterm");
  ConsoleMode mode;
  {
    StdoutTo redirect(fds[1]);
    mode = Console::DetectMode();
  }
  close(fds[0]);
  close(fds[1]);
  EXPECT_FALSE(mode.terminal);
  EXPECT_FALSE(mode.colour);
}

}  // namespace
}  // namespace tintmill
