// The script runner: parses scripts of user steps and plays them from the
// poll; answers popups; records or ends the process on failures.
#include "platform/rt/headless/ui_script.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <limits>
#include <sstream>

#include "platform/rt/headless/headless.h"
#include "platform/rt/headless/script_internal.h"
#include "platform/rt/rt_time.h"
#include "platform/rt/ui/ui_model.h"

namespace qv {

namespace {

// Script text becomes a queue of steps in one process-wide runner, and two hooks consume that
// queue from the same position. The poll hook plays the steps that act, wait or assert. The popup
// hook answers a popup with the step at the head, so an action must leave the head before it opens
// its popup. Failures go through one function, which either only records them or also asks the
// program to end. Steps come from a whole script, from appended text or from single queued
// answers, and each of these ways installs both hooks.
enum class Op {
  Commit, Select, Check, Focus, Key, Menu, Close, Drop, Cursor,
  Popup, Prompt, File, Dir, Hold,
  Wait, WaitPanel, Assert, AssertAttr, Delay, Timeout, Quit, Echo,
};

// One parsed line. The fields in use depend on `op`: "wait GAIN 5 2" gives target "GAIN", args
// {"5", "2"} and seconds 2, while "popup 1 Save" uses only `number` and `expect` when it is
// played.
struct Step {
  Op op = Op::Commit;
  std::string where;               // "file:line"
  // For prompt, file and dir steps this holds the answer itself: the text to type or the path to
  // choose.
  std::string target;              // constant name
  // Starts at the third word of the line, so for "cursor GRAPH 1 2.5 3" the position is in args[1]
  // and args[2].
  std::vector<std::string> args;   // the remaining words
  int number = 0;                  // button, index, cursor, key code, quit code
  // Negative means not given; TimeoutOf then takes the default in force when the step is played,
  // not when it was parsed.
  double seconds = -1;             // wait/popup time-out; delay
  std::string expect;              // words a popup must contain
  bool cancel = false;             // file/dir/prompt: cancel
  double hold_for = -1;            // hold for SECONDS: then choose `number`
};

// The state shared by the poll hook, the popup responder and the exit check. Played steps stay in
// `steps`; `pos` marks the head and equals steps.size() once all are played.
struct Runner {
  std::vector<Step> steps;
  size_t pos = 0;
  bool running = false;
  UiScriptMode mode = UiScriptMode::Record;
  std::string name;
  std::vector<std::string> failures;
  // When the poll first saw the step at the head. NaN means not seen yet, so a step's time-out
  // does not include the time spent on the steps before it.
  double head_since = std::numeric_limits<double>::quiet_NaN();
  double default_timeout = 10.0;
  bool quit_played = false;
  std::string last_acted;  // where the last step that acted stands ("file:line")
  // When the last step was passed; NaN while steps are left or once the overrun has been reported.
  double end_since = std::numeric_limits<double>::quiet_NaN();
  bool ending = false;     // a failure asked the program to shut down
  double ending_since = 0;
  bool atexit_set = false;
};

// Built on first use. StartUiScript calls this before it registers AtExitCheck, so the handler
// runs before the runner is destroyed.
Runner& R() {
  static Runner r;
  return r;
}

// The cast to unsigned char is needed because std::tolower is undefined for negative values, which
// a plain char above 127 can have.
std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Succeeds only when the whole string is one number; `*v` is left alone otherwise.
bool ToNumber(const std::string& s, double* v) {
  if (s.empty()) return false;
  std::istringstream in(s);
  in.imbue(std::locale::classic());  // "1.5" whatever the user's locale
  double d = 0;
  in >> d;
  // Tested before the trailing blanks are skipped; the end-of-input test below then tells whether
  // anything else is left. "3 " is a number, "3 s" is not.
  if (in.fail()) return false;
  in >> std::ws;
  if (!in.eof()) return false;
  *v = d;
  return true;
}

// Number text for messages, in the stream's default six digits: 10.0 gives "10", 0.5 gives "0.5".
std::string Num(double v) {
  std::ostringstream out;
  out.imbue(std::locale::classic());
  out << v;
  return out.str();
}

// The tolerance is relative for large values and absolute below 1: at 2000 it is 2e-6, near zero
// 1e-9. The exact test first also covers equal infinities, whose difference would be NaN.
bool NearlyEqual(double a, double b) {
  if (a == b) return true;
  double scale = std::max({1.0, std::fabs(a), std::fabs(b)});
  return std::fabs(a - b) <= 1e-9 * scale;
}

// Compares as numbers only when both sides parse, so "1.50" equals "1.5"; otherwise the texts must
// match exactly, including case.
bool SameValue(const std::string& have, const std::string& want) {
  double a = 0, b = 0;
  if (ToNumber(have, &a) && ToNumber(want, &b)) return NearlyEqual(a, b);
  return have == want;
}

// ---------------------------------------------------------------- failures

void AtExitCheck() {
  Runner& r = R();
  if (!r.running || r.mode != UiScriptMode::ExitOnFailure) return;
  // A program that ends early without any failure still fails the run when steps are left. After
  // an earlier failure the leftover steps are expected and not reported.
  if (r.failures.empty() && r.pos < r.steps.size()) {
    std::fprintf(stderr, "ui script: %s: the program ended with %zu step(s) left, next at %s\n",
                 r.name.c_str(), r.steps.size() - r.pos, r.steps[r.pos].where.c_str());
    r.failures.push_back("steps left");
  }
  if (!r.failures.empty()) {
    // `_exit` replaces the status the program ended with, but it does not flush the C streams, so
    // this is done by hand first.
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(kUiScriptFailureExit);
  }
}

// In Record mode a failure is only stored, and PollHook plays nothing more from the next poll on.
// In ExitOnFailure mode each failure is also printed, but only the first starts the shutdown.
void Failure(const std::string& what) {
  Runner& r = R();
  r.failures.push_back(what);
  if (r.mode != UiScriptMode::ExitOnFailure) return;
  std::fprintf(stderr, "ui script: %s\n", what.c_str());
  std::fflush(stderr);
  if (r.ending) return;
  // Set before the signal is delivered, so that a further failure raised while the program shuts
  // down does not start a second shutdown.
  r.ending = true;
  r.ending_since = Timer();
  // Let the program shut down through its own signal path when it has one;
  // the exit status becomes the script's failure status either way.
  if (!UiDeliverSignal(SIGTERM)) std::exit(kUiScriptFailureExit);
}

void StepFailure(const Step& s, const std::string& what) { Failure(s.where + ": " + what); }

// ---------------------------------------------------------------- parsing

bool Tokenize(const std::string& line, std::vector<std::string>* words, std::string* error) {
  // Splits on blanks. A quoted text becomes one word without its quotes, and later code cannot
  // tell it from an unquoted word.
  words->clear();
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    // A '#' counts as a comment only where a word would begin: in `a#b` it is part of the word.
    if (i >= line.size() || line[i] == '#') break;
    std::string w;
    if (line[i] == '"') {
      ++i;
      bool closed = false;
      while (i < line.size()) {
        char c = line[i++];
        // Backslash n and t become newline and tab; any other escaped character stands for itself,
        // which is how a quote or a backslash gets into a text.
        if (c == '\\' && i < line.size()) {
          char n = line[i++];
          w += n == 'n' ? '\n' : n == 't' ? '\t' : n;
        } else if (c == '"') {
          closed = true;
          break;
        } else {
          w += c;
        }
      }
      if (!closed) {
        *error = "a text is not closed with \"";
        return false;
      }
    } else {
      while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) w += line[i++];
    }
    // Pushed even when empty, so `prompt ""` answers with an empty text. A word ends at its
    // closing quote: `"a"b` gives two words.
    words->push_back(w);
  }
  return true;
}

