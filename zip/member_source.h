#ifndef TINTMILL_ZIP_MEMBER_SOURCE_H_
#define TINTMILL_ZIP_MEMBER_SOURCE_H_

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

#include "util/posix_io.h"
#include "zip/member_deflater.h"

namespace tintmill {

// A file pkzip adds, as it was when it was opened and checked. The bytes
// packed are read from this very descriptor.
struct MemberFile {
  std::string name;  // the name it is stored under
  Fd fd;
  uint64_t size = 0;
  time_t mtime = 0;
};

// Opens `name` in the directory `dir_fd` to be packed: never through a
// link, never blocking on a device or pipe, and only if it is a regular
// file. 0, or the errno (ELOOP for a link, EINVAL for what is no regular
// file).
int OpenMemberFile(int dir_fd, const char* name, MemberFile* file);

// Up to this much deflated output is held back, so that a member is known
// to shrink, or not, before any of it goes out.
inline constexpr size_t kHeldOutputLimit = 1 << 20;
// What zlib may still owe for input it has taken but not yet put out: at
// memory level 9 it gathers up to 32767 symbols (literals, or matches of
// at most 31 bits in fixed codes) and keeps 262 bytes of lookahead before
// it ends a block. Pieces that end in a flush owe nothing; the same rule
// serves both, so that one and many threads choose alike.
inline constexpr uint64_t kDeflateSlack = 128 * 1024 + 512;

// One member's bytes as they go into the archive, deflated (by the
// deflater) or stored, one stretch after another, with the CRC-32 of what
// they stand for. The same object serves member after member, and keeps
// its buffers: what it holds does not grow with the members.
//
// A member that is a candidate for deflate is stored when its deflated
// form comes out no smaller: up to kHeldOutputLimit of deflated output is
// held back before the first stretch is given, so for every member that
// deflates to less the choice is exact, and such a member is all in hand
// by then. A larger member is judged by then: unless it has shrunk by
// more than kDeflateSlack it is stored from its start (so one that
// deflates to more than 1 MiB but shrinks by less than about a ninth is
// stored, although deflate would have won that little); otherwise it goes
// on deflated, even if the rest of it should not shrink.
class MemberSource {
 public:
  explicit MemberSource(MemberDeflater* deflater) : deflater_(deflater) {}
  MemberSource(const MemberSource&) = delete;
  MemberSource& operator=(const MemberSource&) = delete;

  // Starts on `member`, as the deflater has it open.
  void Start(const DeflateInput& input, size_t member);

  // The next stretch of the member's bytes, valid until the next call;
  // `*n` is 0 after the last. False when they could not be had: error()
  // says why.
  bool Next(const unsigned char** data, size_t* n);

  // From the first stretch on: whether the member goes out deflated.
  bool deflated() const { return deflated_; }
  // Whether nothing comes beyond what was given: then the CRC and the
  // compressed size are the member's own. So from the first stretch on for
  // every member that is all in hand by then.
  bool finished() const { return finished_ && out_begin_ == out_end_; }
  uint32_t crc() const { return crc_; }
  uint64_t compressed_size() const { return output_total_; }
  // How much of the member the stretches given so far stand for.
  uint64_t input_length() const { return input_total_; }

  // Why the bytes could not be given, once they could not.
  const DeflateError& error() const { return error_; }

 private:
  enum class Phase { kStart, kStreaming, kStoring };

  bool Refill();
  bool Hold();
  bool NextDeflated();
  bool NextStored();
  void StartStoring();
  void Take(const DeflatedPiece& piece);

  MemberDeflater* const deflater_;
  DeflateInput input_;
  size_t member_ = 0;
  DeflateError error_;
  Phase phase_ = Phase::kStart;
  bool deflated_ = false;
  bool finished_ = false;  // nothing more to come but what `out_` holds
  // The bytes still to give: out_data_[out_begin_, out_end_), in held_
  // (a member's start, or stored bytes) or in out_ (a deflated piece).
  ByteBuffer held_;
  ByteBuffer out_;
  const unsigned char* out_data_ = nullptr;
  size_t out_begin_ = 0;
  size_t out_end_ = 0;
  DeflatedPiece piece_;
  uint64_t stored_offset_ = 0;
  uint64_t input_total_ = 0;
  uint64_t output_total_ = 0;
  uint32_t crc_ = 0;
};

}  // namespace tintmill

#endif  // TINTMILL_ZIP_MEMBER_SOURCE_H_
