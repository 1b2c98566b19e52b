// What the common library needs of the program that links it: the hooks it
// calls back (shut-down on a fatal message, the DDE server's item and quit
// notifications) and the message-function settings the program sets at
// start-up.
//
// The program registers its hooks at start-up (tests register recording
// ones); a hook that is not registered does nothing.
#pragma once

namespace qv {

// Longest path of the message and log files, terminator included.
constexpr int kErrPathSize = 260;

// ---- settings of the message function (set by the program at start-up) ----
// Message text file and log file. Fill them with a bounded copy, e.g.
// StringCopyMax(error_dat, path, sizeof error_dat).
extern char error_dat[kErrPathSize];
extern char error_out[kErrPathSize];
// Non-zero: messages are shown in a popup / appended to the log. Both 1 at
// start.
extern int errmsg_to_screen;
extern int errmsg_to_file;

// ---- hooks ----
using ShutdownHook = void (*)();
using UpdateServerHook = void (*)(const char* item_name);
using QuitServerHook = void (*)();

// Register (or, with null, remove) the program's hooks. Each returns the
// hook registered before.
ShutdownHook set_shutdown_hook(ShutdownHook hook);
UpdateServerHook set_update_server_hook(UpdateServerHook hook);
QuitServerHook set_quit_server_hook(QuitServerHook hook);

// The program's shut-down: runs the registered hook. While it runs,
// shutdown_in_progress() is true; a call made from inside the hook does not
// run it again.
void shutdown();
bool shutdown_in_progress();

// The DDE server's notifications to the program (run the registered hooks).
void update_server(const char* item_name);
void quit_server();

}  // namespace qv
