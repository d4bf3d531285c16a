// The colour-code filter, driven as the packet conversion drives it: the
// input is cut into blocks, each block is translated up to stops, and the
// 1-2 bytes of a unit cut short move to the front of the next block. Block
// sizes, stops and how much output is taken at a time all come from the
// fuzzer's input. What comes out is held against a plain byte-by-byte
// reading of the units, after every call.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "convert/colour_code.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

using tintmill::AnsiColourTable;
using tintmill::ColourCodeTranslator;
using tintmill::kColourCodeCount;

constexpr size_t kNoUnitStart = std::numeric_limits<size_t>::max();
constexpr size_t kLargestBlock = 4096;
constexpr size_t kLargestHint = 1024;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The translation of the whole input, unit by unit, and for every position
// where a unit starts (and for the end) how much of the translation comes
// before it; kNoUnitStart inside a unit.
struct Reference {
  std::string output;
  std::vector<size_t> output_at;
};

Reference Translate(std::string_view in) {
  Reference ref;
  ref.output_at.assign(in.size() + 1, kNoUnitStart);
  size_t i = 0;
  while (i < in.size()) {
    ref.output_at[i] = ref.output.size();
    size_t length = 1;
    if (in[i] == '|') {
      length = 2;
      if (i + 1 < in.size() && (in[i + 1] == '0' || in[i + 1] == '1')) {
        length = 3;
      }
      // Cut short by the end of the input: the bytes present.
      if (length > in.size() - i) length = in.size() - i;
    }
    const std::string_view unit = in.substr(i, length);
    i += length;
    if (unit.size() == 3 && IsDigit(unit[2])) {
      const int value = (unit[1] - '0') * 10 + (unit[2] - '0');
      if (value < kColourCodeCount) {
        FUZZ_CHECK(AnsiColourTable[value].size() == 7 &&
                       AnsiColourTable[value][0] == '\x1b',
                   "a row of the colour table is no 7-byte escape sequence");
        ref.output.append(AnsiColourTable[value]);
        continue;
      }
    }
    ref.output.append(unit);
  }
  ref.output_at[in.size()] = ref.output.size();
  return ref;
}

// What the reference gives for the units from `from` to `to` (both unit
// starts) of the input.
std::string_view Between(const Reference& ref, size_t from, size_t to) {
  return std::string_view(ref.output)
      .substr(ref.output_at[from], ref.output_at[to] - ref.output_at[from]);
}

