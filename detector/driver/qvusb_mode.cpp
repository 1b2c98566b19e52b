/*
 * Holds the access modes and debug flags, all starting at 0.
 */
#include "detector/driver/qvusb_mode.h"

namespace qv {

unsigned short RFZ_mode = 0;
int RFZ_show_debug_msg = 0;
unsigned short KJD_mode = 0;
int KJD_show_debug_msg = 0;

}  // namespace qv
