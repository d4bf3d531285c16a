// pkunzip: unpacks a bundle flat into the scratch directory.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dosfs/dos_name.h"
#include "dosfs/folded_names.h"
#include "dosfs/host_path.h"
#include "util/ascii.h"
#include "util/posix_io.h"
#include "zip/archiver.h"
#include "zip/zip_internal.h"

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

constexpr char kUnzipArchiveNotFoundMessage[] = "PKUNZIP: archive not found: ";
constexpr char kUnzipCannotOpenMessage[] = "PKUNZIP: cannot open ";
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

// A member being unpacked is written under this suffix first, so that a
// half-written file never stands under its real name. It is no DOS name,
// so no wildcard of the scripts sees one that a crash left behind.
constexpr char kPartialMemberSuffix[] = ".tintmill-unzip";

constexpr size_t kCopyBlock = 64 * 1024;

// The digits of a descriptor's number in kHeldBundleVariable, at most.
constexpr size_t kMaxFdDigits = 9;

// Only a "PK\3\4" at the front tells a cut-off archive from a file that
// never was one: libzip reports both as having no central directory.
constexpr char kLocalHeaderSignature[] = "PK\x03\x04";

bool StartsWithLocalHeader(int fd) {
  char head[sizeof kLocalHeaderSignature - 1];
  return ReadFullAt(fd, head, sizeof head, 0) ==
             static_cast<ssize_t>(sizeof head) &&
         std::string(head, sizeof head) == kLocalHeaderSignature;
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
// would take for the same name is overwritten rather than twinned, the
// smallest in byte order of its twins. The scratch directory may hold
// 70,000 names: they sit one after another in one buffer, found through
// a table of their places sorted by the upper-cased name, then the name.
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
      const std::string_view name(entry->d_name);
      if (name == "." || name == "..") continue;
      places_.push_back(static_cast<uint32_t>(names_.size()));
      names_.append(name);
      names_.push_back('\0');
    }
    closedir(d);
    std::sort(places_.begin(), places_.end(), [this](uint32_t a, uint32_t b) {
      const std::string_view x = NameAt(a);
      const std::string_view y = NameAt(b);
      const int folded = CompareIgnoringCase(x, y);
      return folded != 0 ? folded < 0 : x < y;
    });
  }

  // A member's name is looked for once: a second of the same name is
  // skipped before it comes here.
  std::string For(const std::string& unpacked) const {
    const auto it = std::lower_bound(
        places_.begin(), places_.end(), unpacked,
        [this](uint32_t place, const std::string& key) {
          return CompareIgnoringCase(NameAt(place), key) < 0;
        });
    if (it != places_.end() && EqualsIgnoringCase(NameAt(*it), unpacked)) {
      return std::string(NameAt(*it));
    }
    return unpacked;
  }

 private:
  std::string_view NameAt(uint32_t place) const {
    return std::string_view(names_.data() + place);
  }

  std::string names_;  // each name followed by a '\0'
  std::vector<uint32_t> places_;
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
  // The member is the bundle owner's mail: nobody but this user reads it
  // here, whatever the umask and the directory allow.
  Fd out(openat(dir_fd, partial.c_str(),
                O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                kPrivateFileMode));
  if (out.valid()) {
    if (const int err = KeepPrivateMode(out.get(), kPrivateFileMode)) {
      out.Reset();
      unlinkat(dir_fd, partial.c_str(), 0);
      errno = err;
    }
  }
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

}  // namespace

bool TakeHeldBundle(OpenedBundle* bundle) {
  const char* value = std::getenv(kHeldBundleVariable);
  if (value == nullptr) return false;
  const std::string held = value;
  unsetenv(kHeldBundleVariable);
  const size_t separator = held.find(kHeldBundleSeparator);
  if (separator == 0 || separator == std::string::npos ||
      separator > kMaxFdDigits || separator + 1 == held.size()) {
    return false;
  }
  long number = 0;
  for (size_t i = 0; i < separator; ++i) {
    if (held[i] < '0' || held[i] > '9') return false;
    number = number * 10 + (held[i] - '0');
  }
  // The standard streams are never the bundle: a number among them is a
  // variable that came from somewhere else.
  if (number <= STDERR_FILENO) return false;
  const int fd = static_cast<int>(number);
  std::string host_path;
  struct stat st;
  if (!MapDosName(held.substr(separator + 1), &host_path) ||
      fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
    return false;
  }
  bundle->host_path = host_path;
  bundle->fd = Fd(fd);
  bundle->st = st;
  bundle->message_to_run = false;
  return true;
}

