// Fills a directory with bundles for the whole-run benchmarks:
//   make_bench_inbound DIR BUNDLES PACKETS BYTES [OTHERS]
// makes BUNDLES bundles over the days of the week, each of PACKETS packets
// of about BYTES bytes of mail: lines of words drawn at random, as varied
// as real text is to deflate, with a colour code about every 40 bytes.
// OTHERS more files go beside them, as a hub's inbound holds them: file-echo
// files (some under long names), their .TIC files and loose packets, small
// and under names that no day pattern matches.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "tools/fido_packet.h"

namespace {

const char* const kDays[] = {"MO", "TU", "WE", "TH", "FR", "SA", "SU"};
const char* const kWords[] = {
    "the",    "mail",   "node",  "point",   "echo",   "area",    "sysop",
    "modem",  "board",  "files", "message", "reply",  "net",     "zone",
    "poll",   "crash",  "hold",  "tosser",  "mailer", "bundle",  "packet",
    "colour", "bright", "dark",  "screen",  "ansi",   "door",    "game",
    "user",   "caller", "night", "weekend", "update", "version", "release",
    "with",   "from",   "about", "which",   "there",  "would",   "their"};
constexpr size_t kWordCount = sizeof kWords / sizeof kWords[0];
constexpr size_t kMessageBytes = 4000;

// The kinds of other files, in turn: what the name is made of and what
// the file holds.
struct OtherKind {
  const char* name_format;  // of a running number
  const char* bytes;
};
const OtherKind kOtherKinds[] = {
    {"%08X.TIC", "Area NODELIST\r\nFile NODELIST.Z45\r\nCrc 1A2B3C4D\r\n"},
    {"NL%06u.ZIP", "a file-echo file, not a bundle"},
    {"%08x.pkt", "a loose packet, not in a bundle"},
    {"file_echo_release_%06u.tar.gz", "a file-echo file under a long name"},
};
constexpr int kOtherKindCount = sizeof kOtherKinds / sizeof kOtherKinds[0];

bool WriteOthers(const std::string& dir, int count) {
  for (int i = 0; i < count; ++i) {
    const OtherKind& kind = kOtherKinds[i % kOtherKindCount];
    char name[64];
    std::snprintf(name, sizeof name, kind.name_format,
                  static_cast<unsigned>(i / kOtherKindCount));
    const std::string path = dir + "/" + name;
    FILE* f = std::fopen(path.c_str(), "wbx");
    if (f == nullptr) return false;
    const bool written = std::fputs(kind.bytes, f) >= 0;
    if (std::fclose(f) != 0 || !written) return false;
  }
  return true;
}

// A message's text: kMessageBytes of it, or `most` in a smaller packet.
std::string Text(std::mt19937* random, size_t most) {
  const size_t length = std::min(kMessageBytes, most);
  std::string text;
  size_t since_code = 0;
  while (text.size() < length) {
    if (since_code >= 40) {
      char code[4];
      std::snprintf(code, sizeof code, "|%02u",
                    static_cast<unsigned>((*random)() % 16));
      text += code;
      since_code = 0;
    }
    const char* word = kWords[(*random)() % kWordCount];
    text += word;
    text += (*random)() % 12 == 0 ? '\r' : ' ';
    since_code += 1 + std::char_traits<char>::length(word);
  }
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5 && argc != 6) {
    std::fprintf(stderr,
                 "usage: make_bench_inbound DIR BUNDLES PACKETS BYTES "
                 "[OTHERS]\n");
    return 2;
  }
  const std::string dir = argv[1];
  const int bundles = std::atoi(argv[2]);
  const int packets = std::atoi(argv[3]);
  const size_t bytes = std::strtoull(argv[4], nullptr, 10);
  const int others = argc == 6 ? std::atoi(argv[5]) : 0;
  int serial = 1;
  int packet_number = 1;
  std::mt19937 random(1);
  for (int b = 0; b < bundles; ++b) {
    std::vector<tintmill::BundleMember> members;
    for (int p = 0; p < packets; ++p) {
      std::vector<tintmill::Message> messages;
      size_t size = 0;
      while (size < bytes) {
        messages.push_back(tintmill::ColourfulMessage(serial++));
        messages.back().text = Text(&random, bytes);
        size += messages.back().text.size() + 60;
      }
      char name[16];
      std::snprintf(name, sizeof name, "%08X.PKT", packet_number++);
      members.push_back({name, tintmill::MakePacket(messages)});
    }
    char name[16];
    std::snprintf(name, sizeof name, "%08X.%s%d", b + 1, kDays[b % 7],
                  (b / 7) % 10);
    if (!tintmill::WriteBundle(dir + "/" + name, members)) {
      std::fprintf(stderr, "make_bench_inbound: cannot write %s/%s\n",
                   dir.c_str(), name);
      return 1;
    }
  }
  if (!WriteOthers(dir, others)) {
    std::fprintf(stderr, "make_bench_inbound: cannot write in %s\n",
                 dir.c_str());
    return 1;
  }
  return 0;
}
