#include "zip/member_deflater.h"

#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <thread>
#include <utility>
#include <vector>

#include "util/posix_io.h"
#include "util/termination.h"

namespace tintmill {
namespace {

constexpr int kDeflateLevel = 6;
constexpr int kRawDeflateWindowBits = -15;
// libzip's own choice (MAX_MEM_LEVEL), so that a member deflated on one
// thread comes out byte for byte as libzip made it.
constexpr int kDeflateMemLevel = 9;
// Deflate looks back this far; a block primed with it compresses as well as
// it would have in one stream.
constexpr size_t kDictionarySize = 32 * 1024;
// What a worker costs: zlib's state at memory level 9 (about 390 KiB), its
// input (a block and the dictionary before it) and the output of two
// blocks in flight.
constexpr size_t kWorkerMemory =
    400 * 1024 + kDictionarySize + kDeflateBlockSize +
    2 * (kDeflateBlockSize + kDeflateBlockSize / 512);
constexpr size_t kDeflateMemoryBudget = 6 << 20;
constexpr size_t kSlotsPerWorker = 2;

// A raw deflate stream at level 6, ended when it goes.
class RawDeflate {
 public:
  RawDeflate() = default;
  RawDeflate(const RawDeflate&) = delete;
  RawDeflate& operator=(const RawDeflate&) = delete;
  ~RawDeflate() {
    if (ready_) deflateEnd(&strm_);
  }

  // Starts a new stream; zlib's code.
  int Reset() {
    if (ready_) return deflateReset(&strm_);
    strm_ = z_stream{};
    const int ret =
        deflateInit2(&strm_, kDeflateLevel, Z_DEFLATED, kRawDeflateWindowBits,
                     kDeflateMemLevel, Z_DEFAULT_STRATEGY);
    ready_ = ret == Z_OK;
    return ret;
  }
  z_stream* get() { return &strm_; }

 private:
  z_stream strm_{};
  bool ready_ = false;
};

DeflateFailure FailureOf(int zlib_code) {
  return zlib_code == Z_MEM_ERROR ? DeflateFailure::kOutOfMemory
                                  : DeflateFailure::kDeflate;
}

// Feeds `n` bytes to the stream and puts what comes out into `piece`,
// growing it as needed (which can throw std::bad_alloc). Blocks and chunks
// here are far below zlib's 4 GiB counters.
DeflateFailure DeflateInto(z_stream* strm, const unsigned char* in, size_t n,
                           int flush, DeflatedPiece* piece) {
  strm->next_in = const_cast<Bytef*>(in);
  strm->avail_in = static_cast<uInt>(n);
  const size_t bound = deflateBound(strm, static_cast<uLong>(n)) + 16;
  piece->bytes.Reserve(bound);
  piece->size = 0;
  for (;;) {
    if (piece->size == piece->bytes.capacity()) {
      piece->bytes.Reserve(2 * piece->size, piece->size);
    }
    strm->next_out = piece->bytes.data() + piece->size;
    strm->avail_out = static_cast<uInt>(piece->bytes.capacity() - piece->size);
    const int ret = deflate(strm, flush);
    piece->size = piece->bytes.capacity() - strm->avail_out;
    if (ret == Z_STREAM_END) return DeflateFailure::kNone;
    if (ret != Z_OK && ret != Z_BUF_ERROR) return FailureOf(ret);
    // Short of the end, output room left over means zlib took all the input
    // and flushed as far as it was asked to.
    if (flush != Z_FINISH && strm->avail_in == 0 && strm->avail_out != 0) {
      return DeflateFailure::kNone;
    }
  }
}

uint32_t Crc32(const unsigned char* data, size_t n) {
  return static_cast<uint32_t>(crc32(0, data, static_cast<uInt>(n)));
}

// Each member one deflate stream, made in the calling thread as it is
// asked for; each member opened when it is started.
class SerialDeflater final : public MemberDeflater {
 public:
  explicit SerialDeflater(MemberOpener opener) : opener_(std::move(opener)) {}

