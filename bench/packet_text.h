#ifndef TINTMILL_BENCH_PACKET_TEXT_H_
#define TINTMILL_BENCH_PACKET_TEXT_H_

#include <cstdint>

namespace tintmill {

// How far apart the colour codes of the text below are, in bytes of text
// between them: kNoCodes, the usual spacing of mail that uses colours, or
// dense codes, such as mail that colours every word.
inline constexpr int kNoCodes = 0;
inline constexpr int kUsualCodeSpacing = 40;
inline constexpr int kDenseCodeSpacing = 11;

// Mail-like text: words, blanks and line ends, with a colour code (now and
// then a bar that starts none) about every `code_spacing` bytes, or none
// with kNoCodes. The same bytes every time. Exits the program when it
// cannot be written.
void WritePacketText(const char* path, uint64_t size, int code_spacing);

// A type-2 packet of about `size` bytes: messages of 1-5 KB of the text
// above with codes, names and subjects with codes (some too many to fit),
// and node numbers whose bytes read as a colour code.
void WritePacketOfMessages(const char* path, uint64_t size);

}  // namespace tintmill

#endif  // TINTMILL_BENCH_PACKET_TEXT_H_
