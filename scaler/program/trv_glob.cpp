/*
 * Defines the one instance of each of the program's state records.
 */
#include "scaler/program/trv_glob.h"

namespace qv {

TrvProgState g_prog;
TrvParState g_par;
TrvModState g_mods;
TrvMemState g_mem;
TrvStepState g_step;
TrvUiState g_ui;
TrvSetupPanelState g_setp;

}  // namespace qv
