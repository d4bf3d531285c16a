#ifndef TINTMILL_ZIP_ZIP_WRITER_H_
#define TINTMILL_ZIP_ZIP_WRITER_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

#include "zip/partial_archive.h"

namespace tintmill {

// A ZIP archive written front to back into a partial archive, member after
// member, as PKZIP 2.04g wrote one: each local header gives the sizes and
// CRC up front (written over once the member is done when they were not
// known), names are stored as they are (code page 437, no UTF-8 flag),
// every member is marked as a DOS file with the archive attribute. ZIP64
// fields and records are written only where the format needs them: for a
// member or an offset of 4 GiB or more, or more than 65,534 members. So an
// archive that a DOS-era unzipper can hold is written for it, and larger
// ones are written whole.
//
// What it keeps of each member for the central directory is 32 bytes (a
// member whose offset or sizes reach 4 GiB 24 more), and the name stays
// the caller's: a bundle of 70,000 packets costs 2.2 MB of them.
class ZipWriter {
 public:
  explicit ZipWriter(PartialArchive* out) : out_(out) {}
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  // Starts a member of `size` bytes stored under `name` (whose bytes must
  // stay as they are until Finish), deflated or stored. When `known`, `crc` and
  // `compressed` are the member's, and Write must give exactly that many
  // bytes; otherwise EndMember gives them.
  int BeginMember(std::string_view name, uint16_t dos_time, uint16_t dos_date,
                  bool deflated, uint64_t size, bool known, uint32_t crc,
                  uint64_t compressed);
  // The member's bytes as they are stored.
  int Write(const void* data, size_t n);
  // The member is written; its CRC (when it was not known).
  int EndMember(uint32_t crc);
  // The central directory and the end records.
  int Finish();

  // All return 0, or an errno: the partial archive's when a write failed,
  // EOVERFLOW when a member came out larger than its local header could
  // hold, EINVAL when the calls came out of order.

 private:
  // A member as its headers give it.
  struct Entry {
    std::string_view name;
    uint64_t offset = 0;
    uint64_t size = 0;
    uint64_t compressed = 0;
    uint32_t crc = 0;
    uint16_t dos_time = 0;
    uint16_t dos_date = 0;
    bool deflated = false;
    bool local_zip64 = false;
  };
  // An entry as it is kept until Finish. Where the offset or a size does
  // not fit 32 bits, all three are in `wide_`, at `offset`.
  struct Kept {
    const char* name = nullptr;
    uint32_t offset = 0;
    uint32_t size = 0;
    uint32_t compressed = 0;
    uint32_t crc = 0;
    uint16_t dos_time = 0;
    uint16_t dos_date = 0;
    uint16_t name_size = 0;
    uint8_t flags = 0;
  };
  struct Wide {
    uint64_t offset = 0;
    uint64_t size = 0;
    uint64_t compressed = 0;
  };

  int WriteLocalHeader(const Entry& entry);
  int WriteCentralHeader(const Entry& entry);
  void Keep(const Entry& entry);
  Entry Unkept(const Kept& kept) const;

  PartialArchive* const out_;
  // Deques, so that they grow by pieces and never hold two copies.
  std::deque<Kept> entries_;
  std::deque<Wide> wide_;
  Entry current_;
  bool in_member_ = false;
  bool known_ = false;
  uint64_t written_ = 0;  // of the member being written
};

}  // namespace tintmill

#endif  // TINTMILL_ZIP_ZIP_WRITER_H_
