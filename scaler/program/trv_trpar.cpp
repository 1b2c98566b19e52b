/*
 * Keeps the trace panel and the trace table in g_mem.traces in step. A control event is mapped to
 * a trace index through the fixed id rows, the trace's field is changed, point_trace aims it at
 * measurement memory again, and legends and graph are refreshed. The module ring ids live in
 * g_setp.trace_mod_ctrl, so init_trace_panel has to fill that table before a module ring can be
 * recognised. The trace and control last touched stay in g_setp, which is how the block
 * information button knows what to act on.
 */
#include "scaler/program/trv_trpar.h"

#include <cstdio>

#include "common/limits.h"
#include "common/qv_err.h"
#include "common/qv_panel.h"
#include "platform/rt/ui/rt_ui.h"
#include "scaler/program/trv_2d.h"
#include "scaler/program/trv_display.h"
#include "scaler/program/trv_names.h"
#include "scaler/program/trv_step.h"
#include "scaler/program/trv_syst.h"
#include "scaler/program/trv_tpar.h"
#include "uir/trv_meas_uir.h"

namespace qv {

namespace {

// Control ids of one panel row; a row's position in kRows is the trace index.
struct TraceRow {
  int on, colour, channel, curve, module;
};
constexpr TraceRow kRows[kTrvTraces] = {
    {TRPARA_ON_1, TRPARA_COLOUR_1, TRPARA_CHANNEL_1, TRPARA_CURVE_1, TRPARA_MODULE_1},
    {TRPARA_ON_2, TRPARA_COLOUR_2, TRPARA_CHANNEL_2, TRPARA_CURVE_2, TRPARA_MODULE_2},
    {TRPARA_ON_3, TRPARA_COLOUR_3, TRPARA_CHANNEL_3, TRPARA_CURVE_3, TRPARA_MODULE_3},
    {TRPARA_ON_4, TRPARA_COLOUR_4, TRPARA_CHANNEL_4, TRPARA_CURVE_4, TRPARA_MODULE_4},
    {TRPARA_ON_5, TRPARA_COLOUR_5, TRPARA_CHANNEL_5, TRPARA_CURVE_5, TRPARA_MODULE_5},
    {TRPARA_ON_6, TRPARA_COLOUR_6, TRPARA_CHANNEL_6, TRPARA_CURVE_6, TRPARA_MODULE_6},
    {TRPARA_ON_7, TRPARA_COLOUR_7, TRPARA_CHANNEL_7, TRPARA_CURVE_7, TRPARA_MODULE_7},
    {TRPARA_ON_8, TRPARA_COLOUR_8, TRPARA_CHANNEL_8, TRPARA_CURVE_8, TRPARA_MODULE_8},
};

// While this is null, the block information button shows a plain message instead.
TrvBlockInfoOpener g_opener = nullptr;

bool visible(int p) {
  int v = 0;
  if (p > 0) GetPanelAttribute(p, ATTR_VISIBLE, &v);
  return v != 0;
}

void paint(int p, int c, uint32_t rgb) {
  SetCtrlAttribute(p, c, ATTR_TEXT_COLOR, static_cast<int>(rgb));
  SetCtrlAttribute(p, c, ATTR_TEXT_BGCOLOR, static_cast<int>(rgb));
}

// Accepts the result of point_trace directly: -1, a block past the end or a block without an info
// record leaves the count at 0.
void take_events(TrvTrace* t, int block) {
  t->events = 0;
  if (block >= 0 && static_cast<size_t>(block) < g_mem.block_info.size() &&
      g_mem.block_info[static_cast<size_t>(block)])
    t->events = static_cast<uint16_t>(g_mem.block_info[static_cast<size_t>(block)]->events);
}

}  // namespace

void trv_set_block_info_opener(TrvBlockInfoOpener fn) { g_opener = fn; }

int get_trace_id(int control) {
  for (int i = 0; i < kTrvTraces; ++i) {
    const TraceRow& r = kRows[i];
    if (control == r.on || control == r.colour || control == r.channel || control == r.curve)
      return i;
  }
  // Module rings are matched against the stored copies, which hold -1 until the panel is first
  // filled.
  for (int i = 0; i < kTrvTraces; ++i)
    if (g_setp.trace_mod_ctrl[static_cast<size_t>(i)] == control) return i;
  // An unknown control cannot be told from one of the first trace.
  return 0;
}

int point_trace(TrvTrace* t) {
  // Cleared before the checks, so every failing path leaves both pointers null.
  t->data = t->time = nullptr;
  if (t->module < 0 || t->module >= kTrvMods || t->channel < 0 || t->channel > 1 || t->curve < 1 ||
      t->curve > g_par.max_curve)
    return -1;
  uint32_t* b = g_mem.trv_buffer[static_cast<size_t>(t->module)].get();
  // Channel selects an area kTrvChanB values apart, and curves count from 1, so curve 1 starts at
  // offset 0 of its channel.
  const int64_t i = static_cast<int64_t>(t->channel) * kTrvChanB +
                    static_cast<int64_t>(t->curve - 1) * g_par.block_length;
  // The whole block has to fit, because counts fill its first half and times start at block_length
  // / 2.
  if (!b || i < 0 || i + g_par.block_length > kTrvBufferValues) return -1;
  t->data = b + i;
  t->time = b + i + g_par.block_length / 2;
  // Curve and channel interleave: module 1, curve 3, channel 1 gives max_block + 2 * 2 + 1, that
  // is max_block + 5.
  return t->module * g_par.max_block + (t->curve - 1) * 2 + t->channel;
}

void update_trace_text() {
  for (auto& t : g_mem.traces) {
    // An inactive trace keeps its former legend text.
    if (!t.active) continue;
    if (t.module < 0 || t.module >= kTrvMods || !g_mods.act_mod[static_cast<size_t>(t.module)])
      t.legend[0] = '\0';
    else
      std::snprintf(t.legend, sizeof t.legend, "Mod.%d - %s", t.module, t.channel == 0 ? "A" : "B");
  }
}

void init_trace_panel() {
  const int p = g_setp.tpar_panel;
  if (p <= 0) return;
  for (int i = 0; i < kTrvTraces; ++i) {
    const TraceRow& r = kRows[i];
    const TrvTrace& t = g_mem.traces[static_cast<size_t>(i)];
    // The module ring lists the modules of the main window's ring; it is
    // rebuilt in place, so it keeps its number (and its name for scripts).
    int& copy = g_setp.trace_mod_ctrl[static_cast<size_t>(i)];
    copy = r.module;
    DeleteListItem(p, copy, 0, -1);
    for (int m = 0; m < kTrvMods; ++m) {
      // With a main panel loaded, modules absent from its ring are skipped; without one, all of
      // them are listed.
      if (g_ui.meas_panel > 0 && ListIndexOfValue(g_ui.meas_panel, MAIN_MODULE, m) < 0) continue;
      char label[16];
      std::snprintf(label, sizeof label, "Module %d", m);
      InsertListItem(p, copy, -1, label, m);
    }
    SetCtrlVal(p, r.on, static_cast<int>(t.active));
    SetCtrlVal(p, r.colour, static_cast<int>(t.color));
    paint(p, r.colour, t.rgb);
    SetCtrlVal(p, r.channel, static_cast<int>(t.channel));
    SetCtrlVal(p, r.curve, static_cast<int>(t.curve));
    // The curve number cannot be edited in measurement mode 0.
    SetCtrlAttribute(p, r.curve, ATTR_DIMMED, g_par.meas_mode == 0 ? 1 : 0);
    // A trace may name a module that the ring does not list, so the value is set only when it is
    // found.
    if (ListIndexOfValue(p, copy, t.module) >= 0) SetCtrlVal(p, copy, static_cast<int>(t.module));
  }
}

void InitTparCallback(int, int, void*, int) {
  // A reference, so the handle loaded below is stored in g_setp and the panel is loaded only once.
  int& p = g_setp.tpar_panel;
  if (p <= 0) {
    p = LoadPanel55(0, trv_uir_path().c_str(), TRPARA);
    if (p <= 0) {
      // Back to 0 after a failure, so the next call tries to load again.
      p = 0;
      error("LOAD_PANEL", "TRPARA");
      return;
    }
    g_setp.active_ctrl = TRPARA_ON_1;
    g_setp.trace_mod_ctrl.fill(-1);
  }
  if (visible(p)) {
    SetActivePanel(p);
    return;
  }
  init_trace_panel();
  DisplayPanel(p);
}

int Tpar_Callback(int panel, int event, void*, int, int) {
  // Refilled on each focus, which picks up changes made to traces or modules elsewhere.
  if (event == EVENT_GOT_FOCUS && panel == g_setp.tpar_panel) init_trace_panel();
  return 0;
}

int TparCtrlCallback(int panel, int control, int event, void*, int, int) {
  if (panel != g_setp.tpar_panel) return 0;
  if (event == EVENT_LOST_FOCUS) return 0;
  if (event != EVENT_GOT_FOCUS && event != EVENT_COMMIT) return 0;
  // These two buttons belong to no trace; leaving them out keeps the selection on the trace used
  // before.
  if (control != TRPARA_BLOCK_INFO && control != TRPARA_CLOSE) {
    g_setp.active_trace = get_trace_id(control);
    g_setp.active_ctrl = control;
  }
  // Focus alone selects the trace; only a commit changes anything.
  if (event != EVENT_COMMIT) return 0;
  // Opened over the 2D window: the traces are redrawn there.
  int shown_2d = 0;
  if (g_2d.panel > 0) GetPanelAttribute(g_2d.panel, ATTR_VISIBLE, &shown_2d);
  const bool to_2d = shown_2d != 0;
  const int t_no = g_setp.active_trace;
  TrvTrace& t = g_mem.traces[static_cast<size_t>(t_no)];
  const TraceRow& r = kRows[t_no];
  if (control == r.on) {
    int v = 0;
    GetCtrlVal(panel, control, &v);
    int n = disp_int(DI_TRNO);
    int active = t.active;
    if (v && !t.active) {
      ++n;
      active = 1;
      take_events(&t, point_trace(&t));
      t.valid = 0;
    } else if (!v && t.active) {
      // The last active trace cannot be switched off: with n at 1 nothing changes, and the
      // SetCtrlVal below puts the tick back.
      if (n > 1) {
        --n;
        active = 0;
        t.data = t.time = nullptr;
        t.events = 0;
      }
    }
    t.active = static_cast<int16_t>(active);
    set_parameter(g_par.disp_params, DI_TRNO, par_int(n));
    // Read back from the parameter set, so the count in use is the one actually stored.
    g_mem.no_of_active_traces = disp_int(DI_TRNO);
    // For example, 4 traces of 8192 points make 32768 and set the flag, while 3 make 24576 and do
    // not.
    g_prog.change_mouse_cursor =
        static_cast<long>(g_mem.no_of_active_traces) * g_par.points > 30000 ? 1 : 0;
    SetCtrlVal(panel, control, static_cast<int>(t.active));
    if (g_prog.disp_mode == 1) invalidate_traces();
    t.events_done = 0;
  } else if (control == r.colour) {
    int v = 0;
    GetCtrlVal(panel, control, &v);
    t.color = static_cast<int16_t>(lim(v, 0, 15));
    t.rgb = static_cast<uint32_t>(DOSColorToRGB(t.color));
    paint(panel, control, t.rgb);
    t.valid = 0;
  } else if (control == r.channel || control == r.curve ||
             control == g_setp.trace_mod_ctrl[static_cast<size_t>(t_no)]) {
    int v = 0;
    GetCtrlVal(panel, control, &v);
    if (control == r.channel)
      t.channel = static_cast<int16_t>(lim(v, 0, 1));
    else if (control == r.curve)
      t.curve = static_cast<int16_t>(lim(v, 1, std::max<int>(1, g_par.max_curve)));
    else
      t.module = static_cast<int16_t>(lim(v, 0, kTrvMods - 1));
    // point_trace moves the pointers and returns the block whose event count is then taken; it has
    // to follow the field change above.
    take_events(&t, point_trace(&t));
    t.valid = 0;
    t.events_done = 0;
    // Shows the limited value when the entry was out of range.
    if (control == r.curve) SetCtrlVal(panel, control, static_cast<int>(t.curve));
    if (control == r.channel) SetCtrlVal(panel, control, static_cast<int>(t.channel));
  } else if (control == TRPARA_BLOCK_INFO) {
    // The opener also receives -1 when the trace points nowhere.
    const int block = point_trace(&t);
    if (g_opener)
      g_opener(panel, block);
    else
      MessagePopup("Block Information",
                   "The block information panel is not available in this version.");
    // A pending parameter change is applied to step module, axes and display, and the flag is
    // cleared so that this happens once.
    if (g_prog.para_changed) {
      activate_step_module(prog_int(PR_USEMVR));
      set_axes_attributes();
      initialize_meas_panel();
      update_display_attributes(&g_mem.disp2d_attr[0]);
      invalidate_traces();
      g_prog.para_changed = 0;
    }
    // Returns the focus to the control used before the button was pressed.
    SetActiveCtrl(panel, g_setp.active_ctrl);
  } else if (control == TRPARA_CLOSE) {
    HidePanel(panel);
  }
  update_trace_text();
  if (g_prog.disp_mode == 1) set_display_mode(1);
  if (control != TRPARA_CLOSE) display_traces(to_2d ? 1 : 0);
  return 0;
}

}  // namespace qv
