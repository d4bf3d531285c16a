#ifndef TINTMILL_SCRIPTS_LIST_FILE_H_
#define TINTMILL_SCRIPTS_LIST_FILE_H_

#include <memory>
#include <string>

#include "env/env.h"
#include "util/status.h"

namespace tintmill {

// Reads a list file that a script left, one line at a time, without its
// line end (CR LF or LF); the last line may lack one.
class ListFile {
 public:
  ListFile() = default;

  Status Open(Env& env, const std::string& name);
  // `*more` is false once the file is used up.
  Status NextLine(std::string* line, bool* more);
  void Close() { file_.reset(); }

 private:
  std::unique_ptr<SequentialFile> file_;
  std::string buffer_;
  size_t next_ = 0;
  bool at_end_ = false;
};

}  // namespace tintmill

#endif  // TINTMILL_SCRIPTS_LIST_FILE_H_
