#include "zip/member_deflater.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"
#include "zip/zip_test_support.h"

namespace tintmill {
namespace {

using zip_test::Incompressible;
using zip_test::InflatesTo;
using zip_test::TextLike;

// Files on the disk, and an opener that opens them as pkzip does.
class Inputs {
 public:
  void Add(const std::string& bytes) {
    WriteFileOrDie(Path(bytes_.size()), bytes);
    bytes_.push_back(bytes);
    plan_.Add(bytes.size());
  }
  std::string Path(size_t i) const {
    return dir_.Join("F" + std::to_string(i));
  }
  // `after_open`, when set, is called with a member's index once it is
  // open, as if the file changed while it was packed.
  MemberOpener Opener(std::function<void(size_t)> after_open = nullptr) {
    return [this, after_open](size_t i, OpenedMember* member) {
      if (i >= bytes_.size()) return EINVAL;
      member->fd = Fd(open(Path(i).c_str(), O_RDONLY | O_CLOEXEC));
      struct stat st;
      if (!member->fd.valid() || fstat(member->fd.get(), &st) != 0) {
        return errno;
      }
      member->size = static_cast<uint64_t>(st.st_size);
      member->mtime = st.st_mtime;
      if (after_open) after_open(i);
      return 0;
    };
  }
  std::unique_ptr<MemberDeflater> Deflater(
      int threads, std::function<void(size_t)> after_open = nullptr) {
    return NewMemberDeflater(Opener(after_open), bytes_.size(), plan_, threads);
  }
  const std::string& bytes(size_t i) const { return bytes_[i]; }
  size_t size() const { return bytes_.size(); }

