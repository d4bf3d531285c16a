#ifndef TINTMILL_RUN_REPACK_RECORD_H_
#define TINTMILL_RUN_REPACK_RECORD_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "convert/colour_code.h"
#include "convert/convert_packet.h"
#include "env/env.h"
#include "util/status.h"

namespace tintmill {

// One file of the scratch directory as the repack script is given it. Its
// upper-cased name is in the record's `names`, from `name_at` on: a bundle
// of tens of thousands of members costs 32 bytes each, and the record of
// one may be held twice, settled and kept for the converted-bundles record.
struct RecordedFile {
  uint64_t size = 0;
  // Written by a conversion of this run, from a packet of `original_size`.
  uint64_t original_size = 0;
  uint32_t name_at = 0;
  uint32_t crc32 = 0;
  uint16_t name_size = 0;  // A name of the host holds at most 255 bytes.
  bool converted = false;
  // What its conversion tells of the rows a conversion of the packet it
  // left would draw (ConvertedPacket).
  bool marks_at_units = true;
  bool no_bar = true;
};

// The colour codes a converted file's conversion translated: only a code
// changes length, and each by as much (ConvertPacket).
inline uint64_t CodesConverted(const RecordedFile& file) {
  return (file.size - file.original_size) /
         (kAnsiSequenceLength - kColourCodeLength);
}

// What the scratch directory holds just before the repack script: the
// files the archiver takes, by name, size and CRC-32, sorted by name once.
// It answers two questions without unpacking anything. Is the bundle
// standing under the name our repack? Only if it holds exactly these files;
// anything else is a newcomer. And is our repack whole? Only if these files
// are all the members of the original bundle, every packet converted.
struct RepackRecord {
  std::string names;
  std::vector<RecordedFile> files;

  std::string_view NameOf(const RecordedFile& file) const {
    return std::string_view(names).substr(file.name_at, file.name_size);
  }
};

// The conversions of this bundle's packets, in the order they were made;
// of two under one name, letter case aside, the later counts.
struct Conversions {
  std::string names;
  std::vector<RecordedFile> packets;

  void Add(std::string_view packet_name, const ConvertedPacket& converted);
};

// Notes the scratch directory's files, taking a packet's figures from its
// conversion and reading every other file for its CRC-32. The conversions'
// figures move into the record, which holds them from then on: `conversions`
// is left empty.
Status RecordScratchDirectory(Env& env, Conversions* conversions,
                              RepackRecord* record);

// An archive's members, as visited one at a time, checked against the
// record; none of them is kept.
class RecordCheck {
 public:
  explicit RecordCheck(const RepackRecord& record);

  void Visit(const ArchiveEntry& member);

  // The members are exactly the files of the record: the same names,
  // letter case aside, sizes and CRC-32s.
  bool HoldsExactly() const;
  // The record's files are every member (of the original, as listed)
  // under its unpacked name: every packet converted from a packet of the
  // member's size, every other file the member itself.
  bool CoversEveryMember() const;
  // The record covers every member, and each file is byte for byte the
  // member itself: no packet changed in its conversion, and a repack would
  // give the bundle back as it is.
  bool IsUnchanged() const;

 private:
  const RepackRecord& record_;
  std::vector<bool> seen_;
  size_t found_ = 0;
  bool exact_ = true;
  bool covered_ = true;
};

}  // namespace tintmill

#endif  // TINTMILL_RUN_REPACK_RECORD_H_
