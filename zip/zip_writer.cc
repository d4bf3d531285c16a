#include "zip/zip_writer.h"

#include <algorithm>
#include <cerrno>
#include <string>
#include <string_view>

namespace tintmill {
namespace {

constexpr uint32_t kLocalHeaderSignature = 0x04034b50;
constexpr uint32_t kCentralHeaderSignature = 0x02014b50;
constexpr uint32_t kEndSignature = 0x06054b50;
constexpr uint32_t kZip64EndSignature = 0x06064b50;
constexpr uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr uint16_t kZip64ExtraId = 0x0001;

constexpr uint16_t kMethodStore = 0;
constexpr uint16_t kMethodDeflate = 8;
// The versions needed to extract: stored, deflated, and with ZIP64 fields.
// What made the archive claims the same, on MS-DOS (the high byte 0).
constexpr uint16_t kVersionStore = 10;
constexpr uint16_t kVersionDeflate = 20;
constexpr uint16_t kVersionZip64 = 45;
constexpr uint32_t kDosArchiveAttribute = 0x20;

constexpr size_t kLocalHeaderSize = 30;
constexpr size_t kZip64EndSize = 56;
// Where the local header's CRC and sizes stand, and where the ZIP64
// field's sizes stand after the name.
constexpr size_t kLocalCrcAt = 14;
constexpr size_t kLocalZip64SizesAt = 4;

// A field of 32 or 16 bits that holds this says: see the ZIP64 field.
constexpr uint64_t kMax32 = 0xFFFFFFFF;
constexpr uint64_t kMax16 = 0xFFFF;
// A deflated member whose size is known before its compressed size gets a
// ZIP64 field from this size on, since deflate may grow it past 4 GiB: by
// far less than this margin of 1/512 (zlib's worst case is about 1/3000,
// and a flush every 16 KiB adds 1/3000 more).
constexpr uint64_t kLargestDeflatedWithout64 = kMax32 - (kMax32 >> 9);

// Little-endian fields, appended.
class Fields {
 public:
  void U16(uint64_t v) {
    bytes_ += static_cast<char>(v & 0xFF);
    bytes_ += static_cast<char>((v >> 8) & 0xFF);
  }
  void U32(uint64_t v) {
    U16(v & 0xFFFF);
    U16((v >> 16) & 0xFFFF);
  }
  void U64(uint64_t v) {
    U32(v & kMax32);
    U32(v >> 32);
  }
  void Bytes(std::string_view s) { bytes_ += s; }
  const std::string& bytes() const { return bytes_; }

