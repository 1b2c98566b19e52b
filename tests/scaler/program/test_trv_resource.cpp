// The scaler program's panel resource, trv_meas.uir: every panel the program
// loads is there under its resource number, the controls and menu items the
// program addresses have their numbers, kinds and callbacks, the controls a
// panel's own event loop dispatches carry no callback (their commits must
// reach GetUserEvent), and every panel loads in the headless view with
// nothing overlapping.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/rt/headless/headless.h"
#include "platform/rt/ui/rt_ui.h"
#include "platform/rt/ui/ui_model.h"
#include "platform/rt/ui/ui_resource.h"
#include "support/test_env.h"
#include "trv_resource_support.h"

namespace qv {
namespace {

using trvres::FindControl;
using trvres::FindPanel;

// Each test gets a freshly parsed copy of the resource in `file`, so a test can't see what another
// one did to it. Most tests read that copy alone and never touch the UI model.
// EveryPanelLoadsWithNothingOverlapping instead loads panels through the library from the same
// path, and takes numbers, kinds and visibility from `file` while it measures the loaded panels.
class TrvResource : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so the tests can take a completed read
  // for granted. The reader's own text in `error` is printed with the failure, and googletest
  // still calls TearDown afterwards.
  void SetUp() override {
    std::string error;
    ASSERT_EQ(ReadUirFile(trvres::UirPath(), &file, &error), 0) << error;
  }
  // The panels and the stand-in callbacks go, whatever a test left.
  void TearDown() override { UiResetModel(); }
  // The parsed resource: its panels with their controls, its menu bars, its named constants and
  // its callback names. FindItem hands out pointers into a bar held here, so the menus must not be
  // changed while such a pointer is in use.
  UirFile file;
};

// Panel name -> resource number, as the program loads them.
const std::map<std::string, int> kPanels = {
    {"ADJUST", 1}, {"BLOCK", 2},  {"CONF", 3},   {"CONV", 4},   {"CTEST", 5},  {"DEFINE", 6},
    {"DEVICE", 7}, {"DIS2D", 8},  {"EXIT", 9},   {"DPAR", 10},  {"INFO", 12},  {"LOAD", 13},
    {"MAIN", 14},  {"MODSEL", 15}, {"OPT", 16},  {"OVER", 17},  {"PRINT", 18}, {"PROC", 19},
    {"SAVE", 20},  {"SLEEP", 21}, {"STEP", 22},  {"SWARN", 23}, {"TRPARA", 24}, {"ADJDONE", 25},
};

// The lookup runs from the table to the resource. A panel that is missing or has another number
// fails, while one that the resource has beyond the table goes unnoticed here. The numbers have a
// gap: 11 is not used by the table.
TEST_F(TrvResource, EveryPanelIsThereUnderItsResourceNumber) {
  for (const auto& [name, res] : kPanels) {
    // The panel is found by name and only then compared by number, so a renumbered panel is
    // reported as a wrong number and not as missing. The assertion that follows must be fatal
    // because the pointer is dereferenced right after it.
    const UirPanel* p = FindPanel(file, name);
    ASSERT_NE(p, nullptr) << "panel " << name << " is missing";
    EXPECT_EQ(p->panel.resource_id, res) << name;
  }
  // Exactly one bar is expected, and the check is fatal because the next two lines index element
  // 0.
  ASSERT_EQ(file.menu_bars.size(), 1u);
  EXPECT_EQ(file.menu_bars[0].bar.constant, "MEASBAR");
  EXPECT_EQ(file.menu_bars[0].bar.resource_id, 1);
}

// Constant names must be unique over the whole resource, since they share one list, but control
// numbers only within their panel. MAIN and CONF can both have a control 2, because the constants
// that stand for them start with different panel names.
TEST_F(TrvResource, NumbersAreUniquePerPanelAndNamesAreIdentifiers) {
  // Accepts a letter or underscore followed by letters, digits or underscores. The empty test
  // comes first so that s[0] is looked at only when there is a character. The casts matter because
  // the cctype functions are undefined for negative values, which a plain char can hold.
  auto identifier = [](const std::string& s) {
    return !s.empty() && (std::isalpha(static_cast<unsigned char>(s[0])) || s[0] == '_') &&
           std::all_of(s.begin(), s.end(),
                       [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; });
  };
  std::set<std::string> constants;
  for (const auto& [name, value] : file.constants) {
    EXPECT_TRUE(identifier(name)) << name;
    // insert() reports false in `second` when the name is already in the set, so a repeated name
    // is caught at its second appearance and printed.
    EXPECT_TRUE(constants.insert(name).second) << name << " twice";
    EXPECT_GT(value, 0) << name;
  }
  for (const UirPanel& p : file.panels) {
    // A new set for each panel keeps the uniqueness check within that panel. Moved out of the
    // loop, it would reject the second panel that has a control 2.
    std::set<int> numbers;
    for (const UirControl& c : p.controls) {
      EXPECT_TRUE(numbers.insert(c.ctrl.id).second) << p.panel.constant << " control " << c.ctrl.id;
      // rfind with start position 0 can match only at the beginning, so this is a prefix test. A
      // control of MAIN has to begin with "MAIN_"; a name such as "XMAIN_A" yields npos and fails.
      EXPECT_EQ(c.ctrl.constant.rfind(p.panel.constant + "_", 0), 0u) << c.ctrl.constant;
    }
  }
  for (const auto& [name, kind] : file.callbacks) EXPECT_TRUE(identifier(name)) << name;
}

// One expected control. The panel is given by its constant's name and the control by its number
// within that panel, as FindPanel and FindControl take them. `callback` must point to a string
// even where no callback is bound, because it is compared as text and a null pointer could not be.
struct ControlSpec {
  const char* panel;
  int number;
  int kind;
  const char* callback;  // "" for none
};

// The controls the program addresses by number, with the kind its code
// relies on and the callback bound to it.
const ControlSpec kControls[] = {
    // information panel and its module list
    {"INFO", 6, CTRL_COMMAND_BUTTON, ""}, {"INFO", 7, CTRL_COMMAND_BUTTON, ""},
    {"INFO", 8, CTRL_STRING, ""}, {"INFO", 9, CTRL_RING, ""}, {"INFO", 10, CTRL_COMMAND_BUTTON, ""},
    {"INFO", 14, CTRL_TEXT_MSG, ""}, {"INFO", 16, CTRL_TEXT_MSG, ""}, {"INFO", 22, CTRL_TEXT_MSG, ""},
    {"MODSEL", 2, CTRL_CHECK_BOX, ""}, {"MODSEL", 3, CTRL_CHECK_BOX, ""}, {"MODSEL", 4, CTRL_CHECK_BOX, ""},
    {"MODSEL", 5, CTRL_CHECK_BOX, ""}, {"MODSEL", 8, CTRL_TEXT_MSG, ""}, {"MODSEL", 7, CTRL_TEXT_MSG, ""},
    {"MODSEL", 6, CTRL_TEXT_MSG, ""}, {"MODSEL", 9, CTRL_TEXT_MSG, ""},
    // main window
    {"MAIN", 2, CTRL_GRAPH, "RepCallback"}, {"MAIN", 3, CTRL_RING, ""}, {"MAIN", 4, CTRL_BINARY_SWITCH, ""},
    {"MAIN", 5, CTRL_RING, ""}, {"MAIN", 6, CTRL_NUMERIC, ""}, {"MAIN", 7, CTRL_NUMERIC, ""},
    {"MAIN", 8, CTRL_NUMERIC, ""}, {"MAIN", 9, CTRL_NUMERIC, ""}, {"MAIN", 10, CTRL_NUMERIC, ""},
    {"MAIN", 11, CTRL_NUMERIC, ""}, {"MAIN", 12, CTRL_NUMERIC, ""}, {"MAIN", 13, CTRL_NUMERIC, ""},
    {"MAIN", 14, CTRL_CHECK_BOX, ""}, {"MAIN", 15, CTRL_NUMERIC, ""}, {"MAIN", 16, CTRL_RING, ""},
    {"MAIN", 17, CTRL_NUMERIC, "PointCallback"}, {"MAIN", 18, CTRL_NUMERIC, "ColTimeCallback"},
    {"MAIN", 19, CTRL_NUMERIC, "StepCallback"}, {"MAIN", 20, CTRL_CHECK_BOX, "AccumCallback"},
    {"MAIN", 21, CTRL_CHECK_BOX, "RepeatCallback"}, {"MAIN", 22, CTRL_NUMERIC, "RTimeCallback"},
    {"MAIN", 23, CTRL_NUMERIC, "AllTimeCallback"}, {"MAIN", 24, CTRL_COMMAND_BUTTON, "InitDevActCallback"},
    {"MAIN", 25, CTRL_COMMAND_BUTTON, "InitConfCallback"}, {"MAIN", 26, CTRL_LED, ""},
    {"MAIN", 27, CTRL_LED, ""}, {"MAIN", 28, CTRL_LED, ""}, {"MAIN", 29, CTRL_LED, ""},
    {"MAIN", 30, CTRL_LED, ""}, {"MAIN", 31, CTRL_LED, ""}, {"MAIN", 32, CTRL_LED, ""},
    {"MAIN", 33, CTRL_LED, ""}, {"MAIN", 34, CTRL_NUMERIC, ""}, {"MAIN", 35, CTRL_NUMERIC, ""},
    {"MAIN", 36, CTRL_TEXT_BOX, "DummyCallback"}, {"MAIN", 45, CTRL_TEXT_MSG, ""},
    {"MAIN", 55, CTRL_DECORATION, ""}, {"MAIN", 56, CTRL_TEXT_MSG, ""},
    // exit dialog, Start confirmation, counter test, overwrite question
    {"EXIT", 2, CTRL_COMMAND_BUTTON, ""}, {"EXIT", 3, CTRL_COMMAND_BUTTON, ""}, {"EXIT", 4, CTRL_CHECK_BOX, ""},
    {"SWARN", 2, CTRL_COMMAND_BUTTON, ""}, {"SWARN", 3, CTRL_COMMAND_BUTTON, ""}, {"SWARN", 4, CTRL_TEXT_MSG, ""},
    {"SWARN", 5, CTRL_TEXT_MSG, ""}, {"SWARN", 6, CTRL_TEXT_MSG, ""}, {"SWARN", 9, CTRL_STRING, ""},
    {"SWARN", 10, CTRL_STRING, ""}, {"SWARN", 11, CTRL_TEXT_MSG, ""},
    {"CTEST", 2, CTRL_COMMAND_BUTTON, ""}, {"CTEST", 3, CTRL_COMMAND_BUTTON, ""}, {"CTEST", 4, CTRL_TEXT_BOX, ""},
    {"OVER", 2, CTRL_COMMAND_BUTTON, ""}, {"OVER", 3, CTRL_COMMAND_BUTTON, ""}, {"OVER", 4, CTRL_TEXT_MSG, ""},
    // configuration panel
    {"CONF", 2, CTRL_RING, ""}, {"CONF", 3, CTRL_NUMERIC, "PointCallback"},
    {"CONF", 4, CTRL_NUMERIC, "ColTimeCallback"}, {"CONF", 5, CTRL_CHECK_BOX, "AccumCallback"},
    {"CONF", 6, CTRL_NUMERIC, "StepCallback"}, {"CONF", 7, CTRL_NUMERIC, "AllTimeCallback"},
    {"CONF", 8, CTRL_NUMERIC, "ConfControlCallback"}, {"CONF", 9, CTRL_NUMERIC, "ConfControlCallback"},
    {"CONF", 10, CTRL_CHECK_BOX, "ConfControlCallback"}, {"CONF", 11, CTRL_STRING, "ConfControlCallback"},
    {"CONF", 12, CTRL_COMMAND_BUTTON, "ConfControlCallback"}, {"CONF", 13, CTRL_CHECK_BOX, "RepeatCallback"},
    {"CONF", 14, CTRL_NUMERIC, "RTimeCallback"}, {"CONF", 15, CTRL_RING, "ConfControlCallback"},
    {"CONF", 16, CTRL_NUMERIC, "ConfControlCallback"}, {"CONF", 17, CTRL_COMMAND_BUTTON, "ConfControlCallback"},
    {"CONF", 23, CTRL_TEXT_MSG, ""}, {"CONF", 24, CTRL_DECORATION, ""}, {"CONF", 27, CTRL_TEXT_MSG, ""},
    {"CONF", 29, CTRL_TEXT_MSG, ""},
    // sleep and option panels
    {"SLEEP", 3, CTRL_COMMAND_BUTTON, "SleepControlCallback"}, {"SLEEP", 4, CTRL_RING, "SleepControlCallback"},
    {"SLEEP", 5, CTRL_RING, "SleepControlCallback"}, {"OPT", 2, CTRL_STRING, ""},
    {"OPT", 3, CTRL_COMMAND_BUTTON, "OptionCallback"}, {"OPT", 4, CTRL_COMMAND_BUTTON, "OptionCallback"},
    // trace parameters: switch, colour, channel, curve and module-ring template of traces 1 and 8
    {"TRPARA", 2, CTRL_CHECK_BOX, "TparCtrlCallback"}, {"TRPARA", 19, CTRL_NUMERIC, "TparCtrlCallback"},
    {"TRPARA", 10, CTRL_RING, "TparCtrlCallback"}, {"TRPARA", 20, CTRL_NUMERIC, "TparCtrlCallback"},
    {"TRPARA", 18, CTRL_RING, "TparCtrlCallback"}, {"TRPARA", 39, CTRL_CHECK_BOX, "TparCtrlCallback"},
    {"TRPARA", 40, CTRL_NUMERIC, "TparCtrlCallback"}, {"TRPARA", 3, CTRL_RING, "TparCtrlCallback"},
    {"TRPARA", 41, CTRL_NUMERIC, "TparCtrlCallback"}, {"TRPARA", 11, CTRL_RING, "TparCtrlCallback"},
    {"TRPARA", 42, CTRL_COMMAND_BUTTON, "TparCtrlCallback"}, {"TRPARA", 43, CTRL_COMMAND_BUTTON, "TparCtrlCallback"},
    // block information, load and save panels
    {"BLOCK", 2, CTRL_TEXT_MSG, ""}, {"BLOCK", 3, CTRL_STRING, ""}, {"BLOCK", 4, CTRL_NUMERIC, ""},
    {"BLOCK", 5, CTRL_NUMERIC, ""}, {"BLOCK", 6, CTRL_TEXT_BOX, ""}, {"BLOCK", 7, CTRL_TOGGLE_BUTTON, ""},
    {"BLOCK", 8, CTRL_COMMAND_BUTTON, ""}, {"BLOCK", 9, CTRL_COMMAND_BUTTON, ""},
    {"BLOCK", 10, CTRL_LIST_BOX, "SelCallback"}, {"BLOCK", 11, CTRL_TEXT_MSG, ""},
    {"LOAD", 2, CTRL_BINARY_SWITCH, ""}, {"LOAD", 3, CTRL_STRING, ""}, {"LOAD", 4, CTRL_COMMAND_BUTTON, ""},
    {"LOAD", 5, CTRL_TEXT_BOX, ""}, {"LOAD", 6, CTRL_COMMAND_BUTTON, ""}, {"LOAD", 7, CTRL_COMMAND_BUTTON, ""},
    {"LOAD", 8, CTRL_RING, ""}, {"LOAD", 9, CTRL_LIST_BOX, ""}, {"LOAD", 10, CTRL_LIST_BOX, ""},
    {"LOAD", 11, CTRL_LIST_BOX, ""}, {"LOAD", 12, CTRL_NUMERIC, ""}, {"LOAD", 13, CTRL_NUMERIC, ""},
    {"LOAD", 14, CTRL_COMMAND_BUTTON, ""}, {"LOAD", 15, CTRL_COMMAND_BUTTON, ""},
    {"LOAD", 16, CTRL_COMMAND_BUTTON, ""}, {"LOAD", 18, CTRL_RING, ""}, {"LOAD", 21, CTRL_TEXT_MSG, ""},
    {"LOAD", 22, CTRL_TEXT_MSG, ""}, {"LOAD", 23, CTRL_TEXT_MSG, ""},
    {"SAVE", 2, CTRL_BINARY_SWITCH, ""}, {"SAVE", 3, CTRL_STRING, ""}, {"SAVE", 4, CTRL_COMMAND_BUTTON, ""},
    {"SAVE", 5, CTRL_RING, ""}, {"SAVE", 6, CTRL_TEXT_BOX, ""}, {"SAVE", 7, CTRL_COMMAND_BUTTON, ""},
    {"SAVE", 8, CTRL_COMMAND_BUTTON, ""}, {"SAVE", 9, CTRL_STRING, ""}, {"SAVE", 10, CTRL_STRING, ""},
    {"SAVE", 11, CTRL_STRING, ""}, {"SAVE", 12, CTRL_TEXT_BOX, ""}, {"SAVE", 13, CTRL_LIST_BOX, ""},
    {"SAVE", 14, CTRL_NUMERIC, ""}, {"SAVE", 15, CTRL_COMMAND_BUTTON, ""}, {"SAVE", 16, CTRL_COMMAND_BUTTON, ""},
    {"SAVE", 17, CTRL_COMMAND_BUTTON, ""}, {"SAVE", 18, CTRL_RING, ""}, {"SAVE", 19, CTRL_DECORATION, ""},
    {"SAVE", 20, CTRL_TEXT_MSG, ""}, {"SAVE", 21, CTRL_TEXT_MSG, ""},
    // ASCII converter
    {"CONV", 2, CTRL_COMMAND_BUTTON, "ControlCallback"}, {"CONV", 3, CTRL_STRING, "ControlCallback"},
    {"CONV", 4, CTRL_TEXT_BOX, "ControlCallback"}, {"CONV", 5, CTRL_STRING, "ControlCallback"},
    {"CONV", 6, CTRL_COMMAND_BUTTON, "ControlCallback"}, {"CONV", 7, CTRL_NUMERIC, "ControlCallback"},
    {"CONV", 8, CTRL_COMMAND_BUTTON, "ControlCallback"}, {"CONV", 9, CTRL_COMMAND_BUTTON, "ControlCallback"},
    {"CONV", 10, CTRL_LIST_BOX, "ControlCallback"}, {"CONV", 11, CTRL_NUMERIC, "ControlCallback"},
    {"CONV", 12, CTRL_COMMAND_BUTTON, "ControlCallback"}, {"CONV", 13, CTRL_COMMAND_BUTTON, "ControlCallback"},
    {"CONV", 14, CTRL_COMMAND_BUTTON, "ControlCallback"}, {"CONV", 15, CTRL_RING, "ControlCallback"},
    {"CONV", 16, CTRL_RING, "ControlCallback"}, {"CONV", 19, CTRL_LED, "ControlCallback"},
    {"CONV", 20, CTRL_TEXT_MSG, ""},
    // 2D trace window and trace processing
    {"DIS2D", 2, CTRL_GRAPH, "graph"}, {"DIS2D", 3, CTRL_CHECK_BOX, ""}, {"DIS2D", 4, CTRL_NUMERIC, ""},
    {"DIS2D", 5, CTRL_NUMERIC, ""}, {"DIS2D", 6, CTRL_NUMERIC, ""}, {"DIS2D", 7, CTRL_RING, ""},
    {"DIS2D", 8, CTRL_CHECK_BOX, ""}, {"DIS2D", 9, CTRL_NUMERIC, ""}, {"DIS2D", 10, CTRL_NUMERIC, ""},
    {"DIS2D", 11, CTRL_NUMERIC, ""}, {"DIS2D", 12, CTRL_RING, ""}, {"DIS2D", 13, CTRL_NUMERIC, ""},
    {"DIS2D", 14, CTRL_NUMERIC, ""}, {"DIS2D", 15, CTRL_NUMERIC, "DeltaPX"}, {"DIS2D", 16, CTRL_NUMERIC, ""},
    {"DIS2D", 17, CTRL_COMMAND_BUTTON, ""}, {"DIS2D", 18, CTRL_COMMAND_BUTTON, ""},
    {"DIS2D", 19, CTRL_COMMAND_BUTTON, ""}, {"DIS2D", 20, CTRL_COMMAND_BUTTON, ""},
    {"PROC", 2, CTRL_RING, "Proc2DControlCallback"}, {"PROC", 3, CTRL_NUMERIC, "Proc2DControlCallback"},
    {"PROC", 4, CTRL_BINARY_SWITCH, "Proc2DControlCallback"}, {"PROC", 5, CTRL_RING, "Proc2DControlCallback"},
    {"PROC", 6, CTRL_CHECK_BOX, "Proc2DControlCallback"}, {"PROC", 7, CTRL_RING, "Proc2DControlCallback"},
    {"PROC", 8, CTRL_NUMERIC, "Proc2DControlCallback"}, {"PROC", 9, CTRL_NUMERIC, "Proc2DControlCallback"},
    {"PROC", 10, CTRL_RING, "Proc2DControlCallback"}, {"PROC", 11, CTRL_NUMERIC, "Proc2DControlCallback"},
    {"PROC", 12, CTRL_BINARY_SWITCH, "Proc2DControlCallback"}, {"PROC", 13, CTRL_NUMERIC, "Proc2DControlCallback"},
    {"PROC", 14, CTRL_NUMERIC, "Proc2DControlCallback"}, {"PROC", 15, CTRL_RING, "Proc2DControlCallback"},
    {"PROC", 16, CTRL_RING, "Proc2DControlCallback"}, {"PROC", 17, CTRL_NUMERIC, "Proc2DControlCallback"},
    {"PROC", 18, CTRL_RING, "Proc2DControlCallback"}, {"PROC", 19, CTRL_BINARY_SWITCH, "Proc2DControlCallback"},
    {"PROC", 20, CTRL_COMMAND_BUTTON, "Proc2DControlCallback"},
    {"PROC", 21, CTRL_COMMAND_BUTTON, "Proc2DControlCallback"},
    {"PROC", 22, CTRL_COMMAND_BUTTON, "Proc2DControlCallback"}, {"PROC", 23, CTRL_TEXT_MSG, ""},
    // stepping devices
    {"DEVICE", 2, CTRL_CHECK_BOX, "DevControlCallback"}, {"DEVICE", 3, CTRL_STRING, "DevControlCallback"},
    {"DEVICE", 4, CTRL_COMMAND_BUTTON, "DevControlCallback"}, {"DEVICE", 5, CTRL_CHECK_BOX, "DevControlCallback"},
    {"DEVICE", 6, CTRL_CHECK_BOX, "DevControlCallback"}, {"DEVICE", 7, CTRL_NUMERIC, "DevControlCallback"},
    {"DEVICE", 8, CTRL_NUMERIC, "DevControlCallback"}, {"DEVICE", 9, CTRL_NUMERIC, "DevControlCallback"},
    {"DEVICE", 10, CTRL_NUMERIC, "DevControlCallback"}, {"DEVICE", 11, CTRL_NUMERIC, ""},
    {"DEVICE", 12, CTRL_NUMERIC, ""}, {"DEVICE", 13, CTRL_NUMERIC, "DevControlCallback"},
    {"DEVICE", 14, CTRL_NUMERIC, "DevControlCallback"}, {"DEVICE", 15, CTRL_RING, "DevControlCallback"},
    {"DEVICE", 16, CTRL_COMMAND_BUTTON, "InitDefineCallback"},
    {"DEVICE", 17, CTRL_COMMAND_BUTTON, "DevControlCallback"},
    {"DEVICE", 18, CTRL_COMMAND_BUTTON, "InitDevActCallback"}, {"DEVICE", 20, CTRL_TEXT_MSG, ""},
    {"DEVICE", 21, CTRL_TEXT_MSG, ""},
    {"STEP", 2, CTRL_RING, "DevActCtrlCallback"}, {"STEP", 3, CTRL_RING, "DevActCtrlCallback"},
    {"STEP", 4, CTRL_COMMAND_BUTTON, "DevActCtrlCallback"}, {"STEP", 5, CTRL_COMMAND_BUTTON, "DevActCtrlCallback"},
    {"STEP", 6, CTRL_NUMERIC, "DevActCtrlCallback"}, {"STEP", 7, CTRL_NUMERIC, "DevActCtrlCallback"},
    {"STEP", 8, CTRL_TEXT_MSG, ""}, {"STEP", 9, CTRL_TEXT_MSG, ""},
    {"DEFINE", 14, CTRL_COMMAND_BUTTON, "DefCtrlCallback"}, {"DEFINE", 22, CTRL_TEXT_MSG, ""},
    {"DEFINE", 25, CTRL_TEXT_MSG, ""}, {"DEFINE", 26, CTRL_TEXT_MSG, ""}, {"DEFINE", 27, CTRL_TEXT_MSG, ""},
    // display parameters
    {"DPAR", 2, CTRL_RING, "DparCtrlCallback"}, {"DPAR", 3, CTRL_NUMERIC, "DparCtrlCallback"},
    {"DPAR", 4, CTRL_NUMERIC, "DparCtrlCallback"}, {"DPAR", 5, CTRL_NUMERIC, "DparCtrlCallback"},
    {"DPAR", 6, CTRL_NUMERIC, "DparCtrlCallback"}, {"DPAR", 7, CTRL_RING, "DparCtrlCallback"},
    {"DPAR", 8, CTRL_RING, "DparCtrlCallback"}, {"DPAR", 9, CTRL_NUMERIC, "DparCtrlCallback"},
    {"DPAR", 10, CTRL_CHECK_BOX, "DparCtrlCallback"}, {"DPAR", 11, CTRL_NUMERIC, "DparCtrlCallback"},
    {"DPAR", 12, CTRL_COMMAND_BUTTON, "DparCtrlCallback"},
    // print panel
    {"PRINT", 2, CTRL_RING, ""}, {"PRINT", 3, CTRL_CHECK_BOX, ""}, {"PRINT", 4, CTRL_STRING, ""},
    {"PRINT", 5, CTRL_RING, ""}, {"PRINT", 6, CTRL_RING, ""}, {"PRINT", 7, CTRL_NUMERIC, ""},
    {"PRINT", 8, CTRL_NUMERIC, ""}, {"PRINT", 9, CTRL_CHECK_BOX, ""}, {"PRINT", 10, CTRL_CHECK_BOX, ""},
    {"PRINT", 11, CTRL_CHECK_BOX, ""}, {"PRINT", 12, CTRL_COMMAND_BUTTON, ""}, {"PRINT", 13, CTRL_COMMAND_BUTTON, ""},
    // module adjust
    {"ADJUST", 2, CTRL_RING, "AdjustCallback"}, {"ADJUST", 3, CTRL_STRING, "AdjustCallback"},
    {"ADJUST", 4, CTRL_STRING, "AdjustCallback"}, {"ADJUST", 5, CTRL_STRING, "AdjustCallback"},
    {"ADJUST", 6, CTRL_NUMERIC, "AdjustCallback"}, {"ADJUST", 7, CTRL_NUMERIC, "AdjustCallback"},
    {"ADJUST", 8, CTRL_NUMERIC, "AdjustCallback"}, {"ADJUST", 9, CTRL_NUMERIC, "AdjustCallback"},
    {"ADJUST", 10, CTRL_NUMERIC, "AdjustCallback"}, {"ADJUST", 11, CTRL_NUMERIC, "AdjustCallback"},
    {"ADJUST", 12, CTRL_NUMERIC, "AdjustCallback"}, {"ADJUST", 13, CTRL_NUMERIC, "AdjustCallback"},
    {"ADJUST", 14, CTRL_NUMERIC, "AdjustCallback"}, {"ADJUST", 15, CTRL_NUMERIC, "AdjustCallback"},
    {"ADJUST", 16, CTRL_NUMERIC, "AdjustCallback"}, {"ADJUST", 17, CTRL_NUMERIC, "AdjustCallback"},
    {"ADJUST", 18, CTRL_COMMAND_BUTTON, "AdjustCallback"}, {"ADJUST", 19, CTRL_COMMAND_BUTTON, "AdjustCallback"},
    {"ADJUST", 20, CTRL_COMMAND_BUTTON, "AdjustCallback"},
};

// The panels' own callbacks.
const std::map<std::string, std::string> kPanelCallbacks = {
    {"MAIN", "PanelCallback"},    {"CONF", "Conf_Callback"},   {"SLEEP", "Sleep_Callback"},
    {"TRPARA", "Tpar_Callback"},  {"CONV", "Conv_Callback"},   {"DIS2D", "Dis2dCallback"},
    {"PROC", "Proc2DCallback"},   {"DEVICE", "Dev_Callback"},  {"DEFINE", "DefCallback"},
    {"STEP", "DevActCallback"},   {"DPAR", "Dpar_Callback"},   {"PRINT", "PrintCallback"},
    {"ADJUST", "Apar_Callback"},
};

// This loop runs over the resource's panels, so it works in both directions: a panel in the table
// must carry exactly the name given, and a panel without an entry must carry none. PRINT, for
// example, needs "PrintCallback", while BLOCK has no entry and is expected to have an empty name.
TEST_F(TrvResource, PanelsCarryTheirCallbacks) {
  for (const UirPanel& p : file.panels) {
    auto it = kPanelCallbacks.find(p.panel.constant);
    EXPECT_EQ(p.panel.callback_name, it == kPanelCallbacks.end() ? "" : it->second) << p.panel.constant;
  }
}

// Goes row by row through kControls. A missing panel or control ends the test, as there is nothing
// left to compare, while a wrong kind or callback is reported and the next row is still checked.
// Controls of the resource that have no row are not reported, so a newly addressed control needs
// its own row to be covered.
TEST_F(TrvResource, ControlsHaveTheirNumbersKindsAndCallbacks) {
  for (const ControlSpec& s : kControls) {
    const UirPanel* p = FindPanel(file, s.panel);
    ASSERT_NE(p, nullptr) << s.panel;
    const UirControl* c = FindControl(*p, s.number);
    ASSERT_NE(c, nullptr) << s.panel << " control " << s.number << " is missing";
    EXPECT_EQ(c->ctrl.kind, s.kind) << c->ctrl.constant;
    EXPECT_EQ(c->ctrl.callback_name, s.callback) << c->ctrl.constant;
  }
}

// Every two-device row of the action panel: rings with the action codes.
TEST_F(TrvResource, ActionRingsHoldTheActionCodes) {
  const UirPanel* p = FindPanel(file, "DEFINE");
  ASSERT_NE(p, nullptr);
  // Controls 2 to 13 of DEFINE are twelve rings that have to be alike. They are checked here and
  // have no rows in kControls, where the panel's entries start at its button, number 14.
  for (int id = 2; id <= 13; ++id) {
    const UirControl* c = FindControl(*p, id);
    ASSERT_NE(c, nullptr) << id;
    EXPECT_EQ(c->ctrl.kind, CTRL_RING);
    EXPECT_EQ(c->ctrl.callback_name, "DefCtrlCallback");
    // The item values are gathered in list order and compared as a whole, so a missing, additional
    // or reordered code fails. The last code is 15 and not 7, which means that an item's position
    // can't stand in for its value. Small whole numbers are exact as doubles, so plain equality is
    // enough.
    std::vector<double> values;
    for (const UiListItem& i : c->ctrl.items) values.push_back(i.num);
    EXPECT_EQ(values, (std::vector<double>{0, 1, 2, 3, 4, 5, 6, 15})) << c->ctrl.constant;
  }
  // The target template of the manual stepping panel: codes 0 to 4 (the
  // program adds the limit switches the motor has).
  const UirControl* target = FindControl(*FindPanel(file, "STEP"), 3);
  // Kind and callback of this ring are checked through its STEP row in kControls; only its items
  // matter here.
  ASSERT_NE(target, nullptr);
  std::vector<double> values;
  for (const UiListItem& i : target->ctrl.items) values.push_back(i.num);
  EXPECT_EQ(values, (std::vector<double>{0, 1, 2, 3, 4}));
}

// The load panel's Load button answers Enter: a handed-over file is loaded
// by the Enter key the panel queues.
TEST_F(TrvResource, LoadButtonAnswersEnter) {
  const UirControl* load = FindControl(*FindPanel(file, "LOAD"), 6);
  ASSERT_NE(load, nullptr);
  // The whole shortcut value is compared, so Enter combined with a modifier key would fail as
  // well.
  EXPECT_EQ(load->ctrl.shortcut, VAL_ENTER_VKEY);
}

// Panels run by a loop of their own that dispatches on the controls' commit
// events: a callback on such a control would keep its commits from the loop.
// Listed with the controls that may carry one.
const std::map<std::string, std::set<int>> kLoopPanels = {
    {"INFO", {}}, {"MODSEL", {}}, {"EXIT", {}}, {"SWARN", {}}, {"CTEST", {}}, {"OVER", {}},
    {"LOAD", {}}, {"SAVE", {}}, {"PRINT", {}}, {"BLOCK", {10}}, {"DIS2D", {2, 15}},
    {"MAIN", {2, 17, 18, 19, 20, 21, 22, 23, 24, 25, 36}},
};

// Looks at every control of the listed panels, including those without a row in kControls, and so
// catches a callback bound to a control that nobody listed. The sets only permit a callback; that
// it is there and has the right name is checked through kControls. Binding one to another control
// of these panels therefore needs a change in both tables.
TEST_F(TrvResource, LoopDispatchedControlsCarryNoCallback) {
  for (const auto& [name, allowed] : kLoopPanels) {
    const UirPanel* p = FindPanel(file, name);
    ASSERT_NE(p, nullptr) << name;
    for (const UirControl& c : p->controls) {
      // For BLOCK only control 10, the list box, passes here, and for INFO no control does, since
      // its set is empty.
      if (allowed.count(c.ctrl.id)) continue;
      EXPECT_EQ(c.ctrl.callback_name, "") << c.ctrl.constant;
    }
  }
}

// Searches the menus of the bar in order and returns the first item with the number, or null.
// Submenus are found too, as they stand in the same list of menus. `owner` is optional and
// receives the menu that holds the item; when nothing is found it keeps its former value, so the
// result has to be checked before `owner` is used.
const UiMenuItem* FindItem(const UiMenuBar& bar, int id, const UiMenu** owner = nullptr) {
  for (const UiMenu& m : bar.menus)
    for (const UiMenuItem& i : m.items)
      if (i.id == id) {
        if (owner) *owner = &m;
        return &i;
      }
  return nullptr;
}

// Looks the items up by number over the whole bar, so moving a command to another menu passes
// unless its menu is checked explicitly, as it is for the exit item and the two panel sizes. A
// missing item ends the test, because the lines after each lookup use the pointer.
TEST_F(TrvResource, MenuBarHoldsTheCommandsUnderTheirIds) {
  ASSERT_FALSE(file.menu_bars.empty());
  const UiMenuBar& bar = file.menu_bars[0].bar;
  // Commands handled by the menu handler: no callback of their own.
  for (int id : {3, 4, 7, 10, 11, 21, 27, 28, 30, 31, 32}) {
    const UiMenuItem* i = FindItem(bar, id);
    ASSERT_NE(i, nullptr) << "menu item " << id;
    EXPECT_EQ(i->callback_name, "") << i->constant;
    // A separator has no command to bind, so it could pass the empty-callback check above. This
    // makes sure that the number belongs to a real entry.
    EXPECT_FALSE(i->separator);
  }
  // Entries that open the settings panels through callbacks.
  const std::map<int, std::string> with_callback = {{2, "InitDevCallback"},  {14, "InitAparCallback"},
                                                    {17, "InitConvCallback"}, {19, "InitOptionCallback"},
                                                    {20, "InitDparCallback"}, {22, "InitProc2DCallback"},
                                                    {33, "ExitCallback"}};
  for (const auto& [id, cb] : with_callback) {
    const UiMenuItem* i = FindItem(bar, id);
    ASSERT_NE(i, nullptr) << "menu item " << id;
    EXPECT_EQ(i->callback_name, cb) << i->constant;
  }
  // The two callbacks checked below are looked for by name only, so their items may have whatever
  // number or menu they like. Items without a callback add one empty name to the set, which does
  // not disturb the lookups.
  std::set<std::string> callbacks;
  for (const UiMenu& m : bar.menus)
    for (const UiMenuItem& i : m.items) callbacks.insert(i.callback_name);
  for (const char* cb : {"InitSleepCallback", "InitTparCallback"}) EXPECT_TRUE(callbacks.count(cb)) << cb;
  // 12 is the menu that holds the exit item 33, which carries the exit key F3 (0x300).
  const UiMenu* exit_menu = nullptr;
  // `exit_menu` is set only if the item is found, hence the fatal check on the item before the
  // menu's number is read.
  const UiMenuItem* exit_item = FindItem(bar, 33, &exit_menu);
  ASSERT_NE(exit_item, nullptr);
  EXPECT_EQ(exit_menu->id, 12);
  EXPECT_EQ(exit_item->shortcut, VAL_F3_VKEY);
  // Start answers Ctrl+S (0x20053).
  EXPECT_EQ(FindItem(bar, 30)->shortcut, VAL_MENUKEY_MODIFIER | 'S');
  // 24 opens the submenu of the two panel sizes.
  const UiMenuItem* size = FindItem(bar, 24);
  ASSERT_NE(size, nullptr);
  // A submenu number of 0 counts as having no submenu. Otherwise it is the number of a menu in the
  // same bar, which the checks below compare with the menu that really holds items 27 and 28.
  ASSERT_NE(size->submenu, 0);
  const UiMenu* owner = nullptr;
  ASSERT_NE(FindItem(bar, 27, &owner), nullptr);
  EXPECT_EQ(owner->id, size->submenu);
  // `owner` still points to the menu of item 27 at this point. The fatal check guarantees that it
  // has been set again for item 28 before it is compared.
  ASSERT_NE(FindItem(bar, 28, &owner), nullptr);
  EXPECT_EQ(owner->id, size->submenu);
}

// The program's sources that take their numbers from the generated header:
// every panel, control and menu constant they name is one of the resource
// (a name that is not there would not compile either; this tells which).
std::string WithoutCommentsAndTexts(const std::string& src) {
  // Copies the source in one pass, replacing each comment and each quoted text by a single blank
  // or line end. Whichever opens first decides: a "//" inside a text does not start a comment, and
  // a quote inside a comment does not start a text. Each branch leaves `i` on the last character
  // it used up, and the loop's own ++i steps past it.
  std::string out;
  // Every replacement is shorter than what it replaces, so the source's length is enough room for
  // the result.
  out.reserve(src.size());
  for (size_t i = 0; i < src.size(); ++i) {
    // The inner loop stops on the line end, which is skipped by the outer ++i and therefore
    // written here by hand. If the source ends inside the comment, `i` is already at the size and
    // the outer loop ends.
    if (src.compare(i, 2, "//") == 0) {
      while (i < src.size() && src[i] != '\n') ++i;
      out += '\n';
    } else if (src.compare(i, 2, "/*") == 0) {
      size_t end = src.find("*/", i + 2);
      i = end == std::string::npos ? src.size() : end + 1;
      out += ' ';
    } else if (src[i] == '"' || src[i] == '\'') {
      // The opening quote is remembered so that only the same character ends the text; an
      // apostrophe within double quotes is passed over.
      const char q = src[i];
      // A backslash takes the next character with it. In "a\"b" the index goes from the backslash
      // to the escaped quote, then on to b, and the text ends at the last quote and not at the one
      // in the middle.
      for (++i; i < src.size() && src[i] != q; ++i)
        if (src[i] == '\\') ++i;
      out += ' ';
    } else {
      out += src[i];
    }
  }
  return out;
}

// Names a source of `dir` gives that look like the resource's constants
// (a panel name, alone or with a suffix) but are not among them, as
// "file: NAME". Only sources that include the generated header count;
// `files` gets their number.
std::vector<std::string> UnknownNames(const UirFile& file, const std::filesystem::path& dir, int* files) {
  // Every name the resource defines, panels and menu entries included, so a bare MAIN in a source
  // is as well known as a control's constant.
  std::set<std::string> known;
  for (const auto& [name, value] : file.constants) known.insert(name);
  std::string prefixes = "MEASBAR";
  for (const UirPanel& p : file.panels) prefixes += "|" + p.panel.constant;
  // Matches a panel name or MEASBAR as a whole word, or with an underscore and an upper-case
  // suffix. The word boundaries keep MAINTAIN from matching through MAIN, and names with a
  // lower-case suffix are left alone too. The panel names go into the pattern unescaped, which
  // works because they are plain identifiers.
  const std::regex ident("\\b(?:" + prefixes + ")(?:_[A-Z0-9_]+)?\\b");
  std::vector<std::string> unknown;
  *files = 0;
  // Goes through subdirectories as well. The constructor throws if the directory does not exist,
  // so a caller with an uncertain path checks it first.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    const std::string ext = entry.path().extension().string();
    if (ext != ".cpp" && ext != ".h") continue;
    std::ifstream in(entry.path());
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string src = ss.str();
    // This has to look at the untouched source: the header's path stands between quotes, and
    // WithoutCommentsAndTexts would remove it.
    if (src.find("uir/trv_meas_uir.h") == std::string::npos) continue;
    ++*files;
    const std::string code = WithoutCommentsAndTexts(src);
    // The iterator refers to the text and the pattern without copying them, so both are named
    // variables that outlive the loop. A name used several times is listed once for each use, in
    // the order of the source.
    for (auto it = std::sregex_iterator(code.begin(), code.end(), ident); it != std::sregex_iterator(); ++it)
      if (!known.count(it->str())) unknown.push_back(entry.path().filename().string() + ": " + it->str());
  }
  return unknown;
}

