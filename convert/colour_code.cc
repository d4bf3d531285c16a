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

// The rows of AnsiColourTable with a byte of padding, so that a row is
// stored with one 8-byte move where the output has room past it.
struct PaddedRows {
  char row[kColourCodeCount][8];
};
constexpr PaddedRows PadRows() {
  PaddedRows padded{};
  for (int value = 0; value < kColourCodeCount; ++value) {
    for (size_t k = 0; k < kAnsiSequenceLength; ++k) {
      padded.row[value][k] = AnsiColourTable[value][k];
    }
  }
  return padded;
}
constexpr PaddedRows kPaddedRows = PadRows();

#ifdef __SSE2__
// The bulk of a block goes through in windows of 1 KiB: first the places
// of all its bars are listed, 64 bytes at a time with vector compares and
// without a branch; then the text between bars is copied in whole lanes
// and each bar's unit is worked out. Listing first keeps the branches that
// depend on the text (how many bars a stretch holds) out of the way, so
// the only loop whose end is hard to foresee runs once per window.
constexpr size_t kWindow = 1024;
constexpr size_t kWord = 64;
constexpr size_t kLane = 16;
// Bars listed per word without a branch; a word with more takes a loop.
constexpr int kUnrolledBars = 4;
// Copies go in whole words and may read and write up to a word past the
// bytes they are for.
constexpr size_t kCopyReach = kWord;
// Past the window the fast path reads the last unit's two bytes and one
// copy's reach from there.
constexpr size_t kWindowReach = kLongestUnit - 1 + kCopyReach;

inline __m128i LoadLane(const char* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// A bit for each of the 64 bytes at `p`: set where the byte is a bar.
inline uint64_t BarBits(const char* p) {
  const __m128i bar = _mm_set1_epi8(kBar);
  uint64_t bits = 0;
#pragma GCC unroll 4
  for (size_t lane = 0; lane < kWord / kLane; ++lane) {
    const __m128i found = _mm_cmpeq_epi8(LoadLane(p + lane * kLane), bar);
    bits |=
        static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(found)))
        << (lane * kLane);
  }
  return bits;
}

inline void CopyWord(char* o, const char* p) {
#pragma GCC unroll 4
  for (size_t lane = 0; lane < kWord / kLane; ++lane) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o + lane * kLane),
                     LoadLane(p + lane * kLane));
  }
}

// Copies `n` bytes in whole words; one word almost always does.
inline void CopyRun(char* o, const char* p, size_t n) {
  CopyWord(o, p);
  for (size_t k = kWord; k < n; k += kWord) CopyWord(o + k, p + k);
}

// Plain x86-64 has no popcount instruction, and the library call for it
// would cost more than this; the translation is built twice, with the
// instruction and without, and the CPU picks.
template <bool kPopcount>
inline size_t CountBits(uint64_t x) {
  if constexpr (kPopcount) {
    return static_cast<size_t>(__builtin_popcountll(x));
  } else {
    x -= (x >> 1) & 0x5555555555555555u;
    x = (x & 0x3333333333333333u) + ((x >> 2) & 0x3333333333333333u);
    x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0Fu;
    return static_cast<size_t>((x * 0x0101010101010101u) >> 56);
  }
}

// The offsets of the bars in the `length` bytes (a multiple of kWord) at
// `w`, in order; returns how many. `places` has room for `length` +
// kUnrolledBars entries.
template <bool kPopcount>
__attribute__((always_inline)) inline size_t ListBars(const char* w,
                                                      size_t length,
                                                      uint16_t* places) {
  size_t count = 0;
  for (size_t word = 0; word < length; word += kWord) {
    uint64_t bars = BarBits(w + word);
    const size_t n = CountBits<kPopcount>(bars);
    uint16_t* out = places + count;
    // Entries past the word's own bars are overwritten by the next word
    // or lie beyond the count. The high bit keeps ctz defined on an
    // exhausted mask.
#pragma GCC unroll 4
    for (int k = 0; k < kUnrolledBars; ++k) {
      out[k] = static_cast<uint16_t>(
          word + __builtin_ctzll(bars | (uint64_t{1} << 63)));
      bars &= bars - 1;
    }
    for (int k = kUnrolledBars; bars != 0; ++k) {
      out[k] = static_cast<uint16_t>(word + __builtin_ctzll(bars));
      bars &= bars - 1;
    }
    count += n;
  }
  return count;
}

