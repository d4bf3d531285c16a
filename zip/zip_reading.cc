// ListZipEntries and OpenZipEntry: the Env's view of an archive.

#include <fcntl.h>
#include <zip.h>

#include <cerrno>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "dosfs/dos_name.h"
#include "zip/archiver.h"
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
