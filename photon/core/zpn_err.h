// Status codes of the photon-counting driver (16-bit, negative on failure).
#pragma once

#include <cstdint>

namespace qv {

enum ZpnError : int16_t {
  ZPN_NONE = 0,
  ZPN_OPEN_FILE = -1,
  ZPN_FILE_NVALID = -2,
  ZPN_MEM_ALLOC = -3,
  ZPN_READ_STR = -4,
  ZPN_WRONG_ID = -5,
  ZPN_EEP_CHKSUM = -6,
  ZPN_EEPROM_READ = -7,
  ZPN_EEPROM_WRITE = -8,
  ZPN_EEP_WR_DIS = -9,
  ZPN_BAD_PAR_ID = -10,
  ZPN_WRONG_PAR_VAL = -11,
  ZPN_HARD_TEST = -12,
  ZPN_WRONG_PAR1 = -13,
  ZPN_WRONG_PAR2 = -14,
  ZPN_CANT_ARM = -20,
  ZPN_CANT_STOP = -21,
  ZPN_SEQ_RUN = -24,
  ZPN_FILL_TOUT = -25,
  ZPN_NOT_AVAIL = -26,
  ZPN_WINDRV_ERR = -27,
  ZPN_NOT_INIT = -28,
  ZPN_RATES_NOT_RDY = -30,
  ZPN_NO_ACT_MOD = -31,
  ZPN_MOD_NO = -32,
  ZPN_NOT_ACTIVE = -33,
  ZPN_IN_USE = -34,
  ZPN_WINDRV_VER = -35,
  ZPN_DMA_ERR = -36,
  ZPN_YRD_FW_VER = -42,
  ZPN_DITH_CHKSUM = -46,
  ZPN_DITH_READ = -47,
  ZPN_DITH_WRITE = -48,
  ZPN_USB_ERR = -55,
};

// ---- Codes and texts of the identity, EEPROM, settings and data-file services ----
enum ZpnErrorMore : int16_t {
  ZPN_WRONG_PAR3 = -15,
  ZPN_WRONG_PAR4 = -16,
  ZPN_ERR_ID = -29,
  ZPN_WRITE_STR = -38,
};

// One row per code that has a text: the code, its symbol and its text.
struct ZpnErrorText {
  int16_t code;
  const char* symbol;
  const char* text;
};
// The rows, by rising absolute code (0 to -55; -37, -43, -44, -45 have none).
extern const ZpnErrorText zpn_error_table[];
extern const int zpn_error_table_size;
// Row of a code (either sign); null when it has no text.
const ZpnErrorText* zpn_error_row(int code);

}  // namespace qv
