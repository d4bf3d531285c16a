#ifndef TINTMILL_TESTS_PROGRAM_RUNNER_H_
#define TINTMILL_TESTS_PROGRAM_RUNNER_H_

#include <string>
#include <utility>
#include <vector>

namespace tintmill {

struct ProgramRun {
  int status = -1;     // exit status, or -1 when a signal ended it
  int signal = 0;      // the signal that ended it
  std::string out;     // standard output
  std::string err;     // standard error
  int pid = 0;         // the program's process id
};

struct ProgramOptions {
  std::string cwd;
  std::vector<std::string> args;
  // Variables to set; an empty value unsets. COMSPEC and NO_COLOR are unset
  // and TERM is "dumb" unless named here.
  std::vector<std::pair<std::string, std::string>> env;
  // Run as an unprivileged user when the tests run as root, so that file
  // permissions hold.
  bool unprivileged = false;
  // Standard output is a pipe whose reader has gone, as when the log
  // process of a cron job dies; `out` then stays empty.
  bool output_reader_gone = false;
  // Only PATH=/usr/bin:/bin and `env`, as cron starts a job.
  bool cron_environment = false;
  // The file mode creation mask the program starts with.
  unsigned umask = 022;
  // JOURNAL_STREAM names the error output, as systemd sets it when it
  // connects a unit's error output to its journal.
  bool journal_stream = false;
};

// Runs a program with standard input from /dev/null and its output
// captured, and waits for it.
ProgramRun RunProgram(const std::string& binary, const ProgramOptions& options);

// The unprivileged user's id, for preparing directories it must reach.
unsigned UnprivilegedUid();

}  // namespace tintmill

#endif  // TINTMILL_TESTS_PROGRAM_RUNNER_H_
