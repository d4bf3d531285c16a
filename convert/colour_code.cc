#include "convert/colour_code.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#ifdef __SSE2__
#include <immintrin.h>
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

// What translates the bulk of a block with vector instructions; see
// TranslateWindowsWith.
using WindowsFunction = char* (*)(const char* p, size_t size, size_t stop,
                                  size_t* i, char* o);

#ifdef __SSE2__
// The bulk of a block goes through in windows of 1 KiB. First the codes
// of a window are found, 64 bytes (a word) at a time with vector compares:
// where the bars are, which of them start units of three bytes, and which
// read as a code 00-15; the places of the codes are listed without a
// branch, and each word goes out as it is. Then each code's row is stored
// over it (see TranslateWindowsWith). Every unit but a code passes through
// as it is, so only the codes need a place in the list; listing first
// keeps the branches that depend on the text (how many codes a word holds)
// out of the way, so the only loop whose end is hard to foresee runs once
// per window. The widest registers the CPU has are used: with AVX-512 the
// filter took half the time it took in 128-bit ones.
constexpr size_t kWindow = 1024;
constexpr size_t kWord = 64;
// Codes listed per word without a branch; a word with more takes a loop.
constexpr int kUnrolledCodes = 4;
// The list of a window's codes, with room for a word's worth of entries
// stored whole past them.
constexpr size_t kPlacesRoom = kWindow + kWord;
// Copies go in whole words and may read and write up to a word past the
// bytes they are for.
constexpr size_t kCopyReach = kWord;
// Past the window the fast path reads the last unit's two bytes and one
// copy's reach from there; the search of a word reads two bytes past it.
constexpr size_t kWindowReach = kLongestUnit - 1 + kCopyReach;

constexpr char kZero = '0';
constexpr char kOne = '1';
constexpr unsigned kLargestOnes = 9;
// A code's first digit is 0 or 1.
constexpr unsigned kLargestTens = 1;
// A code with the first digit 1 has a second digit up to this.
constexpr unsigned kLargestOnesAfterOne = kColourCodeCount - 1 - 10;
// The largest second digit by the first, 0 or 1, as the low bytes of a
// lane that a byte shuffle looks up: one compare then tells the codes,
// where two compares for each first digit did.
constexpr int kLargestOnesByTens =
    static_cast<int>(kLargestOnesAfterOne << 8 | kLargestOnes);

// What a word holds, a bit for each of its 64 bytes: where a byte is a
// bar; where it is a bar that a unit of three bytes would start, followed
// by "0" or "1"; and where it is a bar followed by a code 00-15. The last
// two look at the two bytes past the word. Whether each bar starts a unit
// is for the caller to tell.
struct WordBars {
  uint64_t bars = 0;
  uint64_t long_units = 0;
  uint64_t codes = 0;
};

// Plain x86-64 has no popcount instruction, and the library call for it
// would cost more than this.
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

// The bars of `bars` that start units, where a bar may be taken by a unit
// that starts one or two bytes before it (by "||", "|0|" or "|1|"): worked
// out bar by bar, from the first on.
inline uint64_t UnitStarts(uint64_t bars, uint64_t long_units) {
  uint64_t starts = 0;
  uint64_t taken = 0;
  while (bars != 0) {
    const uint64_t bar = bars & (0 - bars);
    bars ^= bar;
    if ((bar & taken) != 0) continue;
    starts |= bar;
    taken |= bar << 1 | (bar & long_units) << 2;
  }
  return starts;
}

// Adds `word` + the offset of each set bit of `codes` to `places`, in
// order; returns how many. `places` has room for kUnrolledCodes entries
// past them.
template <bool kPopcount>
inline size_t ListBits(uint64_t codes, size_t word, uint16_t* places) {
  const size_t n = CountBits<kPopcount>(codes);
  // Entries past the word's own codes are overwritten by the next word or
  // lie beyond the count. The high bit keeps ctz defined on an exhausted
  // mask.
  for (int k = 0; k < kUnrolledCodes; ++k) {
    places[k] = static_cast<uint16_t>(
        word + __builtin_ctzll(codes | (uint64_t{1} << 63)));
    codes &= codes - 1;
  }
  for (int k = kUnrolledCodes; codes != 0; ++k) {
    places[k] = static_cast<uint16_t>(word + __builtin_ctzll(codes));
    codes &= codes - 1;
  }
  return n;
}

