// The scaler program's panel resource in tests: its path, the parsed file,
// and stand-in callbacks for every name it binds, so that its panels load
// without the program.
#pragma once

#include <string>
#include <vector>

#include "platform/rt/ui/rt_ui.h"
#include "platform/rt/ui/ui_resource.h"

namespace qv::trvres {

inline std::string UirPath() { return std::string(QV_SOURCE_DIR) + "/resources/ui/trv_meas.uir"; }

inline int StubCtrl(int, int, int, void*, int, int) { return 0; }
inline int StubPanel(int, int, void*, int, int) { return 0; }
inline void StubMenu(int, int, void*, int) {}

// Registers a stand-in of the right kind for every callback of the file.
inline int RegisterStubs(const UirFile& file) {
  std::vector<UiCallbackEntry> table;
  for (const auto& [name, kind] : file.callbacks) {
    UiCallbackEntry e;
    e.name = name.c_str();
    if (kind == UirCallbackKind::Ctrl) e.ctrl = StubCtrl;
    else if (kind == UirCallbackKind::Panel) e.panel = StubPanel;
    else e.menu = StubMenu;
    table.push_back(e);
  }
  return RegisterCallbacks(table.data(), table.size());
}

inline const UirPanel* FindPanel(const UirFile& file, const std::string& name) {
  for (const UirPanel& p : file.panels)
    if (p.panel.constant == name) return &p;
  return nullptr;
}

inline const UirControl* FindControl(const UirPanel& p, int number) {
  for (const UirControl& c : p.controls)
    if (c.ctrl.id == number) return &c;
  return nullptr;
}

// Child panels are loaded into their parent: child resource -> parent resource.
struct ChildOf {
  int child;
  int parent;
};
inline const std::vector<ChildOf>& Children() {
  static const std::vector<ChildOf> list = {{15, 12}, {19, 8}, {25, 1}};
  return list;
}
inline int ParentResource(int resource) {
  for (const ChildOf& c : Children())
    if (c.child == resource) return c.parent;
  return 0;
}

}  // namespace qv::trvres
