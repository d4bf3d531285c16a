// pkzip: packs the scratch directory into a bundle.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "dos/archiver.h"
#include "dos/dos_name.h"
#include "dos/host_path.h"
#include "dos/zip_internal.h"

namespace tintmill {
namespace {

// PKZIP's errorlevels.
constexpr int kZipOk = 0;
constexpr int kZipBadArchive = 3;
constexpr int kZipOutOfMemory = 4;
constexpr int kZipNothingToDo = 12;
constexpr int kZipFileNotFound = 13;
constexpr int kZipDiskFull = 14;
constexpr int kZipCannotWrite = 15;
constexpr int kZipTooMany = 17;
constexpr int kZipCannotOpen = 18;

constexpr char kZipNothingMessage[] = "PKZIP: no files found to add: ";
constexpr char kZipNotFoundMessage[] = "PKZIP: path not found: ";
constexpr char kZipBadArchiveMessage[] = "PKZIP: not a valid ZIP archive: ";
constexpr char kZipCannotOpenMessage[] = "PKZIP: cannot open ";
constexpr char kZipCannotReadMessage[] =
    "PKZIP: a file vanished or could not be read while writing ";
constexpr char kZipTooLargeMessage[] = "PKZIP: file too large for a ZIP: ";
constexpr char kZipTooManyMessage[] = "PKZIP: too many files or bytes for ";
constexpr char kZipDiskFullMessage[] = "PKZIP: disk full writing ";
constexpr char kZipCannotWriteMessage[] = "PKZIP: cannot write ";
constexpr char kZipMemoryMessage[] = "PKZIP: out of memory";

constexpr size_t kCopyBlock = 64 * 1024;
// Files this small are stored: deflate seldom shrinks them, and undoing it
// takes another pass over the archive.
constexpr uint64_t kSmallestDeflated = 64;
constexpr uint32_t kDeflateLevel = 6;
// Deflate can grow a file; libzip then wants a ZIP64 field for one this big.
constexpr uint64_t kLargestDeflated = 0xF0000000ull;
// Without ZIP64 a size or offset must stay below 4 GiB and an archive below
// 65535 members; the slack covers headers and deflate's worst growth.
constexpr uint64_t kZip32Limit = 0xFFFFFFFFull;
constexpr uint64_t kMemberOverhead = 256;
constexpr uint64_t kMaxMembers = 0xFFFF;
constexpr uint32_t kDosArchiveAttribute = 0x20;
constexpr int kFirstDosYear = 1980;
constexpr int kLastDosYear = 2107;

// Forces a file or directory to the disk; the errno of the failure, or 0.
int FsyncPath(const std::string& path, int flags) {
  Fd fd(open(path.c_str(), flags | O_CLOEXEC));
  if (fd.get() < 0 || fsync(fd.get()) != 0) return errno;
  return 0;
}

std::string DirectoryOf(const std::string& host_path) {
  const size_t slash = host_path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return host_path.substr(0, slash);
}

// DOS keeps local time in two 16-bit words from 1980 to 2107; a time
// outside is moved to the nearest end.
void DosDateTime(time_t t, zip_uint16_t* dos_time, zip_uint16_t* dos_date) {
  struct tm tm;
  if (localtime_r(&t, &tm) == nullptr) {
    tm = {};
    tm.tm_year = kFirstDosYear - 1900;
    tm.tm_mday = 1;
  }
  int year = tm.tm_year + 1900;
  if (year < kFirstDosYear) {
    tm = {};
    tm.tm_mday = 1;
    year = kFirstDosYear;
  } else if (year > kLastDosYear) {
    tm = {};
    tm.tm_mon = 11;
    tm.tm_mday = 31;
    tm.tm_hour = 23;
    tm.tm_min = 59;
    tm.tm_sec = 58;
    year = kLastDosYear;
  }
  *dos_time = static_cast<zip_uint16_t>((tm.tm_hour << 11) | (tm.tm_min << 5) |
                                        (tm.tm_sec / 2));
  *dos_date = static_cast<zip_uint16_t>(((year - kFirstDosYear) << 9) |
                                        ((tm.tm_mon + 1) << 5) | tm.tm_mday);
}

bool CopyFile(const std::string& from, const std::string& to, int* err) {
  Fd in(open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) {
    *err = errno;
    return false;
  }
  Fd out(open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
              0666));
  if (out.get() < 0) {
    *err = errno;
    return false;
  }
  std::vector<char> buffer(kCopyBlock);
  for (;;) {
    const ssize_t got = read(in.get(), buffer.data(), buffer.size());
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      *err = errno;
      return false;
    }
    if (!WriteAll(out.get(), buffer.data(), static_cast<size_t>(got))) {
      *err = errno;
      return false;
    }
  }
  if (out.Close() != 0) {
    *err = errno;
    return false;
  }
  return true;
}

