#include "convert/convert_packet.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "convert/colour_code.h"
#include "convert/hand_off.h"
#include "convert/packet_layout.h"
#include "convert/progress.h"
#include "util/crc32.h"
#include "util/posix_io.h"
#include "util/termination.h"
#include "util/work_files.h"

namespace tintmill {
namespace {

constexpr char kStep[] = "ConvertPacket";
constexpr char kProcessing[] = "  Processing ";
constexpr char kPacketExtension[] = ".PKT";
constexpr char kDots[] = "...";
constexpr char kPercent[] = "%";
constexpr char kDone[] = "done!";
constexpr char kReadVerb[] = "read ";
constexpr char kWriteVerb[] = "write ";
constexpr size_t kPacketBaseLength = 8;
// The columns the running percentage takes at most, " 100 %"; "done!",
// written over it, takes fewer. On a narrow terminal the text before them
// is cut to leave them room, so that the row stays on one screen row.
constexpr int kFigureRoom = 6;
static_assert(sizeof(kDone) - 1 <= kFigureRoom);
constexpr int kDotsRoom = sizeof(kDots) - 1;

// The packet is read in blocks of this size, each with room in front for
// what the block before left over: the 1-2 bytes of a unit it cut short,
// the start of a message header it cut short, or the first bytes of a
// packet too short to tell whether it is one.
constexpr size_t kReadSize = 256 * 1024;
constexpr size_t kCarryRoom = kLongestMessageHeader;
static_assert(kCarryRoom >= kShortestPacket);
// The filter takes at most this much at a time, so that a window has room
// for the translation whenever it is not yet due to go out.
constexpr size_t kPieceSize = 64 * 1024;
// The output goes out in windows of at least this much, cut at a multiple
// of the alignment; the rest starts the next window. Large writes that
// start and end on whole pages cost the kernel much less per byte (here
// 64 KiB writes took a third longer when ragged).
constexpr size_t kWriteSize = 512 * 1024;
constexpr size_t kWriteAlignment = 64 * 1024;
// The room the filter's output of a piece needs, and a window below
// kWriteSize has for one more.
constexpr size_t kFilterRoom = TranslationRoom(kPieceSize + kCarryRoom);
constexpr size_t kWindowCapacity = kWriteSize + kFilterRoom;
// Blocks and windows in flight between two threads: one being filled, one
// being used up and one ready in between.
constexpr size_t kSlots = 3;
// A packet below this is over before threads would have started.
constexpr uint64_t kThreadsPayFrom = 2 * kReadSize;
// A packet below this is read whole before anything is written, and its
// translation is written over it in place: no file.out is made for it,
// nor is the packet deleted, where a run of many small packets spent
// much of its time in the file system making and removing files.
constexpr uint64_t kInPlaceBelow = kReadSize;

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
  // Whether a unit ran across a mark, which was then passed over.
  bool crossed() const { return crossed_; }

  // A unit starts at `position`. The caller stops at every mark that is
  // due, so a unit it has read can have run past the mark only when it
  // started one or two bytes before it.
  Status AtUnit(uint64_t position) {
    if (position < next_mark_) return Status::Ok();
    if (position > next_mark_) {
      // The unit before ran across the mark; the next mark is due instead,
      // and its number is no smaller.
      next_mark_ = MarkAfter(next_mark_, size_);
      crossed_ = true;
      return Status::Ok();
    }
    const uint64_t percent = PercentageAt(position, size_);
    Status s = console_.MoveToColumn(column_);
    if (!s.ok()) return s;
    console_.WriteNumber(static_cast<int64_t>(percent));
    console_.Write(kPercent);
    s = console_.MoveToColumn(column_);
    if (!s.ok()) return s;
    next_mark_ = FirstMarkAbove(percent, size_);
    return Status::Ok();
  }