  int Start(size_t member, DeflateInput* input, time_t* mtime) override {
    Done(member_);
    member_ = member;
    offset_ = 0;
    finished_ = false;
    int err = 0;
    try {
      err = opener_(member, &file_);
    } catch (...) {
      err = ENOMEM;
    }
    if (err != 0) {
      file_ = OpenedMember();
      finished_ = true;
      return err;
    }
    input_.fd = file_.fd.get();
    input_.size = file_.size;
    input_.deflate = file_.size >= kSmallestDeflated;
    *input = input_;
    *mtime = file_.mtime;
    return 0;
  }

  Next NextPiece(size_t member, DeflatedPiece* piece,
                 DeflateError* error) override {
    *error = DeflateError{};
    if (member != member_ || !input_.deflate || finished_) return Next::kEnd;
    try {
      return Step(piece, error);
    } catch (const std::bad_alloc&) {
      error->failure = DeflateFailure::kOutOfMemory;
    } catch (...) {
      error->failure = DeflateFailure::kDeflate;
    }
    finished_ = true;
    return Next::kFailed;
  }

  void Drop(size_t member) override {
    if (member == member_) finished_ = true;
  }

  void Done(size_t member) override {
    if (member != member_) return;
    file_ = OpenedMember();
    input_ = DeflateInput();
    finished_ = true;
  }

 private:
  Next Step(DeflatedPiece* piece, DeflateError* error) {
    if (offset_ == 0) {
      const int ret = stream_.Reset();
      if (ret != Z_OK) {
        error->failure = FailureOf(ret);
        finished_ = true;
        return Next::kFailed;
      }
    }
    in_.Reserve(kDeflateBlockSize);
    const size_t n = static_cast<size_t>(
        std::min<uint64_t>(kDeflateBlockSize, input_.size - offset_));
    *error = ReadInput(input_, in_.data(), n, offset_);
    if (error->failure == DeflateFailure::kNone) {
      const bool last = offset_ + n == input_.size;
      error->failure = DeflateInto(stream_.get(), in_.data(), n,
                                   last ? Z_FINISH : Z_NO_FLUSH, piece);
      piece->input_length = n;
      piece->crc = Crc32(in_.data(), n);
      offset_ += n;
      finished_ = last;
    }
    if (error->failure != DeflateFailure::kNone) {
      finished_ = true;
      return Next::kFailed;
    }
    return Next::kPiece;
  }

  MemberOpener opener_;
  OpenedMember file_;
  DeflateInput input_;
  RawDeflate stream_;
  ByteBuffer in_;
  size_t member_ = std::numeric_limits<size_t>::max();
  uint64_t offset_ = 0;
  bool finished_ = true;
};

// The block size that gives each of `threads` threads a share of the
// bytes to deflate: kDeflateBlockSize when there are enough, smaller (a
// multiple of 4 KiB) down to kSmallestDeflateBlock when not.
size_t BlockSize(const DeflatePlan& plan, int threads) {
  constexpr uint64_t kPage = 4096;
  const uint64_t share =
      (plan.bytes / static_cast<uint64_t>(std::max(threads, 1)) + kPage - 1) /
      kPage * kPage;
  return static_cast<size_t>(
      std::clamp<uint64_t>(share, kSmallestDeflateBlock, kDeflateBlockSize));
}

// Members, and large members in blocks, deflated ahead on worker threads.
// A block is primed with the 32 KiB before it and ends with a sync flush,
// so that the blocks of a member joined are one deflate stream; only the
// last one ends the stream. The blocks are planned as the workers come to
// them, in archive order, each member opened when its turn to be planned
// comes, and never more of them open at a time than one more than there
// are slots. Results wait in a ring of slots, at most two a worker, for the
// consumer to take them in order.
class ParallelDeflater final : public MemberDeflater {
 public:
  ParallelDeflater(MemberOpener opener, size_t count, const DeflatePlan& plan,
                   int threads)
      : opener_(std::move(opener)),
        count_(count),
        block_target_(BlockSize(plan, threads)),
        slots_(static_cast<size_t>(threads) * kSlotsPerWorker),
        members_(slots_.size() + 1) {
    // Last, so that nothing can throw once a thread runs. A thread that
    // cannot be had is done without.
    try {
      workers_.reserve(static_cast<size_t>(threads));
      for (int i = 0; i < threads; ++i) {
        const EndingSignalsBlocked blocked;
        workers_.emplace_back([this] { Work(); });
      }
    } catch (...) {
    }
  }

