/*
 * Maps errno values to ErrorKind and each kind to a fixed message, keeping no state. The messages
 * are string literals, so callers never free them.
 */
#include "util/status.h"

#include <cerrno>

namespace tintmill {

const char* Describe(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::kNone: return "No error";
    case ErrorKind::kFileNotFound: return "File not found";
    case ErrorKind::kPathNotFound: return "Path not found";
    case ErrorKind::kPermissionDenied: return "Permission denied";
    case ErrorKind::kPathFileAccess: return "Path/File access error";
    case ErrorKind::kDiskFull: return "Disk full";
    case ErrorKind::kTooManyFiles: return "Too many files";
    case ErrorKind::kOutOfMemory: return "Out of memory";
    case ErrorKind::kIllegalFunctionCall: return "Illegal function call";
    // Same text as kPathFileAccess; only the kind tells the two apart.
    case ErrorKind::kNotAnArchive: return "Path/File access error";
  }
  // Reached only by a value outside the cases above.
  return "Path/File access error";
}

// Call it only after a failure: 0 is not mapped to kNone but falls to the default,
// kPathFileAccess, like any unlisted errno.
ErrorKind KindFromErrno(int err) {
  switch (err) {
    case ENOENT: return ErrorKind::kFileNotFound;
    case ENOTDIR: return ErrorKind::kPathNotFound;
    case EACCES:
    case EPERM:
    case EROFS: return ErrorKind::kPermissionDenied;
    case ENOSPC:
    case EDQUOT: return ErrorKind::kDiskFull;
    case EMFILE:
    case ENFILE: return ErrorKind::kTooManyFiles;
    case ENOMEM: return ErrorKind::kOutOfMemory;
    default: return ErrorKind::kPathFileAccess;
  }
}

}  // namespace tintmill