// Translates from `*i` on in windows of whole words, while a word fits
// before `stop` and the reads stay inside `size`; the caller finishes byte
// by byte. A window whose last unit runs past it ends after that unit.
template <bool kPopcount>
__attribute__((always_inline)) inline char* TranslateWindowsWith(
    const char* p, size_t size, size_t stop, size_t* i, char* o) {
  uint16_t places[kWindow + kUnrolledBars];
  size_t at = *i;
  for (;;) {
    const size_t room = size < kWindowReach ? 0 : size - kWindowReach;
    const size_t limit = std::min(stop, room);
    if (at + kWord > limit) break;
    const size_t length = std::min(kWindow, (limit - at) / kWord * kWord);
    const char* w = p + at;
    const size_t count = ListBars<kPopcount>(w, length, places);
    const char* from = w;
    for (size_t k = 0; k < count; ++k) {
      const char* bar = w + places[k];
      if (bar < from) continue;  // Taken by the unit before.
      CopyRun(o, from, static_cast<size_t>(bar - from));
      o += bar - from;
      // Plain arithmetic in place of && and ?:, which the compiler would
      // turn into branches that text makes hard to foresee: eight bytes go
      // out, the row of a code or the input as it is, and the output moves
      // on by as many as the unit gives.
      const unsigned tens = static_cast<unsigned char>(bar[1]) - '0';
      const unsigned ones = static_cast<unsigned char>(bar[2]) - '0';
      const unsigned value = tens * 10 + ones;
      const unsigned has_ones = tens <= 1;
      const unsigned is_code = has_ones & static_cast<unsigned>(ones <= 9) &
                               static_cast<unsigned>(value < kColourCodeCount);
      const unsigned length = 2 + has_ones;
      uint64_t as_is;
      std::memcpy(&as_is, bar, sizeof as_is);
      uint64_t row;
      std::memcpy(&row, kPaddedRows.row[value % kColourCodeCount], sizeof row);
      const uint64_t pick_row = 0 - static_cast<uint64_t>(is_code);
      const uint64_t out = (row & pick_row) | (as_is & ~pick_row);
      std::memcpy(o, &out, sizeof out);
      // A code reads three bytes and gives seven.
      o += length + is_code * (kAnsiSequenceLength - kLongestUnit);
      from = bar + length;
    }
    const char* window_end = std::max(from, w + length);
    CopyRun(o, from, static_cast<size_t>(window_end - from));
    o += window_end - from;
    at = static_cast<size_t>(window_end - p);
  }
  *i = at;
  return o;
}

#ifdef __POPCNT__
char* TranslateWindows(const char* p, size_t size, size_t stop, size_t* i,
                       char* o) {
  return TranslateWindowsWith<true>(p, size, stop, i, o);
}
#else
__attribute__((target("popcnt"))) char* TranslateWindowsCounting(
    const char* p, size_t size, size_t stop, size_t* i, char* o) {
  return TranslateWindowsWith<true>(p, size, stop, i, o);
}

char* TranslateWindowsPlain(const char* p, size_t size, size_t stop,
                            size_t* i, char* o) {
  return TranslateWindowsWith<false>(p, size, stop, i, o);
}

bool CpuCounts() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("popcnt");
}

// False until set, which only means the slower build: the right result
// either way.
const bool kCpuCounts = CpuCounts();

char* TranslateWindows(const char* p, size_t size, size_t stop, size_t* i,
                       char* o) {
  return kCpuCounts ? TranslateWindowsCounting(p, size, stop, i, o)
                    : TranslateWindowsPlain(p, size, stop, i, o);
}
#endif
// The copies and the 8-byte stores write up to this far past the output.
static_assert(kCopyReach <= kTranslationSlack);
#endif

}  // namespace

ColourCodeTranslator::ColourCodeTranslator(size_t block_size)
    : buffer_(new char[TranslationRoom(block_size)]),
      capacity_(TranslatedSizeBound(block_size)) {}

size_t ColourCodeTranslator::TranslateUnits(std::string_view in, size_t stop) {
  return Translate(in, stop, /*end_of_input=*/false);
}

void ColourCodeTranslator::TranslateEnd(std::string_view in) {
  Translate(in, in.size(), /*end_of_input=*/true);
}

void ColourCodeTranslator::ConsumeOutput(size_t n) {
  n = std::min(n, size_);
  std::memmove(buffer_.get(), buffer_.get() + n, size_ - n);
  size_ -= n;
}

size_t TranslateUnitsTo(std::string_view in, size_t stop, bool end_of_input,
                        char* out, char** out_end) {
  const char* p = in.data();
  const size_t size = in.size();
  stop = std::min(stop, size);
  char* o = out;
  size_t i = 0;
#ifdef __SSE2__
  o = TranslateWindows(p, size, stop, &i, o);
#endif
  while (i < stop) {
    const void* found = std::memchr(p + i, kBar, stop - i);
    const size_t bar =
        found == nullptr ? stop : static_cast<const char*>(found) - p;
    std::memcpy(o, p + i, bar - i);
    o += bar - i;
    i = bar;
    if (i == stop) break;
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
  *out_end = o;
  return i;
}

size_t ColourCodeTranslator::Translate(std::string_view in, size_t stop,
                                       bool end_of_input) {
  const size_t needed = size_ + TranslatedSizeBound(in.size());
  if (needed > capacity_) {
    std::unique_ptr<char[]> larger(new char[needed + kTranslationSlack]);
    std::memcpy(larger.get(), buffer_.get(), size_);
    buffer_ = std::move(larger);
    capacity_ = needed;
  }
  char* end = nullptr;
  const size_t read = TranslateUnitsTo(in, stop, end_of_input,
                                       buffer_.get() + size_, &end);
  size_ = static_cast<size_t>(end - buffer_.get());
  return read;
}

std::string TranslateColourCodes(std::string_view in) {
  ColourCodeTranslator translator(in.size());
  translator.TranslateEnd(in);
  return std::string(translator.output());
}

}  // namespace tintmill
