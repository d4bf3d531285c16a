#include "convert/convert_packet.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string_view>

#include "convert/colour_code.h"
#include "scripts/work_files.h"
#include "util/crc32.h"

namespace tintmill {
namespace {

constexpr char kStep[] = "ConvertPacket";
constexpr char kProcessing[] = "  Processing ";
constexpr char kPacketExtension[] = ".PKT";
constexpr char kDots[] = "...";
constexpr char kPercent[] = "%";
constexpr char kDone[] = "done!";
constexpr size_t kPacketBaseLength = 8;

// Large enough that reading and writing cost little per byte, small enough
// that a conversion stays in a few hundred KiB whatever the packet's size.
constexpr size_t kBlockSize = 64 * 1024;
// A unit cut short at the end of a block moves to the front of the next.
constexpr size_t kCarryRoom = 2;
// The output goes out in whole blocks, and only once there are two, so
// that every write is aligned and large enough to bypass the file layer's
// own buffer.
constexpr size_t kWriteThreshold = 2 * kBlockSize;

// The percentage shows at every position that is a multiple of this at
// which a unit starts.
constexpr uint64_t kMarkSpacing = 100;
constexpr uint64_t kPercentScale = 100;
constexpr uint64_t kNoMark = std::numeric_limits<uint64_t>::max();

// The running percentage. The screen changes only where the number does,
// so the marks in between, which would redraw the same text in the same
// place, are passed over: `next_mark` is the first mark at which the
// number differs from the one shown.
class Progress {
 public:
  Progress(Console& console, int column, uint64_t size)
      : console_(console), column_(column), size_(size) {
    next_mark_ = kMarkSpacing <= size_ ? kMarkSpacing : kNoMark;
  }

  uint64_t next_mark() const { return next_mark_; }

  // A unit starts at `position`. The caller stops at every mark that is
  // due, so a unit it has read can have run past the mark only when it
  // started one or two bytes before it.
  Status AtUnit(uint64_t position) {
    if (position < next_mark_) return Status::Ok();
    if (position > next_mark_) {
      // The unit before ran across the mark; the next mark is due instead,
      // and its number is no smaller.
      SetNextMark(next_mark_ + kMarkSpacing);
      return Status::Ok();
    }
    const uint64_t percent = Percent(position);
    Status s = console_.MoveToColumn(column_);
    if (!s.ok()) return s;
    console_.WriteNumber(static_cast<int64_t>(percent));
    console_.Write(kPercent);
    s = console_.MoveToColumn(column_);
    if (!s.ok()) return s;
    // The first mark whose number is above this one: position * 100 must
    // reach (percent + 1) * size.
    const unsigned __int128 reach =
        static_cast<unsigned __int128>(percent + 1) * size_;
    const unsigned __int128 position_needed =
        (reach + kPercentScale - 1) / kPercentScale;
    const unsigned __int128 mark =
        (position_needed + kMarkSpacing - 1) / kMarkSpacing * kMarkSpacing;
    SetNextMark(mark > size_ ? kNoMark
                             : std::max(static_cast<uint64_t>(mark),
                                        position + kMarkSpacing));
    return Status::Ok();
  }

 private:
  uint64_t Percent(uint64_t position) const {
    return static_cast<uint64_t>(static_cast<unsigned __int128>(position) *
                                 kPercentScale / size_);
  }
  void SetNextMark(uint64_t mark) {
    next_mark_ = mark <= size_ ? mark : kNoMark;
  }

