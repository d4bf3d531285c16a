#include "dos/archiver.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dos/directory_listing.h"
#include "dos/dos_name.h"
#include "dos/host_path.h"
#include "util/ascii.h"

namespace tintmill {
namespace {

// PKUNZIP's errorlevels.
constexpr int kUnzipOk = 0;
constexpr int kUnzipWarning = 1;
constexpr int kUnzipBadArchive = 3;
constexpr int kUnzipOutOfMemory = 4;
constexpr int kUnzipArchiveNotFound = 9;
constexpr int kUnzipNothingToExtract = 11;
constexpr int kUnzipDiskFull = 50;
constexpr int kUnzipUnexpectedEnd = 51;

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

constexpr char kUnzipArchiveNotFoundMessage[] = "PKUNZIP: archive not found: ";
constexpr char kUnzipNoDirectoryMessage[] =
    "PKUNZIP: target directory not found: ";
constexpr char kUnzipNothingMessage[] = "PKUNZIP: no files to extract in ";
constexpr char kUnzipBadArchiveMessage[] = "PKUNZIP: not a valid ZIP archive: ";
constexpr char kUnzipTruncatedMessage[] =
    "PKUNZIP: unexpected end of archive: ";
constexpr char kUnzipMemoryMessage[] = "PKUNZIP: out of memory";
constexpr char kUnzipCrcMessage[] = "PKUNZIP: CRC error in ";
constexpr char kUnzipLinkMessage[] = "PKUNZIP: skipped link or device ";
constexpr char kUnzipEncryptedMessage[] = "PKUNZIP: skipped encrypted file ";
constexpr char kUnzipMethodMessage[] =
    "PKUNZIP: skipped file of unknown compression method ";
constexpr char kUnzipDuplicateMessage[] =
    "PKUNZIP: skipped a second file that unpacks to ";
constexpr char kUnzipCannotCreateMessage[] = "PKUNZIP: cannot create ";
constexpr char kUnzipDiskFullMessage[] = "PKUNZIP: disk full writing ";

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

constexpr char kReadPlace[] = "read ";
constexpr char kOpenPlace[] = "open ";

// A member being unpacked is written under this suffix first, so that a
// half-written file never stands under its real name. It is no DOS name,
// so no wildcard of the scripts sees one that a crash left behind.
constexpr char kPartialMemberSuffix[] = ".tintmill-unzip";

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
constexpr uint32_t kDosDirectoryAttribute = 0x10;
constexpr int kFirstDosYear = 1980;
constexpr int kLastDosYear = 2107;

// Only a "PK\3\4" at the front tells a cut-off archive from a file that
// never was one: libzip reports both as having no central directory.
constexpr char kLocalHeaderSignature[] = "PK\x03\x04";

struct ZipDiscarder {
  void operator()(zip_t* za) const { zip_discard(za); }
};
using ZipArchive = std::unique_ptr<zip_t, ZipDiscarder>;

struct ZipFileCloser {
  void operator()(zip_file_t* zf) const { zip_fclose(zf); }
};
using ZipFile = std::unique_ptr<zip_file_t, ZipFileCloser>;

// Closes a descriptor when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { Reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void Reset() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  // Closes now and says whether the close went well.
  int Close() {
    const int result = close(fd_);
    fd_ = -1;
    return result;
  }

 private:
  int fd_;
};

bool IsDiskFull(int err) {
  return err == ENOSPC || err == EDQUOT || err == EFBIG;
}

bool WriteAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    const ssize_t wrote = write(fd, data, n);
    if (wrote < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += wrote;
    n -= static_cast<size_t>(wrote);
  }
  return true;
}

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


bool StartsWithLocalHeader(const std::string& host_path) {
  Fd fd(open(host_path.c_str(), O_RDONLY | O_CLOEXEC));
  char head[sizeof kLocalHeaderSignature - 1];
  return fd.get() >= 0 &&
         read(fd.get(), head, sizeof head) ==
             static_cast<ssize_t>(sizeof head) &&
         std::string(head, sizeof head) == kLocalHeaderSignature;
}

enum class MemberKind { kFile, kDirectory, kOther };

// Stored folders are skipped silently; links and devices are never made on
// this side, whatever their bytes say.
MemberKind KindOf(zip_t* za, zip_uint64_t index, const char* name) {
  const std::string_view stored(name);
  if (!stored.empty() && (stored.back() == '/' || stored.back() == '\\')) {
    return MemberKind::kDirectory;
  }
  zip_uint8_t opsys = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(za, index, 0, &opsys, &attributes) !=
      0) {
    return MemberKind::kFile;
  }
  const mode_t type = (attributes >> 16) & S_IFMT;
  if (opsys == ZIP_OPSYS_UNIX && type != 0) {
    if (S_ISREG(type)) return MemberKind::kFile;
    return S_ISDIR(type) ? MemberKind::kDirectory : MemberKind::kOther;
  }
  return (attributes & kDosDirectoryAttribute) ? MemberKind::kDirectory
                                               : MemberKind::kFile;
}

