#ifndef TINTMILL_HOST_DISK_ENV_H_
#define TINTMILL_HOST_DISK_ENV_H_

#include <memory>

#include "env/env.h"

namespace tintmill {

// The Env of this host: DOS names through MapDosName, POSIX files, the
// command interpreter named by COMSPEC or, when it is unset, the project's
// own, run in this process.
std::unique_ptr<Env> NewDiskEnv();

// Has the C library read the host's time zone once for the whole process:
// with TZ unset it reads /etc/localtime again for every date it converts,
// and libzip converts one for every member it looks at. The zone is the
// same either way. Call it before anything is converted.
void PinLocalTimeZone();

}  // namespace tintmill

#endif  // TINTMILL_HOST_DISK_ENV_H_
