/*
 * Shows the display parameters in a panel and carries committed entries over to the graph. The
 * functions share the handle in g_dpar_panel, which outlives hiding, so the panel is loaded once
 * and then only shown again. An entry is written to g_par.disp_params and read back from there
 * into its control; refresh() then applies the parameters to the 2D window's graph if that is
 * visible, else to the main window's.
 */
#include "scaler/program/trv_dpar.h"

#include <algorithm>
#include <string>

#include "common/limits.h"
#include "common/parmst.h"
#include "common/qv_err.h"
#include "common/qv_panel.h"
#include "platform/rt/ui/rt_ui.h"
#include "scaler/program/trv_2d.h"
#include "scaler/program/trv_display.h"
#include "scaler/program/trv_format.h"
#include "scaler/program/trv_glob.h"
#include "scaler/program/trv_names.h"
#include "scaler/program/trv_syst.h"
#include "scaler/program/trv_tpar.h"
#include "uir/trv_meas_uir.h"

namespace qv {

namespace {

int g_dpar_panel = 0;

int dp() { return g_dpar_panel; }
unsigned disp_u(int id) { return read_parameter(g_par.disp_params, id).u; }
void store_u(int id, unsigned v) { set_parameter(g_par.disp_params, id, par_uint(v)); }
void store_i(int id, int v) { set_parameter(g_par.disp_params, id, par_int(v)); }

// Text and background get the same colour, so the control appears as a plain patch while its value
// is still the colour number.
void show_colour(int control, int id) {
  const int c = disp_int(id);
  const int rgb = DOSColorToRGB(c);
  SetCtrlVal(dp(), control, c);
  SetCtrlAttribute(dp(), control, ATTR_TEXT_COLOR, rgb);
  SetCtrlAttribute(dp(), control, ATTR_TEXT_BGCOLOR, rgb);
}

bool visible(int panel) {
  if (panel <= 0) return false;
  int v = 0;
  GetPanelAttribute(panel, ATTR_VISIBLE, &v);
  return v != 0;
}

// Applies the display parameters to the graph on the screen.
void refresh(bool redraw) {
  const bool on_2d = g_2d.panel > 0 && visible(g_2d.panel);
  const int target = on_2d ? g_2d.panel : g_ui.meas_panel;
  if (target <= 0) return;
  set_2dgraph_attributes(0, target);
  if (g_prog.disp_mode == 1) redraw = true;
  // In the main window a change without redraw ends here, with just the graph attributes set;
  // display mode 1 or a visible 2D window goes on to the traces.
  if (!redraw && !on_2d) return;
  invalidate_traces();
  const int z = std::clamp<int>(g_prog.zoomlevel, 0, kTrvZoomLevels - 1);
  update_display_attributes(&g_mem.disp2d_attr[z]);
  if (on_2d) {
    read_2d_ranges();
    const float x0 = static_cast<float>(g_2d.x_min), x1 = static_cast<float>(g_2d.x_max);
    const float y0 = static_cast<float>(g_2d.y_min), y1 = static_cast<float>(g_2d.y_max);
    auto cx = [&](double v) { return static_cast<double>(limf(static_cast<float>(v), x0, x1)); };
    auto cy = [&](double v) { return static_cast<double>(limf(static_cast<float>(v), y0, y1)); };
    const size_t k = static_cast<size_t>(z);
    // Level 0 takes the full range as its zoom window, while the other levels keep their own
    // corners, cut to that range.
    if (z == 0) {
      g_2d.tab1x[0] = g_2d.x_min;
      g_2d.tab1y[0] = g_2d.y_min;
      g_2d.tab2x[0] = g_2d.x_max;
      g_2d.tab2y[0] = g_2d.y_max;
    } else {
      g_2d.tab1x[k] = cx(g_2d.tab1x[k]);
      g_2d.tab2x[k] = cx(g_2d.tab2x[k]);
      g_2d.tab1y[k] = cy(g_2d.tab1y[k]);
      g_2d.tab2y[k] = cy(g_2d.tab2y[k]);
    }
    // Each cursor array holds an x, y pair per zoom level, so level 2 uses elements 4 and 5.
    for (auto* c : {&g_2d.cur1, &g_2d.cur2}) {
      (*c)[2 * k] = cx((*c)[2 * k]);
      (*c)[2 * k + 1] = cy((*c)[2 * k + 1]);
    }
    for (int i = 0; i < 6; i += 2) {
      g_prog.cur2d[i] = cx(g_prog.cur2d[i]);
      g_prog.cur2d[i + 1] = cy(g_prog.cur2d[i + 1]);
    }
    // The window's next pass shows the cursors where they now are.
    g_2d.first_pass = 1;
  }
  display_traces(on_2d ? 1 : 0);
}

}  // namespace

// With min 10 and max 3, a value of 5 is first raised to 10 and then cut to 3.
uint32_t limitm(uint32_t value, uint32_t min, uint32_t max) {
  const uint32_t v = std::max(value, min);
  return std::min(v, max);
}

int dpar_panel_handle() { return g_dpar_panel; }

void init_dpar_panel() {
  const int p = dp();
  SetCtrlVal(p, DPAR_SCALE, disp_int(DI_SCALE));
  SetCtrlVal(p, DPAR_MAXCNT, disp_u(DI_MAXCNT));
  SetCtrlVal(p, DPAR_BLINE, disp_u(DI_BLINE));
  SetCtrlVal(p, DPAR_LBLINE, disp_u(DI_LBLINE));
  SetCtrlVal(p, DPAR_GRID, disp_int(DI_GRID));
  SetCtrlVal(p, DPAR_TRSTYL, disp_int(DI_TRSTYL));
  SetCtrlIndex(p, DPAR_PSTYLE, disp_int(DI_PSTYLE));
  SetCtrlVal(p, DPAR_PFREQ, disp_int(DI_PFREQ));
  show_colour(DPAR_GCOL_F, DI_GCOL_F);
  show_colour(DPAR_GCOL_B, DI_GCOL_B);
}

void InitDparCallback(int, int, void*, int) {
  if (g_dpar_panel <= 0) {
    g_dpar_panel = LoadPanel55(0, trv_uir_path().c_str(), DPAR);
    // Done only right after loading, because keep_label_plain adds a text control at each call and
    // a repeat would stack another one on the label.
    if (g_dpar_panel > 0) {
      keep_label_plain(g_dpar_panel, DPAR_GCOL_B);
      keep_label_plain(g_dpar_panel, DPAR_GCOL_F);
    }
  }
  if (g_dpar_panel < 0) {
    error("LOAD_PANEL", "DPAR");
    return;
  }
  if (visible(dp())) {
    SetActivePanel(dp());
    return;
  }
  init_dpar_panel();
  DisplayPanel(dp());
}

int Dpar_Callback(int, int, void*, int, int) { return 0; }

int DparCtrlCallback(int panel, int control, int event, void*, int, int) {
  if (event != EVENT_COMMIT || panel != dp()) return 0;
  bool redraw = false;
  auto get_u = [&] {
    unsigned v = 0;
    GetCtrlVal(panel, control, &v);
    return v;
  };
  auto get_i = [&] {
    int v = 0;
    GetCtrlVal(panel, control, &v);
    return v;
  };
  switch (control) {
    case DPAR_SCALE:
      store_i(DI_SCALE, get_i());
      SetCtrlVal(panel, control, disp_int(DI_SCALE));
      break;
    case DPAR_MAXCNT: {
      store_u(DI_MAXCNT, get_u());
      const unsigned M = disp_u(DI_MAXCNT);
      // A lower maximum can leave both stored values too high, so they are cut again here. The
      // tests against 1000 and 100 keep the unsigned subtraction from wrapping: M = 600 gives the
      // limits 0 and 500, M = 5000 gives 4000 and 4900.
      store_u(DI_BLINE, limitm(disp_u(DI_BLINE), 0, M >= 1000 ? M - 1000 : 0));
      store_u(DI_LBLINE, limitm(disp_u(DI_LBLINE), 0, M >= 100 ? M - 100 : 0));
      SetCtrlVal(panel, DPAR_MAXCNT, M);
      SetCtrlVal(panel, DPAR_BLINE, disp_u(DI_BLINE));
      SetCtrlVal(panel, DPAR_LBLINE, disp_u(DI_LBLINE));
      break;
    }
    case DPAR_BLINE:
    case DPAR_LBLINE: {
      const int id = control == DPAR_BLINE ? DI_BLINE : DI_LBLINE;
      const unsigned M = disp_u(DI_MAXCNT);
      store_u(id, limitm(get_u(), 0, M >= 100 ? M - 100 : 0));
      SetCtrlVal(panel, control, disp_u(id));
      break;
    }
    case DPAR_GRID:
      store_i(DI_GRID, get_i() ? 1 : 0);
      SetCtrlVal(panel, control, disp_int(DI_GRID));
      break;
    case DPAR_GCOL_F:
    case DPAR_GCOL_B: {
      const int id = control == DPAR_GCOL_F ? DI_GCOL_F : DI_GCOL_B;
      store_i(id, get_i());
      show_colour(control, id);
      break;
    }
    case DPAR_TRSTYL: {
      const int v = get_i();
      // The comparison has to come before the store, which overwrites the old value it needs.
      if (v != disp_int(DI_TRSTYL)) redraw = true;
      store_i(DI_TRSTYL, v);
      SetCtrlVal(panel, control, disp_int(DI_TRSTYL));
      break;
    }
    case DPAR_PSTYLE: {
      int idx = 0;
      GetCtrlIndex(panel, control, &idx);
      // With DI_TRSTYL at 0 a new point style is stored without asking for a redraw. The list
      // index is what is kept, not the item's value.
      if (idx != disp_int(DI_PSTYLE) && disp_int(DI_TRSTYL) != 0) redraw = true;
      store_i(DI_PSTYLE, idx);
      SetCtrlIndex(panel, control, disp_int(DI_PSTYLE));
      break;
    }
    case DPAR_PFREQ: {
      const int v = get_i();
      if (v != disp_int(DI_PFREQ) && disp_int(DI_TRSTYL) != 0) redraw = true;
      store_i(DI_PFREQ, v);
      SetCtrlVal(panel, control, disp_int(DI_PFREQ));
      break;
    }
    case DPAR_CLOSE:
      // The panel stays loaded for the next InitDparCallback, and the early return skips refresh()
      // because no parameter changed.
      HidePanel(panel);
      return 0;
    default:
      break;
  }
  refresh(redraw);
  return 0;
}

void trv_register_dpar_callbacks(std::vector<const char*>* names) {
  RegisterMenuCallback("InitDparCallback", InitDparCallback);
  RegisterPanelCallback("Dpar_Callback", Dpar_Callback);
  RegisterCtrlCallback("DparCtrlCallback", DparCtrlCallback);
  names->insert(names->end(), {"InitDparCallback", "Dpar_Callback", "DparCtrlCallback"});
}

// Only forgets the handle and does not discard the panel; the next InitDparCallback loads a new
// one.
void trv_reset_dpar_state() { g_dpar_panel = 0; }

}  // namespace qv
