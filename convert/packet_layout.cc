/*
 * Reads the start of a type-2 packet and of each packed message from bytes already in memory,
 * copying nothing: the strings in the header are views into `in`. ReadMessageStart checks the type
 * word, then has ReadString walk the four bounded strings with one shared offset, which ends where
 * the text begins.
 */
#include "convert/packet_layout.h"

#include <cstring>

namespace tintmill {
namespace {

constexpr size_t kWordSize = 2;

// The bytes go through unsigned char so that one of 0x80 or more is not sign-extended into the
// high half. The caller must have checked that `offset` + 1 is inside `in`.
uint16_t WordAt(std::string_view in, size_t offset) {
  return static_cast<uint16_t>(static_cast<unsigned char>(in[offset]) |
                               static_cast<unsigned char>(in[offset + 1]) << 8);
}

enum class StringEnd { kFound, kTooLong, kIncomplete };

// The string at `*at` with its NUL within `room` bytes; moves `*at` past
// the NUL.
StringEnd ReadString(std::string_view in, size_t room, size_t* at,
                     std::string_view* string) {
  const std::string_view window = in.substr(*at, room);
  const void* nul = std::memchr(window.data(), '\0', window.size());
  if (nul == nullptr) {
    // A full window without a NUL breaks the layout, while one cut short by the end of `in` may
    // still be completed: 20 date bytes without a NUL are too long, 12 are incomplete.
    return window.size() == room ? StringEnd::kTooLong : StringEnd::kIncomplete;
  }
  const size_t length = static_cast<const char*>(nul) - window.data();
  *string = window.substr(0, length);
  *at += length + 1;
  return StringEnd::kFound;
}

}  // namespace

bool IsPacketStart(std::string_view first) {
  return first.size() >= kShortestPacket &&
         WordAt(first, kPacketTypeOffset) == kPacketType;
}

MessageStart ReadMessageStart(std::string_view in, bool all,
                              MessageHeader* header) {
  // Bytes that have not been read yet may still complete the message; bytes
  // the file lacks never will.
  const MessageStart short_of_bytes =
      all ? MessageStart::kOffLayout : MessageStart::kIncomplete;
  if (in.size() < kWordSize) return short_of_bytes;
  // Judged before the fixed part is required, since the closing word may be the last two bytes of
  // the file.
  const uint16_t type = WordAt(in, 0);
  if (type == kPacketEnd) return MessageStart::kPacketEnd;
  if (type != kPackedMessageType) return MessageStart::kOffLayout;
  if (in.size() < kMessageFixedSize) return short_of_bytes;

  size_t at = kMessageFixedSize;
  std::string_view date;
  std::string_view* const strings[] = {&date, &header->to, &header->from,
                                       &header->subject};
  const size_t rooms[] = {kDateRoom, kNameRoom, kNameRoom, kSubjectRoom};
  for (size_t k = 0; k < sizeof rooms / sizeof rooms[0]; ++k) {
    switch (ReadString(in, rooms[k], &at, strings[k])) {
      case StringEnd::kFound:
        break;
      case StringEnd::kTooLong:
        return MessageStart::kOffLayout;
      case StringEnd::kIncomplete:
        return short_of_bytes;
    }
    if (k == 0) header->fixed_size = at;
  }
  header->size = at;
  return MessageStart::kMessage;
}

}  // namespace tintmill
