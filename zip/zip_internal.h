#ifndef TINTMILL_ZIP_ZIP_INTERNAL_H_
#define TINTMILL_ZIP_ZIP_INTERNAL_H_

// What the archive readers and writers of this folder share: owners of
// libzip objects, and the few tests all of them make.

#include <sys/types.h>
#include <unistd.h>
#include <zip.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "util/posix_io.h"

namespace tintmill {

struct ZipDiscarder {
  void operator()(zip_t* za) const { zip_discard(za); }
};
using ZipArchive = std::unique_ptr<zip_t, ZipDiscarder>;

struct ZipFileCloser {
  void operator()(zip_file_t* zf) const { zip_fclose(zf); }
};
using ZipFile = std::unique_ptr<zip_file_t, ZipFileCloser>;

bool IsDiskFull(int err);

// Stored folders are skipped silently; links and devices are never made on
// this side, whatever their bytes say.
enum class MemberKind { kFile, kDirectory, kOther };
MemberKind KindOf(zip_t* za, zip_uint64_t index, const char* name);

// Opens an archive for reading from a descriptor, which it takes over; on
// failure `*zip_error` is libzip's code and `*sys_error` the errno behind
// it, when there is one.
ZipArchive OpenForReading(Fd fd, int* zip_error, int* sys_error);

// The same for a file named by its host path, opened as a stranger may
// have left it (OpenRegularNoFollow): a link or anything but a regular file
// fails with ZIP_ER_NOZIP, as no archive.
ZipArchive OpenForReading(const std::string& host_path, int* zip_error,
                          int* sys_error);

}  // namespace tintmill

#endif  // TINTMILL_ZIP_ZIP_INTERNAL_H_