 private:
  Console& console_;
  const int column_;
  const uint64_t size_;
  uint64_t next_mark_;
  bool crossed_ = false;
};

// A block of the packet, after room for the carry.
struct Block {
  void Allocate() { bytes.reset(new char[kCarryRoom + kReadSize]); }
  std::unique_ptr<char[]> bytes;
  size_t size = 0;
  bool end = false;  // Nothing follows; `size` may still be above 0.
  Status status;     // A failed read; the bytes before it are in the block.
  char* data() { return bytes.get() + kCarryRoom; }
};

// The first bytes of a packet, read before the conversion started, then
// the rest of it, if any: a read that failed there fails in its turn, once
// the bytes before it are taken, as it would have in the conversion.
class ReadAhead final : public SequentialFile {
 public:
  ReadAhead(std::string bytes, Status failure,
            std::unique_ptr<SequentialFile> rest)
      : bytes_(std::move(bytes)),
        failure_(std::move(failure)),
        rest_(std::move(rest)) {}

  Status Read(char* buf, size_t n, size_t* got) override {
    *got = 0;
    if (taken_ < bytes_.size()) {
      *got = std::min(n, bytes_.size() - taken_);
      std::memcpy(buf, bytes_.data() + taken_, *got);
      taken_ += *got;
      return Status::Ok();
    }
    if (!failure_.ok()) return failure_;
    return rest_ == nullptr ? Status::Ok() : rest_->Read(buf, n, got);
  }

 private:
  const std::string bytes_;
  const Status failure_;
  const std::unique_ptr<SequentialFile> rest_;
  size_t taken_ = 0;
};

// Reads `file`, of `size` bytes when it was opened, as far as one byte
// more; `*whole` when that was all of it. What a failed read leaves is
// the bytes before it and its status, for the conversion to meet where it
// would have.
std::unique_ptr<SequentialFile> ReadUpTo(std::unique_ptr<SequentialFile> file,
                                         size_t size, bool* whole) {
  *whole = false;
  const size_t limit = size + 1;
  std::string bytes(limit, '\0');
  Status s;
  size_t read = 0;
  while (read < limit) {
    size_t got = 0;
    s = file->Read(bytes.data() + read, limit - read, &got);
    if (!s.ok()) break;
    if (got == 0) {
      *whole = true;
      break;
    }
    read += got;
  }
  bytes.resize(read);
  if (*whole) file.reset();
  return std::make_unique<ReadAhead>(std::move(bytes), std::move(s),
                                     std::move(file));
}

// Reads the packet block by block, in the caller's thread or in a thread
// of its own that keeps ahead of the caller.
class Reader {
 public:
  // No `file`: the packet is not there and reads as empty. `failure` is
  // what a read that throws reports.
  Reader(SequentialFile* file, Status failure)
      : file_(file), failure_(std::move(failure)), ring_(kSlots) {
    blocks_[0].Allocate();
    broken_.end = true;
    broken_.status = failure_;
  }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  ~Reader() {
    if (thread_.joinable()) {
      ring_.Stop();
      thread_.join();
    }
  }

  // Reads ahead in a thread; false when none could be started, and the
  // caller's thread reads.
  bool StartThread() {
    try {
      for (size_t k = 1; k < kSlots; ++k) blocks_[k].Allocate();
      const EndingSignalsBlocked blocked;
      thread_ = std::thread([this] {
        try {
          Run();
        } catch (...) {
          ring_.Stop();
        }
      });
      return true;
    } catch (...) {
      return false;
    }
  }

  // The next block. After one that ends the packet or failed there are
  // no more.
  Block& Next() {
    if (!thread_.joinable()) {
      Fill(blocks_[0]);
      return blocks_[0];
    }
    if (taken_) {
      ring_.Release();
      ++next_;
    }
    taken_ = true;
    // The thread publishes every block up to the last one and stops
    // early only when its own thread fails.
    if (!ring_.WaitFull(next_)) return broken_;
    return blocks_[next_ % kSlots];
  }

 private:
  void Run() {
    for (uint64_t n = 0;; ++n) {
      if (!ring_.WaitFree(n)) return;
      Block& block = blocks_[n % kSlots];
      Fill(block);
      const bool last = block.end || !block.status.ok();
      ring_.Publish();
      if (last) return;
    }
  }

  // As much as one block holds, unless the packet ends or a read fails
  // first.
  void Fill(Block& block) {
    block.size = 0;
    block.end = file_ == nullptr;
    block.status = Status::Ok();
    try {
      while (!block.end && block.size < kReadSize) {
        size_t got = 0;
        Status s = file_->Read(block.data() + block.size,
                               kReadSize - block.size, &got);
        if (!s.ok()) {
          block.status = std::move(s);
          return;
        }
        block.end = got == 0;
        block.size += got;
      }
    } catch (...) {
      block.status = failure_;
    }
  }

