#include "util/log_line.h"

#include <gtest/gtest.h>

#include <algorithm>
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
      LogLine("passed over: x\n2026-12-25 03:15:01 tintmill[1]: end.MO0, why");
  EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
  const std::string tail =
      "]: passed over: x\\x0a2026-12-25 03:15:01 tintmill[1]: end.MO0, why\n";
  ASSERT_GE(line.size(), tail.size());
  EXPECT_EQ(line.substr(line.size() - tail.size()), tail);
}

}  // namespace
}  // namespace tintmill
