#ifndef TINTMILL_RUN_BUNDLE_NAMES_H_
#define TINTMILL_RUN_BUNDLE_NAMES_H_

#include <optional>
#include <string>

#include "util/inbound_path.h"

namespace tintmill {

// A bundle waiting for its repack is kept under its name and this suffix:
// no day pattern matches it and no DOS wildcard sees it, yet the sysop can
// tell at a glance what it is.
inline constexpr char kBackupSuffix[] = ".tintmill-backup";

// The first eight characters of the listed name, ".", its last three.
std::string BundleFileName(const std::string& bundle_name);

// The backup's file name for a bundle file name.
std::string BackupName(const std::string& bundle_file_name);

// The bundle file name a backup stands for, when `file_name` is a backup.
std::optional<std::string> BundleOfBackup(const std::string& file_name);

// The full name (inbound path and file name).
std::string InInbound(const InboundPath& inbound, const std::string& name);

// The same bundle name with its last extension character set to `c`.
std::string WithLastCharacter(const std::string& bundle_file_name, char c);

}  // namespace tintmill

#endif  // TINTMILL_RUN_BUNDLE_NAMES_H_
