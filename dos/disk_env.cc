#include "dos/disk_env.h"
// To be written.
