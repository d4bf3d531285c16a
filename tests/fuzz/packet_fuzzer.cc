// The conversion of one packet file, as a run does it, on the input as the
// file's bytes. What it leaves in the packet's place and the percentages
// it shows are held against the plain reading of tools/fido_packet, which
// reads the packet's layout byte by byte with the whole file in hand; and a
// packet converted once is left as it is by a second conversion.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "console/console.h"
#include "convert/convert_packet.h"
#include "convert/packet_layout.h"
#include "tests/fuzz/fuzz_check.h"
#include "tests/support/fake_env.h"
#include "tools/fido_packet.h"
#include "util/crc32.h"

namespace {

using tintmill::Console;
using tintmill::ConsoleMode;
using tintmill::ConvertedPacket;
using tintmill::ConvertPacket;
using tintmill::ConvertThreads;
using tintmill::FakeEnv;

constexpr char kPacketName[] = "ABCDEFGH.PKT";
constexpr char kPacketFile[] = "temp.mpm\\ABCDEFGH.PKT";
constexpr char kRowStart[] = "  Processing ABCDEFGH.PKT...";
constexpr int kProgressColumn = 29;
constexpr uint64_t kMarkSpacing = 100;

std::string MoveTo(int column) {
  return "\x1b[" + std::to_string(column) + "G";
}

// The terminal's row: the number at each multiple of the spacing where a
// unit starts, but where it equals the one shown already.
std::string ExpectedRow(const std::vector<uint64_t>& unit_starts,
                        uint64_t size) {
  std::string row = kRowStart;
  int shown = -1;
  for (uint64_t position : unit_starts) {
    if (position % kMarkSpacing != 0) continue;
    const int percent = static_cast<int>(position * 100 / size);
    if (percent == shown) continue;
    shown = percent;
    row += MoveTo(kProgressColumn) + " " + std::to_string(percent) + " %" +
           MoveTo(kProgressColumn);
  }
  return row + "done!\n";
}

// Converts `bytes` as the packet; returns what takes its place.
std::string Convert(const std::string& bytes, std::string* terminal) {
  FakeEnv env;
  env.SetFile(kPacketFile, bytes);
  ConsoleMode mode;
  mode.terminal = true;
  mode.width = 200;
  std::string screen;
  Console console(mode, [&](std::string_view s) { screen.append(s); });
  ConvertedPacket converted;
  FUZZ_CHECK(ConvertPacket(env, console, kPacketName, &converted,
                           ConvertThreads::kNone)
                 .ok(),
             "the conversion failed");
  const std::string out = env.FileContents(kPacketFile);
  FUZZ_CHECK(converted.original_size == bytes.size(),
             "the original size is wrong");
  FUZZ_CHECK(converted.size == out.size() &&
                 converted.crc32 == tintmill::ExtendCrc32(0, out),
             "the figures are not those of the converted file");
  if (terminal != nullptr) *terminal = screen;
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const tintmill::PlainConversion plain = tintmill::ConvertPlainly(input);
  std::string terminal;
  const std::string output = Convert(input, &terminal);
  FUZZ_CHECK(output == plain.bytes,
             "the conversion differs from the plain reading of the layout");
  FUZZ_CHECK(terminal == ExpectedRow(plain.unit_starts, input.size()),
             "the percentages are not those of the units' starts");
  // A file that is no packet but whose conversion looks like one is read
  // the second time by a layout the first did not see.
  if (tintmill::IsPacketStart(input) || !tintmill::IsPacketStart(output)) {
    FUZZ_CHECK(Convert(output, nullptr) == output,
               "a second conversion changed the packet");
  }
  return 0;
}
