// The load and save panels: modal popups that show the identification lines
// of the selected setup file, keep the recently used setup files and a
// remembered directory, and hand the reading and writing to the setup-file
// operations. The load panel also takes files handed in from outside
// (cmd_load_file with the path in client_fname) and loads them at once.
#pragma once

#include <string>

namespace qv {

// 1 when a setup file was loaded, else 0.
int manage_load_panel(int parent);

void manage_save_panel(int parent);

// Shows the identification lines of fname on the load (mode 0) or save
// (mode 1) panel; *valid becomes mode, then 1 for a setup file of this
// program with identification lines. A name with '*' is not looked at.
void get_file_info(int mode, const std::string& fname, int panel, int* valid);

}  // namespace qv
