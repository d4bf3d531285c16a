#include "zip/zip_writer.h"

#include <zip.h>
#include <zlib.h>

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"
#include "zip/partial_archive.h"
#include "zip/zip_test_support.h"

namespace tintmill {
namespace {

using zip_test::Le16;
using zip_test::Le32;

uint64_t Le64(const std::string& b, size_t at) {
  return Le32(b, at) | static_cast<uint64_t>(Le32(b, at + 4)) << 32;
}

constexpr uint64_t kMiB = 1 << 20;
// Past 4 GiB, so that neither size fits 32 bits.
constexpr uint64_t kHugeMiB = 4097;

// The raw deflate stream of `mib` MiB of zeros, made without deflating
// them all: a MiB of zeros ended by a full flush comes out the same each
// time, since the flush forgets all before it and ends on a byte.
std::string DeflatedZeros(uint64_t mib, uint32_t* crc) {
  z_stream strm{};
  EXPECT_EQ(deflateInit2(&strm, 6, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY),
            Z_OK);
  const std::string zeros(kMiB, '\0');
  auto deflate_once = [&](int flush, bool input) {
    std::string out(deflateBound(&strm, kMiB) + 64, '\0');
    strm.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
    strm.avail_in = input ? static_cast<uInt>(kMiB) : 0;
    strm.next_out = reinterpret_cast<Bytef*>(out.data());
    strm.avail_out = static_cast<uInt>(out.size());
    deflate(&strm, flush);
    EXPECT_EQ(strm.avail_in, 0u);
    out.resize(out.size() - strm.avail_out);
    return out;
  };
  const std::string piece = deflate_once(Z_FULL_FLUSH, true);
  EXPECT_EQ(deflate_once(Z_FULL_FLUSH, true), piece);
  const std::string end = deflate_once(Z_FINISH, false);
  deflateEnd(&strm);
  std::string stream;
  const uint32_t piece_crc = static_cast<uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(zeros.data()), kMiB));
  *crc = 0;
  for (uint64_t i = 0; i < mib; ++i) {
    stream += piece;
    *crc = static_cast<uint32_t>(crc32_combine(*crc, piece_crc, kMiB));
  }
  return stream + end;
}

// A member past 4 GiB, and the one after it: ZIP64 fields where its sizes
// stand, in the local header and in the central directory, and nowhere
// else; libzip, checking the two against each other, reads what was
// written.
TEST(ZipWriterTest, AMemberPast4GiBHasZip64FieldsAndTheNextNone) {
  TempDir dir;
  uint32_t crc = 0;
  const std::string deflated = DeflatedZeros(kHugeMiB, &crc);
  const std::string huge_name = "ZEROS.PKT";
  const std::string small_name = "SMALL.TXT";
  const std::string small = "small\r\n";
  const uint32_t small_crc = static_cast<uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(small.data()), small.size()));
  const std::string path = dir.Join("OUT.ZIP");
  {
    PartialArchive partial;
    ASSERT_EQ(partial.Create(path), 0);
    ZipWriter writer(&partial);
    // The huge one's sizes and CRC come last, as when it is streamed.
    ASSERT_EQ(writer.BeginMember(huge_name, 0, 0x21, true, kHugeMiB * kMiB,
                                 false, 0, 0),
              0);
    for (size_t at = 0; at < deflated.size(); at += 100000) {
      const std::string part = deflated.substr(at, 100000);
      ASSERT_EQ(writer.Write(part.data(), part.size()), 0);
    }
    ASSERT_EQ(writer.EndMember(crc), 0);
    ASSERT_EQ(writer.BeginMember(small_name, 0, 0x21, false, small.size(),
                                 true, small_crc, small.size()),
              0);
    ASSERT_EQ(writer.Write(small.data(), small.size()), 0);
    ASSERT_EQ(writer.EndMember(small_crc), 0);
    ASSERT_EQ(writer.Finish(), 0);
    ASSERT_EQ(partial.Commit(), 0);
  }

  const std::string b = ReadFileOrDie(path);
  // The huge member's local header: sizes in the ZIP64 field.
  EXPECT_EQ(Le32(b, 0), 0x04034b50u);
  EXPECT_EQ(Le16(b, 4), 45);
  EXPECT_EQ(Le16(b, 8), 8);
  EXPECT_EQ(Le32(b, 14), crc);
  EXPECT_EQ(Le32(b, 18), 0xFFFFFFFFu);
  EXPECT_EQ(Le32(b, 22), 0xFFFFFFFFu);
  ASSERT_EQ(Le16(b, 28), 20);
  const size_t extra = 30 + huge_name.size();
  EXPECT_EQ(Le16(b, extra), 0x0001);
  EXPECT_EQ(Le16(b, extra + 2), 16);
  EXPECT_EQ(Le64(b, extra + 4), kHugeMiB * kMiB);
  EXPECT_EQ(Le64(b, extra + 12), deflated.size());
  // The small one's: a plain one, as PKZIP 2.04g wrote it.
  const size_t next = extra + 20 + deflated.size();
  EXPECT_EQ(Le32(b, next), 0x04034b50u);
  EXPECT_EQ(Le16(b, next + 4), 10);
  EXPECT_EQ(Le32(b, next + 18), small.size());
  EXPECT_EQ(Le16(b, next + 28), 0);
  // A directory of two entries needs no ZIP64 end record.
  EXPECT_EQ(Le32(b, b.size() - 22), 0x06054b50u);
  EXPECT_EQ(Le16(b, b.size() - 12), 2);
  EXPECT_NE(Le32(b, b.size() - 22 - 20), 0x07064b50u);

  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err);
  ASSERT_NE(za, nullptr) << "libzip error " << err;
  ASSERT_EQ(zip_get_num_entries(za, 0), 2);
  zip_stat_t st;
  ASSERT_EQ(zip_stat_index(za, 0, 0, &st), 0);
  EXPECT_STREQ(st.name, "ZEROS.PKT");
  EXPECT_EQ(st.size, kHugeMiB * kMiB);
  EXPECT_EQ(st.comp_size, deflated.size());
  EXPECT_EQ(st.crc, crc);
  ASSERT_EQ(zip_stat_index(za, 1, 0, &st), 0);
  EXPECT_EQ(st.size, small.size());
  EXPECT_EQ(st.crc, small_crc);
  zip_file_t* zf = zip_fopen_index(za, 1, 0);
  ASSERT_NE(zf, nullptr);
  char bytes[16] = {};
  EXPECT_EQ(zip_fread(zf, bytes, sizeof bytes), 7);
  EXPECT_EQ(std::string(bytes), small);
  zip_fclose(zf);
  zip_close(za);
  zip_test::ExpectVisitedAsListed(path);
}

