/*
 * Runs the deflater over real temporary files with one, two and four threads and checks its output
 * against zlib's. Inputs writes the files and keeps their descriptors open, Drain joins one
 * member's pieces into a Stream, and the tests inflate that or compare it with OneShotDeflate's
 * result. Members are drained in the order they were added, as the deflater requires, and Inputs
 * is declared before the deflater so that the descriptors outlive it. The last test needs no
 * files: it narrows the CPU mask and looks at the thread count.
 */
#include "dos/member_deflater.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dos/zip_internal.h"
#include "dos/zip_test_support.h"
#include "tests/support/temp_dir.h"

namespace tintmill {
namespace {

using zip_test::Incompressible;
using zip_test::InflatesTo;
using zip_test::TextLike;

// Files on the disk and the inputs that stand for them.
class Inputs {
 public:
  // The name comes from the number of descriptors held before this one, so the first file is F0
  // and Path(i) finds the file behind inputs()[i]. The DeflateInput borrows a descriptor that fds_
  // owns. A failed open ends just this call, not the test, because ASSERT_GE returns from the
  // function it stands in.
  void Add(const std::string& bytes, bool deflate = true) {
    const std::string path = dir_.Join("F" + std::to_string(fds_.size()));
    WriteFileOrDie(path, bytes);
    fds_.emplace_back(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_GE(fds_.back().get(), 0);
    bytes_.push_back(bytes);
    DeflateInput input;
    input.fd = fds_.back().get();
    input.size = bytes.size();
    input.deflate = deflate;
    inputs_.push_back(input);
  }
  std::string Path(size_t i) const {
    return dir_.Join("F" + std::to_string(i));
  }
  const std::vector<DeflateInput>& inputs() const { return inputs_; }
  const std::string& bytes(size_t i) const { return bytes_[i]; }
  size_t size() const { return inputs_.size(); }

 private:
  TempDir dir_;
  std::vector<Fd> fds_;
  std::vector<std::string> bytes_;
  std::vector<DeflateInput> inputs_;
};

// One member's pieces, as the consumer takes them.
struct Stream {
  MemberDeflater::Next end = MemberDeflater::Next::kEnd;
  DeflateError error;
  std::string deflated;
  uint64_t input_length = 0;
  uint32_t crc = 0;
  size_t pieces = 0;
};

// Ends on kEnd or kFailed alike, so callers must look at `end`; after a failure the stream still
// holds the pieces that came before it.
Stream Drain(MemberDeflater* deflater, size_t member) {
  Stream stream;
  DeflatedPiece piece;
  for (;;) {
    stream.end = deflater->NextPiece(member, &piece, &stream.error);
    if (stream.end != MemberDeflater::Next::kPiece) return stream;
    ++stream.pieces;
    stream.deflated.append(reinterpret_cast<const char*>(piece.bytes.data()),
                           piece.size);
    // Combining needs the length of the later part, hence input_length and not the deflated size.
    // The start value 0 is the CRC of no bytes, so the first piece gives its own CRC.
    stream.crc = static_cast<uint32_t>(crc32_combine(
        stream.crc, piece.crc, static_cast<z_off_t>(piece.input_length)));
    stream.input_length += piece.input_length;
  }
}

uint32_t Crc32(const std::string& bytes) {
  return static_cast<uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(bytes.data()),
            static_cast<uInt>(bytes.size())));
}

// Plain zlib: the whole member in one call, as one raw stream at level 6
// and memory level 9, as libzip makes it.
std::string OneShotDeflate(const std::string& bytes) {
  z_stream strm{};
  // Negative window bits ask for a raw stream with a 32 KiB window, without zlib's header and
  // checksum, which is the form the pieces have.
  EXPECT_EQ(deflateInit2(&strm, 6, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY),
            Z_OK);
  // With deflateBound's room a single Z_FINISH call is sure to reach the end of the stream.
  std::string out(deflateBound(&strm, bytes.size()), '\0');
  strm.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  strm.avail_in = static_cast<uInt>(bytes.size());
  strm.next_out = reinterpret_cast<Bytef*>(out.data());
  strm.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&strm, Z_FINISH), Z_STREAM_END);
  out.resize(strm.total_out);
  deflateEnd(&strm);
  return out;
}

class MemberDeflaterTest : public ::testing::TestWithParam<int> {};

INSTANTIATE_TEST_SUITE_P(Threads, MemberDeflaterTest,
                         ::testing::Values(1, 2, 4));

