#include "console/console.h"
// To be written.
