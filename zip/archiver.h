#ifndef TINTMILL_ZIP_ARCHIVER_H_
#define TINTMILL_ZIP_ARCHIVER_H_

#include <sys/stat.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "env/env.h"
#include "util/posix_io.h"
#include "util/status.h"
#include "util/work_files.h"

namespace tintmill {

struct PendingPack;

// The bundle a run converts, opened once by the run and handed to the
// built-in archivers: what pkunzip unpacks and the attributes pkzip gives
// the new bundle come from this one file, whatever a stranger does to its
// name in the meantime.
struct OpenedBundle {
  std::string host_path;  // As MapDosName gives it for the bundle's name.
  Fd fd;
  struct stat st = {};
  // The coarse clock read just before `st` was taken; zero when unknown.
  struct timespec opened_at = {};
  // Set by pkzip once a new archive under this name took the attributes
  // before its commit.
  bool attributes_given = false;
  // What pkunzip or pkzip said of their last failure, for the run's log.
  std::string message;
  // False for a bundle handed to an interpreter in a process of its own:
  // the run that opened it cannot read `message` there, so the
  // interpreter says it itself.
  bool message_to_run = true;
  // Whether pkzip may leave the new archive of a small bundle being
  // written on a thread of its own after it returns, while the run goes
  // on with the next bundle; `pending` is that work until WaitForPack.
  bool work_ahead = false;
  std::shared_ptr<PendingPack> pending;
};

// The bundle a run holds, handed to the project's own interpreter when
// COMSPEC starts it in a process of its own: the child inherits a
// descriptor of the bundle, above the standard streams, and this variable
// holds "N:NAME", that descriptor's number and the DOS name the run opened
// the bundle by. Only the archive of that name is read through it; a
// foreign COMSPEC program knows nothing of it and goes by the name.
inline constexpr char kHeldBundleVariable[] = "TINTMILL_BUNDLE";
inline constexpr char kHeldBundleSeparator = ':';

// Takes the bundle kHeldBundleVariable hands to this process: the
// descriptor is closed on exec from then on and the variable unset, so
// that nothing started from here inherits either. False, with `bundle`
// untouched, when the variable is unset or names no descriptor of a
// regular file.
bool TakeHeldBundle(OpenedBundle* bundle);

// Waits until pkzip's work on `bundle`'s new archive is over; the bundle
// then says what it would have said had pkzip done it all before it
// returned (`attributes_given`, `message`).
void WaitForPack(OpenedBundle* bundle);

// pkunzip -o ARCHIVE DIR: extracts every file member flat into DIR,
// overwriting. Returns the errorlevel (0 success, PKUNZIP's codes
// otherwise); `*message` says what went wrong, for the error output.
// Members go under their UnpackedName, into a file a case-insensitive disk
// would take for that name when one is there; of two members with one
// name the later is skipped with errorlevel 1. Nothing is written outside
// DIR, nor through a link.
// Errorlevels: 1 a member skipped (bad CRC, encrypted, unknown method, a
// link or device, a directory in the way) while the rest are unpacked;
// 3 not a ZIP; 9 no such archive; 11 nothing to extract (no file member,
// or DIR is no directory); 50 disk full; 51 archive cut off.
// An ARCHIVE that is `bundle` is read through its descriptor; any other is
// opened once, never through a link and never waiting on a FIFO, and must
// be a regular file. The central directory is read an entry at a time and
// each member by its local header, so that what is held does not grow with
// the number of members; only a member of a method zlib does not know
// (bzip2, xz, zstd) is read through libzip.
int PkUnzip(const std::string& archive, const std::string& dir,
            std::string* message, const OpenedBundle* bundle = nullptr);

// pkzip ARCHIVE FILESPEC: makes the new archive ARCHIVE of the matching
// files. Returns the errorlevel (0, or PKZIP's codes). It never changes a
// file it did not make: when ARCHIVE's name is taken, at the start or when
// the archive is done, that file is left as it is, and the archive, whole
// and on the disk, under its partial name (kPartialArchiveMarker) for the
// caller to give it another; a directory under the name makes no archive. The archive gets its
// name only when it is whole and on the disk. Members are deflated (on
// every core free to the process) or stored where that is no larger. The
// files are opened one after another, a few at a time whatever their
// number, and what pkzip holds stays small: its buffers, and about 80
// bytes a member. ZIP64 is written where the format needs it (a file
// or an offset of 4 GiB or more, more than 65,534 files) and nowhere else.
// Errorlevels: 4 out of memory; 12 no file to add; 13 the archive's
// directory does not exist; 14 disk full; 15 the name is taken or the
// archive cannot be written; 18 a file cannot be opened or read, changed
// while it was packed, or came out too large for its local header.
// The archive is written readable by nobody else; when ARCHIVE is
// `bundle`, it takes the bundle's attributes (GiveAttributesTo) through its
// own descriptor before its commit. With `bundle->work_ahead`, a bundle of
// a few small files is written after pkzip returns: its files are opened
// first (a failure then is the errorlevel), the rest is told by
// WaitForPack, and the caller must not look at the archive before.
int PkZip(const std::string& archive, const std::string& filespec,
          std::string* message, OpenedBundle* bundle = nullptr);

// The file members of an archive at a host path (the ones PkUnzip
// unpacks, encrypted ones included), in stored order, under their unpacked
// names.
Status ListZipEntries(const std::string& host_path,
                      std::vector<ArchiveEntry>* entries);
// The same for the bundle the run opened, through its descriptor.
Status ListZipEntriesOf(const OpenedBundle& bundle,
                        std::vector<ArchiveEntry>* entries);
// The members ListZipEntries gives, one at a time, read from the central
// directory through a block of their own rather than through libzip, which
// holds the whole directory: what is held does not grow with their number.
Status VisitZipEntries(const std::string& host_path,
                       const ArchiveVisitor& visit);
// The same for the bundle the run opened, through its descriptor.
Status VisitZipEntriesOf(const OpenedBundle& bundle,
                         const ArchiveVisitor& visit);
// One member's bytes, checked against its CRC when read to the end;
// `index` counts the members ListZipEntries gives.
Status OpenZipEntry(const std::string& host_path, size_t index,
                    std::unique_ptr<SequentialFile>* file);

}  // namespace tintmill

#endif  // TINTMILL_ZIP_ARCHIVER_H_