// Negative values are refused because Step uses them for "not given".
bool ParseSeconds(const std::string& w, double* v) { return ToNumber(w, v) && *v >= 0 && std::isfinite(*v); }

// Needs at least one word, which ParseScript ensures by skipping empty lines. Counts, numbers,
// keys and attribute names are checked here, so that a faulty line is refused before anything
// plays.
bool ParseStep(const std::vector<std::string>& w, Step* s, std::string* error) {
  const std::string cmd = Lower(w[0]);
  const size_t n = w.size() - 1;
  // Checks the count of words after the command and sets the error text. It stands first in the
  // `&&` chains because the checks behind it index into `w`.
  auto need = [&](size_t lo, size_t hi) {
    if (n < lo || n > hi) {
      *error = cmd + " takes " + (lo == hi ? std::to_string(lo) : std::to_string(lo) + " to " + std::to_string(hi)) +
               " argument(s)";
      return false;
    }
    return true;
  };
  // Accepts "3" and "3.0" but not "3.5". The limit of 1e9 keeps the cast to int in range.
  auto integer = [&](const std::string& t, int* out, const char* what) {
    double d = 0;
    if (!ToNumber(t, &d) || d != std::floor(d) || std::fabs(d) > 1e9) {
      *error = std::string(what) + " \"" + t + "\" is not a whole number";
      return false;
    }
    *out = static_cast<int>(d);
    return true;
  };
  auto words_from = [&](size_t k) {
    std::string e;
    for (size_t i = k; i < w.size(); ++i) e += (e.empty() ? "" : " ") + w[i];
    return e;
  };
  // Filled before the command is known and the count is checked; commands with another layout
  // correct it or ignore it.
  if (n >= 1) s->target = w[1];
  for (size_t i = 2; i < w.size(); ++i) s->args.push_back(w[i]);
  if (cmd == "commit") { s->op = Op::Commit; return need(1, 2); }
  if (cmd == "select") { s->op = Op::Select; return need(2, 2) && integer(w[2], &s->number, "index"); }
  // "check LIST 2 1" checks item 2. The last word stays in args[1], where Act takes "0" as uncheck
  // and anything else as check.
  if (cmd == "check") {
    s->op = Op::Check;
    return need(3, 3) && integer(w[2], &s->number, "index");
  }
  if (cmd == "focus") { s->op = Op::Focus; return need(1, 1); }
  if (cmd == "key") {
    s->op = Op::Key;
    if (!need(1, 2)) return false;
    // The key is the last word, with or without a panel in front of it.
    const std::string& k = w.back();
    s->number = UiParseKey(k);
    if (s->number <= 0) {
      *error = "\"" + k + "\" is not a key";
      return false;
    }
    // With one word the target was filled with the key itself. It must be empty, because Ready and
    // Act take an empty target as a keystroke sent to no particular panel.
    if (n == 1) s->target.clear();
    return true;
  }
  if (cmd == "menu") { s->op = Op::Menu; return need(1, 1); }
  if (cmd == "close") { s->op = Op::Close; return need(1, 1); }
  if (cmd == "drop") { s->op = Op::Drop; return need(2, 1000); }
  if (cmd == "cursor") {
    s->op = Op::Cursor;
    if (!need(4, 4) || !integer(w[2], &s->number, "cursor")) return false;
    // Parsed only to refuse bad input here; Act converts the words again and relies on this check.
    double x = 0, y = 0;
    if (!ToNumber(w[3], &x) || !ToNumber(w[4], &y)) {
      *error = "cursor position must be numbers";
      return false;
    }
    return true;
  }
  if (cmd == "popup") {
    s->op = Op::Popup;
    if (!need(1, 1000) || !integer(w[1], &s->number, "button")) return false;
    // Only the general range is checked here; Responder compares the button with those the popup
    // really has.
    if (s->number < 1 || s->number > 3) {
      *error = "button must be 1, 2 or 3";
      return false;
    }
    s->expect = words_from(2);
    return true;
  }
  if (cmd == "echo") {
    s->op = Op::Echo;
    s->expect = words_from(1);
    return true;
  }
  if (cmd == "hold") {
    s->op = Op::Hold;
    // "hold for 2 1 Save" keeps a popup that contains "Save" open for 2 seconds, then chooses
    // button 1. Without "for", `hold_for` stays negative and HoldOpen waits for the program to
    // end.
    if (n >= 1 && w[1] == "for") {
      if (!need(3, 1000)) return false;
      if (!ParseSeconds(w[2], &s->hold_for)) {
        *error = "\"" + w[2] + "\" is not a number of seconds";
        return false;
      }
      if (!integer(w[3], &s->number, "button")) return false;
      if (s->number < 1 || s->number > 3) {
        *error = "button must be 1, 2 or 3";
        return false;
      }
      s->expect = words_from(4);
      return true;
    }
    s->expect = words_from(1);
    return true;
  }
  if (cmd == "prompt" || cmd == "file" || cmd == "dir") {
    // "file /tmp/a.txt Open" takes the path from the target set above and expects "Open" in the
    // popup; "file cancel Open" cancels it instead.
    s->op = cmd == "prompt" ? Op::Prompt : cmd == "file" ? Op::File : Op::Dir;
    if (!need(1, 1000)) return false;
    s->cancel = w[1] == "cancel";
    s->expect = words_from(2);
    return true;
  }
  if (cmd == "wait") {
    if (!need(2, 3)) return false;
    const std::string v = Lower(w[2]);
    // The wanted state decides the kind of target: "visible" and "hidden" look up a panel,
    // anything else is compared with a control's value.
    s->op = (v == "visible" || v == "hidden") ? Op::WaitPanel : Op::Wait;
    if (n == 3 && !ParseSeconds(w[3], &s->seconds)) {
      *error = "time-out \"" + w[3] + "\" is not a number of seconds";
      return false;
    }
    return true;
  }
  if (cmd == "assert") {
    if (!need(2, 3)) return false;
    // Two words compare a value, as in "assert GAIN 5"; three name an attribute in between, so the
    // wanted value moves from args[0] to args[1].
    s->op = n == 2 ? Op::Assert : Op::AssertAttr;
    // AttrMatches uses the result of this lookup without a null check, so an unknown name must be
    // stopped here.
    if (n == 3 && !UiFindAttribute(w[2])) {
      *error = "\"" + w[2] + "\" is not an attribute";
      return false;
    }
    return true;
  }
  if (cmd == "delay" || cmd == "timeout") {
    s->op = cmd == "delay" ? Op::Delay : Op::Timeout;
    if (!need(1, 1) || !ParseSeconds(w[1], &s->seconds)) {
      // When the count was wrong, `need` has already set the message. The test keeps it and also
      // avoids reading w[1] when there is none.
      if (error->empty()) *error = "\"" + w[1] + "\" is not a number of seconds";
      return false;
    }
    return true;
  }
  if (cmd == "quit") {
    s->op = Op::Quit;
    if (!need(0, 1)) return false;
    // Without a code `number` keeps its default of 0.
    return n == 0 || integer(w[1], &s->number, "code");
  }
  *error = "\"" + w[0] + "\" is not a step";
  return false;
}

