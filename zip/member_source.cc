#include "zip/member_source.h"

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

int OpenMemberFile(int dir_fd, const char* name, MemberFile* file) {
  struct stat st;
  file->fd = Fd(OpenRegularNoFollowAt(dir_fd, name, &st));
  if (file->fd.get() < 0) return errno;
  file->size = static_cast<uint64_t>(st.st_size);
  file->mtime = st.st_mtime;
  return 0;
}

void MemberSource::Start(const DeflateInput& input, size_t member) {
  input_ = input;
  member_ = member;
  error_ = DeflateError();
  phase_ = input.deflate ? Phase::kStart : Phase::kStoring;
  deflated_ = input.deflate;
  finished_ = false;
  out_begin_ = 0;
  out_end_ = 0;
  stored_offset_ = 0;
  input_total_ = 0;
  output_total_ = 0;
  crc_ = 0;
}

bool MemberSource::Next(const unsigned char** data, size_t* n) {
  *n = 0;
  // A piece may be empty: zlib can take a whole block in without putting
  // anything out yet.
  while (out_begin_ == out_end_) {
    if (finished_) return true;
    out_begin_ = 0;
    out_end_ = 0;
    // Nothing may unwind into the archive's writer.
    bool ok = false;
    try {
      ok = Refill();
    } catch (const std::bad_alloc&) {
      error_.failure = DeflateFailure::kOutOfMemory;
    } catch (...) {
      error_.failure = DeflateFailure::kDeflate;
    }
    if (!ok) {
      if (error_.failure == DeflateFailure::kNone) {
        error_.failure = DeflateFailure::kDeflate;
      }
      return false;
    }
  }
  *data = out_data_ + out_begin_;
  *n = out_end_ - out_begin_;
  out_begin_ = out_end_;
  return true;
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
    held_.Reserve(std::max(kHeldOutputLimit + 2 * kDeflateBlockSize,
                           out_end_ + piece_.size),
                  out_end_);
    std::memcpy(held_.data() + out_end_, piece_.bytes.data(), piece_.size);
    out_data_ = held_.data();
    out_end_ += piece_.size;
    Take(piece_);
  }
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
  // deflater's to fill next. The buffer that held the member's start is
  // never among them, so that they stay the size of a block.
  out_.swap(piece_.bytes);
  out_data_ = out_.data();
  out_begin_ = 0;
  out_end_ = piece_.size;
  return true;
}

void MemberSource::StartStoring() {
  phase_ = Phase::kStoring;
  deflated_ = false;
  out_begin_ = 0;
  out_end_ = 0;
  stored_offset_ = 0;
  input_total_ = 0;
  output_total_ = 0;
  crc_ = 0;
}

bool MemberSource::NextStored() {
  const size_t n = static_cast<size_t>(
      std::min<uint64_t>(kStoredChunk, input_.size - stored_offset_));
  held_.Reserve(kStoredChunk);
  out_data_ = held_.data();
  error_ = ReadInput(input_, held_.data(), n, stored_offset_);
  if (error_.failure != DeflateFailure::kNone) return false;
  crc_ = static_cast<uint32_t>(crc32(crc_, held_.data(), static_cast<uInt>(n)));
  stored_offset_ += n;
  input_total_ += n;
  output_total_ += n;
  out_begin_ = 0;
  out_end_ = n;
  finished_ = stored_offset_ == input_.size;
  return true;
}

}  // namespace tintmill
