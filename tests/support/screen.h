#ifndef TINTMILL_TESTS_SUPPORT_SCREEN_H_
#define TINTMILL_TESTS_SUPPORT_SCREEN_H_

#include <string>
#include <string_view>
#include <vector>

namespace tintmill {

// What a terminal of `width` columns shows of the bytes a console sends to
// it: text, carriage returns, line ends (which the terminal driver sends as
// a carriage return and a line feed), moves to a column ("ESC [ n G") and
// colours, which take no room. A character that comes after one in the
// last column goes on the next row first, as ANSI terminals wrap.
class Screen {
 public:
  explicit Screen(int width);

  void Feed(std::string_view bytes);

  // 0-based row and 1-based column of the cursor.
  int row() const { return row_; }
  int column() const { return column_; }
  // The lowest row anything was written on.
  int last_written_row() const { return last_written_row_; }
  // Row `r` as shown, without the blanks at its end.
  std::string Row(int r) const;

 private:
  void Put(char c);

  int width_;
  int row_ = 0;
  int column_ = 1;
  bool wrap_pending_ = false;
  int last_written_row_ = -1;
  std::vector<std::string> rows_;
};

}  // namespace tintmill

#endif  // TINTMILL_TESTS_SUPPORT_SCREEN_H_
