#include "run/command_line.h"
// To be written.
