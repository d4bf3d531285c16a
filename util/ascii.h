#ifndef TINTMILL_UTIL_ASCII_H_
#define TINTMILL_UTIL_ASCII_H_

#include <string>
#include <string_view>

namespace tintmill {

// Letter case as DOS knows it: ASCII letters only; the code page's other
// letters are bytes like any other.

inline bool IsAsciiLetter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

inline char AsciiUpper(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

inline std::string AsciiUpper(std::string_view s) {
  std::string upper(s);
  for (char& c : upper) c = AsciiUpper(c);
  return upper;
}

inline bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (AsciiUpper(a[i]) != AsciiUpper(b[i])) return false;
  }
  return true;
}

}  // namespace tintmill

#endif  // TINTMILL_UTIL_ASCII_H_
