// Fills a directory with a sample inbound: bundles of several days, each
// holding packets of messages full of colour codes.
#include <cstdio>
#include <string>
#include <vector>

#include "tools/fido_packet.h"

namespace {

struct SampleBundle {
  const char* name;
  std::vector<const char*> packets;
};

// Names in both upper and lower case, and one bundle of two packets, vary the sample.
const SampleBundle kSample[] = {
    {"00FA0001.FR0", {"5E3A0001.PKT"}},
    {"00FA0001.MO0", {"5E3A0002.PKT", "5E3A0003.PKT"}},
    {"00fa0002.we1", {"5e3a0004.pkt"}},
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_inbound DIR\n");
    return 2;
  }
  const std::string dir = argv[1];
  // Never reset between packets or bundles, so no two messages share a serial: the four packets in
  // kSample get 1-3, 4-6, 7-9 and 10-12.
  int serial = 1;
  for (const SampleBundle& bundle : kSample) {
    std::vector<tintmill::BundleMember> members;
    for (const char* packet : bundle.packets) {
      std::vector<tintmill::Message> messages;
      for (int i = 0; i < 3; ++i) {
        messages.push_back(tintmill::ColourfulMessage(serial++));
      }
      members.push_back({packet, tintmill::MakePacket(messages)});
    }
    // The first failure ends the run with status 1, apart from the 2 for bad usage; main removes
    // none of the bundles already written.
    if (!tintmill::WriteBundle(dir + "/" + bundle.name, members)) {
      std::fprintf(stderr, "make_inbound: cannot write %s/%s\n", dir.c_str(),
                   bundle.name);
      return 1;
    }
  }
  return 0;
}