// Stops at the first bad line, leaving the steps before it in `*out`. The callers pass a local
// vector and drop it on -1, so no part of a faulty script plays.
int ParseScript(const std::string& text, const std::string& name, std::vector<Step>* out,
                std::string* error) {
  std::istringstream in(text);
  std::string line;
  int no = 0;
  while (std::getline(in, line)) {
    // Blank and comment lines count too, so the reported number is the line in the file.
    ++no;
    // Lets scripts with CRLF line ends parse like those with LF.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::vector<std::string> words;
    std::string err;
    if (!Tokenize(line, &words, &err)) {
      if (error) *error = name + ":" + std::to_string(no) + ": " + err;
      return -1;
    }
    if (words.empty()) continue;
    Step s;
    s.where = name + ":" + std::to_string(no);
    if (!ParseStep(words, &s, &err)) {
      if (error) *error = s.where + ": " + err;
      return -1;
    }
    out->push_back(std::move(s));
  }
  return 0;
}

// ---------------------------------------------------------------- playing

double TimeoutOf(const Step& s) { return s.seconds >= 0 ? s.seconds : R().default_timeout; }

// Handles found by Resolve, 0 meaning none. A panel without a control means the panel itself.
struct Target {
  int panel = 0, control = 0, menu_bar = 0, item = 0;
};

