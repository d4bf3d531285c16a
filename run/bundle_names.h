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

// Whether `file_name` is a name a bundle of the listing can have in the
// inbound: eight characters, a dot and three, the extension starting with
// a day tag, and nothing a DOS name cannot hold (so no separator). Only
// such a bundle is ever unpacked, and so only its backup or partial
// archive is ever made.
bool IsBundleFileName(const std::string& file_name);

// The bundle file name that one of this program's own names in the inbound
// stands for: a bundle file name followed by exactly the backup suffix, or
// the partial archive's marker (`*partial` tells which). Nothing for any
// other name, which is not the program's own and is never touched, however
// much it looks like one.
std::optional<std::string> BundleOfOwnName(const std::string& file_name,
                                           bool* partial);

// The backup's file name for a bundle file name.
std::string BackupName(const std::string& bundle_file_name);

// The full name (inbound path and file name).
std::string InInbound(const InboundPath& inbound, const std::string& name);

// The same bundle name with its last extension character set to `c`.
std::string WithLastCharacter(const std::string& bundle_file_name, char c);

}  // namespace tintmill

#endif  // TINTMILL_RUN_BUNDLE_NAMES_H_
