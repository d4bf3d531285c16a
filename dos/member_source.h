#ifndef TINTMILL_DOS_MEMBER_SOURCE_H_
#define TINTMILL_DOS_MEMBER_SOURCE_H_

#include <zip.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

#include "dos/member_deflater.h"
#include "dos/zip_internal.h"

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
int OpenMemberFile(int dir_fd, const std::string& name, MemberFile* file);

// Up to this much deflated output is held back, so that a member is known
// to shrink, or not, before any of it goes out.
inline constexpr size_t kHeldOutputLimit = 1 << 20;
// What zlib may still owe for input it has taken but not yet put out: at
// memory level 9 it gathers up to 32767 symbols (literals, or matches of
// at most 31 bits in fixed codes) and keeps 262 bytes of lookahead before
// it ends a block. Pieces that end in a flush owe nothing; the same rule
// serves both, so that one and many threads choose alike.
inline constexpr uint64_t kDeflateSlack = 128 * 1024 + 512;

// One member's bytes for libzip, through a zip_source of this program's
// own that hands over data already compressed (or stored).
//
// What libzip 1.7.3 does with such a source (zip_close.c, add_data): it
// stats the source before reading it, and when the entry's method
// (zip_set_file_compression) equals the comp_method that stat gives, it
// neither decompresses, checks nor recompresses anything: it copies the
// bytes as they are. The compressed size of that first stat is dropped
// when the method was set on the entry, and libzip needs none: it writes
// the local header with the size alone (no ZIP64 while that is below the
// worst deflate growth under 4 GiB; no size at all would force ZIP64),
// measures the compressed size as the distance its writes went, and after
// the last byte stats the source again, taking method, CRC-32 and size
// from that stat (it fails with ZIP_ER_INTERNAL without all three) before
// it seeks back and writes the header once more. So the CRC comes out of
// the compression, the data streams through without being held whole, and
// a member that did not shrink can still be given stored, telling
// ZIP_CM_STORE in the last stat.
//
// A member that pkzip deflates is stored when its deflated form comes out
// no smaller: up to kHeldOutputLimit of deflated output is held back, so
// for every member that deflates to less the choice is exact. A larger
// member is judged by then: unless it has shrunk by more than
// kDeflateSlack it is stored from its start (so one that deflates to more
// than 1 MiB but shrinks by less than about a ninth is stored, although
// deflate would have won that little); otherwise it goes on deflated, even
// if the rest of it should not shrink.
class MemberSource {
 public:
  // `member` is the index of `input` among the inputs of `deflater`; a
  // member that is no candidate for deflate is stored as it is.
  MemberSource(const DeflateInput& input, size_t member,
               MemberDeflater* deflater);
  MemberSource(const MemberSource&) = delete;
  MemberSource& operator=(const MemberSource&) = delete;
  ~MemberSource();

  // The source; the archive that takes it with zip_file_add owns it, and
  // this object must outlive that archive.
  zip_source_t* NewSource(zip_error_t* error);

  // Why the bytes could not be given, once they could not.
  const DeflateError& error() const { return error_; }

 private:
  enum class Phase { kStart, kStreaming, kStoring };

  static zip_int64_t Callback(void* state, void* data, zip_uint64_t length,
                              zip_source_cmd_t command);
  zip_int64_t Handle(void* data, zip_uint64_t length, zip_source_cmd_t command);
  zip_int64_t Read(unsigned char* data, size_t length);
  bool Refill();
  bool Hold();
  bool NextDeflated();
  bool NextStored();
  void StartStoring();
  void Take(const DeflatedPiece& piece);
  zip_int64_t Failed();

  const DeflateInput input_;
  const size_t member_;
  MemberDeflater* const deflater_;
  zip_error_t zip_error_{};
  DeflateError error_;
  Phase phase_ = Phase::kStart;
  zip_int32_t method_;
  bool opened_ = false;
  bool finished_ = false;  // nothing more to come but what `out_` holds
  // The bytes for libzip: out_[out_begin_, out_end_).
  ByteBuffer out_;
  size_t out_begin_ = 0;
  size_t out_end_ = 0;
  DeflatedPiece piece_;
  uint64_t stored_offset_ = 0;
  uint64_t input_total_ = 0;
  uint64_t output_total_ = 0;
  uint32_t crc_ = 0;
};

}  // namespace tintmill

#endif  // TINTMILL_DOS_MEMBER_SOURCE_H_
