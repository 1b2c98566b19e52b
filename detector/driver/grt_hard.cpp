// Parameters and hardware control of the detector-control PCI card.
#include "detector/driver/grt_hard.h"

#include <algorithm>

#include "common/limits.h"
#include "common/plx_dma.h"
#include "detector/driver/grt_err.h"
#include "detector/driver/grt_regs.h"
#include "detector/driver/grt_sim.h"
#include "platform/rt/rt_toolbox.h"

namespace qv {

using namespace grt_reg;

namespace {

// Register access of one module; a register whose port the kit did not
// report is left alone (reads give 0).
uint16_t rd(uint64_t addr) { return addr ? static_cast<uint16_t>(rd_word_fun(addr)) : 0; }
void wr(uint64_t addr, uint16_t value) {
  if (addr) wr_word_fun(addr, value);
}

// Both overload inputs and the current-limit input are active low, so the all-ones answer given
// without a bridge reads as no overload and no current limit.
uint32_t read_bridge_ctrl(const _GRTPrivData& pr) {
  if (!pr.plx_handle) return 0xFFFFFFFFu;  // no bridge: inputs read inactive
  return P9050_ReadReg(pr.plx_handle, kBridgeCntrl);
}

// The three writes that load one DAC: strobes high, the strobe low, high again.
void dac_load(uint64_t addr, int code, uint16_t strobe) {
  // The register holds supply switches beside the DAC code, so the switch bits are read back and
  // kept while the code is replaced. Both strobes start high, so that the next write lowers just
  // the one of the DAC meant.
  const uint16_t w = static_cast<uint16_t>((rd(addr) & kDacSwitches) | (code & kDacData) | kDacStrobes);
  wr(addr, w);
  wr(addr, static_cast<uint16_t>(w & ~strobe));
  wr(addr, w);
}

// Read-modify-write of one bit: on when set.
void write_bit(uint64_t addr, uint16_t bit, bool set, uint16_t also = 0) {
  // The bits in also are forced to 1 whatever was read. The C3 supplies pass the two DAC strobes
  // here, because their switches share a register with a DAC and a strobe left low would disturb
  // it.
  uint16_t w = rd(addr);
  w = static_cast<uint16_t>(set ? (w | bit) : (w & ~bit));
  wr(addr, static_cast<uint16_t>(w | also));
}

// The fraction is cut off before the clamp: 0.7 gives 0, 1.0 gives 1 and 3.0 gives 1.
int16_t to_switch(float value) { return static_cast<int16_t>(limsu(dbl_to_u16_wrapped(value), 0, 1)); }

// The limit is applied before the rounding, so the result stays within 0..kDacMax even where the
// formula of the caller runs past either end.
int dac_code(double raw) {
  return RoundRealToNearestInteger(limf(static_cast<float>(raw), 0.0f, static_cast<float>(kDacMax)));
}

// Visits the modules that -1 addresses: the active ones in order, at most
// grt_active_count of them. Returns -5 when there is none, else the result of
// the last call.
template <class F>
int16_t for_each_active(F&& f) {
  int16_t last = 0;
  int visited = 0;
  // The loop ends once grt_active_count modules were visited, so that count and the active flags
  // must be kept in step. With a count of 0 nothing is visited, whatever the flags say, and the
  // result is -5.
  for (int m = 0; m < kGrtMaxModules && visited < grt_active_count; m++) {
    if (!grt[m].active) continue;
    last = f(m);
    visited++;
  }
  if (visited == 0) {
    grt_err = GRT_NO_ACT_MOD;
    return GRT_NO_ACT_MOD;
  }
  return last;
}

}  // namespace

// Linear: 50 percent gives half of kDacFullScale.
int grt_gain_code(float percent) { return dac_code(kDacFullScale * percent / 100.0); }
// The scale runs backwards: 5 V gives code 0 and 0 V gives kDacFullScale.
int grt_cool_volt_code(float volts) { return dac_code(kDacFullScale * (5.0 - volts) / 5.0); }
// Linear with 2 A as full scale, so 1 A gives half of kDacFullScale.
int grt_cool_curr_code(float amperes) { return dac_code(kDacFullScale * amperes / 2.0); }

// The range is tested first because the second test indexes the module table. A mod_no of -1 is
// refused here, so functions that accept it must handle it before calling this.
int16_t grt_check_module(int mod_no, bool need_active) {
  if (mod_no < 0 || mod_no >= kGrtMaxModules) {
    grt_err = GRT_MOD_NO;
    return GRT_MOD_NO;
  }
  if (need_active && !grt[mod_no].active) {
    grt_err = GRT_NOT_ACTIVE;
    return GRT_NOT_ACTIVE;
  }
  return 0;
}

void grt_select_module(int mod_no) {
  grt_data = &grt[mod_no];
  grt_priv_data = &grt_priv[mod_no];
  // -1 marks an empty shared handle. A handle already in place is kept, whichever module is
  // selected.
  if (qv_hWD == -1) qv_hWD = grt_priv[mod_no].kernel_handle;
}

// Maps the parameter numbers to the record's fields for both the single read and the bulk write.
// With an unknown number *value is left untouched.
bool grt_record_value(const Grtdata& r, int par_id, float* value) {
  switch (par_id) {
    case 2: *value = r.C1_P5V; break;
    case 3: *value = r.C1_M5V; break;
    case 4: *value = r.C1_P12V; break;
    case 5: *value = r.C1_GAIN_HV; break;
    case 6: *value = r.C2_P5V; break;
    case 7: *value = r.C2_M5V; break;
    case 8: *value = r.C2_P12V; break;
    case 9: *value = r.C2_DIGOUT; break;
    case 10: *value = r.C3_COOLING; break;
    case 11: *value = r.C3_COOLVOLT; break;
    case 12: *value = r.C3_COOLCURR; break;
    case 13: *value = r.C3_GAIN_HV; break;
    case 14: *value = r.C3_P5V; break;
    case 15: *value = r.C3_M5V; break;
    case 16: *value = r.C3_P12V; break;
    default: return false;
  }
  return true;
}

// m is not checked here, so callers must pass a valid module number. The record takes the clamped
// value in every mode, even when nothing goes to the card, so that a later enable can send it.
int16_t write_detector_parameter(int m, int16_t par_id, int16_t send_to_hard, float value) {
  Grtdata& r = grt[m];
  _GRTPrivData& pr = grt_priv[m];
  const bool hw = grt_hardware == kGrtHardware;
  // Switches, gains and digital outputs obey send; the cooler cases test hw instead and so ignore
  // send_to_hard.
  const bool send = hw && send_to_hard != 0;
  // A negative gain limit counts as 0, which forces the gain itself to 0.
  const float limit1 = static_cast<float>(std::max<int16_t>(pr.gain_hv_limit[0], 0));
  const float limit3 = static_cast<float>(std::max<int16_t>(pr.gain_hv_limit[1], 0));
  auto cooler_sim_reset = [&]() {
    pr.curr_lmt_state = 0;
    sim_curr_cnt[m] = 0;
  };
  switch (par_id) {
    case 2:
      r.C1_P5V = to_switch(value);
      // The +5 V and +12 V bits switch a supply off when set, so the bit is set when the record
      // does not hold 1. The -5 V bits work the other way round and are set for on.
      if (send) write_bit(pr.ctrl_reg_addr, kCtlC1P5Off, r.C1_P5V != 1);
      break;
    case 3:
      r.C1_M5V = to_switch(value);
      if (send) write_bit(pr.ctrl_reg_addr, kCtlC1M5On, r.C1_M5V == 1);
      break;
    case 4:
      r.C1_P12V = to_switch(value);
      if (send) write_bit(pr.ctrl_reg_addr, kCtlC1P12Off, r.C1_P12V != 1);
      break;
    case 5:
      r.C1_GAIN_HV = limf(value, 0.0f, limit1);
      // Each DAC register serves two outputs, told apart by the strobe: register C the C1 gain
      // (12) and the cooling current (13), register B the C3 gain (12) and the cooling voltage
      // (13). A wrong strobe would load the code into the other output.
      if (send) dac_load(pr.dac_c_reg_addr, grt_gain_code(r.C1_GAIN_HV), kDacStrobe12);
      break;
    case 6:
      r.C2_P5V = to_switch(value);
      if (send) write_bit(pr.ctrl_reg_addr, kCtlC2P5Off, r.C2_P5V != 1);
      break;
    case 7:
      r.C2_M5V = to_switch(value);
      if (send) write_bit(pr.ctrl_reg_addr, kCtlC2M5On, r.C2_M5V == 1);
      break;
    case 8:
      r.C2_P12V = to_switch(value);
      if (send) write_bit(pr.ctrl_reg_addr, kCtlC2P12Off, r.C2_P12V != 1);
      break;
    case 9: {
      // As the switches: truncated to an unsigned 16-bit number, then clamped.
      r.C2_DIGOUT = static_cast<int16_t>(limsu(dbl_to_u16_wrapped(value), 0, 255));
      if (send) {
        // The low byte of the control register is kept and the eight digital outputs replace the
        // high byte.
        const uint16_t w = static_cast<uint16_t>((rd(pr.ctrl_reg_addr) & 0x00FF) |
                                                 (static_cast<uint16_t>(r.C2_DIGOUT) << kCtlDigOutShift));
        wr(pr.ctrl_reg_addr, w);
        // The record takes what the register reads back, which may differ from the value asked
        // for. If the port is missing, the read gives 0 and so does the record.
        r.C2_DIGOUT = static_cast<int16_t>(rd(pr.ctrl_reg_addr) >> kCtlDigOutShift);
      }
      break;
    }
    case 10:
      r.C3_COOLING = to_switch(value);
      if (hw) {
        write_bit(pr.ctrl_reg_addr, kCtlCooler, r.C3_COOLING == 1);
      } else {
        // In simulation each write of the cooler switch, on or off, restarts the current-limit
        // simulation, whereas the cooling voltage and current do so just when they become 0.
        cooler_sim_reset();
      }
      break;
    case 11:
      r.C3_COOLVOLT = limf(value, 0.0f, 5.0f);
      if (hw) {
        dac_load(pr.dac_b_reg_addr, grt_cool_volt_code(r.C3_COOLVOLT), kDacStrobe13);
      } else if (r.C3_COOLVOLT == 0.0f) {
        cooler_sim_reset();
      }
      break;
    case 12:
      r.C3_COOLCURR = limf(value, 0.0f, 2.0f);
      if (hw) {
        dac_load(pr.dac_c_reg_addr, grt_cool_curr_code(r.C3_COOLCURR), kDacStrobe13);
      } else if (r.C3_COOLCURR == 0.0f) {
        cooler_sim_reset();
      }
      break;
    case 13:
      r.C3_GAIN_HV = limf(value, 0.0f, limit3);
      if (send) dac_load(pr.dac_b_reg_addr, grt_gain_code(r.C3_GAIN_HV), kDacStrobe12);
      break;
    case 14:
      r.C3_P5V = to_switch(value);
      // The C3 switches sit in the DAC registers rather than in the control register, hence the
      // strobes passed along to be held high.
      if (send) write_bit(pr.dac_b_reg_addr, kBC3P5Off, r.C3_P5V != 1, kDacStrobes);
      break;
    case 15:
      r.C3_M5V = to_switch(value);
      if (send) write_bit(pr.dac_c_reg_addr, kCC3M5On, r.C3_M5V == 1, kDacStrobes);
      break;
    case 16:
      r.C3_P12V = to_switch(value);
      if (send) write_bit(pr.dac_b_reg_addr, kBC3P12Off, r.C3_P12V != 1, kDacStrobes);
      break;
    default:
      // Numbers 0 and 1 end here too; neither the record nor the card has been changed.
      grt_err = GRT_BAD_PAR_ID;
      return GRT_BAD_PAR_ID;
  }
  return 0;
}

int16_t GRT_set_parameter(int16_t mod_no, int16_t par_id, int16_t send_to_hard, float value) {
  auto one = [&](int m) -> int16_t {
    grt_select_module(m);
    return write_detector_parameter(m, par_id, send_to_hard, value);
  };
  // With -1 the result is that of the last active module visited.
  if (mod_no == -1) return for_each_active(one);
  if (int16_t r = grt_check_module(mod_no, true)) return r;
  return one(mod_no);
}

int16_t GRT_set_parameters(int16_t mod_no, int16_t send_to_hard, const Grtdata* grtdata) {
  // Unlike the single-parameter call, this one refuses -1 with the module-number error.
  if (int16_t r = grt_check_module(mod_no, true)) return r;
  if (!grtdata) return 0;
  const Grtdata src = *grtdata;  // the caller may pass the module's own record
  // The numbers go up in order, so the cooler switch (10) is written before its voltage (11) and
  // current (12). The first negative result ends the loop and leaves the earlier parameters
  // applied.
  for (int id = 2; id <= 16; id++) {
    float v = 0;
    grt_record_value(src, id, &v);
    const int16_t r = GRT_set_parameter(mod_no, static_cast<int16_t>(id), send_to_hard, v);
    if (r < 0) return r;
  }
  return 0;
}

int16_t GRT_get_parameters(int16_t mod_no, Grtdata* grtdata) {
  if (int16_t r = grt_check_module(mod_no, true)) return r;
  // A null pointer is accepted, which turns the call into a plain check of the module.
  if (grtdata) *grtdata = grt[mod_no];
  return 0;
}

int16_t GRT_get_parameter(int16_t mod_no, int16_t par_id, float* value) {
  if (int16_t r = grt_check_module(mod_no, true)) return r;
  float v = 0;
  if (!grt_record_value(grt[mod_no], par_id, &v)) {
    grt_err = GRT_BAD_PAR_ID;
    return GRT_BAD_PAR_ID;
  }
  if (value) *value = v;
  return 0;
}

int16_t GRT_clear_overload(int16_t mod_no) {
  auto one = [](int m) -> int16_t {
    _GRTPrivData& pr = grt_priv[m];
    if (grt_hardware == kGrtHardware) {
      const uint16_t c = rd(pr.ctrl_reg_addr);
      // The reset bit is driven low, high, low. All three writes start from the same word c, so
      // the other control bits hold their state during the pulse.
      wr(pr.ctrl_reg_addr, static_cast<uint16_t>(c & ~kCtlOvlReset));
      wr(pr.ctrl_reg_addr, static_cast<uint16_t>(c | kCtlOvlReset));
      wr(pr.ctrl_reg_addr, static_cast<uint16_t>(c & ~kCtlOvlReset));
    }
    pr.overload_state = 0;
    return 0;
  };
  int16_t r = 0;
  if (mod_no == -1) {
    r = for_each_active(one);
    if (r == GRT_NO_ACT_MOD) return r;
  } else {
    if (int16_t e = grt_check_module(mod_no, true)) return e;
    one(mod_no);
  }
  // The overload counters of all simulated modules restart, also when a single module was cleared.
  for (int m = 0; m < kGrtSimModules; m++) sim_ovld_cnt[m] = 0;
  return 0;
}

int16_t GRT_enable_outputs(int16_t mod_no, int16_t enable) {
  auto one = [enable](int m) -> int16_t {
    grt_priv[m].outputs_enabled = enable ? 1 : 0;
    if (enable) {
      // The overload is cleared before the whole record is sent again, so the outputs come back
      // with the values they had in the record.
      GRT_clear_overload(static_cast<int16_t>(m));
      return GRT_set_parameters(static_cast<int16_t>(m), 1, &grt[m]);
    }
    // The cooler keeps running, and the record is not changed, which is what lets a later enable
    // restore the outputs.
    disable_outputs(m, 0);
    return 0;
  };
  if (mod_no == -1) return for_each_active(one);
  if (int16_t r = grt_check_module(mod_no, true)) return r;
  return one(mod_no);
}

int16_t GRT_get_overload_state(int16_t mod_no, int16_t* state) {
  if (int16_t r = grt_check_module(mod_no, true)) return r;
  const int m = mod_no;
  _GRTPrivData& pr = grt_priv[m];
  if (grt_hardware == kGrtHardware) {
    const uint32_t b = read_bridge_ctrl(pr);
    int16_t s = 0;
    // The inputs are active low: bit 0 stands for connector 1 and bit 1 for connector 3. With just
    // the second input low the state is 2.
    if (!(b & kBrOvl1N)) s |= 1;
    if (!(b & kBrOvl3N)) s |= 2;
    // On the step from no overload to overload the digital outputs in the record are refreshed
    // from the card.
    if (pr.overload_state == 0 && s != 0)
      grt[m].C2_DIGOUT = static_cast<int16_t>(rd(pr.ctrl_reg_addr) >> kCtlDigOutShift);
    // In hardware mode the state follows the inputs at each call, whereas a simulated overload
    // stays until it is cleared or the outputs are switched.
    pr.overload_state = s;
  } else if (pr.overload_state == 0) {
    if (sim_ovld_cnt[m] >= kGrtSimPeriod) {
      // Each query counts as one tick, and after kGrtSimPeriod ticks a random state is drawn. A
      // gain below 50 removes its bit: a draw of 3 with C1 at 40 and C3 at 80 leaves 2.
      sim_ovld_cnt[m] = 0;
      int s = grt_sim_rand() & 3;
      if (grt[m].C1_GAIN_HV < 50) s &= ~1;
      if (grt[m].C3_GAIN_HV < 50) s &= ~2;
      pr.overload_state = static_cast<int16_t>(pr.overload_state | s);
      if (s) {
        for (int i = 0; i < kGrtSimModules; i++) sim_ovld_cnt[i] = 0;
      }
    } else {
      sim_ovld_cnt[m]++;
    }
  }
  if (state) *state = pr.overload_state;
  return 0;
}

int16_t GRT_get_curr_lmt_state(int16_t mod_no, int16_t* state) {
  if (int16_t r = grt_check_module(mod_no, true)) return r;
  const int m = mod_no;
  _GRTPrivData& pr = grt_priv[m];
  const Grtdata& r = grt[m];
  if (grt_hardware == kGrtHardware) {
    pr.curr_lmt_state = (read_bridge_ctrl(pr) & kBrCurrLimitN) ? 0 : 1;
  } else if (!r.C3_COOLING || r.C3_COOLVOLT == 0.0f || r.C3_COOLCURR == 0.0f) {
    pr.curr_lmt_state = 0;
  } else if (sim_curr_cnt[m] >= kGrtSimPeriod) {
    sim_curr_cnt[m] = 0;
    if (grt_sim_rand() & 1) {
      // The simulated limit toggles on an odd random number, and the counters of all simulated
      // modules then restart together.
      pr.curr_lmt_state = pr.curr_lmt_state ? 0 : 1;
      for (int i = 0; i < kGrtSimModules; i++) sim_curr_cnt[i] = 0;
    }
  } else {
    sim_curr_cnt[m]++;
  }
  if (state) *state = pr.curr_lmt_state;
  return 0;
}

void disable_outputs(int m, int16_t with_cooling) {
  _GRTPrivData& pr = grt_priv[m];
  pr.overload_state = 0;
  pr.curr_lmt_state = 0;
  if (grt_hardware != kGrtHardware) {
    sim_ovld_cnt[m] = 0;
    sim_curr_cnt[m] = 0;
    return;
  }
  const bool cool = with_cooling != 0;
  // Same strobe pulse as in dac_load, with code 0 and the whole register written. With the cooler
  // included both strobes fall at once; otherwise bit 12 alone falls, and the cooling output on
  // the other strobe keeps its value.
  wr(pr.dac_b_reg_addr, 0xF000);
  wr(pr.dac_b_reg_addr, cool ? 0xC000 : 0xE000);
  wr(pr.dac_b_reg_addr, 0xF000);
  wr(pr.dac_c_reg_addr, 0x3000);
  wr(pr.dac_c_reg_addr, cool ? 0x0000 : 0x2000);
  wr(pr.dac_c_reg_addr, 0x3000);
  // Without with_cooling the cooler bit is the single one carried over from the old control word.
  uint16_t w = cool ? 0 : static_cast<uint16_t>(rd(pr.ctrl_reg_addr) & kCtlCooler);
  w = static_cast<uint16_t>(w | kCtlAllOff);
  wr(pr.ctrl_reg_addr, w);
  // Pulses the overload reset while the outputs are already off.
  wr(pr.ctrl_reg_addr, static_cast<uint16_t>(w | kCtlOvlReset));
  wr(pr.ctrl_reg_addr, w);
}

int test_bridge_ctrl_bit(int m) {
  const _GRTPrivData& pr = grt_priv[m];
  if (!pr.plx_handle) return 0;
  return (P9050_ReadReg(pr.plx_handle, kBridgeCntrl) & kBrInUse) ? 1 : 0;
}

void set_bridge_ctrl_bit(int m, int set) {
  const _GRTPrivData& pr = grt_priv[m];
  if (!pr.plx_handle) return;
  uint32_t v = P9050_ReadReg(pr.plx_handle, kBridgeCntrl) & ~kBrInUse;
  if (set) v |= kBrInUse;
  // The register is written back whole, so the other bridge control bits must come from the read
  // just before.
  WDC_WriteAddr32(pr.plx_handle, kSpaceBridge, kBridgeCntrl, v);
}

}  // namespace qv
