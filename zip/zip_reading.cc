// ListZipEntries and OpenZipEntry: the Env's view of an archive.

#include <fcntl.h>
#include <sys/stat.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dosfs/dos_name.h"
#include "zip/archiver.h"
#include "util/posix_io.h"
#include "zip/zip_internal.h"

namespace tintmill {
namespace {

constexpr char kReadPlace[] = "read ";
constexpr char kOpenPlace[] = "open ";

// The archive indices of the members that unpack into files, in stored
// order; false when the directory cannot be read.
bool FileMembers(zip_t* za, std::vector<zip_uint64_t>* indices,
                 std::vector<ArchiveEntry>* entries) {
  // Either output may be null: listing wants the entries, opening wants the indices. Both pass the
  // same filter, so a position in the listing is also a position in `indices`. With members A/,
  // B.PKT and C.PKT, `indices` is {1, 2}, and entry 0 is archive member 1.
  const zip_int64_t count = zip_get_num_entries(za, 0);
  if (count < 0) return false;
  for (zip_uint64_t i = 0; i < static_cast<zip_uint64_t>(count); ++i) {
    zip_stat_t st;
    // ZIP_FL_ENC_RAW gives the name bytes as stored, without libzip's conversion to UTF-8, so
    // UnpackedName works on the original bytes.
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

// Streams one member; libzip checks the CRC when the last byte is read.
class ZipEntryFile : public SequentialFile {
 public:
  ZipEntryFile(ZipArchive za, ZipFile zf, std::string host_path)
      : za_(std::move(za)),
        zf_(std::move(zf)),
        host_path_(std::move(host_path)) {}

  // The end of the member is an Ok status with `*got` at 0. A CRC mismatch comes back as a failed
  // read, so a caller that stops early does not learn of it.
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
  // An errno says more than libzip's code, so it is tried first: ZIP_ER_OPEN with EACCES is
  // reported as EACCES. ZIP_ER_OPEN without an errno matches none of the tests and ends as
  // kPathFileAccess.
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
  // Read as it is, the file is no ZIP archive (or a cut-off one); what it
  // could not be read for at all is another failure.
  if (zip_error == ZIP_ER_NOZIP || zip_error == ZIP_ER_INCONS ||
      zip_error == ZIP_ER_MULTIDISK) {
    return Status::Error(ErrorKind::kNotAnArchive, kOpenPlace + host_path);
  }
  return Status::Error(ErrorKind::kPathFileAccess, kOpenPlace + host_path);
}

}  // namespace

namespace {

// Takes over the archive, which is closed on return. The two codes count only when `za` is empty.
Status ListEntries(ZipArchive za, const std::string& host_path, int zip_error,
                   int sys_error, std::vector<ArchiveEntry>* entries) {
  if (!za) return OpenStatus(host_path, zip_error, sys_error);
  if (!FileMembers(za.get(), nullptr, entries)) {
    // FileMembers may have added entries before it failed; the caller gets none rather than a part
    // of the list.
    entries->clear();
    return Status::Error(ErrorKind::kPathFileAccess, kReadPlace + host_path);
  }
  return Status::Ok();
}

}  // namespace

Status ListZipEntries(const std::string& host_path,
                      std::vector<ArchiveEntry>* entries) {
  entries->clear();
  int zip_error = 0;
  int sys_error = 0;
  ZipArchive za = OpenForReading(host_path, &zip_error, &sys_error);
  return ListEntries(std::move(za), host_path, zip_error, sys_error, entries);
}

Status ListZipEntriesOf(const OpenedBundle& bundle,
                        std::vector<ArchiveEntry>* entries) {
  entries->clear();
  int zip_error = 0;
  int sys_error = 0;
  // OpenForReading takes over the descriptor it is given, so it gets a duplicate and the bundle
  // keeps its own. Listing by descriptor still works after the file has been renamed; host_path
  // serves only the error text. The two descriptors share one file offset, so reading here can
  // move that of bundle.fd.
  ZipArchive za = OpenForReading(
      Fd(fcntl(bundle.fd.get(), F_DUPFD_CLOEXEC, 0)), &zip_error, &sys_error);
  return ListEntries(std::move(za), bundle.host_path, zip_error, sys_error,
                     entries);
}

namespace {

constexpr uint32_t kCentralHeaderSignature = 0x02014b50;
constexpr uint32_t kEndSignature = 0x06054b50;
constexpr uint32_t kZip64EndSignature = 0x06064b50;
constexpr uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr uint16_t kZip64ExtraId = 0x0001;
constexpr size_t kEndSize = 22;
constexpr size_t kZip64LocatorSize = 20;
constexpr size_t kZip64EndSize = 56;
constexpr size_t kCentralHeaderSize = 46;
constexpr size_t kMostCommentSize = 0xFFFF;
constexpr uint32_t kMore32 = 0xFFFFFFFF;
constexpr size_t kDirectoryBlock = 64 * 1024;

uint16_t Get16(const unsigned char* p) {
  return static_cast<uint16_t>(p[0] | p[1] << 8);
}
uint32_t Get32(const unsigned char* p) {
  return static_cast<uint32_t>(Get16(p)) |
         static_cast<uint32_t>(Get16(p + 2)) << 16;
}
uint64_t Get64(const unsigned char* p) {
  return static_cast<uint64_t>(Get32(p)) |
         static_cast<uint64_t>(Get32(p + 4)) << 32;
}

// Where the central directory is, as the end records tell it.
struct DirectoryPlace {
  uint64_t offset = 0;
  uint64_t size = 0;
  uint64_t entries = 0;
  bool short_of_end = false;
};

using Read = DirectoryRead;

Read ReadAt(int fd, uint64_t offset, void* data, size_t n) {
  const ssize_t got = ReadFullAt(fd, data, n, offset);
  if (got < 0) return Read::kFailed;
  return static_cast<size_t>(got) == n ? Read::kOk : Read::kNoArchive;
}

// The file's last bytes, read at once to find the end record. The ZIP64
// records and, in a small archive, the whole central directory lie among
// them: those are taken from here rather than read again, one read a
// record fewer.
struct Tail {
  uint64_t at = 0;
  std::unique_ptr<unsigned char[]> bytes;
  size_t size = 0;
};

Read ReadAt(int fd, const Tail& tail, uint64_t offset, void* data, size_t n) {
  if (offset >= tail.at && offset - tail.at <= tail.size &&
      n <= tail.size - (offset - tail.at)) {
    std::memcpy(data, tail.bytes.get() + (offset - tail.at), n);
    return Read::kOk;
  }
  return ReadAt(fd, offset, data, n);
}

// The ZIP64 end record the locator before `end_at` points to, when there is
// one; its figures replace those of the end record.
Read ReadZip64End(int fd, const Tail& tail, uint64_t end_at,
                  DirectoryPlace* place, uint64_t* directory_end,
                  bool* found) {
  *found = false;
  if (end_at < kZip64LocatorSize) return Read::kOk;
  unsigned char locator[kZip64LocatorSize];
  Read r =
      ReadAt(fd, tail, end_at - kZip64LocatorSize, locator, sizeof locator);
  if (r != Read::kOk || Get32(locator) != kZip64LocatorSignature) return r;
  if (Get32(locator + 4) != 0 || Get32(locator + 16) > 1) {
    return Read::kNoArchive;
  }
  const uint64_t at = Get64(locator + 8);
  if (at > end_at - kZip64LocatorSize ||
      end_at - kZip64LocatorSize - at < kZip64EndSize) {
    return Read::kNoArchive;
  }
  unsigned char end[kZip64EndSize];
  r = ReadAt(fd, tail, at, end, sizeof end);
  if (r != Read::kOk) return r;
  if (Get32(end) != kZip64EndSignature || Get32(end + 16) != 0 ||
      Get32(end + 20) != 0 || Get64(end + 24) != Get64(end + 32)) {
    return Read::kNoArchive;
  }
  place->entries = Get64(end + 32);
  place->size = Get64(end + 40);
  place->offset = Get64(end + 48);
  *directory_end = at;
  *found = true;
  return Read::kOk;
}

// Finds the end record from the back of the file, skipping what looks like
// one inside a comment, and the central directory it gives; `*tail_read`
// is what it read.
Read FindDirectory(int fd, uint64_t file_size, DirectoryPlace* place,
                   Tail* tail_read) {
  if (file_size < kEndSize) return Read::kNoEnd;
  const size_t tail_size = static_cast<size_t>(
      std::min<uint64_t>(file_size, kEndSize + kMostCommentSize));
  const uint64_t tail_at = file_size - tail_size;
  std::unique_ptr<unsigned char[]> tail(new unsigned char[tail_size]);
  Read r = ReadAt(fd, tail_at, tail.get(), tail_size);
  if (r != Read::kOk) return r;
  tail_read->at = tail_at;
  tail_read->size = tail_size;
  tail_read->bytes = std::move(tail);
  const unsigned char* const tail_bytes = tail_read->bytes.get();
  // With no end record that fits, libzip tells of the one nearest the
  // end: a comment too long for the file makes a broken archive of it.
  Read none = Read::kNoEnd;
  bool seen = false;
  for (size_t i = tail_size - kEndSize + 1; i-- > 0;) {
    const unsigned char* end = tail_bytes + i;
    if (Get32(end) != kEndSignature) continue;
    // One disk only, as every archive since floppies; an end record whose
    // two counts differ is none, as libzip has it.
    const Read disks = Get16(end + 4) != 0 || Get16(end + 6) != 0
                           ? Read::kNoArchive
                       : Get16(end + 8) != Get16(end + 10) ? Read::kNoEnd
                                                           : Read::kOk;
    if (i + kEndSize + Get16(end + 20) > tail_size) {
      if (!seen) none = disks != Read::kOk ? disks : Read::kNoArchive;
      seen = true;
      continue;
    }
    const uint64_t end_at = tail_at + i;
    if (disks != Read::kOk) return disks;
    place->entries = Get16(end + 10);
    place->size = Get32(end + 12);
    place->offset = Get32(end + 16);
    uint64_t directory_end = end_at;
    bool zip64 = false;
    r = ReadZip64End(fd, *tail_read, end_at, place, &directory_end, &zip64);
    if (r != Read::kOk) return r;
    // A directory that ends before the end record is read all the same,
    // and then refused: what its entries are decides how, as libzip has it.
    if (place->entries <= place->size / kCentralHeaderSize &&
        place->offset <= directory_end &&
        directory_end - place->offset > place->size) {
      place->short_of_end = true;
      return Read::kOk;
    }
    if (place->offset > directory_end ||
        directory_end - place->offset != place->size ||
        place->entries > place->size / kCentralHeaderSize) {
      return Read::kNoArchive;
    }
    return Read::kOk;
  }
  return none;
}

// The central directory, read front to back through a block of its own.
class DirectoryReader {
 public:
  DirectoryReader(int fd, const Tail& tail, const DirectoryPlace& place)
      : fd_(fd), tail_(tail), at_(place.offset), left_(place.size) {}

  // The next `n` bytes of the directory, appended to `*out`.
  Read Take(size_t n, std::string* out) {
    while (n > 0) {
      if (begin_ == end_) {
        if (left_ == 0) return Read::kNoArchive;
        const size_t want = static_cast<size_t>(
            std::min<uint64_t>(left_, kDirectoryBlock));
        const Read r = ReadAt(fd_, tail_, at_, block_.get(), want);
        if (r != Read::kOk) return r;
        at_ += want;
        left_ -= want;
        begin_ = 0;
        end_ = want;
      }
      const size_t part = std::min(n, end_ - begin_);
      out->append(block_.get() + begin_, part);
      begin_ += part;
      n -= part;
    }
    return Read::kOk;
  }

  bool AtEnd() const { return left_ == 0 && begin_ == end_; }

 private:
  const int fd_;
  const Tail& tail_;
  uint64_t at_;
  uint64_t left_;
  std::unique_ptr<char[]> block_{new char[kDirectoryBlock]};
  size_t begin_ = 0;
  size_t end_ = 0;
};

// Whether the extra fields hold together as libzip parses them: each
// within the whole, and after the last at most three bytes of zeros (the
// padding some tools align stored data with).
bool ExtraFieldsHoldTogether(const std::string& extra) {
  const auto* p = reinterpret_cast<const unsigned char*>(extra.data());
  size_t at = 0;
  while (extra.size() - at >= 4) {
    const size_t length = Get16(p + at + 2);
    at += 4;
    if (extra.size() - at < length) return false;
    at += length;
  }
  for (; at < extra.size(); ++at) {
    if (p[at] != 0) return false;
  }
  return true;
}

// The first ZIP64 extra field's data; false when there is none.
bool FindZip64Extra(const std::string& extra, const unsigned char** data,
                    size_t* length) {
  const auto* p = reinterpret_cast<const unsigned char*>(extra.data());
  size_t at = 0;
  while (extra.size() - at >= 4) {
    const uint16_t id = Get16(p + at);
    const size_t field = Get16(p + at + 2);
    at += 4;
    if (id == kZip64ExtraId) {
      *data = p + at;
      *length = field;
      return true;
    }
    at += field;
  }
  return false;
}

// The ZIP64 extra field holds, in this order, each figure the header marks
// as too large for its own field, and nothing else: libzip takes one of
// another length for a broken archive.
bool TakeZip64Figures(const std::string& extra, uint16_t disk,
                      CentralEntry* entry) {
  const bool size = entry->size == kMore32;
  const bool compressed = entry->compressed_size == kMore32;
  const bool offset = entry->local_offset == kMore32;
  if (!size && !compressed && !offset) return true;
  const unsigned char* p = nullptr;
  size_t length = 0;
  if (!FindZip64Extra(extra, &p, &length)) return false;
  const size_t wanted = (size ? 8 : 0) + (compressed ? 8 : 0) +
                        (offset ? 8 : 0) + (disk == 0xFFFF ? 4 : 0);
  if (length != wanted) return false;
  if (size) entry->size = Get64(p), p += 8;
  if (compressed) entry->compressed_size = Get64(p), p += 8;
  if (offset) entry->local_offset = Get64(p);
  return true;
}

// Whether text that a header's flag marks as UTF-8 is what libzip takes
// for it: printable ASCII, tabs and line ends, and well-formed sequences of
// two to four bytes.
bool ReadsAsUtf8(const std::string& text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  for (size_t i = 0; i < n; ++i) {
    const unsigned char c = p[i];
    if ((c > 31 && c < 128) || c == '\r' || c == '\n' || c == '\t') continue;
    size_t more = 0;
    if ((c & 0xE0) == 0xC0) {
      more = 1;
    } else if ((c & 0xF0) == 0xE0) {
      more = 2;
    } else if ((c & 0xF8) == 0xF0) {
      more = 3;
    } else {
      return false;
    }
    if (i + more >= n) return false;
    for (size_t k = 1; k <= more; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
    }
    i += more;
  }
  return true;
}

constexpr uint16_t kUtf8Flag = 1 << 11;
constexpr uint64_t kLargestOffset = 0x7FFFFFFFFFFFFFFF;

}  // namespace

DirectoryRead ReadCentralDirectory(
    int fd, uint64_t file_size,
    const std::function<bool(const CentralEntry&)>& visit) {
  DirectoryPlace place;
  Tail tail;
  Read r = FindDirectory(fd, file_size, &place, &tail);
  if (r != Read::kOk) return r;
  DirectoryReader reader(fd, tail, place);
  std::string header;
  std::string name;
  std::string extra;
  std::string comment;
  CentralEntry entry;
  for (uint64_t i = 0; i < place.entries; ++i) {
    header.clear();
    name.clear();
    extra.clear();
    comment.clear();
    r = reader.Take(kCentralHeaderSize, &header);
    if (r != Read::kOk) return r;
    const auto* h = reinterpret_cast<const unsigned char*>(header.data());
    // No entry where the directory should begin: libzip too takes the
    // file for no archive at all, as one cut off before it.
    if (Get32(h) != kCentralHeaderSignature) return Read::kNoEnd;
    r = reader.Take(Get16(h + 28), &name);
    if (r == Read::kOk) r = reader.Take(Get16(h + 30), &extra);
    if (r == Read::kOk) r = reader.Take(Get16(h + 32), &comment);
    if (r != Read::kOk) return r;
    // A NUL in a name stands for a space, as libzip reads it.
    std::replace(name.begin(), name.end(), '\0', ' ');
    entry.opsys = Get16(h + 4) >> 8;
    entry.flags = Get16(h + 8);
    entry.method = Get16(h + 10);
    entry.dos_time = Get16(h + 12);
    entry.dos_date = Get16(h + 14);
    entry.crc32 = Get32(h + 16);
    entry.compressed_size = Get32(h + 20);
    entry.size = Get32(h + 24);
    entry.attributes = Get32(h + 38);
    entry.local_offset = Get32(h + 42);
    if ((entry.flags & kUtf8Flag) &&
        (!ReadsAsUtf8(name) || !ReadsAsUtf8(comment))) {
      return Read::kNoArchive;
    }
    if (!ExtraFieldsHoldTogether(extra) ||
        !TakeZip64Figures(extra, Get16(h + 34), &entry) ||
        entry.local_offset > kLargestOffset) {
      return Read::kNoArchive;
    }
    entry.stored_name = name;
    if (!visit(entry)) return Read::kOk;
  }
  return reader.AtEnd() && !place.short_of_end ? Read::kOk : Read::kNoArchive;
}

namespace {

// `st`: the archive's fstat, as its open took it.
Read VisitDirectory(int fd, const struct stat& st,
                    const ArchiveVisitor& visit) {
  ArchiveEntry file;
  return ReadCentralDirectory(
      fd, static_cast<uint64_t>(st.st_size),
      [&visit, &file](const CentralEntry& entry) {
        if (KindOf(entry.stored_name, entry.opsys, entry.attributes) ==
            MemberKind::kFile) {
          file.name = UnpackedName(entry.stored_name);
          file.size = entry.size;
          file.crc32 = entry.crc32;
          visit(file);
        }
        return true;
      });
}

Status VisitStatus(Read r, const std::string& host_path) {
  switch (r) {
    case Read::kOk:
      return Status::Ok();
    case Read::kNoEnd:
    case Read::kNoArchive:
      return Status::Error(ErrorKind::kNotAnArchive, kOpenPlace + host_path);
    case Read::kFailed:
      break;
  }
  return Status::Error(ErrorKind::kPathFileAccess, kReadPlace + host_path);
}

}  // namespace

Status VisitZipEntries(const std::string& host_path,
                       const ArchiveVisitor& visit) {
  struct stat st;
  Fd fd(OpenRegularNoFollow(host_path, &st));
  if (!fd.valid()) {
    const int err = errno;
    if (err == ELOOP || err == EINVAL) {
      return Status::Error(ErrorKind::kNotAnArchive, kOpenPlace + host_path);
    }
    return Status::FromErrno(err, kOpenPlace + host_path);
  }
  return VisitStatus(VisitDirectory(fd.get(), st, visit), host_path);
}

Status VisitZipEntriesOf(const OpenedBundle& bundle,
                         const ArchiveVisitor& visit) {
  return VisitStatus(VisitDirectory(bundle.fd.get(), bundle.st, visit),
                     bundle.host_path);
}

// `index` counts file members as ListZipEntries returns them, not the archive's own numbering. The
// whole directory is walked again on each call to translate it. `*file` stays empty unless the
// status is Ok.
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
    // The reason for a failed member open is kept in the archive object, so it is read while `za`
    // is still held here.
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