// Tries the wanted kinds in a fixed order, control, panel, then menu item, and the first match
// wins. The flags must agree between Ready, Act and the NotFound message for the same step.
bool Resolve(const Step& s, Target* t, bool want_ctrl, bool want_panel, bool want_item) {
  if (want_ctrl && UiCtrlByConstant(s.target, &t->panel, &t->control)) return true;
  if (want_panel && (t->panel = UiPanelByConstant(s.target)) != 0) {
    // AttrMatches looks at `control` first, so it must be 0 for the panel to be used.
    t->control = 0;
    return true;
  }
  if (want_item && UiMenuItemByConstant(s.target, &t->menu_bar, &t->item)) return true;
  return false;
}

std::string NotFound(const Step& s, bool ctrl, bool panel, bool item) {
  std::string kinds;
  if (ctrl) kinds += "control";
  if (panel) kinds += std::string(kinds.empty() ? "" : " or ") + "panel";
  if (item) kinds += std::string(kinds.empty() ? "" : " or ") + "menu item";
  return "no " + kinds + " " + s.target + " is loaded";
}

// The control's value as text and, for lists, the current item's label.
bool CtrlValue(int panel, int control, std::string* value, std::string* label) {
  const UiControl* c = UiFindCtrl(panel, control);
  if (!c) return false;
  // A control whose value cannot be read as text counts as having an empty value, not as missing.
  if (GetCtrlVal(panel, control, value) < 0) value->clear();
  *label = UiCtrlValueText(panel, control);
  return true;
}

// `have` receives the raw value, even for lists, and ends up in the failure message.
bool ValueMatches(int panel, int control, const std::string& want, std::string* have) {
  std::string value, label;
  CtrlValue(panel, control, &value, &label);
  *have = value;
  const UiControl* c = UiFindCtrl(panel, control);
  if (SameValue(value, want)) return true;
  // A list also matches by the label of its current item, as stored or in the plain form
  // UiPlainLabel gives.
  if (c && c->HasItems() && (label == want || UiPlainLabel(label, nullptr) == want)) return true;
  // One trailing newline in a text box is ignored: "abc\n" matches a wanted "abc".
  if (c && c->kind == CTRL_TEXT_BOX && !value.empty() && value.back() == '\n' &&
      value.substr(0, value.size() - 1) == want)
    return true;
  return false;
}

bool AttrMatches(const Step& s, const Target& t, const std::string& want, std::string* have) {
  const UiAttrInfo* info = UiFindAttribute(s.args[0]);
  int st = 0;
  if (t.control) st = GetCtrlAttribute(t.panel, t.control, info->id, have);
  else if (t.panel) st = GetPanelAttribute(t.panel, info->id, have);
  else st = GetMenuBarAttribute(t.menu_bar, t.item, info->id, have);
  // The error text takes the place of the value, so the failed assert tells why the attribute
  // could not be read.
  if (st < 0) {
    *have = std::string("(") + GetUILastErrorText() + ")";
    return false;
  }
  return SameValue(*have, want);
}

// Returns a negative value on failure. `*reported` tells PollHook that the failure is already
// recorded, so it does not add the last UI error as a second one.
int Act(const Step& s, bool* reported) {
  Target t;
  auto missing = [&](bool c, bool p, bool i) {
    *reported = true;
    StepFailure(s, NotFound(s, c, p, i));
    return -1;
  };
  switch (s.op) {
    case Op::Commit:
      if (!Resolve(s, &t, true, false, false)) return missing(true, false, false);
      // Without a value the control is committed as it stands; with one, the value is passed on as
      // a user's entry.
      return s.args.empty() ? UserCommitCtrl(t.panel, t.control) : UserOperateCtrl(t.panel, t.control, s.args[0]);
    case Op::Select:
      if (!Resolve(s, &t, true, false, false)) return missing(true, false, false);
      return UserSelectIndex(t.panel, t.control, s.number);
    case Op::Check:
      if (!Resolve(s, &t, true, false, false)) return missing(true, false, false);
      return UserCheckListItem(t.panel, t.control, s.number, s.args[1] != "0");
    case Op::Focus:
      if (!Resolve(s, &t, true, false, false)) return missing(true, false, false);
      return UserFocusCtrl(t.panel, t.control);
    case Op::Key:
      if (s.target.empty()) return FakeKeystroke(s.number);
      if (!Resolve(s, &t, false, true, false)) return missing(false, true, false);
      return UserKey(t.panel, s.number);
    case Op::Menu:
      if (!Resolve(s, &t, false, false, true)) return missing(false, false, true);
      return UserChooseMenuItem(t.menu_bar, t.item);
    case Op::Close:
      if (!Resolve(s, &t, false, true, false)) return missing(false, true, false);
      return UserClosePanel(t.panel);
    case Op::Drop:
      if (!Resolve(s, &t, false, true, false)) return missing(false, true, false);
      return UserDropFiles(t.panel, s.args);
    case Op::Cursor: {
      if (!Resolve(s, &t, true, false, false)) return missing(true, false, false);
      double x = 0, y = 0;
      ToNumber(s.args[1], &x);
      ToNumber(s.args[2], &y);
      return UserMoveCursor(t.panel, t.control, s.number, x, y);
    }
    case Op::Quit:
      // RunUserInterface returns the code; a program with a polling loop
      // ends through its signal callback, as on a terminate request.
      R().quit_played = true;
      // The step's code is passed on only here; the signal path below carries no code.
      if (UiRunUserInterfaceActive()) return QuitUserInterface(s.number);
      if (UiDeliverSignal(SIGTERM)) return 0;
      *reported = true;
      StepFailure(s, "quit: the program runs no RunUserInterface and has no signal callback "
                     "(SetSignalCallback) to end on");
      return -1;
    default:
      return 0;
  }
}

