// Module EEPROM of the scaler cards: a 512-byte two-wire EEPROM driven bit by
// bit through control-register bits 15 (clock) and 14 (data, also the
// module's in-use flag), the EEPROM image with identity, calibration and
// adjust values, and the access code that guards writing it.
#pragma once

#include <cstdint>

#include "scaler/driver/trv_data.h"

namespace qv {

// Image layout (79 bytes from address 0).
inline constexpr int kEepImageSize = 79;
inline constexpr int kEepTypeOfs = 0, kEepSerialOfs = 16, kEepDateOfs = 32;
inline constexpr int kEepGateMinOfs = 48, kEepGateMaxOfs = 52, kEepThrMinOfs = 56, kEepThrMaxOfs = 60;
inline constexpr int kEepShortSumOfs = 64;
inline constexpr int kEepTrigMinOfs = 65, kEepTrigMaxOfs = 69, kEepAdjustOfs = 73;
inline constexpr int kEepFullSumOfs = 78;

// The access code (settings store: HKEY_LOCAL_MACHINE "Software\QV",
// REG_DWORD "EepromAccessCode"); 5927 when absent or unreadable.
inline constexpr uint32_t kTrvDefaultAccessCode = 5927;
inline constexpr const char* kTrvAccessCodeKey = "Software\\QV";
inline constexpr const char* kTrvAccessCodeValue = "EepromAccessCode";
uint32_t trv_eeprom_access_code();

// Calibration value as EEPROM text: the first four characters of "%f".
void trv_value_to_text(float value, char out[4]);
// Reads at most four characters as a real ("%4f"); false when they do not
// start with a number.
bool trv_text_to_value(const uint8_t* text, float* value);

// Public functions.
int16_t TRV_get_eeprom_data(int16_t mod_no, _TRV_EEP_Data* eep_data);
int16_t TRV_write_eeprom_data(int16_t mod_no, uint16_t write_enable, _TRV_EEP_Data* eep_data);
int16_t TRV_get_adjust_parameters(int16_t mod_no, _TRV_Adjust_Para* adjpara);
int16_t TRV_set_adjust_parameters(int16_t mod_no, const _TRV_Adjust_Para* adjpara);

// Image load and save: layout (1 full, 0 short) or a negative error.
int load_adjust_para_from_eeprom(int mod_no, uint8_t* buffer, int adjust);
int save_adjust_para_in_eeprom(int mod_no, uint8_t* buffer);
// Serial-number text and version word of a card during the PCI scan.
int16_t get_serial_number(int mod_no, int32_t cardnum, char* serial_no_out, uint16_t* fver);

// Byte level (0 or -1).
int eeprom_read(int mod_no, int adr, int no, uint8_t* buf);
int eeprom_write(int mod_no, int adr, int no, const uint8_t* buf);
int read_eeprom_bytes(int adr, int count, uint8_t* buf);
int write_eeprom_bytes(int adr, int count, const uint8_t* buf);

// Bus level, on the module at eep_base_adr.
int send_start_sequence(int mode, int adr);
void send_byte(uint8_t val);
uint8_t get_byte();
uint16_t get_ack();
void send_ack();
void send_stop_sequence();
void set_clock(int v);
void set_dat(int v);
void del5us();

}  // namespace qv
