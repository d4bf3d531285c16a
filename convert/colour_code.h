#ifndef TINTMILL_CONVERT_COLOUR_CODE_H_
#define TINTMILL_CONVERT_COLOUR_CODE_H_

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace tintmill {

// The escape sequence that selects each colour of the PC palette, indexed by
// the value of its colour code: ESC, "[", the intensity ("0;" for 0-7, "1;"
// for their bright forms 8-15), the ANSI colour number and "m".
inline constexpr int kColourCodeCount = 16;
inline constexpr size_t kAnsiSequenceLength = 7;
// A code: "|" and two digits.
inline constexpr size_t kColourCodeLength = 3;
inline constexpr std::string_view AnsiColourTable[kColourCodeCount] = {
    "\x1b[0;30m", "\x1b[0;34m", "\x1b[0;32m", "\x1b[0;36m",
    "\x1b[0;31m", "\x1b[0;35m", "\x1b[0;33m", "\x1b[0;37m",
    "\x1b[1;30m", "\x1b[1;34m", "\x1b[1;32m", "\x1b[1;36m",
    "\x1b[1;31m", "\x1b[1;35m", "\x1b[1;33m", "\x1b[1;37m",
};

// The most bytes the translation of `n` input bytes can take: every three
// bytes a code that grows to seven.
constexpr size_t TranslatedSizeBound(size_t n) { return n + n / 3 * 4; }

// The translation writes whole words and may store up to this many bytes
// past the end of its output.
inline constexpr size_t kTranslationSlack = 64;
// The room an output needs for the translation of `n` input bytes.
constexpr size_t TranslationRoom(size_t n) {
  return TranslatedSizeBound(n) + kTranslationSlack;
}

// What ColourCodeTranslator::TranslateUnits (or, with `end_of_input`,
// TranslateEnd) does, written straight to `out` in place of a buffer of the
// translator's own. `out` has room for TranslationRoom(n) bytes, where n is
// in.size() or, when that is smaller, stop + 2 (a unit that starts before
// `stop` reads no further). Sets `*out_end` past the bytes written and
// returns the bytes read.
size_t TranslateUnitsTo(std::string_view in, size_t stop, bool end_of_input,
                        char* out, char** out_end);

// The vector instructions the translation can be done with. It takes the
// widest the CPU has; the others give the same bytes, and are there for
// the tests, which try each.
enum class TranslationWidth {
  kBytes,            // None: byte by byte.
  k128Bits,          // SSE2.
  k128BitsPopcount,  // SSE2 and the popcnt instruction.
  k256Bits,          // AVX2.
  k512Bits,          // AVX-512BW, VBMI and VBMI2.
};
bool CpuTranslatesWith(TranslationWidth width);
// TranslateUnitsTo with the instructions of `width`, which the CPU has.
size_t TranslateUnitsWith(TranslationWidth width, std::string_view in,
                          size_t stop, bool end_of_input, char* out,
                          char** out_end);

// Turns the colour codes of a byte stream ("|" and two digits 00-15) into
// their escape sequences, block by block.
//
// The stream is read in units: a byte that is not "|" is a unit of one; a
// "|" takes the next byte with it and, when that is "0" or "1", the one
// after too. A unit that reads as a code 00-15 becomes its sequence, any
// other unit passes through unchanged. The bytes a unit takes are never read
// again, so "||05" passes through whole. Nothing is kept from one unit to
// the next, so the caller can count positions by the bytes each call reads
// and cut the stream into blocks anywhere, handing the 1-2 bytes of a unit
// cut short at the end of a block on to the next.
//
// The translation goes to an output buffer the translator keeps, allocated
// once for the block size it is made for.
class ColourCodeTranslator {
 public:
  // Room for the translation of `block_size` input bytes; more is allocated
  // only if the output left untaken grows beyond that.
  explicit ColourCodeTranslator(size_t block_size);

  ColourCodeTranslator(const ColourCodeTranslator&) = delete;
  ColourCodeTranslator& operator=(const ColourCodeTranslator&) = delete;

  // Translates, in order, the units of `in` that start before offset `stop`
  // (at most in.size()), and returns the bytes they read. The last of them
  // may end past `stop`, by one or two bytes. A unit that would need bytes
  // beyond the end of `in` is left alone: the return is then less than
  // `stop`, and the bytes from there on belong at the front of the next
  // block (or go to TranslateEnd when the input ends with them).
  size_t TranslateUnits(std::string_view in, size_t stop);

  // Translates all of `in` as the end of the input: a "|", or "|0" or "|1",
  // left at the very end passes through as the bytes present.
  void TranslateEnd(std::string_view in);

  // What the calls have written and the caller has not yet taken.
  std::string_view output() const { return {buffer_.get(), size_}; }
  void ClearOutput() { size_ = 0; }
  // Takes the first `n` bytes of the output (n <= output().size()); the
  // rest moves to the front.
  void ConsumeOutput(size_t n);

 private:
  size_t Translate(std::string_view in, size_t stop, bool end_of_input);

  std::unique_ptr<char[]> buffer_;
  size_t capacity_ = 0;
  size_t size_ = 0;
};

// The translation of a whole input, for tests and for comparing results.
std::string TranslateColourCodes(std::string_view in);

}  // namespace tintmill

#endif  // TINTMILL_CONVERT_COLOUR_CODE_H_
