#include "run/bundle_check.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <string_view>
#include <vector>

#include "convert/colour_code.h"
#include "dosfs/dos_name.h"
#include "util/ascii.h"

namespace tintmill {

namespace {

constexpr char kPacketPattern[] = "*.pkt";
constexpr size_t kBlockSize = 64 * 1024;
// A unit cut short at the end of a block moves to the front of the next.
constexpr size_t kCarryRoom = 2;

// Members by the name they are unpacked under, ignoring letter case as the
// scratch directory does; `unique` is false when two land on one name.
std::map<std::string, size_t> ByUnpackedName(
    const std::vector<ArchiveEntry>& entries, bool* unique) {
  std::map<std::string, size_t> by_name;
  *unique = true;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (!by_name.emplace(AsciiUpper(entries[i].name), i).second) {
      *unique = false;
    }
  }
  return by_name;
}

// Reads up to `n` bytes, fewer only at the end of the member.
bool ReadFully(SequentialFile& file, char* buf, size_t n, size_t* got) {
  *got = 0;
  while (*got < n) {
    size_t part = 0;
    if (!file.Read(buf + *got, n - *got, &part).ok()) return false;
    if (part == 0) break;
    *got += part;
  }
  return true;
}

// Checks a member's bytes against what is expected of them, piece by piece,
// so that a large packet is never held whole.
class MemberComparer {
 public:
  explicit MemberComparer(SequentialFile& actual) : actual_(actual) {}

  bool Matches(std::string_view expected) {
    while (!expected.empty()) {
      const size_t n = std::min(expected.size(), kBlockSize);
      size_t got = 0;
      if (!ReadFully(actual_, block_.get(), n, &got) || got != n ||
          std::memcmp(block_.get(), expected.data(), n) != 0) {
        return false;
      }
      expected.remove_prefix(n);
    }
    return true;
  }

  // The member ends here too; reading to its end also checks its CRC.
  bool AtEnd() {
    size_t got = 0;
    return ReadFully(actual_, block_.get(), 1, &got) && got == 0;
  }

 private:
  SequentialFile& actual_;
  std::unique_ptr<char[]> block_{new char[kBlockSize]};
};

// True when the bundle's member holds the original member's bytes, passed
// through the colour filter when `convert` is set.
bool SameMember(Env& env, const std::string& original, size_t original_index,
                const std::string& bundle, size_t bundle_index, bool convert) {
  std::unique_ptr<SequentialFile> source;
  std::unique_ptr<SequentialFile> packed;
  if (!env.OpenArchiveEntry(original, original_index, &source).ok() ||
      !env.OpenArchiveEntry(bundle, bundle_index, &packed).ok()) {
    return false;
  }
  MemberComparer comparer(*packed);
  ColourCodeTranslator translator(kCarryRoom + kBlockSize);
  std::unique_ptr<char[]> block(new char[kCarryRoom + kBlockSize]);
  size_t carry = 0;
  for (;;) {
    size_t got = 0;
    if (!source->Read(block.get() + carry, kBlockSize, &got).ok()) {
      return false;
    }
    if (got == 0) break;
    std::string_view data(block.get(), carry + got);
    if (!convert) {
      if (!comparer.Matches(data)) return false;
      continue;
    }
    const size_t read = translator.TranslateUnits(data, data.size());
    if (!comparer.Matches(translator.output())) return false;
    translator.ClearOutput();
    carry = data.size() - read;
    std::memmove(block.get(), block.get() + read, carry);
  }
  if (convert) {
    translator.TranslateEnd(std::string_view(block.get(), carry));
    if (!comparer.Matches(translator.output())) return false;
  }
  return comparer.AtEnd();
}

}  // namespace

RepackOf CompareWithOriginal(Env& env, const std::string& bundle,
                             const std::string& original) {
  std::vector<ArchiveEntry> bundle_entries;
  std::vector<ArchiveEntry> original_entries;
  if (!env.ListArchive(bundle, &bundle_entries).ok() ||
      !env.ListArchive(original, &original_entries).ok()) {
    return RepackOf::kNone;
  }
  // Members that land on one name are never unpacked side by side, so an
  // archive that has them is no repack, nor the original of one.
  bool bundle_unique = true;
  bool original_unique = true;
  auto packed = ByUnpackedName(bundle_entries, &bundle_unique);
  auto unpacked = ByUnpackedName(original_entries, &original_unique);
  if (!bundle_unique || !original_unique) return RepackOf::kNone;

  bool whole = packed.size() == unpacked.size();
  for (const auto& [name, bundle_index] : packed) {
    auto it = unpacked.find(name);
    if (it == unpacked.end()) return RepackOf::kNone;
    const bool packet = MatchesWildcard(kPacketPattern, name);
    if (SameMember(env, original, it->second, bundle, bundle_index, packet)) {
      continue;
    }
    // A packet the run did not reach before it died is still as it came.
    if (!packet || !SameMember(env, original, it->second, bundle, bundle_index,
                               /*convert=*/false)) {
      return RepackOf::kNone;
    }
    whole = false;
  }
  return whole ? RepackOf::kWhole : RepackOf::kPart;
}

}  // namespace tintmill
