#include "util/log_line.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <regex>
#include <string>
#include <string_view>

namespace tintmill {
namespace {

using namespace std::string_literals;

TEST(EscapeControlBytesTest, EscapesWhatATerminalCouldTakeForAControl) {
  const struct {
    std::string text;
    std::string escaped;
  } kCases[] = {
      {"", ""},
      {"IN\\00000001.MO0", "IN\\00000001.MO0"},
      {"a\nb", "a\\x0ab"},
      {"\r\t", "\\x0d\\x09"},
      {"\x1b[2J\x1b]0;x\x07", "\\x1b[2J\\x1b]0;x\\x07"},
      {"a\0b"s, "a\\x00b"},
      // The edges of each range.
      {"\x1f\x20", "\\x1f "},
      {"\x7e\x7f\x80", "~\\x7f\\x80"},
      {"\x9f\xa0", "\\x9f\xa0"},
      // The code page's letters above 0x9F are names a sysop may use.
      {"\xe1\xff", "\xe1\xff"},
      // What looks like an escape already is left as it is.
      {"\\x0a", "\\x0a"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.escaped);
    EXPECT_EQ(EscapeControlBytes(c.text), c.escaped);
    EXPECT_EQ(HasControlBytes(c.text), c.text != c.escaped);
  }
}

TEST(LogLineTest, OneLineWhateverTheMessageHolds) {
  const std::string line =
      LogLine(LogLevel::kWarning,
              "passed over: x\n2026-12-25 03:15:01 tintmill[1]: end.MO0, why");
  EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
  const std::string tail =
      "]: warning: passed over: x\\x0a2026-12-25 03:15:01 tintmill[1]: "
      "end.MO0, why\n";
  ASSERT_GE(line.size(), tail.size());
  EXPECT_EQ(line.substr(line.size() - tail.size()), tail);
}

// The journal dates a line and names its process itself, and takes its
// priority from sd-daemon's prefix; it is taken for the error output only
// when JOURNAL_STREAM names that very file, not one a child of the unit
// redirected its error output to.
TEST(LogLineTest, EachLevelInEitherForm) {
  struct stat st;
  ASSERT_EQ(fstat(STDERR_FILENO, &st), 0);
  const std::string own = std::to_string(st.st_dev) + ":" +
                          std::to_string(st.st_ino);
  const std::string other = std::to_string(st.st_dev) + ":" +
                            std::to_string(st.st_ino + 1);
  const std::string trailing = own + "x";
  const struct {
    const char* journal_stream;  // nullptr: unset
    bool journal;
  } kStreams[] = {
      {nullptr, false},
      {own.c_str(), true},
      {other.c_str(), false},
      {"", false},
      {"12:", false},
      {trailing.c_str(), false},
  };
  const struct {
    LogLevel level;
    const char* prefix;
    const char* word;
  } kLevels[] = {
      {LogLevel::kError, "<3>", "error"},
      {LogLevel::kWarning, "<4>", "warning"},
      {LogLevel::kInfo, "<6>", "info"},
  };
  const std::string dated(
      "[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} tintmill\\[" +
      std::to_string(getpid()) + "\\]: ");
  for (const auto& stream : kStreams) {
    SCOPED_TRACE(stream.journal_stream ? stream.journal_stream : "unset");
    if (stream.journal_stream == nullptr) {
      unsetenv("JOURNAL_STREAM");
    } else {
      setenv("JOURNAL_STREAM", stream.journal_stream, 1);
    }
    EXPECT_EQ(ErrorOutputIsJournal(), stream.journal);
    NoteRunStart();
    for (const auto& level : kLevels) {
      const std::string line = LogLine(level.level, "done\n");
      if (stream.journal) {
        EXPECT_EQ(line, std::string(level.prefix) + "done\\x0a\n");
      } else {
        EXPECT_TRUE(std::regex_match(
            line, std::regex(dated + level.word + ": done\\\\x0a\n")))
            << line;
      }
    }
  }
  unsetenv("JOURNAL_STREAM");
  NoteRunStart();
}

}  // namespace
}  // namespace tintmill
