// The project's command interpreter as a program of its own, called the way
// COMMAND.COM is: dos_command /C SCRIPT. tintmill runs the same interpreter
// in its own process when COMSPEC is unset; this lets a sysop or a test run
// a script by hand, or wrap the interpreter in COMSPEC.
#include <cstdio>
#include <cstring>

#include "shell/interpreter.h"
#include "zip/archiver.h"

int main(int argc, char** argv) {
  if (argc != 3 || (std::strcmp(argv[1], "/C") != 0 &&
                    std::strcmp(argv[1], "/c") != 0)) {
    std::fprintf(stderr, "usage: dos_command /C SCRIPT\n");
    return 2;
  }
  // Started as COMSPEC, it unpacks the bundle from the file the run holds,
  // whatever its name stands for by now.
  tintmill::OpenedBundle bundle;
  const bool held = tintmill::TakeHeldBundle(&bundle);
  return tintmill::RunBatchFile(argv[2], held ? &bundle : nullptr);
}