  SequentialFile* const file_;
  const Status failure_;
  Block blocks_[kSlots];
  Block broken_;
  HandOff ring_;
  std::thread thread_;
  uint64_t next_ = 0;
  bool taken_ = false;
};

// A window of converted bytes on its way to the file.
struct Window {
  void Allocate() { bytes.reset(new char[kWindowCapacity]); }
  std::unique_ptr<char[]> bytes;
  size_t size = 0;
};

// Room set aside for the converted file: writes into room set aside cost
// the file system about a third less than writes that grow the file. The
// translation is never shorter than the packet, and a code every 40 bytes
// makes it a tenth longer, so room for the packet alone would leave that
// tenth to grow; text with a code every 11 bytes grows by a third, and
// the room grows with it, an eighth of the packet at a time, as the writes
// reach its end. The room stays past the end of the file (its length is
// only ever what was written) until the file goes with the scratch
// directory.
uint64_t SaturatingAdd(uint64_t a, uint64_t b) {
  return a <= std::numeric_limits<uint64_t>::max() - b
             ? a + b
             : std::numeric_limits<uint64_t>::max();
}

uint64_t RoomStep(uint64_t packet_size) { return packet_size / 8; }

// Writes the converted bytes in windows, in the caller's thread or in a
// thread of its own behind it, and keeps the figures of what it wrote.
class Writer {
 public:
  // Sets aside room for the translation of a packet of `packet_size`
  // bytes. `failure` is what a write that throws reports.
  Writer(WritableFile& out, uint64_t packet_size, Status failure)
      : out_(out), failure_(failure), thrown_(std::move(failure)),
        ring_(kSlots), room_step_(RoomStep(packet_size)) {
    windows_[0].Allocate();
    if (packet_size > 0) room_ = SaturatingAdd(packet_size, room_step_);
  }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;
  ~Writer() { Join(/*drain=*/false); }

  // Writes in a thread; false when none could be started, and the caller's
  // thread writes.
  bool StartThread() {
    try {
      for (size_t k = 1; k < kSlots; ++k) windows_[k].Allocate();
      filtered_.reset(new char[kFilterRoom]);
      const EndingSignalsBlocked blocked;
      thread_ = std::thread([this] {
        try {
          Run();
        } catch (...) {
          // Moved, since a copy could throw again.
          status_ = std::move(thrown_);
          ring_.Stop();
        }
      });
      return true;
    } catch (...) {
      filtered_.reset();
      return false;
    }
  }

  // The window being filled: its bytes, and the room after them, which is
  // at least kFilterRoom while size() is below kWriteSize.
  char* end() { return current().bytes.get() + current().size; }
  size_t size() { return current().size; }
  void Grow(char* new_end) {
    Window& w = current();
    w.size = static_cast<size_t>(new_end - w.bytes.get());
  }

  // Where the filter puts out a piece, with room for kFilterRoom bytes:
  // the window itself, or with a thread a buffer that PutFiltered copies
  // into it. The filter's stores (a word at a time, some over others, at
  // any offset) into a window whose lines the writer's core has read wait
  // for that core to give up each line: with the writer in a thread, the
  // filter took about twice as long on text with codes, unless it put its
  // output in a buffer of its own, from where memcpy, which stores whole
  // lines in order, took it on.
  char* FilterOutput() { return filtered_ ? filtered_.get() : end(); }
  void PutFiltered(char* filtered_end) {
    if (!filtered_) {
      Grow(filtered_end);
      return;
    }
    const size_t n = static_cast<size_t>(filtered_end - filtered_.get());
    std::memcpy(end(), filtered_.get(), n);
    current().size += n;
  }