// The row of the code at `p`.
inline const char* RowOf(const char* p) {
  const unsigned value = (static_cast<unsigned char>(p[1]) - kZero) * 10 +
                         (static_cast<unsigned char>(p[2]) - kZero);
  return kPaddedRows.row[value % kColourCodeCount];
}

// The rows again, by the low bit of a code's first digit and the low four
// of its second, side by side: what pext takes out of the two digits in
// one instruction. The places that no code has keep row 0.
struct RowsByDigitBits {
  char row[2 << 4][8];
};
constexpr RowsByDigitBits ArrangeRows() {
  RowsByDigitBits rows{};
  for (int value = 0; value < kColourCodeCount; ++value) {
    const int index = value / 10 | (value % 10) << 1;
    for (size_t k = 0; k < kAnsiSequenceLength; ++k) {
      rows.row[index][k] = AnsiColourTable[value][k];
    }
  }
  return rows;
}
constexpr RowsByDigitBits kRowsByDigitBits = ArrangeRows();
// The bits of the two digits, read as a little-endian word, that index it.
constexpr uint32_t kDigitBits = 0x0F01;

// SSE2, in four lanes of 16 bytes.
template <bool kHasPopcount>
struct Lanes128 {
  static constexpr bool kPopcount = kHasPopcount;
  static constexpr size_t kLane = 16;

  static __m128i Load(const char* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  }

  static WordBars Find(const char* p) {
    const __m128i bar = _mm_set1_epi8(kBar);
    const __m128i zero = _mm_set1_epi8(kZero);
    const __m128i one = _mm_set1_epi8(kOne);
    const __m128i nine = _mm_set1_epi8(kLargestOnes);
    const __m128i five = _mm_set1_epi8(kLargestOnesAfterOne);
    WordBars found;
    for (size_t lane = 0; lane < kWord / kLane; ++lane) {
      const char* q = p + lane * kLane;
      const __m128i bars = _mm_cmpeq_epi8(Load(q), bar);
      const __m128i next = Load(q + 1);
      const __m128i zeros = _mm_and_si128(bars, _mm_cmpeq_epi8(next, zero));
      const __m128i ones = _mm_and_si128(bars, _mm_cmpeq_epi8(next, one));
      // Below "0" wraps round to above 9.
      const __m128i digit = _mm_sub_epi8(Load(q + 2), zero);
      const __m128i to_nine = _mm_cmpeq_epi8(_mm_min_epu8(digit, nine), digit);
      const __m128i to_five = _mm_cmpeq_epi8(_mm_min_epu8(digit, five), digit);
      const __m128i codes = _mm_or_si128(_mm_and_si128(zeros, to_nine),
                                         _mm_and_si128(ones, to_five));
      const unsigned shift = lane * kLane;
      found.bars |= Bits(bars) << shift;
      found.long_units |= Bits(_mm_or_si128(zeros, ones)) << shift;
      found.codes |= Bits(codes) << shift;
    }
    return found;
  }

  static uint64_t Bits(__m128i set) {
    return static_cast<uint32_t>(_mm_movemask_epi8(set));
  }

  // Whether the word at `p` holds a bar.
  static bool HasBar(const char* p) {
    const __m128i bar = _mm_set1_epi8(kBar);
    __m128i bars = _mm_cmpeq_epi8(Load(p), bar);
    for (size_t lane = 1; lane < kWord / kLane; ++lane) {
      bars = _mm_or_si128(bars, _mm_cmpeq_epi8(Load(p + lane * kLane), bar));
    }
    return _mm_movemask_epi8(bars) != 0;
  }