// A choice from the input, or `otherwise` once the input is used up.
size_t Choose(FuzzedDataProvider& fdp, size_t low, size_t high,
              size_t otherwise) {
  if (fdp.remaining_bytes() == 0) return otherwise;
  return fdp.ConsumeIntegralInRange<size_t>(low, high);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider fdp(data, size);
  const size_t hint = fdp.ConsumeIntegralInRange<size_t>(0, kLargestHint);
  const size_t length =
      fdp.ConsumeIntegralInRange<size_t>(0, fdp.remaining_bytes());
  const std::string input = fdp.ConsumeBytesAsString(length);
  const Reference ref = Translate(input);

  ColourCodeTranslator translator(hint);
  std::string taken;       // The output taken so far.
  std::string carry;       // Bytes of a unit cut short, for the next block.
  size_t block_start = 0;  // Position in the input of the block's first byte.
  size_t next_byte = 0;    // The first byte no block has held yet.
  while (next_byte < input.size()) {
    const size_t fresh = std::min(Choose(fdp, 1, kLargestBlock, kLargestBlock),
                                  input.size() - next_byte);
    // Exactly as large as the block, so that a read past it is caught.
    const size_t block_size = carry.size() + fresh;
    std::unique_ptr<char[]> block(new char[block_size]);
    std::memcpy(block.get(), carry.data(), carry.size());
    std::memcpy(block.get() + carry.size(), input.data() + next_byte, fresh);
    next_byte += fresh;
    const std::string_view bytes(block.get(), block_size);

    size_t offset = 0;
    for (;;) {
      const std::string_view rest = bytes.substr(offset);
      const size_t stop = Choose(fdp, 0, rest.size(), rest.size());
      const std::string before(translator.output());
      const size_t read = translator.TranslateUnits(rest, stop);
      FUZZ_CHECK(read <= rest.size(), "read more bytes than it was given");
      if (read >= stop) {
        FUZZ_CHECK(read - stop <= 2, "the last unit ran far past the stop");
      } else {
        const size_t left = rest.size() - read;
        FUZZ_CHECK(left == 1 || left == 2, "stopped short without cause");
        FUZZ_CHECK(rest[read] == '|', "stopped short before a plain byte");
        FUZZ_CHECK(left == 1 || rest[read + 1] == '0' || rest[read + 1] == '1',
                   "stopped short before a two-byte unit");
      }
      const size_t from = block_start + offset;
      const size_t to = from + read;
      FUZZ_CHECK(ref.output_at[to] != kNoUnitStart,
                 "the call ended inside a unit");
      const std::string_view output = translator.output();
      FUZZ_CHECK(output.substr(0, before.size()) == before,
                 "output not yet taken changed");
      FUZZ_CHECK(output.substr(before.size()) == Between(ref, from, to),
                 "TranslateUnits differs from the byte-by-byte reading");
      offset += read;
      if (read < stop || offset == bytes.size()) break;
    }

    const std::string output(translator.output());
    const size_t take = Choose(fdp, 0, output.size(), output.size());
    translator.ConsumeOutput(take);
    FUZZ_CHECK(translator.output() == std::string_view(output).substr(take),
               "ConsumeOutput kept the wrong bytes");
    taken += output.substr(0, take);

    carry.assign(bytes.substr(offset));
    FUZZ_CHECK(carry.size() <= 2, "more than a unit's bytes left over");
    block_start += offset;
  }
  const size_t before = translator.output().size();
  std::unique_ptr<char[]> end(new char[carry.size()]);
  std::memcpy(end.get(), carry.data(), carry.size());
  translator.TranslateEnd(std::string_view(end.get(), carry.size()));
  FUZZ_CHECK(translator.output().substr(before) ==
                 Between(ref, block_start, input.size()),
             "TranslateEnd differs from the byte-by-byte reading");
  taken += translator.output();
  FUZZ_CHECK(taken == ref.output, "the whole translation differs");

  std::unique_ptr<char[]> whole(new char[input.size()]);
  std::memcpy(whole.get(), input.data(), input.size());
  FUZZ_CHECK(tintmill::TranslateColourCodes(
                 std::string_view(whole.get(), input.size())) == ref.output,
             "TranslateColourCodes differs from the byte-by-byte reading");
  FUZZ_CHECK(ref.output.size() <= tintmill::TranslatedSizeBound(input.size()),
             "the translation is larger than its bound");

  // Every instruction set the CPU has, on the whole input, with exactly
  // the room the output may use.
  for (tintmill::TranslationWidth width :
       {tintmill::TranslationWidth::kBytes,
        tintmill::TranslationWidth::k128Bits,
        tintmill::TranslationWidth::k128BitsPopcount,
        tintmill::TranslationWidth::k256Bits,
        tintmill::TranslationWidth::k512Bits}) {
    if (!tintmill::CpuTranslatesWith(width)) continue;
    std::unique_ptr<char[]> out(
        new char[tintmill::TranslationRoom(input.size())]);
    char* end = nullptr;
    const size_t read = tintmill::TranslateUnitsWith(
        width, std::string_view(whole.get(), input.size()), input.size(),
        /*end_of_input=*/true, out.get(), &end);
    FUZZ_CHECK(read == input.size() &&
                   std::string_view(out.get(), end - out.get()) == ref.output,
               "a width of the translation differs from the byte-by-byte "
               "reading");
  }
  return 0;
}
