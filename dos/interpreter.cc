#include "dos/interpreter.h"
// To be written.
