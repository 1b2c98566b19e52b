// Resource files: the format's checks and the constants header.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "platform/rt/ui/rt_ui.h"
#include "platform/rt/ui/ui_resource.h"

namespace qv {
namespace {

// Wraps control objects in a one-panel resource, so a case spells out only the part it tests. The
// controls argument goes between the brackets as it stands, so several objects need commas between
// them. The extra argument is spliced in right after the resource number and has to bring its own
// leading comma; left empty, it adds nothing.
std::string Panel(const std::string& controls, const std::string& extra = "") {
  return R"({"panels": [{"name": "P", "resource": 1)" + extra + R"(, "controls": [)" + controls + "]}]}";
}

TEST(UirParse, RefusesMalformedResourcesWithTheReason) {
  // The says field is only a piece of the expected message, usually the offending key, name or
  // value, so the rest of the wording may change without breaking a case.
  struct Case {
    const char* name;
    std::string text;
    const char* says;
  } cases[] = {
      {"not json", "{\"panels\": [", "not valid JSON"},
      {"unknown top key", R"({"panel": []})", "unknown key \"panel\""},
      {"unknown control key", Panel(R"({"name": "A", "kind": "numeric", "colour": 3})"), "unknown key \"colour\""},
      {"no kind", Panel(R"({"name": "A"})"), "not a control kind"},
      {"bad kind", Panel(R"({"name": "A", "kind": "slider"})"), "\"slider\""},
      {"no panel number", R"({"panels": [{"name": "P"}]})", "\"resource\""},
      {"two panels one number", R"({"panels": [{"name": "P", "resource": 1}, {"name": "Q", "resource": 1}]})",
       "used twice"},
      {"constant twice", R"({"panels": [{"name": "P", "resource": 1}], "menubars": [{"name": "P", "resource": 1}]})",
       "defined twice"},
      {"control number twice",
       Panel(R"({"name": "A", "number": 2, "kind": "numeric"}, {"name": "B", "number": 2, "kind": "numeric"})"),
       "taken by P_A"},
      {"bad constant", Panel(R"({"name": "A-B", "kind": "numeric"})"), "not a valid constant name"},
      {"min above max", Panel(R"({"name": "A", "kind": "numeric", "min": 5, "max": 1})"), "above"},
      {"default not an item", Panel(R"({"name": "R", "kind": "ring", "items": ["a", "b"], "default": 7})"),
       "matches no item"},
      {"items on a numeric", Panel(R"({"name": "A", "kind": "numeric", "items": ["a"]})"), "rings and list boxes"},
      {"callback kinds clash",
       Panel(R"({"name": "A", "kind": "numeric", "callback": "Cb"})", R"(, "callback": "Cb")"), "two kinds"},
      {"close control missing", Panel("", R"(, "close_control": "QUIT")"), "close_control"},
      {"bad shortcut", Panel(R"({"name": "A", "kind": "command_button", "shortcut": "Hyper+Q"})"), "not a key"},
      {"unknown attribute", Panel(R"({"name": "A", "kind": "numeric", "attributes": {"ATTR_SPARKLE": 1}})"),
       "ATTR_SPARKLE"},
      {"read-only attribute", Panel("", R"(, "attributes": {"ATTR_NUM_CTRLS": 3})"), "cannot be set"},
      {"timer visible", Panel(R"({"name": "T", "kind": "timer", "visible": true})"), "never visible"},
      {"graph key on numeric", Panel(R"({"name": "A", "kind": "numeric", "cursors": 2})"), "for graphs"},
      {"bad range", Panel(R"({"name": "G", "kind": "graph", "x_range": [3, 1]})"), "min below max"},
      {"menu item without name", R"({"menubars": [{"name": "B", "resource": 1, "menus": [{"name": "F", "items": [{"label": "x"}]}]}]})",
       "needs a \"name\""},
      {"menu id twice",
       R"({"menubars": [{"name": "B", "resource": 1, "menus": [{"name": "F", "items": [{"name": "A", "id": 4}, {"name": "C", "id": 4}]}]}]})",
       "used twice"},
      {"huge number", Panel(R"({"name": "A", "number": 99999999999, "kind": "numeric"})"), "out of range"},
      {"largest int as a number", Panel(R"({"name": "A", "number": 2147483647, "kind": "numeric"})"), "is above"},
      {"largest int as a menu id",
       R"({"menubars": [{"name": "B", "resource": 1, "menus": [{"name": "F", "items": [{"name": "A", "id": 2147483647}]}]}]})",
       "is above"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh result and message for each case, so nothing left by the case before can satisfy the
    // checks.
    UirFile f;
    std::string error;
    EXPECT_EQ(ParseUir(c.text, "x.uir", &f, &error), UIE_BAD_RESOURCE);
    EXPECT_NE(error.find(c.says), std::string::npos) << error;
    // Searching backwards from position 0 can match only at the very start, so this holds only
    // when the message opens with the file name passed to the parser.
    EXPECT_EQ(error.rfind("x.uir", 0), 0u) << error;
    EXPECT_TRUE(f.panels.empty());
  }
}

TEST(UirParse, NumbersConstantsAndDefaults) {
  UirFile f;
  std::string error;
  // Mixes given and missing numbers on purpose. KIND has 2, so NAME becomes 3; COUNT has 5, so
  // NEXT becomes 6 and 4 stays unused. In the menu, LOAD has 3, SAVE becomes 4, the separator uses
  // up 5 and EXIT becomes 6.
  const std::string text = R"({
    "panels": [{"name": "SAVE", "resource": 20, "top": "center", "controls": [
      {"name": "KIND", "number": 2, "kind": "ring", "items": [{"label": "Setup", "value": 16}, {"label": "Data", "value": 32}], "default": 32},
      {"name": "NAME", "kind": "string", "default": "*.sdt"},
      {"name": "COUNT", "number": 5, "kind": "numeric", "data_type": "ushort", "min": 0, "max": 100, "default": 250},
      {"name": "NEXT", "kind": "led"}]}],
    "menubars": [{"name": "BAR", "resource": 1, "menus": [
      {"name": "FILE", "items": [{"name": "LOAD", "id": 3, "shortcut": "0x1800"}, {"name": "SAVE"}, {"separator": true}, {"name": "EXIT"}]}]}]})";
  // Asserted, as are the sizes below, because the rest indexes into the vectors and would read
  // past their ends after a failed parse.
  ASSERT_EQ(ParseUir(text, "s.uir", &f, &error), 0) << error;
  ASSERT_EQ(f.panels.size(), 1u);
  const UirPanel& p = f.panels[0];
  EXPECT_EQ(p.panel.top, VAL_AUTO_CENTER);
  ASSERT_EQ(p.controls.size(), 4u);
  EXPECT_EQ(p.controls[1].ctrl.id, 3);  // after the highest number so far
  EXPECT_EQ(p.controls[3].ctrl.id, 6);
  // The default names an item's value, while the control keeps the item's zero-based position.
  EXPECT_EQ(p.controls[0].ctrl.index, 1);  // default 32 is "Data"
  EXPECT_EQ(p.controls[1].ctrl.text, "*.sdt");
  // The given default of 250 lies above the maximum of 100. That is not an error, unlike a minimum
  // above the maximum, which the parser refuses.
  EXPECT_EQ(p.controls[2].ctrl.num, 100);  // coerced into its range
  // Names are built from the path down to the entry, joined by underscores, so the control
  // SAVE_NAME and the menu item BAR_FILE_SAVE cannot be confused. The comparison covers order too:
  // panels with their controls first, then the menu bars. The separator takes a number but gets no
  // constant.
  std::vector<std::pair<std::string, int>> want = {
      {"SAVE", 20}, {"SAVE_KIND", 2}, {"SAVE_NAME", 3}, {"SAVE_COUNT", 5}, {"SAVE_NEXT", 6},
      {"BAR", 1}, {"BAR_FILE", 1}, {"BAR_FILE_LOAD", 3}, {"BAR_FILE_SAVE", 4}, {"BAR_FILE_EXIT", 6}};
  EXPECT_EQ(f.constants, want);
  // The lookup goes by id, not by position: LOAD is the first entry of its menu but has id 3. Its
  // shortcut was written as a hexadecimal string and must come out as the key constant.
  const UiMenuItem* load = f.menu_bars[0].bar.Item(3);
  ASSERT_NE(load, nullptr);
  EXPECT_EQ(load->shortcut, VAL_ENTER_VKEY);
  std::string header = UirHeaderText(f, "s.uir");
  EXPECT_NE(header.find("inline constexpr int SAVE_KIND = 2;"), std::string::npos);
  EXPECT_NE(header.find("namespace qv {"), std::string::npos);
}

// Two controls may share one callback, and the header must then declare it a single time, since
// both have the same signature. Sharing a name between a panel and a control is refused by the
// parser, because their signatures differ: the control form has an extra control argument.
TEST(UirParse, HeaderDeclaresTheCallbacksOnce) {
  UirFile f;
  std::string error;
  ASSERT_EQ(ParseUir(Panel(R"({"name": "A", "kind": "numeric", "callback": "Cb"}, {"name": "B", "kind": "numeric", "callback": "Cb"})",
                           R"(, "callback": "PanelCb")"),
                     "c.uir", &f, &error),
            0)
      << error;
  std::string h = UirHeaderText(f, "c.uir");
  EXPECT_NE(h.find("int PanelCb(int panel, int event,"), std::string::npos) << h;
  const std::string ctrl = "int Cb(int panel, int control, int event,";
  size_t first = h.find(ctrl);
  // Has to stop the test here. Without a first match, first + 1 would wrap round to 0, the next
  // search would also find nothing, and the check for a single declaration would pass with no
  // declaration at all.
  ASSERT_NE(first, std::string::npos);
  EXPECT_EQ(h.find(ctrl, first + 1), std::string::npos);
}

TEST(UirParse, TheShippedResourcesParse) {
  // The paths begin with a slash because they are appended directly to the source directory.
  for (const char* file : {"/resources/ui/demo.uir", "/tests/platform/rt/ui/conformance/conformance.uir"}) {
    UirFile f;
    std::string error;
    EXPECT_EQ(ReadUirFile(std::string(QV_SOURCE_DIR) + file, &f, &error), 0) << error;
    EXPECT_FALSE(f.panels.empty());
  }
  UirFile f;
  std::string error;
  // A missing file has its own code, so a caller can tell it from a file that was read but
  // refused.
  EXPECT_EQ(ReadUirFile("/no/such/file.uir", &f, &error), UIE_FILE_NOT_FOUND);
}

}  // namespace
}  // namespace qv

