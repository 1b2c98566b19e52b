// The module adjust panel: the serial number, production date and gain/HV
// limits a detector-control card keeps in its EEPROM. Serial number and date
// are edited and written only in production mode (-qv), and a write needs
// the installation's EEPROM access code typed into a masked field; the
// limits can be changed at any time and take effect at once.
#pragma once

#include "grt_types.h"

namespace qv {

void InitAparCallback(int menuBar, int menuItem, void* callbackData, int panel);
// Fills the panel for adj_mod_no; with read_eeprom the module's EEPROM data
// are read into eep first.
void init_adjust_panel(int read_eeprom, _GRT_EEP_Data* eep);
int AdjustCallback(int panel, int control, int event, void* callbackData, int eventData1,
                   int eventData2);

}  // namespace qv
