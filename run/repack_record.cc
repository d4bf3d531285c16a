#include "run/repack_record.h"

#include <algorithm>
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
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    const unsigned char x = static_cast<unsigned char>(AsciiUpper(a[i]));
    const unsigned char y = static_cast<unsigned char>(AsciiUpper(b[i]));
    if (x != y) return x < y;
  }
  return a.size() < b.size();
}

// Appends a name, upper-cased, to `names` for `file`.
void NoteName(std::string_view name, std::string* names, RecordedFile* file) {
  file->name_at = static_cast<uint32_t>(names->size());
  file->name_size = static_cast<uint32_t>(name.size());
  for (char c : name) names->push_back(AsciiUpper(c));
}

// The files the archiver takes from "temp.mpm\*.*": DOS names that no
// other file there equals but for letter case, in the order of their
// upper-cased names.
std::vector<size_t> PackedNames(const std::vector<std::string>& names) {
  std::vector<size_t> order(names.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&names](size_t a, size_t b) {
    return UpperLess(names[a], names[b]);
  });
  std::vector<size_t> packed;
  for (size_t i = 0; i < order.size();) {
    size_t j = i + 1;
    while (j < order.size() &&
           EqualsIgnoringCase(names[order[i]], names[order[j]])) {
      ++j;
    }
    if (j == i + 1 && IsDosFileName(names[order[i]])) {
      packed.push_back(order[i]);
    }
    i = j;
  }
  return packed;
}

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
  packet.codes = converted.codes;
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

  std::vector<std::string> names;
  Status s = env.ListDirectory(kScratchDir, &names);
  if (!s.ok()) return s;
  const std::vector<size_t> packed = PackedNames(names);
  size_t name_bytes = 0;
  for (size_t i : packed) name_bytes += names[i].size();
  record->names.reserve(name_bytes);
  record->files.reserve(packed.size());
  for (size_t i : packed) {
    const std::string& name = names[i];
    RecordedFile file;
    NoteName(name, &record->names, &file);
    const RecordedFile* converted =
        FindName(packet_names, packets, record->NameOf(file));
    if (converted != nullptr) {
      file.size = converted->size;
      file.crc32 = converted->crc32;
      file.converted = true;
      file.original_size = converted->original_size;
      file.codes = converted->codes;
      file.marks_at_units = converted->marks_at_units;
      file.no_bar = converted->no_bar;
    } else {
      s = SumFile(env, kScratchPrefix + name, &file);
      if (!s.ok()) return s;
    }
    record->files.push_back(file);
  }
  return Status::Ok();
}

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
  if (MatchesWildcard(kPacketPattern, record_.NameOf(*file))) {
    if (!file->converted || file->original_size != member.size) {
      covered_ = false;
    }
  } else if (file->converted || !same) {
    covered_ = false;
  }
}

bool RecordCheck::HoldsExactly() const {
  return exact_ && found_ == record_.files.size();
}

bool RecordCheck::CoversEveryMember() const {
  return covered_ && found_ == record_.files.size();
}

bool RecordCheck::IsUnchanged() const {
  return CoversEveryMember() && exact_;
}

}  // namespace tintmill
