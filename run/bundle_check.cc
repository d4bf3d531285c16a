#include "run/bundle_check.h"

#include <map>
#include <memory>
#include <vector>

#include "convert/colour_code.h"
#include "dos/dos_name.h"
#include "util/ascii.h"

namespace tintmill {

namespace {

constexpr char kPacketPattern[] = "*.pkt";
constexpr size_t kBlockSize = 64 * 1024;

// Members by the name they are unpacked under, ignoring letter case as the
// scratch directory does; a later member overwrites an earlier one there.
// `unique` is false when two members land on one name.
std::map<std::string, size_t> ByUnpackedName(
    const std::vector<ArchiveEntry>& entries, bool* unique) {
  std::map<std::string, size_t> by_name;
  *unique = true;
  for (size_t i = 0; i < entries.size(); ++i) {
    auto [it, added] = by_name.insert_or_assign(AsciiUpper(entries[i].name), i);
    if (!added) *unique = false;
  }
  return by_name;
}

// A member's bytes; false when the archive cannot give them whole.
bool ReadMember(Env& env, const std::string& archive, size_t index,
                std::string* bytes) {
  std::unique_ptr<SequentialFile> file;
  if (!env.OpenArchiveEntry(archive, index, &file).ok()) return false;
  bytes->clear();
  char block[kBlockSize];
  for (;;) {
    size_t got = 0;
    if (!file->Read(block, sizeof block, &got).ok()) return false;
    if (got == 0) return true;
    bytes->append(block, got);
  }
}

}  // namespace

bool IsRepackOf(Env& env, const std::string& bundle,
                const std::string& original) {
  std::vector<ArchiveEntry> bundle_entries;
  std::vector<ArchiveEntry> original_entries;
  if (!env.ListArchive(bundle, &bundle_entries).ok() ||
      !env.ListArchive(original, &original_entries).ok()) {
    return false;
  }
  bool bundle_unique = true;
  bool original_unique = true;
  auto packed = ByUnpackedName(bundle_entries, &bundle_unique);
  auto unpacked = ByUnpackedName(original_entries, &original_unique);
  (void)original_unique;  // Duplicates collapse on unpacking: that is fine.
  if (!bundle_unique || packed.size() != unpacked.size()) return false;

  std::string expected;
  std::string actual;
  for (const auto& [name, original_index] : unpacked) {
    auto it = packed.find(name);
    if (it == packed.end()) return false;
    if (!ReadMember(env, original, original_index, &expected) ||
        !ReadMember(env, bundle, it->second, &actual)) {
      return false;
    }
    if (MatchesWildcard(kPacketPattern, name)) {
      expected = TranslateColourCodes(expected);
    }
    if (expected != actual) return false;
  }
  return true;
}

}  // namespace tintmill
