#ifndef TINTMILL_ZIP_MEMBER_DEFLATER_H_
#define TINTMILL_ZIP_MEMBER_DEFLATER_H_

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <utility>

#include "util/posix_io.h"

namespace tintmill {

// Files this small are stored: deflate seldom shrinks them.
inline constexpr uint64_t kSmallestDeflated = 64;

// A file pkzip adds: the descriptor it checked, and the size it saw then.
// Exactly that many bytes are packed; a file that turns out shorter or
// longer while it is read is a read error.
struct DeflateInput {
  int fd = -1;
  uint64_t size = 0;
  bool deflate = false;  // false: stored, the deflater has nothing to do
};

// A member as it was opened to be packed: the bytes come from this very
// descriptor, and the size and time are the ones it had then.
struct OpenedMember {
  Fd fd;
  uint64_t size = 0;
  time_t mtime = 0;
};

// Opens member `index` of the archive: 0, or the errno of the failure.
// Called for each member once, in archive order, and never for more than
// a few members ahead of the one being written, so that a bundle of any
// number of files holds only a few descriptors.
using MemberOpener = std::function<int(size_t index, OpenedMember* member)>;

// What is to be deflated, as far as it is known before any file is opened:
// enough to choose the threads and the size of the blocks, nothing more.
struct DeflatePlan {
  uint64_t bytes = 0;   // of the members to deflate
  uint64_t blocks = 0;  // of the smallest size, kSmallestDeflateBlock
  // A member of about `size` bytes.
  void Add(uint64_t size);
};

// Bytes whose storage is not cleared when it is had or grows, so that
// only what is written to it ever takes memory.
class ByteBuffer {
 public:
  unsigned char* data() { return data_.get(); }
  const unsigned char* data() const { return data_.get(); }
  size_t capacity() const { return capacity_; }
  // Makes room for at least `n` bytes and keeps the first `keep` of them.
  // Throws std::bad_alloc when that cannot be had.
  void Reserve(size_t n, size_t keep = 0);
  void swap(ByteBuffer& other) noexcept {
    data_.swap(other.data_);
    std::swap(capacity_, other.capacity_);
  }

 private:
  std::unique_ptr<unsigned char[]> data_;
  size_t capacity_ = 0;
};

// A stretch of a member's raw deflate stream, and the input it stands for.
// `bytes` keeps its capacity from piece to piece; only `size` of it counts.
struct DeflatedPiece {
  ByteBuffer bytes;
  size_t size = 0;
  uint64_t input_length = 0;
  uint32_t crc = 0;  // CRC-32 of that input
};

enum class DeflateFailure { kNone, kRead, kOutOfMemory, kDeflate };

struct DeflateError {
  DeflateFailure failure = DeflateFailure::kNone;
  int err = 0;  // the errno of a read, when there was one
};

// Reads `n` bytes of `input` at `offset`; where that reaches the input's
// size, also makes sure that nothing follows.
DeflateError ReadInput(const DeflateInput& input, void* buffer, size_t n,
                       uint64_t offset);

// Opens the members of an archive and gives the deflate stream of each,
// piece by piece, in archive order: the pieces of one member joined are
// one standard raw deflate stream, and their CRCs combined the member's
// CRC. The caller takes the members in order: Start, then the pieces to
// kEnd (or Drop), then Done.
class MemberDeflater {
 public:
  enum class Next { kPiece, kEnd, kFailed };

  virtual ~MemberDeflater() = default;

  // `member`, opened (now, or ahead of time) as the opener opened it:
  // 0 and `*input` and `*mtime`, or the errno of the open. Members of
  // kSmallestDeflated bytes or more are deflated. Its descriptor stays
  // open until Done.
  virtual int Start(size_t member, DeflateInput* input, time_t* mtime) = 0;

  // The next piece of `member`; kEnd after its last one (at once for a
  // stored member), kFailed with `*error` when it could not be made.
  virtual Next NextPiece(size_t member, DeflatedPiece* piece,
                         DeflateError* error) = 0;

  // The rest of `member` is not wanted: it is stored after all.
  virtual void Drop(size_t member) = 0;

  // `member` is written, or given up: its descriptor is closed, and what
  // was deflated of it and not taken goes.
  virtual void Done(size_t member) = 0;
};

// Deflates large members in blocks of this size, each on its own thread.
// When the members are too few bytes to keep every thread busy that way
// (a bundle of a few small packets), the blocks are smaller, down to
// kSmallestDeflateBlock, so that more threads share them.
inline constexpr size_t kDeflateBlockSize = 128 * 1024;
inline constexpr size_t kSmallestDeflateBlock = 16 * 1024;

// How many threads should deflate what `plan` describes: one for each
// core this process may run on, as far as the memory set aside for them
// goes, and no more than there are blocks of the smallest size.
int DeflateThreads(const DeflatePlan& plan);

// The `count` members that `opener` opens, deflated as `plan` foresees.
// With one thread, each member is one plain deflate stream made in the
// calling thread as it is asked for, and each is opened when it is
// started. With more, members and blocks of large members are deflated
// ahead on worker threads, pigz's way: each block primed with the 32 KiB
// before it and ended by a sync flush, the last by the stream's end; the
// workers open the members they come to, at most a few ahead. Worker
// threads are joined when the deflater goes. Never throws out of its
// methods; the opener must not throw either.
std::unique_ptr<MemberDeflater> NewMemberDeflater(MemberOpener opener,
                                                  size_t count,
                                                  const DeflatePlan& plan,
                                                  int threads);

}  // namespace tintmill

#endif  // TINTMILL_ZIP_MEMBER_DEFLATER_H_
