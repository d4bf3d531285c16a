/*
 * Generates the benchmarks' input files: plain mail-like text cut to an exact size, or a type-2
 * packet whose messages carry such text. Both writers draw from a TextMaker that starts from a
 * fixed state, so the same arguments give the same bytes in each run. They gather about 1 MiB in a
 * string, write it out and test the stream once at the end, leaving the program when it has
 * failed.
 */
#include "bench/packet_text.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace tintmill {
namespace {

constexpr size_t kGenerateChunk = 1 << 20;
constexpr size_t kPacketHeaderSize = 58;
constexpr size_t kPacketTypeOffset = 18;
constexpr size_t kMessageFixedSize = 14;

// The same mail-like text every time, piece by piece.
class TextMaker {
 public:
  // Between two codes `code_spacing` bytes, give or take a quarter.
  explicit TextMaker(int code_spacing)
      : spacing_low_(code_spacing - code_spacing / 4),
        spacing_span_(2 * (code_spacing / 4) + 1) {
    until_code_ = code_spacing;
  }

  // A xorshift step. It maps zero to zero, so state_ must start at something else. One draw serves
  // several choices, each taken from other bits of it.
  uint64_t Next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return state_;
  }

  // Appends about `n` bytes of text (a few more, to end a code) to `out`.
  void Append(std::string* out, size_t n) {
    const char* const kCodes[] = {"|07", "|15", "|09", "|12", "|1x", "|3"};
    const size_t end = out->size() + n;
    // The test comes before each piece, and the longest piece has three bytes, so the text ends at
    // most two bytes past `end`.
    while (out->size() < end) {
      const uint64_t r = Next();
      // With kNoCodes spacing_low_ is 0 and the count is never touched. The counts go down by one
      // for each piece drawn, not for each byte.
      if (spacing_low_ > 0 && --until_code_ <= 0) {
        *out += kCodes[r % 6];
        until_code_ = spacing_low_ + static_cast<int>(r >> 8) % spacing_span_;
      } else if (--until_line_ <= 0) {
        *out += "\r\n";
        until_line_ = 60 + static_cast<int>(r >> 16) % 20;
      } else {
        out->push_back((r & 7) == 0 ? ' '
                                    : static_cast<char>('a' + (r >> 24) % 26));
      }
    }
  }

 private:
  const int spacing_low_;
  const int spacing_span_;
  uint64_t state_ = 0x9E3779B97F4A7C15u;
  int until_code_;
  int until_line_ = 70;
};

void Check(std::ofstream& out, const char* path) {
  if (!out) {
    std::perror(path);
    std::exit(1);
  }
}

void PutWord(std::string* out, uint16_t v) {
  out->push_back(static_cast<char>(v & 0xFF));
  out->push_back(static_cast<char>(v >> 8));
}

}  // namespace

void WritePacketText(const char* path, uint64_t size, int code_spacing) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  TextMaker maker(code_spacing);
  std::string chunk;
  chunk.reserve(kGenerateChunk + 64);
  uint64_t written = 0;
  while (written < size) {
    chunk.clear();
    maker.Append(&chunk, kGenerateChunk);
    // The last chunk is cut here, so the file has exactly `size` bytes even if that splits a code.
    const uint64_t n = std::min<uint64_t>(chunk.size(), size - written);
    out.write(chunk.data(), static_cast<std::streamsize>(n));
    written += n;
  }
  Check(out, path);
}

void WritePacketOfMessages(const char* path, uint64_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  TextMaker maker(kUsualCodeSpacing);
  // From 2:5020/12412 to 2:5020/49: the nodes read as a colour code.
  const uint16_t kOrigNode = 12412;
  // Low byte first, 12412 (0x307C) is stored as "|0" and 49 (0x31) as "1" and a NUL, so the two
  // words side by side read "|01".
  const uint16_t kDestNode = 49;
  const uint16_t kNet = 5020;
  std::string header;
  PutWord(&header, kOrigNode);
  PutWord(&header, kDestNode);
  header.resize(kPacketHeaderSize, '\0');
  header[kPacketTypeOffset] = 2;
  std::string fixed;
  PutWord(&fixed, 2);
  PutWord(&fixed, kOrigNode);
  PutWord(&fixed, kDestNode);
  PutWord(&fixed, kNet);
  PutWord(&fixed, kNet);
  PutWord(&fixed, 0);
  PutWord(&fixed, 0);
  fixed.resize(kMessageFixedSize);
  // The length of 20 takes in the NUL after the 19 characters, which the message format needs.
  const std::string kDate("22 Dec 26  03:00:00", 20);
  const char* const kNames[] = {"All", "|11All", "|14Uplink |15Sysop",
                                "|12Very |13Long |14Name |15Here"};
  const char* const kSubjects[] = {"Re: colours", "|10Colours |12again",
                                   "|09A |10subject |11with |12too |13many "
                                   "|14codes |15to |07fit |08in |09it"};

  std::string chunk = header;
  chunk.reserve(kGenerateChunk + 16 * 1024);
  uint64_t written = 0;
  while (written + chunk.size() < size) {
    const uint64_t r = maker.Next();
    chunk += fixed;
    chunk += kDate;
    chunk += kNames[r % 4];
    chunk.push_back('\0');
    chunk += kNames[(r >> 4) % 4];
    chunk.push_back('\0');
    chunk += kSubjects[(r >> 8) % 3];
    chunk.push_back('\0');
    // 1-5 KB of text.
    maker.Append(&chunk, 1024 + (r >> 16) % 4096);
    chunk.push_back('\0');
    if (chunk.size() >= kGenerateChunk) {
      out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
      written += chunk.size();
      chunk.clear();
    }
  }
  // A zero word where the next message's type would stand ends the packet.
  chunk.append(2, '\0');
  out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
  Check(out, path);
}

}  // namespace tintmill
