// Parameter access: init status, module information, whole records and
// single parameters by id, and the order in which a whole record is applied.
#include <cstring>

#include "photon/core/zpn_err.h"
#include "photon/core/zpn_state.h"
#include "photon/driver/zpn.h"
#include "photon/driver/zpn_par_table.h"

namespace qv {

namespace {

// Whole-record order of the two-TDC modules.
constexpr int16_t kYrdOrder[] = {
    kParCfdLimitLow,   kParCfdZcLevel,   kParCfdHoldoff,    kParSyncZcLevel, kParSyncHoldoff,
    kParSyncThreshold, kParTacLimitHigh, kParTacEnableHold, kParRoutingMode, kParMemBank,
    kParDetectorType,  kParChanEnable,   kParChanSlope,     kParMode,        kParRateCountTime,
    kParCollectTime,   kParDisplayTime,  kParRepeatTime,    kParStopOnTime,  kParSyncFreqDiv,
    kParAdcResolution, kParTacRange,     kParTrigger,       kParChanSpecNo,  kParPixelClock};

// This has to be tested before active, which uses the number as an array index. It also rejects
// -1, so the functions that rely on it serve one module at a time.
bool valid_mod(int m) { return m >= 0 && m < kZpnMaxModules; }
// A module counts as active only if its use flag is exactly 1 and both of its records exist, so
// callers may follow the two pointers afterwards.
bool active(int m) { return g_zpn.used_zpn[m] == 1 && g_zpn.zpndata[m] && g_zpn.zpn_priv[m]; }

// Applies id to module m from the caller's record as it stands now; the
// result goes to zpn_mod_error.
int16_t apply_from_record(int m, const CountingData* data, int id) {
  float v = 0;
  zpn_par_get(*data, id, &v);
  const int16_t r = apply_parameter_id(static_cast<int16_t>(m), static_cast<int16_t>(id), v);
  g_zpn.zpn_mod_error[m] = r;
  return r;
}

}  // namespace

// No active check is made, so the init result can also be read for a module that is not in use.
int16_t ZPN_get_init_status(int16_t mod_no) {
  if (!valid_mod(mod_no)) return g_zpn.zpn_error = ZPN_MOD_NO;
  return g_zpn.zpn_mod[mod_no].init;
}

int16_t ZPN_get_module_info(int16_t mod_no, _CountingModInfo* info) {
  if (!valid_mod(mod_no)) return g_zpn.zpn_error = ZPN_MOD_NO;
  // The whole structure is copied, and a null pointer is accepted and still returns 0.
  if (info) *info = g_zpn.zpn_mod[mod_no];
  return 0;
}

int16_t ZPN_get_parameters(int16_t mod_no, CountingData* data) {
  if (!valid_mod(mod_no)) return g_zpn.zpn_error = ZPN_MOD_NO;
  if (!active(mod_no)) return g_zpn.zpn_error = ZPN_NOT_ACTIVE;
  // The caller gets a copy, so changing it has no effect on the module until it is passed to
  // ZPN_set_parameters.
  if (data) *data = *g_zpn.zpndata[mod_no];
  return 0;
}

// The parameters are applied one by one, in an order that depends on the module type. The first
// negative result ends the call, and parameters applied before it stay in force.
int16_t ZPN_set_parameters(int16_t mod_no, const CountingData* data) {
  auto& z = g_zpn;
  if (!valid_mod(mod_no)) return z.zpn_error = ZPN_MOD_NO;
  if (!active(mod_no)) return z.zpn_mod_error[mod_no] = ZPN_NOT_ACTIVE;
  if (!data) return z.zpn_mod_error[mod_no] = ZPN_WRONG_PAR2;
  // The caller's record may be the module's own: each field is read just
  // before its id is applied.
  if (z.zpn_priv[mod_no]->two_tdc_type) {
    int16_t r = 0;
    for (int16_t id : kYrdOrder) {
      r = apply_from_record(mod_no, data, id);
      if (r < 0) return r;
    }
    // This is the result of the last parameter applied, so it may be positive; the path for other
    // modules returns 0 on success.
    return r;
  }
  // The loop walks the ids by number, so an id added to the enumeration between these two bounds
  // is applied here too.
  for (int id = kParCfdLimitLow; id <= kParScanControl; ++id) {
    const int16_t r = apply_from_record(mod_no, data, id);
    if (r < 0) return r;
  }
  // These four are applied once the whole first range is through, and before the scan parameters,
  // so they act on a module that already has the settings of that range.
  for (int id : {kParTacEnableHold, kParRoutingMode, kParMode, kParAdcResolution}) {
    const int16_t r = apply_from_record(mod_no, data, id);
    if (r < 0) return r;
  }
  for (int id = kParScanSizeX; id <= kParXAxisType; ++id) {
    const int16_t r = apply_from_record(mod_no, data, id);
    if (r < 0) return r;
  }
  return 0;
}

int16_t ZPN_get_parameter(int16_t mod_no, int16_t par_id, float* value) {
  auto& z = g_zpn;
  if (!valid_mod(mod_no)) return z.zpn_error = ZPN_MOD_NO;
  if (!active(mod_no)) return z.zpn_mod_error[mod_no] = ZPN_NOT_ACTIVE;
  // The id is checked before the lookup, with kZpnParCount as the first invalid value. This error
  // is only returned and is not stored for the module.
  if (par_id < 0 || par_id >= kZpnParCount) return ZPN_BAD_PAR_ID;
  float v = 0;
  zpn_par_get(*z.zpndata[mod_no], par_id, &v);
  if (value) *value = v;
  return 0;
}

// The id is not checked here but left to apply_parameter_id. With -1 the value goes to each active
// module in turn, apart from the master clock.
int16_t ZPN_set_parameter(int16_t mod_no, int16_t par_id, float value) {
  auto& z = g_zpn;
  if (mod_no < -1 || mod_no >= kZpnMaxModules) return z.zpn_error = ZPN_MOD_NO;
  if (mod_no == -1) {
    if (z.active_mod_count <= 0) return z.zpn_error = ZPN_NO_ACT_MOD;
    // A failure on one module does not end the loop. Each result replaces the one before, so the
    // caller sees that of the last module handled.
    int16_t r = 0;
    int done = 0;
    for (int m = 0; m < kZpnMaxModules; ++m) {
      if (!active(m)) continue;
      r = apply_parameter_id(static_cast<int16_t>(m), par_id, value);
      ++done;
      // MASTER_CLOCK is set on the first active module only: the writer
      // clears it on the others.
      if (done >= z.active_mod_count || par_id == kParMasterClock) break;
    }
    return r;
  }
  if (!active(mod_no)) return z.zpn_error = ZPN_NOT_ACTIVE;
  return apply_parameter_id(mod_no, par_id, value);
}

// These forms narrow their integer arguments to 16 bits and pass on the result unchanged.
int16_t ZPNstd_get_init_status(int32_t mod_no) {
  return ZPN_get_init_status(static_cast<int16_t>(mod_no));
}
int16_t ZPNstd_get_module_info(int32_t mod_no, _CountingModInfo* info) {
  return ZPN_get_module_info(static_cast<int16_t>(mod_no), info);
}
int16_t ZPNstd_get_parameters(int32_t mod_no, CountingData* data) {
  return ZPN_get_parameters(static_cast<int16_t>(mod_no), data);
}
int16_t ZPNstd_set_parameters(int32_t mod_no, const CountingData* data) {
  return ZPN_set_parameters(static_cast<int16_t>(mod_no), data);
}
int16_t ZPNstd_get_parameter(int32_t mod_no, int32_t par_id, float* value) {
  return ZPN_get_parameter(static_cast<int16_t>(mod_no), static_cast<int16_t>(par_id), value);
}
int16_t ZPNstd_set_parameter(int32_t mod_no, int32_t par_id, float value) {
  return ZPN_set_parameter(static_cast<int16_t>(mod_no), static_cast<int16_t>(par_id), value);
}

}  // namespace qv
