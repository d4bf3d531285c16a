#include "bench/packet_text.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace tintmill {
namespace {

constexpr size_t kGenerateChunk = 1 << 20;

}  // namespace

void WritePacketText(const char* path, uint64_t size, bool codes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  uint64_t state = 0x9E3779B97F4A7C15u;
  auto next = [&state]() {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  const char* const kCodes[] = {"|07", "|15", "|09", "|12", "|1x", "|3"};
  std::string chunk;
  chunk.reserve(kGenerateChunk + 64);
  uint64_t written = 0;
  int until_code = 40;
  int until_line = 70;
  while (written < size) {
    chunk.clear();
    while (chunk.size() < kGenerateChunk) {
      const uint64_t r = next();
      if (codes && --until_code <= 0) {
        chunk += kCodes[r % 6];
        until_code = 30 + static_cast<int>(r >> 8) % 21;
      } else if (--until_line <= 0) {
        chunk += "\r\n";
        until_line = 60 + static_cast<int>(r >> 16) % 20;
      } else {
        chunk += (r & 7) == 0 ? ' ' : static_cast<char>('a' + (r >> 24) % 26);
      }
    }
    const uint64_t n = std::min<uint64_t>(chunk.size(), size - written);
    out.write(chunk.data(), static_cast<std::streamsize>(n));
    written += n;
  }
  if (!out) {
    std::perror(path);
    std::exit(1);
  }
}

}  // namespace tintmill
