// The module parameter sets of the detector-control program, the system
// initialisation and the one path by which a module parameter reaches the
// driver.
//
// Module parameter ids 0..15; id n (1..15) stands for driver parameter n + 1.
#pragma once

#include <cstdint>

#include "common/parmst.h"
#include "detector/program/grt_state.h"

namespace qv {

enum GrtModPar : int16_t {
  MP_SN = 0,
  MP_C1_P5,
  MP_C1_M5,
  MP_C1_P12,
  MP_C1_GAIN_HV,
  MP_C2_P5,
  MP_C2_M5,
  MP_C2_P12,
  MP_DIGOUT,
  MP_C3_COOLING,
  MP_C3_COOLVOLT,
  MP_C3_COOLCURR,
  MP_C3_GAIN_HV,
  MP_C3_P5,
  MP_C3_M5,
  MP_C3_P12,
};

extern const _ParDescr module_par_table[kGrtModParams];
extern const char* const modparm_strings[kGrtModParams];  // keys of the setup text
extern const char* const modpar_strings[1];               // text defaults

// Builds the eight "module_parameters" sets into g_grt.mod. 0, or -1 after
// "GRT_PAR_SET" when a set cannot be built.
int grt_create_parameter_sets();

// Starts the driver from the settings file and fills the sets of the active
// modules. The driver's result (0 without a settings file, which fills the
// sets of the modules marked in act_mod), -5 after a settings-file error
// (reported by its name), -1 when no module was found or not all found
// modules came up.
int init_system(const char* ini_file);

// Applies parameter par_id of module mod_no and stores what the driver
// accepted. 0, the driver's error code (reported by its name) or the
// parameter set's error.
int16_t set_module_parameter(int16_t mod_no, int16_t par_id, _ParVal value);

// The current value of the parameter in the module's set.
_ParVal read_module_parameter(int16_t mod_no, int16_t par_id);

}  // namespace qv