// Opens an archive for reading; on failure `*zip_error` is libzip's code
// and `*sys_error` the errno behind it, when there is one.
ZipArchive OpenForReading(const std::string& host_path, int* zip_error,
                          int* sys_error) {
  int err = 0;
  zip_t* za = zip_open(host_path.c_str(), ZIP_RDONLY, &err);
  if (za == nullptr) {
    zip_error_t error;
    zip_error_init_with_code(&error, err);
    *zip_error = err;
    *sys_error = zip_error_code_system(&error);
    zip_error_fini(&error);
  }
  return ZipArchive(za);
}

// The archive indices of the members that unpack into files, in stored
// order; false when the directory cannot be read.
bool FileMembers(zip_t* za, std::vector<zip_uint64_t>* indices,
                 std::vector<ArchiveEntry>* entries) {
  const zip_int64_t count = zip_get_num_entries(za, 0);
  if (count < 0) return false;
  for (zip_uint64_t i = 0; i < static_cast<zip_uint64_t>(count); ++i) {
    zip_stat_t st;
    if (zip_stat_index(za, i, ZIP_FL_ENC_RAW, &st) != 0) return false;
    if (KindOf(za, i, st.name) != MemberKind::kFile) continue;
    if (indices != nullptr) indices->push_back(i);
    if (entries != nullptr) {
      ArchiveEntry entry;
      entry.name = UnpackedName(st.name);
      entry.size = st.size;
      entry.crc32 = st.crc;
      entries->push_back(std::move(entry));
    }
  }
  return true;
}

// The errorlevel of a run of pkunzip and the message that goes with it: the
// worst thing that happened, described as it first happened.
struct UnzipOutcome {
  int level = kUnzipOk;
  std::string message;

  void Note(int new_level, std::string text) {
    if (new_level <= level) return;
    level = new_level;
    message = std::move(text);
  }
  // Warnings let the remaining members be unpacked; anything worse stops.
  bool stopped() const { return level > kUnzipWarning; }
};

void NoteReadError(int zip_error, const std::string& member,
                   const std::string& archive, UnzipOutcome* outcome) {
  switch (zip_error) {
    case ZIP_ER_CRC:
      outcome->Note(kUnzipWarning, kUnzipCrcMessage + member);
      break;
    case ZIP_ER_NOPASSWD:
    case ZIP_ER_WRONGPASSWD:
    case ZIP_ER_ENCRNOTSUPP:
      outcome->Note(kUnzipWarning, kUnzipEncryptedMessage + member);
      break;
    case ZIP_ER_COMPNOTSUPP:
      outcome->Note(kUnzipWarning, kUnzipMethodMessage + member);
      break;
    case ZIP_ER_MEMORY:
      outcome->Note(kUnzipOutOfMemory, kUnzipMemoryMessage);
      break;
    case ZIP_ER_EOF:
    case ZIP_ER_READ:
    case ZIP_ER_SEEK:
      outcome->Note(kUnzipUnexpectedEnd, kUnzipTruncatedMessage + archive);
      break;
    default:
      outcome->Note(kUnzipBadArchive, kUnzipBadArchiveMessage + archive);
      break;
  }
}

// The file a member is unpacked to: an entry that a case-insensitive disk
// would take for the same name is overwritten rather than twinned.
class TargetNames {
 public:
  explicit TargetNames(int dir_fd) {
    const int fd = dup(dir_fd);
    DIR* d = fd >= 0 ? fdopendir(fd) : nullptr;
    if (d == nullptr) {
      if (fd >= 0) close(fd);
      return;
    }
    while (struct dirent* entry = readdir(d)) {
      const std::string name(entry->d_name);
      if (name == "." || name == "..") continue;
      auto [it, added] = by_upper_.emplace(AsciiUpper(name), name);
      if (!added && name < it->second) it->second = name;
    }
    closedir(d);
  }

  std::string For(const std::string& unpacked) {
    auto [it, added] = by_upper_.emplace(AsciiUpper(unpacked), unpacked);
    (void)added;
    return it->second;
  }

 private:
  std::map<std::string, std::string> by_upper_;
};

