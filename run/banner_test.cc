/*
 * Checks the exact bytes that the banner functions send through a Console whose sink appends to a
 * string. With both mode flags set the expected text carries colour escapes; with a default
 * ConsoleMode it has none.
 */
#include "run/banner.h"

#include <string>

#include "gtest/gtest.h"

namespace tintmill {
namespace {

// The sink holds only the pointer, so the string must outlive the console; the tests declare it
// first.
ConsoleSink Into(std::string* out) {
  return [out](std::string_view bytes) { out->append(bytes); };
}

TEST(BannerTest, BannerAndSyntaxInTheirColours) {
  std::string out;
  Console console(ConsoleMode{true, true, 80}, Into(&out));
  WriteBanner(console);
  WriteSyntax(console);
  // The syntax line needs an escape of its own because the banner ends in bright white.
  EXPECT_EQ(out,
            "\n"
            "\x1b[97;40mTINTMILL v2.0 "
            "\x1b[94;40mby "
            "\x1b[97;40mThe TintMill developers "
            "\x1b[94;40maka "
            "\x1b[97;40mTintMill\n"
            "\n"
            "\x1b[37;40mSyntax: TINTMILL <drive:\\path to your INBOUND "
            "directory>\n");
}

TEST(BannerTest, HelpAndVersionInLightGrey) {
  std::string help;
  Console help_console(ConsoleMode{true, true, 80}, Into(&help));
  WriteHelp(help_console);
  // One escape covers both lines, since the colour does not change between them.
  EXPECT_EQ(help,
            "\x1b[37;40mSyntax: TINTMILL <drive:\\path to your INBOUND "
            "directory>\n"
            "See the manual: man tintmill\n");
  std::string version;
  Console version_console(ConsoleMode{true, true, 80}, Into(&version));
  WriteVersion(version_console);
  EXPECT_EQ(version, "\x1b[37;40mTINTMILL v2.0\n");
}

TEST(BannerTest, RedirectedTranscriptIsPlainText) {
  std::string out;
  Console console(ConsoleMode{}, Into(&out));
  WriteBanner(console);
  WriteSyntax(console);
  EXPECT_EQ(out,
            "\n"
            "TINTMILL v2.0 by The TintMill developers aka TintMill\n"
            "\n"
            "Syntax: TINTMILL <drive:\\path to your INBOUND directory>\n");
}

}  // namespace
}  // namespace tintmill