// Tests the search itself against a small source with a known answer, since
// ConstantsTheProgramNamesAreInTheResource would also pass if the search found nothing at all.
TEST_F(TrvResource, NamesOutsideTheResourceAreFound) {
  qv_test::TempDir dir("trv_names");
  // The stream is a temporary, so the file is flushed and closed at the end of the statement,
  // before the search reads it.
  std::ofstream(dir.path() + "/uses.cpp")
      << "#include \"uir/trv_meas_uir.h\"\n"
         "// INFO_IN_A_COMMENT is no use\n"
         "int a = INFO_QUIT + INFO_CONT + MEASBAR_MEAS_START;\n"
         "const char* s = \"INFO_IN_A_TEXT\";\n"
         "int b = LoadPanel(0, f, MAIN) + MAINTAIN;\n";
  std::ofstream(dir.path() + "/other.cpp") << "int c = INFO_NOT_CHECKED;\n";  // no header included
  int files = 0;
  // Of the names in uses.cpp only INFO_CONT is left over. INFO_QUIT, MEASBAR_MEAS_START and MAIN
  // are in the resource, MAINTAIN does not match the pattern, and the other two stand in a comment
  // and a text. other.cpp lacks the include, so it is neither searched nor counted.
  EXPECT_EQ(UnknownNames(file, dir.path(), &files), std::vector<std::string>{"uses.cpp: INFO_CONT"});
  EXPECT_EQ(files, 1);
}

