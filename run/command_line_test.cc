#include "run/command_line.h"

#include <optional>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace tintmill {
namespace {

TEST(CommandLineTest, InboundPathFromTheArguments) {
  struct Case {
    std::vector<const char*> words;  // argv[1..]
    std::optional<std::string> path;
  };
  const Case cases[] = {
      {{"c:\\fd\\inbound"}, "C:\\FD\\INBOUND\\"},
      {{"C:\\FD\\IN\\"}, "C:\\FD\\IN\\"},
      {{"   c:\\fd\\inbound"}, "C:\\FD\\INBOUND\\"},
      {{"C:\\IN "}, "C:\\IN \\"},
      {{"a:"}, "A:\\"},
      {{"c:\\in", "extra"}, "C:\\IN EXTRA\\"},
      {{"\tc:\\in"}, "\tC:\\IN\\"},
      // Bytes beyond ASCII are code-page letters and stay as they are.
      {{"c:\\m\x84il"}, "C:\\M\x84IL\\"},
      {{}, std::nullopt},
      {{"   "}, std::nullopt},
      {{" ", ""}, std::nullopt},
  };
  for (const Case& c : cases) {
    std::vector<const char*> argv = {"tintmill"};
    argv.insert(argv.end(), c.words.begin(), c.words.end());
    std::string tail =
        CommandTail(static_cast<int>(argv.size()), argv.data());
    std::optional<InboundPath> path = FormInboundPath(tail);
    ASSERT_EQ(path.has_value(), c.path.has_value()) << "tail: " << tail;
    if (path) {
      EXPECT_EQ(path->text, *c.path) << "tail: " << tail;
    }
  }
}

}  // namespace
}  // namespace tintmill
