#ifndef TINTMILL_BENCH_PACKET_TEXT_H_
#define TINTMILL_BENCH_PACKET_TEXT_H_

#include <cstdint>

namespace tintmill {

// Mail-like text: words, blanks and line ends, with a colour code (now and
// then a bar that starts none) about every 40 bytes when `codes` is set.
// The same bytes every time. Exits the program when it cannot be written.
void WritePacketText(const char* path, uint64_t size, bool codes);

// A type-2 packet of about `size` bytes: messages of 1-5 KB of the text
// above with codes, names and subjects with codes (some too many to fit),
// and node numbers whose bytes read as a colour code.
void WritePacketOfMessages(const char* path, uint64_t size);

}  // namespace tintmill

#endif  // TINTMILL_BENCH_PACKET_TEXT_H_
