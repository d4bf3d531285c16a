// pkunzip: unpacks a bundle flat into the scratch directory.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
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
// What is read of the archive at once: the local headers and the data of
// a few hundred small members, one after another as they are stored.
constexpr size_t kArchiveBlock = 256 * 1024;

constexpr uint32_t kLocalHeaderMagic = 0x04034b50;
constexpr size_t kLocalHeaderSize = 30;
constexpr uint16_t kEncryptedFlag = 1;
constexpr uint16_t kMethodStored = 0;
constexpr uint16_t kMethodDeflated = 8;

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

uint16_t Get16(const unsigned char* p) {
  return static_cast<uint16_t>(p[0] | p[1] << 8);
}
uint32_t Get32(const unsigned char* p) {
  return static_cast<uint32_t>(Get16(p)) |
         static_cast<uint32_t>(Get16(p + 2)) << 16;
}

// The member's time as libzip gives it: the DOS fields in local time,
// mktime telling whether summer time was in force.
time_t DosTimeToTime(uint16_t dos_time, uint16_t dos_date) {
  struct tm tm = {};
  tm.tm_isdst = -1;
  tm.tm_year = ((dos_date >> 9) & 127) + 1980 - 1900;
  tm.tm_mon = ((dos_date >> 5) & 15) - 1;
  tm.tm_mday = dos_date & 31;
  tm.tm_hour = (dos_time >> 11) & 31;
  tm.tm_min = (dos_time >> 5) & 63;
  tm.tm_sec = (dos_time << 1) & 62;
  return mktime(&tm);
}

// The archive read ahead in blocks: small members stored one after
// another cost one read for hundreds of them, a large one a read a block.
class ArchiveBlocks {
 public:
  // `size`: the archive's length as its fstat gave it.
  ArchiveBlocks(int fd, uint64_t size) : fd_(fd), size_(size) {}

  // Up to `want` bytes from `offset` on, as many as the block holds there
  // (none at the archive's end); false when the archive cannot be read.
  bool At(uint64_t offset, size_t want, const unsigned char** data,
          size_t* got) {
    if (offset < start_ || offset - start_ >= filled_) {
      // A block that would reach past the end is read to the end only, so
      // that the read stops there instead of trying once more to be sure;
      // past the end, as far as the file reaches now.
      size_t block = kArchiveBlock;
      if (offset < size_ && size_ - offset < block) {
        block = static_cast<size_t>(size_ - offset);
      }
      const ssize_t n = ReadFullAt(fd_, block_.get(), block, offset);
      if (n < 0) return false;
      start_ = offset;
      filled_ = static_cast<size_t>(n);
      if (filled_ == 0) {
        *got = 0;
        return true;
      }
    }
    const size_t at = static_cast<size_t>(offset - start_);
    *data = block_.get() + at;
    *got = std::min(want, filled_ - at);
    return true;
  }

  // Exactly `n` bytes from `offset` into `out`; a short archive leaves
  // `*got` below `n`.
  bool Copy(uint64_t offset, size_t n, unsigned char* out, size_t* got) {
    *got = 0;
    while (*got < n) {
      const unsigned char* data = nullptr;
      size_t part = 0;
      if (!At(offset + *got, n - *got, &data, &part)) return false;
      if (part == 0) return true;
      std::memcpy(out + *got, data, part);
      *got += part;
    }
    return true;
  }

 private:
  const int fd_;
  const uint64_t size_;
  std::unique_ptr<unsigned char[]> block_{new unsigned char[kArchiveBlock]};
  uint64_t start_ = 0;
  size_t filled_ = 0;
};

// One raw inflate stream for the whole archive, reset for each member.
class Inflater {
 public:
  Inflater() { ok_ = inflateInit2(&stream_, -MAX_WBITS) == Z_OK; }
  ~Inflater() {
    if (ok_) inflateEnd(&stream_);
  }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  z_stream* Start() {
    if (!ok_ || inflateReset(&stream_) != Z_OK) return nullptr;
    stream_.next_in = Z_NULL;
    stream_.avail_in = 0;
    return &stream_;
  }

