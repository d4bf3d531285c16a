#ifndef TINTMILL_UTIL_POSIX_IO_H_
#define TINTMILL_UTIL_POSIX_IO_H_

// The POSIX helpers the host layer and the console share: an owner of a
// descriptor, and whole reads and writes that ride out EINTR and short
// transfers.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace tintmill {

// Closes a descriptor when it goes out of scope. A close is never retried:
// Linux releases the descriptor even when close fails with EINTR, and a
// retry could close one that another open has just got.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { Reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Fd& operator=(Fd&& other) noexcept;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void Reset();
  // Closes now and says whether the close went well: 0, or -1 with errno.
  int Close();
  // Gives the descriptor up to another owner.
  int Release();

 private:
  int fd_;
};

// write() until all is written; false with errno set when it fails.
bool WriteAll(int fd, const void* data, size_t n);

// pread() until `n` bytes are in or the file ends; the count read, or -1
// with errno set.
ssize_t ReadFullAt(int fd, void* data, size_t n, uint64_t offset);

}  // namespace tintmill

#endif  // TINTMILL_UTIL_POSIX_IO_H_
