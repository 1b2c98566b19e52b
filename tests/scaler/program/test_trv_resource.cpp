// The scaler program's panel resource, trv_meas.uir: every panel the program
// loads is there under its resource number, the controls and menu items the
// program addresses have their numbers, kinds and callbacks, the controls a
// panel's own event loop dispatches carry no callback (their commits must
// reach GetUserEvent), and every panel loads in the headless view with
// nothing overlapping.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/rt/headless/headless.h"
#include "platform/rt/ui/rt_ui.h"
#include "platform/rt/ui/ui_model.h"
#include "platform/rt/ui/ui_resource.h"
#include "trv_resource_support.h"

namespace qv {
namespace {

using trvres::FindControl;
using trvres::FindPanel;

class TrvResource : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_EQ(ReadUirFile(trvres::UirPath(), &file, &error), 0) << error;
  }
  UirFile file;
};

// Panel name -> resource number, as the program loads them.
const std::map<std::string, int> kPanels = {
    {"MAIN", 14}, {"INFO", 12}, {"MODSEL", 15}, {"EXIT", 9},
};

TEST_F(TrvResource, EveryPanelIsThereUnderItsResourceNumber) {
  for (const auto& [name, res] : kPanels) {
    const UirPanel* p = FindPanel(file, name);
    ASSERT_NE(p, nullptr) << "panel " << name << " is missing";
    EXPECT_EQ(p->panel.resource_id, res) << name;
  }
  ASSERT_EQ(file.menu_bars.size(), 1u);
  EXPECT_EQ(file.menu_bars[0].bar.constant, "MEASBAR");
  EXPECT_EQ(file.menu_bars[0].bar.resource_id, 1);
}

TEST_F(TrvResource, NumbersAreUniquePerPanelAndNamesAreIdentifiers) {
  auto identifier = [](const std::string& s) {
    return !s.empty() && (std::isalpha(static_cast<unsigned char>(s[0])) || s[0] == '_') &&
           std::all_of(s.begin(), s.end(),
                       [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; });
  };
  std::set<std::string> constants;
  for (const auto& [name, value] : file.constants) {
    EXPECT_TRUE(identifier(name)) << name;
    EXPECT_TRUE(constants.insert(name).second) << name << " twice";
    EXPECT_GT(value, 0) << name;
  }
  for (const UirPanel& p : file.panels) {
    std::set<int> numbers;
    for (const UirControl& c : p.controls) {
      EXPECT_TRUE(numbers.insert(c.ctrl.id).second) << p.panel.constant << " control " << c.ctrl.id;
      EXPECT_EQ(c.ctrl.constant.rfind(p.panel.constant + "_", 0), 0u) << c.ctrl.constant;
    }
  }
  for (const auto& [name, kind] : file.callbacks) EXPECT_TRUE(identifier(name)) << name;
}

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
    {"MAIN", 2, CTRL_GRAPH, ""}, {"MAIN", 3, CTRL_RING, ""}, {"MAIN", 4, CTRL_BINARY_SWITCH, ""},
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
    // exit dialog
    {"EXIT", 2, CTRL_COMMAND_BUTTON, ""}, {"EXIT", 3, CTRL_COMMAND_BUTTON, ""}, {"EXIT", 4, CTRL_CHECK_BOX, ""},
};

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

// Panels run by a loop of their own that dispatches on the controls' commit
// events: a callback on such a control would keep its commits from the loop.
// Listed with the controls that may carry one.
const std::map<std::string, std::set<int>> kLoopPanels = {
    {"INFO", {}}, {"MODSEL", {}}, {"EXIT", {}},
    {"MAIN", {17, 18, 19, 20, 21, 22, 23, 24, 25, 36}},
};

TEST_F(TrvResource, LoopDispatchedControlsCarryNoCallback) {
  for (const auto& [name, allowed] : kLoopPanels) {
    const UirPanel* p = FindPanel(file, name);
    ASSERT_NE(p, nullptr) << name;
    for (const UirControl& c : p->controls) {
      if (allowed.count(c.ctrl.id)) continue;
      EXPECT_EQ(c.ctrl.callback_name, "") << c.ctrl.constant;
    }
  }
}

const UiMenuItem* FindItem(const UiMenuBar& bar, int id, const UiMenu** owner = nullptr) {
  for (const UiMenu& m : bar.menus)
    for (const UiMenuItem& i : m.items)
      if (i.id == id) {
        if (owner) *owner = &m;
        return &i;
      }
  return nullptr;
}