 private:
  z_stream stream_ = {};
  bool ok_ = false;
};

// The scratch directory's entries are read in pieces of this size, as a
// directory stream would.
constexpr size_t kNamesPiece = 32 * 1024;

// The file a member is unpacked to: an entry that a case-insensitive disk
// would take for the same name is overwritten rather than twinned, the
// smallest in byte order of its twins. The scratch directory may hold
// 70,000 names: they sit one after another in one buffer, found through
// a table of their places sorted by the upper-cased name, then the name.
class TargetNames {
 public:
  // `dir_fd` is read from where it stands, its first entry: the run's
  // own descriptor, which nothing reads after, serves, where a directory
  // stream would take a copy of it and look it over first.
  explicit TargetNames(int dir_fd) {
    std::unique_ptr<char[]> piece(new char[kNamesPiece]);
    ssize_t got;
    while ((got = getdents64(dir_fd, piece.get(), kNamesPiece)) > 0) {
      for (ssize_t at = 0; at < got;) {
        const auto* entry =
            reinterpret_cast<const struct dirent64*>(piece.get() + at);
        at += entry->d_reclen;
        const std::string_view name(entry->d_name);
        if (name == "." || name == "..") continue;
        places_.push_back(static_cast<uint32_t>(names_.size()));
        names_.append(name);
        names_.push_back('\0');
      }
    }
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

// What became of a member's bytes on their way into its file: all of them
// written and found good, or not, with the errno of a write that failed
// (a failed read or check is noted where it was found).
struct Copied {
  bool ok = false;
  int write_error = 0;
};
using MemberCopy = std::function<Copied(int out)>;

// Writes one member into the directory under `target`, through a partial
// name and a rename, so that neither a link nor a hard link already there
// is ever written through; `copy` writes its bytes into the partial file.
// `mtime` is its time, when `timed`.
void ExtractMember(int dir_fd, const std::string& target, bool timed,
                   time_t mtime, const MemberCopy& copy,
                   UnzipOutcome* outcome) {
  const std::string partial = target + kPartialMemberSuffix;
  // The member is the bundle owner's mail: nobody but this user reads it
  // here, whatever the umask and the directory allow.
  auto create = [&] {
    return Fd(openat(dir_fd, partial.c_str(),
                     O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                     kPrivateFileMode));
  };
  Fd out = create();
  if (!out.valid() && errno == EEXIST) {
    unlinkat(dir_fd, partial.c_str(), 0);  // Left by a run that died.
    out = create();
  }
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

  const Copied copied = copy(out.get());
  if (!copied.ok) {
    if (copied.write_error != 0) {
      write_failed(copied.write_error);
    } else {
      discard();
    }
    return;
  }
  if (timed) {
    const struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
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

// A member through libzip, for the methods zlib knows nothing of (bzip2,
// xz, zstd); `index` is its place in the central directory.
void ExtractThroughLibzip(zip_t* za, zip_uint64_t index, int dir_fd,
                          const std::string& target,
                          const std::string& archive, UnzipOutcome* outcome) {
  zip_stat_t st;
  if (zip_stat_index(za, index, ZIP_FL_ENC_RAW, &st) != 0) {
    outcome->Note(kUnzipBadArchive, kUnzipBadArchiveMessage + archive);
    return;
  }
  ZipFile zf(zip_fopen_index(za, index, 0));
  if (!zf) {
    NoteReadError(zip_error_code_zip(zip_get_error(za)), target, archive,
                  outcome);
    return;
  }
  auto copy = [&](int out) {
    Copied copied;
    std::vector<char> buffer(kCopyBlock);
    uint64_t total = 0;
    for (;;) {
      const zip_int64_t got =
          zip_fread(zf.get(), buffer.data(), buffer.size());
      if (got == 0) break;
      if (got < 0) {
        NoteReadError(zip_error_code_zip(zip_file_get_error(zf.get())),
                      target, archive, outcome);
        return copied;
      }
      if (!WriteAll(out, buffer.data(), static_cast<size_t>(got))) {
        copied.write_error = errno;
        return copied;
      }
      total += static_cast<uint64_t>(got);
    }
    if ((st.valid & ZIP_STAT_SIZE) && total != st.size) {
      outcome->Note(kUnzipUnexpectedEnd, kUnzipTruncatedMessage + archive);
      return copied;
    }
    copied.ok = true;
    return copied;
  };
  ExtractMember(dir_fd, target, (st.valid & ZIP_STAT_MTIME) != 0, st.mtime,
                copy, outcome);
}

// What pkunzip reads a member stored or deflated with: the archive's
// blocks, one inflate stream and one buffer for all of its members.
struct MemberReading {
  MemberReading(int fd, uint64_t archive_size)
      : size(archive_size), blocks(fd, archive_size) {}
  const uint64_t size;
  ArchiveBlocks blocks;
  Inflater inflater;
  std::unique_ptr<unsigned char[]> out{new unsigned char[kCopyBlock]};
};

// A member stored or deflated, read by its local header, which must be
// one and give the central directory's name; it is checked against the
// central directory's CRC and size, and written no further than that
// size.
void ExtractStoredOrDeflated(MemberReading* reading, const CentralEntry& entry,
                             int dir_fd, const std::string& target,
                             const std::string& archive,
                             UnzipOutcome* outcome) {
  auto cut = [&] {
    outcome->Note(kUnzipUnexpectedEnd, kUnzipTruncatedMessage + archive);
  };
  auto bad = [&] {
    outcome->Note(kUnzipBadArchive, kUnzipBadArchiveMessage + archive);
  };
  // A member said to start past the archive's end is not looked for
  // (libzip may not seek there); one cut off in its header is.
  if (entry.local_offset > reading->size) {
    bad();
    return;
  }
  unsigned char header[kLocalHeaderSize];
  size_t got = 0;
  if (!reading->blocks.Copy(entry.local_offset, sizeof header, header, &got) ||
      got < sizeof header) {
    cut();
    return;
  }
  if (Get32(header) != kLocalHeaderMagic) {
    bad();
    return;
  }
  const size_t name_size = Get16(header + 26);
  const size_t extra_size = Get16(header + 28);
  const uint64_t name_at = entry.local_offset + kLocalHeaderSize;
  if (name_size != entry.stored_name.size()) {
    bad();
    return;
  }
  std::string name(name_size, '\0');
  if (!reading->blocks.Copy(name_at, name_size,
                            reinterpret_cast<unsigned char*>(&name[0]),
                            &got) ||
      got < name_size) {
    cut();
    return;
  }
  std::replace(name.begin(), name.end(), '\0', ' ');
  if (name != entry.stored_name) {
    bad();
    return;
  }
  // Neither figure can pass 2^63 with what the directory's read allows.
  const uint64_t data_at = name_at + name_size + extra_size;
  z_stream* z = nullptr;
  if (entry.method == kMethodDeflated) {
    z = reading->inflater.Start();
    if (z == nullptr) {
      outcome->Note(kUnzipOutOfMemory, kUnzipMemoryMessage);
      return;
    }
  }
  auto copy = [&](int out) {
    Copied copied;
    // Of no bytes libzip reads nothing, and checks no CRC: only the size.
    if (entry.compressed_size == 0) {
      if (entry.size != 0) {
        cut();
        return copied;
      }
      copied.ok = true;
      return copied;
    }
    uint64_t at = data_at;
    uint64_t left = entry.compressed_size;
    uint64_t total = 0;
    uLong crc = crc32(0, Z_NULL, 0);
    // The bytes that came out, written and counted; false when they are
    // more than the member's size or cannot be written.
    // Past the member's size nothing more is written, for the member has
    // failed by then; the rest is still read and counted, so that what
    // failed is told as libzip tells it (an archive cut off, a bad CRC).
    auto put = [&](const unsigned char* data, size_t n) {
      crc = crc32_z(crc, data, n);
      const bool fits = total <= entry.size && n <= entry.size - total;
      total += n;
      if (fits && !WriteAll(out, data, n)) {
        copied.write_error = errno;
        return false;
      }
      return true;
    };
    // The next of the member's compressed bytes in the archive's block.
    auto next = [&](const unsigned char** data, size_t* n) {
      const size_t want =
          static_cast<size_t>(std::min<uint64_t>(left, kArchiveBlock));
      if (!reading->blocks.At(at, want, data, n) || *n == 0) {
        cut();
        return false;
      }
      at += *n;
      left -= *n;
      return true;
    };
    if (z == nullptr) {
      while (left > 0) {
        const unsigned char* data = nullptr;
        size_t n = 0;
        if (!next(&data, &n) || !put(data, n)) return copied;
      }
    } else {
      // A stream that ends before its bytes do leaves the rest unread; one
      // whose bytes end first is what it gave, for the CRC to judge.
      for (;;) {
        if (z->avail_in == 0) {
          if (left == 0) break;
          const unsigned char* data = nullptr;
          size_t n = 0;
          if (!next(&data, &n)) return copied;
          z->next_in = const_cast<Bytef*>(data);
          z->avail_in = static_cast<uInt>(n);
        }
        z->next_out = reading->out.get();
        z->avail_out = static_cast<uInt>(kCopyBlock);
        const int rc = inflate(z, Z_NO_FLUSH);
        if (rc == Z_MEM_ERROR) {
          outcome->Note(kUnzipOutOfMemory, kUnzipMemoryMessage);
          return copied;
        }
        if (rc != Z_OK && rc != Z_STREAM_END &&
            !(rc == Z_BUF_ERROR && z->avail_in == 0)) {
          bad();
          return copied;
        }
        const size_t made = kCopyBlock - z->avail_out;
        if (made > 0 && !put(reading->out.get(), made)) return copied;
        if (rc == Z_STREAM_END) break;
      }
      z->avail_in = 0;
    }
    if (static_cast<uint32_t>(crc) != entry.crc32) {
      outcome->Note(kUnzipWarning, kUnzipCrcMessage + target);
      return copied;
    }
    // Good bytes of another size than the directory's: libzip takes an
    // archive whose stored member has them for a broken one, and a
    // deflated member for one cut off.
    if (total != entry.size) {
      if (z == nullptr) {
        bad();
      } else {
        cut();
      }
      return copied;
    }
    copied.ok = true;
    return copied;
  };
  ExtractMember(dir_fd, target, true,
                DosTimeToTime(entry.dos_time, entry.dos_date), copy, outcome);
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
  // The bundle the run opened is read through that descriptor, which the
  // run keeps open throughout: its name may stand for another file by now.
  // Any other archive is opened once, as a stranger may have left it, and
  // read through that descriptor.
  Fd opened_archive;
  int archive_fd = -1;
  int open_error = ENOENT;
  // No DOS disk holds a file under a name it cannot hold ("ABC.MO1.MO1",
  // from a listed name of fewer than eight characters), so the host's
  // file of that name is none that the script can mean.
  if (IsDosFileName(LastDosComponent(archive)) &&
      MapDosName(archive, &host_archive)) {
    if (bundle != nullptr && bundle->fd.valid() &&
        bundle->host_path == host_archive) {
      archive_fd = bundle->fd.get();
    } else {
      struct stat st;
      opened_archive = Fd(OpenRegularNoFollow(host_archive, &st));
      archive_fd = opened_archive.get();
    }
    if (archive_fd < 0) open_error = errno;
  }
  if (archive_fd < 0) {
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

  // The whole central directory is read through before the first member
  // is unpacked: an archive broken anywhere in it unpacks nothing.
  struct stat archive_st;
  if (fstat(archive_fd, &archive_st) != 0) {
    *message = kUnzipBadArchiveMessage + archive;
    return kUnzipBadArchive;
  }
  const uint64_t archive_size = static_cast<uint64_t>(archive_st.st_size);
  const DirectoryRead whole = ReadCentralDirectory(
      archive_fd, archive_size,
      [](const CentralEntry&) { return true; });
  if (whole != DirectoryRead::kOk) {
    if (whole == DirectoryRead::kNoEnd &&
        StartsWithLocalHeader(archive_fd)) {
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
  MemberReading reading(archive_fd, archive_size);
  // Opened for the first member of a method only libzip unpacks, if any.
  ZipArchive za;
  bool za_tried = false;
  zip_uint64_t index = 0;
  const DirectoryRead read = ReadCentralDirectory(
      archive_fd, archive_size, [&](const CentralEntry& entry) {
        const zip_uint64_t this_index = index++;
        const std::string_view stored = entry.stored_name;
        const MemberKind kind = KindOf(stored, entry.opsys, entry.attributes);
        if (kind == MemberKind::kDirectory) return true;
        ++members;
        const std::string unpacked = UnpackedName(stored);
        if (kind == MemberKind::kOther) {
          outcome.Note(kUnzipWarning, kUnzipLinkMessage + unpacked);
          return true;
        }
        if (entry.flags & kEncryptedFlag) {
          outcome.Note(kUnzipWarning, kUnzipEncryptedMessage + unpacked);
          return true;
        }
        const bool own = entry.method == kMethodStored ||
                         entry.method == kMethodDeflated;
        if (!own && !zip_compression_method_supported(entry.method, 0)) {
          outcome.Note(kUnzipWarning, kUnzipMethodMessage + unpacked);
          return true;
        }
        // Two members that unpack to one name cannot both be unpacked flat,
        // and a repack would hold only one of them: the later is skipped and
        // the warning keeps the bundle from being repacked without it.
        std::string earlier;
        if (unpacked_names.Find(unpacked, &earlier)) {
          outcome.Note(kUnzipWarning, kUnzipDuplicateMessage + unpacked);
          return true;
        }
        unpacked_names.Add(unpacked);
        const std::string target = targets.For(unpacked);
        if (own) {
          ExtractStoredOrDeflated(&reading, entry, dir_fd.get(), target,
                                  archive, &outcome);
          return !outcome.stopped();
        }
        if (!za_tried) {
          za_tried = true;
          int zip_error = 0;
          int sys_error = 0;
          za = OpenForReading(
              Fd(fcntl(archive_fd, F_DUPFD_CLOEXEC, 0)), &zip_error,
              &sys_error);
          if (!za && zip_error == ZIP_ER_MEMORY) {
            outcome.Note(kUnzipOutOfMemory, kUnzipMemoryMessage);
          }
        }
        if (!za) {
          outcome.Note(kUnzipBadArchive, kUnzipBadArchiveMessage + archive);
        } else {
          ExtractThroughLibzip(za.get(), this_index, dir_fd.get(), target,
                               archive, &outcome);
        }
        return !outcome.stopped();
      });
  // The directory read once already: what fails now is a file that changed
  // under the run.
  if (read != DirectoryRead::kOk) {
    outcome.Note(kUnzipBadArchive, kUnzipBadArchiveMessage + archive);
  }
  if (members == 0 && outcome.level == kUnzipOk) {
    outcome.Note(kUnzipNothingToExtract, kUnzipNothingMessage + archive);
  }
  *message = outcome.message;
  return outcome.level;
}

}  // namespace tintmill