// More members than a ZIP without ZIP64 can count: the end record says
// so, and the ZIP64 one counts them.
TEST(ZipWriterTest, MoreThan65534MembersHaveAZip64EndRecord) {
  TempDir dir;
  for (const uint64_t count : {65534u, 65535u, 70000u}) {
    SCOPED_TRACE(count);
    const std::string path = dir.Join("N" + std::to_string(count) + ".ZIP");
    std::vector<std::string> names(count);
    {
      PartialArchive partial;
      ASSERT_EQ(partial.Create(path), 0);
      ZipWriter writer(&partial);
      for (uint64_t i = 0; i < count; ++i) {
        names[i] = std::to_string(10000000 + i) + ".PKT";
        const uint8_t byte = static_cast<uint8_t>(i);
        const uint32_t crc = static_cast<uint32_t>(crc32(0, &byte, 1));
        ASSERT_EQ(
            writer.BeginMember(names[i], 0, 0x21, false, 1, true, crc, 1), 0);
        ASSERT_EQ(writer.Write(&byte, 1), 0);
        ASSERT_EQ(writer.EndMember(crc), 0);
      }
      ASSERT_EQ(writer.Finish(), 0);
      ASSERT_EQ(partial.Commit(), 0);
    }
    const std::string b = ReadFileOrDie(path);
    const bool zip64 = count >= 65535;
    EXPECT_EQ(Le16(b, b.size() - 12), zip64 ? 0xFFFF : count);
    EXPECT_EQ(Le32(b, b.size() - 22 - 20) == 0x07064b50u, zip64);
    EXPECT_TRUE(zip_test::UnzipAccepts(path));
    int err = 0;
    zip_t* za = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err);
    ASSERT_NE(za, nullptr) << "libzip error " << err;
    EXPECT_EQ(zip_get_num_entries(za, 0), static_cast<zip_int64_t>(count));
    zip_stat_t st;
    ASSERT_EQ(zip_stat_index(za, count - 1, 0, &st), 0);
    EXPECT_EQ(names[count - 1], st.name);
    zip_close(za);
    zip_test::ExpectVisitedAsListed(path);
  }
}

TEST(ZipWriterTest, CallsOutOfOrderAndAMemberLongerThanSaid) {
  TempDir dir;
  PartialArchive partial;
  ASSERT_EQ(partial.Create(dir.Join("X.ZIP")), 0);
  ZipWriter writer(&partial);
  const std::string name = "A.PKT";
  EXPECT_EQ(writer.Write("x", 1), EINVAL);
  EXPECT_EQ(writer.EndMember(0), EINVAL);
  ASSERT_EQ(writer.BeginMember(name, 0, 0x21, false, 1, true, 0, 1), 0);
  EXPECT_EQ(writer.BeginMember(name, 0, 0x21, false, 1, true, 0, 1), EINVAL);
  EXPECT_EQ(writer.Finish(), EINVAL);
  ASSERT_EQ(writer.Write("xy", 2), 0);
  EXPECT_EQ(writer.EndMember(0), EINVAL);
}

}  // namespace
}  // namespace tintmill