// Writes one member into the directory under `target`, through a partial
// name and a rename, so that neither a link nor a hard link already there
// is ever written through.
void ExtractMember(zip_t* za, zip_uint64_t index, const zip_stat_t& st,
                   int dir_fd, const std::string& target,
                   const std::string& archive, UnzipOutcome* outcome) {
  ZipFile zf(zip_fopen_index(za, index, 0));
  if (!zf) {
    NoteReadError(zip_error_code_zip(zip_get_error(za)), target, archive,
                  outcome);
    return;
  }
  const std::string partial = target + kPartialMemberSuffix;
  unlinkat(dir_fd, partial.c_str(), 0);  // Left by a run that died.
  Fd out(openat(dir_fd, partial.c_str(),
                O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (out.get() < 0) {
    if (IsDiskFull(errno)) {
      outcome->Note(kUnzipDiskFull, kUnzipDiskFullMessage + target);
    } else {
      outcome->Note(kUnzipWarning, kUnzipCannotCreateMessage + target);
    }
    return;
  }
  // Nothing of a member that failed stays behind, under either name: the
  // bytes before a bad CRC are as wrong as the rest.
  auto discard = [&] {
    out.Reset();
    unlinkat(dir_fd, partial.c_str(), 0);
  };
  auto write_failed = [&](int err) {
    discard();
    if (IsDiskFull(err)) {
      outcome->Note(kUnzipDiskFull, kUnzipDiskFullMessage + target);
    } else {
      outcome->Note(kUnzipWarning, kUnzipCannotCreateMessage + target);
    }
  };

  std::vector<char> buffer(kCopyBlock);
  uint64_t total = 0;
  for (;;) {
    const zip_int64_t got = zip_fread(zf.get(), buffer.data(), buffer.size());
    if (got == 0) break;
    if (got < 0) {
      const int code = zip_error_code_zip(zip_file_get_error(zf.get()));
      discard();
      NoteReadError(code, target, archive, outcome);
      return;
    }
    if (!WriteAll(out.get(), buffer.data(), static_cast<size_t>(got))) {
      write_failed(errno);
      return;
    }
    total += static_cast<uint64_t>(got);
  }
  if ((st.valid & ZIP_STAT_SIZE) && total != st.size) {
    discard();
    outcome->Note(kUnzipUnexpectedEnd, kUnzipTruncatedMessage + archive);
    return;
  }
  if (st.valid & ZIP_STAT_MTIME) {
    const struct timespec times[2] = {{st.mtime, 0}, {st.mtime, 0}};
    futimens(out.get(), times);  // A date is no reason to fail.
  }
  if (out.Close() != 0) {
    write_failed(errno);
    return;
  }
  // rename replaces a link there by the file; a directory stays, and the
  // member is not unpacked.
  if (renameat(dir_fd, partial.c_str(), dir_fd, target.c_str()) != 0) {
    unlinkat(dir_fd, partial.c_str(), 0);
    outcome->Note(kUnzipWarning, kUnzipCannotCreateMessage + target);
  }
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

// Streams one member; libzip checks the CRC when the last byte is read.
class ZipEntryFile : public SequentialFile {
 public:
  ZipEntryFile(ZipArchive za, ZipFile zf, std::string host_path)
      : za_(std::move(za)),
        zf_(std::move(zf)),
        host_path_(std::move(host_path)) {}

  Status Read(char* buf, size_t n, size_t* got) override {
    *got = 0;
    const zip_int64_t read = zip_fread(zf_.get(), buf, n);
    if (read < 0) {
      return Status::Error(ErrorKind::kPathFileAccess, kReadPlace + host_path_);
    }
    *got = static_cast<size_t>(read);
    return Status::Ok();
  }

 private:
  ZipArchive za_;
  ZipFile zf_;  // Declared after its archive, so closed before it.
  std::string host_path_;
};

Status OpenStatus(const std::string& host_path, int zip_error, int sys_error) {
  if ((zip_error == ZIP_ER_OPEN || zip_error == ZIP_ER_NOENT) &&
      sys_error != 0) {
    return Status::FromErrno(sys_error, kOpenPlace + host_path);
  }
  if (zip_error == ZIP_ER_NOENT) {
    return Status::FromErrno(ENOENT, kOpenPlace + host_path);
  }
  if (zip_error == ZIP_ER_MEMORY) {
    return Status::Error(ErrorKind::kOutOfMemory, kOpenPlace + host_path);
  }
  return Status::Error(ErrorKind::kPathFileAccess, kOpenPlace + host_path);
}

}  // namespace

int PkUnzip(const std::string& archive, const std::string& dir,
            std::string* message) {
  message->clear();
  std::string host_archive;
  struct stat st;
  if (!MapDosName(archive, &host_archive) ||
      stat(host_archive.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    *message = kUnzipArchiveNotFoundMessage + archive;
    return kUnzipArchiveNotFound;
  }
  // PKUNZIP takes a target that is no directory for a file pattern,
  // which then matches nothing.
  std::string host_dir;
  Fd dir_fd(MapDosName(dir, &host_dir)
                ? open(host_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                : -1);
  if (dir_fd.get() < 0) {
    *message = kUnzipNoDirectoryMessage + dir;
    return kUnzipNothingToExtract;
  }

  int zip_error = 0;
  int sys_error = 0;
  ZipArchive za = OpenForReading(host_archive, &zip_error, &sys_error);
  if (!za) {
    if (zip_error == ZIP_ER_MEMORY) {
      *message = kUnzipMemoryMessage;
      return kUnzipOutOfMemory;
    }
    if (zip_error == ZIP_ER_OPEN || zip_error == ZIP_ER_NOENT) {
      *message = kUnzipArchiveNotFoundMessage + archive;
      return kUnzipArchiveNotFound;
    }
    if (zip_error == ZIP_ER_NOZIP && StartsWithLocalHeader(host_archive)) {
      *message = kUnzipTruncatedMessage + archive;
      return kUnzipUnexpectedEnd;
    }
    *message = kUnzipBadArchiveMessage + archive;
    return kUnzipBadArchive;
  }

  UnzipOutcome outcome;
  TargetNames targets(dir_fd.get());
  std::set<std::string> unpacked_names;
  size_t members = 0;
  const zip_int64_t count = zip_get_num_entries(za.get(), 0);
  for (zip_int64_t i = 0; i < count && !outcome.stopped(); ++i) {
    const zip_uint64_t index = static_cast<zip_uint64_t>(i);
    zip_stat_t zst;
    if (zip_stat_index(za.get(), index, ZIP_FL_ENC_RAW, &zst) != 0) {
      outcome.Note(kUnzipBadArchive, kUnzipBadArchiveMessage + archive);
      break;
    }
    const MemberKind kind = KindOf(za.get(), index, zst.name);
    if (kind == MemberKind::kDirectory) continue;
    ++members;
    const std::string unpacked = UnpackedName(zst.name);
    if (kind == MemberKind::kOther) {
      outcome.Note(kUnzipWarning, kUnzipLinkMessage + unpacked);
      continue;
    }
    if ((zst.valid & ZIP_STAT_ENCRYPTION_METHOD) &&
        zst.encryption_method != ZIP_EM_NONE) {
      outcome.Note(kUnzipWarning, kUnzipEncryptedMessage + unpacked);
      continue;
    }
    if ((zst.valid & ZIP_STAT_COMP_METHOD) &&
        !zip_compression_method_supported(zst.comp_method, 0)) {
      outcome.Note(kUnzipWarning, kUnzipMethodMessage + unpacked);
      continue;
    }
    // Two members that unpack to one name cannot both be unpacked flat, and
    // a repack would hold only one of them: the later is skipped and the
    // warning keeps the bundle from being repacked without it.
    if (!unpacked_names.insert(AsciiUpper(unpacked)).second) {
      outcome.Note(kUnzipWarning, kUnzipDuplicateMessage + unpacked);
      continue;
    }
    ExtractMember(za.get(), index, zst, dir_fd.get(), targets.For(unpacked),
                  archive, &outcome);
  }
  if (members == 0 && outcome.level == kUnzipOk) {
    outcome.Note(kUnzipNothingToExtract, kUnzipNothingMessage + archive);
  }
  *message = outcome.message;
  return outcome.level;
}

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

Status ListZipEntries(const std::string& host_path,
                      std::vector<ArchiveEntry>* entries) {
  entries->clear();
  int zip_error = 0;
  int sys_error = 0;
  ZipArchive za = OpenForReading(host_path, &zip_error, &sys_error);
  if (!za) return OpenStatus(host_path, zip_error, sys_error);
  if (!FileMembers(za.get(), nullptr, entries)) {
    entries->clear();
    return Status::Error(ErrorKind::kPathFileAccess, kReadPlace + host_path);
  }
  return Status::Ok();
}

Status OpenZipEntry(const std::string& host_path, size_t index,
                    std::unique_ptr<SequentialFile>* file) {
  file->reset();
  int zip_error = 0;
  int sys_error = 0;
  ZipArchive za = OpenForReading(host_path, &zip_error, &sys_error);
  if (!za) return OpenStatus(host_path, zip_error, sys_error);
  std::vector<zip_uint64_t> indices;
  if (!FileMembers(za.get(), &indices, nullptr) || index >= indices.size()) {
    return Status::Error(ErrorKind::kPathFileAccess, kReadPlace + host_path);
  }
  ZipFile zf(zip_fopen_index(za.get(), indices[index], 0));
  if (!zf) {
    const int code = zip_error_code_zip(zip_get_error(za.get()));
    if (code == ZIP_ER_MEMORY) {
      return Status::Error(ErrorKind::kOutOfMemory, kReadPlace + host_path);
    }
    return Status::Error(ErrorKind::kPathFileAccess, kReadPlace + host_path);
  }
  *file =
      std::make_unique<ZipEntryFile>(std::move(za), std::move(zf), host_path);
  return Status::Ok();
}

}  // namespace tintmill
