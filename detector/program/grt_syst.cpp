/*
 * Keeps two copies of each module's settings in step: the driver's own and the parameter set in
 * g_grt.mod. The sets have to be created before init_system, which skips a module without one when
 * it copies the driver's values over. Later changes go to the driver first, and what it reports
 * back is stored, so reads are answered from the set alone.
 */
#include "detector/program/grt_syst.h"

#include <cstring>

#include "common/qv_err.h"
#include "common/qv_panel.h"
#include "detector/driver/grt_fun.h"

namespace qv {

// Indexed by parameter id, so the rows must stay in the order of GrtModPar. The type letter also
// steers the conversions below: 'F' selects the float member, other letters the integer.
const _ParDescr module_par_table[kGrtModParams] = {
    {'S', -1, 0, 0, 0},    // MP_SN
    {'B', -1, 0, 1, 0},    // MP_C1_P5
    {'B', -1, 0, 1, 0},    // MP_C1_M5
    {'B', -1, 0, 1, 0},    // MP_C1_P12
    {'F', -1, 0, 100, 0},  // MP_C1_GAIN_HV
    {'B', -1, 0, 1, 0},    // MP_C2_P5
    {'B', -1, 0, 1, 0},    // MP_C2_M5
    {'B', -1, 0, 1, 0},    // MP_C2_P12
    {'I', -1, 0, 255, 0},  // MP_DIGOUT
    {'B', -1, 0, 1, 0},    // MP_C3_COOLING
    {'F', -1, 0, 5, 0},    // MP_C3_COOLVOLT
    {'F', -1, 0, 2, 0},    // MP_C3_COOLCURR
    {'F', -1, 0, 100, 0},  // MP_C3_GAIN_HV
    {'B', -1, 0, 1, 0},    // MP_C3_P5
    {'B', -1, 0, 1, 0},    // MP_C3_M5
    {'B', -1, 0, 1, 0},    // MP_C3_P12
};

const char* const modparm_strings[kGrtModParams] = {
    "MP_SN",         "MP_C1_P5",  "MP_C1_M5",  "MP_C1_P12",     "MP_C1_GAIN_HV",  "MP_C2_P5",
    "MP_C2_M5",      "MP_C2_P12", "MP_DIGOUT", "MP_C3_COOLING", "MP_C3_COOLVOLT", "MP_C3_COOLCURR",
    "MP_C3_GAIN_HV", "MP_C3_P5",  "MP_C3_M5",  "MP_C3_P12",
};

const char* const modpar_strings[1] = {""};

namespace {

// Guards the casts to size_t: a mod_no of -1 would otherwise become a huge index.
bool valid_module(int m) { return m >= 0 && m < kGrtMods; }

void report_driver_error(int code) { error(grtdll_error_strings[grt_error_index(code)]); }

// The record field of module parameter id (1..15), as a float.
float record_value(const Grtdata& r, int id) {
  switch (id) {
    case MP_C1_P5:
      return r.C1_P5V;
    case MP_C1_M5:
      return r.C1_M5V;
    case MP_C1_P12:
      return r.C1_P12V;
    case MP_C1_GAIN_HV:
      return r.C1_GAIN_HV;
    case MP_C2_P5:
      return r.C2_P5V;
    case MP_C2_M5:
      return r.C2_M5V;
    case MP_C2_P12:
      return r.C2_P12V;
    case MP_DIGOUT:
      return r.C2_DIGOUT;
    case MP_C3_COOLING:
      return r.C3_COOLING;
    case MP_C3_COOLVOLT:
      return r.C3_COOLVOLT;
    case MP_C3_COOLCURR:
      return r.C3_COOLCURR;
    case MP_C3_GAIN_HV:
      return r.C3_GAIN_HV;
    case MP_C3_P5:
      return r.C3_P5V;
    case MP_C3_M5:
      return r.C3_M5V;
    case MP_C3_P12:
      return r.C3_P12V;
    // Id 0 ends here too: the serial number is text and has no float form.
    default:
      return 0.0f;
  }
}

// A float from the driver as the typed value of parameter id.
_ParVal typed_value(int id, float v) {
  _ParVal p{};
  if (module_par_table[id].type == 'F')
    p.f = v;
  else
    p.i = static_cast<int>(v);
  return p;
}

// Reverse of typed_value, needed because the driver takes every parameter as a float.
float as_float(int id, const _ParVal& v) {
  return module_par_table[id].type == 'F' ? v.f : static_cast<float>(v.i);
}

// Copies the driver's record into the module's set; the set must exist.
void fill_set(int m) {
  Grtdata r{};
  GRT_get_parameters(static_cast<int16_t>(m), &r);
  // The first module filled goes on display and later calls leave it: with modules 2 and 5 active,
  // mod_no becomes 2.
  if (g_grt.mod_no == -1) g_grt.mod_no = static_cast<int16_t>(m);
  _ParamSet* set = g_grt.mod[static_cast<size_t>(m)];
  _ParVal sn{};
  // The bound leaves the last byte of the zeroed text as terminator.
  std::strncpy(sn.text, g_grt.mod_info[static_cast<size_t>(m)].serial_no, sizeof sn.text - 1);
  sn.text[sizeof g_grt.mod_info[0].serial_no - 1] = '\0';
  set_parameter(set, MP_SN, sn);
  for (int id = 1; id < kGrtModParams; ++id)
    set_parameter(set, id, typed_value(id, record_value(r, id)));
  // The cooler the settings file switched on is watched like one switched on later.
  g_grt.cooling_on[static_cast<size_t>(m)] = r.C3_COOLING ? 1 : 0;
}

}  // namespace

// Slots that already hold a set are kept. After a failure the earlier sets stay in g_grt.mod until
// grt_reset_program releases them.
int grt_create_parameter_sets() {
  for (auto& s : g_grt.mod) {
    if (s) continue;
    s = create_parameter_set(nullptr, "module_parameters", module_par_table, modpar_strings,
                             nullptr, kGrtModParams);
    if (!s || !s->ready) {
      error("GRT_PAR_SET");
      return -1;
    }
  }
  return 0;
}

// A null ini_file leaves the driver, the module counts and act_mod untouched and only fills the
// sets.
int init_system(const char* ini_file) {
  g_grt.module_type_text = "GRT-100";
  g_grt.use_grt_eeprom = 1;
  int r = 0;
  if (ini_file) {
    // The forced mode must be known before GRT_init brings the modules up.
    if (g_grt.sim_switch != 0)
      GRT_force_mode(g_grt.sim_switch, static_cast<int16_t>(g_grt.sim_mod_no),
                     static_cast<int16_t>(g_grt.first_mod_no));
    r = GRT_init(ini_file);
    // set_module_parameter consults this flag before it lets a serial number be changed.
    hardware = GRT_get_mode() == 0 ? 1 : 0;
    g_grt.no_of_active_grt = 0;
    g_grt.total_no_of_grt = 0;
    for (int m = 0; m < kGrtMods; ++m) {
      _GRTModInfo& info = g_grt.mod_info[static_cast<size_t>(m)];
      info = _GRTModInfo{};
      GRT_get_module_info(static_cast<int16_t>(m), &info);
      if (info.module_type != -1) ++g_grt.total_no_of_grt;
      // A module that was found but failed to start counts in the total only: three found with one
      // faulty gives 3 against 2, and the call returns -1 below.
      const bool up = info.module_type != -1 && info.init == 0;
      g_grt.act_mod[static_cast<size_t>(m)] = up ? 1 : 0;
      if (up) ++g_grt.no_of_active_grt;
    }
    // Tested after the loop, so act_mod and both counts are current even when a settings-file
    // error ends the call.
    if (r <= -1 && r >= -4) {
      report_driver_error(r);
      return -5;
    }
    // Leaves before any set is filled, but act_mod stays marked, so a later call with a null
    // ini_file can fill the modules that did come up.
    if (g_grt.total_no_of_grt == 0 || g_grt.total_no_of_grt != g_grt.no_of_active_grt) return -1;
  }
  for (int m = 0; m < kGrtMods; ++m)
    if (g_grt.act_mod[static_cast<size_t>(m)] && g_grt.mod[static_cast<size_t>(m)]) fill_set(m);
  return r;
}

int16_t set_module_parameter(int16_t mod_no, int16_t par_id, _ParVal value) {
  g_grt.grt_error = 0;
  // A missing set is treated like a bad module number, before the driver is asked.
  if (!valid_module(mod_no) || !g_grt.mod[static_cast<size_t>(mod_no)]) {
    g_grt.grt_error = -6;
    report_driver_error(g_grt.grt_error);
    return g_grt.grt_error;
  }
  _ParamSet* set = g_grt.mod[static_cast<size_t>(mod_no)];
  const size_t m = static_cast<size_t>(mod_no);
  int result = 0;
  if (par_id >= 1 && par_id < kGrtModParams) {
    float v = as_float(par_id, value);
    // The id moves up by one, so MP_C1_GAIN_HV (4) goes out as 5. With out_enabled 0 the driver
    // only records the value and the card is not written.
    g_grt.grt_error =
        GRT_set_parameter(mod_no, static_cast<int16_t>(par_id + 1), g_grt.out_enabled[m], v);
    // Overwrites v, so if the driver cuts a gain of 120 to 100, the set stores 100.
    GRT_get_parameter(mod_no, static_cast<int16_t>(par_id + 1), &v);  // the driver's clamped value
    result = set_parameter(set, par_id, typed_value(par_id, v));
    // The timer polls the current limit only while this flag is set, so it has to follow the
    // stored value.
    if (par_id == MP_C3_COOLING)
      g_grt.cooling_on[m] = static_cast<int16_t>(read_parameter(set, par_id).i);
  } else if (par_id == MP_SN) {
    // With real hardware the serial number is left alone and the call still returns 0.
    if (hardware == 0) result = set_parameter(set, par_id, value);
  } else {
    result = set_parameter(set, par_id, value);
  }
  if (g_grt.grt_error != 0) {
    report_driver_error(g_grt.grt_error);
    // An error from the set takes precedence; the driver's code is returned only when the set
    // accepted the value.
    if (result == 0) result = g_grt.grt_error;
  }
  return static_cast<int16_t>(result);
}

_ParVal read_module_parameter(int16_t mod_no, int16_t par_id) {
  if (!valid_module(mod_no) || !g_grt.mod[static_cast<size_t>(mod_no)]) {
    // An unusable module yields a zeroed value and no error message.
    _ParVal none{};
    return none;
  }
  return read_parameter(g_grt.mod[static_cast<size_t>(mod_no)], par_id);
}

}  // namespace qv
