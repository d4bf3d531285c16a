#include "convert/convert_packet.h"
// To be written.
