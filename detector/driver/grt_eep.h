// EEPROM data, serial numbers and gain/HV limits of the detector-control PCI
// card, kept in bytes 100..127 of its bridge EEPROM (see grt_regs.h): the
// data block (serial number, date, checksum), the two limits with their own
// checksum, and the serial number read during the PCI scan.
#pragma once

#include <cstdint>

#include "detector/driver/grt_data.h"

namespace qv {

int16_t GRT_get_eeprom_data(int16_t mod_no, _GRT_EEP_Data* eep_data);
// write_enable must be the installation's EEPROM access code.
int16_t GRT_write_eeprom_data(int16_t mod_no, uint16_t write_enable, _GRT_EEP_Data* eep_data);
int16_t GRT_get_gain_HV_limit(int16_t mod_no, int16_t lim_id, int16_t* value);
// *value 0..100 (else -15); *value gets the limit now in effect.
int16_t GRT_set_gain_HV_limit(int16_t mod_no, int16_t lim_id, int16_t* value);

// The data block into buffer (26 bytes): 0, -1 null buffer, -10, -12.
int load_grt_adjust_para_from_eeprom(int mod_no, uint8_t* buffer);
// Writes the two texts of buffer (26 bytes) with a new checksum and checks
// what was written: 0, -1, -10, -11, -12.
int save_grt_adjust_para_in_eeprom(int mod_no, uint8_t* buffer);
int16_t get_limit(int mod_no, int16_t lim_id, int16_t* value);
int16_t set_limit(int mod_no, int16_t lim_id, int16_t* value);
// Serial number text (serial_no holds 12 bytes, NUL-terminated) and its
// number. Hardware: 1 or 0 numbers read, -1 for a text shorter than three
// characters, -10, -16; simulation: the text length.
int16_t get_grt_serial_number(int mod_no, uint32_t* ser_no, char* serial_no);

}  // namespace qv
