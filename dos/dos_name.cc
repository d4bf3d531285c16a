#include "dos/dos_name.h"
// To be written.
