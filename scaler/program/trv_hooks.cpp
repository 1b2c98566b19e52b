#include "scaler/program/trv_hooks.h"

#include <cstdio>

#include "common/qv_dde.h"
#include "platform/rt/ui/rt_ui.h"
#include "scaler/program/trv_glob.h"
#include "scaler/program/trv_load.h"

namespace qv {

namespace {
void not_yet(const char* what) {
  char text[200];
  std::snprintf(text, sizeof text, "%s is not available in this version yet.", what);
  MessagePopup("Warning", text);
}
}  // namespace

int manage_load_panel(int) {
  if (g_prog.cmd_load_file) {
    // A file handed over (-l, DDE, dropped) is loaded as it stands.
    const int was_from_file = g_prog.data_from_file;
    g_prog.data_from_file = 0;
    trv_request_load(client_fname);
    if (trv_take_load_request() <= 0) {
      g_prog.data_from_file = was_from_file;
      return 0;
    }
    // A data file's curves are now in memory (as after the load panel).
    if (g_prog.data_from_file) g_prog.measure_data_available = 1;
    return 1;
  }
  not_yet("The load panel");
  return 0;
}

int manage_save_panel(int) {
  not_yet("The save panel");
  return 0;
}

int manage_print_panel(int) {
  not_yet("The print panel");
  return 0;
}

int overwrite_file(int, const char* name) {
  char text[400];
  std::snprintf(text, sizeof text, "The file %s exists. Overwrite it?", name ? name : "");
  return ConfirmPopup("Overwrite", text) == 1 ? 1 : 0;
}

}  // namespace qv