  Console& console_;
  const int column_;
  const uint64_t size_;
  uint64_t next_mark_;
};

// Opens the packet for reading, first creating it empty when it is not
// there, so that a listed name without a file converts as an empty packet.
Status OpenPacket(Env& env, const std::string& name,
                  std::unique_ptr<SequentialFile>* file, uint64_t* size) {
  Status s = env.NewSequentialFile(name, file, size);
  if (s.kind() != ErrorKind::kFileNotFound) return s;
  std::unique_ptr<WritableFile> created;
  s = env.NewWritableFile(name, &created);
  if (s.ok()) s = created->Close();
  if (!s.ok()) return s;
  return env.NewSequentialFile(name, file, size);
}

// Writes converted bytes and keeps the sums the repack is checked by.
Status Emit(WritableFile& out, std::string_view bytes,
            ConvertedPacket* converted) {
  converted->size += bytes.size();
  converted->crc32 = ExtendCrc32(converted->crc32, bytes);
  return out.Append(bytes);
}

// Streams the packet through the filter into `out`, drawing the percentage
// at the positions where a unit starts.
Status ConvertStream(SequentialFile& in, WritableFile& out,
                     Progress& progress, ConvertedPacket* converted) {
  std::unique_ptr<char[]> block(new char[kCarryRoom + kBlockSize]);
  // Room for one block's output and what waits to be written.
  ColourCodeTranslator translator(kCarryRoom + kWriteThreshold);
  // The 1-based position of block[0] in the packet.
  uint64_t block_position = 1;
  size_t carry = 0;
  for (;;) {
    size_t got = 0;
    Status s = in.Read(block.get() + carry, kBlockSize, &got);
    if (!s.ok()) return s;
    if (got == 0) break;
    const std::string_view data(block.get(), carry + got);
    size_t offset = 0;
    for (;;) {
      const uint64_t position = block_position + offset;
      s = progress.AtUnit(position);
      if (!s.ok()) return s;
      const std::string_view rest = data.substr(offset);
      const uint64_t to_mark = progress.next_mark() - position;
      const size_t stop =
          static_cast<size_t>(std::min<uint64_t>(rest.size(), to_mark));
      const size_t read = translator.TranslateUnits(rest, stop);
      offset += read;
      // Short of the stop: the unit there needs the next block.
      if (read < stop || offset == data.size()) break;
    }
    // Whole blocks only: this host writes aligned blocks back to the disk
    // much faster than ragged ones.
    if (translator.output().size() >= kWriteThreshold) {
      const size_t whole = translator.output().size() / kBlockSize * kBlockSize;
      s = Emit(out, translator.output().substr(0, whole), converted);
      if (!s.ok()) return s;
      translator.ConsumeOutput(whole);
    }
    carry = data.size() - offset;
    std::memmove(block.get(), block.get() + offset, carry);
    block_position += offset;
  }
  // The input may end inside a unit, whose start the loop has shown
  // already if it is due: the unit passes through as it is.
  translator.TranslateEnd(std::string_view(block.get(), carry));
  return Emit(out, translator.output(), converted);
}

Status Convert(Env& env, Console& console, const std::string& packet_name,
               ConvertedPacket* converted) {
  const std::string packet = kScratchPrefix + packet_name;
  console.Write(kProcessing + packet_name.substr(0, kPacketBaseLength) +
                kPacketExtension);
  console.SetColour(kBrightWhite);
  console.Write(kDots);
  const int progress_column = console.CursorColumn();

  std::unique_ptr<SequentialFile> in;
  uint64_t size = 0;
  Status s = OpenPacket(env, packet, &in, &size);
  if (!s.ok()) return s;
  std::unique_ptr<WritableFile> out;
  // Created empty, so nothing of an interrupted run's file stays in it.
  s = env.NewWritableFile(kConvertedFile, &out);
  if (!s.ok()) return s;

  *converted = ConvertedPacket();
  converted->original_size = size;
  Progress progress(console, progress_column, size);
  s = ConvertStream(*in, *out, progress, converted);
  if (!s.ok()) return s;
  console.SetColour(kLightBlue);
  console.WriteLine(kDone);

  s = out->Sync();
  if (!s.ok()) return s;
  s = out->Close();
  if (!s.ok()) return s;
  in.reset();
  // The converted file goes over the packet in one rename, which replaces
  // it atomically: deleting the packet first would leave a moment in which
  // a crash loses it, with only "file.out" under another name left behind.
  return env.RenameFile(kConvertedFile, packet);
}

}  // namespace

Status ConvertPacket(Env& env, Console& console,
                     const std::string& packet_name,
                     ConvertedPacket* converted) {
  return Convert(env, console, packet_name, converted).In(kStep);
}

}  // namespace tintmill
