#include "util/crc32.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <random>
#include <string>
#include <string_view>

namespace tintmill {
namespace {

uint32_t Zlib(uint32_t crc, std::string_view data) {
  return static_cast<uint32_t>(
      crc32(crc, reinterpret_cast<const Bytef*>(data.data()),
            static_cast<uInt>(data.size())));
}

TEST(Crc32Test, KnownValues) {
  EXPECT_EQ(ExtendCrc32(0, ""), 0u);
  EXPECT_EQ(ExtendCrc32(0, "123456789"), 0xCBF43926u);
  EXPECT_EQ(ExtendCrc32(0, std::string(64, '\0')), 0x758D6336u);
}

// Every length up to a few rounds past the least of each folding (64
// bytes in 128-bit registers, 256 in 512-bit ones), and random ones
// beyond, at every alignment of a lane, from random starting sums.
TEST(Crc32Test, MatchesZlibOnEveryLengthAndAlignment) {
  std::mt19937 random(20240611);
  std::string bytes(70'000, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  std::vector<size_t> lengths;
  for (size_t n = 0; n <= 700; ++n) lengths.push_back(n);
  for (int k = 0; k < 200; ++k) lengths.push_back(random() % 65'000);
  for (size_t n : lengths) {
    for (size_t offset = 0; offset < 16; ++offset) {
      const std::string_view data(bytes.data() + offset, n);
      const uint32_t start = random();
      ASSERT_EQ(ExtendCrc32(start, data), Zlib(start, data))
          << n << " bytes at " << offset;
    }
  }
}

TEST(Crc32Test, PiecesExtendTheSum) {
  std::mt19937 random(7);
  std::string bytes(10'000, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  uint32_t crc = 0;
  size_t at = 0;
  while (at < bytes.size()) {
    const size_t n = std::min<size_t>(random() % 700, bytes.size() - at);
    crc = ExtendCrc32(crc, std::string_view(bytes).substr(at, n));
    at += n;
  }
  EXPECT_EQ(crc, Zlib(0, bytes));
}

}  // namespace
}  // namespace tintmill
