// The detector-control program grt: command line, program and data
// directories, registration, start-up, the main panel's event loop, the exit
// path with its dialog, the DDE service "GRT-100" and the shut-down, which
// always leaves the modules switched off and free.
//
// Files: what ships ("grt_meas.uir", "grt_err.dat", "grt100.ini") lies in
// the program directory (the executable's folder, or <prefix>/share/qv/grt
// after an install); "auto.set", the log "grt_err.out" and the user's own
// "grt100.ini" live in the data directory ($XDG_DATA_HOME/qv/grt/ unless the
// registry's "DataDir" says otherwise). The settings file is looked for in
// the data directory first, then in the program directory; -f overrides.
#pragma once

#include <string>

namespace qv {

// What the command line asked for besides the program state it sets.
struct GrtCommandLine {
  bool show_info = true;
  bool force_reg = false;
  std::string ini_arg;  // -f<file> as given ("" none)
};

// Reads the options of argv[1..] into g_grt (sim_switch, sim_mod_no,
// first_mod_no, silent_start, qv_production, auto_set_file for -l).
GrtCommandLine grt_parse_command_line(int argc, char** argv);

// The driver's settings file for the parsed command line: -f with a '/' as
// given, else in the program directory (".ini" added without extension);
// without -f "grt100.ini" of the data directory when there is one, else of
// the program directory.
std::string grt_settings_path(const GrtCommandLine& cmd);

// The whole program; 0 after a normal run, -1 when the start-up failed or the
// information panel was left by Exit.
int grt_main(int argc, char** argv);

// Registers the callbacks the resource binds by name.
void grt_register_callbacks();

// Hooks of the common library.
void grt_shutdown();
void grt_update_server(const char* item);
void grt_quit_server();

// Exit command (menuBar 0: the DDE "Quit" path, no dialog).
void ExitCallback(int menuBar, int menuItem, void* callbackData, int panel);
// Stores the geometry of the main and the adjust panel in the registry.
void store_panel_geometry();

}  // namespace qv
