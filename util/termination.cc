#include "util/termination.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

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
  int none = 0;
  if (!ending_signal.compare_exchange_strong(none, sig)) {
    // Another thread took an ending signal first: this one waits while
    // that thread ends the run by its own.
    for (;;) pause();
  }
  for (size_t i = hook_count.load(); i > 0; --i) {
    if (TerminationHook hook = hooks[i - 1].load()) hook();
  }
  // Every ending signal is blocked in here, so a second one that came
  // while the hooks ran still waits. The signal raised again with its
  // default action is the first to be let through: it ends the process
  // here, by that signal.
  struct sigaction action = {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(sig, &action, nullptr);
  raise(sig);
  sigset_t just;
  sigemptyset(&just);
  sigaddset(&just, sig);
  pthread_sigmask(SIG_UNBLOCK, &just, nullptr);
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
    // Every ending signal waits while the hooks run, this one again too,
    // so that they run once and the first signal is the one that ends the
    // run; the handler stays, so that one coming in another thread meanwhile
    // finds it, not the default action.
    sigemptyset(&action.sa_mask);
    for (int each : kEndingSignals) sigaddset(&action.sa_mask, each);
    sigaction(sig, &action, nullptr);
  }
}

EndingSignalsBlocked::EndingSignalsBlocked() {
  sigset_t ending;
  sigemptyset(&ending);
  for (int sig : kEndingSignals) sigaddset(&ending, sig);
  pthread_sigmask(SIG_BLOCK, &ending, &old_);
}

EndingSignalsBlocked::~EndingSignalsBlocked() {
  pthread_sigmask(SIG_SETMASK, &old_, nullptr);
}

void IgnoreBrokenPipes() { signal(SIGPIPE, SIG_IGN); }

}  // namespace tintmill
