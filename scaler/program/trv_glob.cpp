#include "scaler/program/trv_glob.h"

#include "common/qv_file.h"
#include "common/qvfile.h"
#include "scaler/program/trv_2d.h"
#include "scaler/program/trv_tpar.h"

namespace qv {

TrvProgState g_prog;
TrvParState g_par;
TrvModState g_mods;
TrvMemState g_mem;
TrvStepState g_step;
TrvUiState g_ui;
TrvSetupPanelState g_setp;

void trv_reset_program() {
  trv_delete_parameter_sets();
  unlink_qvfile(&g_ui.setup_file);
  unlink_qvfile(&g_ui.data_file);
  g_prog = TrvProgState{};
  g_par = TrvParState{};
  g_mods = TrvModState{};
  g_mem = TrvMemState{};
  g_step = TrvStepState{};
  g_ui = TrvUiState{};
  trv_reset_2d_state();
  g_setp = TrvSetupPanelState{};
}

}  // namespace qv
