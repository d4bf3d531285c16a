#ifndef TINTMILL_DOS_PARTIAL_ARCHIVE_H_
#define TINTMILL_DOS_PARTIAL_ARCHIVE_H_

#include <sys/stat.h>
#include <zip.h>

#include <memory>
#include <string>

#include "dos/zip_internal.h"

namespace tintmill {

// The archive pkzip is writing, under its final name and
// kPartialArchiveMarker. That name is this program's own, so one that is
// there is a leftover and goes; the final name is never written to: the
// whole archive takes it by a rename that replaces nothing.
class PartialArchive {
 public:
  PartialArchive() { zip_error_init(&error_); }
  PartialArchive(const PartialArchive&) = delete;
  PartialArchive& operator=(const PartialArchive&) = delete;
  // Removes the partial file unless it was committed.
  ~PartialArchive();

  // Makes the partial file for `final_path` afresh, exclusively and never
  // through a link, readable by nobody else while it is written. 0, or the
  // errno of the failure.
  int Create(const std::string& final_path);

  // Gives the partial file, through its own descriptor, the permission
  // bits, group, owner and modification time of the original bundle
  // `original` describes, as far as the process may: an owner or group it
  // may not give stays as it is. A set-user-ID or set-group-ID bit is
  // never given: a bundle needs none. 0, or the errno of the failure.
  int GiveAttributes(const struct stat& original);

  // A source through which libzip writes a new archive into the partial
  // file: by plain writes at the offsets libzip asks for, with no temporary
  // file, random name or rename of libzip's own. The archive that takes it
  // with zip_open_from_source owns it; this object must outlive that one.
  zip_source_t* NewSource(zip_error_t* error);

  // The errno of the first write that failed, or 0.
  int write_error() const { return write_error_; }

  // CommitArchive for the partial file; it is gone afterwards whatever the
  // outcome.
  int Commit();

 private:
  static zip_int64_t Callback(void* state, void* data, zip_uint64_t length,
                              zip_source_cmd_t command);
  zip_int64_t Handle(void* data, zip_uint64_t length, zip_source_cmd_t command);
  bool Flush();
  bool Fail(int err);

  std::string final_path_;
  std::string partial_path_;
  Fd fd_;
  bool created_ = false;
  zip_error_t error_{};
  int write_error_ = 0;
  // Writes are gathered here; `buffered_at_` is where they go in the file.
  std::unique_ptr<char[]> buffer_;
  size_t buffered_ = 0;
  zip_uint64_t buffered_at_ = 0;
  zip_uint64_t position_ = 0;     // where libzip writes next
  zip_uint64_t end_ = 0;          // the length of what libzip wrote
  zip_uint64_t file_offset_ = 0;  // the descriptor's own offset
};

// Gives the archive at `partial` (whose descriptor `fd` was written to) the
// name `final_path` when that name is free: flushes its bytes to the disk,
// so that the name never stands for a file whose bytes a power cut can
// lose, closes it and renames it without replacing anything. 0, or the
// errno of what failed: EEXIST when the name was taken by then, and that
// file is left as it is, while the whole archive stays at `partial` for the
// caller. Whatever else fails removes `partial`.
int CommitArchive(Fd fd, const std::string& partial,
                  const std::string& final_path);

}  // namespace tintmill

#endif  // TINTMILL_DOS_PARTIAL_ARCHIVE_H_
