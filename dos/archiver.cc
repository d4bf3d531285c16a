#include "dos/archiver.h"
// To be written.