TEST_P(MemberDeflaterTest, EachMemberIsOneDeflateStreamWithItsCrc) {
  Inputs files;
  // 24 full blocks of 128 KiB and a last one of 11 bytes.
  files.Add(TextLike((3 << 20) + 11));
  files.Add(Incompressible(100));
  files.Add("stored, never deflated", /*deflate=*/false);
  files.Add(TextLike(kDeflateBlockSize, 2));      // exactly one block
  files.Add(TextLike(kDeflateBlockSize + 1, 3));  // a block and a byte
  files.Add(Incompressible(3 * kDeflateBlockSize));
  std::unique_ptr<MemberDeflater> deflater =
      NewMemberDeflater(files.inputs(), GetParam());
  for (size_t m = 0; m < files.size(); ++m) {
    const Stream stream = Drain(deflater.get(), m);
    ASSERT_EQ(stream.end, MemberDeflater::Next::kEnd) << m;
    if (!files.inputs()[m].deflate) {
      EXPECT_EQ(stream.pieces, 0u);
      continue;
    }
    EXPECT_EQ(stream.input_length, files.bytes(m).size()) << m;
    EXPECT_EQ(stream.crc, Crc32(files.bytes(m))) << m;
    EXPECT_TRUE(InflatesTo(stream.deflated, files.bytes(m))) << m;
    // What fits one block is exactly what zlib makes of it in one go, on
    // any number of threads; with one thread, so is every member.
    if (GetParam() == 1 || files.bytes(m).size() <= kDeflateBlockSize) {
      EXPECT_EQ(stream.deflated, OneShotDeflate(files.bytes(m))) << m;
    }
  }
}

TEST_P(MemberDeflaterTest, BlocksCostNextToNothing) {
  Inputs files;
  files.Add(TextLike(4 << 20, 5));
  const Stream stream =
      Drain(NewMemberDeflater(files.inputs(), GetParam()).get(), 0);
  const size_t whole = OneShotDeflate(files.bytes(0)).size();
  // Each sync flush adds a few bytes, and 4 MiB makes 32 blocks of the full size. The allowance is
  // a thousandth: a whole of 500000 bytes may grow by 500.
  EXPECT_LE(stream.deflated.size(), whole + whole / 1000);
}

TEST_P(MemberDeflaterTest, ADroppedMemberLeavesTheNextOneWhole) {
  Inputs files;
  files.Add(TextLike(2 << 20, 4));
  files.Add(TextLike(300000, 5));
  std::unique_ptr<MemberDeflater> deflater =
      NewMemberDeflater(files.inputs(), GetParam());
  DeflatedPiece piece;
  DeflateError error;
  ASSERT_EQ(deflater->NextPiece(0, &piece, &error),
            MemberDeflater::Next::kPiece);
  deflater->Drop(0);
  // The rest of a dropped member reads as ended, not as failed.
  EXPECT_EQ(deflater->NextPiece(0, &piece, &error), MemberDeflater::Next::kEnd);
  // Anything left over from member 0 would come out at the head of this stream and keep it from
  // inflating to the second file.
  const Stream next = Drain(deflater.get(), 1);
  EXPECT_EQ(next.end, MemberDeflater::Next::kEnd);
  EXPECT_TRUE(InflatesTo(next.deflated, files.bytes(1)));
}

TEST_P(MemberDeflaterTest, AFileThatChangedSizeIsAReadError) {
  Inputs files;
  files.Add(TextLike(1 << 20, 6));
  files.Add(TextLike(1 << 20, 7));
  files.Add(TextLike(1000, 8));
  // The sizes were taken; then one file shrank and one grew.
  ASSERT_EQ(truncate(files.Path(0).c_str(), 500000), 0);
  // The descriptors are already open on these files, so they see the new lengths while the inputs
  // keep the old ones. A single byte too many, 1048577 for 1048576, has to be noticed.
  ASSERT_EQ(truncate(files.Path(1).c_str(), (1 << 20) + 1), 0);
  std::unique_ptr<MemberDeflater> deflater =
      NewMemberDeflater(files.inputs(), GetParam());
  for (size_t m = 0; m < 2; ++m) {
    const Stream stream = Drain(deflater.get(), m);
    EXPECT_EQ(stream.end, MemberDeflater::Next::kFailed) << m;
    EXPECT_EQ(stream.error.failure, DeflateFailure::kRead) << m;
  }
  // The failures are the members' own: the next one is whole.
  EXPECT_TRUE(InflatesTo(Drain(deflater.get(), 2).deflated, files.bytes(2)));
}

TEST(DeflateThreadsTest, BoundedByCoresAndBlocks) {
  std::vector<DeflateInput> inputs(1);
  inputs[0].deflate = true;
  // 800 blocks of the smallest size, so that the number of blocks is not what limits the count
  // here.
  inputs[0].size = 100 * kDeflateBlockSize;
  const int all = DeflateThreads(inputs);
  EXPECT_GE(all, 1);

  cpu_set_t saved;
  ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
  if (CPU_COUNT(&saved) >= 2) {
    EXPECT_GE(all, 2);
  }
  cpu_set_t one;
  CPU_ZERO(&one);
  // The one core is picked from the saved mask, since core 0 may not be open to this process and
  // setting a mask without a usable core fails.
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &saved)) {
      CPU_SET(cpu, &one);
      break;
    }
  }
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  EXPECT_EQ(DeflateThreads(inputs), 1);
  // Put back before the next checks, so that their 1 comes from the input and not from the mask,
  // and so that later tests get their cores again.
  ASSERT_EQ(sched_setaffinity(0, sizeof saved, &saved), 0);

  inputs[0].size = kSmallestDeflateBlock;  // one block of the smallest size
  EXPECT_EQ(DeflateThreads(inputs), 1);
  // With nothing to deflate the answer is still 1, not 0.
  inputs[0].deflate = false;
  EXPECT_EQ(DeflateThreads(inputs), 1);
}

}  // namespace
}  // namespace tintmill
