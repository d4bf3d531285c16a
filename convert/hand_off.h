#ifndef TINTMILL_CONVERT_HAND_OFF_H_
#define TINTMILL_CONVERT_HAND_OFF_H_

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace tintmill {

// A fixed ring of slots passed from one thread to another, in order. The
// producer fills slot n (counted from 0 and never reused as a number; the
// slot's place in the ring is n % slots) and publishes it; the consumer
// takes the slots in the same order and releases each when done with it,
// which frees its place for the producer again. Either side may stop the
// other at any time.
//
// A wait spins a while before it sleeps: a slot is used up in some tens of
// microseconds, and waking a sleeping thread can take longer than that,
// above all on a virtual machine, which would stall the side that waits
// for it at every slot.
class HandOff {
 public:
  explicit HandOff(size_t slots) : slots_(slots) {}
  HandOff(const HandOff&) = delete;
  HandOff& operator=(const HandOff&) = delete;

  size_t slots() const { return slots_; }

  // Producer: waits until slot `n` may be filled, that is until the one
  // `slots` before it is released. False once stopped.
  bool WaitFree(uint64_t n) {
    Wait([&] { return stopped_.load() || n < released_.load() + slots_; });
    return !stopped_.load();
  }
  // Producer: the next slot in order is full. After the last, Close.
  void Publish() { Change([this] { published_.fetch_add(1); }); }
  void Close() { Change([this] { closed_.store(true); }); }

  // Consumer: waits until slot `n` is published. False once stopped, or
  // when it is closed with nothing more to come.
  bool WaitFull(uint64_t n) {
    Wait([&] {
      return stopped_.load() || n < published_.load() || closed_.load();
    });
    return !stopped_.load() && n < published_.load();
  }
  // Consumer: the oldest slot taken is free again.
  void Release() { Change([this] { released_.fetch_add(1); }); }

  // Either side: the other's waits return false from now on.
  void Stop() { Change([this] { stopped_.store(true); }); }

 private:
  // Some tens of microseconds of spinning on current x86 CPUs.
  static constexpr int kSpins = 2000;

  template <typename Ready>
  void Wait(Ready ready) {
    for (int k = 0; k < kSpins; ++k) {
      if (ready()) return;
#if defined(__x86_64__) || defined(__i386__)
      _mm_pause();
#endif
    }
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, ready);
  }

  // Under the lock, so that a waiter that has just found nothing and is
  // about to sleep cannot miss the change.
  template <typename F>
  void Change(F change) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      change();
    }
    cv_.notify_all();
  }

  const size_t slots_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::atomic<uint64_t> published_{0};
  std::atomic<uint64_t> released_{0};
  std::atomic<bool> closed_{false};
  std::atomic<bool> stopped_{false};
};

}  // namespace tintmill

#endif  // TINTMILL_CONVERT_HAND_OFF_H_