TEST_F(TrvResource, ConstantsTheProgramNamesAreInTheResource) {
  const std::filesystem::path dir = std::filesystem::path(QV_SOURCE_DIR) / "scaler" / "program";
  // Without this check a wrong path would end in an exception from the directory iterator instead
  // of a plain failure.
  ASSERT_TRUE(std::filesystem::is_directory(dir));
  int files = 0;
  for (const std::string& u : UnknownNames(file, dir, &files))
    ADD_FAILURE() << u << " is not a constant of the resource";
  // With no source to look at the loop above reports nothing, so the test is marked as skipped and
  // does not pass for having checked nothing. The count is complete here because UnknownNames
  // returns before the loop's first turn.
  if (files == 0) GTEST_SKIP() << "no source of the program includes the generated header yet";
}

// A rectangle in the coordinates of its panel, used for controls and for their labels.
struct Box {
  int top, left, height, width;
  // True if the two share some area; the order of the two does not matter. Boxes that only touch
  // do not meet: with tops 10 and 30 and a height of 20 each, 30 < 10 + 20 is false. A box of no
  // size can still meet one it lies inside, which is why empty labels are kept out of the
  // comparison.
  bool Meets(const Box& o) const {
    return top < o.top + o.height && o.top < top + height && left < o.left + o.width && o.left < left + width;
  }
};

