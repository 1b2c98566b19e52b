// The program's hooks and the message-function settings.
#include "common/qv_prog.h"

namespace qv {

char error_dat[kErrPathSize] = {};
char error_out[kErrPathSize] = {};
int errmsg_to_screen = 1;
int errmsg_to_file = 1;

namespace {
ShutdownHook g_shutdown = nullptr;
UpdateServerHook g_update_server = nullptr;
QuitServerHook g_quit_server = nullptr;
bool g_in_shutdown = false;
}  // namespace

// Handing back the old hook lets a caller install its own for a while and then restore the former
// one.
ShutdownHook set_shutdown_hook(ShutdownHook hook) {
  ShutdownHook old = g_shutdown;
  g_shutdown = hook;
  return old;
}

UpdateServerHook set_update_server_hook(UpdateServerHook hook) {
  UpdateServerHook old = g_update_server;
  g_update_server = hook;
  return old;
}

QuitServerHook set_quit_server_hook(QuitServerHook hook) {
  QuitServerHook old = g_quit_server;
  g_quit_server = hook;
  return old;
}

void shutdown() {
  if (g_in_shutdown || !g_shutdown) return;
  // Set before the hook runs, so a hook that itself ends up in shutdown() returns at once instead
  // of recursing. It is cleared afterwards, so a later call runs the hook again.
  g_in_shutdown = true;
  g_shutdown();
  g_in_shutdown = false;
}

bool shutdown_in_progress() { return g_in_shutdown; }

void update_server(const char* item_name) {
  // Hooks get an empty string in place of null.
  if (g_update_server) g_update_server(item_name ? item_name : "");
}

void quit_server() {
  if (g_quit_server) g_quit_server();
}

}  // namespace qv
