/*
 * Walks a run's error output line by line, cuts the stamp off each line that has one, and lets a
 * predicate decide from the remaining text whether the line stays.
 */
#include "tests/support/log_lines.h"

#include <regex>

namespace tintmill {
namespace {

const std::regex& Stamp() {
  static const std::regex stamp(
      "^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "
      "tintmill\\[[0-9]+\\]: (error|warning|info): ");
  return stamp;
}

template <typename Keep>
std::string EachLine(const std::string& err, Keep keep) {
  std::string out;
  size_t at = 0;
  while (at < err.size()) {
    size_t end = err.find('\n', at);
    // The newline stays with its line, and a last line without one still counts: "a\nb" gives
    // "a\n" and "b".
    end = end == std::string::npos ? err.size() : end + 1;
    std::string line = err.substr(at, end - at);
    at = end;
    std::smatch m;
    if (std::regex_search(line, m, Stamp())) line = line.substr(m.length(0));
    if (keep(line)) out += line;
  }
  return out;
}

}  // namespace

std::string Unstamped(const std::string& err) {
  return EachLine(err, [](const std::string&) { return true; });
}

std::string Causes(const std::string& err) {
  return EachLine(err, [](const std::string& line) {
    // rfind from position 0 can match only a prefix, so a line with "end: " further in is kept.
    return line.rfind("start: ", 0) != 0 && line.rfind("end: ", 0) != 0;
  });
}

}  // namespace tintmill