// Controls that share their place with others by design and are shown in
// turn: the rate display over the main graph, the overall time in place of
// the accumulation on CONF, the all-traces note over the block selections.
const std::map<std::string, std::set<int>> kAlternates = {
    {"MAIN", {34, 35, 55, 56}}, {"CONF", {7, 27}}, {"PROC", {23}},
};

// Loads every panel (children into their parents) and the menu bar in the
// headless view, and checks the layout: every control and its label inside
// the panel, none covering another (frames excepted), whether shown at first
// or only later.
TEST_F(TrvResource, EveryPanelLoadsWithNothingOverlapping) {
  // The order counts: first an empty model, then the view, then the callbacks the resource names,
  // and only after that the panels that refer to them.
  UiResetModel();
  InstallHeadlessView();
  ASSERT_EQ(trvres::RegisterStubs(file), 0);
  const std::string path = trvres::UirPath();
  std::map<int, int> handle;  // resource -> panel handle
  for (const UirPanel& up : file.panels) {
    const int res = up.panel.resource_id;
    // A child needs its parent's handle, so this round loads only the panels without a parent and
    // the next one the children.
    if (trvres::ParentResource(res)) continue;
    handle[res] = LoadPanel(0, path.c_str(), res);
    ASSERT_GT(handle[res], 0) << up.panel.constant << ": " << GetUILastErrorText();
  }
  for (const trvres::ChildOf& c : trvres::Children()) {
    // Children are loaded in the order of Children(), so a panel that is both child and parent has
    // to come before its own children there.
    ASSERT_TRUE(handle.count(c.parent));
    handle[c.child] = LoadPanel(handle[c.parent], path.c_str(), c.child);
    ASSERT_GT(handle[c.child], 0) << GetUILastErrorText();
  }
  // 14 is the resource number of MAIN and 1 that of MEASBAR, as the first test checks them.
  ASSERT_GT(LoadMenuBar(handle[14], path.c_str(), 1), 0) << GetUILastErrorText();

  for (const UirPanel& up : file.panels) {
    // Each panel should have a handle by now. That relies on ParentResource() and Children()
    // agreeing: a panel with a parent but no entry among the children would get a 0 from the map
    // here.
    const int h = handle[up.panel.resource_id];
    int pw = 0, ph = 0;
    GetPanelAttribute(h, ATTR_WIDTH, &pw);
    GetPanelAttribute(h, ATTR_HEIGHT, &ph);
    const auto alt = kAlternates.find(up.panel.constant);
    // An area to compare, with the name to report. `visible` is the state given in the resource
    // and affects only the wording of a failure: a hidden control that overlaps fails just the
    // same.
    struct Placed {
      std::string who;
      Box box;
      bool visible;
    };
    std::vector<Placed> boxes;
    for (const UirControl& uc : up.controls) {
      const UiControl& c = uc.ctrl;
      // A timer takes up no place on the panel.
      if (c.kind == CTRL_TIMER) continue;
      // Listed controls are left out only while the resource hides them, and then from the bounds
      // check too. One that is visible from the start is measured like the others, so of two that
      // share a place the one shown first still has to fit.
      if (alt != kAlternates.end() && alt->second.count(c.id) && !c.visible) continue;
      Box b{};
      GetCtrlAttribute(h, c.id, ATTR_TOP, &b.top);
      GetCtrlAttribute(h, c.id, ATTR_LEFT, &b.left);
      GetCtrlAttribute(h, c.id, ATTR_HEIGHT, &b.height);
      GetCtrlAttribute(h, c.id, ATTR_WIDTH, &b.width);
      const std::string who = up.panel.constant + ": " + c.constant;
      // Reaching the edge is allowed: in a panel 300 wide, a control at 250 with a width of 50
      // ends at 300 and passes.
      EXPECT_TRUE(b.top >= 0 && b.left >= 0 && b.top + b.height <= ph && b.left + b.width <= pw)
          << who << " lies outside the panel";
      // By this point the frame itself has been checked against the panel. Its label is left out
      // along with it.
      if (c.kind == CTRL_DECORATION) continue;  // frames enclose their groups
      boxes.push_back({c.constant, b, c.visible});
      // The box was added above and already covers the label; added separately, the label would be
      // reported as overlapping its own check box.
      if (c.kind == CTRL_CHECK_BOX) continue;  // the view draws its label inside its width
      Box l{};
      GetCtrlAttribute(h, c.id, ATTR_LABEL_TOP, &l.top);
      GetCtrlAttribute(h, c.id, ATTR_LABEL_LEFT, &l.left);
      GetCtrlAttribute(h, c.id, ATTR_LABEL_HEIGHT, &l.height);
      GetCtrlAttribute(h, c.id, ATTR_LABEL_WIDTH, &l.width);
      // A control without a label gives an empty box, which is neither checked nor compared.
      if (l.width > 0 && l.height > 0) {
        EXPECT_TRUE(l.top >= 0 && l.left >= 0 && l.top + l.height <= ph && l.left + l.width <= pw)
            << who << ": its label lies outside the panel";
        // The label is an entry of its own, so it is compared with its own control as well as with
        // the neighbours.
        boxes.push_back({c.constant + " (label)", l, c.visible});
      }
    }
    // Compares each pair once, which is enough because Meets() gives the same answer both ways;
    // four boxes make six pairs. Only boxes of the same panel are compared, so a child panel lying
    // over its parent's controls is not reported.
    for (size_t i = 0; i < boxes.size(); ++i)
      for (size_t j = i + 1; j < boxes.size(); ++j)
        EXPECT_FALSE(boxes[i].box.Meets(boxes[j].box))
            << up.panel.constant << ": " << boxes[i].who << " overlaps " << boxes[j].who
            << (boxes[i].visible && boxes[j].visible ? "" : " (once shown)");
  }
  UiResetModel();
}

}  // namespace
}  // namespace qv
