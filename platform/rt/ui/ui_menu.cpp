// Menu bars: menus, submenus, items, attributes, attachment to panels.
#include <algorithm>

#include "platform/rt/ui/ui_internal.h"

namespace qv {

using namespace uiimpl;

namespace {

// Top-level menus and submenus sit side by side in bar.menus, so one flat search finds either. The
// pointer goes into that vector: inserting or erasing a menu can leave it dangling, so look the id
// up again afterwards.
UiMenu* MenuOf(UiMenuBar& bar, int id) {
  for (UiMenu& m : bar.menus)
    if (m.id == id) return &m;
  return nullptr;
}

// Searches the items of submenus too, since those menus are in the same list. `owner` is written
// on a hit and left alone on a miss. Menu and item ids are drawn from the same bar.next_id in this
// unit, so an id handed out here names a menu or an item, not both.
UiMenuItem* ItemOf(UiMenuBar& bar, int id, UiMenu** owner = nullptr) {
  for (UiMenu& m : bar.menus) {
    for (UiMenuItem& i : m.items) {
      if (i.id == id) {
        if (owner) *owner = &m;
        return &i;
      }
    }
  }
  return nullptr;
}

// Removes a menu and, through the submenu ids of its items, what hangs below it. It works by id
// because each erase shifts the vector and spoils pointers. An id that is not found ends the
// recursion quietly. The parent item's `submenu` is not touched here; DiscardMenu clears it.
void RemoveMenuTree(UiMenuBar& bar, int menu) {
  UiMenu* m = MenuOf(bar, menu);
  if (!m) return;
  // The ids are copied out first, as the erase below destroys the items that hold them.
  std::vector<int> subs;
  for (const UiMenuItem& i : m->items)
    if (i.submenu) subs.push_back(i.submenu);
  bar.menus.erase(std::remove_if(bar.menus.begin(), bar.menus.end(),
                                 [&](const UiMenu& x) { return x.id == menu; }),
                  bar.menus.end());
  for (int s : subs) RemoveMenuTree(bar, s);
}

// Common end of NewMenuItem and InsertSeparator: returns the new id or the code from Fail.
// `before` is an item id, with -1 for the end, and it must be in this same menu; an item of
// another menu is refused.
int AddItem(UiMenuBar& bar, int menu, UiMenuItem item, int before, const char* fn) {
  UiMenu* m = MenuOf(bar, menu);
  if (!m) return Fail(UIE_BAD_MENU_ITEM, fn, "menu " + std::to_string(menu));
  auto pos = m->items.end();
  if (before != -1) {
    pos = std::find_if(m->items.begin(), m->items.end(),
                       [&](const UiMenuItem& i) { return i.id == before; });
    if (pos == m->items.end()) return Fail(UIE_BAD_MENU_ITEM, fn, "item " + std::to_string(before));
  }
  // The id is taken after the checks, so a refused call uses none up. With next_id at 5 the item
  // becomes 5 and the next menu or item gets 6.
  item.id = bar.next_id++;
  const int id = item.id;
  m->items.insert(pos, std::move(item));
  Notify(UiChangeKind::MenuBarChanged, 0, 0, 0, 0, bar.handle);
  return id;
}

}  // namespace

int NewMenuBar(int panel) {
  static const char* fn = "NewMenuBar";
  int st = 0;
  // Checked before anything is built, so a bad panel handle leaves no stray menu bar behind. Panel
  // 0 asks for a bar that is not attached yet.
  if (panel != 0 && !Panel(panel, fn, &st)) return st;
  auto bar = std::make_unique<UiMenuBar>();
  bar->handle = NewHandle();
  const int h = bar->handle;
  M().menu_bars[h] = std::move(bar);
  // The view hears of the bar before SetPanelMenuBar below tells it that a panel uses the bar.
  Notify(UiChangeKind::MenuBarCreated, 0, 0, 0, 0, h);
  if (panel != 0) SetPanelMenuBar(panel, h);
  return h;
}

// One bar may be attached to several panels, so all panels are walked and each user is detached
// and reported before the bar goes.
int DiscardMenuBar(int menu_bar) {
  int st = 0;
  if (!Bar(menu_bar, "DiscardMenuBar", &st)) return st;
  for (auto& [h, p] : M().panels) {
    if (p->menu_bar == menu_bar) {
      p->menu_bar = 0;
      Notify(UiChangeKind::PanelMenuBar, h);
    }
  }
  // Queued events refer to the bar by handle, so they are dropped while it still exists.
  DropMenuEventsOf(menu_bar);
  M().menu_bars.erase(menu_bar);
  // Sent after the erase: a view that looks the handle up at this point finds nothing and has to
  // work from the handle alone.
  Notify(UiChangeKind::MenuBarDiscarded, 0, 0, 0, 0, menu_bar);
  return 0;
}

int SetPanelMenuBar(int panel, int menu_bar) {
  static const char* fn = "SetPanelMenuBar";
  int st = 0;
  UiPanel* p = Panel(panel, fn, &st);
  if (!p) return st;
  // Bar 0 detaches. The bar the panel had before stays in the model and can be attached again.
  if (menu_bar != 0 && !Bar(menu_bar, fn, &st)) return st;
  p->menu_bar = menu_bar;
  Notify(UiChangeKind::PanelMenuBar, panel);
  return 0;
}

int GetPanelMenuBar(int panel) {
  int st = 0;
  UiPanel* p = Panel(panel, "GetPanelMenuBar", &st);
  if (!p) return st;
  return p->menu_bar;
}

// Returns the new menu's id. `before_menu` is a menu id, or -1 to append.
int NewMenu(int menu_bar, const char* label, int before_menu) {
  static const char* fn = "NewMenu";
  int st = 0;
  UiMenuBar* bar = Bar(menu_bar, fn, &st);
  if (!bar) return st;
  auto pos = bar->menus.end();
  if (before_menu != -1) {
    // A submenu does not count as a place to insert, because parent_item must be 0. Since submenus
    // share the vector, an index in it is not a position on the bar; what counts is the order of
    // the menus without a parent.
    pos = std::find_if(bar->menus.begin(), bar->menus.end(),
                       [&](const UiMenu& m) { return m.id == before_menu && m.parent_item == 0; });
    if (pos == bar->menus.end()) return Fail(UIE_BAD_MENU_ITEM, fn, "menu " + std::to_string(before_menu));
  }
  UiMenu m;
  m.id = bar->next_id++;
  m.label = label ? label : "";
  const int id = m.id;
  bar->menus.insert(pos, std::move(m));
  Notify(UiChangeKind::MenuBarChanged, 0, 0, 0, 0, menu_bar);
  return id;
}

// Links both ways: the item's `submenu` holds the menu id and the menu's `parent_item` holds the
// item id. The discard functions rely on both, so keep them in step.
int NewSubMenu(int menu_bar, int item) {
  static const char* fn = "NewSubMenu";
  int st = 0;
  UiMenuBar* bar = Bar(menu_bar, fn, &st);
  if (!bar) return st;
  UiMenuItem* it = ItemOf(*bar, item);
  if (!it) return Fail(UIE_BAD_MENU_ITEM, fn, "item " + std::to_string(item));
  // An item holds a single submenu id; a second submenu would overwrite it and leave the first one
  // unreachable from its item.
  if (it->separator || it->submenu) return Fail(UIE_BAD_MENU_ITEM, fn, "the item cannot open a submenu");
  UiMenu m;
  m.id = bar->next_id++;
  m.parent_item = item;
  // The label is copied once. Renaming the item later through ATTR_ITEM_NAME does not rename the
  // submenu.
  m.label = it->label;
  // Written before the push_back, which may move the menus in memory and make `it` unusable.
  it->submenu = m.id;
  const int id = m.id;
  bar->menus.push_back(std::move(m));
  Notify(UiChangeKind::MenuBarChanged, 0, 0, 0, 0, menu_bar);
  return id;
}

int NewMenuItem(int menu_bar, int menu, const char* label, int before_item, int shortcut_key,
                MenuCallbackPtr fn_ptr, void* callback_data) {
  static const char* fn = "NewMenuItem";
  int st = 0;
  UiMenuBar* bar = Bar(menu_bar, fn, &st);
  if (!bar) return st;
  // Negative keys are refused here and again in MenuAttrSet, so neither path stores one. The menu
  // id itself is checked in AddItem.
  if (shortcut_key < 0) return Fail(UIE_BAD_VALUE, fn, "shortcut key");
  UiMenuItem item;
  item.label = label ? label : "";
  item.shortcut = shortcut_key;
  item.callback = fn_ptr;
  item.callback_data = callback_data;
  return AddItem(*bar, menu, std::move(item), before_item, fn);
}

int InsertSeparator(int menu_bar, int menu, int before_item) {
  static const char* fn = "InsertSeparator";
  int st = 0;
  UiMenuBar* bar = Bar(menu_bar, fn, &st);
  if (!bar) return st;
  UiMenuItem item;
  // A separator is an ordinary item with a flag: it gets an id, can be discarded by
  // DiscardMenuItem and can serve as `before_item`.
  item.separator = true;
  return AddItem(*bar, menu, std::move(item), before_item, fn);
}

int DiscardMenu(int menu_bar, int menu) {
  static const char* fn = "DiscardMenu";
  int st = 0;
  UiMenuBar* bar = Bar(menu_bar, fn, &st);
  if (!bar) return st;
  UiMenu* m = MenuOf(*bar, menu);
  if (!m) return Fail(UIE_BAD_MENU_ITEM, fn, "menu " + std::to_string(menu));
  // For a submenu the parent item is released first. With a stale id left in `submenu`, NewSubMenu
  // would refuse that item from then on.
  if (m->parent_item) {
    UiMenuItem* parent = ItemOf(*bar, m->parent_item);
    if (parent) parent->submenu = 0;
  }
  RemoveMenuTree(*bar, menu);
  Notify(UiChangeKind::MenuBarChanged, 0, 0, 0, 0, menu_bar);
  return 0;
}

int DiscardMenuItem(int menu_bar, int item) {
  static const char* fn = "DiscardMenuItem";
  int st = 0;
  UiMenuBar* bar = Bar(menu_bar, fn, &st);
  if (!bar) return st;
  UiMenu* owner = nullptr;
  UiMenuItem* it = ItemOf(*bar, item, &owner);
  if (!it) return Fail(UIE_BAD_MENU_ITEM, fn, "item " + std::to_string(item));
  // Kept aside because the erase destroys the item. The submenu tree is removed afterwards by id,
  // when `owner` is no longer needed, as RemoveMenuTree shifts the menus.
  int sub = it->submenu;
  owner->items.erase(std::remove_if(owner->items.begin(), owner->items.end(),
                                    [&](const UiMenuItem& i) { return i.id == item; }),
                     owner->items.end());
  if (sub) RemoveMenuTree(*bar, sub);
  Notify(UiChangeKind::MenuBarChanged, 0, 0, 0, 0, menu_bar);
  return 0;
}

int InstallMenuCallback(int menu_bar, int item, MenuCallbackPtr fn_ptr, void* callback_data) {
  static const char* fn = "InstallMenuCallback";
  int st = 0;
  UiMenuBar* bar = Bar(menu_bar, fn, &st);
  if (!bar) return st;
  UiMenuItem* it = ItemOf(*bar, item);
  if (!it) return Fail(UIE_BAD_MENU_ITEM, fn, "item " + std::to_string(item));
  it->callback = fn_ptr;
  it->callback_data = callback_data;
  // Removing the callback also removes its name, so ATTR_CALLBACK_NAME reads as empty. Installing
  // another function leaves the name as it was.
  if (!fn_ptr) it->callback_name.clear();
  return 0;
}

namespace {

// Shared by both SetMenuBarAttribute overloads. `item` picks the target: 0 is the bar itself,
// otherwise the id is tried as a menu and then as an item. The attribute table is consulted before
// the target, so an unknown attribute fails first even when the id is bad too.
int MenuAttrSet(int menu_bar, int item, int attribute, const AttrValue& v) {
  static const char* fn = "SetMenuBarAttribute";
  int st = 0;
  UiMenuBar* bar = Bar(menu_bar, fn, &st);
  if (!bar) return st;
  const int iv = static_cast<int>(v.num);
  auto done = [&]() {
    Notify(UiChangeKind::MenuBarChanged, 0, 0, attribute, item, menu_bar);
    return 0;
  };
  auto wrong = [&]() {
    return Fail(UIE_BAD_ATTRIBUTE, fn, "attribute " + std::to_string(attribute) + " of menu item " + std::to_string(item));
  };
  const UiAttrInfo* info = UiFindAttribute(attribute);
  if (!info || !(info->scope & kAttrMenu)) return wrong();
  if (info->read_only) return Fail(UIE_BAD_ATTRIBUTE, fn, std::string(info->name) + " is read only");
  // The value's type has to match the table, so the branches below can read v.text or iv without
  // looking again. For a text, iv is simply 0.
  if ((info->type == UiAttrType::Text) != v.is_text) return Fail(UIE_BAD_VALUE, fn, info->name);
  if (item == 0) {
    if (attribute != ATTR_DIMMED) return wrong();
    bar->dimmed = iv != 0;
    return done();
  }
  if (UiMenu* m = MenuOf(*bar, item)) {
    if (attribute == ATTR_DIMMED) m->dimmed = iv != 0;
    else if (attribute == ATTR_MENU_NAME) m->label = v.text;
    else return wrong();
    return done();
  }
  UiMenuItem* it = ItemOf(*bar, item);
  if (!it) return Fail(UIE_BAD_MENU_ITEM, fn, "item " + std::to_string(item));
  switch (attribute) {
    case ATTR_DIMMED: it->dimmed = iv != 0; break;
    case ATTR_CHECKED: it->checked = iv != 0; break;
    case ATTR_ITEM_NAME: it->label = v.text; break;
    // Both attributes share one field; setting either changes what the other reads.
    case ATTR_SHORTCUT:
    case ATTR_SHORTCUT_KEY:
      if (iv < 0) return Fail(UIE_BAD_VALUE, fn, "shortcut key");
      it->shortcut = iv;
      break;
    default: return wrong();
  }
  return done();
}

// Unlike the setter it does not ask the attribute table: the branches decide what is readable. `v`
// must arrive fresh, because numeric branches leave is_text at its default of false. Flags come
// out as 0 or 1.
int MenuAttrGet(int menu_bar, int item, int attribute, AttrValue* v) {
  static const char* fn = "GetMenuBarAttribute";
  int st = 0;
  UiMenuBar* bar = Bar(menu_bar, fn, &st);
  if (!bar) return st;
  auto wrong = [&]() {
    return Fail(UIE_BAD_ATTRIBUTE, fn, "attribute " + std::to_string(attribute) + " of menu item " + std::to_string(item));
  };
  if (item == 0) {
    if (attribute == ATTR_DIMMED) v->num = bar->dimmed;
    else if (attribute == ATTR_CONSTANT_NAME) { v->is_text = true; v->text = bar->constant; }
    else return wrong();
    return 0;
  }
  if (UiMenu* m = MenuOf(*bar, item)) {
    if (attribute == ATTR_DIMMED) v->num = m->dimmed;
    else if (attribute == ATTR_MENU_NAME) { v->is_text = true; v->text = m->label; }
    else if (attribute == ATTR_CONSTANT_NAME) { v->is_text = true; v->text = m->constant; }
    else return wrong();
    return 0;
  }
  UiMenuItem* it = ItemOf(*bar, item);
  if (!it) return Fail(UIE_BAD_MENU_ITEM, fn, "item " + std::to_string(item));
  switch (attribute) {
    case ATTR_DIMMED: v->num = it->dimmed; break;
    case ATTR_CHECKED: v->num = it->checked; break;
    case ATTR_SHORTCUT:
    case ATTR_SHORTCUT_KEY: v->num = it->shortcut; break;
    case ATTR_IS_SEPARATOR: v->num = it->separator; break;
    case ATTR_SUBMENU_ID: v->num = it->submenu; break;
    case ATTR_ITEM_NAME: v->is_text = true; v->text = it->label; break;
    case ATTR_CONSTANT_NAME: v->is_text = true; v->text = it->constant; break;
    case ATTR_CALLBACK_NAME: v->is_text = true; v->text = it->callback_name; break;
    default: return wrong();
  }
  return 0;
}

}  // namespace

int SetMenuBarAttribute(int menu_bar, int item, int attribute, int value) {
  return MenuAttrSet(menu_bar, item, attribute, AttrValue{false, static_cast<double>(value), {}});
}
int SetMenuBarAttribute(int menu_bar, int item, int attribute, const char* value) {
  if (!value) return Fail(UIE_NULL_POINTER, "SetMenuBarAttribute");
  return MenuAttrSet(menu_bar, item, attribute, AttrValue{true, 0.0, value});
}
int GetMenuBarAttribute(int menu_bar, int item, int attribute, int* value) {
  if (!value) return Fail(UIE_NULL_POINTER, "GetMenuBarAttribute");
  AttrValue v;
  int st = MenuAttrGet(menu_bar, item, attribute, &v);
  if (st < 0) return st;
  // A text attribute is an error for the int overload, and *value keeps its old content, as on
  // other failures.
  if (v.is_text) return Fail(UIE_BAD_VALUE, "GetMenuBarAttribute", "the attribute is a text");
  *value = static_cast<int>(v.num);
  return 0;
}
// Accepts both types: texts are returned as they are and numbers in decimal, so a checked item
// reads "1".
int GetMenuBarAttribute(int menu_bar, int item, int attribute, std::string* value) {
  if (!value) return Fail(UIE_NULL_POINTER, "GetMenuBarAttribute");
  AttrValue v;
  int st = MenuAttrGet(menu_bar, item, attribute, &v);
  if (st < 0) return st;
  *value = v.is_text ? v.text : std::to_string(static_cast<int>(v.num));
  return 0;
}
int GetMenuBarAttribute(int menu_bar, int item, int attribute, char* buffer, size_t size) {
  std::string s;
  int st = GetMenuBarAttribute(menu_bar, item, attribute, &s);
  if (st < 0) {
    // On failure the buffer becomes an empty string, so a caller that ignores the status does not
    // print old bytes.
    if (buffer && size) buffer[0] = '\0';
    return st;
  }
  return CopyOut(s, buffer, size, "GetMenuBarAttribute");
}

}  // namespace qv
