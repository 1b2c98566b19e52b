// EEPROM data, serial numbers and gain/HV limits of the detector-control PCI card.
#include "detector/driver/grt_eep.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/limits.h"
#include "common/plx_dma.h"
#include "common/plx_eep.h"
#include "common/qv_access.h"
#include "detector/driver/grt_err.h"
#include "detector/driver/grt_hard.h"
#include "detector/driver/grt_regs.h"
#include "platform/rt/rt_toolbox.h"

namespace qv {

using namespace grt_reg;

namespace {

// Field table of the data block: start within the block and length.
struct EepField {
  int start;
  int length;
};
// The two text fields lie back to back, serial number in row 0 and date in row 1; the texts array
// of GRT_write_eeprom_data follows the same order.
constexpr EepField grt_eep_par[2] = {{0, kEepTextLen}, {kEepTextLen, kEepTextLen}};

// Sum modulo 256: the bytes 200 and 100 add up to 300 and give 44. The block and the limits each
// carry one extra byte that brings this sum to kEepSumTarget.
uint8_t byte_sum(const uint8_t* p, int n) {
  unsigned s = 0;
  for (int i = 0; i < n; i++) s += p[i];
  return static_cast<uint8_t>(s);
}

// Both wrappers reach the card through the module's plx_handle, so its bridge must be open;
// callers take any nonzero result as a failure.
int eep_read(int m, int start, int count, uint8_t* buf) {
  return read_pci_eep(grt_priv[m].plx_handle, kBridgeChip, kEepSize, static_cast<int16_t>(start),
                      static_cast<int16_t>(count), buf);
}
int eep_write(int m, int start, int count, const uint8_t* buf) {
  return write_pci_eep(grt_priv[m].plx_handle, kBridgeChip, kEepSize, static_cast<int16_t>(start),
                       static_cast<int16_t>(count), buf);
}

// A text field of the block into dest (12 bytes): at most 11 characters, up
// to the first NUL.
void text_from_block(char* dest, const uint8_t* field) {
  // The whole field is cleared first, so a text of 11 characters still ends in NUL and a shorter
  // one leaves no old characters behind it.
  std::memset(dest, 0, kEepTextLen);
  for (int i = 0; i < kEepTextLen - 1 && field[i]; i++) dest[i] = static_cast<char>(field[i]);
}

// Any nonzero id selects the second limit. The GRT_ entry functions let only 0 and 1 through, so
// this matters only to direct callers of get_limit and set_limit.
int16_t limit_index(int16_t lim_id) { return lim_id ? 1 : 0; }

int16_t bad_value() {
  grt_err = GRT_BAD_PAR_VAL;
  return GRT_BAD_PAR_VAL;
}

}  // namespace

// Outside hardware mode this returns 0 without touching buffer, so 0 alone does not mean that the
// buffer was filled. After a checksum mismatch the bytes read stay in buffer, and
// GRT_get_eeprom_data still takes the texts from them.
int load_grt_adjust_para_from_eeprom(int m, uint8_t* buffer) {
  if (!buffer) return -1;
  if (grt_hardware != kGrtHardware) return 0;
  if (eep_read(m, kEepBlock, kEepBlockLen, buffer) != 0) {
    grt_err = GRT_EEPROM_READ;
    return GRT_EEPROM_READ;
  }
  if (byte_sum(buffer, kEepBlockLen) != kEepSumTarget) {
    grt_err = GRT_EEP_CHKSUM;
    return GRT_EEP_CHKSUM;
  }
  return 0;
}

// Completes the block with its checksum, writes it, then reads it back into the same buffer. On
// success the caller therefore holds what the card stores, not merely what was passed in.
int save_grt_adjust_para_in_eeprom(int m, uint8_t* buffer) {
  if (!buffer) return -1;
  if (grt_hardware != kGrtHardware) return 0;
  // The block's last byte shares its word with the limits checksum, which
  // must be written back unchanged.
  if (eep_read(m, kEepBlockSum, 2, buffer + kEepBlockLen - 1) != 0) {
    grt_err = GRT_EEPROM_READ;
    return GRT_EEPROM_READ;
  }
  // Replaces the block checksum just read; only its neighbour is kept from that read. If the texts
  // add up to 300, their byte sum is 44 and the checksum becomes kEepSumTarget - 44, wrapping
  // modulo 256.
  buffer[kEepBlockLen - 1] = static_cast<uint8_t>(kEepSumTarget - byte_sum(buffer, kEepBlockLen - 1));
  // One byte more than the block, so that the last word goes out whole with the limits checksum
  // fetched above.
  if (eep_write(m, kEepBlock, kEepBlockLen + 1, buffer) != 0) {
    grt_err = GRT_EEPROM_WRITE;
    return GRT_EEPROM_WRITE;
  }
  if (eep_read(m, kEepBlock, kEepBlockLen, buffer) != 0) {
    grt_err = GRT_EEPROM_READ;
    return GRT_EEPROM_READ;
  }
  // Catches a write that reported success but left other bytes in the EEPROM.
  if (byte_sum(buffer, kEepBlockLen) != kEepSumTarget) {
    grt_err = GRT_EEP_CHKSUM;
    return GRT_EEP_CHKSUM;
  }
  return 0;
}

int16_t GRT_get_eeprom_data(int16_t mod_no, _GRT_EEP_Data* eep_data) {
  if (int16_t r = grt_check_module(mod_no, true)) return r;
  if (!eep_data) return 0;
  // Simulated data: module 0 gets the serial number 8100000001, module 7 gets 8100000008. The load
  // below then returns 0 without reading, and these texts stay as they are.
  if (grt_hardware != kGrtHardware) {
    // Module numbers are 0..7 here: one digit.
    std::snprintf(eep_data->serial_no, sizeof eep_data->serial_no, "810000000%c",
                  static_cast<char>('1' + mod_no));
    std::snprintf(eep_data->date, sizeof eep_data->date, "%s", "17.10.2001");
  }
  const int r = load_grt_adjust_para_from_eeprom(mod_no, grt_eep_buffer);
  if (grt_hardware == kGrtHardware) {
    std::memset(eep_data, 0, sizeof *eep_data);
    // A wrong checksum still delivers the texts, together with the error code, so the caller can
    // show what is stored. After a failed read the structure stays zeroed.
    if (r == 0 || r == GRT_EEP_CHKSUM) {
      text_from_block(eep_data->serial_no, grt_eep_buffer + grt_eep_par[0].start);
      text_from_block(eep_data->date, grt_eep_buffer + grt_eep_par[1].start);
    }
  }
  return static_cast<int16_t>(r);
}

int16_t GRT_write_eeprom_data(int16_t mod_no, uint16_t write_enable, _GRT_EEP_Data* eep_data) {
  if (int16_t r = grt_check_module(mod_no, true)) return r;
  if (!eep_data) return 0;
  // The access code is checked before the shared buffer or the card is touched.
  if (!qv_eeprom_access_granted(write_enable)) {
    grt_err = GRT_EEP_WR_DIS;
    return GRT_EEP_WR_DIS;
  }
  uint8_t* b = grt_eep_buffer;
  // Zeros pad short texts and end each field, so the checksum does not depend on what an earlier
  // call left in the shared buffer.
  std::memset(b, 0, kEepBlockLen + 1);
  const char* texts[2] = {eep_data->serial_no, eep_data->date};
  for (int f = 0; f < 2; f++) {
    const char* t = texts[f];
    // At most 11 characters are copied; the last byte of each field stays NUL.
    for (int i = 0; i < grt_eep_par[f].length - 1 && t[i]; i++)
      b[grt_eep_par[f].start + i] = static_cast<uint8_t>(t[i]);
  }
  const int r = save_grt_adjust_para_in_eeprom(mod_no, b);
  // The caller's texts and the module record are refreshed from the data read back, so both match
  // the card without a new scan.
  if (r == 0 && grt_hardware == kGrtHardware) {
    text_from_block(eep_data->serial_no, b + grt_eep_par[0].start);
    text_from_block(eep_data->date, b + grt_eep_par[1].start);
    std::memcpy(grt_mod[mod_no].serial_no, eep_data->serial_no, sizeof grt_mod[mod_no].serial_no);
  }
  return static_cast<int16_t>(r);
}

// In hardware mode both limits and their checksum are read on each call, because the checksum
// covers the pair even when one limit is wanted. In simulation the value kept in grt_priv is
// returned. A null value just refreshes that copy.
int16_t get_limit(int m, int16_t lim_id, int16_t* value) {
  _GRTPrivData& pr = grt_priv[m];
  const int k = limit_index(lim_id);
  if (grt_hardware == kGrtHardware) {
    uint8_t lim[2] = {0, 0}, sums[2] = {0, 0};
    if (eep_read(m, kEepLimitC1, 2, lim) != 0 || eep_read(m, kEepBlockSum, 2, sums) != 0) {
      grt_err = GRT_EEPROM_READ;
      return GRT_EEPROM_READ;
    }
    // sums[0] belongs to the data block and is ignored here. Limits of 60 and 80 add up to 140, so
    // sums[1] must hold kEepSumTarget - 140; on a mismatch the limit counts as 100, the top of the
    // range.
    if (static_cast<uint8_t>(lim[0] + lim[1] + sums[1]) == kEepSumTarget)
      pr.gain_hv_limit[k] = static_cast<int8_t>(lim[k]);
    else
      pr.gain_hv_limit[k] = 100;
  }
  if (value) *value = pr.gain_hv_limit[k];
  return 0;
}

// value must not be null here; GRT_set_gain_HV_limit checks it and its range. If an EEPROM access
// fails, *value and the copy in grt_priv keep their old contents.
int16_t set_limit(int m, int16_t lim_id, int16_t* value) {
  _GRTPrivData& pr = grt_priv[m];
  const int k = limit_index(lim_id);
  // Both limits are written together, and the one not being changed comes from grt_priv. It must
  // have been loaded before, which init_detector_module does for both.
  uint8_t lim[2] = {static_cast<uint8_t>(pr.gain_hv_limit[0]), static_cast<uint8_t>(pr.gain_hv_limit[1])};
  lim[k] = static_cast<uint8_t>(*value);
  if (grt_hardware != kGrtHardware) {
    pr.gain_hv_limit[k] = static_cast<int8_t>(lim[k]);
    *value = pr.gain_hv_limit[k];
    return 0;
  }
  if (eep_write(m, kEepLimitC1, 2, lim) != 0) {
    grt_err = GRT_EEPROM_WRITE;
    return GRT_EEPROM_WRITE;
  }
  uint8_t sums[2] = {0, 0};
  // The word also holds the data block's checksum in sums[0]; it is read first so that it can be
  // written back unchanged.
  if (eep_read(m, kEepBlockSum, 2, sums) != 0) {
    grt_err = GRT_EEPROM_READ;
    return GRT_EEPROM_READ;
  }
  sums[1] = static_cast<uint8_t>(kEepSumTarget - static_cast<uint8_t>(lim[0] + lim[1]));
  if (eep_write(m, kEepBlockSum, 2, sums) != 0) {
    grt_err = GRT_EEPROM_WRITE;
    return GRT_EEPROM_WRITE;
  }
  // Read back from the card, so the caller gets the limit that is really stored.
  if (eep_read(m, kEepLimitC1, 2, lim) != 0 || eep_read(m, kEepBlockSum, 2, sums) != 0) {
    grt_err = GRT_EEPROM_READ;
    return GRT_EEPROM_READ;
  }
  if (static_cast<uint8_t>(lim[0] + lim[1] + sums[1]) == kEepSumTarget)
    pr.gain_hv_limit[k] = static_cast<int8_t>(lim[k]);
  else
    pr.gain_hv_limit[k] = 100;
  *value = pr.gain_hv_limit[k];
  return 0;
}

int16_t GRT_get_gain_HV_limit(int16_t mod_no, int16_t lim_id, int16_t* value) {
  if (int16_t r = grt_check_module(mod_no, true)) return r;
  if (lim_id < 0 || lim_id > 1 || !value) return bad_value();
  return get_limit(mod_no, lim_id, value);
}

int16_t GRT_set_gain_HV_limit(int16_t mod_no, int16_t lim_id, int16_t* value) {
  if (int16_t r = grt_check_module(mod_no, true)) return r;
  if (lim_id < 0 || lim_id > 1 || !value || *value < 0 || *value > 100) return bad_value();
  const int16_t r = set_limit(mod_no, lim_id, value);
  // The present gain of the channel is sent again after the limit has changed. Ids 5 and 13 are
  // C1_GAIN_HV and C3_GAIN_HV, and the gain passes through an integer, so no fraction is sent. The
  // return value is still that of set_limit.
  grt_select_module(mod_no);
  const float gain = lim_id == 0 ? grt[mod_no].C1_GAIN_HV : grt[mod_no].C3_GAIN_HV;
  write_detector_parameter(mod_no, static_cast<int16_t>(lim_id == 0 ? 5 : 13),
                           grt_priv[mod_no].outputs_enabled, static_cast<float>(dbl_to_i32(gain)));
  return r;
}

// Works during the scan, before any module is brought up: without an open bridge it opens one and
// closes it again at the end. A bridge that was already open stays open.
int16_t get_grt_serial_number(int m, uint32_t* ser_no, char* serial_no) {
  _GRTPrivData& pr = grt_priv[m];
  bool opened_here = false;
  if (!pr.plx_handle) {
    WDC_DEVICE_HANDLE h = nullptr;
    if (!P9050_Open(&h, kVendor, kDevice, cardNum[m], static_cast<uint32_t>(plx_open_options)) || !h) {
      StringCopyMax(P9050_ErrorString, PLX_GetLastErr(), kP9050ErrorStringSize);
      // The scan copies this value into the module record, so the failed open remains visible in
      // the init status.
      grt_mod[m].init = -3;
      return GRT_WINDRV_ERR;
    }
    pr.plx_handle = h;
    opened_here = true;
    const uint64_t ctrl = h->spaces[kSpaceControl].addr;
    // Only the low 16 bits of the address are kept, for example 0x1400 of 0xF7D01400. The scan
    // picks them up from orig_grt_mod after this call.
    orig_grt_mod[m].base_adr = static_cast<uint16_t>(ctrl & 0xFFFF);
  }
  int16_t result = 0;
  if (grt_hardware != kGrtHardware) {
    // Module 0 gives the text 0001 and the number 1; the result is the text length, 4.
    std::snprintf(serial_no, kEepTextLen, "000%c", static_cast<char>('1' + (m & 7)));
    if (ser_no) *ser_no = static_cast<uint32_t>(m + 1);
    result = static_cast<int16_t>(std::strlen(serial_no));
  } else if (!P9050_IsAddrSpaceActive(pr.plx_handle, kSpaceControl) ||
             !P9050_IsAddrSpaceActive(pr.plx_handle, kSpaceDacB) ||
             !P9050_IsAddrSpaceActive(pr.plx_handle, kSpaceDacC)) {
    result = GRT_EEPROM_READ;
  } else {
    uint8_t text[kEepTextLen] = {};
    if (eep_read(m, kEepBlock, kEepTextLen, text) != 0) {
      result = GRT_EEPROM_READ;
    } else {
      text_from_block(serial_no, text);
      long n = 0;
      if (std::strlen(serial_no) < 3) {
        result = -1;
      } else {
        // A decimal number from the third character on (blanks and a sign
        // allowed before it), saturated to 32 bits.
        char* end = nullptr;
        // The first two characters do not belong to the number: 8100000001 is read from 00000001
        // and gives 1. If no digits follow, end stays at the start and the result is 0.
        n = std::strtol(serial_no + 2, &end, 10);
        result = end != serial_no + 2 ? 1 : 0;
        n = std::clamp<long>(n, INT32_MIN, INT32_MAX);
      }
      // The caller gets 0 unless a number was read. A negative number keeps its 32-bit pattern, so
      // -1 becomes 4294967295.
      if (ser_no) *ser_no = result == 1 ? static_cast<uint32_t>(static_cast<int32_t>(n)) : 0;
    }
  }
  if (opened_here) {
    PLX_DeviceClose(pr.plx_handle);
    pr.plx_handle = nullptr;
  }
  return result;
}

}  // namespace qv