 private:
  std::string bytes_;
};

uint16_t VersionNeeded(bool deflated, bool zip64) {
  if (zip64) return kVersionZip64;
  return deflated ? kVersionDeflate : kVersionStore;
}

uint64_t Clamp32(uint64_t v) { return v >= kMax32 ? kMax32 : v; }

// A kept entry's flags.
constexpr uint8_t kKeptDeflated = 1;
constexpr uint8_t kKeptLocalZip64 = 2;
constexpr uint8_t kKeptWide = 4;

}  // namespace

void ZipWriter::Keep(const Entry& entry) {
  Kept kept;
  kept.name = entry.name.data();
  kept.name_size = static_cast<uint16_t>(entry.name.size());
  kept.crc = entry.crc;
  kept.dos_time = entry.dos_time;
  kept.dos_date = entry.dos_date;
  kept.flags = (entry.deflated ? kKeptDeflated : 0) |
               (entry.local_zip64 ? kKeptLocalZip64 : 0);
  if (entry.offset >= kMax32 || entry.size >= kMax32 ||
      entry.compressed >= kMax32) {
    kept.flags |= kKeptWide;
    kept.offset = static_cast<uint32_t>(wide_.size());
    wide_.push_back(Wide{entry.offset, entry.size, entry.compressed});
  } else {
    kept.offset = static_cast<uint32_t>(entry.offset);
    kept.size = static_cast<uint32_t>(entry.size);
    kept.compressed = static_cast<uint32_t>(entry.compressed);
  }
  entries_.push_back(kept);
}

ZipWriter::Entry ZipWriter::Unkept(const Kept& kept) const {
  Entry entry;
  entry.name = std::string_view(kept.name, kept.name_size);
  entry.crc = kept.crc;
  entry.dos_time = kept.dos_time;
  entry.dos_date = kept.dos_date;
  entry.deflated = (kept.flags & kKeptDeflated) != 0;
  entry.local_zip64 = (kept.flags & kKeptLocalZip64) != 0;
  if ((kept.flags & kKeptWide) != 0) {
    const Wide& wide = wide_[kept.offset];
    entry.offset = wide.offset;
    entry.size = wide.size;
    entry.compressed = wide.compressed;
  } else {
    entry.offset = kept.offset;
    entry.size = kept.size;
    entry.compressed = kept.compressed;
  }
  return entry;
}

int ZipWriter::BeginMember(std::string_view name, uint16_t dos_time,
                           uint16_t dos_date, bool deflated, uint64_t size,
                           bool known, uint32_t crc, uint64_t compressed) {
  if (in_member_ || name.size() > kMax16) return EINVAL;
  Entry entry;
  entry.name = name;
  entry.offset = out_->size();
  entry.size = size;
  entry.dos_time = dos_time;
  entry.dos_date = dos_date;
  entry.deflated = deflated;
  if (known) {
    entry.crc = crc;
    entry.compressed = compressed;
    entry.local_zip64 = size >= kMax32 || compressed >= kMax32;
  } else {
    entry.local_zip64 = size >= (deflated ? kLargestDeflatedWithout64 : kMax32);
  }
  current_ = entry;
  in_member_ = true;
  known_ = known;
  written_ = 0;
  return WriteLocalHeader(entry);
}

int ZipWriter::WriteLocalHeader(const Entry& entry) {
  Fields f;
  f.U32(kLocalHeaderSignature);
  f.U16(VersionNeeded(entry.deflated, entry.local_zip64));
  f.U16(0);  // No data descriptor, no UTF-8 name, normal deflate.
  f.U16(entry.deflated ? kMethodDeflate : kMethodStore);
  f.U16(entry.dos_time);
  f.U16(entry.dos_date);
  f.U32(entry.crc);
  f.U32(entry.local_zip64 ? kMax32 : entry.compressed);
  f.U32(entry.local_zip64 ? kMax32 : entry.size);
  f.U16(entry.name.size());
  f.U16(entry.local_zip64 ? 20 : 0);
  f.Bytes(entry.name);
  if (entry.local_zip64) {
    f.U16(kZip64ExtraId);
    f.U16(16);
    f.U64(entry.size);
    f.U64(entry.compressed);
  }
  return out_->Append(f.bytes().data(), f.bytes().size());
}

int ZipWriter::Write(const void* data, size_t n) {
  if (!in_member_) return EINVAL;
  written_ += n;
  return out_->Append(data, n);
}

int ZipWriter::EndMember(uint32_t crc) {
  if (!in_member_) return EINVAL;
  in_member_ = false;
  Entry& entry = current_;
  if (!known_) {
    entry.crc = crc;
    entry.compressed = written_;
  }
  Keep(entry);
  if (known_) return written_ == entry.compressed ? 0 : EINVAL;
  if (!entry.local_zip64 && entry.compressed >= kMax32) return EOVERFLOW;
  // The header once more, with what is known now: its CRC, and its sizes
  // where they stand.
  Fields crc_field;
  crc_field.U32(entry.crc);
  if (const int err =
          out_->Patch(entry.offset + kLocalCrcAt, crc_field.bytes().data(), 4);
      err != 0) {
    return err;
  }
  Fields sizes;
  uint64_t at = entry.offset + kLocalCrcAt + 4;
  if (entry.local_zip64) {
    sizes.U64(entry.size);
    sizes.U64(entry.compressed);
    at = entry.offset + kLocalHeaderSize + entry.name.size() +
         kLocalZip64SizesAt;
  } else {
    sizes.U32(entry.compressed);
    sizes.U32(entry.size);
  }
  return out_->Patch(at, sizes.bytes().data(), sizes.bytes().size());
}

int ZipWriter::WriteCentralHeader(const Entry& entry) {
  // Only what does not fit its field goes into the ZIP64 field, in this
  // order.
  Fields extra;
  if (entry.size >= kMax32) extra.U64(entry.size);
  if (entry.compressed >= kMax32) extra.U64(entry.compressed);
  if (entry.offset >= kMax32) extra.U64(entry.offset);
  const bool zip64 = !extra.bytes().empty() || entry.local_zip64;
  const uint16_t version = VersionNeeded(entry.deflated, zip64);
  Fields f;
  f.U32(kCentralHeaderSignature);
  f.U16(std::max(version, kVersionDeflate));  // made by, on MS-DOS
  f.U16(version);
  f.U16(0);
  f.U16(entry.deflated ? kMethodDeflate : kMethodStore);
  f.U16(entry.dos_time);
  f.U16(entry.dos_date);
  f.U32(entry.crc);
  f.U32(Clamp32(entry.compressed));
  f.U32(Clamp32(entry.size));
  f.U16(entry.name.size());
  f.U16(extra.bytes().empty() ? 0 : 4 + extra.bytes().size());
  f.U16(0);  // comment
  f.U16(0);  // disk
  f.U16(0);  // internal attributes
  f.U32(kDosArchiveAttribute);
  f.U32(Clamp32(entry.offset));
  f.Bytes(entry.name);
  if (!extra.bytes().empty()) {
    f.U16(kZip64ExtraId);
    f.U16(extra.bytes().size());
    f.Bytes(extra.bytes());
  }
  return out_->Append(f.bytes().data(), f.bytes().size());
}

int ZipWriter::Finish() {
  if (in_member_) return EINVAL;
  const uint64_t directory_at = out_->size();
  for (const Kept& kept : entries_) {
    if (const int err = WriteCentralHeader(Unkept(kept)); err != 0) {
      return err;
    }
  }
  const uint64_t directory_size = out_->size() - directory_at;
  const uint64_t count = entries_.size();
  Fields f;
  if (count >= kMax16 || directory_size >= kMax32 || directory_at >= kMax32) {
    const uint64_t zip64_end_at = out_->size();
    f.U32(kZip64EndSignature);
    f.U64(kZip64EndSize - 12);  // what follows this field
    f.U16(kVersionZip64);
    f.U16(kVersionZip64);
    f.U32(0);  // this disk
    f.U32(0);  // the disk the directory starts on
    f.U64(count);
    f.U64(count);
    f.U64(directory_size);
    f.U64(directory_at);
    f.U32(kZip64LocatorSignature);
    f.U32(0);
    f.U64(zip64_end_at);
    f.U32(1);  // disks in all
  }
  f.U32(kEndSignature);
  f.U16(0);
  f.U16(0);
  f.U16(count >= kMax16 ? kMax16 : count);
  f.U16(count >= kMax16 ? kMax16 : count);
  f.U32(Clamp32(directory_size));
  f.U32(Clamp32(directory_at));
  f.U16(0);  // comment
  return out_->Append(f.bytes().data(), f.bytes().size());
}

}  // namespace tintmill
