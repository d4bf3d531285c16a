/*
 * Hands one member's bytes to libzip on demand, deflated or stored, and settles which of the two
 * on the way. Each libzip command comes in through Callback and Handle; a read empties out_ and
 * calls Refill when it runs dry, which takes the next bytes from the deflater or from the file, as
 * phase_ says. The CRC and the totals grow as bytes enter out_, and the stat after the last read
 * reports them. The source can be opened once and read forward only.
 */
#include "dos/member_source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

namespace tintmill {
namespace {

// A stored member is read in pieces of this size.
constexpr size_t kStoredChunk = 64 * 1024;

}  // namespace

// Size and time come from the stat made while opening, so they belong to the descriptor kept in
// `file`. The name is left for the caller to set.
int OpenMemberFile(int dir_fd, const std::string& name, MemberFile* file) {
  struct stat st;
  file->fd = Fd(OpenRegularNoFollowAt(dir_fd, name.c_str(), &st));
  if (file->fd.get() < 0) return errno;
  file->size = static_cast<uint64_t>(st.st_size);
  file->mtime = st.st_mtime;
  return 0;
}

MemberSource::MemberSource(const DeflateInput& input, size_t member,
                           MemberDeflater* deflater)
    : input_(input),
      member_(member),
      deflater_(deflater),
      method_(input.deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE) {
  zip_error_init(&zip_error_);
}

MemberSource::~MemberSource() { zip_error_fini(&zip_error_); }

zip_source_t* MemberSource::NewSource(zip_error_t* error) {
  // libzip keeps this pointer as the callback's state, so the object has to stay where it is.
  return zip_source_function_create(&MemberSource::Callback, this, error);
}

zip_int64_t MemberSource::Callback(void* state, void* data, zip_uint64_t length,
                                   zip_source_cmd_t command) {
  MemberSource* self = static_cast<MemberSource*>(state);
  // Nothing may unwind into libzip.
  try {
    return self->Handle(data, length, command);
  } catch (const std::bad_alloc&) {
    self->error_.failure = DeflateFailure::kOutOfMemory;
  } catch (...) {
    self->error_.failure = DeflateFailure::kDeflate;
  }
  return self->Failed();
}

zip_int64_t MemberSource::Handle(void* data, zip_uint64_t length,
                                 zip_source_cmd_t command) {
  switch (command) {
    case ZIP_SOURCE_SUPPORTS:
      // Seeking is not offered, so libzip reads straight through. The -1 ends the argument list.
      return zip_source_make_command_bitmap(
          ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
          ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, ZIP_SOURCE_SUPPORTS, -1);

    case ZIP_SOURCE_OPEN:
      // The deflater cannot go back: the bytes are given once.
      if (opened_) {
        zip_error_set(&zip_error_, ZIP_ER_INUSE, 0);
        return -1;
      }
      opened_ = true;
      phase_ = input_.deflate ? Phase::kStart : Phase::kStoring;
      return 0;

    case ZIP_SOURCE_READ:
      return Read(static_cast<unsigned char*>(data),
                  static_cast<size_t>(length));

    case ZIP_SOURCE_CLOSE:
      return 0;

    case ZIP_SOURCE_STAT: {
      zip_stat_t* st =
          ZIP_SOURCE_GET_ARGS(zip_stat_t, data, length, &zip_error_);
      if (st == nullptr) return -1;
      st->size = input_.size;
      st->comp_method = static_cast<zip_uint16_t>(method_);
      st->encryption_method = ZIP_EM_NONE;
      st->valid |=
          ZIP_STAT_SIZE | ZIP_STAT_COMP_METHOD | ZIP_STAT_ENCRYPTION_METHOD;
      // finished_ alone is not enough: a small deflated member is finished while out_ still holds
      // its bytes. Until both hold, CRC and compressed size stay unmarked.
      if (opened_ && finished_ && out_begin_ == out_end_) {
        st->crc = crc_;
        st->comp_size = output_total_;
        st->valid |= ZIP_STAT_CRC | ZIP_STAT_COMP_SIZE;
      }
      return sizeof *st;
    }

    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&zip_error_, data, length);

    case ZIP_SOURCE_FREE:
      return 0;

    default:
      zip_error_set(&zip_error_, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

zip_int64_t MemberSource::Failed() {
  switch (error_.failure) {
    case DeflateFailure::kRead:
      zip_error_set(&zip_error_, ZIP_ER_READ, error_.err);
      break;
    case DeflateFailure::kOutOfMemory:
      zip_error_set(&zip_error_, ZIP_ER_MEMORY, 0);
      break;
    // A failure that left no reason, kNone, also lands here and is recorded as kDeflate, so that
    // error() tells of it.
    default:
      error_.failure = DeflateFailure::kDeflate;
      zip_error_set(&zip_error_, ZIP_ER_INTERNAL, 0);
      break;
  }
  return -1;
}

zip_int64_t MemberSource::Read(unsigned char* data, size_t length) {
  if (!opened_) {
    zip_error_set(&zip_error_, ZIP_ER_INVAL, 0);
    return -1;
  }
  size_t copied = 0;
  // Fills the whole request unless the member ends, so a short count, or 0, means the end. A
  // stored member of 200000 bytes asked for 100000 gives its first chunk of 65536 and 34464 bytes
  // of the second; the rest waits in out_.
  while (copied < length) {
    if (out_begin_ == out_end_) {
      if (finished_) break;
      out_begin_ = 0;
      out_end_ = 0;
      if (!Refill()) return Failed();
      continue;
    }
    const size_t n = std::min(length - copied, out_end_ - out_begin_);
    std::memcpy(data + copied, out_.data() + out_begin_, n);
    out_begin_ += n;
    copied += n;
  }
  return static_cast<zip_int64_t>(copied);
}

bool MemberSource::Refill() {
  switch (phase_) {
    case Phase::kStart:
      return Hold();
    case Phase::kStreaming:
      return NextDeflated();
    case Phase::kStoring:
      return NextStored();
  }
  return false;
}

void MemberSource::Take(const DeflatedPiece& piece) {
  input_total_ += piece.input_length;
  output_total_ += piece.size;
  crc_ = static_cast<uint32_t>(
      crc32_combine(crc_, piece.crc, static_cast<z_off_t>(piece.input_length)));
}

// Gathers deflated output until the member ends or kHeldOutputLimit is
// held, and then decides how the member goes out.
bool MemberSource::Hold() {
  while (out_end_ < kHeldOutputLimit) {
    switch (deflater_->NextPiece(member_, &piece_, &error_)) {
      case MemberDeflater::Next::kFailed:
        return false;
      case MemberDeflater::Next::kEnd:
        // The whole output is known here, so the choice is exact, and a tie is stored. An empty
        // member is stored too, as no total is below 0.
        if (output_total_ < input_.size) {
          finished_ = true;
          return true;
        }
        StartStoring();
        return NextStored();
      case MemberDeflater::Next::kPiece:
        break;
    }
    // Room for all that may be held, had at once: only what is written to
    // it takes memory.
    out_.Reserve(std::max(kHeldOutputLimit + 2 * kDeflateBlockSize,
                          out_end_ + piece_.size),
                 out_end_);
    std::memcpy(out_.data() + out_end_, piece_.bytes.data(), piece_.size);
    out_end_ += piece_.size;
    Take(piece_);
  }
  // With exactly 1048576 bytes held, more than 1180160 bytes of input must have gone in for the
  // member to stay deflated. The held bytes are read out first, and NextDeflated carries on after
  // them.
  if (output_total_ + kDeflateSlack < input_total_) {
    phase_ = Phase::kStreaming;
    return true;
  }
  deflater_->Drop(member_);
  StartStoring();
  return NextStored();
}

bool MemberSource::NextDeflated() {
  switch (deflater_->NextPiece(member_, &piece_, &error_)) {
    case MemberDeflater::Next::kFailed:
      return false;
    case MemberDeflater::Next::kEnd:
      finished_ = true;
      return true;
    case MemberDeflater::Next::kPiece:
      break;
  }
  Take(piece_);
  // The piece's buffer becomes the output, and the old output buffer the
  // deflater's to fill next.
  out_.swap(piece_.bytes);
  out_begin_ = 0;
  out_end_ = piece_.size;
  return true;
}

// Possible only while no deflated byte has reached libzip, which is why Hold alone calls it. CRC
// and totals start over because the file is read again from its first byte; the changed method_
// shows in the next stat.
void MemberSource::StartStoring() {
  phase_ = Phase::kStoring;
  method_ = ZIP_CM_STORE;
  out_begin_ = 0;
  out_end_ = 0;
  stored_offset_ = 0;
  input_total_ = 0;
  output_total_ = 0;
  crc_ = 0;
}

bool MemberSource::NextStored() {
  // A member of 100000 bytes comes as 65536 and then 34464. For an empty one n is 0, yet ReadInput
  // is still called, to see that nothing follows, and the member is finished at once.
  const size_t n = static_cast<size_t>(
      std::min<uint64_t>(kStoredChunk, input_.size - stored_offset_));
  out_.Reserve(kStoredChunk);
  error_ = ReadInput(input_, out_.data(), n, stored_offset_);
  if (error_.failure != DeflateFailure::kNone) return false;
  crc_ = static_cast<uint32_t>(crc32(crc_, out_.data(), static_cast<uInt>(n)));
  stored_offset_ += n;
  input_total_ += n;
  output_total_ += n;
  out_begin_ = 0;
  out_end_ = n;
  finished_ = stored_offset_ == input_.size;
  return true;
}

}  // namespace tintmill
