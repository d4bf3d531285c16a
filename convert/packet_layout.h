#ifndef TINTMILL_CONVERT_PACKET_LAYOUT_H_
#define TINTMILL_CONVERT_PACKET_LAYOUT_H_

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tintmill {

// The layout of a type-2 mail packet, which types 2+ and 2.2 share: a
// header of fixed size, then packed messages, each the word 2, twelve
// bytes of nodes, nets, attribute and cost, and five strings ended by a
// NUL (date, To, From, Subject, text), the first four with room for at
// most a set number of bytes, their NUL included. The word 0 ends the
// packet. Words are 16-bit little-endian.
inline constexpr size_t kPacketHeaderSize = 58;
inline constexpr size_t kPacketTypeOffset = 18;
inline constexpr uint16_t kPacketType = 2;
// The header and the word that ends the packet.
inline constexpr size_t kShortestPacket = kPacketHeaderSize + 2;
inline constexpr uint16_t kPackedMessageType = 2;
inline constexpr uint16_t kPacketEnd = 0;
inline constexpr size_t kPacketEndSize = 2;
// The word 2 and the twelve bytes after it.
inline constexpr size_t kMessageFixedSize = 14;
inline constexpr size_t kDateRoom = 20;
inline constexpr size_t kNameRoom = 36;
inline constexpr size_t kSubjectRoom = 72;
// As far as a message can run before its text starts.
inline constexpr size_t kLongestMessageHeader =
    kMessageFixedSize + kDateRoom + 2 * kNameRoom + kSubjectRoom;

// Whether a file is read as a type-2 packet, from `first`, its first
// kShortestPacket bytes or more, or all of it when it is shorter.
bool IsPacketStart(std::string_view first);

// The start of a packed message, up to its text.
struct MessageHeader {
  // The bytes that are kept as they are: the word 2, the twelve bytes
  // after it and the date with its NUL.
  size_t fixed_size = 0;
  // Without their NULs.
  std::string_view to;
  std::string_view from;
  std::string_view subject;
  // Up to and including the NUL of the subject: where the text starts.
  size_t size = 0;
};

enum class MessageStart {
  kMessage,     // A packed message; its header is read.
  kPacketEnd,   // The word 0.
  kOffLayout,   // The bytes do not follow the layout from here on.
  kIncomplete,  // More bytes than `in` holds are needed to tell.
};

// Reads what starts at the front of `in`: a packed message, the end of
// the packet or neither. `all` says that `in` runs to the end of the file,
// so that bytes it lacks are missing, not yet read. Never kIncomplete when
// `in` holds kLongestMessageHeader bytes or more, or `all` is set.
MessageStart ReadMessageStart(std::string_view in, bool all,
                              MessageHeader* header);

}  // namespace tintmill

#endif  // TINTMILL_CONVERT_PACKET_LAYOUT_H_
