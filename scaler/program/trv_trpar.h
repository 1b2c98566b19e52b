// The trace parameter panel TRPARA: for each of the eight traces of the
// main graph whether it is shown, and which module, channel and curve of the
// measurement memory it shows, in which colour; and the short legend of
// every trace.
#pragma once

#include <cstdint>

#include "scaler/program/trv_glob.h"

namespace qv {

// The trace (0..7) a TRPARA control belongs to; a control that is none of
// the fixed ones is looked up among the module-ring copies; 0 when unknown.
int get_trace_id(int control);
// Points trace t at its module's memory (counts, event times, event count)
// for its module, channel and curve; a trace that does not fit the memory
// points nowhere. The memory block it shows, or -1.
int point_trace(TrvTrace* t);
// Legends: "Mod.<module> - A" or "... - B"; empty when the module is not in use.
void update_trace_text();
void init_trace_panel();

// The block-information panel over TRPARA (its own unit installs it):
// parent panel and the selected memory block.
using TrvBlockInfoOpener = void (*)(int parent, int block);
void trv_set_block_info_opener(TrvBlockInfoOpener fn);

void InitTparCallback(int menu_bar, int item, void* data, int panel);
int Tpar_Callback(int panel, int event, void* data, int d1, int d2);
int TparCtrlCallback(int panel, int control, int event, void* data, int d1, int d2);

}  // namespace qv