namespace qv {
namespace {

// Every cut of a real resource either parses or is refused with a reason:
// no crash, no half-filled result (checked under the sanitizers).
TEST(UirParse, CutResourcesAreRefusedCleanly) {
  UirFile whole;
  std::string error;
  std::ifstream in(std::string(QV_SOURCE_DIR) + "/resources/ui/demo.uir");
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string text = ss.str();
  // The uncut text has to parse first, otherwise refusals in the loop would say nothing about the
  // cutting. If the file could not be read, text would be empty and the loop would not run even
  // once.
  ASSERT_EQ(ParseUir(text, "demo.uir", &whole, &error), 0) << error;
  // Cuts at 0, 3, 6 and so on, beginning with the empty text and stopping short of the full
  // length. Stepping by three keeps the number of parses down while still landing inside keys,
  // strings and numbers.
  for (size_t n = 0; n < text.size(); n += 3) {
    UirFile f;
    // The message string is shared by all passes, so it is emptied to keep an old reason from
    // passing for a new one.
    error.clear();
    int st = ParseUir(text.substr(0, n), "cut.uir", &f, &error);
    // Success is allowed, since a cut that removes only trailing white space leaves a complete
    // resource.
    if (st < 0) {
      EXPECT_EQ(st, UIE_BAD_RESOURCE);
      EXPECT_FALSE(error.empty());
      // All three lists must be empty: a refusal late in the text may not leave behind the panels
      // or constants read before it.
      EXPECT_TRUE(f.panels.empty() && f.menu_bars.empty() && f.constants.empty());
    }
  }
}

}  // namespace
}  // namespace qv
