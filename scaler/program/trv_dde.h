// The two hooks through which the DDE server acts on the program: a path
// written to "File_Name" by another program (the loader) is loaded by the
// menu's Load command, and "Quit" ends the program without the exit dialog
// and without writing auto.set.
//
// A hook only records the request: the main loop takes a file request at
// the start of a pass when no popup is up and no measurement runs, so no
// Load ever runs nested inside another panel's loop.
#pragma once

namespace qv {

// update_server: item "File_Name" while no measurement runs records the
// path in client_fname as the pending request; anything else does nothing.
void trv_update_server(const char* item);
// quit_server: ends the main loop (and any modal panel's loop, or the
// start-up before the main window) when a service is registered.
void trv_quit_server();
// Serves the service under the model name of the first active module (again
// under the new name when that has changed since): 1 when it serves.
int trv_activate_dde();
// Ends the model's service.
void trv_deactivate_dde();
// At the start of a main-loop pass: turns a pending file request into the
// Load command's request (cmd_load_file) when the program can take it now.
// 1 when it did.
int trv_take_file_request();
// 1 while a file request waits.
int trv_file_request_pending();

}  // namespace qv
