// Entry points of the panels that the main window's menu commands call and
// whose own headers cannot sit beside the resource's names: the file panels
// (load and save panels, print panel and the overwrite question; the rest of
// them is trv_fpanels.h) and the information panel (trv_info.h names its
// controls itself).
#pragma once

namespace qv {

// Modal panels of the menu commands; each returns 1 when it applied new
// data or parameters, else 0.
int manage_load_panel(int panel);
int manage_save_panel(int panel);
int manage_print_panel(int panel);

// Asks whether an existing file may be overwritten: 1 yes, 0 no.
int overwrite_file(int panel, const char* name);

// The start-up information panel (menu_mode 0) or the modules' state from
// the menu (1).
int trv_info(int menu_mode);

}  // namespace qv