// A panel is on the screen only if it and each of its parents are visible. A handle that is not
// found gives false, and the guard ends the walk should the parents form a loop.
bool Shown(int panel) {
  const UiPanel* p = UiFindPanel(panel);
  for (int guard = 0; p && guard < 1000; ++guard) {
    if (!p->visible) return false;
    if (p->parent == 0) return true;
    p = UiFindPanel(p->parent);
  }
  return false;
}

// The step's target exists and is on the screen.
bool Ready(const Step& s) {
  Target t;
  switch (s.op) {
    case Op::Commit:
    case Op::Select:
    case Op::Check:
    case Op::Focus:
    case Op::Cursor:
      return Resolve(s, &t, true, false, false) && Shown(t.panel);
    case Op::Key:
      // A key without a target goes to no particular panel, so there is nothing to wait for.
      return s.target.empty() || (Resolve(s, &t, false, true, false) && Shown(t.panel));
    case Op::Close:
    case Op::Drop:
      return Resolve(s, &t, false, true, false) && Shown(t.panel);
    case Op::Menu: {
      if (!Resolve(s, &t, false, false, true)) return false;
      // A menu item has no panel of its own; it can be reached when some shown panel carries its
      // menu bar.
      for (int h : UiPanelHandles()) {
        const UiPanel* p = UiFindPanel(h);
        if (p && p->menu_bar == t.menu_bar && Shown(h)) return true;
      }
      return false;
    }
    default:
      return true;
  }
}

std::string MisspeltName(const Step& s) {
  return s.target + " is no constant of the resource files loaded (misspelt?)";
}

// These steps are played by Responder when a popup comes; PollHook only watches their time-out.
bool IsPopupStep(Op op) {
  return op == Op::Popup || op == Op::Prompt || op == Op::File || op == Op::Dir || op == Op::Hold;
}

// Moves the head by one step. Clearing `head_since` gives the next step its own full time-out, and
// passing the last step starts the clock for the program's own end.
void Advance() {
  R().pos++;
  R().head_since = std::numeric_limits<double>::quiet_NaN();
  if (R().pos >= R().steps.size()) R().end_since = Timer();
}

// The steps that act on nothing and wait for nothing.
bool IsSetting(Op op) { return op == Op::Timeout || op == Op::Echo; }

// Used by PollHook and Responder alike, so that settings take effect in script order whichever
// comes first.
void PlaySetting(const Step& s) {
  if (s.op == Op::Timeout) {
    R().default_timeout = s.seconds;
  } else {
    std::fprintf(stderr, "ui script: %s: %s\n", s.where.c_str(), s.expect.c_str());
    std::fflush(stderr);
  }
}

