// Error codes of the scaler driver, their symbols and their texts.
#pragma once

#include <cstdint>

namespace qv {

enum TrvError : int16_t {
  TRV_NONE = 0,
  TRV_OPEN_FILE = -1,
  TRV_FILE_NVALID = -2,
  TRV_MEM_ALLOC = -3,
  TRV_READ_STR = -4,
  TRV_NO_ACT_MOD = -5,
  TRV_MOD_NO = -6,
  TRV_WRONG_ID = -7,
  TRV_NOT_ACTIVE = -8,
  TRV_EEPROM_READ = -9,
  TRV_EEPROM_WRITE = -10,
  TRV_EEP_CHKSUM = -11,
  TRV_EEP_WR_DIS = -12,
  TRV_DIF_VALUE = -13,
  TRV_BAD_SYNC = -14,
  TRV_COUNT_RD = -15,
  TRV_ERR_COUNT = -16,
  TRV_ERR_DAC = -17,
  TRV_SYS_ARMED = -18,
  TRV_NOT_ARMED = -19,
  TRV_NOT_STOP = -20,
  TRV_CANT_START = -21,
  TRV_EEP_NOT_USE = -22,
  TRV_BAD_PAR_ID = -23,
  TRV_PAR_NOT_SET = -24,
  TRV_WRONG_ADR = -25,
  TRV_CTIME_OVFL = -26,
  TRV_MTIME_OVFL = -27,
  TRV_WINDRV_ERR = -28,
  TRV_PCI_CARD_NO = -29,
  TRV_NOT_INIT = -30,
  TRV_ERR_ARM = -31,
  TRV_ERR_TRIG = -32,
  TRV_ERR_N_TRIG = -33,
  TRV_DMA_ERR = -34,
  TRV_WINDRV_VER = -35,
  TRV_ERR_ID = -40,
};

// Both tables are indexed by the absolute value of a code; 36..39 are not
// codes and carry the entry of -40.
inline constexpr int kTrvErrorTableSize = 41;
extern const char* const trvdll_error_strings[kTrvErrorTableSize];
extern const char* const trv_error_texts[kTrvErrorTableSize];

// Index into the tables for any code: |code| in 32 bits, 40 when above 35.
int trv_error_index(int code);
const char* trv_error_symbol(int code);
const char* trv_error_text(int code);

}  // namespace qv
