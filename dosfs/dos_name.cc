#include "dosfs/dos_name.h"

#include <algorithm>

#include "util/ascii.h"

namespace tintmill {
namespace {

constexpr size_t kMaxBase = 8;
constexpr size_t kMaxExtension = 3;
constexpr char kIllegalChars[] = " \"*+,/:;<=>?[\\]|";
// What a character a DOS name cannot hold becomes when a member is unpacked,
// and the whole name when nothing usable is left of it.
constexpr char kReplacementChar = '_';

bool IsLegalChar(char c) {
  const unsigned char u = static_cast<unsigned char>(c);
  if (u < 0x20 || u == 0x7F) return false;
  for (const char* p = kIllegalChars; *p != '\0'; ++p) {
    if (c == *p) return false;
  }
  return true;
}

bool IsLegalPart(std::string_view part, size_t max) {
  if (part.empty() || part.size() > max) return false;
  return std::all_of(part.begin(), part.end(), IsLegalChar);
}

// Splits a name where DOS does, at its first dot; without a dot the
// extension is empty.
void SplitAtFirstDot(std::string_view name, std::string_view* base,
                     std::string_view* extension) {
  const size_t dot = name.find('.');
  if (dot == std::string_view::npos) {
    *base = name;
    *extension = std::string_view();
  } else {
    *base = name.substr(0, dot);
    *extension = name.substr(dot + 1);
  }
}

// One part of a wildcard against the same part of a name: "*" takes the
// rest of the part, "?" one character, or nothing once the name's part has
// ended (as the blank padding of a DOS directory entry would match it).
bool MatchesPart(std::string_view pattern, std::string_view name) {
  size_t j = 0;
  for (size_t i = 0; i < pattern.size(); ++i) {
    const char p = pattern[i];
    if (p == '*') return true;
    if (p == '?') {
      if (j < name.size()) ++j;
      continue;
    }
    if (j >= name.size() || AsciiUpper(p) != AsciiUpper(name[j])) {
      return false;
    }
    ++j;
  }
  return j == name.size();
}

std::string SanitizedPart(std::string_view part, size_t max) {
  std::string out(part.substr(0, max));
  for (char& c : out) {
    if (c == '.' || !IsLegalChar(c)) c = kReplacementChar;
  }
  return out;
}

}  // namespace

bool IsDosFileName(std::string_view name) {
  std::string_view base;
  std::string_view extension;
  SplitAtFirstDot(name, &base, &extension);
  if (!IsLegalPart(base, kMaxBase)) return false;
  if (base.size() == name.size()) return true;  // No dot at all.
  // A second dot lands in the extension and fails there.
  return extension.find('.') == std::string_view::npos &&
         IsLegalPart(extension, kMaxExtension);
}

bool MatchesWildcard(std::string_view pattern, std::string_view name) {
  return DosWildcard(pattern).Matches(SplitDosName(name));
}

SplitDosName::SplitDosName(std::string_view name) {
  SplitAtFirstDot(name, &base, &extension);
}

DosWildcard::DosWildcard(std::string_view pattern) {
  const SplitDosName split(pattern);
  base_.assign(split.base);
  extension_.assign(split.extension);
}

bool DosWildcard::Matches(const SplitDosName& name) const {
  return MatchesPart(base_, name.base) &&
         MatchesPart(extension_, name.extension);
}

std::string UnpackedName(std::string_view stored_name) {
  size_t start = stored_name.size();
  while (start > 0 && !IsDosSeparator(stored_name[start - 1])) --start;
  std::string_view last = stored_name.substr(start);
  // "name." stores no extension; dropping trailing dots also turns "." and
  // ".." into nothing, which gets the replacement below.
  while (!last.empty() && last.back() == '.') last.remove_suffix(1);

  // The last dot starts the extension, so "a.b.c" keeps its "c"; a name
  // whose only dot leads (".profile") has none.
  const size_t dot = last.rfind('.');
  std::string_view base = last;
  std::string_view extension;
  if (dot != std::string_view::npos && dot > 0) {
    base = last.substr(0, dot);
    extension = last.substr(dot + 1);
  }
  std::string name = SanitizedPart(base, kMaxBase);
  if (name.empty()) name.assign(1, kReplacementChar);
  if (!extension.empty()) {
    name += '.';
    name += SanitizedPart(extension, kMaxExtension);
  }
  return name;
}

}  // namespace tintmill