  // Sends the window's whole multiples of the alignment to the file and
  // starts the next window with the rest.
  Status SendWhole() {
    Window& w = current();
    const size_t whole = w.size / kWriteAlignment * kWriteAlignment;
    if (!thread_.joinable()) {
      Status s = Write(w, whole);
      std::memmove(w.bytes.get(), w.bytes.get() + whole, w.size - whole);
      w.size -= whole;
      return s;
    }
    if (!ring_.WaitFree(filling_ + 1)) return Join(/*drain=*/false);
    Window& next = windows_[(filling_ + 1) % kSlots];
    next.size = w.size - whole;
    std::memcpy(next.bytes.get(), w.bytes.get() + whole, next.size);
    w.size = whole;
    ring_.Publish();
    ++filling_;
    return Status::Ok();
  }

  // Sends the rest and waits until everything is written.
  Status Finish(ConvertedPacket* converted) {
    Status s;
    if (!thread_.joinable()) {
      s = Write(current(), current().size);
    } else {
      ring_.Publish();
      s = Join(/*drain=*/true);
    }
    converted->size = size_;
    converted->crc32 = crc32_;
    converted->no_bar = !bar_;
    return s;
  }

  // Gives up the window being filled, waits for the windows sent before it
  // and tells how they went: a failed write of one of them came before
  // whatever made the caller give up, as it would have without a thread.
  Status Abandon() { return Join(/*drain=*/true); }

 private:
  Window& current() { return windows_[filling_ % kSlots]; }

  void Run() {
    SetFirstRoomAside();
    for (uint64_t n = 0;; ++n) {
      if (!ring_.WaitFull(n)) return;
      Window& w = windows_[n % kSlots];
      Status s = Write(w, w.size);
      if (!s.ok()) {
        status_ = std::move(s);
        ring_.Stop();
        return;
      }
      ring_.Release();
    }
  }

  void SetRoomAside(uint64_t room) {
    room_ = room;
    out_.Reserve(room_);
  }

  // The room for the whole translation is set aside before the first
  // write, and with a thread by that thread while the first window fills:
  // it took 0.2 to 0.4 ms, before the first read when the caller took it.
  void SetFirstRoomAside() {
    if (first_room_set_) return;
    first_room_set_ = true;
    if (room_ > 0) out_.Reserve(room_);
  }

  // Writes the first `n` bytes of a window and keeps their figures.
  Status Write(Window& w, size_t n) {
    SetFirstRoomAside();
    const std::string_view bytes(w.bytes.get(), n);
    if (size_ + n > room_ && room_ > 0) {
      SetRoomAside(
          std::max(size_ + n, SaturatingAdd(room_, room_step_)));
    }
    size_ += n;
    crc32_ = ExtendCrc32(crc32_, bytes);
    if (!bar_) bar_ = bytes.find('|') != std::string_view::npos;
    try {
      return out_.Append(bytes);
    } catch (...) {
      return failure_;
    }
  }

  // Ends the thread, if there is one, once it has written all it was sent
  // or, without `drain`, at once; and tells how its writes went.
  Status Join(bool drain) {
    if (thread_.joinable()) {
      if (drain) {
        ring_.Close();
      } else {
        ring_.Stop();
      }
      thread_.join();
    }
    return status_;
  }

  WritableFile& out_;
  const Status failure_;
  Status thrown_;
  Window windows_[kSlots];
  std::unique_ptr<char[]> filtered_;
  HandOff ring_;
  std::thread thread_;
  uint64_t filling_ = 0;
  Status status_;
  uint64_t size_ = 0;
  uint32_t crc32_ = 0;
  bool bar_ = false;
  // The room set aside for the file, and by how much it grows.
  const uint64_t room_step_;
  uint64_t room_ = 0;
  bool first_room_set_ = false;
};

// Puts out the converted packet unit by unit, drawing the percentage at
// the positions where units start.
class Output {
 public:
  Output(Writer& writer, Progress& progress)
      : writer_(writer), progress_(progress) {}

  // Copies `bytes` as they are, each byte a unit of its own.
  Status Copy(std::string_view bytes) {
    while (!bytes.empty()) {
      Status s = BeforeUnit();
      if (!s.ok()) return s;
      const size_t n = static_cast<size_t>(
          std::min<uint64_t>(std::min(bytes.size(), kPieceSize),
                             progress_.next_mark() - position_));
      char* end = writer_.end();
      std::memcpy(end, bytes.data(), n);
      writer_.Grow(end + n);
      bytes.remove_prefix(n);
      position_ += n;
    }
    return Status::Ok();
  }