  ~ParallelDeflater() override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    work_cv_.notify_all();
    for (std::thread& worker : workers_) worker.join();
  }

  bool started() const { return !workers_.empty(); }

  int Start(size_t member, DeflateInput* input, time_t* mtime) override {
    std::unique_lock<std::mutex> lock(mu_);
    if (member < base_ || member >= count_) return EINVAL;
    // Whatever came before is done with.
    if (member > base_) Finish(lock, member - 1);
    while (opened_ <= member) {
      OpenNext();
      if (opened_ <= member) Finish(lock, opened_ - 1);
    }
    work_cv_.notify_all();
    const Member& m = At(member);
    if (m.err != 0) return m.err;
    *input = m.input;
    *mtime = m.file.mtime;
    return 0;
  }

  Next NextPiece(size_t member, DeflatedPiece* piece,
                 DeflateError* error) override {
    *error = DeflateError{};
    std::unique_lock<std::mutex> lock(mu_);
    if (member < base_ || member >= opened_) return Next::kEnd;
    const Member& m = At(member);
    if (consumed_ >= m.first_task + m.tasks) return Next::kEnd;
    Take(lock, piece, error);
    return error->failure == DeflateFailure::kNone ? Next::kPiece
                                                   : Next::kFailed;
  }

  void Drop(size_t member) override {
    std::unique_lock<std::mutex> lock(mu_);
    if (member < base_ || member >= opened_) return;
    Discard(lock, member);
  }

  void Done(size_t member) override {
    std::unique_lock<std::mutex> lock(mu_);
    Finish(lock, member);
  }

 private:
  struct Task {
    size_t member = 0;
    uint64_t offset = 0;
    size_t length = 0;
    DeflateInput input;
  };
  struct Slot {
    Task task;
    DeflatedPiece piece;
    DeflateError error;
    bool ready = false;
  };
  // An opened member, from its opening until it is done with.
  struct Member {
    OpenedMember file;
    DeflateInput input;
    int err = 0;
    size_t first_task = 0;  // its blocks are the tasks from here on
    size_t tasks = 0;
    uint64_t block = 0;
    bool dropped = false;
  };

  Member& At(size_t member) { return members_[member % members_.size()]; }

  // Opens the next member and makes it the one whose blocks are planned.
  // Called with mu_ held, the member's place in the ring free.
  void OpenNext() {
    Member& m = At(opened_);
    m = Member();
    try {
      m.err = opener_(opened_, &m.file);
    } catch (...) {
      m.err = ENOMEM;
    }
    if (m.err != 0) {
      m.file = OpenedMember();
    } else {
      m.input.fd = m.file.fd.get();
      m.input.size = m.file.size;
      m.input.deflate = m.file.size >= kSmallestDeflated;
    }
    if (m.input.deflate) {
      // The member in blocks of one size, none much shorter than the rest,
      // so that no thread waits on a long block while another has a stub.
      const uint64_t size = m.input.size;
      const uint64_t blocks = (size + block_target_ - 1) / block_target_;
      m.block = blocks <= 1 ? block_target_ : (size + blocks - 1) / blocks;
      m.tasks = static_cast<size_t>((size + m.block - 1) / m.block);
    }
    m.first_task = planned_;
    ++opened_;
  }

