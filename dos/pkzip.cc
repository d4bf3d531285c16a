// pkzip: packs the scratch directory into a new bundle.

#include "dos/pkzip.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <zip.h>

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "dos/archiver.h"
#include "dos/directory_listing.h"
#include "dos/dos_name.h"
#include "dos/host_path.h"
#include "dos/member_deflater.h"
#include "dos/member_source.h"
#include "dos/partial_archive.h"
#include "dos/zip_internal.h"

namespace tintmill {
namespace {

// PKZIP's errorlevels.
constexpr int kZipOk = 0;
constexpr int kZipOutOfMemory = 4;
constexpr int kZipNothingToDo = 12;
constexpr int kZipFileNotFound = 13;
constexpr int kZipDiskFull = 14;
constexpr int kZipCannotWrite = 15;
constexpr int kZipTooMany = 17;
constexpr int kZipCannotOpen = 18;

constexpr char kZipNothingMessage[] = "PKZIP: no files found to add: ";
constexpr char kZipNotFoundMessage[] = "PKZIP: path not found: ";
constexpr char kZipNameTakenMessage[] =
    "PKZIP: a directory stands under the archive's name: ";
constexpr char kZipNameTakenAtCommitMessage[] =
    "PKZIP: archive already exists, left as it is, and the new one beside "
    "it as .tintmill-partial: ";
constexpr char kZipCannotOpenMessage[] = "PKZIP: cannot open ";
constexpr char kZipCannotReadMessage[] =
    "PKZIP: a file changed or could not be read: ";
constexpr char kZipCompressMessage[] = "PKZIP: compression failed for ";
constexpr char kZipTooLargeMessage[] = "PKZIP: file too large for a ZIP: ";
constexpr char kZipTooManyMessage[] = "PKZIP: too many files or bytes for ";
constexpr char kZipDiskFullMessage[] = "PKZIP: disk full writing ";
constexpr char kZipCannotWriteMessage[] = "PKZIP: cannot write ";
constexpr char kZipMemoryMessage[] = "PKZIP: out of memory";

// Files this small are stored: deflate seldom shrinks them.
constexpr uint64_t kSmallestDeflated = 64;
// What the entry records; the deflater works at the same level.
constexpr zip_uint32_t kDeflateLevel = 6;
// Above this, libzip would want a ZIP64 field for a deflated member, whose
// compressed size it only learns at the end.
constexpr uint64_t kLargestDeflated = 0xF0000000ull;
// Without ZIP64 a size or offset must stay below 4 GiB and an archive below
// 65535 members; the slack covers headers and deflate's worst growth.
constexpr uint64_t kZip32Limit = 0xFFFFFFFFull;
constexpr uint64_t kMemberOverhead = 256;
constexpr uint64_t kMaxMembers = 0xFFFF;
constexpr zip_uint32_t kDosArchiveAttribute = 0x20;
constexpr int kFirstDosYear = 1980;
constexpr int kLastDosYear = 2107;

int Fail(int level, std::string text, std::string* message) {
  *message = std::move(text);
  return level;
}

int WriteFailure(int err, const std::string& archive, std::string* message) {
  if (IsDiskFull(err)) {
    return Fail(kZipDiskFull, kZipDiskFullMessage + archive, message);
  }
  if (err == ENOMEM) return Fail(kZipOutOfMemory, kZipMemoryMessage, message);
  return Fail(kZipCannotWrite, kZipCannotWriteMessage + archive, message);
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

// Adds one member, to be deflated or stored, dated and marked as DOS
// would. False only when libzip runs out of memory.
bool AddMember(zip_t* za, const MemberFile& file, bool deflate,
               MemberSource* member) {
  ZipSource source(member->NewSource(zip_get_error(za)));
  if (!source) return false;
  // CP437: the bytes are stored as they are, without the UTF-8 flag that
  // an unzipper of the time would not know.
  const zip_int64_t index =
      zip_file_add(za, file.name.c_str(), source.get(), ZIP_FL_ENC_CP437);
  if (index < 0) return false;
  source.release();  // The archive has it now.
  const zip_uint64_t i = static_cast<zip_uint64_t>(index);
  zip_uint16_t dos_time = 0;
  zip_uint16_t dos_date = 0;
  DosDateTime(file.mtime, &dos_time, &dos_date);
  // The method set here is the one the source gives (see MemberSource), so
  // libzip copies the bytes and compresses nothing itself.
  return zip_set_file_compression(za, i,
                                  deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE,
                                  deflate ? kDeflateLevel : 0) == 0 &&
         zip_file_set_dostime(za, i, dos_time, dos_date, 0) == 0 &&
         zip_file_set_external_attributes(za, i, 0, ZIP_OPSYS_DOS,
                                          kDosArchiveAttribute) == 0;
}

// The errorlevel of a zip_close that failed: what a member or the partial
// file ran into, else libzip's own trouble.
int CloseFailure(zip_t* za, const std::vector<MemberFile>& files,
                 const std::vector<std::unique_ptr<MemberSource>>& members,
                 const PartialArchive& partial, const std::string& archive,
                 std::string* message) {
  for (size_t i = 0; i < members.size(); ++i) {
    switch (members[i]->error().failure) {
      case DeflateFailure::kNone:
        break;
      case DeflateFailure::kRead:
        return Fail(kZipCannotOpen, kZipCannotReadMessage + files[i].name,
                    message);
      case DeflateFailure::kOutOfMemory:
        return Fail(kZipOutOfMemory, kZipMemoryMessage, message);
      case DeflateFailure::kDeflate:
        return Fail(kZipCannotWrite, kZipCompressMessage + files[i].name,
                    message);
    }
  }
  if (partial.write_error() != 0) {
    return WriteFailure(partial.write_error(), archive, message);
  }
  if (zip_error_code_zip(zip_get_error(za)) == ZIP_ER_MEMORY) {
    return Fail(kZipOutOfMemory, kZipMemoryMessage, message);
  }
  return Fail(kZipCannotWrite, kZipCannotWriteMessage + archive, message);
}

int PackNewArchive(const std::string& archive, const std::string& filespec,
                   int threads, std::string* message, OpenedBundle* bundle) {
  std::string host_archive;
  struct stat st;
  if (!MapDosName(archive, &host_archive) || host_archive.back() == '/' ||
      stat(HostDirectoryOf(host_archive).c_str(), &st) != 0 ||
      !S_ISDIR(st.st_mode)) {
    return Fail(kZipFileNotFound, kZipNotFoundMessage + archive, message);
  }
  // A mailer may have delivered under this name: what is there is not
  // ours, whatever it is, and stays. pkzip only ever makes a new archive:
  // it is made all the same, and left beside it under its partial name,
  // for the caller to give it another. A directory there is no archive's
  // place at all.
  if (lstat(host_archive.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    return Fail(kZipCannotWrite, kZipNameTakenMessage + archive, message);
  }

  std::string host_dir;
  std::vector<std::string> names;
  if (!ExpandWildcard(filespec, &host_dir, &names)) names.clear();
  // The files are opened below the directory as it is now, not through a
  // link put in its place.
  Fd dir_fd(names.empty() ? -1
                          : open(host_dir.c_str(), O_RDONLY | O_DIRECTORY |
                                                       O_NOFOLLOW | O_CLOEXEC));
  if (!dir_fd.valid()) {
    return Fail(kZipNothingToDo, kZipNothingMessage + filespec, message);
  }
  if (names.size() >= kMaxMembers) {
    return Fail(kZipTooMany, kZipTooManyMessage + archive, message);
  }
  // Each file is opened and checked once; its bytes come from that very
  // descriptor.
  std::vector<MemberFile> files(names.size());
  std::vector<DeflateInput> inputs(names.size());
  uint64_t total = 0;
  for (size_t i = 0; i < names.size(); ++i) {
    MemberFile& file = files[i];
    file.name = names[i];
    if (OpenMemberFile(dir_fd.get(), file.name, &file) != 0) {
      return Fail(kZipCannotOpen, kZipCannotOpenMessage + file.name, message);
    }
    if (file.size + kMemberOverhead >= kZip32Limit) {
      return Fail(kZipCannotOpen, kZipTooLargeMessage + file.name, message);
    }
    total += file.size + (file.size >> 12) + kMemberOverhead;
    inputs[i].fd = file.fd.get();
    inputs[i].size = file.size;
    inputs[i].deflate =
        file.size >= kSmallestDeflated && file.size <= kLargestDeflated;
  }
  if (total >= kZip32Limit) {
    return Fail(kZipTooMany, kZipTooManyMessage + archive, message);
  }

  PartialArchive partial;
  if (const int err = partial.Create(host_archive); err != 0) {
    return WriteFailure(err, archive, message);
  }
  // Declared after the partial file and before the archive, so that the
  // workers are joined before the partial file goes and after libzip let
  // go of the sources.
  std::unique_ptr<MemberDeflater> deflater =
      NewMemberDeflater(inputs, threads > 0 ? threads : DeflateThreads(inputs));
  std::vector<std::unique_ptr<MemberSource>> members;
  for (size_t i = 0; i < inputs.size(); ++i) {
    members.push_back(
        std::make_unique<MemberSource>(inputs[i], i, deflater.get()));
  }

  zip_error_t error;
  zip_error_init(&error);
  ZipSource archive_source(partial.NewSource(&error));
  ZipArchive za;
  if (archive_source) {
    za.reset(zip_open_from_source(archive_source.get(), ZIP_CREATE, &error));
    if (za) archive_source.release();  // The archive has it now.
  }
  const int open_error = zip_error_code_zip(&error);
  zip_error_fini(&error);
  if (!za) {
    return open_error == ZIP_ER_MEMORY
               ? Fail(kZipOutOfMemory, kZipMemoryMessage, message)
               : Fail(kZipCannotWrite, kZipCannotWriteMessage + archive,
                      message);
  }
  for (size_t i = 0; i < files.size(); ++i) {
    if (!AddMember(za.get(), files[i], inputs[i].deflate, members[i].get())) {
      return Fail(kZipOutOfMemory, kZipMemoryMessage, message);
    }
  }
  if (zip_close(za.get()) != 0) {
    return CloseFailure(za.get(), files, members, partial, archive, message);
  }
  za.release();  // zip_close freed it.

  // The new bundle is the old one's: its attributes go on before it has a
  // name that anyone could swap.
  const bool of_bundle = bundle != nullptr && bundle->host_path == host_archive;
  if (of_bundle) {
    if (const int err = partial.GiveAttributes(bundle->st); err != 0) {
      return WriteFailure(err, archive, message);
    }
    bundle->attributes_given = true;
  }
  const int err = partial.Commit();
  if (err == EEXIST) {
    return Fail(kZipCannotWrite, kZipNameTakenAtCommitMessage + archive,
                message);
  }
  if (err != 0) return WriteFailure(err, archive, message);
  return kZipOk;
}

}  // namespace

int PkZipOnThreads(const std::string& archive, const std::string& filespec,
                   int threads, std::string* message, OpenedBundle* bundle) {
  message->clear();
  // Nothing may escape to the interpreter; the partial file and the
  // workers are seen to on the way out.
  int level = kZipCannotWrite;
  try {
    return PackNewArchive(archive, filespec, threads, message, bundle);
  } catch (const std::bad_alloc&) {
    level = kZipOutOfMemory;
  } catch (...) {
  }
  try {
    *message = level == kZipOutOfMemory ? std::string(kZipMemoryMessage)
                                        : kZipCannotWriteMessage + archive;
  } catch (...) {
    message->clear();
  }
  return level;
}

int PkZip(const std::string& archive, const std::string& filespec,
          std::string* message, OpenedBundle* bundle) {
  return PkZipOnThreads(archive, filespec, 0, message, bundle);
}

}  // namespace tintmill
