// The scaler program's parameter tables: program (PR_*), display (DI_*) and
// module (MP_*) parameters with their keys, types, limits and defaults. A
// parameter's id is its row; the keys name the values in the setup text.
#pragma once

#include "common/parmst.h"

namespace qv {

enum TrvProgParId : int {
  PR_BASE_S, PR_PCOL, PR_PWHAT, PR_PF, PR_PFNAME, PR_PORIEN, PR_PEJECT, PR_PWIDTH, PR_PHEIGH,
  PR_PFULL, PR_PAUTO, PR_SAVE_T, PR_MODE, PR_COL_TIME, PR_POINTS, PR_ACCUM, PR_STEPS,
  PR_REP_TIME, PR_CURVES, PR_FCURVE, PR_ALL_TIME, PR_ASAVE, PR_FNAME, PR_REPEAT, PR_CYCLES,
  PR_DIS_TIME, PR_DAES, PR_USEMVR, PR_MVR_FN, PR_DEV_STA1, PR_DEV_STA2, PR_DEV_STE1,
  PR_DEV_STE2, PR_DEV_ACTIVE, PR_START_ACT, PR_POINT_ACT, PR_STEP_ACT, PR_CURVE_ACT,
  PR_CYCLE_ACT, PR_STOP_ACT, PR_SLEEP,
  kTrvProgParCount
};

enum TrvDispParId : int {
  DI_SCALE, DI_MAXCNT, DI_LBLINE, DI_BLINE, DI_GRID, DI_GCOL_F, DI_GCOL_B, DI_TRSTYL, DI_TRNO,
  DI_PSTYLE, DI_PFREQ, DI_2DC1, DI_2DC2, DI_2DC1C, DI_2DC2C, DI_2DC1S, DI_2DC2S, DI_SIZE,
  kTrvDispParCount
};

enum TrvModParId : int {
  MP_BASE, MP_ACTIVE, MP_MODE, MP_ENABLE_MEAS, MP_TRIGGER, MP_GATE_A, MP_GATE_B, MP_INP_THR_A,
  MP_INP_THR_B, MP_EVENT_THR_A, MP_EVENT_THR_B, MP_COL_TIME, MP_ALL_TIME, MP_TRIG_THR,
  MP_INP_HOLD,
  kTrvModParCount
};

static_assert(kTrvProgParCount == 41 && kTrvDispParCount == 18 && kTrvModParCount == 15);

extern const _ParDescr prog_par_table[kTrvProgParCount];
extern const _ParDescr disp_par_table[kTrvDispParCount];
extern const _ParDescr module_par_table[kTrvModParCount];
extern const char* const prog_par_strings[3];
extern const char* const progparm_strings[kTrvProgParCount];
extern const char* const dispparm_strings[kTrvDispParCount];
extern const char* const modparm_strings[kTrvModParCount];
extern const char* const meas_mode_strings[3];

// Program parameters that hold paths: their text keeps its case.
bool trv_prog_par_is_path(int id);

// Builds the six sets into g_par (old ones are released first). 0, or -1
// when a set is missing or not complete (the module sets stop at the first
// that fails).
int trv_create_parameter_sets();
void trv_delete_parameter_sets();

// Shorthands for reading by id.
int prog_int(int id);
float prog_float(int id);
unsigned prog_uint(int id);
int disp_int(int id);

}  // namespace qv
