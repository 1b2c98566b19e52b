// Stand-ins for the second half's functions (see zpn_links.h); each goes
// when the real function is built.
#include "photon/zpn_err.h"
#include "photon/zpn_hard.h"
#include "photon/zpn_links.h"

namespace qv {

ZpnStandins zpn_standins;

int16_t set_zpn_in_use_bit(int16_t mod_no, int16_t on) {
  if (mod_no < 0 || mod_no >= kZpnMaxModules || !g_zpn.zpn_priv[mod_no]) return ZPN_MOD_NO;
  if (g_zpn.zpn_hardware) return 0;
  _CountingPrivData* p = g_zpn.zpn_priv[mod_no].get();
  const int type = g_zpn.zpn_mod[mod_no].module_type;
  if (zpn_is_two_tdc(p->two_tdc_type ? p->two_tdc_type : type)) {
    uint32_t v = INPDW_XREG(mod_no, 0, zpnreg::kXControl);
    v = on ? v | zpnreg::kXInUseBit : v & ~zpnreg::kXInUseBit;
    OUTDW_XREG(mod_no, 0, zpnreg::kXControl, v);
    return 0;
  }
  uint16_t v = INPW(mod_no, zpnreg::kInUse);
  v = on ? v | zpnreg::kInUseBit : v & ~zpnreg::kInUseBit;
  OUTW(mod_no, zpnreg::kInUse, v);
  if (!on) {
    uint16_t bit = 0;
    if (type == 140) bit = zpnreg::kMasterClk140;
    else if (type == 131 || type == 132 || (type >= 150 && type <= 152) || (type >= 160 && type <= 162) ||
             (type >= 180 && type <= 185))
      bit = zpnreg::kMasterClk;
    if (bit) {
      const uint16_t r6 = INPW(mod_no, zpnreg::kSerial);
      if (r6 & bit) OUTW(mod_no, zpnreg::kSerial, r6 & ~bit);
    }
  }
  return 0;
}

int16_t test_hardware(int16_t, int16_t, int16_t) { return zpn_standins.test_hardware_result; }

}  // namespace qv