  // Translates the units of `in` that start before `until` (at most
  // in.size()) as far as they are whole, or with `end_of_input` all of
  // them, a unit cut short by the end of `in` passing through as it is.
  // The bytes past `until` are only looked at: the filter goes faster
  // where it may read ahead. Sets `*read` to the bytes taken.
  Status Translate(std::string_view in, size_t until, bool end_of_input,
                   size_t* read) {
    size_t offset = 0;
    while (offset < until) {
      Status s = BeforeUnit();
      if (!s.ok()) return s;
      const std::string_view rest = in.substr(offset);
      const size_t stop = static_cast<size_t>(
          std::min<uint64_t>(std::min(until - offset, kPieceSize),
                             progress_.next_mark() - position_));
      char* end = nullptr;
      const size_t n = TranslateUnitsTo(rest, stop, end_of_input,
                                        writer_.FilterOutput(), &end);
      writer_.PutFiltered(end);
      offset += n;
      position_ += n;
      // Short of the stop: the unit there needs bytes `in` does not hold.
      if (n < stop) break;
    }
    *read = offset;
    return Status::Ok();
  }

  // A To, From or Subject with room for `room` bytes with its NUL: its
  // translation when that still fits, else the string as it is, never a
  // part of it; then the NUL.
  Status HeaderString(std::string_view string, size_t room) {
    char translation[TranslationRoom(kSubjectRoom)];
    char* end = nullptr;
    TranslateUnitsTo(string, string.size(), /*end_of_input=*/true, translation,
                     &end);
    Status s;
    if (static_cast<size_t>(end - translation) < room) {
      size_t read = 0;
      s = Translate(string, string.size(), /*end_of_input=*/true, &read);
    } else {
      s = Copy(string);
    }
    if (!s.ok()) return s;
    return Copy(std::string_view("", 1));
  }

 private:
  // A unit starts at `position_`: the percentage, and room in the window
  // for what the unit and those after it in one piece give.
  Status BeforeUnit() {
    Status s = progress_.AtUnit(position_);
    if (!s.ok()) return s;
    if (writer_.size() >= kWriteSize) return writer_.SendWhole();
    return Status::Ok();
  }

