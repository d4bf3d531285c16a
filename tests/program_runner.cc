/*
 * Forks a child that sets up its own streams, directory, environment and ids and then becomes the
 * program, while the parent waits and reads the output back from two temporary files. The order of
 * the child's steps matters: streams first, privileges last. A setup step that is checked and
 * fails, or a failed exec, ends the child with 127, which the caller sees as an ordinary exit
 * status.
 */
#include "tests/program_runner.h"

#include <fcntl.h>
#include <grp.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "tests/support/temp_dir.h"

namespace tintmill {

namespace {
constexpr unsigned kNobody = 65534;
}  // namespace

unsigned UnprivilegedUid() { return kNobody; }

ProgramRun RunProgram(const std::string& binary,
                      const ProgramOptions& options) {
  TempDir capture;
  const std::string out_path = capture.Join("out");
  const std::string err_path = capture.Join("err");
  pid_t pid = fork();
  if (pid == 0) {
    int in = open("/dev/null", O_RDONLY);
    int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || out < 0 || err < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 ||
        dup2(err, 2) < 0) {
      _exit(127);
    }
    int gone[2];
    // With the read end closed, a write to descriptor 1 raises SIGPIPE, or fails with EPIPE where
    // that signal is ignored. The pipe replaces the capture file opened above.
    if (options.output_reader_gone &&
        (pipe(gone) != 0 || close(gone[0]) != 0 || dup2(gone[1], 1) < 0)) {
      _exit(127);
    }
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(127);
    if (options.cron_environment) {
      clearenv();
      setenv("PATH", "/usr/bin:/bin", 1);
    } else {
      unsetenv("COMSPEC");
      unsetenv("NO_COLOR");
      setenv("TERM", "dumb", 1);
    }
    ::umask(static_cast<mode_t>(options.umask));
    // Applied after the defaults, so an entry here overrides them: {"TERM", ""} removes the "dumb"
    // set above.
    for (const auto& [name, value] : options.env) {
      if (value.empty()) {
        unsetenv(name.c_str());
      } else {
        setenv(name.c_str(), value.c_str(), 1);
      }
    }
    struct stat err_file;
    if (options.journal_stream) {
      if (fstat(2, &err_file) != 0) _exit(127);
      setenv("JOURNAL_STREAM",
             (std::to_string(err_file.st_dev) + ":" +
              std::to_string(err_file.st_ino))
                 .c_str(),
             1);
    }
    // The ids go last, after the capture files are open, and the groups before the user, since
    // setuid gives up the right to change them.
    if (options.unprivileged && geteuid() == 0) {
      if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 ||
          setuid(kNobody) != 0) {
        _exit(127);
      }
    }
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(binary.c_str()));
    for (const std::string& arg : options.args) {
      argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    execv(binary.c_str(), argv.data());
    _exit(127);
  }
  ProgramRun run;
  run.pid = pid;
  int wstatus = 0;
  // A signal caught by the parent can interrupt the wait, so it is retried.
  while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(wstatus)) {
    run.status = WEXITSTATUS(wstatus);
  } else if (WIFSIGNALED(wstatus)) {
    run.signal = WTERMSIG(wstatus);
  }
  run.out = ReadFileOrDie(out_path);
  run.err = ReadFileOrDie(err_path);
  return run;
}

}  // namespace tintmill
