#include "dos/host_path.h"
// To be written.
