#ifndef TINTMILL_RUN_REPACK_RECORD_H_
#define TINTMILL_RUN_REPACK_RECORD_H_

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "convert/convert_packet.h"
#include "env/env.h"
#include "util/status.h"

namespace tintmill {

// One file of the scratch directory as the repack script is given it.
struct RecordedFile {
  std::string name;
  uint64_t size = 0;
  uint32_t crc32 = 0;
  // Written by a conversion of this run, from a packet of `original_size`
  // with `codes` colour codes.
  bool converted = false;
  uint64_t original_size = 0;
  uint64_t codes = 0;
};

// What the scratch directory holds just before the repack script: the
// files the archiver takes, by name, size and CRC-32. It answers two
// questions without unpacking anything. Is the bundle standing under the
// name our repack? Only if it holds exactly these files; anything else is
// a newcomer. And is our repack whole? Only if these files are all the
// members of the original bundle, every packet converted.
struct RepackRecord {
  std::vector<RecordedFile> files;
};

// The conversions of this bundle's packets, by upper-cased name.
using Conversions = std::map<std::string, ConvertedPacket>;

// Notes the scratch directory's files, taking a packet's figures from its
// conversion and reading every other file for its CRC-32.
Status RecordScratchDirectory(Env& env, const Conversions& conversions,
                              RepackRecord* record);

// True when `members` (an archive's, as listed) are exactly the files of
// the record: the same names, letter case aside, sizes and CRC-32s.
bool HoldsExactly(const std::vector<ArchiveEntry>& members,
                  const RepackRecord& record);

// True when the record's files are every member of `original` (as
// listed) under its unpacked name: every packet converted from a packet of
// the member's size, every other file the member itself.
bool CoversEveryMember(const RepackRecord& record,
                       const std::vector<ArchiveEntry>& original);

// True when the record covers every member of `original` (as above) and
// each file is byte for byte the member itself: no packet changed in its
// conversion, and a repack would give the bundle back as it is.
bool IsUnchanged(const RepackRecord& record,
                 const std::vector<ArchiveEntry>& original);

}  // namespace tintmill

#endif  // TINTMILL_RUN_REPACK_RECORD_H_
