/*
 * Turns DDE requests into flags in g_prog for the main loop. A received path waits in
 * client_load_name, where a non-empty string is itself the pending mark, until
 * trv_take_file_request hands it on; server_active and server_name record the service being
 * served.
 */
#include "scaler/program/trv_dde.h"

#include <cstdio>
#include <cstring>

#include "common/qv_dde.h"
#include "platform/rt/ui/rt_ui.h"
#include "scaler/program/trv_glob.h"

namespace qv {

void trv_update_server(const char* item) {
  if (!item || std::strcmp(item, kDDEItemFileName) != 0 || g_prog.measure_in_progress) return;
  std::snprintf(g_prog.client_load_name, sizeof g_prog.client_load_name, "%s", client_fname);
}

void trv_quit_server() {
  if (!g_prog.server_active && !InstanceServerActive()) return;
  g_prog.done = 1;
  g_prog.quit_without_dialog = 1;
  RequestProgramEnd();  // a popup that is open closes unanswered
}

int trv_activate_dde() {
  if (g_prog.server_active && std::strcmp(g_prog.server_name, g_mods.module_type_text) == 0)
    return 1;
  trv_deactivate_dde();
  // A failed start leaves server_active 0 and the name empty, so the next call tries again.
  if (g_mods.module_type_text[0] && ActivateServer(g_mods.module_type_text) == 0) {
    std::snprintf(g_prog.server_name, sizeof g_prog.server_name, "%s", g_mods.module_type_text);
    g_prog.server_active = 1;
  }
  return g_prog.server_active;
}

void trv_deactivate_dde() {
  if (g_prog.server_active) DeactivateServer(g_prog.server_name);
  g_prog.server_active = 0;
  g_prog.server_name[0] = '\0';
}

int trv_file_request_pending() { return g_prog.client_load_name[0] != '\0' ? 1 : 0; }

int trv_take_file_request() {
  if (!trv_file_request_pending() || g_prog.done) return 0;
  if (g_prog.measure_in_progress || GetActivePopup() != 0) return 0;
  // client_fname may have changed since the request was recorded, so the recorded path is copied
  // back first.
  std::snprintf(client_fname, sizeof client_fname, "%s", g_prog.client_load_name);
  g_prog.client_load_name[0] = '\0';
  g_prog.cmd_load_file = 1;
  return 1;
}

}  // namespace qv
