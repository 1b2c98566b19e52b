/*
 * Ties callback names to their functions with the UI runtime and then hands the stepping functions
 * to the sequencer. Three tables, one for each callback type, are walked in turn; each entry is
 * registered and its name passed back to the caller. A device start by the sequencer reaches the
 * stepping code only after the last call here has run.
 */
#include "scaler/program/trv_setupcb.h"

#include "platform/rt/ui/rt_ui.h"
#include "scaler/program/trv_adjust.h"
#include "scaler/program/trv_conf.h"
#include "scaler/program/trv_opt.h"
#include "scaler/program/trv_step.h"
#include "scaler/program/trv_steppanel.h"
#include "scaler/program/trv_trpar.h"

namespace qv {

// `names` must not be null, as it is used unchecked. Entries already in it stay, since names are
// only appended; a second call would append them all again.
void trv_register_setup_callbacks(std::vector<const char*>* names) {
  struct Ctrl {
    const char* name;
    CtrlCallbackPtr fn;
  };
  struct Panel {
    const char* name;
    PanelCallbackPtr fn;
  };
  struct Menu {
    const char* name;
    MenuCallbackPtr fn;
  };
  // A new callback goes into the table that matches its signature; the loops below need no change.
  // The names are string literals, so the pointers given out stay valid for the whole run.
  static const Ctrl ctrls[] = {
      {"DevControlCallback", DevControlCallback}, {"InitDevActCallback", InitDevActCallback},
      {"DevActCtrlCallback", DevActCtrlCallback}, {"InitDefineCallback", InitDefineCallback},
      {"DefCtrlCallback", DefCtrlCallback},       {"InitConfCallback", InitConfCallback},
      {"PointCallback", PointCallback},           {"ColTimeCallback", ColTimeCallback},
      {"AccumCallback", AccumCallback},           {"StepCallback", StepCallback},
      {"AllTimeCallback", AllTimeCallback},       {"RepeatCallback", RepeatCallback},
      {"RTimeCallback", RTimeCallback},           {"ConfControlCallback", ConfControlCallback},
      {"SleepControlCallback", SleepControlCallback}, {"OptionCallback", OptionCallback},
      {"TparCtrlCallback", TparCtrlCallback},     {"AdjustCallback", AdjustCallback},
  };
  static const Panel panels[] = {
      {"Dev_Callback", Dev_Callback},     {"DevActCallback", DevActCallback}, {"DefCallback", DefCallback},
      {"Conf_Callback", Conf_Callback},   {"Sleep_Callback", Sleep_Callback}, {"Tpar_Callback", Tpar_Callback},
      {"Apar_Callback", Apar_Callback},
  };
  static const Menu menus[] = {
      {"InitDevCallback", InitDevCallback},   {"InitSleepCallback", InitSleepCallback},
      {"InitOptionCallback", InitOptionCallback}, {"InitTparCallback", InitTparCallback},
      {"InitAparCallback", InitAparCallback},
  };
  for (const Ctrl& c : ctrls) {
    RegisterCtrlCallback(c.name, c.fn);
    names->push_back(c.name);
  }
  for (const Panel& p : panels) {
    RegisterPanelCallback(p.name, p.fn);
    names->push_back(p.name);
  }
  for (const Menu& m : menus) {
    RegisterMenuCallback(m.name, m.fn);
    names->push_back(m.name);
  }
  trv_install_stepping();
}

}  // namespace qv
