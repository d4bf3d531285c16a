/*
 * Splits a file into lines through a buffer: NextLine serves what lies from next_ on and reads
 * another block only when no complete line is left there.
 */
#include "scripts/list_file.h"

namespace tintmill {

namespace {
constexpr size_t kBlockSize = 4096;
}  // namespace

Status ListFile::Open(Env& env, const std::string& name) {
  buffer_.clear();
  next_ = 0;
  at_end_ = false;
  uint64_t size = 0;
  return env.NewSequentialFile(name, &file_, &size);
}

Status ListFile::NextLine(std::string* line, bool* more) {
  line->clear();
  *more = false;
  for (;;) {
    size_t eol = buffer_.find('\n', next_);
    if (eol != std::string::npos) {
      size_t end = eol;
      if (end > next_ && buffer_[end - 1] == '\r') --end;
      line->assign(buffer_, next_, end - next_);
      next_ = eol + 1;
      *more = true;
      return Status::Ok();
    }
    if (at_end_ || file_ == nullptr) {
      // A last line without a line end is given out once; with next_ at the buffer's end, the next
      // call reports no more.
      if (next_ < buffer_.size()) {
        line->assign(buffer_, next_, std::string::npos);
        next_ = buffer_.size();
        *more = true;
      }
      return Status::Ok();
    }
    // Drops the lines already served and keeps a partial one, which the next block completes.
    buffer_.erase(0, next_);
    next_ = 0;
    char block[kBlockSize];
    size_t got = 0;
    Status s = file_->Read(block, sizeof block, &got);
    if (!s.ok()) return s;
    if (got == 0) {
      at_end_ = true;
    } else {
      buffer_.append(block, got);
    }
  }
}

}  // namespace tintmill
