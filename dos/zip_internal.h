#ifndef TINTMILL_DOS_ZIP_INTERNAL_H_
#define TINTMILL_DOS_ZIP_INTERNAL_H_

// What the archive readers and writers of this folder share: owners of
// descriptors and libzip objects, and the few tests all of them make.

#include <sys/types.h>
#include <unistd.h>
#include <zip.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace tintmill {

struct ZipDiscarder {
  void operator()(zip_t* za) const { zip_discard(za); }
};
using ZipArchive = std::unique_ptr<zip_t, ZipDiscarder>;

struct ZipFileCloser {
  void operator()(zip_file_t* zf) const { zip_fclose(zf); }
};
using ZipFile = std::unique_ptr<zip_file_t, ZipFileCloser>;

struct ZipSourceFreer {
  void operator()(zip_source_t* source) const { zip_source_free(source); }
};
using ZipSource = std::unique_ptr<zip_source_t, ZipSourceFreer>;

// Closes a descriptor when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { Reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      Reset();
      fd_ = other.fd_;
      other.fd_ = -1;
    }
    return *this;
  }
  int get() const { return fd_; }
  void Reset() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  // Closes now and says whether the close went well.
  int Close() {
    const int result = close(fd_);
    fd_ = -1;
    return result;
  }

 private:
  int fd_;
};

bool IsDiskFull(int err);

// write() until all is written; false with errno set when it fails.
bool WriteAll(int fd, const void* data, size_t n);

// pread() until `n` bytes are in or the file ends; the count read, or -1
// with errno set.
ssize_t ReadFullAt(int fd, void* data, size_t n, uint64_t offset);

// Stored folders are skipped silently; links and devices are never made on
// this side, whatever their bytes say.
enum class MemberKind { kFile, kDirectory, kOther };
MemberKind KindOf(zip_t* za, zip_uint64_t index, const char* name);

// Opens an archive for reading; on failure `*zip_error` is libzip's code
// and `*sys_error` the errno behind it, when there is one.
ZipArchive OpenForReading(const std::string& host_path, int* zip_error,
                          int* sys_error);

}  // namespace tintmill

#endif  // TINTMILL_DOS_ZIP_INTERNAL_H_
