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
#include <functional>
#include <string>
#include <string_view>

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
// The same from a central directory entry's own fields: its name up to a
// NUL, the system that made it and its external attributes.
MemberKind KindOf(std::string_view name, unsigned opsys, uint32_t attributes);

// One entry of the central directory as it is stored, the ZIP64 extra
// field's figures in place of those it stands for. `stored_name` holds
// every byte of the name, a space for each NUL (as libzip has it), and
// points into the reader's buffers: it is good until the next entry.
struct CentralEntry {
  std::string_view stored_name;
  unsigned opsys = 0;
  uint32_t attributes = 0;
  uint16_t flags = 0;
  uint16_t method = 0;
  uint16_t dos_time = 0;
  uint16_t dos_date = 0;
  uint32_t crc32 = 0;
  uint64_t compressed_size = 0;
  uint64_t size = 0;
  uint64_t local_offset = 0;
};

// kNoEnd: no end record, or none that leads to a central directory, as in
// a file cut off before its directory (libzip's "not a zip archive");
// kNoArchive: a directory there, but one that does not hold together.
enum class DirectoryRead { kOk, kNoEnd, kNoArchive, kFailed };

// Reads the central directory of the archive open as `fd`, of `file_size`
// bytes, front to back through a block of its own, and gives each entry to
// `visit` in stored order until it returns false. An entry is refused,
// with the read, where libzip refuses to open the archive for it.
DirectoryRead ReadCentralDirectory(
    int fd, uint64_t file_size,
    const std::function<bool(const CentralEntry&)>& visit);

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