// Called by the poll when the event queue is empty: plays steps until one
// acted (one action per poll) or one has to wait.
bool PollHook() {
  // Returns true only after a step has acted; false means that it waits, has nothing left to play
  // or is shutting down.
  Runner& r = R();
  if (!r.running) return false;
  const double now = Timer();
  if (r.ending) {
    // After a failure the program gets 10 seconds to end through its signal path; then the process
    // is ended from here. No further steps play meanwhile.
    if (now - r.ending_since > 10.0) {
      std::fprintf(stderr, "ui script: %s: the program did not end after the failure\n", r.name.c_str());
      std::fflush(stderr);
      ::_exit(kUiScriptFailureExit);
    }
    return false;
  }
  if (!r.failures.empty() && r.mode == UiScriptMode::Record) return false;
  // The guard limits how many steps pass in one poll, so that a long run of settings and asserts
  // still gives control back to the program.
  for (int guard = 0; guard < 1000 && r.pos < r.steps.size(); ++guard) {
    Step& s = r.steps[r.pos];
    // `now` is read once per poll, so a step reached later in the same poll starts with a wait of
    // zero.
    if (std::isnan(r.head_since)) r.head_since = now;
    const double waited = now - r.head_since;
    // A popup step at the head holds back everything behind it until Responder takes it or its
    // time-out passes.
    if (IsPopupStep(s.op)) {
      if (waited > TimeoutOf(s)) {
        StepFailure(s, "no popup came within " + Num(TimeoutOf(s)) + " s");
        Advance();
        continue;
      }
      return false;
    }
    switch (s.op) {
      case Op::Wait:
      case Op::WaitPanel: {
        Target t;
        bool ok = false;
        std::string have;
        if (s.op == Op::Wait) {
          if (Resolve(s, &t, true, false, false)) ok = ValueMatches(t.panel, t.control, s.args[0], &have);
          else have = "(not loaded)";
        } else {
          int p = UiPanelByConstant(s.target);
          const UiPanel* up = UiFindPanel(p);
          // Looks at the panel's own flag only, not at its parents as Shown does.
          bool visible = up && up->visible;
          // A panel that is not loaded is neither visible nor hidden, so waiting for "hidden"
          // needs the panel to exist.
          ok = up && (visible == (Lower(s.args[0]) == "visible"));
          have = !up ? "(not loaded)" : visible ? "visible" : "hidden";
        }
        if (ok) {
          Advance();
          continue;
        }
        // A name that no loaded resource file knows fails at once instead of using up the whole
        // time-out.
        if (s.op == Op::Wait && UiConstantMisspelt(s.target)) {
          StepFailure(s, MisspeltName(s));
          Advance();
          continue;
        }
        if (waited > TimeoutOf(s)) {
          StepFailure(s, "waited " + Num(TimeoutOf(s)) + " s for " + s.target + " to be " + s.args[0] +
                             ", it is " + have);
          Advance();
          continue;
        }
        return false;
      }
      case Op::Delay:
        if (waited >= s.seconds) {
          Advance();
          continue;
        }
        return false;
      case Op::Timeout:
      case Op::Echo:
        PlaySetting(s);
        Advance();
        continue;
      case Op::Assert:
      case Op::AssertAttr: {
        Target t;
        const bool attr = s.op == Op::AssertAttr;
        // An assert does not wait: a target that is not loaded fails at once. Attributes may
        // belong to panels and menu items too, values only to controls.
        if (!Resolve(s, &t, true, attr, attr)) {
          StepFailure(s, NotFound(s, true, attr, attr));
          Advance();
          continue;
        }
        std::string have;
        const std::string& want = attr ? s.args[1] : s.args[0];
        bool ok = attr ? AttrMatches(s, t, want, &have) : ValueMatches(t.panel, t.control, want, &have);
        if (!ok) {
          StepFailure(s, s.target + (attr ? " " + s.args[0] : std::string()) + " is \"" + have +
                             "\", expected \"" + want + "\"");
        }
        Advance();
        continue;
      }
      default: {
        // A user cannot operate what is not on the screen yet: wait for it
        // (up to the time-out), then let the step fail with the reason.
        if (!Ready(s) && waited <= TimeoutOf(s)) {
          // A name that no resource file read so far has cannot come later.
          if (!UiConstantMisspelt(s.target)) return false;
          StepFailure(s, MisspeltName(s));
          Advance();
          continue;
        }
        // The copy and the Advance come before Act because the action can run program code. A
        // popup opened there must find the next step at the head, and steps appended there can
        // move the vector and leave `s` dangling.
        const Step step = s;
        // Set before the action, so that an unexpected popup it opens is reported against this
        // step.
        r.last_acted = step.where;
        Advance();
        bool reported = false;
        if (Act(step, &reported) < 0 && !reported) StepFailure(step, GetUILastErrorText());
        return true;
      }
    }
  }
  if (r.pos >= r.steps.size() && r.mode == UiScriptMode::ExitOnFailure) {
    // The script is over: the program must end on its own now.
    if (!std::isnan(r.end_since) && now - r.end_since > std::max(10.0, r.default_timeout)) {
      Failure(r.name + ": the script has ended " +
              std::string(r.quit_played ? "with quit" : "without quit") + " but the program still runs");
      r.end_since = std::numeric_limits<double>::quiet_NaN();
    }
  }
  return false;
}

// Looks for each word on its own, ignoring case and order, anywhere in the title or message. "save
// file" fits the title "File" with the message "Save changes?". An empty `expect` fits every
// popup; `*missing` gets the first word not found.
bool Contains(const UiPopupRequest& req, const std::string& expect, std::string* missing) {
  const std::string hay = Lower(req.title + " " + req.message);
  std::istringstream in(expect);
  std::string word;
  while (in >> word) {
    if (hay.find(Lower(word)) == std::string::npos) {
      *missing = word;
      return false;
    }
  }
  return true;
}

// Names a popup for messages, as in: file popup "Open". The popup's message follows only when it
// has one.
std::string Describe(const UiPopupRequest& req) {
  const char* kind = "popup";
  switch (req.kind) {
    case UiPopupKind::FileSelect: kind = "file popup"; break;
    case UiPopupKind::DirSelect: kind = "directory popup"; break;
    case UiPopupKind::Prompt: kind = "prompt"; break;
    default: break;
  }
  return std::string(kind) + " \"" + req.title + "\"" + (req.message.empty() ? "" : ": \"" + req.message + "\"");
}

// A popup left open, as by a user who is away: its modal wait lasts until
// the program is ending (a signal) or the step's time-out has passed.
// With "hold for" the user comes back after that time and chooses a button.
bool HoldOpen(const Step& step, const UiPopupRequest& req, UiPopupAnswer* ans, int* status) {
  std::fprintf(stderr, "ui script: %s: %s held open\n", step.where.c_str(), Describe(req).c_str());
  std::fflush(stderr);
  const double since = Timer();
  while (!UiModalWaitEnds()) {
    // Keeps the rest of the program served while the popup is open, as a real modal wait would.
    UiServeDuringModalWait();
    if (step.hold_for >= 0 && Timer() - since >= step.hold_for) {
      // A file or directory popup is left cancelled.
      if (req.kind == UiPopupKind::FileSelect || req.kind == UiPopupKind::DirSelect) return true;
      const int n = static_cast<int>(req.buttons.size());
      // A popup that lists no buttons still accepts button 1 here.
      if (step.number > std::max(n, 1)) {
        StepFailure(step, Describe(req) + " has " + std::to_string(n) + " button(s), not " +
                              std::to_string(step.number));
        *status = UIE_UNEXPECTED_POPUP;
        return true;
      }
      ans->button = step.number;
      ans->cancelled = false;
      return true;
    }
    // The time-out guards only the open-ended form; with "hold for" the given time alone decides.
    if (step.hold_for < 0 && Timer() - since > TimeoutOf(step)) {
      StepFailure(step, Describe(req) + " stayed open " + Num(TimeoutOf(step)) +
                            " s and nothing ended the program");
      // In a process run the failure asks the program to end.
      *status = UiModalWaitEnds() ? UIE_ENDING : UIE_UNEXPECTED_POPUP;
      return true;
    }
    // With a fake clock the loop itself moves the time on by 0.01 s per round; otherwise it sleeps
    // for 10 ms.
    if (FakeClockInstalled()) {
      AdvanceFakeClock(0.01);
    } else {
      timespec ts{0, 10 * 1000 * 1000};
      ::nanosleep(&ts, nullptr);
    }
  }
  *status = UIE_ENDING;
  return true;
}

