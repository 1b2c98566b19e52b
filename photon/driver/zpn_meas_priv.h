// Helpers the memory fill, state, measurement and sequencer functions share.
#pragma once

#include <cstdint>

#include "photon/core/zpn_err.h"
#include "photon/core/zpn_state.h"

namespace qv {

// Status codes of these functions that the common table does not name.
inline constexpr int16_t kZpnTimeErr = -22;    // a timer reads out of range
inline constexpr int16_t kZpnNoSeq = -23;      // no sequencer / gap counter
inline constexpr int16_t kZpnFillInUse = -49;  // the converter's firmware uses the bank

inline bool zpn_mod_active(int m) {
  return m >= 0 && m < kZpnMaxModules && g_zpn.used_zpn[m] == 1 && g_zpn.zpndata[m] &&
         g_zpn.zpn_priv[m];
}
// 0 for an active module 0..31; else -32 or -33, also stored in zpn_error.
inline int16_t zpn_check_one(int mod_no) {
  if (mod_no < 0 || mod_no >= kZpnMaxModules) return g_zpn.zpn_error = ZPN_MOD_NO;
  if (!zpn_mod_active(mod_no)) return g_zpn.zpn_error = ZPN_NOT_ACTIVE;
  return 0;
}
inline bool zpn_hw() { return g_zpn.zpn_hardware == 0; }

// Ends a pending memory fill of module m when the module has finished it
// (address registers and register 14 restored); true while it still runs.
bool zpn_fill_pending(int m);

// Size in bytes of module m's mapped memory window (0 without one).
uint64_t zpn_mem_window_bytes(int m);

}  // namespace qv
