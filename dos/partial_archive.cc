#include "dos/partial_archive.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <utility>

#include "dos/archiver.h"

namespace tintmill {
namespace {

// libzip writes in pieces of 8 KiB and less; these go out together.
constexpr size_t kWriteBuffer = 64 * 1024;

}  // namespace

PartialArchive::~PartialArchive() {
  fd_.Reset();
  if (created_) unlink(partial_path_.c_str());
  zip_error_fini(&error_);
}

int PartialArchive::Create(const std::string& final_path) {
  final_path_ = final_path;
  partial_path_ = final_path + kPartialArchiveMarker;
  buffer_.reset(new (std::nothrow) char[kWriteBuffer]);
  if (!buffer_) return ENOMEM;
  unlink(partial_path_.c_str());  // Left by a run that died.
  fd_ = Fd(open(partial_path_.c_str(),
                O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd_.get() < 0) return errno;
  created_ = true;
  return 0;
}

int PartialArchive::GiveAttributes(const struct stat& original) {
  return GiveAttributesTo(fd_.get(), original);
}

zip_source_t* PartialArchive::NewSource(zip_error_t* error) {
  return zip_source_function_create(&PartialArchive::Callback, this, error);
}

int PartialArchive::Commit() {
  created_ = false;  // From here on CommitArchive takes care of the file.
  return CommitArchive(std::move(fd_), partial_path_, final_path_);
}

zip_int64_t PartialArchive::Callback(void* state, void* data,
                                     zip_uint64_t length,
                                     zip_source_cmd_t command) {
  return static_cast<PartialArchive*>(state)->Handle(data, length, command);
}

bool PartialArchive::Fail(int err) {
  if (write_error_ == 0) write_error_ = err;
  zip_error_set(&error_, ZIP_ER_WRITE, err);
  buffered_ = 0;
  return false;
}

bool PartialArchive::Flush() {
  if (buffered_ == 0) return true;
  if (file_offset_ != buffered_at_ &&
      lseek(fd_.get(), static_cast<off_t>(buffered_at_), SEEK_SET) < 0) {
    return Fail(errno);
  }
  if (!WriteAll(fd_.get(), buffer_.get(), buffered_)) return Fail(errno);
  file_offset_ = buffered_at_ + buffered_;
  buffered_ = 0;
  return true;
}

zip_int64_t PartialArchive::Handle(void* data, zip_uint64_t length,
                                   zip_source_cmd_t command) {
  switch (command) {
    case ZIP_SOURCE_SUPPORTS:
      // The reading commands are there because zip_open_from_source wants
      // them; there is never anything to read.
      return zip_source_make_command_bitmap(
          ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
          ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL,
          ZIP_SOURCE_BEGIN_WRITE, ZIP_SOURCE_COMMIT_WRITE,
          ZIP_SOURCE_ROLLBACK_WRITE, ZIP_SOURCE_WRITE, ZIP_SOURCE_SEEK_WRITE,
          ZIP_SOURCE_TELL_WRITE, ZIP_SOURCE_SUPPORTS, ZIP_SOURCE_REMOVE, -1);

    case ZIP_SOURCE_STAT:
      // No archive yet: zip_open_from_source then starts an empty one.
      zip_error_set(&error_, ZIP_ER_READ, ENOENT);
      return -1;

    case ZIP_SOURCE_BEGIN_WRITE:
      if (fd_.get() < 0) {
        zip_error_set(&error_, ZIP_ER_WRITE, EBADF);
        return -1;
      }
      buffered_ = 0;
      position_ = 0;
      end_ = 0;
      return 0;

    case ZIP_SOURCE_WRITE: {
      const char* bytes = static_cast<const char*>(data);
      const size_t n = static_cast<size_t>(length);
      if (buffered_ > 0 && buffered_at_ + buffered_ != position_ && !Flush()) {
        return -1;
      }
      if (buffered_ + n > kWriteBuffer && !Flush()) return -1;
      if (buffered_ == 0) buffered_at_ = position_;
      if (n >= kWriteBuffer) {
        if (file_offset_ != position_ &&
            lseek(fd_.get(), static_cast<off_t>(position_), SEEK_SET) < 0) {
          Fail(errno);
          return -1;
        }
        if (!WriteAll(fd_.get(), bytes, n)) {
          Fail(errno);
          return -1;
        }
        file_offset_ = position_ + n;
      } else {
        std::memcpy(buffer_.get() + buffered_, bytes, n);
        buffered_ += n;
      }
      position_ += n;
      end_ = std::max(end_, position_);
      return static_cast<zip_int64_t>(n);
    }

    case ZIP_SOURCE_SEEK_WRITE: {
      const zip_int64_t to = zip_source_seek_compute_offset(
          position_, end_, data, length, &error_);
      if (to < 0) return -1;
      position_ = static_cast<zip_uint64_t>(to);
      return 0;
    }

    case ZIP_SOURCE_TELL_WRITE:
      return static_cast<zip_int64_t>(position_);

    case ZIP_SOURCE_COMMIT_WRITE:
      // The bytes go to the disk, and the file to its name, in Commit.
      return Flush() ? 0 : -1;

    case ZIP_SOURCE_ROLLBACK_WRITE:
      buffered_ = 0;
      return 0;

    case ZIP_SOURCE_REMOVE:
      // The partial file is removed by its owner.
      return 0;

    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&error_, data, length);

    case ZIP_SOURCE_FREE:
      return 0;

    default:
      zip_error_set(&error_, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

int CommitArchive(Fd fd, const std::string& partial,
                  const std::string& final_path) {
  auto fail = [&](int err) {
    fd.Reset();
    unlink(partial.c_str());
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
  const int err = RenameNoReplace(partial.c_str(), final_path.c_str());
  if (err == EEXIST) return err;
  if (err != 0) return fail(err);
  return 0;
}

}  // namespace tintmill
