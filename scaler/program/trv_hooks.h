// Entry points of the parts of the program that the main window calls but
// that live in their own units (load and save panels, print panel, 2D trace
// window, trace texts, overwrite question; the sequencer is trv_seq.h). Until
// a unit is part of the program its entry here says so and changes nothing;
// a file handed over is loaded without the load panel.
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
