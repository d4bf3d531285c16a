/*
 * Builds a record of the scratch directory's files, sorted by upper-cased name, with each one's
 * size and CRC-32, and checks archive members against it. Figures of converted packets are
 * gathered while the bundle is converted, so that later only the other files need reading from the
 * disk. Names lie end to end in one string and entries point into it by offset, which lets a
 * binary search find them. A check is fed the members one by one, and its answers count only after
 * the last.
 */
#include "run/repack_record.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>

#include "dosfs/dos_name.h"
#include "util/ascii.h"
#include "util/crc32.h"
#include "util/work_files.h"

namespace tintmill {
namespace {

constexpr char kPacketPattern[] = "*.pkt";
constexpr size_t kBlockSize = 64 * 1024;

// Orders names as their upper-cased forms are ordered, without making them.
bool UpperLess(std::string_view a, std::string_view b) {
  return CompareIgnoringCase(a, b) < 0;
}

// Appends a name, upper-cased, to `names` for `file`.
void NoteName(std::string_view name, std::string* names, RecordedFile* file) {
  file->name_at = static_cast<uint32_t>(names->size());
  file->name_size = static_cast<uint16_t>(name.size());
  for (char c : name) names->push_back(AsciiUpper(c));
}

// The files the archiver takes from "temp.mpm\*.*", of the names listed
// one after another, each followed by a '\0': DOS names that no other file
// there equals but for letter case, where each starts, in the order of
// their upper-cased names.
std::vector<uint32_t> PackedNames(const std::string& listed) {
  const auto name = [&listed](uint32_t at) {
    return std::string_view(listed.data() + at);
  };
  std::vector<uint32_t> order;
  // Each name must end in '\0', as npos + 1 would wrap to 0. "A.PKT\0B\0" gives the starts 0 and
  // 6, and the loop ends at 8.
  for (size_t i = 0; i < listed.size(); i = listed.find('\0', i) + 1) {
    order.push_back(static_cast<uint32_t>(i));
  }
  std::sort(order.begin(), order.end(), [&name](uint32_t a, uint32_t b) {
    return UpperLess(name(a), name(b));
  });
  // The names kept go to the front of the same table.
  size_t packed = 0;
  // Each turn takes one run of equal names, from i up to j. `packed` never passes i, so no entry
  // is overwritten before it is read.
  for (size_t i = 0; i < order.size();) {
    size_t j = i + 1;
    while (j < order.size() &&
           EqualsIgnoringCase(name(order[i]), name(order[j]))) {
      ++j;
    }
    // Of "a.pkt" and "A.PKT" neither is kept, as their run is two long.
    if (j == i + 1 && IsDosFileName(name(order[i]))) {
      order[packed++] = order[i];
    }
    i = j;
  }
  order.resize(packed);
  order.shrink_to_fit();
  return order;
}

// Adds to the size and CRC-32 already in `file`, so both must start at 0; an empty file leaves
// them there. The size is counted from the bytes read, so that it and the CRC-32 speak of the same
// bytes.
Status SumFile(Env& env, const std::string& name, RecordedFile* file) {
  std::unique_ptr<SequentialFile> in;
  uint64_t size = 0;
  Status s = env.NewSequentialFile(name, &in, &size);
  if (!s.ok()) return s;
  std::unique_ptr<char[]> block(new char[kBlockSize]);
  for (;;) {
    size_t got = 0;
    s = in->Read(block.get(), kBlockSize, &got);
    if (!s.ok()) return s;
    if (got == 0) return Status::Ok();
    file->size += got;
    file->crc32 = ExtendCrc32(file->crc32, std::string_view(block.get(), got));
  }
}

std::string_view NameIn(const std::string& names, const RecordedFile& file) {
  return std::string_view(names).substr(file.name_at, file.name_size);
}

// The file of an upper-cased name among files sorted by name, or nullptr.
const RecordedFile* FindName(const std::string& names,
                             const std::vector<RecordedFile>& files,
                             std::string_view upper) {
  auto it = std::lower_bound(
      files.begin(), files.end(), upper,
      [&names](const RecordedFile& file, std::string_view name) {
        return NameIn(names, file) < name;
      });
  if (it == files.end() || NameIn(names, *it) != upper) return nullptr;
  return &*it;
}

}  // namespace

void Conversions::Add(std::string_view packet_name,
                      const ConvertedPacket& converted) {
  RecordedFile packet;
  NoteName(packet_name, &names, &packet);
  packet.size = converted.size;
  packet.crc32 = converted.crc32;
  packet.converted = true;
  packet.original_size = converted.original_size;
  packet.marks_at_units = converted.marks_at_units;
  packet.no_bar = converted.no_bar;
  packets.push_back(packet);
}

Status RecordScratchDirectory(Env& env, Conversions* conversions,
                              RepackRecord* record) {
  *record = RepackRecord();
  // By name, the later of two under one name first, so that it is found.
  std::vector<RecordedFile> packets = std::move(conversions->packets);
  const std::string packet_names = std::move(conversions->names);
  *conversions = Conversions();
  // Conversions of A, B and A again become A2, B, A1; the stable sort gives A2, A1, B, and
  // unique() keeps the first of each run, here A2.
  std::reverse(packets.begin(), packets.end());
  std::stable_sort(packets.begin(), packets.end(),
                   [&packet_names](const RecordedFile& a,
                                   const RecordedFile& b) {
                     return NameIn(packet_names, a) < NameIn(packet_names, b);
                   });
  packets.erase(std::unique(packets.begin(), packets.end(),
                            [&packet_names](const RecordedFile& a,
                                            const RecordedFile& b) {
                              return NameIn(packet_names, a) ==
                                     NameIn(packet_names, b);
                            }),
                packets.end());

  std::string listed;
  Status s = env.ListDirectoryNames(kScratchDir, &listed);
  if (!s.ok()) return s;
  // Offsets into the listing and into the record's names are 32 bits wide. Upper-casing adds no
  // characters, so this one check covers both.
  if (listed.size() > UINT32_MAX) {
    return Status::Error(ErrorKind::kOutOfMemory, kScratchDir);
  }
  const std::vector<uint32_t> packed = PackedNames(listed);
  size_t name_bytes = 0;
  for (uint32_t at : packed) name_bytes += std::strlen(listed.data() + at);
  record->names.reserve(name_bytes);
  record->files.reserve(packed.size());
  // `packed` is in the order of upper-cased names, so the record's files come out sorted, as
  // FindName needs them.
  for (uint32_t at : packed) {
    const std::string_view name(listed.data() + at);
    RecordedFile file;
    NoteName(name, &record->names, &file);
    const RecordedFile* converted =
        FindName(packet_names, packets, record->NameOf(file));
    if (converted != nullptr) {
      file.size = converted->size;
      file.crc32 = converted->crc32;
      file.converted = true;
      file.original_size = converted->original_size;
      file.marks_at_units = converted->marks_at_units;
      file.no_bar = converted->no_bar;
    } else {
      // Opened in the letter case it was listed in, since the host may tell cases apart; the
      // record has only the upper-cased form.
      s = SumFile(env, kScratchPrefix + std::string(name), &file);
      if (!s.ok()) return s;
    }
    record->files.push_back(file);
  }
  return Status::Ok();
}

// Keeps a reference: the record must outlive the check, with its files unmoved, as seen_ goes by
// their positions.
RecordCheck::RecordCheck(const RepackRecord& record)
    : record_(record), seen_(record.files.size()) {}

void RecordCheck::Visit(const ArchiveEntry& member) {
  const RecordedFile* file =
      FindName(record_.names, record_.files, AsciiUpper(member.name));
  // Members that land on one name are never unpacked side by side.
  if (file == nullptr || seen_[file - record_.files.data()]) {
    exact_ = false;
    covered_ = false;
    return;
  }
  seen_[file - record_.files.data()] = true;
  ++found_;
  const bool same = file->size == member.size && file->crc32 == member.crc32;
  if (!same) exact_ = false;
  // A packet's size may change in its conversion: one that went from 100 bytes to 120 covers a
  // member of 100, though it is not exact. An unconverted packet does not cover even an equal
  // member.
  if (MatchesWildcard(kPacketPattern, record_.NameOf(*file))) {
    if (!file->converted || file->original_size != member.size) {
      covered_ = false;
    }
  } else if (file->converted || !same) {
    covered_ = false;
  }
}

// Visit counts a file once at most, so an equal count means that no file lacks a member.
bool RecordCheck::HoldsExactly() const {
  return exact_ && found_ == record_.files.size();
}

bool RecordCheck::CoversEveryMember() const {
  return covered_ && found_ == record_.files.size();
}

// Equal figures alone are not enough: a packet that no conversion wrote can match its member and
// still not cover it.
bool RecordCheck::IsUnchanged() const {
  return CoversEveryMember() && exact_;
}

}  // namespace tintmill
