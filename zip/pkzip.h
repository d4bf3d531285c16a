#ifndef TINTMILL_ZIP_PKZIP_H_
#define TINTMILL_ZIP_PKZIP_H_

#include <string>

#include "zip/archiver.h"

namespace tintmill {

// PkZip (zip/archiver.h) deflating on `threads` threads; 0 leaves the
// choice to PkZip, which takes the cores and memory free to the process.
// For tests that compare thread counts on any machine.
int PkZipOnThreads(const std::string& archive, const std::string& filespec,
                   int threads, std::string* message,
                   OpenedBundle* bundle = nullptr);

}  // namespace tintmill

#endif  // TINTMILL_ZIP_PKZIP_H_