  // Whether every block of every member is planned.
  bool AllPlanned() {
    if (opened_ < count_) return false;
    if (opened_ == 0) return true;
    const Member& last = At(opened_ - 1);
    return planned_ == last.first_task + last.tasks;
  }

  // Plans the next block into its slot, opening members as far as the
  // ring lets; false when there is none to plan now. Called with mu_ held.
  bool PlanOne() {
    if (planned_ >= consumed_ + slots_.size()) return false;
    for (;;) {
      if (opened_ > 0) {
        const Member& m = At(opened_ - 1);
        if (planned_ < m.first_task + m.tasks) {
          const uint64_t offset = (planned_ - m.first_task) * m.block;
          Task& task = slots_[planned_ % slots_.size()].task;
          task.member = opened_ - 1;
          task.offset = offset;
          task.length = static_cast<size_t>(
              std::min<uint64_t>(m.block, m.input.size - offset));
          task.input = m.input;
          ++planned_;
          return true;
        }
      }
      if (opened_ == count_ || opened_ - base_ >= members_.size()) {
        return false;
      }
      OpenNext();
    }
  }

  // Waits for the next result in order and hands it over, or throws it
  // away when `piece` is null. The piece's old buffer goes to the slot, so
  // buffers are reused rather than made anew.
  void Take(std::unique_lock<std::mutex>& lock, DeflatedPiece* piece,
            DeflateError* error) {
    if (consumed_ == planned_ && PlanOne()) work_cv_.notify_all();
    Slot& slot = slots_[consumed_ % slots_.size()];
    done_cv_.wait(lock, [&slot] { return slot.ready; });
    if (piece != nullptr) {
      piece->bytes.swap(slot.piece.bytes);
      piece->size = slot.piece.size;
      piece->input_length = slot.piece.input_length;
      piece->crc = slot.piece.crc;
      *error = slot.error;
    }
    slot.ready = false;
    ++consumed_;
    work_cv_.notify_one();
  }

  // No more of `member` is wanted: what is planned of it is thrown away,
  // and the rest is never planned.
  void Discard(std::unique_lock<std::mutex>& lock, size_t member) {
    Member& m = At(member);
    m.dropped = true;
    if (member == opened_ - 1) m.tasks = planned_ - m.first_task;
    while (consumed_ < m.first_task + m.tasks) Take(lock, nullptr, nullptr);
  }

  // Every member up to `member` is done with, and its descriptor closed.
  void Finish(std::unique_lock<std::mutex>& lock, size_t member) {
    for (; base_ <= member && base_ < opened_; ++base_) {
      Discard(lock, base_);
      At(base_) = Member();
    }
    work_cv_.notify_all();
  }

  void Work() noexcept {
    RawDeflate stream;
    ByteBuffer in;
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      while (!stop_ && next_ == planned_ && !PlanOne()) {
        if (AllPlanned()) return;
        work_cv_.wait(lock);
      }
      if (stop_) return;
      const size_t t = next_++;
      Slot& slot = slots_[t % slots_.size()];
      const Task task = slot.task;
      const bool dropped = At(task.member).dropped;
      lock.unlock();
      slot.error = DeflateError{};
      slot.piece.size = 0;
      slot.piece.input_length = task.length;
      slot.piece.crc = 0;
      if (!dropped) RunTask(task, &stream, &in, &slot);
      lock.lock();
      slot.ready = true;
      done_cv_.notify_one();
    }
  }

