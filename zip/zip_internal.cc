/*
 * Tells files, directories and other members apart, and opens host files as libzip archives for
 * reading. Opening by path goes through the overload that takes a descriptor. On failure both
 * return a default ZipArchive and fill the two error outputs, which success leaves unset.
 */
#include "zip/zip_internal.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <string_view>
#include <utility>

namespace tintmill {
namespace {

constexpr uint32_t kDosDirectoryAttribute = 0x10;

}  // namespace

// A spent quota or a file over the size limit counts as full too.
bool IsDiskFull(int err) {
  return err == ENOSPC || err == EDQUOT || err == EFBIG;
}



MemberKind KindOf(std::string_view name, unsigned opsys, uint32_t attributes) {
  if (!name.empty() && (name.back() == '/' || name.back() == '\\')) {
    return MemberKind::kDirectory;
  }
  // Unix mode sits in the upper 16 bits: 0x41ED0000 gives 040755, a directory.
  const mode_t type = (attributes >> 16) & S_IFMT;
  // Without type bits, even a Unix member is judged by the DOS attribute below.
  if (opsys == ZIP_OPSYS_UNIX && type != 0) {
    if (S_ISREG(type)) return MemberKind::kFile;
    return S_ISDIR(type) ? MemberKind::kDirectory : MemberKind::kOther;
  }
  return (attributes & kDosDirectoryAttribute) ? MemberKind::kDirectory
                                               : MemberKind::kFile;
}

MemberKind KindOf(zip_t* za, zip_uint64_t index, const char* name) {
  const std::string_view stored(name);
  if (!stored.empty() && (stored.back() == '/' || stored.back() == '\\')) {
    return MemberKind::kDirectory;
  }
  zip_uint8_t opsys = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(za, index, 0, &opsys, &attributes) !=
      0) {
    // The name has already ruled out a trailing slash.
    return MemberKind::kFile;
  }
  return KindOf(stored, opsys, attributes);
}

ZipArchive OpenForReading(Fd fd, int* zip_error, int* sys_error) {
  int err = 0;
  // libzip closes the descriptor with the archive, and leaves it to us
  // when it fails.
  zip_t* za = zip_fdopen(fd.get(), ZIP_RDONLY, &err);
  if (za == nullptr) {
    zip_error_t error;
    zip_error_init_with_code(&error, err);
    *zip_error = err;
    *sys_error = zip_error_code_system(&error);
    zip_error_fini(&error);
    return ZipArchive();
  }
  // Releasing earlier would leak the descriptor on failure; not releasing would close it twice.
  fd.Release();
  return ZipArchive(za);
}

ZipArchive OpenForReading(const std::string& host_path, int* zip_error,
                          int* sys_error) {
  struct stat st;
  Fd fd(OpenRegularNoFollow(host_path, &st));
  if (!fd.valid()) {
    const int err = errno;
    // These two mean "not an archive"; any other errno, such as ENOENT, is passed on.
    if (err == ELOOP || err == EINVAL) {
      *zip_error = ZIP_ER_NOZIP;
      *sys_error = 0;
    } else {
      *zip_error = ZIP_ER_OPEN;
      *sys_error = err;
    }
    return ZipArchive();
  }
  return OpenForReading(std::move(fd), zip_error, sys_error);
}

}  // namespace tintmill
