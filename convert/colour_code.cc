#include "convert/colour_code.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace tintmill {
namespace {

constexpr char kBar = '|';
// A unit that starts with a bar reads at most this many bytes.
constexpr size_t kLongestUnit = 3;

// Translates the unit at `p`, a bar with at least two more bytes after it,
// writes it at `*o` and moves `*o` on. Returns the bytes read.
inline size_t TranslateBarUnit(const char* p, char** o) {
  const unsigned tens = static_cast<unsigned char>(p[1]) - '0';
  if (tens > 1) {
    (*o)[0] = p[0];
    (*o)[1] = p[1];
    *o += 2;
    return 2;
  }
  const unsigned ones = static_cast<unsigned char>(p[2]) - '0';
  const unsigned value = tens * 10 + ones;
  if (ones > 9 || value >= kColourCodeCount) {
    std::memcpy(*o, p, kLongestUnit);
    *o += kLongestUnit;
    return kLongestUnit;
  }
  std::memcpy(*o, AnsiColourTable[value].data(), kAnsiSequenceLength);
  *o += kAnsiSequenceLength;
  return kLongestUnit;
}

inline bool IsFirstDigit(char c) { return c == '0' || c == '1'; }

#ifdef __SSE2__
constexpr size_t kChunk = 32;

// The bulk of a block: 32 bytes at a time are copied out whole and searched
// for bars at once, so text between codes costs a load and a store per
// chunk. A bar ends the chunk there; its unit is translated and the next
// chunk starts right after it, which also skips a bar the unit took. Stops
// where a chunk would reach `stop`, or leave its last bar fewer than two
// bytes to look at; the caller finishes byte by byte from `*i`.
//
// The whole-chunk stores may run ahead of the translation, but never past
// the size bound of the bytes read so far plus the chunk, which lies within
// the room the caller keeps for the whole input.
char* TranslateChunks(const char* p, size_t size, size_t stop, size_t* i,
                      char* o) {
  const __m128i bars = _mm_set1_epi8(kBar);
  size_t at = *i;
  while (at + kChunk + kLongestUnit - 1 <= size && at + kChunk <= stop) {
    const __m128i lo =
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at));
    const __m128i hi =
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at + 16));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o), lo);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o + 16), hi);
    const uint32_t mask =
        static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(lo, bars))) |
        static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(hi, bars)))
            << 16;
    if (mask == 0) {
      at += kChunk;
      o += kChunk;
      continue;
    }
    const unsigned first = static_cast<unsigned>(__builtin_ctz(mask));
    at += first;
    o += first;
    at += TranslateBarUnit(p + at, &o);
  }
  *i = at;
  return o;
}
#endif

}  // namespace

ColourCodeTranslator::ColourCodeTranslator(size_t block_size)
    : buffer_(new char[TranslatedSizeBound(block_size)]),
      capacity_(TranslatedSizeBound(block_size)) {}

size_t ColourCodeTranslator::TranslateUnits(std::string_view in,
                                            size_t stop) {
  return Translate(in, stop, /*end_of_input=*/false);
}

void ColourCodeTranslator::TranslateEnd(std::string_view in) {
  Translate(in, in.size(), /*end_of_input=*/true);
}

size_t ColourCodeTranslator::Translate(std::string_view in, size_t stop,
                                       bool end_of_input) {
  const size_t needed = size_ + TranslatedSizeBound(in.size());
  if (needed > capacity_) {
    std::unique_ptr<char[]> larger(new char[needed]);
    std::memcpy(larger.get(), buffer_.get(), size_);
    buffer_ = std::move(larger);
    capacity_ = needed;
  }
  const char* p = in.data();
  const size_t size = in.size();
  stop = std::min(stop, size);
  char* o = buffer_.get() + size_;
  size_t i = 0;
#ifdef __SSE2__
  o = TranslateChunks(p, size, stop, &i, o);
#endif
  while (i < stop) {
    if (p[i] != kBar) {
      *o++ = p[i++];
      continue;
    }
    const size_t left = size - i;
    if (left >= kLongestUnit) {
      i += TranslateBarUnit(p + i, &o);
    } else if (left == 2 && !IsFirstDigit(p[i + 1])) {
      o[0] = p[i];
      o[1] = p[i + 1];
      o += 2;
      i += 2;
    } else if (end_of_input) {
      std::memcpy(o, p + i, left);
      o += left;
      i += left;
    } else {
      break;  // The rest of the unit is in the next block.
    }
  }
  size_ = static_cast<size_t>(o - buffer_.get());
  return i;
}

std::string TranslateColourCodes(std::string_view in) {
  ColourCodeTranslator translator(in.size());
  translator.TranslateEnd(in);
  return std::string(translator.output());
}

}  // namespace tintmill
