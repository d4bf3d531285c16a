/*
 * Maps between the names of the listing, the bundle file names in the inbound and the names the
 * program gives its own files there. IsBundleFileName sets the one rule of form, and
 * BundleOfOwnName relies on it to turn away a name whose suffix fits but whose front part is no
 * bundle. All of it works on text alone; no file is touched.
 */
#include "run/bundle_names.h"

#include <cstring>

#include "dosfs/dos_name.h"
#include "util/ascii.h"
#include "util/work_files.h"

namespace tintmill {

// A listed "12345678ABCMO1" gives "12345678.MO1"; with three characters or fewer the whole name
// also serves as the extension, so "AB" gives "AB.AB".
std::string BundleFileName(const std::string& bundle_name) {
  std::string last_three = bundle_name.size() > 3
                               ? bundle_name.substr(bundle_name.size() - 3)
                               : bundle_name;
  return bundle_name.substr(0, 8) + "." + last_three;
}

namespace {

// The day tags of the listing's patterns, upper-cased.
constexpr const char* kDayTags[] = {"MO", "TU", "WE", "TH", "FR", "SA", "SU"};
constexpr size_t kBundleNameLength = 12;
constexpr size_t kDotAt = 8;

bool EndsWith(const std::string& s, const char* suffix) {
  const size_t n = std::strlen(suffix);
  return s.size() > n && s.compare(s.size() - n, n, suffix) == 0;
}

}  // namespace

bool IsBundleFileName(const std::string& file_name) {
  if (file_name.size() != kBundleNameLength || file_name[kDotAt] != '.' ||
      !IsDosFileName(file_name)) {
    return false;
  }
  for (const char* tag : kDayTags) {
    if (AsciiUpper(file_name[kDotAt + 1]) == tag[0] &&
        AsciiUpper(file_name[kDotAt + 2]) == tag[1]) {
      return true;
    }
  }
  return false;
}

// `*partial` is set only when a bundle name is returned, so a caller must look at the result
// first.
std::optional<std::string> BundleOfOwnName(const std::string& file_name,
                                           bool* partial) {
  for (const char* suffix : {kBackupSuffix, kPartialArchiveMarker}) {
    if (!EndsWith(file_name, suffix)) continue;
    std::string bundle = file_name.substr(0, file_name.size() - std::strlen(suffix));
    if (!IsBundleFileName(bundle)) return std::nullopt;
    *partial = suffix == kPartialArchiveMarker;
    return bundle;
  }
  return std::nullopt;
}

std::string BackupName(const std::string& bundle_file_name) {
  return bundle_file_name + kBackupSuffix;
}

std::string InInbound(const InboundPath& inbound, const std::string& name) {
  return inbound.text + name;
}

std::string WithLastCharacter(const std::string& bundle_file_name, char c) {
  std::string name = bundle_file_name;
  if (!name.empty()) name.back() = c;
  return name;
}

}  // namespace tintmill
