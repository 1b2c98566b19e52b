/*
 * Defines the program, display and module parameters and owns the life of their sets. Each table
 * row describes one parameter by type, limits and default, and the row's position is the
 * parameter's id, so a table, its list of names and the id constants must keep the same order. The
 * sets are built from these tables and held in g_par, and the short readers at the end fetch
 * single values from them. The sets must be created before those readers or the parameter
 * applications in trv_syst.cpp can give useful values.
 */
#include "scaler/program/trv_tpar.h"

#include "scaler/program/trv_glob.h"

namespace qv {

// Default texts for the 'S' rows of the program table, whose last column is an index into this
// list; a reordering here changes those defaults.
const char* const prog_par_strings[3] = {"IMAGE.PRT", "FILE1.SDT", "MVR.CFG"};

// In the order of the PR_MODE values 0 to 2, so mode 1, the only one that accumulates, is
// "Multiscaler".
const char* const meas_mode_strings[3] = {"Channel_Rates", "Multiscaler", "Event"};

// The single-precision limit 2.5e-7 is kept as the double nearest 0.00000025.
constexpr double kMinTime = 0.00000025;

// The columns after the -1 are lower limit, upper limit and default. These limits are fixed, and
// applying a parameter may narrow them: PR_POINTS allows 65536 here but only 32768 in mode 2, and
// PR_CURVES is cut to the layout's max_curve. The action default 983055 is 0xF000F, which has 15
// in both halves, so neither device steps. The type letter also fixes which member of the value
// must be read and written.
const _ParDescr prog_par_table[kTrvProgParCount] = {
    {'I', -1, 768, 1024, 928},               // PR_BASE_S
    {'I', -1, 0, 2, 1},                      // PR_PCOL
    {'I', -1, 0, 2, 0},                      // PR_PWHAT
    {'B', -1, 0, 1, 0},                      // PR_PF
    {'S', -1, 0, 0, 0},                      // PR_PFNAME "IMAGE.PRT"
    {'I', -1, 0, 1, 0},                      // PR_PORIEN
    {'B', -1, 0, 1, 1},                      // PR_PEJECT
    {'F', -1, 0, 290, 180},                  // PR_PWIDTH
    {'F', -1, 0, 290, 120},                  // PR_PHEIGH
    {'B', -1, 0, 1, 0},                      // PR_PFULL
    {'B', -1, 0, 1, 0},                      // PR_PAUTO
    {'I', -1, 0, 2, 1},                      // PR_SAVE_T
    {'I', -1, 0, 2, 0},                      // PR_MODE
    {'F', -1, kMinTime, 100000, 1},          // PR_COL_TIME
    {'I', -1, 2, 65536, 2},                  // PR_POINTS
    {'B', -1, 0, 1, 0},                      // PR_ACCUM
    {'I', -1, 1, 2147483647, 1},             // PR_STEPS
    {'F', -1, 0, 100000, 5},                 // PR_REP_TIME
    {'I', -1, 1, 64, 1},                     // PR_CURVES
    {'I', -1, 1, 64, 1},                     // PR_FCURVE
    {'F', -1, kMinTime, 10000000, 1},        // PR_ALL_TIME
    {'I', -1, 0, 1, 0},                      // PR_ASAVE
    {'S', -1, 0, 0, 1},                      // PR_FNAME "FILE1.SDT"
    {'B', -1, 0, 1, 0},                      // PR_REPEAT
    {'I', -1, 0, 65535, 0},                  // PR_CYCLES
    {'F', -1, 0.1, 1000, 5},                 // PR_DIS_TIME
    {'B', -1, 0, 1, 0},                      // PR_DAES
    {'B', -1, 0, 1, 0},                      // PR_USEMVR
    {'S', -1, 0, 0, 2},                      // PR_MVR_FN "MVR.CFG"
    {'F', -1, 1, 4096, 1},                   // PR_DEV_STA1
    {'F', -1, 1, 4096, 1},                   // PR_DEV_STA2
    {'F', -1, 1, 4096, 128},                 // PR_DEV_STE1
    {'F', -1, 1, 4096, 1},                   // PR_DEV_STE2
    {'I', -1, 0, 3, 3},                      // PR_DEV_ACTIVE
    {'U', -1, 0, 4294967295.0, 983055},      // PR_START_ACT
    {'U', -1, 0, 4294967295.0, 983055},      // PR_POINT_ACT
    {'U', -1, 0, 4294967295.0, 983055},      // PR_STEP_ACT
    {'U', -1, 0, 4294967295.0, 983055},      // PR_CURVE_ACT
    {'U', -1, 0, 4294967295.0, 983055},      // PR_CYCLE_ACT
    {'U', -1, 0, 4294967295.0, 983055},      // PR_STOP_ACT
    {'I', -1, 5, 15, 5},                     // PR_SLEEP
};

// Indexed by the same ids as the table above; a new parameter needs its row and its name at the
// same position.
const char* const progparm_strings[kTrvProgParCount] = {
    "PR_BASE_S",   "PR_PCOL",     "PR_PWHAT",     "PR_PF",        "PR_PFNAME",   "PR_PORIEN",
    "PR_PEJECT",   "PR_PWIDTH",   "PR_PHEIGH",    "PR_PFULL",     "PR_PAUTO",    "PR_SAVE_T",
    "PR_MODE",     "PR_COL_TIME", "PR_POINTS",    "PR_ACCUM",     "PR_STEPS",    "PR_REP_TIME",
    "PR_CURVES",   "PR_FCURVE",   "PR_ALL_TIME",  "PR_ASAVE",     "PR_FNAME",    "PR_REPEAT",
    "PR_CYCLES",   "PR_DIS_TIME", "PR_DAES",      "PR_USEMVR",    "PR_MVR_FN",   "PR_DEV_STA1",
    "PR_DEV_STA2", "PR_DEV_STE1", "PR_DEV_STE2",  "PR_DEV_ACTIVE", "PR_START_ACT", "PR_POINT_ACT",
    "PR_STEP_ACT", "PR_CURVE_ACT", "PR_CYCLE_ACT", "PR_STOP_ACT",  "PR_SLEEP",
};

// The 'M' rows are held as unsigned integers. The upper limit of DI_BLINE, 4294967040, is the
// largest single-precision number below 2^32, whereas DI_MAXCNT goes up to the full 32-bit
// maximum.
const _ParDescr disp_par_table[kTrvDispParCount] = {
    {'I', -1, 0, 1, 0},                          // DI_SCALE
    {'M', -1, 100, 4294967295.0, 4294967295.0},  // DI_MAXCNT
    {'M', -1, 1, 1000000000, 10},                // DI_LBLINE
    {'M', -1, 0, 4294967040.0, 0},               // DI_BLINE
    {'B', -1, 0, 1, 0},                          // DI_GRID
    {'I', -1, 0, 15, 8},                         // DI_GCOL_F (grid colour)
    {'I', -1, 0, 15, 0},                         // DI_GCOL_B (plot background)
    {'I', -1, 0, 3, 0},                          // DI_TRSTYL
    {'I', -1, 1, 8, 1},                          // DI_TRNO
    {'I', -1, 0, 11, 9},                         // DI_PSTYLE
    {'I', -1, 1, 20, 1},                         // DI_PFREQ
    {'B', -1, 0, 1, 1},                          // DI_2DC1
    {'B', -1, 0, 1, 1},                          // DI_2DC2
    {'I', -1, 0, 15, 1},                         // DI_2DC1C
    {'I', -1, 0, 15, 5},                         // DI_2DC2C
    {'I', -1, 0, 2, 0},                          // DI_2DC1S
    {'I', -1, 0, 2, 0},                          // DI_2DC2S
    {'I', -1, 0, 2147483647, 67109632},          // DI_SIZE: 1024 << 16 | 768
};

const char* const dispparm_strings[kTrvDispParCount] = {
    "DI_SCALE", "DI_MAXCNT", "DI_LBLINE", "DI_BLINE", "DI_GRID",  "DI_GCOL_F",
    "DI_GCOL_B", "DI_TRSTYL", "DI_TRNO",  "DI_PSTYLE", "DI_PFREQ", "DI_2DC1",
    "DI_2DC2",  "DI_2DC1C",  "DI_2DC2C", "DI_2DC1S",  "DI_2DC2S", "DI_SIZE",
};

// Row order must also match kMpDriverId in trv_syst.cpp, which turns a position into a driver
// parameter. The limits of the gate levels and of the input and trigger thresholds are starting
// values: init_system replaces them per module when the EEPROM is in use. Changing a type letter
// here changes the conversion to and from the driver's float.
const _ParDescr module_par_table[kTrvModParCount] = {
    {'I', -1, 0, 1024, 896},               // MP_BASE
    {'B', -1, 0, 1, 0},                    // MP_ACTIVE
    {'I', -1, 0, 3, 0},                    // MP_MODE
    {'B', -1, 0, 1, 0},                    // MP_ENABLE_MEAS
    {'I', -1, 0, 2, 0},                    // MP_TRIGGER
    {'F', -1, -2.5, 2.5, -2.5},            // MP_GATE_A
    {'F', -1, -2.5, 2.5, -2.5},            // MP_GATE_B
    {'F', -1, -2.5, 2.5, -0.1},            // MP_INP_THR_A
    {'F', -1, -2.5, 2.5, -0.1},            // MP_INP_THR_B
    {'G', -1, 1, 65535, 1},                // MP_EVENT_THR_A
    {'G', -1, 1, 65535, 1},                // MP_EVENT_THR_B
    {'F', -1, kMinTime, 100000, 1},        // MP_COL_TIME
    {'F', -1, kMinTime, 100000000, 1},     // MP_ALL_TIME
    {'F', -1, -2.5, 2.5, -0.1},            // MP_TRIG_THR
    {'I', -1, 1, 15, 15},                  // MP_INP_HOLD
};

const char* const modparm_strings[kTrvModParCount] = {
    "MP_BASE",        "MP_ACTIVE",      "MP_MODE",     "MP_ENABLE_MEAS", "MP_TRIGGER",
    "MP_GATE_A",      "MP_GATE_B",      "MP_INP_THR_A", "MP_INP_THR_B",  "MP_EVENT_THR_A",
    "MP_EVENT_THR_B", "MP_COL_TIME",    "MP_ALL_TIME", "MP_TRIG_THR",    "MP_INP_HOLD",
};

// Names exactly the 'S' rows of the program table. A further path parameter has to be added here
// as well, since the table's type letter alone does not mark it as a path.
bool trv_prog_par_is_path(int id) { return id == PR_PFNAME || id == PR_FNAME || id == PR_MVR_FN; }

// The pointers are cleared after deletion, so a second call cannot delete a set twice, and setting
// a parameter afterwards returns -3 instead of reaching freed memory.
void trv_delete_parameter_sets() {
  delete_parameter_set(g_par.prog_params);
  delete_parameter_set(g_par.disp_params);
  g_par.prog_params = nullptr;
  g_par.disp_params = nullptr;
  for (auto& m : g_par.mod) {
    delete_parameter_set(m);
    m = nullptr;
  }
}

// Starts by deleting the old sets, so it can be called again without leaking them; pointers to
// earlier sets are then no longer valid. Returns 0 only if all sets exist and are ready. On -1 the
// sets built so far stay in g_par until the next delete or create.
int trv_create_parameter_sets() {
  trv_delete_parameter_sets();
  g_par.prog_params = create_parameter_set(nullptr, "program_parameters", prog_par_table,
                                           prog_par_strings, nullptr, kTrvProgParCount);
  g_par.disp_params = create_parameter_set(nullptr, "display_parameters", disp_par_table, nullptr,
                                           nullptr, kTrvDispParCount);
  bool ok = g_par.prog_params && g_par.prog_params->ready == 1 && g_par.disp_params &&
            g_par.disp_params->ready == 1;
  for (auto& m : g_par.mod) {
    // The first failure ends the building, so the remaining module entries stay null from the
    // delete above.
    if (!ok) break;
    m = create_parameter_set(nullptr, "module_parameters", module_par_table, nullptr, nullptr,
                             kTrvModParCount);
    ok = m && m->ready == 1;
  }
  return ok ? 0 : -1;
}

// These readers do not check the type letter, so the caller must pick the one that fits the table
// row. prog_int on an 'F' row such as PR_COL_TIME would give the bit pattern of the float,
// 1065353216 for a time of 1, and not the number 1.
int prog_int(int id) { return read_parameter(g_par.prog_params, id).i; }
float prog_float(int id) { return read_parameter(g_par.prog_params, id).f; }
// Meant for 'U' rows such as the action codes, whose upper half would turn negative as an int once
// bit 31 is set.
unsigned prog_uint(int id) { return read_parameter(g_par.prog_params, id).u; }
int disp_int(int id) { return read_parameter(g_par.disp_params, id).i; }

}  // namespace qv
