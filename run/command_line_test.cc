/*
 * Runs tables of argument words through CommandTail and checks what FormInboundPath and RequestOf
 * make of the joined tail. Since each case goes through the join, blanks between and inside words
 * count as they would in a real run.
 */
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
  // Only leading blanks go, so "C:\IN " keeps its blank in front of the added separator. A second
  // word joins the path after one blank. In the last case a blank and an empty word join to two
  // blanks, which still means no argument.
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
    // CommandTail skips word 0, so the case without words gives an empty tail.
    std::vector<const char*> argv = {"tintmill"};
    argv.insert(argv.end(), c.words.begin(), c.words.end());
    std::string tail =
        CommandTail(static_cast<int>(argv.size()), argv.data());
    std::optional<InboundPath> path = FormInboundPath(tail);
    // This has to end the test on a mismatch: the check below dereferences c.path on the strength
    // of path alone.
    ASSERT_EQ(path.has_value(), c.path.has_value()) << "tail: " << tail;
    if (path) {
      EXPECT_EQ(path->text, *c.path) << "tail: " << tail;
    }
  }
}

TEST(CommandLineTest, OnlyTheWholeArgumentTextAsksForHelpOrVersion) {
  struct Case {
    std::vector<const char*> words;  // argv[1..]
    Request request;
  };
  // A trailing blank stays in the text, so "--help " no longer equals the option and counts as a
  // path.
  const Case cases[] = {
      {{"--help"}, Request::kHelp},
      {{"-h"}, Request::kHelp},
      {{"--HeLp"}, Request::kHelp},
      {{"  -H"}, Request::kHelp},
      {{"", "--help"}, Request::kHelp},  // a blank first word is leading
      {{"--version"}, Request::kVersion},
      {{"--VERSION"}, Request::kVersion},
      {{"./--help"}, Request::kRun},
      {{"--help "}, Request::kRun},
      {{"--help", "in"}, Request::kRun},
      {{"-h", "-h"}, Request::kRun},
      {{"\t--help"}, Request::kRun},  // only blanks lead
      {{"-help"}, Request::kRun},
      {{"--h"}, Request::kRun},
      {{"-V"}, Request::kRun},
      {{"--versions"}, Request::kRun},
      {{}, Request::kRun},
  };
  for (const Case& c : cases) {
    std::vector<const char*> argv = {"tintmill"};
    argv.insert(argv.end(), c.words.begin(), c.words.end());
    std::string tail =
        CommandTail(static_cast<int>(argv.size()), argv.data());
    EXPECT_EQ(RequestOf(tail), c.request) << "tail: " << tail;
  }
}

}  // namespace
}  // namespace tintmill
