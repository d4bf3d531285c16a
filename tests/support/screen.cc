/*
 * Replays console bytes on a grid of rows: Feed handles control bytes and escape sequences and
 * hands the rest to Put, which writes at the cursor both move.
 */
#include "tests/support/screen.h"

#include <algorithm>
#include <cstdlib>

namespace tintmill {

Screen::Screen(int width) : width_(width) {}

void Screen::Put(char c) {
  if (wrap_pending_) {
    ++row_;
    column_ = 1;
    wrap_pending_ = false;
  }
  if (rows_.size() <= static_cast<size_t>(row_)) rows_.resize(row_ + 1);
  std::string& text = rows_[row_];
  if (text.size() < static_cast<size_t>(column_)) text.resize(column_, ' ');
  text[column_ - 1] = c;
  last_written_row_ = std::max(last_written_row_, row_);
  // The wrap waits for the next character: at width 80 the 80th leaves the cursor on column 80, so
  // a carriage return keeps the row.
  if (column_ == width_) {
    wrap_pending_ = true;
  } else {
    ++column_;
  }
}

void Screen::Feed(std::string_view bytes) {
  size_t i = 0;
  while (i < bytes.size()) {
    const char c = bytes[i++];
    if (c == '\r') {
      column_ = 1;
      wrap_pending_ = false;
    } else if (c == '\n') {
      ++row_;
      column_ = 1;
      wrap_pending_ = false;
    } else if (c == '\x1b' && i < bytes.size() && bytes[i] == '[') {
      size_t end = bytes.find_first_not_of("0123456789;", i + 1);
      // A sequence still unfinished here is dropped, not resumed by the next call.
      if (end == std::string_view::npos) return;
      if (bytes[end] == 'G') {
        const std::string n(bytes.substr(i + 1, end - i - 1));
        column_ = std::clamp(n.empty() ? 1 : std::atoi(n.c_str()), 1, width_);
        wrap_pending_ = false;
      }
      i = end + 1;
    } else {
      Put(c);
    }
  }
}

std::string Screen::Row(int r) const {
  if (r < 0 || static_cast<size_t>(r) >= rows_.size()) return "";
  std::string text = rows_[r];
  // For an all-blank row, npos + 1 wraps to 0 and the whole text goes.
  text.erase(text.find_last_not_of(' ') + 1);
  return text;
}

}  // namespace tintmill
