#ifndef TINTMILL_SCRIPTS_WORK_FILES_H_
#define TINTMILL_SCRIPTS_WORK_FILES_H_

namespace tintmill {

// The files and the directory a run keeps in the working directory, and the
// sentinel lines of the two list files.
inline constexpr char kScriptFile[] = "mpm.bat";
inline constexpr char kBundleList[] = "packet.lst";
inline constexpr char kPacketList[] = "filelist.$$$";
inline constexpr char kConvertedFile[] = "file.out";
inline constexpr char kScratchDir[] = "temp.mpm";
inline constexpr char kScratchPrefix[] = "temp.mpm\\";

inline constexpr char kNoPacketsSentinel[] = "nopackets";
inline constexpr char kBadUnzipSentinel[] = "badunzip";

}  // namespace tintmill

#endif  // TINTMILL_SCRIPTS_WORK_FILES_H_
