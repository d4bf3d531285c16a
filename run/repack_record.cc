#include "run/repack_record.h"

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

// The files the archiver takes from "temp.mpm\*.*": DOS names that no
// other file there equals but for letter case.
std::vector<std::string> PackedNames(const std::vector<std::string>& names) {
  std::map<std::string, int> upper_counts;
  for (const std::string& name : names) ++upper_counts[AsciiUpper(name)];
  std::vector<std::string> packed;
  for (const std::string& name : names) {
    if (IsDosFileName(name) && upper_counts[AsciiUpper(name)] == 1) {
      packed.push_back(name);
    }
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

// Members by upper-cased name; false when two share one.
bool ByName(const std::vector<ArchiveEntry>& members,
            std::map<std::string, const ArchiveEntry*>* by_name) {
  for (const ArchiveEntry& member : members) {
    if (!by_name->emplace(AsciiUpper(member.name), &member).second) {
      return false;
    }
  }
  return true;
}

}  // namespace

Status RecordScratchDirectory(Env& env, const Conversions& conversions,
                              RepackRecord* record) {
  record->files.clear();
  std::vector<std::string> names;
  Status s = env.ListDirectory(kScratchDir, &names);
  if (!s.ok()) return s;
  for (const std::string& name : PackedNames(names)) {
    RecordedFile file;
    file.name = name;
    auto converted = conversions.find(AsciiUpper(name));
    if (converted != conversions.end()) {
      file.size = converted->second.size;
      file.crc32 = converted->second.crc32;
      file.converted = true;
      file.original_size = converted->second.original_size;
      file.codes = converted->second.codes;
    } else {
      s = SumFile(env, kScratchPrefix + name, &file);
      if (!s.ok()) return s;
    }
    record->files.push_back(std::move(file));
  }
  return Status::Ok();
}

bool HoldsExactly(const std::vector<ArchiveEntry>& members,
                  const RepackRecord& record) {
  std::map<std::string, const ArchiveEntry*> by_name;
  if (!ByName(members, &by_name) || by_name.size() != record.files.size()) {
    return false;
  }
  for (const RecordedFile& file : record.files) {
    auto it = by_name.find(AsciiUpper(file.name));
    if (it == by_name.end() || it->second->size != file.size ||
        it->second->crc32 != file.crc32) {
      return false;
    }
  }
  return true;
}

bool CoversEveryMember(const RepackRecord& record,
                       const std::vector<ArchiveEntry>& original) {
  std::map<std::string, const ArchiveEntry*> by_name;
  if (!ByName(original, &by_name) || by_name.size() != record.files.size()) {
    return false;
  }
  for (const RecordedFile& file : record.files) {
    auto it = by_name.find(AsciiUpper(file.name));
    if (it == by_name.end()) return false;
    const ArchiveEntry& member = *it->second;
    if (MatchesWildcard(kPacketPattern, file.name)) {
      if (!file.converted || file.original_size != member.size) return false;
    } else if (file.converted || file.size != member.size ||
               file.crc32 != member.crc32) {
      return false;
    }
  }
  return true;
}

bool IsUnchanged(const RepackRecord& record,
                 const std::vector<ArchiveEntry>& original) {
  if (!CoversEveryMember(record, original)) return false;
  std::map<std::string, const ArchiveEntry*> by_name;
  ByName(original, &by_name);
  for (const RecordedFile& file : record.files) {
    const ArchiveEntry& member = *by_name.at(AsciiUpper(file.name));
    if (file.size != member.size || file.crc32 != member.crc32) return false;
  }
  return true;
}

}  // namespace tintmill