// Returns false only when no script runs, which leaves the popup unanswered here. Otherwise it
// returns true, and `*status` is written just where the answer is an error.
bool Responder(const UiPopupRequest& req, UiPopupAnswer* ans, int* status) {
  Runner& r = R();
  if (!r.running) return false;
  LogHeadlessPopup(req);
  // The starting answer is a cancelled popup; the failure paths and a cancelled file or directory
  // popup leave it so.
  ans->button = 0;
  ans->cancelled = true;
  // A popup that comes before any poll played the settings in front of its
  // step (a message during start-up) takes them first.
  while (r.pos < r.steps.size() && IsSetting(r.steps[r.pos].op)) {
    PlaySetting(r.steps[r.pos]);
    Advance();
  }
  Step* s = r.pos < r.steps.size() ? &r.steps[r.pos] : nullptr;
  // A generic popup that asks for text can be answered by a prompt step as well as by a popup
  // step.
  const bool text_popup = req.kind == UiPopupKind::Prompt || (req.kind == UiPopupKind::Generic && req.wants_text);
  bool fits = false;
  if (s) {
    switch (s->op) {
      case Op::Popup: fits = req.kind == UiPopupKind::Message || req.kind == UiPopupKind::Confirm ||
                             req.kind == UiPopupKind::Generic; break;
      case Op::Prompt: fits = text_popup; break;
      case Op::File: fits = req.kind == UiPopupKind::FileSelect; break;
      case Op::Dir: fits = req.kind == UiPopupKind::DirSelect; break;
      case Op::Hold: fits = true; break;
      default: break;
    }
  }
  // The waiting step is not used up, so it stays at the head for the popup it was written for.
  if (!fits) {
    // The step that acted last caused it; the step waiting next is named too.
    std::string where = r.last_acted.empty() ? r.name + ": before any step acted" : r.last_acted;
    std::string next = s ? " (the next step, " + s->where + ", expects no such popup)" : " (after the last step)";
    Failure(where + ": unexpected " + Describe(req) + next);
    *status = UIE_UNEXPECTED_POPUP;
    return true;
  }
  std::string missing;
  // Here the kind was right but the words were not: the step counts as played and is passed.
  if (!Contains(req, s->expect, &missing)) {
    StepFailure(*s, Describe(req) + " does not contain \"" + missing + "\"");
    Advance();
    *status = UIE_UNEXPECTED_POPUP;
    return true;
  }
  // Copied and passed before it is answered, because HoldOpen serves the program while it waits,
  // and the head must by then be the next step.
  const Step step = *s;
  Advance();
  switch (step.op) {
    case Op::Popup: {
      const int n = static_cast<int>(req.buttons.size());
      if (step.number > n) {
        StepFailure(step, Describe(req) + " has " + std::to_string(n) + " button(s), not " + std::to_string(step.number));
        *status = UIE_UNEXPECTED_POPUP;
        return true;
      }
      ans->button = step.number;
      ans->cancelled = false;
      return true;
    }
    case Op::Prompt:
      if (step.cancel) {
        // A plain prompt is cancelled with button 2; a generic popup uses its own escape button,
        // or 1 when none is set.
        ans->button = req.kind == UiPopupKind::Prompt ? 2 : std::max(1, req.escape_button);
        return true;
      }
      ans->cancelled = false;
      ans->button = 1;
      ans->text = step.target;
      // A limit of 0 means none. With a limit of 4, "abcdef" is answered as "abcd".
      if (req.max_text && ans->text.size() > req.max_text) ans->text.resize(req.max_text);
      return true;
    case Op::Hold:
      return HoldOpen(step, req, ans, status);
    case Op::File:
    case Op::Dir:
      if (step.cancel) {
        if (!req.allow_cancel) {
          StepFailure(step, Describe(req) + " cannot be cancelled");
          *status = UIE_UNEXPECTED_POPUP;
        }
        return true;
      }
      ans->cancelled = false;
      ans->button = 1;
      ans->path = step.target;
      return true;
    default:
      return true;
  }
}

// Repeated on each start or append, since ResetUiScript takes both hooks out.
void InstallHooks() {
  SetPopupResponder(Responder);
  SetPollHook(PollHook);
}

}  // namespace

// With a script running this counts as a failure and can end the program; without one it is only a
// line on stderr.
void ReportUnexpectedPopup(const UiPopupRequest& request) {
  if (R().running) {
    Failure(R().name + ": unexpected " + Describe(request));
  } else {
    std::fprintf(stderr, "headless view: no answer for the %s\n", Describe(request).c_str());
  }
}

