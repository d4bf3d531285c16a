#include "run/run_sequence.h"
// To be written.
