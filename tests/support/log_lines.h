#ifndef TINTMILL_TESTS_SUPPORT_LOG_LINES_H_
#define TINTMILL_TESTS_SUPPORT_LOG_LINES_H_

#include <string>

namespace tintmill {

// The error output of a run with each log line's date, time and program
// cut off its front, so that tests can say what a line must hold; other
// lines stay as they are.
std::string Unstamped(const std::string& err);

// The same without the start and end lines of a run: what it said of
// causes and of names passed over.
std::string Causes(const std::string& err);

}  // namespace tintmill

#endif  // TINTMILL_TESTS_SUPPORT_LOG_LINES_H_
