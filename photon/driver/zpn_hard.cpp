// Register wrappers, opening a module's card, and single register access.
#include "photon/driver/zpn_hard.h"

#include <cstdio>
#include <cstring>

#include "common/plx_dma.h"
#include "photon/core/util_fun_usb.h"
#include "photon/core/zpn_err.h"
#include "photon/driver/xil_fun.h"
#include "photon/driver/zpn.h"
#include "photon/driver/zpn_links.h"

namespace qv {

using namespace zpnreg;

// ---- Wrappers ---------------------------------------------------------------------

uint32_t INPDW(int m, uint32_t offset) {
  // Reads through the driver handle when zpn_set_module_access found a memory-mapped space 0, else
  // through the port at io_base. The module's private data must exist, as it is not tested here.
  _CountingPrivData* p = g_zpn.zpn_priv[m].get();
  if (p->io_window_mapped) {
    // Preset so that a read that delivers nothing yields 0.
    uint32_t v = 0;
    // Bit 0 of the offset is dropped on the mapped path only; the port path uses the offset as
    // given.
    WDC_ReadAddr32(p->reg_dev, p->reg_space, offset & ~1u, &v);
    return v;
  }
  return P9050_ReadQVDword(p->io_base + offset);
}

// Hands back the value passed in, not one read from the register.
uint32_t OUTDW(int m, uint32_t offset, uint32_t value) {
  _CountingPrivData* p = g_zpn.zpn_priv[m].get();
  if (p->io_window_mapped)
    WDC_WriteAddr32(p->reg_dev, p->reg_space, offset & ~1u, value);
  else
    P9050_WriteQVDword(p->io_base + offset, value);
  return value;
}

// Byte access goes by io_base alone and takes no notice of io_window_mapped.
uint8_t INPB(int m, uint16_t offset) {
  return static_cast<uint8_t>(P9050_ReadQVByte(g_zpn.zpn_priv[m]->io_base + offset));
}
void OUTB(int m, uint16_t offset, uint8_t value) {
  P9050_WriteQVByte(g_zpn.zpn_priv[m]->io_base + offset, value);
}
uint8_t INPB1(uint64_t port) { return static_cast<uint8_t>(P9050_ReadQVByte(port)); }
void OUTB1(uint64_t port, uint8_t value) { P9050_WriteQVByte(port, value); }
uint16_t INPW1(uint64_t port) { return static_cast<uint16_t>(P9050_ReadQVWord(port)); }
void OUTW1(uint64_t port, uint16_t value) { P9050_WriteQVWord(port, value); }
// For registers reached by pointer. The volatile access keeps the compiler from merging or
// dropping reads and writes.
uint16_t INPW2(const volatile uint16_t* p) { return *p; }
void OUTW2(volatile uint16_t* p, uint16_t value) { *p = value; }

// win_dev is set only for two-TDC modules with an open card. Until then reads give 0 and writes
// are dropped, so callers need no test of their own.
uint32_t INPDW_XREG(int m, int half, uint16_t n) {
  _CountingPrivData* p = g_zpn.zpn_priv[m].get();
  uint32_t v = 0;
  if (p->win_dev) WDC_ReadAddr32(p->win_dev, p->win_space, zpn_xreg_offset(half, n), &v);
  return v;
}
uint32_t INPDW_AREG(int m, int half, uint16_t n) {
  _CountingPrivData* p = g_zpn.zpn_priv[m].get();
  uint32_t v = 0;
  if (p->win_dev) WDC_ReadAddr32(p->win_dev, p->win_space, zpn_areg_offset(half, n), &v);
  return v;
}
void OUTDW_XREG(int m, int half, uint16_t n, uint32_t value) {
  _CountingPrivData* p = g_zpn.zpn_priv[m].get();
  if (p->win_dev) WDC_WriteAddr32(p->win_dev, p->win_space, zpn_xreg_offset(half, n), value);
}
// Writes the value as given. Registers that read back partly inverted, such as kASwitch, must be
// corrected by the caller after reading.
void OUTDW_AREG(int m, int half, uint16_t n, uint32_t value) {
  _CountingPrivData* p = g_zpn.zpn_priv[m].get();
  if (p->win_dev) WDC_WriteAddr32(p->win_dev, p->win_space, zpn_areg_offset(half, n), value);
}

// ---- Opening a module's card ----------------------------------------------------------

namespace {

// Cuts text that is too long, always terminates it, and turns a null source into an empty string.
void copy_text(char* dst, size_t size, const char* src) {
  std::snprintf(dst, size, "%s", src ? src : "");
}

}  // namespace

// Opens the card through the driver that fits the model's bridge and keeps the handle in the table
// for that bridge. The register fields are not touched; zpn_set_module_access must follow, as
// zpn_open_device does.
int16_t zpn_open_module(int m, int type) {
  auto& z = g_zpn;
  const uint32_t card = static_cast<uint32_t>(z.cardNum[m]);
  const uint32_t opts = static_cast<uint32_t>(z.plx_open_options);
  const ZpnBridge bridge = zpn_model_caps(type).bridge;
  if (bridge == ZpnBridge::kUsb) {
    if (!USB_Open(&z.zpn_hDevUSB[m], &z.zpn_hMmUSB[m], &z.zpn_hStreamUSB[m], 0x204A, 0x1001,
                  z.cardNum[m])) {
      // The three handles are cleared together, so a failed open leaves none of them half set.
      z.zpn_hDevUSB[m] = z.zpn_hMmUSB[m] = z.zpn_hStreamUSB[m] = nullptr;
      return ZPN_USB_ERR;
    }
    return 0;
  }
  int ok = 0;
  WDC_DEVICE_HANDLE dev = nullptr;
  if (bridge == ZpnBridge::kQl130) {
    ok = P9050_Open(&dev, 0x11E3, 0x0012, card, opts);
    // A failed open stores null, which zpn_set_module_access takes as a sign to stop early.
    z.zpn_hPlx[m] = ok ? dev : nullptr;
  } else if (bridge == ZpnBridge::kQl140) {
    ok = P9050_Open(&dev, 0x11E3, 0x001B, card, opts);
    z.zpn_hPlx[m] = ok ? dev : nullptr;
  } else if (bridge == ZpnBridge::kQl180) {
    ok = P9050_Open(&dev, 0x11E3, 0x001B, card, opts);
    // Opened with the 9050 call but kept in the 54 table. zpn_set_module_access looks for this
    // bridge there, so the two places must change together.
    z.zpn_hPlx54[m] = ok ? dev : nullptr;
  } else if (bridge == ZpnBridge::kPlx9054) {
    ok = P9054_Open(&dev, 0x10B5, 0x9054, card, opts);
    z.zpn_hPlx54[m] = ok ? dev : nullptr;
  } else {
    ok = P9050_Open(&dev, 0x10B5, 0x9050, card, opts);
    z.zpn_hPlx[m] = ok ? dev : nullptr;
  }
  if (ok) {
    // Boards with their own DMA engine serve the bridge block functions.
    xil_install_dma_hook(dev);
    return 0;
  }
  const char* text = PLX_GetLastErr();
  if (bridge == ZpnBridge::kPlx9054)
    copy_text(P9054_ErrorString, sizeof P9054_ErrorString, text);
  else
    copy_text(P9050_ErrorString, sizeof P9050_ErrorString, text);
  // A text containing "Incorrect" is reported as a driver version error, and kit_error_text then
  // keeps its earlier content.
  if (text && std::strstr(text, "Incorrect")) return ZPN_WINDRV_VER;
  copy_text(z.kit_error_text, sizeof z.kit_error_text, text);
  return ZPN_WINDRV_ERR;
}

// Fills the register offsets and access paths that the wrappers above rely on, using the handles
// left by zpn_open_module. In simulation or without a handle it returns early, with the base
// addresses unchanged.
void zpn_set_module_access(int m, int type) {
  auto& z = g_zpn;
  _CountingPrivData* p = z.zpn_priv[m].get();
  if (!p) return;
  const ZpnModelCaps& caps = zpn_model_caps(type);
  p->reg_tac = caps.split_mem_address ? kTac830 : kTacCmd;
  p->reg_in_use = caps.split_mem_address ? kAnalog830 : kAnalog;
  p->start_reg = kStart;
  p->stop_reg = kStop;
  p->ctrl_reg = kControl;
  // Cleared before the bridge is examined, so that a module set up again cannot reach registers
  // through handles of an earlier card.
  p->reg_dev = nullptr;
  p->win_dev = nullptr;
  p->io_window = nullptr;
  p->io_window_mapped = 0;
  if (z.zpn_hardware) {
    // Without hardware, such models get one register for both start and stop.
    if (caps.sim_stop_at_start) p->stop_reg = kStart;
    return;
  }
  uint16_t base = 0;
  if (caps.bridge == ZpnBridge::kUsb) {
    p->io_base = 0;
    p->mem_window = nullptr;
    p->ring_bus_addr = 0;
    // USB has no bus address, so a nonzero 1 stands in for it.
    base = 1;
  } else if (caps.bridge == ZpnBridge::kQl130 || caps.bridge == ZpnBridge::kQl140 ||
             caps.bridge == ZpnBridge::kQl180) {
    WDC_DEVICE_HANDLE dev = caps.bridge == ZpnBridge::kQl180 ? z.zpn_hPlx54[m] : z.zpn_hPlx[m];
    if (!dev) return;
    const WdcAddrDesc& s0 = dev->spaces[0];
    p->io_base = s0.addr;
    // This decides how INPDW and OUTDW work: a memory space goes through the driver handle, and
    // anything else leaves them on port access.
    if (s0.kind == kAddrMem) {
      p->io_window_mapped = 1;
      p->io_window = s0.user_addr;
      p->reg_dev = dev;
      p->reg_space = 0;
    }
    if (dev->num_spaces > 1 && dev->spaces[1].kind == kAddrMem) {
      p->mem_window = dev->spaces[1].user_addr;
      p->ring_bus_addr = dev->spaces[1].addr;
    }
    base = static_cast<uint16_t>(p->io_base);
  } else if (caps.bridge == ZpnBridge::kPlx9050) {
    WDC_DEVICE_HANDLE dev = z.zpn_hPlx[m];
    if (!dev) return;
    p->io_base = dev->spaces[2].addr;
    // Turned into offsets because the wrappers add io_base again. With io_base 0xE000 and space 3
    // at 0xE040, reg_tac becomes 0x40.
    p->reg_tac = static_cast<uint16_t>(dev->spaces[3].addr - p->io_base);
    p->reg_in_use = static_cast<uint16_t>(dev->spaces[4].addr - p->io_base);
    base = static_cast<uint16_t>(p->io_base);
  } else {
    WDC_DEVICE_HANDLE dev = z.zpn_hPlx54[m];
    if (!dev) return;
    p->io_base = dev->spaces[2].addr;
    if (caps.two_tdc) {
      // Merges the upper half of the address into the 16-bit base, since the low half of a memory
      // address can be zero: 0xFBE00000 gives 0xFBE0.
      base = static_cast<uint16_t>(p->io_base | (p->io_base >> 16));
      p->mem_window = dev->spaces[2].user_addr;
      z.yrd_mem_ptr[m] = p->mem_window;
      p->ring_bus_addr = p->io_base;
      // From here on the XREG and AREG wrappers reach the converter halves, through space 2 of
      // this card.
      p->win_dev = dev;
      p->win_space = 2;
    } else {
      base = static_cast<uint16_t>(p->io_base);
      // The memory window is optional here: the space count is checked before entry 3 is read, and
      // without such a space mem_window is left as it was.
      if (dev->num_spaces > 3 && dev->spaces[3].kind == kAddrMem) {
        p->mem_window = dev->spaces[3].user_addr;
        p->ring_bus_addr = dev->spaces[3].addr;
      }
    }
  }
  if (z.zpndata[m]) z.zpndata[m]->base_adr = base;
  z.zpn_mod[m].base_adr = base;
}

// The order matters: the access setup reads the handles that the open has stored, so it runs only
// after success.
int16_t zpn_open_device(int m, int type) {
  const int16_t r = zpn_open_module(m, type);
  if (r == 0) zpn_set_module_access(m, type);
  return r;
}

// ---- Single register access ----------------------------------------------------------

namespace {

// Also keeps the code in zpn_error, so that it can still be looked up after the call.
int16_t fail(int16_t code) {
  g_zpn.zpn_error = code;
  return code;
}

// Checks of the public register functions; 1 = go on in hardware.
int16_t check_module(int16_t m, bool* hardware) {
  *hardware = false;
  // The range test comes first, because the number indexes the tables on the next line. Success
  // returns 0 and reports hardware through the flag; zpn_priv is then known to exist.
  if (m < 0 || m >= kZpnMaxModules) return fail(ZPN_MOD_NO);
  if (g_zpn.used_zpn[m] != 1 || !g_zpn.zpn_priv[m]) return fail(ZPN_NOT_ACTIVE);
  *hardware = g_zpn.zpn_hardware == 0;
  return 0;
}

// Auxiliary registers are refused while rate counting is set up or a
// measurement runs.
int16_t check_aux(int16_t m) {
  const CountingData* d = g_zpn.zpndata[m].get();
  // A module without parameter data is judged by the running measurement alone.
  if ((d && d->rate_count_time != 0.0f) || g_zpn.zpn_priv[m]->meas_active) return fail(ZPN_SEQ_RUN);
  return 0;
}

}  // namespace

// Without hardware the register reads as 0 and the call still succeeds. A null value pointer is
// allowed.
int16_t ZPN_read_reg(int16_t mod_no, int16_t reg_no, uint16_t* value) {
  bool hw = false;
  if (int16_t r = check_module(mod_no, &hw)) return r;
  const uint16_t v = hw ? INPW(mod_no, static_cast<uint16_t>(reg_no)) : 0;
  if (value) *value = v;
  return 0;
}

int16_t ZPN_write_reg(int16_t mod_no, int16_t reg_no, uint16_t value) {
  bool hw = false;
  if (int16_t r = check_module(mod_no, &hw)) return r;
  if (hw) OUTW(mod_no, static_cast<uint16_t>(reg_no), value);
  return 0;
}

// A nonzero extended selects the XREG set, which stays readable during a measurement. The
// auxiliary set passes through check_aux first, and when that refuses, *value is left untouched.
int16_t ZPN_read_yrd_reg(int16_t mod_no, int16_t half, int16_t extended, uint16_t reg_no,
                         uint32_t* value) {
  bool hw = false;
  if (int16_t r = check_module(mod_no, &hw)) return r;
  if (!hw) {
    if (value) *value = 0;
    return 0;
  }
  uint32_t v = 0;
  if (extended) {
    v = INPDW_XREG(mod_no, half, reg_no);
  } else {
    if (int16_t r = check_aux(mod_no)) return r;
    v = INPDW_AREG(mod_no, half, reg_no);
    // Undoes the inverted low byte, so the caller gets it in the form in which it is written.
    if (reg_no == kASwitch) v ^= 0xFFu;
  }
  if (value) *value = v;
  return 0;
}

// Writes to the inputs and slopes registers are also mirrored into the parameters, which keeps
// them in step with direct register access.
int16_t ZPN_write_yrd_reg(int16_t mod_no, int16_t half, int16_t extended, uint16_t reg_no,
                          uint32_t value) {
  bool hw = false;
  if (int16_t r = check_module(mod_no, &hw)) return r;
  if (!hw) return 0;
  if (extended) {
    OUTDW_XREG(mod_no, half, reg_no, value);
    return 0;
  }
  if (int16_t r = check_aux(mod_no)) return r;
  OUTDW_AREG(mod_no, half, reg_no, value);
  CountingData* d = g_zpn.zpndata[mod_no].get();
  if (d && (reg_no == kAInputs || reg_no == kASlopes)) {
    const uint32_t b = reg_no == kAInputs ? (value >> 4) & 0xFF : (value >> 11) & 0xFF;
    // The lowest two bits are repeated at 8 and 9 to fill the ten-bit channel group. A slopes byte
    // of 0x05 gives 0x105, and for half 1 it lands as 0x105000. Only the twelve bits of the
    // addressed half are replaced.
    const uint32_t field = b | ((b & 3) << 8);
    const int shift = half ? 12 : 0;
    uint32_t& target = reg_no == kAInputs ? d->chan_enable : d->chan_slope;
    target = (target & ~(0xFFFu << shift)) | (field << shift);
  }
  return 0;
}

int16_t ZPN_get_col_timer_count(int16_t mod_no, uint16_t* value) {
  bool hw = false;
  if (int16_t r = check_module(mod_no, &hw)) return r;
  _CountingPrivData* p = g_zpn.zpn_priv[mod_no].get();
  // The live counter is read only while a measurement runs on hardware; otherwise the stored count
  // is returned.
  const uint16_t v = hw && p->meas_active ? INPW(mod_no, kColTimer) : p->col_count;
  if (value) *value = v;
  return 0;
}

// The ZPNstd functions take 32-bit arguments, narrow them and forward. Checks and error codes come
// from the functions they call.
int16_t ZPNstd_read_reg(int32_t mod_no, int32_t reg_no, uint16_t* value) {
  return ZPN_read_reg(static_cast<int16_t>(mod_no), static_cast<int16_t>(reg_no), value);
}
int16_t ZPNstd_write_reg(int32_t mod_no, int32_t reg_no, int32_t value) {
  return ZPN_write_reg(static_cast<int16_t>(mod_no), static_cast<int16_t>(reg_no),
                       static_cast<uint16_t>(value));
}
int16_t ZPNstd_read_yrd_reg(int32_t mod_no, int32_t half, int32_t extended, int32_t reg_no,
                            uint32_t* value) {
  return ZPN_read_yrd_reg(static_cast<int16_t>(mod_no), static_cast<int16_t>(half),
                          static_cast<int16_t>(extended), static_cast<uint16_t>(reg_no), value);
}
int16_t ZPNstd_write_yrd_reg(int32_t mod_no, int32_t half, int32_t extended, int32_t reg_no,
                             uint32_t value) {
  return ZPN_write_yrd_reg(static_cast<int16_t>(mod_no), static_cast<int16_t>(half),
                           static_cast<int16_t>(extended), static_cast<uint16_t>(reg_no), value);
}
int16_t ZPNstd_get_col_timer_count(int32_t mod_no, uint16_t* value) {
  return ZPN_get_col_timer_count(static_cast<int16_t>(mod_no), value);
}

}  // namespace qv
