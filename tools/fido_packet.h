#ifndef TINTMILL_TOOLS_FIDO_PACKET_H_
#define TINTMILL_TOOLS_FIDO_PACKET_H_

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

// A packet from 2:280/1 to 2:280/2 holding the messages.
std::string MakePacket(const std::vector<Message>& messages);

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
