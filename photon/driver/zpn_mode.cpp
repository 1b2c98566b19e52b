// Module identity and versions, latched status flags, the in-use mark of a
// module, closing and cleaning up the driver, and switching the whole
// driver between hardware and the simulation of a module type.
#include <algorithm>
#include <vector>

#include "common/qv_pci.h"
#include "photon/core/zpn_err.h"
#include "photon/data/yrd_convert.h"
#include "photon/driver/zpn.h"
#include "photon/driver/zpn_hard.h"
#include "photon/driver/zpn_links.h"
#include "photon/driver/zpn_par_table.h"

namespace qv {

using namespace zpnreg;

namespace {

bool sim_type(int t) { return zpn_model_known(t); }

constexpr _CountingModInfo kNoModule = {-1, -1, -1, 0, -1, 0};

// The public entry points run this check before they index the per-module arrays, so a negative or
// too large number never becomes an index there.
bool bad_mod(int16_t mod_no) { return mod_no < 0 || mod_no >= kZpnMaxModules; }

// Used by this program with its records in place.
bool active(int m) { return g_zpn.used_zpn[m] == 1 && g_zpn.zpn_priv[m] && g_zpn.zpndata[m]; }

// Frees the records of module m after closing its devices.
void free_records(int m) {
  // The window and device handles sit in zpn_priv, so the devices are closed while that record
  // still exists.
  zpn_close_module_devices(m);
  g_zpn.zpndata[m].reset();
  g_zpn.zpn_priv[m].reset();
}

// Registers 14 and 6 of most types sit at fixed ports behind the I/O base;
// a card whose registers are memory has no ports and is reached through its
// register space.
uint16_t port_read(int m, uint32_t offset) {
  // The private record is dereferenced without a check; the caller has to make sure that it
  // exists, as set_zpn_in_use_bit does before it gets here.
  _CountingPrivData* p = g_zpn.zpn_priv[m].get();
  // INPW takes the module number and an offset, while INPW1 takes an absolute port, so only the
  // second path adds io_base. port_write has to choose by the same condition, or a
  // read-modify-write would read one place and write another.
  if (zpn_module_caps(m).regs_in_memory || p->io_window_mapped) return INPW(m, offset);
  return INPW1(p->io_base + offset);
}

void port_write(int m, uint32_t offset, uint16_t value) {
  _CountingPrivData* p = g_zpn.zpn_priv[m].get();
  if (zpn_module_caps(m).regs_in_memory || p->io_window_mapped) {
    OUTW(m, offset, value);
    return;
  }
  OUTW1(p->io_base + offset, value);
}

// The simulated two-TDC module takes the variant: firmware, add-on and the
// parameters that depend on them.
void switch_variant(int16_t variant) {
  auto& z = g_zpn;
  // Stored first, so that a later ZPN_set_mode call with the same variant sees no difference and
  // skips this pass.
  z.forced_variant = variant;
  for (int m = 0; m < kZpnMaxModules; ++m) {
    if (!active(m)) continue;
    _CountingPrivData& p = *z.zpn_priv[m];
    CountingData& d = *z.zpndata[m];
    const ZpnModelCaps& caps = zpn_module_caps(m);
    const int16_t type = caps.type;
    if (caps.detector_addon) {
      z.FPGA_ver[m] = 0x106;
      // Variants 1 to 3 simulate a fitted add-on, with its type, hardware version 1 and state 0.
      // Any other variant, 0 included, removes it and marks the state as -1.
      if (variant >= 1 && variant <= 3) {
        p.add_on_type = type;
        z.add_on_hver[m] = 1;
        p.add_on_state = 0;
      } else {
        p.add_on_type = 0;
        p.tdc_mem_mode = 0;
        z.add_on_hver[m] = 0;
        p.add_on_state = -1;
      }
      // The current mode is applied again only after the add-on fields are set, because what the
      // parameter code accepts may hang on them.
      apply_parameter_id(static_cast<int16_t>(m), kParMode, d.mode);
      apply_parameter_id(static_cast<int16_t>(m), kParTacEnableHold, 0.0f);
    } else if (caps.tdc_addon) {
      z.FPGA_ver[m] = 0x106;
      p.add_on_type = type;
      z.add_on_hver[m] = 1;
      p.add_on_state = 0;
      apply_parameter_id(static_cast<int16_t>(m), kParMode, d.mode);
    } else if (caps.add_on_by_firmware) {
      z.FPGA_ver[m] = variant == 2 ? 0x902 : variant == 1 ? 0x901 : 0x106;
      // The mask drops bits 4 to 7, so the comparison ignores that digit. Variant 1 gives 0x901
      // and sets add_on_type, variant 2 gives 0x902 and sets tdc_mem_mode, and any other variant
      // gives 0x106, which matches neither and clears both.
      const uint16_t f = z.FPGA_ver[m] & 0xFF0F;
      p.add_on_type = f == 0x901 ? type : 0;
      p.tdc_mem_mode = f == 0x902 ? type : 0;
      apply_parameter_id(static_cast<int16_t>(m), kParTacEnableHold, 0.0f);
    }
  }
}

// Counts the occupied slots in the saved hardware scan, not in zpn_mod, whose types are
// overwritten while a simulation runs.
int hardware_scan_count() {
  int n = 0;
  for (const _CountingModInfo& e : g_zpn.orig_hard_zpn_mod)
    if (e.module_type != -1) ++n;
  return n;
}

}  // namespace

// ---- Identity and versions -----------------------------------------------------

int16_t ZPN_test_id(int16_t mod_no) {
  auto& z = g_zpn;
  if (bad_mod(mod_no)) return z.zpn_error = ZPN_MOD_NO;
  // Only the value 1 means in use by this program; a negative mark stands for a module held
  // elsewhere and is refused like an unused one.
  if (z.zpn_mod[mod_no].in_use != 1) return z.zpn_error = ZPN_NOT_ACTIVE;
  return z.zpn_mod[mod_no].module_type;
}

int16_t ZPN_get_version(int16_t mod_no, uint16_t* version) {
  auto& z = g_zpn;
  // This error is returned without being stored in zpn_error, unlike the ones below.
  if (!z.zpn_init_done) return ZPN_NOT_INIT;
  if (bad_mod(mod_no)) return z.zpn_error = ZPN_MOD_NO;
  const int m = mod_no;
  const ZpnModelCaps& caps = zpn_module_caps(m);
  const bool hw = z.zpn_hardware == 0;
  uint16_t v = 0;
  // A module that is present but not active has no complete records to work with, so its registers
  // are left alone: the stored firmware version is reported in hardware mode and 0 in simulation.
  if (!active(m)) {
    if (z.zpn_mod[m].module_type == -1) return z.zpn_error = ZPN_NOT_ACTIVE;
    if (version) *version = hw ? z.FPGA_ver[m] : 0;
    return 0;
  }
  if (hw) {
    // The two-TDC version register is read as 32 bits, and only its low half is the version handed
    // out.
    v = caps.two_tdc ? static_cast<uint16_t>(INPDW_XREG(m, 0, kXVersion) & 0xFFFF)
                     : INPW(m, kVersion);
  } else if (caps.two_tdc) {
    v = z.FPGA_ver[m];
  } else {
    v = caps.sim_version;
  }
  if (version) *version = v;
  return 0;
}

// Reports the stored versions and touches no register, so the module has to be present but need
// not be in use. Either pointer may be null when that value is not wanted.
int16_t ZPN_get_hard_version(int16_t mod_no, int16_t* hver, int16_t* add_on) {
  auto& z = g_zpn;
  if (bad_mod(mod_no)) return z.zpn_error = ZPN_MOD_NO;
  if (z.zpn_mod[mod_no].module_type == -1) return z.zpn_error = ZPN_NOT_ACTIVE;
  if (hver) *hver = static_cast<int16_t>(z.mod_hver[mod_no]);
  if (add_on) *add_on = static_cast<int16_t>(z.add_on_hver[mod_no]);
  return 0;
}

// ---- Status flags ----------------------------------------------------------------

int16_t ZPN_clear_status_flags(int16_t mod_no, uint16_t flags) {
  auto& z = g_zpn;
  if (bad_mod(mod_no)) return z.zpn_error = ZPN_MOD_NO;
  const int m = mod_no;
  if (!active(m)) return z.zpn_error = ZPN_NOT_ACTIVE;
  _CountingPrivData& p = *z.zpn_priv[m];
  // Tested before the simulation branch, so two-TDC modules refuse the call in both modes.
  if (p.two_tdc_type || zpn_module_caps(m).two_tdc) return z.zpn_error = ZPN_NOT_AVAIL;
  if (z.zpn_hardware) {
    // In simulation the latched flags are plain bits in last_status, so clearing them is a mask
    // and no register is involved.
    p.last_status = static_cast<uint16_t>(p.last_status & ~flags);
    return 0;
  }
  INPW(m, kStatus);
  if (flags & (0x8 | 0x20 | 0x100 | 0x200)) {
    // The low 12 bits are kept and the top four are rebuilt from the requested flags, so a clear
    // bit left from an earlier call is not repeated. Flags 0x28, for example, OR in 0x1000 and
    // 0x4000, giving 0x5000 above the kept bits. Flags outside the four tested ones never cause a
    // write.
    uint16_t r = static_cast<uint16_t>(INPW(m, kTimerCtl) & 0x0FFF);
    if (flags & 0x8) r |= 0x1000;
    if (flags & 0x100) r |= 0x2000;
    if (flags & 0x20) r |= 0x4000;
    if (flags & 0x200) r |= 0x8000;
    OUTW(m, kTimerCtl, r);
  }
  INPW(m, kStatus);
  return 0;
}

// ---- In-use mark -----------------------------------------------------------------

void set_zpn_in_use_bit(int16_t mod_no, int16_t set) {
  auto& z = g_zpn;
  // Returns silently without a private record, so callers must clear the mark before they free the
  // records; afterwards the call would leave the mark set on the card.
  if (bad_mod(mod_no) || !z.zpn_priv[mod_no]) return;
  const int m = mod_no;
  _CountingPrivData* p = z.zpn_priv[m].get();
  const ZpnModelCaps& caps = zpn_module_caps(m);
  if (caps.two_tdc) {
    // The control register is reachable only through a mapped window or an open device; with
    // neither there is nothing to write to.
    if (!p->mem_window && !p->win_dev) return;
    // Read, change one bit and write back, because the other bits of the control register must
    // survive.
    uint32_t v = INPDW_XREG(m, 0, kXControl);
    v = set ? v | kXInUseBit : v & ~kXInUseBit;
    OUTDW_XREG(m, 0, kXControl, v);
    return;
  }
  if (z.zpn_mod[m].base_adr == 0) return;
  uint16_t v = port_read(m, kInUse);
  v = static_cast<uint16_t>(set ? v | kInUseBit : v & ~kInUseBit);
  port_write(m, kInUse, v);
  // Giving a module back also switches off its master clock bit, for types that have one. Setting
  // the mark leaves the clock alone, and the register is written only if the bit is really on.
  if (set || !caps.master_clock) return;
  const uint16_t bit = caps.master_clock_bit;
  const uint16_t r6 = port_read(m, kSerial);
  if (r6 & bit) port_write(m, kSerial, static_cast<uint16_t>(r6 & ~bit));
}

// ---- Close and clean-up ------------------------------------------------------------

void zpn_cleanup() {
  auto& z = g_zpn;
  for (int m = 0; m < kZpnMaxModules; ++m) {
    // Marks are cleared in a loop of their own before any device is closed, since clearing needs
    // access to the card. After ZPN_close no entry is still 1, so this part matters when the
    // function is called by itself.
    if (z.zpn_mod[m].in_use == 1) {
      set_zpn_in_use_bit(static_cast<int16_t>(m), 0);
      z.zpn_mod[m].in_use = 0;
    }
    z.zpn_mod[m].init = -1;
  }
  for (int m = 0; m < kZpnMaxModules; ++m) {
    zpn_close_module_devices(m);
    // Swapping with an empty temporary hands the old storage to it, and the storage is freed at
    // the end of the statement.
    ZpnTransferBuf().swap(z.string_transfer_buf[m]);
  }
  // Only the driver's own reference goes back: other drivers of the
  // process keep the kernel handle.
  zpn_give_kernel_ref();
}

// Returns 1 if the driver was not open and 2 after a real close. A running conversion is dropped
// in both cases.
int16_t ZPN_close() {
  auto& z = g_zpn;
  yrd_convert_discard();  // a running conversion is given up with its temporary
  if (!z.zpn_opened) return 1;
  for (int m = 0; m < kZpnMaxModules; ++m) {
    if (z.zpn_mod[m].in_use == 1) {
      // Has to come before the entry is overwritten below, because set_zpn_in_use_bit reads
      // base_adr from it.
      set_zpn_in_use_bit(static_cast<int16_t>(m), 0);
      z.zpn_mod[m].in_use = 0;
      z.orig_zpn_mod[m].in_use = 0;
    }
    z.zpn_mod[m] = kNoModule;
    z.orig_zpn_mod[m].init = -1;
    z.zpndata[m].reset();
    z.used_zpn[m] = 0;
    z.zpn_serial_no[m].fill('\0');
  }
  z.active_mod_count = 0;
  z.master_clk_m_no = -1;
  z.master_clk_disabled = 1;
  z.zpn_hardware = 0;
  z.zpn_data1.init = -1;
  z.zpn_opened = 0;
  // Runs last, as it closes the devices that clearing the marks in the loop above still needed.
  zpn_cleanup();
  return 2;
}

// ---- Mode switching --------------------------------------------------------------

int16_t ZPN_set_mode(int16_t mode, int16_t force_use, const int32_t* in_use) {
  auto& z = g_zpn;
  if (!z.zpn_init_done) return ZPN_NOT_INIT;
  z.zpn_error = 0;
  const int16_t old = z.zpn_hardware;
  // The low 12 bits select the module type, with 0 for hardware, and the top 4 bits select the
  // variant. Mode 0x1096, for example, splits into type 0x096 (150) and variant 1.
  const int16_t type = static_cast<int16_t>(static_cast<uint16_t>(mode) & 0xFFF);
  const int16_t variant = static_cast<int16_t>((static_cast<uint16_t>(mode) >> 12) & 0xF);
  if (type != 0 && !sim_type(type)) return z.zpn_error = ZPN_WRONG_PAR1;
  // Without a list no module is started or stopped; the call can only change the variant of the
  // simulation already running. Hardware mode therefore needs a list.
  if (!in_use) {
    if (type == 0) return z.zpn_error = ZPN_WRONG_PAR3;
    if (!zpn_model_caps(type).variant_is_hver && type == old && variant != z.forced_variant)
      switch_variant(variant);
    return type;
  }
  // The simulation wrote its own type and slot into zpn_mod, so the result of the hardware scan is
  // put back before the loop decides which modules exist.
  if (type == 0 && old != 0) {
    z.found_mod_count = static_cast<int16_t>(hardware_scan_count());
    z.zpn_mod = z.orig_hard_zpn_mod;
    z.mod_hver = z.orig_mod_hver;
  }
  int counted = 0;
  int16_t last = 0;
  for (int m = 0; m < kZpnMaxModules; ++m) {
    const bool wanted = in_use[m] != 0;
    _CountingModInfo& info = z.zpn_mod[m];
    if (type == 0) {
      if (info.module_type == -1) {
        z.used_zpn[m] = 0;
        free_records(m);
        continue;
      }
      if (old == 0) {
        const bool mine = info.in_use == 1 && z.used_zpn[m] == 1;
        if (mine && wanted) {
          // A module already running on hardware stays as it is: it is counted without a new
          // bring-up and keeps its settings.
          ++counted;
          continue;
        }
        if (mine && !wanted) set_zpn_in_use_bit(static_cast<int16_t>(m), 0);
      }
      // A held module is taken over only on request: the bring-up then
      // looks at its in-use mark again.
      if (wanted && force_use && info.in_use < 0) info.in_use = 0;
      if (!wanted) {
        free_records(m);
        z.used_zpn[m] = 0;
        if (info.in_use == 1) {
          info.in_use = 0;
          z.orig_zpn_mod[m].in_use = 0;
          info.init = -1;
        }
        continue;
      }
      if (z.found_mod_count <= 0) break;
      z.zpn_hardware = 0;
      // The old data record is marked as not initialised and loses its base address, so nothing
      // from the earlier run passes for valid during the bring-up.
      if (z.zpndata[m]) {
        z.zpndata[m]->base_adr = 0;
        z.zpndata[m]->init = -1;
      }
      info.init = -1;
      z.used_zpn[m] = 0;
      // last keeps only the result of the latest bring-up, while counted adds up the modules that
      // came into use.
      last = init_counting_module(static_cast<int16_t>(m), force_use);
      if (info.in_use == 1 && z.used_zpn[m] == 1) ++counted;
      continue;
    }
    z.zpn_hardware = type;
    if (old == 0 && info.in_use == 1) {
      set_zpn_in_use_bit(static_cast<int16_t>(m), 0);
      info.in_use = 0;
    }
    if (old == 0) {
      // Nothing of the card's access stays with a simulated module.
      free_records(m);
    }
    if (wanted) {
      z.mod_hver[m] = zpn_model_caps(type).variant_is_hver ? z.forced_variant : 0;
      info.module_type = type;
      // Simulated modules get made-up slot numbers from 10 upwards, so module 2 reports slot 12;
      // unwanted ones get -1.
      info.slot_number = static_cast<int16_t>(m + 10);
      last = init_counting_module(static_cast<int16_t>(m), force_use);
      if (last == 0) ++counted;
    } else {
      // An unwanted module still takes the simulated type. ZPN_get_version therefore finds it
      // present and reports version 0 instead of ZPN_NOT_ACTIVE.
      info.module_type = type;
      info.slot_number = -1;
      info.init = -1;
      free_records(m);
      z.used_zpn[m] = 0;
      info.in_use = 0;
      z.orig_zpn_mod[m].in_use = 0;
      z.orig_zpn_mod[m].init = -1;
    }
  }
  // Counted afresh over all slots, because the loop above both adds and drops modules. One unused
  // module with a negative in-use mark is enough to disable the master clock.
  z.active_mod_count = 0;
  bool held = false;
  for (int m = 0; m < kZpnMaxModules; ++m) {
    if (z.used_zpn[m])
      ++z.active_mod_count;
    else if (z.zpn_mod[m].in_use < 0)
      held = true;
  }
  z.master_clk_disabled = held ? 1 : 0;
  if (counted == 0) return z.zpn_error = ZPN_NO_ACT_MOD;
  z.zpn_hardware = type;
  // With at least one module counted the new mode stands, even when the latest bring-up failed and
  // its error code is returned in place of the type.
  if (last != 0) return z.zpn_error = last;
  return type;
}

// Gives 0 for hardware or the simulated module type; the variant is not part of the result.
int16_t ZPN_get_mode() {
  if (!g_zpn.zpn_init_done) return ZPN_NOT_INIT;
  return g_zpn.zpn_hardware;
}

// ---- 16-bit twins ------------------------------------------------------------------

int16_t ZPNstd_test_id(int32_t mod_no) { return ZPN_test_id(static_cast<int16_t>(mod_no)); }
int16_t ZPNstd_get_version(int32_t mod_no, uint16_t* version) {
  return ZPN_get_version(static_cast<int16_t>(mod_no), version);
}
int16_t ZPNstd_get_hard_version(int32_t mod_no, int16_t* hver, int16_t* add_on) {
  return ZPN_get_hard_version(static_cast<int16_t>(mod_no), hver, add_on);
}
// Narrowing keeps the low 16 bits, which include the four flags that lead to a register write, the
// highest being 0x200.
int16_t ZPNstd_clear_status_flags(int32_t mod_no, uint32_t flags) {
  return ZPN_clear_status_flags(static_cast<int16_t>(mod_no), static_cast<uint16_t>(flags));
}
int16_t ZPNstd_close() { return ZPN_close(); }
// Type and variant together fill the low 16 bits of mode, so the narrowing keeps both.
int16_t ZPNstd_set_mode(int32_t mode, int32_t force_use, const int32_t* in_use) {
  return ZPN_set_mode(static_cast<int16_t>(mode), static_cast<int16_t>(force_use), in_use);
}
int16_t ZPNstd_get_mode() {
  if (!g_zpn.zpn_init_done) return ZPN_NOT_INIT;
  return g_zpn.zpn_hardware;
}

}  // namespace qv
