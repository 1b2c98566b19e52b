// Entry points of the parts of the program that the main window calls but
// that live in their own units (load and save panels, print panel and
// overwrite question: trv_fpanels; 2D trace window: trv_2d; trace texts: the
// trace parameter panel; the sequencer is trv_seq.h).
#pragma once

namespace qv {

// Modal panels of the menu commands; each returns 1 when it applied new
// data or parameters, else 0.
int manage_load_panel(int panel);
int manage_save_panel(int panel);
int manage_print_panel(int panel);
int manage_disp2d_panel(int panel, int bar);

// Legends of the traces (trace-parameter panel).
void update_trace_text();
// Asks whether an existing file may be overwritten: 1 yes, 0 no.
int overwrite_file(int panel, const char* name);

}  // namespace qv