int PkUnzip(const std::string& archive, const std::string& dir,
            std::string* message, const OpenedBundle* bundle) {
  message->clear();
  std::string host_archive;
  // The bundle the run opened is read through that descriptor: its name
  // may stand for another file by now. Any other archive is opened once,
  // as a stranger may have left it, and read through that descriptor.
  Fd archive_fd;
  int open_error = ENOENT;
  // No DOS disk holds a file under a name it cannot hold ("ABC.MO1.MO1",
  // from a listed name of fewer than eight characters), so the host's
  // file of that name is none that the script can mean.
  if (IsDosFileName(LastDosComponent(archive)) &&
      MapDosName(archive, &host_archive)) {
    if (bundle != nullptr && bundle->fd.valid() &&
        bundle->host_path == host_archive) {
      archive_fd = Fd(fcntl(bundle->fd.get(), F_DUPFD_CLOEXEC, 0));
    } else {
      struct stat st;
      archive_fd = Fd(OpenRegularNoFollow(host_archive, &st));
    }
    if (!archive_fd.valid()) open_error = errno;
  }
  if (!archive_fd.valid()) {
    // A bundle that is there but may not be read is no missing one.
    *message = open_error == ENOENT || open_error == ENOTDIR ||
                       open_error == ELOOP || open_error == EINVAL
                   ? kUnzipArchiveNotFoundMessage + archive
                   : kUnzipCannotOpenMessage + archive + ": " +
                         std::strerror(open_error);
    return kUnzipArchiveNotFound;
  }
  // PKUNZIP takes a target that is no directory for a file pattern,
  // which then matches nothing; nor is a link to one followed.
  std::string host_dir;
  Fd dir_fd(MapDosName(dir, &host_dir)
                ? open(host_dir.c_str(),
                       O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)
                : -1);
  if (dir_fd.get() < 0) {
    *message = kUnzipNoDirectoryMessage + dir;
    return kUnzipNothingToExtract;
  }
  // The members made there are not told one by one: the directory is
  // read again when a name is next looked for in it.
  struct ForgetWhenDone {
    const std::string& dir;
    ~ForgetWhenDone() { ForgetDirectory(dir); }
  } forget_when_done{host_dir};

  int zip_error = 0;
  int sys_error = 0;
  // Kept for the look at its first bytes when libzip refuses it.
  Fd head_fd(fcntl(archive_fd.get(), F_DUPFD_CLOEXEC, 0));
  ZipArchive za = OpenForReading(std::move(archive_fd), &zip_error, &sys_error);
  if (!za) {
    if (zip_error == ZIP_ER_MEMORY) {
      *message = kUnzipMemoryMessage;
      return kUnzipOutOfMemory;
    }
    if (zip_error == ZIP_ER_OPEN || zip_error == ZIP_ER_NOENT) {
      *message = kUnzipArchiveNotFoundMessage + archive;
      return kUnzipArchiveNotFound;
    }
    if (zip_error == ZIP_ER_NOZIP && StartsWithLocalHeader(head_fd.get())) {
      *message = kUnzipTruncatedMessage + archive;
      return kUnzipUnexpectedEnd;
    }
    *message = kUnzipBadArchiveMessage + archive;
    return kUnzipBadArchive;
  }

  UnzipOutcome outcome;
  TargetNames targets(dir_fd.get());
  // Each name as it was unpacked; any of its twins in case finds it.
  FoldedNames unpacked_names;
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
    std::string earlier;
    if (unpacked_names.Find(unpacked, &earlier)) {
      outcome.Note(kUnzipWarning, kUnzipDuplicateMessage + unpacked);
      continue;
    }
    unpacked_names.Add(unpacked);
    ExtractMember(za.get(), index, zst, dir_fd.get(), targets.For(unpacked),
                  archive, &outcome);
  }
  if (members == 0 && outcome.level == kUnzipOk) {
    outcome.Note(kUnzipNothingToExtract, kUnzipNothingMessage + archive);
  }
  *message = outcome.message;
  return outcome.level;
}

}  // namespace tintmill
