#ifndef TINTMILL_DOS_MEMBER_DEFLATER_H_
#define TINTMILL_DOS_MEMBER_DEFLATER_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace tintmill {

// A file pkzip adds: the descriptor it checked, and the size it saw then.
// Exactly that many bytes are packed; a file that turns out shorter or
// longer while it is read is a read error.
struct DeflateInput {
  int fd = -1;
  uint64_t size = 0;
  bool deflate = false;  // false: stored, the deflater has nothing to do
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

// Gives the deflate stream of each member, piece by piece, in archive
// order: the pieces of one member joined are one standard raw deflate
// stream, and their CRCs combined the member's CRC. The members are taken
// in the order of the inputs, each to its end or until it is dropped.
class MemberDeflater {
 public:
  enum class Next { kPiece, kEnd, kFailed };

  virtual ~MemberDeflater() = default;

  // The next piece of `member`; kEnd after its last one (at once for a
  // stored member), kFailed with `*error` when it could not be made.
  virtual Next NextPiece(size_t member, DeflatedPiece* piece,
                         DeflateError* error) = 0;

  // The rest of `member` is not wanted: it is stored after all.
  virtual void Drop(size_t member) = 0;
};

// Deflates large members in blocks of this size, each on its own thread.
// When the members are too few bytes to keep every thread busy that way
// (a bundle of a few small packets), the blocks are smaller, down to
// kSmallestDeflateBlock, so that more threads share them.
inline constexpr size_t kDeflateBlockSize = 128 * 1024;
inline constexpr size_t kSmallestDeflateBlock = 16 * 1024;

// How many threads should deflate `inputs`: one for each core this process
// may run on, as far as the memory set aside for them goes, and no more
// than there are blocks of the smallest size.
int DeflateThreads(const std::vector<DeflateInput>& inputs);

// With one thread, each member is one plain deflate stream made in the
// calling thread as it is asked for. With more, members and blocks of
// large members are deflated ahead on worker threads, pigz's way: each
// block primed with the 32 KiB before it and ended by a sync flush, the
// last by the stream's end. Worker threads are joined when the deflater
// goes. Never throws out of NextPiece or Drop.
std::unique_ptr<MemberDeflater> NewMemberDeflater(
    std::vector<DeflateInput> inputs, int threads);

}  // namespace tintmill

#endif  // TINTMILL_DOS_MEMBER_DEFLATER_H_
