#ifndef TINTMILL_TESTS_SUPPORT_TEMP_DIR_H_
#define TINTMILL_TESTS_SUPPORT_TEMP_DIR_H_

#include <map>
#include <string>

namespace tintmill {

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it
// when the object goes. With `enter`, it is also the working directory for
// the object's lifetime.
class TempDir {
 public:
  explicit TempDir(bool enter = false);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + relative.
  std::string Join(const std::string& relative) const;

 private:
  std::string path_;
  std::string previous_cwd_;
};

// Whole-file helpers on host paths, for setting up and checking fixtures.
void WriteFileOrDie(const std::string& path, const std::string& bytes);
std::string ReadFileOrDie(const std::string& path);
bool PathExists(const std::string& path);

// Everything below `dir`, for comparing a tree before and after, by path
// relative to `dir`: a directory as "name/" holding "", a link as "name@"
// holding its target, any other entry holding its bytes. `skip`, a path
// relative to `dir`, is left out with all below it.
std::map<std::string, std::string> Snapshot(const std::string& dir,
                                            const std::string& skip = "");

}  // namespace tintmill

#endif  // TINTMILL_TESTS_SUPPORT_TEMP_DIR_H_