TEST_F(TrvResource, MenuBarHoldsTheCommandsUnderTheirIds) {
  ASSERT_FALSE(file.menu_bars.empty());
  const UiMenuBar& bar = file.menu_bars[0].bar;
  // Commands handled by the menu handler: no callback of their own.
  for (int id : {3, 4, 7, 10, 11, 21, 27, 28, 30, 31, 32}) {
    const UiMenuItem* i = FindItem(bar, id);
    ASSERT_NE(i, nullptr) << "menu item " << id;
    EXPECT_EQ(i->callback_name, "") << i->constant;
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
  std::set<std::string> callbacks;
  for (const UiMenu& m : bar.menus)
    for (const UiMenuItem& i : m.items) callbacks.insert(i.callback_name);
  for (const char* cb : {"InitSleepCallback", "InitTparCallback"}) EXPECT_TRUE(callbacks.count(cb)) << cb;
  // 12 is the menu that holds the exit item 33, which carries the exit key F3 (0x300).
  const UiMenu* exit_menu = nullptr;
  const UiMenuItem* exit_item = FindItem(bar, 33, &exit_menu);
  ASSERT_NE(exit_item, nullptr);
  EXPECT_EQ(exit_menu->id, 12);
  EXPECT_EQ(exit_item->shortcut, VAL_F3_VKEY);
  // Start answers Ctrl+S (0x20053).
  EXPECT_EQ(FindItem(bar, 30)->shortcut, VAL_MENUKEY_MODIFIER | 'S');
  // 24 opens the submenu of the two panel sizes.
  const UiMenuItem* size = FindItem(bar, 24);
  ASSERT_NE(size, nullptr);
  ASSERT_NE(size->submenu, 0);
  const UiMenu* owner = nullptr;
  ASSERT_NE(FindItem(bar, 27, &owner), nullptr);
  EXPECT_EQ(owner->id, size->submenu);
  ASSERT_NE(FindItem(bar, 28, &owner), nullptr);
  EXPECT_EQ(owner->id, size->submenu);
}

struct Box {
  int top, left, height, width;
  bool Meets(const Box& o) const {
    return top < o.top + o.height && o.top < top + height && left < o.left + o.width && o.left < left + width;
  }
};

// Loads every panel (children into their parents) and the menu bar in the
// headless view, and checks the layout: every visible control and its label
// inside the panel, none covering another (frames excepted).
TEST_F(TrvResource, EveryPanelLoadsWithNothingOverlapping) {
  UiResetModel();
  InstallHeadlessView();
  ASSERT_EQ(trvres::RegisterStubs(file), 0);
  const std::string path = trvres::UirPath();
  std::map<int, int> handle;  // resource -> panel handle
  for (const UirPanel& up : file.panels) {
    const int res = up.panel.resource_id;
    if (trvres::ParentResource(res)) continue;
    handle[res] = LoadPanel(0, path.c_str(), res);
    ASSERT_GT(handle[res], 0) << up.panel.constant << ": " << GetUILastErrorText();
  }
  for (const trvres::ChildOf& c : trvres::Children()) {
    ASSERT_TRUE(handle.count(c.parent));
    handle[c.child] = LoadPanel(handle[c.parent], path.c_str(), c.child);
    ASSERT_GT(handle[c.child], 0) << GetUILastErrorText();
  }
  ASSERT_GT(LoadMenuBar(handle[14], path.c_str(), 1), 0) << GetUILastErrorText();

  for (const UirPanel& up : file.panels) {
    const int h = handle[up.panel.resource_id];
    int pw = 0, ph = 0;
    GetPanelAttribute(h, ATTR_WIDTH, &pw);
    GetPanelAttribute(h, ATTR_HEIGHT, &ph);
    std::vector<std::pair<std::string, Box>> boxes;
    for (const UirControl& uc : up.controls) {
      const UiControl& c = uc.ctrl;
      if (!c.visible || c.kind == CTRL_TIMER) continue;
      Box b{};
      GetCtrlAttribute(h, c.id, ATTR_TOP, &b.top);
      GetCtrlAttribute(h, c.id, ATTR_LEFT, &b.left);
      GetCtrlAttribute(h, c.id, ATTR_HEIGHT, &b.height);
      GetCtrlAttribute(h, c.id, ATTR_WIDTH, &b.width);
      const std::string who = up.panel.constant + ": " + c.constant;
      EXPECT_TRUE(b.top >= 0 && b.left >= 0 && b.top + b.height <= ph && b.left + b.width <= pw)
          << who << " lies outside the panel";
      if (c.kind == CTRL_DECORATION) continue;  // frames enclose their groups
      boxes.emplace_back(c.constant, b);
      if (c.kind == CTRL_CHECK_BOX) continue;  // the view draws its label inside its width
      Box l{};
      GetCtrlAttribute(h, c.id, ATTR_LABEL_TOP, &l.top);
      GetCtrlAttribute(h, c.id, ATTR_LABEL_LEFT, &l.left);
      GetCtrlAttribute(h, c.id, ATTR_LABEL_HEIGHT, &l.height);
      GetCtrlAttribute(h, c.id, ATTR_LABEL_WIDTH, &l.width);
      if (l.width > 0 && l.height > 0) {
        EXPECT_TRUE(l.top >= 0 && l.left >= 0 && l.top + l.height <= ph && l.left + l.width <= pw)
            << who << ": its label lies outside the panel";
        boxes.emplace_back(c.constant + " (label)", l);
      }
    }
    for (size_t i = 0; i < boxes.size(); ++i)
      for (size_t j = i + 1; j < boxes.size(); ++j)
        EXPECT_FALSE(boxes[i].second.Meets(boxes[j].second))
            << up.panel.constant << ": " << boxes[i].first << " overlaps " << boxes[j].first;
  }
  UiResetModel();
}

}  // namespace
}  // namespace qv
