#ifndef TINTMILL_DOS_DISK_ENV_H_
#define TINTMILL_DOS_DISK_ENV_H_

#include <memory>

#include "dos/env.h"

namespace tintmill {

// The Env of this host: DOS names through MapDosName, POSIX files, the
// command interpreter named by COMSPEC or, when it is unset, the project's
// own, run in this process.
std::unique_ptr<Env> NewDiskEnv();

}  // namespace tintmill

#endif  // TINTMILL_DOS_DISK_ENV_H_
