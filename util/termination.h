#ifndef TINTMILL_UTIL_TERMINATION_H_
#define TINTMILL_UTIL_TERMINATION_H_

#include <signal.h>

namespace tintmill {

// What must be undone when a signal ends the run: the command interpreter
// the run started, the terminal's colours and modes. A hook runs inside the
// signal handler, so it may only make async-signal-safe calls, and it may
// run at any point of the program, also before the state it undoes exists.
using TerminationHook = void (*)();

// Adds a hook; adding one that is there already changes nothing. The hooks
// run newest first. There is room for a handful: each module that changes
// the process's surroundings adds one.
void AddTerminationHook(TerminationHook hook);

// The signal that is ending the run, for a hook; 0 outside the handler.
int EndingSignal();

// From now on SIGINT, SIGTERM and SIGHUP run the hooks and then end the
// process by the same signal, so that the shell or cron sees what ended it
// (128 plus its number). When more come, the first is the one: the hooks run
// once, to their end. What a killed run leaves the next run puts right.
void InstallTerminationHandlers();

// While one lives, the ending signals are blocked in the thread that made
// it, and so in every thread started meanwhile, which inherits the mask:
// a helper thread started under one never takes an ending signal, so the
// hooks always run on a thread of the run's own steps, never beside them.
class EndingSignalsBlocked {
 public:
  EndingSignalsBlocked();
  ~EndingSignalsBlocked();
  EndingSignalsBlocked(const EndingSignalsBlocked&) = delete;
  EndingSignalsBlocked& operator=(const EndingSignalsBlocked&) = delete;

 private:
  sigset_t old_;
};

// A reader of the output that went away (a log pipe that died) must not end
// a run in the middle of a bundle: writes to it fail with EPIPE instead.
void IgnoreBrokenPipes();

}  // namespace tintmill

#endif  // TINTMILL_UTIL_TERMINATION_H_
