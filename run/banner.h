#ifndef TINTMILL_RUN_BANNER_H_
#define TINTMILL_RUN_BANNER_H_

#include "console/console.h"

namespace tintmill {

// The program's name and version, as the banner and --version show them.
inline constexpr char kVersionLine[] = "TINTMILL v2.0";

// An empty line, the program's name and credit in bright white and light
// blue, and another empty line; leaves the console bright white.
void WriteBanner(Console& console);

// The usage line in light grey, for a run without an argument.
void WriteSyntax(Console& console);

// For --help: the usage line and where the manual is, in light grey.
void WriteHelp(Console& console);

// For --version: the program's name and version in light grey.
void WriteVersion(Console& console);

}  // namespace tintmill

#endif  // TINTMILL_RUN_BANNER_H_
