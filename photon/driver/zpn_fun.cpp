// Forced mode, events and the current address.
#include "photon/core/zpn_err.h"
#include "photon/driver/zpn.h"
#include "photon/driver/zpn_hard.h"
#include "photon/driver/zpn_links.h"

namespace qv {

using namespace zpnreg;

// Keeps the forced-mode settings, reads a module's current address and applies event requests, all
// through the shared g_zpn state. An event request is checked first, then applied to one module or
// to the active ones; arming an event stores the current address as the point up to which the FIFO
// ring reader delivers records. In simulation the event code changes only the software state and
// leaves the registers alone.
void ZPN_force_mode(int16_t mode, int16_t type_and_variant, int16_t count, int16_t first_card,
                    int16_t raw_fifo) {
  auto& z = g_zpn;
  if (mode >= 0) {
    // The low 12 bits are the type and the top 4 the variant: 0x2096 gives type 0x096 and variant
    // 2.
    const uint16_t tv = static_cast<uint16_t>(type_and_variant);
    z.forced_type = static_cast<int16_t>(tv & 0xFFF);
    z.forced_variant = static_cast<int16_t>((tv >> 12) & 0xF);
    z.scan_first_card = static_cast<int16_t>(first_card - 1);
    if (mode != 0)
      z.force_use_count = count;
    else
      z.sim_module_count = count;
  }
  // Set for negative modes too, which leave the other settings as they were.
  z.fifo_raw_mode = raw_fifo;
}

uint32_t read_current_address(int16_t mod_no) {
  auto& z = g_zpn;
  int m = mod_no;
  int half = 0;
  // Numbers from kZpnMaxModules up to twice that, exclusive, select the second half of a two-TDC
  // module.
  if (m >= kZpnMaxModules && m < 2 * kZpnMaxModules) {
    m -= kZpnMaxModules;
    half = 1;
  }
  if (m < 0 || m >= kZpnMaxModules || !z.zpn_priv[m]) {
    z.zpn_error = ZPN_MOD_NO;
    // As unsigned this is 0xFFFFFFE0, distinct from the 0xFFFFFFFF returned for a model without an
    // address register.
    return static_cast<uint32_t>(-32);
  }
  const ZpnModelCaps& caps = zpn_module_caps(m);
  if (half && !caps.two_tdc) {
    z.zpn_error = ZPN_MOD_NO;
    return static_cast<uint32_t>(-32);
  }
  switch (caps.addr_reg) {
    case ZpnAddrReg::kReg4:
      return static_cast<uint32_t>(INPW(m, kAddress4)) * caps.addr_unit;
    case ZpnAddrReg::kReg48:
      return static_cast<uint32_t>(INPW(m, kAddress48)) * caps.addr_unit;
    case ZpnAddrReg::kReg56:
      return static_cast<uint32_t>(INPW(m, kAddress56)) * caps.addr_unit;
    case ZpnAddrReg::kXreg:
      return INPDW_XREG(m, half, kXAddress) / caps.addr_unit;
    default:
      return 0xFFFFFFFFu;
  }
}

namespace {

void set_event_one(int m, int16_t event_type, int16_t par_count, void* par) {
  auto& z = g_zpn;
  _CountingPrivData& p = *z.zpn_priv[m];
  const bool hw = z.zpn_hardware == 0;
  switch (event_type) {
    case 3:
      // Read and written back so that the register's other bits survive.
      if (hw) OUTW(m, kSerial, static_cast<uint16_t>(INPW(m, kSerial) | 0x700));
      p.event_flags = 0;
      break;
    case 2: {
      // par_count is a size in bytes: two are needed for this 16-bit value, four for the 32-bit
      // one in case 1.
      if (par_count <= 1 || !par) break;
      const uint16_t v = *static_cast<const uint16_t*>(par);
      if (v == 0) {
        p.event_state = 0;
        p.event_rd_ptr = 0xFFFFFFFFu;
        p.event_addr = 0xFFFFFFFFu;
        zpn_stream_clear_events(m);
        p.event_enabled = 0;
        break;
      }
      // A finished event (state 2) still blocks a new one while event_addr is set; sending 0
      // clears it.
      const bool pending = (p.event_enabled && p.event_state != 2) || p.event_addr != 0xFFFFFFFFu;
      if (pending) break;
      p.event_addr = hw ? read_current_address(static_cast<int16_t>(m)) : 0;
      p.event_rd_ptr = p.fifo_rd_ptr;
      // In state 1 the ring reader, when markers are on, ends at event_addr and moves to state 2
      // on reaching it.
      p.event_state = 1;
      p.event_enabled = static_cast<int16_t>(v);
      break;
    }
    case 1:
      if (par_count == 0) {
        if (p.fifo_type == 9 && p.meas_active) {
          // Bit 0x40 lets the timer writes happen once, until event type 3 clears the flags.
          if (!(p.event_flags & 0x40)) {
            p.event_flags |= 0x44;
            if (hw) {
              const uint16_t r = INPW(m, kTimerCtl);
              OUTW(m, kTimerCtl, static_cast<uint16_t>(r | 0xF200));
              // Built from the value first read, so bits added by the previous write are dropped
              // again.
              OUTW(m, kTimerCtl, static_cast<uint16_t>(r | 0x100));
            }
          }
          p.event_stop_flag = 1;
        }
      } else if (par_count > 3 && par) {
        p.event_stop_flag = *static_cast<const int32_t*>(par);
      }
      break;
    default:
      break;
  }
}

}  // namespace

int16_t ZPN_set_event(int16_t mod_no, int16_t event_type, int16_t par_count, void* par) {
  auto& z = g_zpn;
  if (mod_no < -1 || mod_no >= kZpnMaxModules) return z.zpn_error = ZPN_MOD_NO;
  if (mod_no == -1) {
    if (z.active_mod_count <= 0) return z.zpn_error = ZPN_NO_ACT_MOD;
    int done = 0;
    for (int m = 0; m < kZpnMaxModules && done < z.active_mod_count; ++m) {
      // Skipped modules do not count towards done, so gaps between active modules are harmless.
      if (z.used_zpn[m] != 1 || !z.zpn_priv[m]) continue;
      set_event_one(m, event_type, par_count, par);
      ++done;
    }
    return 0;
  }
  if (z.used_zpn[mod_no] != 1 || !z.zpn_priv[mod_no]) return z.zpn_error = ZPN_NOT_ACTIVE;
  set_event_one(mod_no, event_type, par_count, par);
  return 0;
}

int16_t ZPNstd_set_event(int32_t mod_no, int32_t event_type, int32_t par_count, void* par) {
  return ZPN_set_event(static_cast<int16_t>(mod_no), static_cast<int16_t>(event_type),
                       static_cast<int16_t>(par_count), par);
}

}  // namespace qv
