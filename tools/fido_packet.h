#ifndef TINTMILL_TOOLS_FIDO_PACKET_H_
#define TINTMILL_TOOLS_FIDO_PACKET_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tintmill {

// Mail for the sample inbound and the tests: FidoNet type-2 packets of
// messages with MSGID kludges, packed into day-tagged ZIP bundles.
struct Message {
  std::string from;
  std::string to;
  std::string subject;
  std::string msgid;  // e.g. "2:280/1 0000002a"
  std::string text;   // lines separated by CR
};

// The two ends of a packet, which its messages share, and its password.
struct PacketEnds {
  uint16_t zone = 2;
  uint16_t net = 280;
  uint16_t orig_node = 1;
  uint16_t dest_node = 2;
  std::string password;  // At most 8 bytes.
};

// The 58-byte header of a type-2 packet.
std::string PacketHeaderBytes(const PacketEnds& ends);

// The first 14 bytes of a packed message: the word 2, the nodes, the nets,
// the attribute (0) and the cost.
std::string PackedMessageStart(const PacketEnds& ends, uint16_t cost = 0);

// A packet holding the messages, by default from 2:280/1 to 2:280/2.
std::string MakePacket(const std::vector<Message>& messages,
                       const PacketEnds& ends = PacketEnds());

// What the conversion makes of a file, read the plain way, byte by byte
// with the whole file in hand: the bytes, and the 1-based position of every
// unit, where the percentage may show.
struct PlainConversion {
  std::string bytes;
  std::vector<uint64_t> unit_starts;
};
PlainConversion ConvertPlainly(std::string_view file);

// The MSGID values of the messages in a packet, in order.
std::vector<std::string> MsgIdsInPacket(std::string_view packet);

// The body of the first message of a packet (kludges and text), or empty.
std::string FirstMessageText(std::string_view packet);

// A message whose text is full of colour codes, numbered `serial`.
Message ColourfulMessage(int serial);

struct BundleMember {
  std::string name;
  std::string bytes;
};

// Writes a ZIP archive at a host path; false when it cannot.
bool WriteBundle(const std::string& host_path,
                 const std::vector<BundleMember>& members);

// Reads every member of a ZIP archive at a host path, in stored order.
bool ReadBundle(const std::string& host_path,
                std::vector<BundleMember>* members);

}  // namespace tintmill

#endif  // TINTMILL_TOOLS_FIDO_PACKET_H_
