/*
 * Checks the lines that ListFile gives back from a FakeEnv's "packet.lst", for different line ends
 * and for reads that cut lines apart.
 */
#include "scripts/list_file.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/fake_env.h"

namespace tintmill {
namespace {

std::vector<std::string> ReadLines(FakeEnv& env) {
  ListFile list;
  EXPECT_TRUE(list.Open(env, "packet.lst").ok());
  std::vector<std::string> lines;
  for (;;) {
    std::string line;
    bool more = false;
    EXPECT_TRUE(list.NextLine(&line, &more).ok());
    // The end shows only in `more`: an empty line is a valid result, as the case with two leading
    // CR LF pairs needs.
    if (!more) return lines;
    lines.push_back(line);
  }
}

TEST(ListFileTest, LinesWithoutTheirEnds) {
  const struct {
    std::string bytes;
    std::vector<std::string> lines;
  } kCases[] = {
      {"", {}},
      {"A.MO0\r\nB.TU1\r\n", {"A.MO0", "B.TU1"}},
      {"A.MO0\nB.TU1\n", {"A.MO0", "B.TU1"}},
      {"A.MO0\r\nB.TU1", {"A.MO0", "B.TU1"}},
      {"\r\n\r\nX\r\n", {"", "", "X"}},
      // Blanks and a lone CR belong to the line: "nopackets " is no sentinel.
      {"nopackets \r\n", {"nopackets "}},
      {"a\rb\n", {"a\rb"}},
  };
  for (const auto& c : kCases) {
    FakeEnv env;
    env.SetFile("packet.lst", c.bytes);
    EXPECT_EQ(ReadLines(env), c.lines) << c.bytes;
  }
}

TEST(ListFileTest, LinesAcrossShortReads) {
  FakeEnv env;
  std::string bytes;
  std::vector<std::string> expected;
  for (int i = 0; i < 2000; ++i) {
    expected.push_back("0000" + std::to_string(i) + ".MO0");
    bytes += expected.back() + "\r\n";
  }
  env.SetFile("packet.lst", bytes);
  // The shortest line takes 11 bytes with its CR LF, so no line fits in one read of 7. Cuts also
  // fall inside a line end: the second line's CR is byte 20 and its LF byte 21, where the fourth
  // read starts.
  env.SetMaxReadSize(7);
  EXPECT_EQ(ReadLines(env), expected);
}

}  // namespace
}  // namespace tintmill