  void RunTask(const Task& task, RawDeflate* stream, ByteBuffer* in,
               Slot* slot) noexcept {
    try {
      const DeflateInput& input = task.input;
      const size_t dictionary =
          static_cast<size_t>(std::min<uint64_t>(kDictionarySize, task.offset));
      in->Reserve(kDictionarySize + kDeflateBlockSize);
      slot->error = ReadInput(input, in->data(), dictionary + task.length,
                              task.offset - dictionary);
      if (slot->error.failure != DeflateFailure::kNone) return;
      int ret = stream->Reset();
      if (ret == Z_OK && dictionary > 0) {
        ret = deflateSetDictionary(stream->get(), in->data(),
                                   static_cast<uInt>(dictionary));
      }
      if (ret != Z_OK) {
        slot->error.failure = FailureOf(ret);
        return;
      }
      const bool last = task.offset + task.length == input.size;
      const unsigned char* data = in->data() + dictionary;
      slot->error.failure =
          DeflateInto(stream->get(), data, task.length,
                      last ? Z_FINISH : Z_SYNC_FLUSH, &slot->piece);
      slot->piece.crc = Crc32(data, task.length);
    } catch (const std::bad_alloc&) {
      slot->error.failure = DeflateFailure::kOutOfMemory;
    } catch (...) {
      slot->error.failure = DeflateFailure::kDeflate;
    }
  }

  const MemberOpener opener_;
  const size_t count_;
  const size_t block_target_;
  std::vector<Slot> slots_;
  std::vector<Member> members_;  // a ring: member m at m % size
  std::mutex mu_;
  std::condition_variable work_cv_;  // workers wait for room, or the end
  std::condition_variable done_cv_;  // the consumer waits for a result
  size_t base_ = 0;                  // the first member not done with
  size_t opened_ = 0;                // the next member to open
  size_t planned_ = 0;               // the next task to plan
  size_t next_ = 0;                  // the next task a worker takes
  size_t consumed_ = 0;              // the next result the consumer takes
  bool stop_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace

void ByteBuffer::Reserve(size_t n, size_t keep) {
  if (n <= capacity_) return;
  std::unique_ptr<unsigned char[]> bigger(new unsigned char[n]);
  if (keep > 0) std::memcpy(bigger.get(), data_.get(), keep);
  data_ = std::move(bigger);
  capacity_ = n;
}

DeflateError ReadInput(const DeflateInput& input, void* buffer, size_t n,
                       uint64_t offset) {
  DeflateError error;
  const ssize_t got = ReadFullAt(input.fd, buffer, n, offset);
  if (got < 0 || static_cast<size_t>(got) != n) {
    error.failure = DeflateFailure::kRead;
    error.err = got < 0 ? errno : 0;
    return error;
  }
  if (offset + n == input.size) {
    unsigned char extra;
    const ssize_t more = ReadFullAt(input.fd, &extra, 1, input.size);
    if (more != 0) {
      error.failure = DeflateFailure::kRead;
      error.err = more < 0 ? errno : 0;
    }
  }
  return error;
}

void DeflatePlan::Add(uint64_t size) {
  if (size < kSmallestDeflated) return;
  bytes += size;
  blocks += (size + kSmallestDeflateBlock - 1) / kSmallestDeflateBlock;
}

int DeflateThreads(const DeflatePlan& plan) {
  const uint64_t cores = static_cast<uint64_t>(UsableCores());
  uint64_t budget = kDeflateMemoryBudget;
  const long free_pages = sysconf(_SC_AVPHYS_PAGES);
  const long page_size = sysconf(_SC_PAGESIZE);
  if (free_pages > 0 && page_size > 0) {
    budget =
        std::min<uint64_t>(budget, static_cast<uint64_t>(free_pages) *
                                       static_cast<uint64_t>(page_size) / 4);
  }
  const uint64_t threads =
      std::min<uint64_t>({cores, budget / kWorkerMemory, plan.blocks});
  return static_cast<int>(std::max<uint64_t>(threads, 1));
}

std::unique_ptr<MemberDeflater> NewMemberDeflater(MemberOpener opener,
                                                  size_t count,
                                                  const DeflatePlan& plan,
                                                  int threads) {
  if (threads > 1) {
    auto parallel =
        std::make_unique<ParallelDeflater>(opener, count, plan, threads);
    if (parallel->started()) return parallel;
  }
  return std::make_unique<SerialDeflater>(std::move(opener));
}

}  // namespace tintmill
