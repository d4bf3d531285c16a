#ifndef TINTMILL_ZIP_PARTIAL_ARCHIVE_H_
#define TINTMILL_ZIP_PARTIAL_ARCHIVE_H_

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "util/posix_io.h"

namespace tintmill {

// The archive pkzip is writing, under its final name and
// kPartialArchiveMarker. That name is this program's own, so one that is
// there is a leftover and goes; the final name is never written to: the
// whole archive takes it by a rename that replaces nothing.
class PartialArchive {
 public:
  PartialArchive() = default;
  PartialArchive(const PartialArchive&) = delete;
  PartialArchive& operator=(const PartialArchive&) = delete;
  // Removes the partial file unless it was committed.
  ~PartialArchive();

  // Makes the partial file for `final_path` afresh, exclusively and never
  // through a link, readable by nobody else while it is written. 0, or the
  // errno of the failure.
  int Create(const std::string& final_path);

  // Writes out what is gathered, then gives the partial file, through its
  // own descriptor, the permission bits, group, owner and modification
  // time of the original bundle `original` describes, as far as the
  // process may: an owner or group it may not give stays as it is. A
  // set-user-ID or set-group-ID bit is never given: a bundle needs none.
  // Nothing may be written after it. 0, or the errno of the failure.
  int GiveAttributes(const struct stat& original);

  // Writes `n` bytes at the end of what is written, gathered into larger
  // writes. 0, or the errno of the first write that failed: after one,
  // every call fails with it.
  int Append(const void* data, size_t n);
  // Writes `n` bytes over what was appended at `offset` before.
  int Patch(uint64_t offset, const void* data, size_t n);
  // How many bytes were appended.
  uint64_t size() const { return size_; }

  // Writes out what is gathered, then CommitArchive for the partial file;
  // it is gone afterwards whatever the outcome.
  int Commit();

 private:
  int Flush();
  int Fail(int err);

  std::string final_path_;
  std::string partial_path_;
  Fd fd_;
  bool created_ = false;
  int write_error_ = 0;
  // Appends are gathered here; they go to the file at `size_ - buffered_`,
  // where the descriptor's offset stands.
  std::unique_ptr<char[]> buffer_;
  size_t buffered_ = 0;
  uint64_t size_ = 0;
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

#endif  // TINTMILL_ZIP_PARTIAL_ARCHIVE_H_
