#include "run/command_line.h"

#include "util/ascii.h"

namespace tintmill {
namespace {

constexpr char kBlank = ' ';
constexpr char kPathSeparator = '\\';
// As the argument text has them: upper-cased.
constexpr char kHelpLong[] = "--HELP";
constexpr char kHelpShort[] = "-H";
constexpr char kVersion[] = "--VERSION";

}  // namespace

std::string CommandTail(int argc, const char* const* argv) {
  std::string tail;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) tail.push_back(kBlank);
    tail.append(argv[i]);
  }
  return tail;
}

std::string ArgumentText(const std::string& tail) {
  size_t start = tail.find_first_not_of(kBlank);
  if (start == std::string::npos) return std::string();
  // Only ASCII letters: the path is in the PC code page, where a locale's
  // idea of upper case would change other bytes.
  return AsciiUpper(std::string_view(tail).substr(start));
}

Request RequestOf(const std::string& tail) {
  const std::string text = ArgumentText(tail);
  if (text == kHelpLong || text == kHelpShort) return Request::kHelp;
  if (text == kVersion) return Request::kVersion;
  return Request::kRun;
}

std::optional<InboundPath> FormInboundPath(const std::string& tail) {
  std::string text = ArgumentText(tail);
  if (text.empty()) return std::nullopt;
  if (text.back() != kPathSeparator) text.push_back(kPathSeparator);
  return InboundPath{std::move(text)};
}

}  // namespace tintmill