  static size_t List(uint64_t codes, size_t word, uint16_t* places) {
    return ListBits<kPopcount>(codes, word, places);
  }

  static const char* Row(const char* p) { return RowOf(p); }

  static void CopyWord(char* o, const char* p) {
    for (size_t lane = 0; lane < kWord / kLane; ++lane) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(o + lane * kLane),
                       Load(p + lane * kLane));
    }
  }
};

#define TINTMILL_AVX2 "avx2,popcnt"
#define TINTMILL_AVX512 \
  "avx512f,avx512bw,avx512vbmi,avx512vbmi2,popcnt,bmi2"

// AVX2, in two lanes of 32 bytes.
struct Lanes256 {
  static constexpr bool kPopcount = true;
  static constexpr size_t kLane = 32;

  __attribute__((target(TINTMILL_AVX2))) static __m256i Load(const char* p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  }

  __attribute__((target(TINTMILL_AVX2))) static WordBars Find(const char* p) {
    const __m256i bar = _mm256_set1_epi8(kBar);
    const __m256i zero = _mm256_set1_epi8(kZero);
    const __m256i largest_tens = _mm256_set1_epi8(kLargestTens);
    const __m256i largest_by_first = _mm256_setr_epi32(
        kLargestOnesByTens, 0, 0, 0, kLargestOnesByTens, 0, 0, 0);
    WordBars found;
    for (size_t lane = 0; lane < kWord / kLane; ++lane) {
      const char* q = p + lane * kLane;
      const __m256i bars = _mm256_cmpeq_epi8(Load(q), bar);
      // Below "0" wraps round to above 1.
      const __m256i first = _mm256_sub_epi8(Load(q + 1), zero);
      const __m256i long_units = _mm256_and_si256(
          bars, _mm256_cmpeq_epi8(_mm256_min_epu8(first, largest_tens), first));
      const __m256i largest = _mm256_shuffle_epi8(largest_by_first, first);
      const __m256i digit = _mm256_sub_epi8(Load(q + 2), zero);
      const __m256i codes = _mm256_and_si256(
          long_units,
          _mm256_cmpeq_epi8(_mm256_min_epu8(digit, largest), digit));
      const unsigned shift = lane * kLane;
      found.bars |= Bits(bars) << shift;
      found.long_units |= Bits(long_units) << shift;
      found.codes |= Bits(codes) << shift;
    }
    return found;
  }

  __attribute__((target(TINTMILL_AVX2))) static uint64_t Bits(__m256i set) {
    return static_cast<uint32_t>(_mm256_movemask_epi8(set));
  }

  __attribute__((target(TINTMILL_AVX2))) static bool HasBar(const char* p) {
    const __m256i bar = _mm256_set1_epi8(kBar);
    const __m256i bars =
        _mm256_or_si256(_mm256_cmpeq_epi8(Load(p), bar),
                        _mm256_cmpeq_epi8(Load(p + kLane), bar));
    return _mm256_movemask_epi8(bars) != 0;
  }

  static size_t List(uint64_t codes, size_t word, uint16_t* places) {
    return ListBits<kPopcount>(codes, word, places);
  }

  static const char* Row(const char* p) { return RowOf(p); }

  __attribute__((target(TINTMILL_AVX2))) static void CopyWord(char* o,
                                                             const char* p) {
    for (size_t lane = 0; lane < kWord / kLane; ++lane) {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + lane * kLane),
                          Load(p + lane * kLane));
    }
  }
};

// AVX-512BW: a word in one register, and the bits straight from the
// compares.
struct Lanes512 {
  static constexpr bool kPopcount = true;