int StartUiScript(const std::string& text, const std::string& name, UiScriptMode mode,
                  std::string* error) {
  std::vector<Step> steps;
  // Parsed first, so that a script with an error leaves the runner as it was.
  if (ParseScript(text, name, &steps, error) < 0) return -1;
  Runner& r = R();
  // Drops the steps, failures and settings of an earlier script.
  r = Runner{};
  r.steps = std::move(steps);
  r.running = true;
  r.mode = mode;
  r.name = name;
  // Advance sets this when the last step is passed, which an empty script has no occasion for.
  if (r.steps.empty()) r.end_since = Timer();
  if (mode == UiScriptMode::ExitOnFailure) {
    // The handler is registered once per process even if scripts are started repeatedly; it reads
    // whatever runner state is current at exit.
    static bool registered = false;
    if (!registered) {
      std::atexit(AtExitCheck);
      registered = true;
    }
  }
  InstallHooks();
  return 0;
}

int StartUiScriptFile(const std::string& path, UiScriptMode mode, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (error) *error = path + ": cannot be read";
    return -1;
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  // A folder opens like a file and reads as nothing: not an empty script.
  struct stat st {};
  if (in.bad() || ::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) {
    if (error) *error = path + ": cannot be read";
    return -1;
  }
  // The path serves as the script's name, so messages read as path and line.
  return StartUiScript(ss.str(), path, mode, error);
}

// Adds behind the steps already queued and keeps the position, mode and failures of a running
// script. Line numbers in messages start again at 1 for each appended text. Without a running
// script it starts one in Record mode.
int AppendUiScript(const std::string& text, std::string* error) {
  Runner& r = R();
  std::vector<Step> steps;
  if (ParseScript(text, r.running ? r.name : "test", &steps, error) < 0) return -1;
  if (!r.running) {
    r = Runner{};
    r.running = true;
    r.name = "test";
  }
  for (Step& s : steps) r.steps.push_back(std::move(s));
  InstallHooks();
  return 0;
}

// Clearing `running` also makes AtExitCheck do nothing, so an abandoned script cannot change the
// exit status.
void ResetUiScript() {
  R() = Runner{};
  SetPopupResponder(nullptr);
  SetPollHook(nullptr);
}

bool UiScriptRunning() { return R().running; }
// Also true when there were no steps at all; it says nothing about failures.
bool UiScriptFinished() { return R().pos >= R().steps.size(); }
size_t UiScriptStepsLeft() { return R().steps.size() - std::min(R().pos, R().steps.size()); }
std::vector<std::string> UiScriptFailures() { return R().failures; }

// Drives the script by polling for events until it is finished, has failed or has used up
// `max_polls`. The limit counts polls, not time. Returns 0 only when all steps were passed without
// a failure.
int RunUiScriptToEnd(int max_polls) {
  for (int i = 0; i < max_polls && !UiScriptFinished() && R().failures.empty(); ++i) {
    int p = 0, c = 0;
    GetUserEvent(0, &p, &c);
  }
  // One more poll delivers what the last step queued.
  int p = 0, c = 0;
  GetUserEvent(0, &p, &c);
  return UiScriptFinished() && R().failures.empty() ? 0 : -1;
}

// ---------------------------------------------------------------- test answers

namespace {
// Queues one popup step without going through the parser, so the caller's values are not
// range-checked here. `where` is the name of the calling function and stands in messages in place
// of file and line.
void AppendAnswer(Op op, const std::string& target, int number, bool cancel, const std::string& expect,
                  const char* where) {
  // A test may queue answers before it has chosen a view; one that is already installed is kept.
  if (!GetUiView()) InstallHeadlessView();
  Runner& r = R();
  if (!r.running) {
    r = Runner{};
    r.running = true;
    r.name = "test";
  }
  Step s;
  s.op = op;
  s.where = where;
  s.target = target;
  s.number = number;
  s.cancel = cancel;
  s.expect = expect;
  s.seconds = 1e9;  // answers wait for their popup as long as the test runs
  r.steps.push_back(std::move(s));
  InstallHooks();
}
}  // namespace

// Answers are used in the order they were queued, so this is called before the action that opens
// the popup. Responder fails the step if the popup has fewer buttons than `button`.
void AnswerNextPopup(int button, const std::string& expect) {
  AppendAnswer(Op::Popup, "", button, false, expect, "AnswerNextPopup");
}
// The text is cut to the popup's limit when it is given, not here.
void AnswerNextPrompt(const std::string& text, const std::string& expect) {
  AppendAnswer(Op::Prompt, text, 0, false, expect, "AnswerNextPrompt");
}
void CancelNextPrompt(const std::string& expect) {
  AppendAnswer(Op::Prompt, "", 0, true, expect, "CancelNextPrompt");
}
// The path is handed to the popup as written; nothing here checks that the file exists.
void AnswerNextFileSelect(const std::string& path, const std::string& expect) {
  AppendAnswer(Op::File, path, 0, false, expect, "AnswerNextFileSelect");
}
// If the popup does not allow cancelling, Responder records a failure.
void CancelNextFileSelect(const std::string& expect) {
  AppendAnswer(Op::File, "", 0, true, expect, "CancelNextFileSelect");
}
void AnswerNextDirSelect(const std::string& path, const std::string& expect) {
  AppendAnswer(Op::Dir, path, 0, false, expect, "AnswerNextDirSelect");
}
void CancelNextDirSelect(const std::string& expect) {
  AppendAnswer(Op::Dir, "", 0, true, expect, "CancelNextDirSelect");
}

}  // namespace qv
