#ifndef TINTMILL_UTIL_WORK_FILES_H_
#define TINTMILL_UTIL_WORK_FILES_H_

namespace tintmill {

// The names every layer of a run agrees on. Here, below them all, so that
// each may use them without reaching up to the layer that makes the file.

// The files and the directory a run keeps in the working directory, and the
// sentinel lines of the two list files.
inline constexpr char kScriptFile[] = "mpm.bat";
inline constexpr char kBundleList[] = "packet.lst";
inline constexpr char kPacketList[] = "filelist.$$$";
inline constexpr char kConvertedFile[] = "file.out";
inline constexpr char kScratchDir[] = "temp.mpm";
inline constexpr char kScratchPrefix[] = "temp.mpm\\";

// The lock a run holds on the inbound directory, a file in it that only
// the users who may write the inbound can open.
inline constexpr char kInboundLockFile[] = "tintmill.lck";
// The lock a run holds on its working directory, a file of the running
// user's own there that no other user may open. The working directory is
// never the inbound, so the two never meet.
inline constexpr char kWorkingDirectoryLockFile[] = "tintmill.lck";

// The record of the bundles a run left converted, and the file its new
// text is written to before it takes the record's name.
inline constexpr char kConvertedRecord[] = "tintmill.rec";
inline constexpr char kConvertedRecordNew[] = "tintmill.re$";

inline constexpr char kNoPacketsSentinel[] = "nopackets";
inline constexpr char kBadUnzipSentinel[] = "badunzip";

// pkzip writes its archive under this suffix beside the final name and
// renames it into place when it is whole, without replacing anything. A
// file whose name holds it is a partial archive of a run that died; no
// wildcard of the scripts sees it, and no mailer uses such a name.
inline constexpr char kPartialArchiveMarker[] = ".tintmill-partial";

// What every name the program gives a file of its own in the inbound holds
// (backups and partial archives), so that a run can look for what an
// earlier one left without keeping the inbound's other names.
inline constexpr char kOwnNameMarker[] = ".tintmill-";

}  // namespace tintmill

#endif  // TINTMILL_UTIL_WORK_FILES_H_
