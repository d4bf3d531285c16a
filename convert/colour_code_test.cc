#include "convert/colour_code.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <random>
#include <string>
#include <vector>

namespace tintmill {
namespace {

const std::string kEsc = "\x1b";

// Where a unit ends: in the input, and in the output.
struct Boundary {
  size_t in;
  size_t out;
};

// The filter the plain way, one unit after another, for comparison.
// `boundaries` gets the place after every unit, starting with 0. Without
// `end_of_input` a unit cut short by the end is left out.
std::string ModelTranslate(const std::string& in, bool end_of_input,
                           std::vector<Boundary>* boundaries) {
  std::string out;
  size_t i = 0;
  boundaries->assign(1, Boundary{0, 0});
  while (i < in.size()) {
    size_t n = 1;
    if (in[i] == '|') {
      if (i + 1 < in.size() && in[i + 1] != '0' && in[i + 1] != '1') {
        n = 2;
      } else if (i + 2 < in.size()) {
        n = 3;
      } else {
        if (!end_of_input) break;
        n = in.size() - i;
      }
    }
    std::string unit = in.substr(i, n);
    if (n == 3 && unit[2] >= '0' && unit[2] <= '9' &&
        (unit[1] - '0') * 10 + (unit[2] - '0') < 16) {
      unit =
          std::string(AnsiColourTable[(unit[1] - '0') * 10 + (unit[2] - '0')]);
    }
    out += unit;
    i += n;
    boundaries->push_back(Boundary{i, out.size()});
  }
  return out;
}

// Feeds `in` in blocks of `block` bytes, carrying a unit cut short at the
// end of a block into the next, as a file reader would.
std::string TranslateInBlocks(const std::string& in, size_t block) {
  ColourCodeTranslator translator(block + 2);
  std::string out;
  std::string pending;
  for (size_t at = 0; at < in.size(); at += block) {
    pending += in.substr(at, block);
    size_t read = translator.TranslateUnits(pending, pending.size());
    EXPECT_GE(read + 2, pending.size()) << "carry of more than two bytes";
    pending.erase(0, read);
    out += translator.output();
    translator.ClearOutput();
  }
  translator.TranslateEnd(pending);
  out += translator.output();
  return out;
}

// The instruction sets of the translation that this CPU has.
std::vector<TranslationWidth> Widths() {
  std::vector<TranslationWidth> widths;
  for (TranslationWidth width :
       {TranslationWidth::kBytes, TranslationWidth::k128Bits,
        TranslationWidth::k128BitsPopcount, TranslationWidth::k256Bits,
        TranslationWidth::k512Bits}) {
    if (CpuTranslatesWith(width)) widths.push_back(width);
  }
  return widths;
}

// TranslateUnitsWith into an output of exactly the room it may use; sets
// `*read` to the bytes it read.
std::string TranslateWith(TranslationWidth width, const std::string& in,
                          size_t stop, bool end_of_input, size_t* read) {
  std::vector<char> out(TranslationRoom(in.size()));
  char* end = nullptr;
  *read = TranslateUnitsWith(width, in, stop, end_of_input, out.data(), &end);
  return std::string(out.data(), end);
}

struct FilterCase {
  std::string in;
  std::string out;
};

std::string Row(int value) { return std::string(AnsiColourTable[value]); }

const FilterCase kFilterCases[] = {
    {"", ""},
    {"plain text", "plain text"},
    {"|07", kEsc + "[0;37m"},
    {"|15", kEsc + "[1;37m"},
    // Every code to its own row of the table.
    {"|00|01|02|03|04|05|06|07|08|09|10|11|12|13|14|15",
     Row(0) + Row(1) + Row(2) + Row(3) + Row(4) + Row(5) + Row(6) + Row(7) +
         Row(8) + Row(9) + Row(10) + Row(11) + Row(12) + Row(13) + Row(14) +
         Row(15)},
    {"|16|17|18|19", "|16|17|18|19"},
    {"|2|3|9", "|2|3|9"},
    // The byte after a bar and a non-digit starts the next unit.
    {"|207", "|207"},
    {"|0a", "|0a"},
    {"|1:", "|1:"},
    {"||05", "||05"},
    {"|0|07", "|0|07"},
    {"|1||07", "|1|" + Row(7)},
    {"|07|15", Row(7) + Row(15)},
    {"a|07b", "a" + Row(7) + "b"},
    {std::string("\x7c\x31\x32\0\x01\xff", 6),
     Row(12) + std::string("\0\x01\xff", 3)},
    // An incomplete code at the end passes through as the bytes present.
    {"|", "|"},
    {"|0", "|0"},
    {"|1", "|1"},
    {"x|", "x|"},
    {"|2", "|2"},
    {"|07|", Row(7) + "|"},
    {"|07|1", Row(7) + "|1"},
};

TEST(ColourCodeTest, TableRowsAreSevenBytesEach) {
  for (int value = 0; value < kColourCodeCount; ++value) {
    EXPECT_EQ(AnsiColourTable[value].size(), kAnsiSequenceLength) << value;
    EXPECT_EQ(AnsiColourTable[value][0], '\x1b') << value;
  }
}

TEST(ColourCodeTest, TranslatesWholeAndInEveryBlockSize) {
  for (const FilterCase& c : kFilterCases) {
    EXPECT_EQ(TranslateColourCodes(c.in), c.out) << "input " << c.in;
    for (size_t block = 1; block <= c.in.size(); ++block) {
      EXPECT_EQ(TranslateInBlocks(c.in, block), c.out)
          << "input " << c.in << " in blocks of " << block;
    }
  }
}

// Long inputs, against the plain filter: dense with bars and digits, so
// that bars fall on every place of the wide scan and take one another;
// and text with the odd code, which the wide scan takes in long strides.
std::vector<std::string> MixedInputs() {
  std::mt19937 random(20240601);
  const std::string alphabet = std::string("|||0011579a \0", 13);
  std::vector<std::string> inputs;
  for (size_t length : {31, 64, 97, 130, 131, 300, 1000}) {
    for (int round = 0; round < 8; ++round) {
      std::string in;
      for (size_t k = 0; k < length; ++k) {
        in += alphabet[random() % alphabet.size()];
      }
      inputs.push_back(in);
    }
  }
  const std::string pieces[] = {"|07", "|15", "|1x", "|0", "|2", "|19", "||"};
  for (int round = 0; round < 8; ++round) {
    std::string in;
    while (in.size() < 3000) {
      in += std::string(random() % 90, 'a' + random() % 26);
      in += pieces[random() % 7];
    }
    inputs.push_back(in);
  }
  // Nothing but codes: the output as long as it can be.
  std::string codes;
  while (codes.size() < 3000) codes += "|07|15";
  inputs.push_back(codes);
  // Units that run across the ends of words and windows of the scan, and
  // bars that take the bar after them there.
  for (const char* piece :
       {"|07", "|1x", "|2", "|0|07", "||07", "|||07", "|1|15", "|07|15"}) {
    for (size_t at : {61, 62, 63, 64, 1021, 1022, 1023, 1024}) {
      inputs.push_back(std::string(at, 'x') + piece + std::string(1200, 'y'));
    }
  }
  // Bars and digits over many windows, so that every kind of unit falls
  // at every place of a window, and text dense with codes.
  for (int round = 0; round < 4; ++round) {
    std::string in;
    for (size_t k = 0; k < 5000; ++k) {
      in += alphabet[random() % alphabet.size()];
    }
    inputs.push_back(in);
    in.clear();
    while (in.size() < 5000) {
      in += std::string(random() % 12, 'a');
      in += pieces[random() % 7];
    }
    inputs.push_back(in);
  }
  return inputs;
}

TEST(ColourCodeTest, MatchesPlainFilterOnLongInput) {
  for (const std::string& in : MixedInputs()) {
    std::vector<Boundary> boundaries;
    const std::string expected = ModelTranslate(in, true, &boundaries);
    EXPECT_EQ(TranslateColourCodes(in), expected) << in;
    for (TranslationWidth width : Widths()) {
      size_t read = 0;
      EXPECT_EQ(TranslateWith(width, in, in.size(), true, &read), expected)
          << in << " width " << static_cast<int>(width);
      EXPECT_EQ(read, in.size());
    }
    for (size_t block : {1, 2, 3, 7, 31, 32, 33, 100}) {
      EXPECT_EQ(TranslateInBlocks(in, block), expected)
          << in << " in blocks of " << block;
    }
  }
}

// A stop ends the call at the first unit that starts at or after it, and a
// unit cut short by the end of the block is left for the next one.
TEST(ColourCodeTest, StopsAtFirstUnitStartingAtOrAfterStop) {
  for (const std::string& in : MixedInputs()) {
    std::vector<Boundary> boundaries;
    const std::string whole = ModelTranslate(in, false, &boundaries);
    ColourCodeTranslator translator(in.size());
    size_t next = 0;
    for (size_t stop = 0; stop <= in.size(); ++stop) {
      while (next + 1 < boundaries.size() && boundaries[next].in < stop) {
        ++next;
      }
      // The last boundary when a unit cut short by the end is due.
      const Boundary expected = boundaries[next];
      translator.ClearOutput();
      ASSERT_EQ(translator.TranslateUnits(in, stop), expected.in)
          << in << " stop " << stop;
      ASSERT_EQ(translator.output(), whole.substr(0, expected.out))
          << in << " stop " << stop;
      for (TranslationWidth width : Widths()) {
        size_t read = 0;
        ASSERT_EQ(TranslateWith(width, in, stop, false, &read),
                  whole.substr(0, expected.out))
            << in << " stop " << stop << " width " << static_cast<int>(width);
        ASSERT_EQ(read, expected.in)
            << in << " stop " << stop << " width " << static_cast<int>(width);
      }
    }
  }
}

TEST(ColourCodeTest, UnitAcrossStopIsReadWhole) {
  ColourCodeTranslator translator(16);
  EXPECT_EQ(translator.TranslateUnits("ab|07cd", 3), 5u);
  EXPECT_EQ(translator.output(), "ab" + Row(7));
  translator.ClearOutput();
  EXPECT_EQ(translator.TranslateUnits("cd|", 3), 2u);
  EXPECT_EQ(translator.output(), "cd");
}

TEST(ColourCodeTest, GrowsWhenFedMoreThanItsBlock) {
  ColourCodeTranslator translator(1);
  const std::string in = "|07|07|07|07 and more";
  translator.TranslateEnd(in);
  EXPECT_EQ(translator.output(), TranslateColourCodes(in));
}

}  // namespace
}  // namespace tintmill
