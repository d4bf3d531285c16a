#ifndef TINTMILL_RUN_COMMAND_LINE_H_
#define TINTMILL_RUN_COMMAND_LINE_H_

#include <optional>
#include <string>

#include "util/inbound_path.h"

namespace tintmill {

// The arguments joined with single blanks, as a DOS command tail would be.
std::string CommandTail(int argc, const char* const* argv);

// Leading blanks (spaces only) removed, letters a-z upper-cased, everything
// else kept; an empty result means no argument was given.
std::string ArgumentText(const std::string& tail);

// What a command line asks for. The program has no options, but Unix users
// type these; only the whole argument text counts, so "./--help" and
// "--help x" stay paths.
enum class Request { kRun, kHelp, kVersion };
Request RequestOf(const std::string& tail);

// The argument text with a closing "\" unless it has one; nothing when the
// argument text is empty.
std::optional<InboundPath> FormInboundPath(const std::string& tail);

}  // namespace tintmill

#endif  // TINTMILL_RUN_COMMAND_LINE_H_
