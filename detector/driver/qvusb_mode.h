// Access modes of the USB accessory families: 0 hardware, any other value
// simulation, each with a flag that allows debug messages. The setters
// belong to the device manager; the register functions only read them.
#pragma once

namespace qv {

extern unsigned short RFZ_mode;  // kind 5, the USB detector-control module
extern int RFZ_show_debug_msg;
extern unsigned short KJD_mode;  // kind 6, the KJD device
extern int KJD_show_debug_msg;

}  // namespace qv
