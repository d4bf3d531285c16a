/*
 * Converts between a bundle's listed name, its file name and its backup's name by string work
 * alone, without looking at the disk.
 */
#include "run/bundle_names.h"

#include <cstring>

namespace tintmill {

std::string BundleFileName(const std::string& bundle_name) {
  std::string last_three = bundle_name.size() > 3
                               ? bundle_name.substr(bundle_name.size() - 3)
                               : bundle_name;
  // Both "0A0B0C0DMO1" and "0A0B0C0D.MO1" give "0A0B0C0D.MO1".
  return bundle_name.substr(0, 8) + "." + last_three;
}

std::string BackupName(const std::string& bundle_file_name) {
  return bundle_file_name + kBackupSuffix;
}

std::optional<std::string> BundleOfBackup(const std::string& file_name) {
  const size_t suffix = std::strlen(kBackupSuffix);
  // The size test keeps the subtraction from wrapping and also refuses the bare suffix, which
  // would give an empty bundle name.
  if (file_name.size() <= suffix ||
      file_name.compare(file_name.size() - suffix, suffix, kBackupSuffix) !=
          0) {
    return std::nullopt;
  }
  return file_name.substr(0, file_name.size() - suffix);
}

std::string InInbound(const InboundPath& inbound, const std::string& name) {
  return inbound.text + name;
}

std::string WithLastCharacter(const std::string& bundle_file_name, char c) {
  std::string name = bundle_file_name;
  // Calling back() on an empty string is undefined.
  if (!name.empty()) name.back() = c;
  return name;
}

}  // namespace tintmill
