#include "zip/partial_archive.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <utility>

#include "dosfs/host_path.h"
#include "util/held_directory.h"
#include "zip/archiver.h"

namespace tintmill {
namespace {

// Headers and small members come in small pieces; these go out together.
constexpr size_t kWriteBuffer = 64 * 1024;

}  // namespace

PartialArchive::~PartialArchive() {
  fd_.Reset();
  if (created_) RemoveFile(partial_path_);
}

int PartialArchive::Create(const std::string& final_path) {
  final_path_ = final_path;
  partial_path_ = final_path + kPartialArchiveMarker;
  buffer_.reset(new (std::nothrow) char[kWriteBuffer]);
  if (!buffer_) return ENOMEM;
  RemoveFile(partial_path_);  // Left by a run that died.
  const PathAt at = At(partial_path_);
  NameChange change(NameChange::kMade, partial_path_);
  fd_ = Fd(openat(at.dir, at.name,
                  O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK |
                      O_CLOEXEC,
                  0600));
  const int err = errno;
  change.Done(fd_.get() >= 0);
  if (fd_.get() < 0) return err;
  created_ = true;
  return 0;
}

int PartialArchive::GiveAttributes(const struct stat& original) {
  // A write after the time is given would change it again.
  if (const int err = Flush(); err != 0) return err;
  return GiveAttributesTo(fd_.get(), original);
}

int PartialArchive::Commit() {
  created_ = false;  // From here on CommitArchive takes care of the file.
  if (const int err = Flush(); err != 0) {
    fd_.Reset();
    RemoveFile(partial_path_);
    return err;
  }
  return CommitArchive(std::move(fd_), partial_path_, final_path_);
}

int PartialArchive::Fail(int err) {
  if (write_error_ == 0) write_error_ = err;
  buffered_ = 0;
  return write_error_;
}

int PartialArchive::Flush() {
  if (write_error_ != 0) return write_error_;
  if (buffered_ == 0) return 0;
  if (!WriteAll(fd_.get(), buffer_.get(), buffered_)) return Fail(errno);
  buffered_ = 0;
  return 0;
}

int PartialArchive::Append(const void* data, size_t n) {
  if (write_error_ != 0) return write_error_;
  if (buffered_ + n > kWriteBuffer) {
    if (const int err = Flush(); err != 0) return err;
  }
  if (n >= kWriteBuffer) {
    if (!WriteAll(fd_.get(), data, n)) return Fail(errno);
  } else {
    std::memcpy(buffer_.get() + buffered_, data, n);
    buffered_ += n;
  }
  size_ += n;
  return 0;
}

int PartialArchive::Patch(uint64_t offset, const void* data, size_t n) {
  if (write_error_ != 0) return write_error_;
  if (offset + n > size_) return Fail(EINVAL);
  const uint64_t buffered_at = size_ - buffered_;
  if (offset < buffered_at && offset + n > buffered_at) {
    // Across the end of what is in the file: all of it goes there first.
    if (const int err = Flush(); err != 0) return err;
    return Patch(offset, data, n);
  }
  if (offset >= buffered_at) {
    std::memcpy(buffer_.get() + (offset - buffered_at), data, n);
    return 0;
  }
  const char* bytes = static_cast<const char*>(data);
  while (n > 0) {
    const ssize_t wrote =
        pwrite(fd_.get(), bytes, n, static_cast<off_t>(offset));
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return Fail(wrote < 0 ? errno : EIO);
    bytes += wrote;
    offset += static_cast<uint64_t>(wrote);
    n -= static_cast<size_t>(wrote);
  }
  return 0;
}

int CommitArchive(Fd fd, const std::string& partial,
                  const std::string& final_path) {
  auto fail = [&](int err) {
    fd.Reset();
    RemoveFile(partial);
    return err;
  };
  if (fsync(fd.get()) != 0) return fail(errno);
  if (fd.Close() != 0) return fail(errno);
  // EEXIST here means a mailer delivered under the name meanwhile: its file
  // stays, and ours, whole and on the disk, waits under its partial name
  // for the run, which gives it a free name of the same day.
  // The directory is not flushed here: a run of the program does that
  // itself before it lets go of the bundle's backup, whichever archiver
  // made the bundle, and needs it no sooner.
  NameChange change(NameChange::kRenamed, partial, final_path);
  const int err = RenameNoReplace(partial, final_path);
  change.Done(err == 0);
  if (err == EEXIST) return err;
  if (err != 0) return fail(err);
  return 0;
}

}  // namespace tintmill