// One file to be added, as checked before libzip reads it at close.
struct SourceFile {
  std::string name;
  std::string path;
  uint64_t size = 0;
  time_t mtime = 0;
};

// zip_close, which writes the whole archive, with its failure as an
// errorlevel.
int CloseArchive(ZipArchive za, const std::string& archive,
                 std::string* message) {
  if (zip_close(za.get()) == 0) {
    za.release();  // zip_close freed it.
    return kZipOk;
  }
  zip_error_t* error = zip_get_error(za.get());
  const int code = zip_error_code_zip(error);
  if (IsDiskFull(zip_error_code_system(error))) {
    *message = kZipDiskFullMessage + archive;
    return kZipDiskFull;
  }
  if (code == ZIP_ER_OPEN || code == ZIP_ER_READ || code == ZIP_ER_EOF) {
    *message = kZipCannotReadMessage + archive;
    return kZipCannotOpen;
  }
  *message = kZipCannotWriteMessage + archive;
  return code == ZIP_ER_MEMORY ? kZipOutOfMemory : kZipCannotWrite;
}

// Adds a file, or replaces the member that has its name but for letter
// case, stored or deflated, dated and marked as DOS would. False only when
// libzip runs out of memory.
bool PutMember(zip_t* za, const SourceFile& file, bool deflate) {
  zip_source_t* source = zip_source_file(za, file.path.c_str(), 0, -1);
  if (source == nullptr) return false;
  zip_int64_t index =
      zip_name_locate(za, file.name.c_str(), ZIP_FL_NOCASE | ZIP_FL_ENC_RAW);
  if (index >= 0) {
    if (zip_file_replace(za, static_cast<zip_uint64_t>(index), source, 0) !=
        0) {
      index = -1;
    }
  } else {
    // CP437: the bytes are stored as they are, without the UTF-8 flag that
    // an unzipper of the time would not know.
    index = zip_file_add(za, file.name.c_str(), source, ZIP_FL_ENC_CP437);
  }
  if (index < 0) {
    zip_source_free(source);
    return false;
  }
  const zip_uint64_t i = static_cast<zip_uint64_t>(index);
  zip_uint16_t dos_time = 0;
  zip_uint16_t dos_date = 0;
  DosDateTime(file.mtime, &dos_time, &dos_date);
  return zip_set_file_compression(za, i,
                                  deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE,
                                  deflate ? kDeflateLevel : 0) == 0 &&
         zip_file_set_dostime(za, i, dos_time, dos_date, 0) == 0 &&
         zip_file_set_external_attributes(za, i, 0, ZIP_OPSYS_DOS,
                                          kDosArchiveAttribute) == 0;
}

// libzip keeps a deflated member even when it came out no smaller than the
// file. Only then are those files put in once more, stored; the other
// members are copied as they are. (Storing the member from the archive
// itself would make libzip write a ZIP64 field.)
int StoreWhatDidNotShrink(const std::string& partial,
                          const std::vector<SourceFile>& files,
                          const std::string& archive, std::string* message) {
  int err = 0;
  ZipArchive za(zip_open(partial.c_str(), 0, &err));
  if (!za) {
    *message = kZipCannotWriteMessage + archive;
    return kZipCannotWrite;
  }
  bool changed = false;
  for (const SourceFile& file : files) {
    const zip_int64_t index = zip_name_locate(za.get(), file.name.c_str(),
                                              ZIP_FL_NOCASE | ZIP_FL_ENC_RAW);
    zip_stat_t st;
    if (index < 0 ||
        zip_stat_index(za.get(), static_cast<zip_uint64_t>(index), 0, &st) !=
            0 ||
        st.comp_method == ZIP_CM_STORE || st.comp_size < st.size) {
      continue;
    }
    if (!PutMember(za.get(), file, /*deflate=*/false)) {
      *message = kZipMemoryMessage;
      return kZipOutOfMemory;
    }
    changed = true;
  }
  if (!changed) return kZipOk;
  return CloseArchive(std::move(za), archive, message);
}

