#ifndef TINTMILL_DOS_ARCHIVER_H_
#define TINTMILL_DOS_ARCHIVER_H_

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "dos/env.h"
#include "util/status.h"

namespace tintmill {

// pkzip writes its archive under this suffix beside the final name and
// renames it into place when it is whole. A file whose name holds it is a
// partial archive of a run that died; no wildcard of the scripts sees it.
inline constexpr char kPartialArchiveMarker[] = ".tintmill-partial";

// pkunzip -o ARCHIVE DIR: extracts every file member flat into DIR,
// overwriting. Returns the errorlevel (0 success, PKUNZIP's codes
// otherwise); `*message` says what went wrong, for the error output.
int PkUnzip(const std::string& archive, const std::string& dir,
            std::string* message);

// pkzip ARCHIVE FILESPEC: adds the matching files to ARCHIVE, creating it
// when absent. Returns the errorlevel (0, or PKZIP's codes).
int PkZip(const std::string& archive, const std::string& filespec,
          std::string* message);

// The members of an archive at a host path, under their unpacked names.
Status ListZipEntries(const std::string& host_path,
                      std::vector<ArchiveEntry>* entries);
// One member's bytes, checked against its CRC when read to the end.
Status OpenZipEntry(const std::string& host_path, size_t index,
                    std::unique_ptr<SequentialFile>* file);

}  // namespace tintmill

#endif  // TINTMILL_DOS_ARCHIVER_H_
