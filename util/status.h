#ifndef TINTMILL_UTIL_STATUS_H_
#define TINTMILL_UTIL_STATUS_H_

#include <string>
#include <utility>

namespace tintmill {

// The failures the program can report on its one fatal path. Each has the
// fixed description a DOS user knows from the runtime's error messages.
enum class ErrorKind {
  kNone,
  kFileNotFound,
  kPathNotFound,
  kPermissionDenied,
  kPathFileAccess,
  kDiskFull,
  kTooManyFiles,
  kOutOfMemory,
  kIllegalFunctionCall,
  // A file read as an archive that is none: for the caller to tell a
  // stranger's file from one it cannot read.
  kNotAnArchive,
};

const char* Describe(ErrorKind kind);

// Maps a host errno to the failure it stands for. ENOENT is reported as
// "File not found"; the file layer, which can tell whether a directory on the
// way is missing, turns it into kPathNotFound where that is the case.
ErrorKind KindFromErrno(int err);

// A failure travelling up to the fatal path, or success. `place` names the
// step and the operation that failed, e.g. "ConvertPacket/rename FILE.OUT",
// so that the line a user reports says exactly what went wrong.
class Status {
 public:
  Status() = default;
  static Status Ok() { return Status(); }
  static Status Error(ErrorKind kind, std::string place) {
    return Status(kind, std::move(place));
  }
  static Status FromErrno(int err, std::string place) {
    return Status(KindFromErrno(err), std::move(place));
  }

  bool ok() const { return kind_ == ErrorKind::kNone; }
  ErrorKind kind() const { return kind_; }
  const std::string& place() const { return place_; }
  const char* description() const { return Describe(kind_); }

  // Prefixes the place with the name of the step that was running, so that
  // the file layer's "open FILE.OUT" becomes "ConvertPacket/open FILE.OUT".
  Status In(const std::string& step) const {
    if (ok()) return *this;
    return Status(kind_, step + "/" + place_);
  }

 private:
  Status(ErrorKind kind, std::string place)
      : kind_(kind), place_(std::move(place)) {}

  ErrorKind kind_ = ErrorKind::kNone;
  std::string place_;
};

}  // namespace tintmill

#endif  // TINTMILL_UTIL_STATUS_H_
