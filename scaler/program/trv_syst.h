// How settings reach the modules: system initialisation, applying program
// parameters (memory layout, sequencer values, measurement description,
// stepping masks, driver) and applying module parameters with the driver's
// read-back.
#pragma once

#include <cstdint>

#include "common/parmst.h"              // _ParamSet
#include "common/qv_ini.h"              // _ParVal
#include "scaler/driver/trv_modtext.h"  // trv_model_name

namespace qv {

// Brings the driver up (ini_file given) or re-reads the modules left active
// (null) and applies the program parameters in their fixed order. -5 when
// the driver's settings file failed, -1 when no module or not every found
// module is usable, else the driver's or the last EEPROM read's status.
int init_system(const char* ini_file);

int set_system_parameter(int16_t id, _ParVal value);
int set_module_parameter(int module, int16_t id, _ParVal value);
_ParVal read_module_parameter(int module, int16_t id);
// The parameter set of module 0..3, null for another number or a module
// without a set.
_ParamSet* module_set(int module);

// Builds the first numbered auto-save name from PR_FNAME and PR_CYCLES into
// spec_fname and stores it back into PR_FNAME.
void prepare_spec_filename();

// Value helpers.
_ParVal par_int(int v);
_ParVal par_uint(unsigned v);
_ParVal par_float(float v);
_ParVal par_text(const char* s);

// 1 when a module accumulates sweeps in hardware: type 41, or type 40 with
// version bits 8..11 above 0x200; the high byte of the -s value 1 forces it
// off, 2 on.
int hard_accu_from(int type, int16_t version, int16_t ext_sim_switch);

// 1 when module m (0..3) is in use for measurement.
bool trv_mod_active(int m);
// First active module, -1 when none.
int trv_first_active();

}  // namespace qv
