#include "util/termination.h"

#include <signal.h>

#include <atomic>
#include <cstddef>

namespace tintmill {
namespace {

constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP};
constexpr size_t kMaxHooks = 8;

std::atomic<TerminationHook> hooks[kMaxHooks];
std::atomic<size_t> hook_count{0};
std::atomic<int> ending_signal{0};

void EndBySignal(int sig) {
  ending_signal.store(sig);
  for (size_t i = hook_count.load(); i > 0; --i) {
    if (TerminationHook hook = hooks[i - 1].load()) hook();
  }
  // The handler was reset on entry and the signal is not blocked in it, so
  // raising it again ends the process here, by that signal.
  raise(sig);
}

}  // namespace

int EndingSignal() { return ending_signal.load(); }

void AddTerminationHook(TerminationHook hook) {
  const size_t count = hook_count.load();
  for (size_t i = 0; i < count; ++i) {
    if (hooks[i].load() == hook) return;
  }
  if (count == kMaxHooks) return;
  // The hook is in place before the count lets a handler see it.
  hooks[count].store(hook);
  hook_count.store(count + 1);
}

void InstallTerminationHandlers() {
  for (int sig : kEndingSignals) {
    struct sigaction old;
    // A signal ignored by whoever started the run (nohup) stays ignored.
    if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) {
      continue;
    }
    struct sigaction action = {};
    action.sa_handler = EndBySignal;
    // The other ending signals wait while the hooks run, so that they run
    // once; this one is left unblocked, to be raised again from inside.
    sigemptyset(&action.sa_mask);
    for (int other : kEndingSignals) {
      if (other != sig) sigaddset(&action.sa_mask, other);
    }
    action.sa_flags = SA_RESETHAND | SA_NODEFER;
    sigaction(sig, &action, nullptr);
  }
}

void IgnoreBrokenPipes() { signal(SIGPIPE, SIG_IGN); }

}  // namespace tintmill