  Writer& writer_;
  Progress& progress_;
  // The 1-based position of the first byte not yet put out.
  uint64_t position_ = 1;
};

// Where the conversion stands in the layout of the packet.
enum class Place {
  kStart,    // At the first byte: whether the file is a packet is open.
  kMessage,  // At a packed message, or at the word that ends the packet.
  kText,     // Inside the text of a message.
  kAsText,   // From here to the end of the file, every byte is text.
};

// Puts out what it can of `data`, from `*offset` on, and moves `*offset`
// past it. What is left (the first bytes of the file, the start of a
// message header or of a unit) needs the bytes that follow; `all` says
// there are none, and then nothing is left.
//
// A packet's header, the binary fields of each message and its date are
// kept as they are; To, From and Subject are translated each on its own,
// as far as each still fits its room; a text is translated up to and
// including its NUL. From a message on whose bytes do not follow the
// layout, and after the word that ends the packet, everything is
// translated as text, as is a file that is no packet. A text that the file
// ends in is translated to the end: its header, which went out already,
// stays as read.
Status ConvertSome(Output& out, std::string_view data, bool all, Place* place,
                   size_t* offset) {
  while (*offset < data.size()) {
    const std::string_view rest = data.substr(*offset);
    switch (*place) {
      case Place::kStart: {
        if (rest.size() < kShortestPacket && !all) return Status::Ok();
        if (!IsPacketStart(rest)) {
          *place = Place::kAsText;
          break;
        }
        Status s = out.Copy(rest.substr(0, kPacketHeaderSize));
        if (!s.ok()) return s;
        *offset += kPacketHeaderSize;
        *place = Place::kMessage;
        break;
      }
      case Place::kMessage: {
        MessageHeader header;
        Status s;
        switch (ReadMessageStart(rest, all, &header)) {
          case MessageStart::kIncomplete:
            return Status::Ok();
          case MessageStart::kOffLayout:
            *place = Place::kAsText;
            break;
          case MessageStart::kPacketEnd:
            s = out.Copy(rest.substr(0, kPacketEndSize));
            if (!s.ok()) return s;
            *offset += kPacketEndSize;
            *place = Place::kAsText;
            break;
          case MessageStart::kMessage:
            s = out.Copy(rest.substr(0, header.fixed_size));
            if (s.ok()) s = out.HeaderString(header.to, kNameRoom);
            if (s.ok()) s = out.HeaderString(header.from, kNameRoom);
            if (s.ok()) s = out.HeaderString(header.subject, kSubjectRoom);
            if (!s.ok()) return s;
            *offset += header.size;
            *place = Place::kText;
            break;
        }
        break;
      }
      case Place::kText: {
        // No unit runs past a NUL, which is never a digit, so the text up to
        // its NUL is whole units, and the bytes after it are only read.
        const void* nul = std::memchr(rest.data(), '\0', rest.size());
        const bool ends = nul != nullptr;
        const size_t text =
            ends ? static_cast<const char*>(nul) - rest.data() + 1
                 : rest.size();
        size_t read = 0;
        Status s =
            out.Translate(rest, text, /*end_of_input=*/ends || all, &read);
        if (!s.ok()) return s;
        *offset += read;
        if (read < text) return Status::Ok();
        if (ends) *place = Place::kMessage;
        break;
      }
      case Place::kAsText: {
        size_t read = 0;
        Status s =
            out.Translate(rest, rest.size(), /*end_of_input=*/all, &read);
        if (!s.ok()) return s;
        *offset += read;
        return Status::Ok();
      }
    }
  }
  return Status::Ok();
}

// Streams the packet through the conversion, block by block; what a block
// leaves over goes in front of the next.
Status Filter(Reader& reader, Writer& writer, Progress& progress) {
  Output out(writer, progress);
  Place place = Place::kStart;
  char carry[kCarryRoom];
  size_t carry_size = 0;
  for (;;) {
    Block& block = reader.Next();
    // A failed block may have no bytes, not even room for the carry.
    if (block.size == 0 && !block.status.ok()) return block.status;
    char* start = block.data() - carry_size;
    std::memcpy(start, carry, carry_size);
    const std::string_view data(start, carry_size + block.size);
    size_t offset = 0;
    Status s = ConvertSome(out, data, /*all=*/block.end, &place, &offset);
    if (!s.ok()) return s;
    carry_size = data.size() - offset;
    std::memcpy(carry, data.data() + offset, carry_size);
    if (!block.status.ok()) return block.status;
    if (block.end) break;
  }
  return Status::Ok();
}


// Which of the reading, the filter and the writing get threads of their
// own.
struct Threads {
  bool reader = false;
  bool writer = false;
};

Threads ChooseThreads(ConvertThreads choice, uint64_t size) {
  switch (choice) {
    case ConvertThreads::kNone:
      return {};
    case ConvertThreads::kAll:
      return {true, true};
    case ConvertThreads::kAsItPays:
      break;
  }
  if (size < kThreadsPayFrom) return {};
  // Measured with 256 MiB: on one core threads only take turns, and the
  // conversion took half as long again as without; on two, a writer beside
  // the filter made it 0.6 times as long, and a reader too as long as
  // none.
  const int cores = UsableCores();
  return {cores >= 3, cores >= 2};
}

// The start of a packet's line, kept on one row of a narrow terminal;
// returns the column of its percentage.
int WriteProcessing(Console& console, const std::string& packet_name) {
  console.WriteOnOneRow(kProcessing +
                            packet_name.substr(0, kPacketBaseLength) +
                            kPacketExtension,
                        kDotsRoom + kFigureRoom);
  console.SetColour(kBrightWhite);
  console.WriteOnOneRow(kDots, kFigureRoom);
  return console.CursorColumn();
}

void WriteProcessed(Console& console) {
  console.SetColour(kLightBlue);
  console.WriteLine(kDone);
}

Status Convert(Env& env, Console& console, const std::string& packet_name,
               ConvertThreads choice, ConvertedPacket* converted) {
  const std::string packet = kScratchPrefix + packet_name;
  const int progress_column = WriteProcessing(console, packet_name);

  // A small packet, the usual one, is read and written over through one
  // open of it where the Env can.
  std::unique_ptr<SequentialFile> in;
  std::unique_ptr<WritableFile> out;
  bool in_place = false;
  std::string bytes;
  Status s = env.ReadToRewrite(packet, kInPlaceBelow, &bytes, &out, &in_place);
  if (!s.ok()) return s;
  uint64_t size = bytes.size();
  if (in_place) {
    in = std::make_unique<ReadAhead>(std::move(bytes), Status::Ok(), nullptr);
  }
  // A listed packet that is not there converts as an empty one.
  if (!in_place) s = env.NewSequentialFile(packet, &in, &size);
  const bool missing = s.kind() == ErrorKind::kFileNotFound;
  if (!s.ok() && !missing) return s;
  if (!in_place && !missing && size < kInPlaceBelow) {
    bool whole = false;
    in = ReadUpTo(std::move(in), static_cast<size_t>(size), &whole);
    if (whole) s = env.RewriteFile(packet, &out, &in_place);
    if (!s.ok()) return s;
  }
  const std::string out_name = in_place ? packet : kConvertedFile;
  // Created empty, so nothing of an interrupted run's file stays in it.
  if (!in_place) s = env.NewWritableFile(kConvertedFile, &out);
  if (!s.ok()) return s;

  *converted = ConvertedPacket();
  converted->original_size = size;
  {
    const Threads threads = ChooseThreads(choice, size);
    Reader reader(in.get(), Status::Error(ErrorKind::kOutOfMemory,
                                          kReadVerb + packet));
    // A packet written over has its room already, all but the tenth or
    // so that its codes add.
    Writer writer(*out, in_place ? 0 : size,
                  Status::Error(ErrorKind::kOutOfMemory,
                                kWriteVerb + out_name));
    if (threads.reader) reader.StartThread();
    if (threads.writer) writer.StartThread();
    Progress progress(console, progress_column, size);
    s = Filter(reader, writer, progress);
    Status written = s.ok() ? writer.Finish(converted) : writer.Abandon();
    if (!written.ok()) s = std::move(written);
    converted->marks_at_units = !progress.crossed();
  }
  if (!s.ok()) return s;
  // Every byte is copied or translated, and only a code changes length, the
  // same for each, so the lengths count the codes: nothing in the filter's
  // loop needs to.
  converted->codes = (converted->size - converted->original_size) /
                     (kAnsiSequenceLength - kColourCodeLength);
  WriteProcessed(console);

  // Nothing in the scratch directory is needed after a crash (the bundle's
  // backup holds the mail, and the next start throws the scratch away), so
  // nothing is forced to the disk, a packet half written over loses
  // nothing, and nor does a crash between the delete and the rename. The
  // converted file takes the packet's name once the packet is gone: a
  // rename over an existing file would make the file system write the new
  // file out first. Freeing the packet's pages and
  // blocks may go on beside the repack: it took a fifth as long as the
  // conversion itself on two cores, for one just unpacked and not yet
  // written out. The name it takes is the one
  // listed, which the built-in interpreter's "dir /b" gives as stored, so
  // the case of its letters stays.
  s = out->Close();
  if (!s.ok() || in_place) return s;
  in.reset();
  if (!missing) {
    s = env.DeleteFileAside(packet);
    if (!s.ok()) return s;
  }
  return env.RenameFile(kConvertedFile, packet);
}

}  // namespace

Status ShowPacketLeftAsItIs(Console& console, const std::string& packet_name,
                            uint64_t size) {
  Progress progress(console, WriteProcessing(console, packet_name), size);
  // Every byte starts a unit, and only the marks draw anything.
  while (progress.next_mark() != kNoMark) {
    Status s = progress.AtUnit(progress.next_mark());
    if (!s.ok()) return s.In(kStep);
  }
  WriteProcessed(console);
  return Status::Ok();
}

Status ConvertPacket(Env& env, Console& console,
                     const std::string& packet_name,
                     ConvertedPacket* converted, ConvertThreads threads) {
  return Convert(env, console, packet_name, threads, converted).In(kStep);
}

}  // namespace tintmill
