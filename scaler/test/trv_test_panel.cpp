// Start-up, the test panel and the state machine of the hardware test
// program.
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "common/qv_usage.h"
#include "platform/rt/headless/ui_init.h"
#include "platform/rt/ui/rt_ui.h"
#include "scaler/driver/trv_fun.h"
#include "scaler/driver/trv_modtext.h"
#include "scaler/driver/trv_regs.h"
#include "scaler/test/trv_test.h"
#include "uir/test_pl_uir.h"

namespace qv {

// Shared state of the test program. trv_test_main fills the paths, options and mode, then
// manage_test_panel opens the panel and hands control to its event loop. From there the button
// callbacks and TimerCallback move test_status through set_status, which also runs the test parts.
// next_cycle asks a later timer tick for the following part, and test_exit keeps set_status from
// moving on after a pause, a stop or an exit.
std::string config_path;
std::string shipped_dir;
int sim_flag = 0;
int test_speed = 0;
int16_t current_mode = 0;
int16_t hardware = 0;
int16_t standalone = 0;
// -1 while no module is selected, otherwise the module's index in trv, trv_priv and mod_active.
int16_t act_mod = -1;
int16_t mod_active[kTrvMaxModules] = {};
int test_status = kStInitial;
// Index into test_part, 0 or 1. A pause or an error leaves it unchanged, so Continue runs the same
// part again.
int act_part = 0;
TestPart test_part[2];
int16_t test_exit = 0;
// While this is 0, TimerCallback leaves a running test alone.
int16_t test_part_finished = 1;
int next_cycle = 0;
int repeat = 0;
int16_t break_on_error = 1;
int test_count = 0;
int t_end = 0;
int was_err = 0, bank_count = 0, pat_count = 0, adr_count = 0;
std::string message;
std::vector<uint16_t> buf;
// Panel handle, with 0 for no panel. The helpers below test for > 0, so the state machine can also
// run without a panel.
int test_panel = 0;

namespace {

constexpr int kUseCtrl[4] = {TEST_USE0, TEST_USE1, TEST_USE2, TEST_USE3};
constexpr int kLineCtrl[4] = {TEST_LINE0, TEST_LINE1, TEST_LINE2, TEST_LINE3};
constexpr int kGreen = 0x008000;
constexpr int kRed = 0xFF0000;
constexpr int kBlack = 0x000000;

// Check boxes that the user may operate (present modules whose state allows it).
bool box_operable[4] = {};

// Sends the next run back to the beginning. It must not run between Paused and Running, because
// these counters are what Continue picks up from.
void reset_resume_point() {
  act_part = 0;
  bank_count = 0;
  adr_count = 0;
  was_err = 0;
  pat_count = 0;
}

void set_dimmed(int control, bool dimmed) {
  if (test_panel > 0) SetCtrlAttribute(test_panel, control, ATTR_DIMMED, dimmed ? 1 : 0);
}

// Lifting the dimming leaves boxes dimmed whose box_operable entry is false, so the end of a test
// does not open up a module that cannot be selected.
void set_module_boxes_dimmed(bool dimmed) {
  for (int i = 0; i < 4; i++) set_dimmed(kUseCtrl[i], dimmed || !box_operable[i]);
}

void show_count() {
  if (test_panel > 0) SetCtrlVal(test_panel, TEST_CYCLES, test_count);
}

// The two parts exclude each other: list value 0 enables part 0, any other value part 1. Without a
// panel v stays 0, which selects part 0.
void read_part_flags() {
  int v = 0;
  if (test_panel > 0) GetCtrlVal(test_panel, TEST_PART, &v);
  test_part[1].enabled = v != 0;
  test_part[0].enabled = v == 0;
}

// Each record is cleared before the query, so nothing from an earlier pass is left in it when
// initialize_test_panel reads the modules again.
void get_infos(_TRVModInfo (&info)[4]) {
  for (int i = 0; i < 4; i++) {
    trv_clear_mod_info(info[i]);
    TRV_get_module_info(static_cast<int16_t>(i), &info[i]);
  }
}

// The question before a module that another program holds is taken over:
// the test would overwrite that program's data.
bool may_take_over(int i, const _TRVModInfo& info) {
  // in_use is negative when another program holds the module and positive when this one does. In
  // simulation there is no foreign data to lose, so no question is asked.
  if (info.in_use >= 0 || hardware == 0) return true;
  char text[256];
  std::snprintf(text, sizeof text,
                "Module M%d is in use by another program.\nThe memory test overwrites its data.\n\n"
                "Take the module over for the test?",
                i);
  return ConfirmPopup("Warning", text) == 1;
}

// Selects module i in the driver (force use). True when the driver now holds
// it for this program.
bool take_module(int i) {
  // The caller must have set mod_active[i] to 1 and cleared the other entries, since the whole
  // array goes to the driver below.
  _TRVModInfo info{};
  trv_clear_mod_info(info);
  TRV_get_module_info(static_cast<int16_t>(i), &info);
  if (!may_take_over(i, info)) return false;
  // Also when the module is already this program's: the driver then gives
  // back the module that was under test, which the panel would otherwise
  // select again.
  TRV_set_mode(current_mode, 1, mod_active);
  // Success is judged from a fresh record, not from the mode call: only a positive in_use shows
  // that the module now belongs to this program.
  TRV_get_module_info(static_cast<int16_t>(i), &info);
  return info.in_use > 0;
}

// Builds the panel text for one present module from its init status. Status 0 is green, -1 (not
// initialised) black and any other value red.
void module_line(int i, const _TRVModInfo& info, char* line, size_t size, int* color,
                 bool* operable) {
  get_module_type_txt(i);
  const char* t = module_name[i];
  char v[kVersionTextSize] = "";
  get_version_text(static_cast<short>(i), v);
  // One byte more than the EEPROM field, because the serial number is copied as raw bytes and gets
  // its terminator here.
  char s[sizeof(_TRV_EEP_Data::serial_no) + 1] = "";
  // Without a base address the EEPROM is not read, and the serial number stays an empty string in
  // the texts below.
  if (info.base_adr != 0) {
    _TRV_EEP_Data eep{};
    std::snprintf(eep.module_type, sizeof eep.module_type, "ASK");
    if (TRV_get_eeprom_data(static_cast<int16_t>(i), &eep) >= 0) {
      std::memcpy(s, eep.serial_no, sizeof eep.serial_no);
      s[sizeof eep.serial_no] = '\0';
    }
  }
  const unsigned a = info.base_adr;
  char l[24] = "";
  if (info.module_type >= TRV_TYPE_PCI && hardware)
    std::snprintf(l, sizeof l, ", slot %d", info.slot_number);
  const int st = info.init_status;
  *color = st == 0 ? kGreen : (st == -1 ? kBlack : kRed);
  *operable = true;
  char body[200];
  // Statuses -4, -5, -8 and unknown codes also clear operable, which keeps the module's check box
  // dimmed. The other errors leave the module selectable, so a board that failed its start checks
  // can still be tested.
  switch (st) {
    case 0:
      if (hardware)
        std::snprintf(body, sizeof body, "M%d -  %s   S/N %s %s, addr. %x (hex)%s", i, t, s, v, a,
                      l);
      else
        std::snprintf(body, sizeof body, "M%d -  %s  No errors", i, t);
      break;
    case -1:
      if (a == 0)
        std::snprintf(body, sizeof body, "M%d -  %s  Init not done", i, t);
      else
        std::snprintf(body, sizeof body, "M%d -  %s  Init not done, S/N %s %s, addr. %x (hex)%s", i,
                      t, s, v, a, l);
      break;
    case -2:
      std::snprintf(body, sizeof body,
                    "M%d -  %s  Wrong EEPROM checksum, S/N ?  %s, addr. %x (hex)%s", i, t, v, a, l);
      break;
    case -3:
      std::snprintf(body, sizeof body, "M%d -  %s  not found at address %x (hex)%s", i, t, a, l);
      break;
    case -4:
      std::snprintf(body, sizeof body,
                    "M%d -  %s  Not unique base adr.,  S/N %s %s, addr. %x (hex)", i, t, s, v, a);
      *operable = false;
      break;
    case -5:
      std::snprintf(body, sizeof body,
                    "M%d -  %s  Sync adr. = Base adr.,  S/N %s %s, addr. %x (hex)", i, t, s, v, a);
      *operable = false;
      break;
    case -6:
      std::snprintf(body, sizeof body,
                    "M%d -  %s  Counter test failed,  S/N %s %s, addr. %x (hex)%s", i, t, s, v, a,
                    l);
      break;
    case -7:
      std::snprintf(body, sizeof body, "M%d -  %s  DAC's test failed,  S/N %s %s, addr. %x (hex)%s",
                    i, t, s, v, a, l);
      break;
    case -8:
      std::snprintf(body, sizeof body, "M%d -  Windriver init. error", i);
      *operable = false;
      break;
    case -9:
      std::snprintf(body, sizeof body, "M%d -  %s  already in use,   S/N %s %s, addr. %x (hex)%s",
                    i, t, s, v, a, l);
      break;
    default:
      std::snprintf(body, sizeof body, "M%d -  %s  Unknown init. error,  S/N %s %s, addr. %x (hex)",
                    i, t, s, v, a);
      *operable = false;
      break;
  }
  std::snprintf(line, size, "%s", body);
}

// The state of the test machine, also shown on the panel.
void set_state(int state) {
  // The state is stored before the panel check, so the machine advances even when there is nothing
  // to display.
  test_status = state;
  if (test_panel <= 0) return;
  const char* text = "Ready";
  switch (state) {
    case kStRunning:
      text = "Running";
      break;
    case kStError:
      text = "Error";
      break;
    case kStIdle:
      text = "Stopped";
      break;
    // Paused and stopped show once the timer has set the buttons for them.
    case kStPaused:
    case kStStopped:
      return;
    default:
      break;
  }
  SetCtrlVal(test_panel, TEST_STATE, text);
}

// unknown_prefix matters only while no module is selected; otherwise the title begins with the
// module's name.
void set_title(bool unknown_prefix) {
  char title[128];
  if (act_mod >= 0)
    std::snprintf(title, sizeof title, "%s Hardware Test v.%s", module_name[act_mod], kTestVersion);
  else
    std::snprintf(title, sizeof title, "%sHardware Test v.%s",
                  unknown_prefix ? "Unknown TRV - " : "TRV ", kTestVersion);
  std::string t = title;
  if (!hardware) t += " - Simulation mode";
  if (test_panel > 0) SetPanelAttribute(test_panel, ATTR_TITLE, t.c_str());
  // Start needs real hardware and a selected module, so it stays dimmed in simulation mode.
  set_dimmed(TEST_START, !hardware || act_mod < 0);
}

}  // namespace

void reset_test_program() {
  config_path.clear();
  shipped_dir.clear();
  sim_flag = 0;
  test_speed = 0;
  current_mode = 0;
  hardware = 0;
  standalone = 0;
  act_mod = -1;
  for (int16_t& a : mod_active) a = 0;
  // This comes before test_panel is cleared, so a panel that is still open shows "Ready".
  set_state(kStInitial);
  test_part[0].enabled = 1;
  test_part[1].enabled = 0;
  test_exit = 0;
  test_part_finished = 1;
  next_cycle = 0;
  repeat = 0;
  break_on_error = 1;
  test_count = 0;
  t_end = 0;
  reset_resume_point();
  message.clear();
  buf.clear();
  test_panel = 0;
  init_result = 0;
  for (bool& b : box_operable) b = false;
}

// ---- Command line -------------------------------------------------------------------------

std::string test_program_dir(const std::string& exe_dir) {
  // Finds the folder that holds test_pl.uir. For /opt/x/bin/ the trailing slash goes first, then
  // /opt/x/bin is tried, then /opt/x/share/qv/trv_test. A root "/" is kept as it is.
  std::string d = exe_dir;
  while (d.size() > 1 && d.back() == '/') d.pop_back();
  auto has_panel = [](const std::string& folder) {
    struct stat st {};
    return ::stat((folder + "/test_pl.uir").c_str(), &st) == 0 && S_ISREG(st.st_mode);
  };
  if (d.empty() || has_panel(d)) return d;
  // <prefix>/bin -> <prefix>/share/qv/trv_test
  const size_t slash = d.rfind('/');
  const std::string prefix = slash == std::string::npos || slash == 0 ? std::string() : d.substr(0, slash);
  const std::string shared = prefix + "/share/qv/trv_test";
  // If neither folder has the panel file, the program's own folder is returned, and the failure
  // shows up later when manage_test_panel loads the panel.
  return has_panel(shared) ? shared : d;
}

void parse_test_command_line(int argc, char** argv, const std::string& program_dir) {
  // The default settings file, which stays in force unless a -f option with a name follows. With
  // several -f options the last one wins.
  config_path = program_dir + "/trv300.ini";
  for (int a = 1; a < argc; a++) {
    const char* arg = argv[a];
    if (arg == nullptr) continue;
    if (arg[0] != '-' || arg[1] == '\0') {
      report_ignored_argument("trv_test", arg, "not an option");
      continue;
    }
    const char opt = arg[1];
    if (opt == 'f' || opt == 'F') {
      // The name is joined to the option letter: -fsetup gives <program_dir>/setup.ini. A bare -f
      // leaves the default alone, and a name containing a slash is not moved into the program
      // folder.
      std::string name = arg + 2;
      const size_t blank = name.find_first_of(" \t");
      if (blank != std::string::npos) name.resize(blank);
      if (name.empty()) continue;
      if (name.find('/') == std::string::npos) name = program_dir + "/" + name;
      const size_t slash = name.rfind('/');
      // The search for an extension starts behind the last slash, so a dot in a folder name does
      // not count: /etc/my.d/setup becomes /etc/my.d/setup.ini.
      if (name.find('.', slash == std::string::npos ? 0 : slash + 1) == std::string::npos)
        name += ".ini";
      config_path = name;
    } else if (opt == 's' || opt == 'S') {
      const int n = std::atoi(arg + 2);
      // Only 30 and 40 are accepted. Everything else falls back to 30, including a bare -s, for
      // which atoi returns 0.
      sim_flag = (n == 30 || n == 40) ? n : 30;
    } else if ((opt == 'q' || opt == 'Q') && arg[2] == 'v') {
      test_speed = 1;
    } else {
      report_ignored_argument("trv_test", arg, "not an option");
    }
  }
}

// ---- Driver start ------------------------------------------------------------------------

int16_t init_result = 0;

int16_t test_hardware(int16_t run_tests, int16_t stand_alone) {
  standalone = stand_alone;
  buf.clear();
  hardware = 0;
  if (standalone) {
    const int16_t r = TRV_init(config_path.c_str());
    // Kept apart from the return value, because trv_test_main ignores that and manage_test_panel
    // uses init_result to explain a failed start.
    init_result = r;
    if (sim_flag) {
      // Simulation is switched on for all modules whatever TRV_init returned, so a failed start on
      // a machine without a board does not end the function here.
      int16_t all[kTrvMaxModules];
      for (int16_t& f : all) f = 1;
      TRV_set_mode(static_cast<int16_t>(sim_flag), 0, all);
    } else if (r >= -7 && r <= -1) {
      return r;
    }
  }
  break_on_error = 1;
  // The first active module becomes the current one, and the driver's working pointers are set to
  // its records.
  int first = -1;
  for (int m = 0; m < kTrvMaxModules; m++) {
    if (trv[m].active) {
      first = m;
      break;
    }
  }
  if (first >= 0) {
    trv_data = &trv[first];
    trv_priv_data = &trv_priv[first];
  }
  // Driver mode 0 means real hardware; any other mode counts as simulation.
  hardware = TRV_get_mode() == 0 ? 1 : 0;
  if (first < 0) return -5;
  buf.assign(kTestWords, 0);
  // The memory test runs only on request and only on real hardware. A failure gives -1, while -5
  // above means that no module is active.
  if (run_tests && hardware && memtest(static_cast<int16_t>(first)) < 0) return -1;
  return 0;
}

// ---- Panel ----------------------------------------------------------------------------------

void disp_mes() {
  if (test_panel <= 0) return;
  SetCtrlVal(test_panel, TEST_MESSAGES, message);
  int lines = 0;
  GetNumTextBoxLines(test_panel, TEST_MESSAGES, &lines);
  SetCtrlAttribute(test_panel, TEST_MESSAGES, ATTR_FIRST_VISIBLE_LINE, lines > 10 ? lines - 10 : 0);
}

// Rebuilds the four module lines and works out act_mod again from what the driver reports, so it
// can be called after each change of module.
void initialize_test_panel() {
  act_mod = -1;
  for (int16_t& a : mod_active) a = 0;
  _TRVModInfo info[4];
  get_infos(info);
  // Limits the takeover below to one attempt. Without it, a module that the driver will not hand
  // over would restart the loop forever.
  bool first_pass = true;
  for (;;) {
    int last_present = -1;
    for (int i = 0; i < 4; i++)
      if (info[i].module_type != TRV_TYPE_NONE) last_present = i;
    bool restart = false;
    for (int i = 0; i < 4 && !restart; i++) {
      if (info[i].module_type == TRV_TYPE_NONE) {
        char line[32];
        std::snprintf(line, sizeof line, "M%d -  Not found", i);
        if (test_panel > 0) {
          SetCtrlVal(test_panel, kLineCtrl[i], line);
          SetCtrlAttribute(test_panel, kLineCtrl[i], ATTR_TEXT_COLOR, kBlack);
          SetCtrlVal(test_panel, kUseCtrl[i], 0);
        }
        box_operable[i] = false;
        set_dimmed(kUseCtrl[i], true);
        continue;
      }
      // A module this program already holds is chosen first, the lowest index winning. If none is
      // held by the time the last present module is reached, that one is taken. Example: with M0
      // and M2 present and free, the first pass draws M0 and takes M2, then the second pass finds
      // M2 held and sets act_mod to 2.
      if (act_mod < 0) {
        if (info[i].in_use > 0) {
          act_mod = static_cast<int16_t>(i);
        } else if (i == last_present && first_pass && info[i].init_status != -1 &&
                   may_take_over(i, info[i])) {
          mod_active[i] = 1;
          TRV_set_mode(current_mode, 1, mod_active);
          // The entry is set only for the driver call. The next pass picks the module up through
          // in_use, and mod_active is set again after the loop if that worked.
          mod_active[i] = 0;
          first_pass = false;
          get_infos(info);
          // Ends this pass. All lines are drawn again from module 0, because the takeover may have
          // changed the records already shown.
          restart = true;
          continue;
        }
      }
      char line[256];
      int color = kBlack;
      bool operable = true;
      module_line(i, info[i], line, sizeof line, &color, &operable);
      box_operable[i] = operable;
      if (test_panel > 0) {
        SetCtrlVal(test_panel, kLineCtrl[i], line);
        SetCtrlAttribute(test_panel, kLineCtrl[i], ATTR_TEXT_COLOR, color);
        SetCtrlVal(test_panel, kUseCtrl[i], i == act_mod ? 1 : 0);
      }
      set_dimmed(kUseCtrl[i], !operable);
    }
    if (!restart) break;
    first_pass = false;
  }
  // From here mod_active, trv_data and trv_priv_data all refer to the module under test.
  if (act_mod >= 0) {
    mod_active[act_mod] = 1;
    trv_data = &trv[act_mod];
    trv_priv_data = &trv_priv[act_mod];
  }
  set_title(true);
  if (test_panel > 0) {
    SetCtrlVal(test_panel, TEST_REPEAT, repeat);
    SetCtrlVal(test_panel, TEST_BREAK, static_cast<int>(break_on_error));
  }
  set_dimmed(TEST_PAUSE, true);
  set_dimmed(TEST_STOP, true);
  show_count();
  // Text meant for the message box must therefore be set after this function has run, as
  // manage_test_panel does with the driver error.
  message.clear();
  read_part_flags();
}

int manage_test_panel() {
  SetSleepPolicy(VAL_SLEEP_MORE);
  const std::string uir = shipped_dir.empty() ? std::string("test_pl.uir") : shipped_dir + "/test_pl.uir";
  test_panel = LoadPanel(0, uir.c_str(), TEST);
  if (test_panel < 0) {
    std::fprintf(stderr, "trv_test: %s\n", GetUILastErrorText());
    // LoadPanel returned a negative value; 0 puts the handle back to "no panel" for the helpers.
    test_panel = 0;
    return -1;
  }
  test_count = 0;
  // Without the -qv option the list entry at index 1 is removed. This must happen before
  // initialize_test_panel reads the chosen part.
  if (!test_speed) DeleteListItem(test_panel, TEST_PART, 1, 1);
  initialize_test_panel();
  // A driver that did not start (no settings file, say) is named in the
  // message box: the module lines alone would only say "Not found".
  if (init_result < 0) {
    char text[256] = "";
    TRV_get_error_string(init_result, text, static_cast<int16_t>(sizeof text));
    message = "\n  Driver start failed - " + std::string(text) + " - " + config_path;
    disp_mes();
    message.clear();
  }
  set_state(kStInitial);
  test_exit = 0;
  if (DisplayPanel(test_panel) < 0) {
    DiscardPanel(test_panel);
    test_panel = 0;
    return -1;
  }
  // Returns only after QuitUserInterface, which the Exit button and the signal handler call.
  RunUserInterface();
  DiscardPanel(test_panel);
  test_panel = 0;
  return 0;
}

void release_test_module() {
  // Does nothing without a selected module, in simulation or without an I/O base, so the several
  // exit paths can call it without checking first.
  if (act_mod < 0 || act_mod >= kTrvMaxModules) return;
  if (hardware && trv_priv[act_mod].io_base != 0) trv_release_in_use(act_mod);
}

// ---- State machine ---------------------------------------------------------------------------

int check_status() { return test_status; }

// Requests a state change and returns 1 if it was accepted, 0 if not. A request for kStRunning
// also runs one test part before returning, so the call can take long.
int set_status(int new_state) {
  if (new_state >= kStIdle) {
    // Values above kStIdle are accepted but change nothing.
    if (new_state == kStIdle) set_state(kStIdle);
    return 1;
  }
  if (new_state == kStStopped || new_state == kStPaused) {
    SetSleepPolicy(VAL_SLEEP_MORE);
    set_state(new_state);
    return 1;
  }
  if (new_state != kStRunning) return 0;
  switch (test_status) {
    case kStStopped:
    case kStInitial:
      reset_resume_point();
      break;
    case kStRunning:
      // Running to Running is the timer's step to the next part or cycle: the patterns start over
      // while the other counters are kept.
      pat_count = 0;
      break;
    case kStPaused:
    // A paused test keeps all its counters and goes on where it left off. After Idle they are
    // already zero, because TimerCallback reset them.
    case kStIdle:
      break;
    default:
      return 0;
  }
  set_state(kStRunning);
  test_exit = 0;
  // A disabled part is passed over and counts as done. With only part 1 enabled, Start skips part
  // 0 and sets next_cycle, and a later timer tick runs part 1.
  if (act_part >= 0 && act_part < 2 && test_part[act_part].enabled) {
    SetSleepPolicy(VAL_SLEEP_LITTLE);
    if (execute_test_part(static_cast<int16_t>(act_part)) < 0) {
      // A pause or stop pressed while the part ran keeps the state asked for.
      if (!test_exit) set_state(kStError);
      // The part asks with t_end for the cycle to be counted even though it ended with an error.
      if (t_end) {
        test_count++;
        show_count();
        t_end = 0;
      }
      return 1;
    }
  }
  // Leaves act_part and next_cycle alone, so that Continue returns to the interrupted part.
  if (test_exit) return 1;
  // The next part is not called from here but left to the timer, which lets the user interface
  // handle events between parts.
  if (act_part + 1 != 2) {
    act_part++;
    next_cycle = 1;
  } else {
    // Both parts are through, so one cycle is counted. It starts again with part 0 only if repeat
    // is set.
    act_part = 0;
    test_count++;
    show_count();
    if (!repeat) {
      set_state(kStStopped);
      SetSleepPolicy(VAL_SLEEP_MORE);
    } else {
      next_cycle = 1;
    }
  }
  return 1;
}

// ---- Callbacks -------------------------------------------------------------------------------

int TestControlCallback(int panel, int control, int event, void*, int, int) {
  if (event != EVENT_COMMIT) return 0;
  if (control >= TEST_USE0 && control <= TEST_USE3) {
    // Relies on the four TEST_USE constants being consecutive.
    const int i = control - TEST_USE0;
    int on = 0;
    GetCtrlVal(panel, control, &on);
    // The box of the module under test cannot be cleared by hand; a different module has to be
    // chosen instead.
    if (i == act_mod) {
      SetCtrlVal(panel, control, 1);
      return 0;
    }
    if (!on) return 0;
    const int prev = act_mod;
    if (prev >= 0) {
      mod_active[prev] = 0;
      // Must run while act_mod still names the previous module, since that is the one it releases.
      release_test_module();
    }
    mod_active[i] = 1;
    // If the user declines or the driver refuses, the new box is cleared and the previous module
    // is taken back.
    if (!take_module(i)) {
      mod_active[i] = 0;
      SetCtrlVal(panel, control, 0);
      if (prev >= 0) {
        mod_active[prev] = 1;
        take_module(prev);
      }
    } else if (prev >= 0) {
      SetCtrlVal(panel, kUseCtrl[prev], 0);
      act_mod = static_cast<int16_t>(i);
    }
    // Finds act_mod again from the driver's records and redraws all boxes, whether the change
    // worked or not.
    initialize_test_panel();
    set_title(false);
    reset_resume_point();
    return 0;
  }
  switch (control) {
    case TEST_PART:
      read_part_flags();
      break;
    case TEST_REPEAT:
      GetCtrlVal(panel, control, &repeat);
      break;
    case TEST_BREAK:
      GetCtrlVal(panel, control, &break_on_error);
      break;
    case TEST_START:
      // The buttons are set before set_status, because that call runs the first part and returns
      // only afterwards. Pause and Stop must be operable by then.
      set_dimmed(TEST_START, true);
      set_dimmed(TEST_PAUSE, false);
      set_dimmed(TEST_STOP, false);
      set_module_boxes_dimmed(true);
      SetCtrlAttribute(panel, TEST_START, ATTR_LABEL_TEXT, "Continue (F1)");
      show_count();
      set_status(kStRunning);
      break;
    default:
      break;
  }
  return 0;
}

int PauseCallback(int, int, int event, void*, int, int) {
  if (event != EVENT_COMMIT) return 0;
  // Set before the state change, so that set_status sees it when the running part returns and does
  // not put an error state over the pause.
  test_exit = 1;
  set_status(kStPaused);
  return 0;
}

int StopCallback(int, int, int event, void*, int, int) {
  if (event != EVENT_COMMIT) return 0;
  test_exit = 1;
  set_status(kStStopped);
  return 0;
}

int ExitCallback(int, int, int event, void*, int, int) {
  if (event != EVENT_COMMIT) return 0;
  test_exit = 1;
  release_test_module();
  QuitUserInterface(0);
  return 0;
}

int TimerCallback(int panel, int, int event, void*, int, int) {
  if (event != EVENT_TIMER_TICK) return 1;
  // Preset to 1, so a query that writes nothing counts as already handled.
  int dimmed = 1;
  switch (test_status) {
    case kStStopped:
      GetCtrlAttribute(panel, TEST_STOP, ATTR_DIMMED, &dimmed);
      // Stop is dimmed once this branch has done its work, so the clean-up happens once per stop
      // and not on each tick.
      if (dimmed) break;
      set_dimmed(TEST_START, false);
      SetCtrlAttribute(panel, TEST_START, ATTR_LABEL_TEXT, "Start (F1)");
      set_dimmed(TEST_PAUSE, true);
      set_dimmed(TEST_STOP, true);
      set_module_boxes_dimmed(false);
      // Must come before reset_resume_point, which clears was_err.
      if (was_err) SetCtrlVal(panel, TEST_MESSAGES, "\n");
      reset_resume_point();
      // Moves on to Idle, which also shows "Stopped" on the panel.
      set_status(kStIdle);
      break;
    case kStRunning:
      if (!test_part_finished) break;
      set_dimmed(TEST_START, true);
      set_dimmed(TEST_PAUSE, false);
      set_dimmed(TEST_STOP, false);
      set_module_boxes_dimmed(true);
      show_count();
      if (next_cycle) {
        // Cleared before the call, because set_status may set it again for the part after this
        // one.
        next_cycle = 0;
        set_status(kStRunning);
      }
      break;
    case kStPaused:
      GetCtrlAttribute(panel, TEST_PAUSE, ATTR_DIMMED, &dimmed);
      // Pause is dimmed below, so later ticks end here and do not pull the focus back to the Start
      // button.
      if (dimmed) break;
      set_dimmed(TEST_START, false);
      SetCtrlAttribute(panel, TEST_START, ATTR_LABEL_TEXT, "Continue (F1)");
      set_dimmed(TEST_PAUSE, true);
      set_dimmed(TEST_STOP, false);
      SetActiveCtrl(panel, TEST_START);
      SetCtrlVal(panel, TEST_STATE, "Paused");
      break;
    case kStError:
      disp_mes();
      // After an error the test waits like a paused one; the next tick sets the buttons, and
      // Continue repeats the failed part.
      set_status(kStPaused);
      break;
    default:
      break;
  }
  return 1;
}

void register_test_callbacks() {
  static const UiCallbackEntry kCallbacks[] = {
      {"TestControlCallback", TestControlCallback, nullptr, nullptr},
      {"TimerCallback", TimerCallback, nullptr, nullptr},
      {"PauseCallback", PauseCallback, nullptr, nullptr},
      {"StopCallback", StopCallback, nullptr, nullptr},
      {"ExitCallback", ExitCallback, nullptr, nullptr},
  };
  RegisterCallbacks(kCallbacks, sizeof kCallbacks / sizeof kCallbacks[0]);
}

// ---- Program ---------------------------------------------------------------------------------

int trv_test_main(int argc, char** argv) {
  if (InitUserInterface(argc, argv) < 0) return 1;
  // The callbacks are registered by name, which has to happen before manage_test_panel loads the
  // panel.
  register_test_callbacks();
  next_cycle = 0;
  repeat = 0;
  break_on_error = 1;
  test_exit = 0;
  sim_flag = 0;
  test_speed = 0;
  test_part_finished = 1;
  char dir[4096];
  if (GetProjectDir(dir, sizeof dir) < 0) {
    std::printf("Unable to obtain project path\n");
    return -1;
  }
  shipped_dir = test_program_dir(dir);
  parse_test_command_line(argc, argv, shipped_dir);
  // SIGINT and SIGTERM end the program as the Exit button does, so the
  // module's in-use bit is cleared. A signal during the start is served by
  // the first poll of the panel.
  SetSignalCallback([](int) {
    test_exit = 1;
    release_test_module();
    QuitUserInterface(0);
  });
  // Starts the driver without the memory test. The result is not used here, since a failed start
  // is reported on the panel through init_result.
  test_hardware(0, 1);
  current_mode = TRV_get_mode();
  // Worked out again because test_hardware can return before it sets hardware.
  hardware = current_mode == 0 ? 1 : 0;
  manage_test_panel();
  SetSignalCallback(nullptr);
  // Also covers a panel that failed to open, where no Exit callback ran. It must come before the
  // driver is cleaned up.
  release_test_module();
  trv_cleanup();
  return 0;
}

}  // namespace qv