// Everything pkzip does after the arguments have been checked: builds the
// archive under `partial` and, when it is whole and on the disk, renames it
// to `final_path`. `*message` and the result as for PkZip.
int WriteArchive(const std::string& archive, const std::string& final_path,
                 const std::string& partial, bool update,
                 const std::vector<SourceFile>& files, std::string* message) {
  if (update) {
    int err = 0;
    if (!CopyFile(final_path, partial, &err)) {
      *message =
          (IsDiskFull(err) ? kZipDiskFullMessage : kZipCannotWriteMessage) +
          archive;
      return IsDiskFull(err) ? kZipDiskFull : kZipCannotWrite;
    }
  }
  int err = 0;
  ZipArchive za(zip_open(partial.c_str(),
                         update ? 0 : (ZIP_CREATE | ZIP_TRUNCATE), &err));
  if (!za) {
    *message = kZipBadArchiveMessage + archive;
    return err == ZIP_ER_MEMORY ? kZipOutOfMemory : kZipBadArchive;
  }
  const zip_int64_t existing = zip_get_num_entries(za.get(), 0);
  if (static_cast<uint64_t>(existing) + files.size() >= kMaxMembers) {
    *message = kZipTooManyMessage + archive;
    return kZipTooMany;
  }
  for (const SourceFile& file : files) {
    const bool deflate =
        file.size >= kSmallestDeflated && file.size <= kLargestDeflated;
    if (!PutMember(za.get(), file, deflate)) {
      *message = kZipMemoryMessage;
      return kZipOutOfMemory;
    }
  }

  int level = CloseArchive(std::move(za), archive, message);
  if (level == kZipOk) {
    level = StoreWhatDidNotShrink(partial, files, archive, message);
  }
  if (level != kZipOk) return level;

  const int sync_error = FsyncPath(partial, O_RDONLY);
  if (sync_error != 0) {
    *message = (IsDiskFull(sync_error) ? kZipDiskFullMessage
                                       : kZipCannotWriteMessage) +
               archive;
    return IsDiskFull(sync_error) ? kZipDiskFull : kZipCannotWrite;
  }
  if (rename(partial.c_str(), final_path.c_str()) != 0) {
    *message = kZipCannotWriteMessage + archive;
    return kZipCannotWrite;
  }
  // The rename is only on the disk once its directory is.
  if (FsyncPath(DirectoryOf(final_path), O_RDONLY | O_DIRECTORY) != 0) {
    *message = kZipCannotWriteMessage + archive;
    return kZipCannotWrite;
  }
  return kZipOk;
}

}  // namespace

int PkZip(const std::string& archive, const std::string& filespec,
          std::string* message) {
  message->clear();
  std::string host_archive;
  struct stat archive_st;
  bool update = false;
  if (!MapDosName(archive, &host_archive) || host_archive.back() == '/' ||
      stat(DirectoryOf(host_archive).c_str(), &archive_st) != 0 ||
      !S_ISDIR(archive_st.st_mode)) {
    *message = kZipNotFoundMessage + archive;
    return kZipFileNotFound;
  }
  if (stat(host_archive.c_str(), &archive_st) == 0) {
    if (!S_ISREG(archive_st.st_mode)) {
      *message = kZipCannotWriteMessage + archive;
      return kZipCannotWrite;
    }
    update = true;
  }

  std::string host_dir;
  std::vector<std::string> names;
  if (!ExpandWildcard(filespec, &host_dir, &names)) names.clear();
  std::vector<SourceFile> files;
  uint64_t total = update ? static_cast<uint64_t>(archive_st.st_size) : 0;
  for (const std::string& name : names) {
    SourceFile file;
    file.name = name;
    file.path = host_dir + "/" + name;
    Fd fd(open(file.path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (fd.get() < 0 || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
      *message = kZipCannotOpenMessage + name;
      return kZipCannotOpen;
    }
    // An archive never takes itself in.
    if (update && st.st_dev == archive_st.st_dev &&
        st.st_ino == archive_st.st_ino) {
      continue;
    }
    file.size = static_cast<uint64_t>(st.st_size);
    file.mtime = st.st_mtime;
    if (file.size + kMemberOverhead >= kZip32Limit) {
      *message = kZipTooLargeMessage + name;
      return kZipCannotOpen;
    }
    total += file.size + (file.size >> 12) + kMemberOverhead;
    files.push_back(std::move(file));
  }
  if (files.empty()) {
    *message = kZipNothingMessage + filespec;
    return kZipNothingToDo;
  }
  if (total >= kZip32Limit) {
    *message = kZipTooManyMessage + archive;
    return kZipTooMany;
  }

  const std::string partial = host_archive + kPartialArchiveMarker;
  unlink(partial.c_str());  // Left by a run that died.
  const int level =
      WriteArchive(archive, host_archive, partial, update, files, message);
  if (level != kZipOk) unlink(partial.c_str());
  return level;
}

}  // namespace tintmill