  __attribute__((target(TINTMILL_AVX512))) static WordBars Find(
      const char* p) {
    const __m512i zero = _mm512_set1_epi8(kZero);
    const __mmask64 bars =
        _mm512_cmpeq_epi8_mask(_mm512_loadu_si512(p), _mm512_set1_epi8(kBar));
    const __m512i first = _mm512_sub_epi8(_mm512_loadu_si512(p + 1), zero);
    const __mmask64 long_units = _mm512_mask_cmple_epu8_mask(
        bars, first, _mm512_set1_epi8(kLargestTens));
    const __m512i largest = _mm512_shuffle_epi8(
        _mm512_set4_epi32(0, 0, 0, kLargestOnesByTens), first);
    const __m512i digit = _mm512_sub_epi8(_mm512_loadu_si512(p + 2), zero);
    WordBars found;
    found.bars = bars;
    found.long_units = long_units;
    found.codes = _mm512_mask_cmple_epu8_mask(long_units, digit, largest);
    return found;
  }

  // The offsets packed to the front of a register as bytes, widened to
  // 16 bits by a permutation that puts each in the low byte of its entry
  // and clears the high one, and stored whole: a word holds at most 22
  // codes.
  __attribute__((target(TINTMILL_AVX512))) static size_t List(
      uint64_t codes, size_t word, uint16_t* places) {
    const __m512i offsets = _mm512_set_epi8(
        63, 62, 61, 60, 59, 58, 57, 56, 55, 54, 53, 52, 51, 50, 49, 48, 47,
        46, 45, 44, 43, 42, 41, 40, 39, 38, 37, 36, 35, 34, 33, 32, 31, 30,
        29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17, 16, 15, 14, 13,
        12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
    const __m512i widen = _mm512_set_epi16(
        31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17, 16, 15,
        14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
    constexpr __mmask64 kLowBytes = 0x5555555555555555u;
    const __m512i packed = _mm512_maskz_compress_epi8(codes, offsets);
    const __m512i wide =
        _mm512_maskz_permutexvar_epi8(kLowBytes, widen, packed);
    _mm512_storeu_si512(
        places,
        _mm512_add_epi16(wide, _mm512_set1_epi16(static_cast<short>(word))));
    return static_cast<size_t>(__builtin_popcountll(codes));
  }

  // Where pext is fast, as on every CPU with these instructions.
  __attribute__((target(TINTMILL_AVX512))) static const char* Row(
      const char* p) {
    uint16_t digits;
    std::memcpy(&digits, p + 1, sizeof digits);
    return kRowsByDigitBits.row[_pext_u32(digits, kDigitBits)];
  }

  __attribute__((target(TINTMILL_AVX512))) static bool HasBar(
      const char* p) {
    return _mm512_cmpeq_epi8_mask(_mm512_loadu_si512(p),
                                  _mm512_set1_epi8(kBar)) != 0;
  }

  __attribute__((target(TINTMILL_AVX512))) static void CopyWord(
      char* o, const char* p) {
    _mm512_storeu_si512(o, _mm512_loadu_si512(p));
  }
};

// Whether the `length` bytes (kWord or more) at `w` hold a bar; a last
// word cut short is read as the word that ends there. Text with codes has
// a bar in the first word or soon after it.
template <class Isa>
inline bool HasBar(const char* w, size_t length) {
  size_t word = 0;
  for (; word + kWord <= length; word += kWord) {
    if (Isa::HasBar(w + word)) return true;
  }
  return word < length && Isa::HasBar(w + length - kWord);
}

// Finds the codes of the `length` bytes (kWord or more) at `w`, lists
// their offsets in order and returns how many; and puts out each word as
// it is, past the bytes of a code of the word before, moved on by four
// bytes for each code before it. `places` has room for kPlacesRoom
// entries. Sets `*taken` to the bytes past `w` + `length` (a bit for each
// of the first two) that the window's last unit takes.
template <class Isa>
inline size_t ListCodes(const char* w, size_t length, uint16_t* places,
                        char* o, uint64_t* taken) {
  constexpr size_t kGrowth = kAnsiSequenceLength - kLongestUnit;
  size_t count = 0;
  // The bytes at the start of the word that a unit of the word before
  // takes, and how many of them a code takes.
  uint64_t carried = 0;
  size_t skipped = 0;
  // The word at `word`, read from `start`: a last word cut short by the
  // end of the window is read as the word that ends there, over the end
  // of the word before, whose bytes it leaves out.
  const auto list_word = [&](size_t word, size_t start) {
    const size_t from = word + skipped;
    Isa::CopyWord(o + from + count * kGrowth, w + from);
    const unsigned overlap = static_cast<unsigned>(word - start);
    const uint64_t own = ~uint64_t{0} << overlap;
    // What the word before takes past a word of a single byte of its own
    // lies past the window.
    const uint64_t beyond = overlap == 0 ? 0 : carried >> (kWord - overlap);
    carried <<= overlap;
    const WordBars found = Isa::Find(w + start);
    uint64_t starts = found.bars & ~carried & own;
    const uint64_t long_units = found.long_units & ~carried & own;
    // Only a bar right after a unit's start, or two after one of three
    // bytes, can be taken by it; text seldom has one.
    if ((starts & (starts << 1 | long_units << 2)) != 0) {
      starts = UnitStarts(starts, long_units);
    }
    // A unit that starts in the last byte takes the next one, and one
    // of three bytes that starts in the last two takes one or two more.
    carried = starts >> 63 | (starts & long_units) >> 62 | beyond;
    const uint64_t codes = found.codes & starts;
    // A code in the last byte takes two bytes of the next word, one in
    // the byte before the last takes one.
    skipped = static_cast<size_t>(codes >> 62);
    count += Isa::List(codes, start, places + count);
  };
  size_t word = 0;
  for (; word + kWord <= length; word += kWord) list_word(word, word);
  if (word < length) list_word(word, length - kWord);
  *taken = carried;
  return count;
}

// Translates from `*i` on in windows of a word or more, up to `stop` as
// far as the reads stay inside `size`; the caller finishes byte by byte. A
// window whose last unit runs past it ends after that unit.
//
// Every store has a length known in advance, and none waits for another:
// each word goes out whole, as if it held no code, moved on by four bytes
// for each code before it; then each code's row goes over the code, and
// the word's worth of bytes after the code goes out again after the row,
// over what the word put there with too short a move. Where a code
// follows, its own stores come later still. Copying the text between two
// codes by its length instead took half as long again on text with codes
// every 40 bytes: the loops' ends were more than the branch predictor
// could foresee.
template <class Isa>
inline char* TranslateWindowsWith(const char* p, size_t size, size_t stop,
                                  size_t* i, char* o) {
  constexpr size_t kGrowth = kAnsiSequenceLength - kLongestUnit;
  uint16_t places[kPlacesRoom];
  size_t at = *i;
  for (;;) {
    const size_t room = size < kWindowReach ? 0 : size - kWindowReach;
    const size_t limit = std::min(stop, room);
    if (at + kWord > limit) break;
    const size_t length = std::min(kWindow, limit - at);
    const char* w = p + at;
    // A window without a bar, as mail without colours has, goes out as it
    // is: no unit in it is more than a byte.
    if (!HasBar<Isa>(w, length)) {
      for (size_t word = 0; word < length; word += kWord) {
        Isa::CopyWord(o + word, w + word);
      }
      o += length;
      at += length;
      continue;
    }
    uint64_t taken = 0;
    const size_t count = ListCodes<Isa>(w, length, places, o, &taken);
    for (size_t k = 0; k < count; ++k) {
      const char* code = w + places[k];
      char* out = o + places[k] + k * kGrowth;
      std::memcpy(out, Isa::Row(code), sizeof kPaddedRows.row[0]);
      Isa::CopyWord(out + kAnsiSequenceLength, code + kLongestUnit);
    }
    // The bytes past the window that its last unit takes pass through with
    // it, unless they are a code's, which its row holds.
    const size_t last_code_end =
        count == 0 ? 0 : places[count - 1] + kLongestUnit;
    const size_t tail = std::max(last_code_end, length);
    Isa::CopyWord(o + tail + count * kGrowth, w + tail);
    const size_t window_end = std::max(
        last_code_end, length + CountBits<Isa::kPopcount>(taken));
    o += window_end + count * kGrowth;
    at += window_end;
  }
  *i = at;
  return o;
}

// Each build of the windows inlines all it calls, so that the helpers of
// its instruction set go inside it.
__attribute__((flatten)) char* Windows128(const char* p, size_t size,
                                          size_t stop, size_t* i, char* o) {
  return TranslateWindowsWith<Lanes128<false>>(p, size, stop, i, o);
}

__attribute__((target("popcnt"), flatten)) char* Windows128Popcount(
    const char* p, size_t size, size_t stop, size_t* i, char* o) {
  return TranslateWindowsWith<Lanes128<true>>(p, size, stop, i, o);
}

__attribute__((target(TINTMILL_AVX2), flatten)) char* Windows256(
    const char* p, size_t size, size_t stop, size_t* i, char* o) {
  return TranslateWindowsWith<Lanes256>(p, size, stop, i, o);
}

__attribute__((target(TINTMILL_AVX512), flatten)) char* Windows512(
    const char* p, size_t size, size_t stop, size_t* i, char* o) {
  return TranslateWindowsWith<Lanes512>(p, size, stop, i, o);
}

#undef TINTMILL_AVX2
#undef TINTMILL_AVX512

WindowsFunction WindowsOf(TranslationWidth width) {
  switch (width) {
    case TranslationWidth::kBytes:
      break;
    case TranslationWidth::k128Bits:
      return Windows128;
    case TranslationWidth::k128BitsPopcount:
      return Windows128Popcount;
    case TranslationWidth::k256Bits:
      return Windows256;
    case TranslationWidth::k512Bits:
      return Windows512;
  }
  return nullptr;
}

bool CpuHas(TranslationWidth width) {
  __builtin_cpu_init();
  const bool popcount = __builtin_cpu_supports("popcnt");
  switch (width) {
    case TranslationWidth::kBytes:
    case TranslationWidth::k128Bits:
      return true;
    case TranslationWidth::k128BitsPopcount:
      return popcount;
    case TranslationWidth::k256Bits:
      return popcount && __builtin_cpu_supports("avx2");
    case TranslationWidth::k512Bits:
      return popcount && __builtin_cpu_supports("avx512f") &&
             __builtin_cpu_supports("avx512bw") &&
             __builtin_cpu_supports("avx512vbmi") &&
             __builtin_cpu_supports("avx512vbmi2") &&
             __builtin_cpu_supports("bmi2");
  }
  return false;
}

TranslationWidth WidestOnCpu() {
  for (TranslationWidth width :
       {TranslationWidth::k512Bits, TranslationWidth::k256Bits,
        TranslationWidth::k128BitsPopcount}) {
    if (CpuHas(width)) return width;
  }
  return TranslationWidth::k128Bits;
}

// The copies and the 8-byte stores write up to this far past the output.
static_assert(kCopyReach <= kTranslationSlack);
#else
WindowsFunction WindowsOf(TranslationWidth) { return nullptr; }
bool CpuHas(TranslationWidth width) {
  return width == TranslationWidth::kBytes;
}
TranslationWidth WidestOnCpu() { return TranslationWidth::kBytes; }
#endif

// Until set, which only means byte by byte: the right result either way.
const TranslationWidth kWidest = WidestOnCpu();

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

bool CpuTranslatesWith(TranslationWidth width) { return CpuHas(width); }

size_t TranslateUnitsTo(std::string_view in, size_t stop, bool end_of_input,
                        char* out, char** out_end) {
  return TranslateUnitsWith(kWidest, in, stop, end_of_input, out, out_end);
}

size_t TranslateUnitsWith(TranslationWidth width, std::string_view in,
                          size_t stop, bool end_of_input, char* out,
                          char** out_end) {
  const char* p = in.data();
  const size_t size = in.size();
  stop = std::min(stop, size);
  char* o = out;
  size_t i = 0;
  const WindowsFunction windows = WindowsOf(width);
  if (windows != nullptr) o = windows(p, size, stop, &i, o);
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
