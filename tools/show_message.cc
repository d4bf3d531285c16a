// Prints the text of the first message in the first packet of a bundle, so
// that a converted one shows its colours on a terminal.
#include <cstdio>
#include <string>
#include <vector>

#include "tools/fido_packet.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: show_message BUNDLE\n");
    return 2;
  }
  std::vector<tintmill::BundleMember> members;
  if (!tintmill::ReadBundle(argv[1], &members)) {
    std::fprintf(stderr, "show_message: cannot read %s\n", argv[1]);
    return 1;
  }
  for (const tintmill::BundleMember& m : members) {
    std::string text = tintmill::FirstMessageText(m.bytes);
    if (text.empty()) continue;
    std::printf("%s: %s\n", argv[1], m.name.c_str());
    for (char& c : text) {
      if (c == '\r') c = '\n';
    }
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::printf("\x1b[0m\n");
    return 0;
  }
  std::fprintf(stderr, "show_message: no message in %s\n", argv[1]);
  return 1;
}