 private:
  TempDir dir_;
  std::vector<std::string> bytes_;
  DeflatePlan plan_;
};

// One member's pieces, as the consumer takes them.
struct Stream {
  int open_error = 0;
  DeflateInput input;
  MemberDeflater::Next end = MemberDeflater::Next::kEnd;
  DeflateError error;
  std::string deflated;
  uint64_t input_length = 0;
  uint32_t crc = 0;
  size_t pieces = 0;
};

// Starts a member, takes all its pieces and is done with it.
Stream Drain(MemberDeflater* deflater, size_t member) {
  Stream stream;
  time_t mtime = 0;
  stream.open_error = deflater->Start(member, &stream.input, &mtime);
  DeflatedPiece piece;
  while (stream.open_error == 0) {
    stream.end = deflater->NextPiece(member, &piece, &stream.error);
    if (stream.end != MemberDeflater::Next::kPiece) break;
    ++stream.pieces;
    stream.deflated.append(reinterpret_cast<const char*>(piece.bytes.data()),
                           piece.size);
    stream.crc = static_cast<uint32_t>(crc32_combine(
        stream.crc, piece.crc, static_cast<z_off_t>(piece.input_length)));
    stream.input_length += piece.input_length;
  }
  deflater->Done(member);
  return stream;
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
  EXPECT_EQ(deflateInit2(&strm, 6, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY),
            Z_OK);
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
  files.Add(TextLike((3 << 20) + 11));
  files.Add(Incompressible(100));
  files.Add("stored, never deflated");
  files.Add(std::string(kSmallestDeflated, 'x'));  // the smallest deflated
  files.Add(TextLike(kDeflateBlockSize, 2));      // exactly one block
  files.Add(TextLike(kDeflateBlockSize + 1, 3));  // a block and a byte
  files.Add(Incompressible(3 * kDeflateBlockSize));
  std::unique_ptr<MemberDeflater> deflater = files.Deflater(GetParam());
  for (size_t m = 0; m < files.size(); ++m) {
    const Stream stream = Drain(deflater.get(), m);
    ASSERT_EQ(stream.open_error, 0) << m;
    ASSERT_EQ(stream.end, MemberDeflater::Next::kEnd) << m;
    EXPECT_EQ(stream.input.size, files.bytes(m).size()) << m;
    EXPECT_EQ(stream.input.deflate, files.bytes(m).size() >= kSmallestDeflated)
        << m;
    if (!stream.input.deflate) {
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
  const Stream stream = Drain(files.Deflater(GetParam()).get(), 0);
  const size_t whole = OneShotDeflate(files.bytes(0)).size();
  EXPECT_LE(stream.deflated.size(), whole + whole / 1000);
}

TEST_P(MemberDeflaterTest, ADroppedMemberLeavesTheNextOneWhole) {
  Inputs files;
  files.Add(TextLike(2 << 20, 4));
  files.Add(TextLike(300000, 5));
  std::unique_ptr<MemberDeflater> deflater = files.Deflater(GetParam());
  DeflateInput input;
  time_t mtime = 0;
  ASSERT_EQ(deflater->Start(0, &input, &mtime), 0);
  DeflatedPiece piece;
  DeflateError error;
  ASSERT_EQ(deflater->NextPiece(0, &piece, &error),
            MemberDeflater::Next::kPiece);
  deflater->Drop(0);
  EXPECT_EQ(deflater->NextPiece(0, &piece, &error), MemberDeflater::Next::kEnd);
  // Stored after all, from the descriptor the deflater opened.
  std::string stored(files.bytes(0).size(), '\0');
  EXPECT_EQ(pread(input.fd, stored.data(), stored.size(), 0),
            static_cast<ssize_t>(stored.size()));
  EXPECT_EQ(stored, files.bytes(0));
  deflater->Done(0);
  const Stream next = Drain(deflater.get(), 1);
  EXPECT_EQ(next.end, MemberDeflater::Next::kEnd);
  EXPECT_TRUE(InflatesTo(next.deflated, files.bytes(1)));
}

TEST_P(MemberDeflaterTest, AFileThatChangedSizeIsAReadError) {
  Inputs files;
  files.Add(TextLike(1 << 20, 6));
  files.Add(TextLike(1 << 20, 7));
  files.Add(TextLike(1000, 8));
  // Each was opened and its size taken; then one shrank and one grew.
  std::unique_ptr<MemberDeflater> deflater =
      files.Deflater(GetParam(), [&files](size_t i) {
        if (i == 0) {
          EXPECT_EQ(truncate(files.Path(0).c_str(), 500000), 0);
        }
        if (i == 1) {
          EXPECT_EQ(truncate(files.Path(1).c_str(), (1 << 20) + 1), 0);
        }
      });
  for (size_t m = 0; m < 2; ++m) {
    const Stream stream = Drain(deflater.get(), m);
    EXPECT_EQ(stream.input.size, 1u << 20) << m;
    EXPECT_EQ(stream.end, MemberDeflater::Next::kFailed) << m;
    EXPECT_EQ(stream.error.failure, DeflateFailure::kRead) << m;
  }
  // The failures are the members' own: the next one is whole.
  EXPECT_TRUE(InflatesTo(Drain(deflater.get(), 2).deflated, files.bytes(2)));
}

TEST_P(MemberDeflaterTest, MembersAreOpenedInOrderAndFewAhead) {
  Inputs files;
  for (int i = 0; i < 60; ++i) {
    files.Add(i % 3 == 0 ? TextLike(40000 + i, i) : std::string(i, 'x'));
  }
  files.Add("the file that is not there");
  ASSERT_EQ(unlink(files.Path(60).c_str()), 0);
  files.Add(TextLike(1000, 99));
  std::atomic<size_t> writing{0};
  std::atomic<size_t> most_ahead{0};
  std::vector<size_t> order;
  std::mutex order_mu;
  MemberOpener opener = files.Opener();
  std::unique_ptr<MemberDeflater> deflater = NewMemberDeflater(
      [&](size_t i, OpenedMember* member) {
        {
          std::lock_guard<std::mutex> lock(order_mu);
          order.push_back(i);
        }
        const size_t ahead = i - std::min(i, writing.load());
        if (ahead > most_ahead) most_ahead = ahead;
        return opener(i, member);
      },
      files.size(), DeflatePlan{40000 * 20, 60}, GetParam());
  for (size_t m = 0; m < files.size(); ++m) {
    writing = m;
    const Stream stream = Drain(deflater.get(), m);
    if (m == 60) {
      EXPECT_EQ(stream.open_error, ENOENT);
      continue;
    }
    ASSERT_EQ(stream.open_error, 0) << m;
    if (stream.input.deflate) {
      EXPECT_TRUE(InflatesTo(stream.deflated, files.bytes(m))) << m;
    }
  }
  std::vector<size_t> expected(files.size());
  for (size_t i = 0; i < expected.size(); ++i) expected[i] = i;
  EXPECT_EQ(order, expected);
  // No more open at a time than there are blocks in flight, two a thread,
  // and one more: the next to be written opens once one is done with.
  EXPECT_LE(most_ahead.load(), 2u * static_cast<size_t>(GetParam()) + 1);
}

TEST(DeflateThreadsTest, BoundedByCoresAndBlocks) {
  DeflatePlan plan;
  plan.Add(100 * kDeflateBlockSize);
  const int all = DeflateThreads(plan);
  EXPECT_GE(all, 1);

  cpu_set_t saved;
  ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
  if (CPU_COUNT(&saved) >= 2) {
    EXPECT_GE(all, 2);
  }
  cpu_set_t one;
  CPU_ZERO(&one);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &saved)) {
      CPU_SET(cpu, &one);
      break;
    }
  }
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  EXPECT_EQ(DeflateThreads(plan), 1);
  ASSERT_EQ(sched_setaffinity(0, sizeof saved, &saved), 0);

  DeflatePlan small;
  small.Add(kSmallestDeflateBlock);  // one block of the smallest size
  EXPECT_EQ(DeflateThreads(small), 1);
  DeflatePlan stored;
  stored.Add(kSmallestDeflated - 1);
  EXPECT_EQ(stored.bytes, 0u);
  EXPECT_EQ(DeflateThreads(stored), 1);
}

}  // namespace
}  // namespace tintmill
