#ifndef TINTMILL_BENCH_PACKET_TEXT_H_
#define TINTMILL_BENCH_PACKET_TEXT_H_

#include <cstdint>

namespace tintmill {

// Mail-like text: words, blanks and line ends, with a colour code (now and
// then a bar that starts none) about every 40 bytes when `codes` is set.
// The same bytes every time. Exits the program when it cannot be written.
void WritePacketText(const char* path, uint64_t size, bool codes);

}  // namespace tintmill

#endif  // TINTMILL_BENCH_PACKET_TEXT_H_
