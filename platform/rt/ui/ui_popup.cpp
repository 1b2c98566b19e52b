// Popups and file dialogs: built as requests, answered by the popup responder
// (the script runner) or shown by the view.
#include <sys/stat.h>

#include <algorithm>
#include <cctype>

#include "platform/rt/ui/ui_internal.h"

namespace qv {

using namespace uiimpl;

namespace {

// A popup that an ending program does not show (or that the end closed) is
// no library error: nothing goes to stderr for it.
int Ending(const char* fn, const UiPopupRequest& req) {
  // The previous setting is kept and put back, so a program that had already switched
  // break_on_errors off still has it off afterwards. The result is always UIE_ENDING, whatever
  // Fail returns.
  const bool was = M().break_on_errors;
  M().break_on_errors = false;
  Fail(UIE_ENDING, fn, "\"" + req.title + "\": " + req.message);
  M().break_on_errors = was;
  return UIE_ENDING;
}

// Asks the responder first and the view second. A responder that returns false has not answered,
// and the request moves on to the view. A result of 0 means ans was left to the one that handled
// the request; the popup functions that need an answer look at ans only after a result that is not
// negative.
int Show(UiPopupRequest& req, UiPopupAnswer* ans, const char* fn) {
  // A program that is ending asks nobody anything (its signal callback runs first).
  if (UiModalWaitEnds()) return Ending(fn, req);
  // Copied into the request for every kind of popup, so the responder and the view see the
  // directories remembered at this moment.
  req.dir_history = M().dir_history;
  int status = 0;
  if (M().responder && M().responder(req, ans, &status)) {
    // This test comes before the general one for negative codes, so an ending met by the responder
    // is reported through Ending, with break_on_errors off, and not as an ordinary failure.
    if (status == UIE_ENDING) return Ending(fn, req);
    if (status < 0) return Fail(status, fn, "\"" + req.title + "\": " + req.message);
    return 0;
  }
  if (!M().view)
    return Fail(UIE_NO_VIEW, fn, "no view to show \"" + req.title + "\": " + req.message);
  // Reached without a responder or when the responder declined. The view's status goes through the
  // same two tests in the same order.
  int st = M().view->ShowPopup(req, ans);
  if (st == UIE_ENDING) return Ending(fn, req);
  if (st < 0) return Fail(st, fn, "\"" + req.title + "\": " + req.message);
  return 0;
}

// Callers may pass null for a title, message or directory; it becomes an empty text, since
// building a std::string from a null pointer is undefined.
std::string Str(const char* s) { return s ? s : ""; }

// True for anything stat can reach, directories included. When stat fails for another reason, such
// as a missing search permission, the path counts as not there.
bool Exists(const std::string& path) {
  struct stat sb;
  return ::stat(path.c_str(), &sb) == 0;
}

// Cuts at the last slash: "/data/run.sdt" gives "/data", and a bare "run.sdt" gives an empty text.
std::string DirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// The size test keeps a lone "/" from shrinking to nothing; "/data//" becomes "/data".
std::string WithoutTrailingSlash(std::string d) {
  while (d.size() > 1 && d.back() == '/') d.pop_back();
  return d;
}

std::string Lower(std::string s) {
  // The cast to unsigned char is needed because tolower is undefined for negative values other
  // than EOF, which bytes above 127 give where char is signed.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Extensions (".sdt") of the patterns "*.sdt;*.set"; "*.*" and "*" give none.
std::vector<std::string> PatternExtensions(const std::string& list) {
  std::vector<std::string> out;
  size_t start = 0;
  // The test is <= so that the text after the last semicolon is handled too. An empty list makes
  // one pass over an empty pattern and gives nothing.
  while (start <= list.size()) {
    size_t end = list.find(';', start);
    if (end == std::string::npos) end = list.size();
    std::string pat = list.substr(start, end - start);
    // Only the part from the last dot counts: "*.tar.gz" gives ".gz", and a plain file name such
    // as "run.sdt" gives ".sdt".
    size_t dot = pat.rfind('.');
    if (dot != std::string::npos) {
      std::string ext = pat.substr(dot);
      if (ext != ".*" && ext.find('*') == std::string::npos && ext.size() > 1) out.push_back(ext);
    }
    start = end + 1;
  }
  return out;
}

// A dot before the last slash belongs to a directory, so "/a.b/run" has no extension, while
// "/a.b/run.sdt" gives ".sdt".
std::string ExtensionOf(const std::string& path) {
  size_t slash = path.rfind('/');
  size_t dot = path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  return path.substr(dot);
}

}  // namespace

int MessagePopup(const char* title, const char* message) {
  UiPopupRequest req;
  req.kind = UiPopupKind::Message;
  req.title = Str(title);
  req.message = Str(message);
  req.buttons = {"OK"};
  req.active_button = req.enter_button = req.escape_button = 1;
  UiPopupAnswer ans;
  return Show(req, &ans, "MessagePopup");
}

// Returns 1 for Yes, 0 for any other answer and a negative code when the popup could not be shown,
// so callers must not treat every nonzero result as a Yes.
int ConfirmPopup(const char* title, const char* message) {
  UiPopupRequest req;
  req.kind = UiPopupKind::Confirm;
  req.title = Str(title);
  req.message = Str(message);
  req.buttons = {"Yes", "No"};
  req.active_button = req.enter_button = 1;
  req.escape_button = 2;
  UiPopupAnswer ans;
  int st = Show(req, &ans, "ConfirmPopup");
  if (st < 0) return st;
  return ans.button == 1 ? 1 : 0;
}

// Returns the number of the chosen button, counted from 1. Errors come back as 0 and not as a
// negative code; the reason is passed to Fail.
int GenericMessagePopup(const char* title, const char* message, const char* button1,
                        const char* button2, const char* button3, char* response,
                        size_t response_size, int active_button, int enter_button,
                        int escape_button) {
  static const char* fn = "GenericMessagePopup";
  UiPopupRequest req;
  req.kind = UiPopupKind::Generic;
  req.title = Str(title);
  req.message = Str(message);
  if (!button1 || !*button1) {
    Fail(UIE_BAD_ARGUMENT, fn, "the first button needs a label");
    return 0;
  }
  req.buttons.push_back(button1);
  // The third label is looked at only when the second is there, so button numbers have no gaps and
  // match the positions in req.buttons plus 1.
  if (button2 && *button2) {
    req.buttons.push_back(button2);
    if (button3 && *button3) req.buttons.push_back(button3);
  }
  const int n = static_cast<int>(req.buttons.size());
  // A number without a button behind it becomes 0: with two buttons, 2 stays 2 and 3 turns into 0.
  auto valid = [n](int b) { return b >= 1 && b <= n ? b : 0; };
  req.active_button = valid(active_button);
  req.enter_button = valid(enter_button);
  req.escape_button = valid(escape_button);
  req.wants_text = response && response_size > 0;
  // One byte is kept for the terminating null, so a buffer of 16 takes 15 characters.
  req.max_text = req.wants_text ? response_size - 1 : 0;
  UiPopupAnswer ans;
  if (Show(req, &ans, fn) < 0) return 0;
  // The answer comes from the responder or the view, so its button is checked against the buttons
  // this popup really has before it is returned.
  if (ans.button < 1 || ans.button > n) {
    Fail(UIE_BAD_VALUE, fn, "the answer chose button " + std::to_string(ans.button));
    return 0;
  }
  if (req.wants_text) CopyOut(ans.text, response, response_size, fn);
  return ans.button;
}

int PromptPopup(const char* title, const char* message, char* response, size_t response_size) {
  static const char* fn = "PromptPopup";
  if (!response || response_size == 0) return Fail(UIE_NULL_POINTER, fn, "no response buffer");
  // Emptied before anything can fail, so an error or a cancelled popup leaves an empty text and
  // not the caller's old contents.
  response[0] = '\0';
  UiPopupRequest req;
  req.kind = UiPopupKind::Prompt;
  req.title = Str(title);
  req.message = Str(message);
  req.buttons = {"OK", "Cancel"};
  req.active_button = req.enter_button = 1;
  req.escape_button = 2;
  req.wants_text = true;
  req.max_text = response_size - 1;
  UiPopupAnswer ans;
  int st = Show(req, &ans, fn);
  if (st < 0) return st;
  // Cancelling is a normal outcome here: the code is returned directly, without a call to Fail.
  if (ans.cancelled || ans.button == 2) return UIE_NOT_DONE;
  return CopyOut(ans.text, response, response_size, fn);
}

// Takes the answer through fixed steps: make the path absolute or relative to the default
// directory, check the directory, add an extension, copy it out, then look whether it exists. The
// later steps depend on the text the earlier ones built.
int FileSelectPopup(const char* default_directory, const char* default_file_spec,
                    const char* file_type_list, const char* title, int button_label,
                    int restrict_directory, int restrict_extension, int allow_cancel,
                    int allow_make_directory, char* path, size_t path_size) {
  static const char* fn = "FileSelectPopup";
  if (!path || path_size == 0) return Fail(UIE_NULL_POINTER, fn, "no path buffer");
  path[0] = '\0';
  if (button_label < VAL_OK_BUTTON || button_label > VAL_LOAD_BUTTON)
    return Fail(UIE_BAD_ARGUMENT, fn, "button label " + std::to_string(button_label));
  UiPopupRequest req;
  req.kind = UiPopupKind::FileSelect;
  req.title = Str(title);
  req.directory = Str(default_directory);
  req.file_spec = Str(default_file_spec);
  req.type_list = Str(file_type_list);
  req.button_label = button_label;
  req.restrict_directory = restrict_directory != 0;
  req.restrict_extension = restrict_extension != 0;
  req.allow_cancel = allow_cancel != 0;
  req.allow_make_directory = allow_make_directory != 0;
  UiPopupAnswer ans;
  int st = Show(req, &ans, fn);
  if (st < 0) return st;
  // An empty path counts as a cancel, and a cancel is an error when the caller did not allow it.
  if (ans.cancelled || ans.path.empty()) {
    if (!req.allow_cancel) return Fail(UIE_BAD_VALUE, fn, "the popup may not be cancelled");
    return VAL_NO_FILE_SELECTED;
  }
  std::string chosen = ans.path;
  // A bare name is placed in the default directory, or in "." when none was given: "run.sdt" with
  // "/data/" becomes "/data/run.sdt".
  if (chosen.front() != '/') {
    std::string dir = req.directory.empty() ? std::string(".") : req.directory;
    chosen = WithoutTrailingSlash(dir) + "/" + chosen;
  }
  if (req.restrict_directory && !req.directory.empty() &&
      WithoutTrailingSlash(DirOf(chosen)) != WithoutTrailingSlash(req.directory))
    return Fail(UIE_BAD_VALUE, fn, "\"" + chosen + "\" is outside the directory " + req.directory);
  if (req.restrict_extension) {
    // Extensions from the type list come before those of the file spec, so the first type is the
    // one added below. If neither names an extension, the path is left as it is.
    std::vector<std::string> exts = PatternExtensions(req.type_list);
    std::vector<std::string> spec = PatternExtensions(req.file_spec);
    exts.insert(exts.end(), spec.begin(), spec.end());
    if (!exts.empty()) {
      std::string ext = Lower(ExtensionOf(chosen));
      bool ok = std::any_of(exts.begin(), exts.end(),
                            [&](const std::string& e) { return Lower(e) == ext; });
      // The extension is appended, not exchanged: with "*.sdt;*.set", "/data/run.txt" becomes
      // "/data/run.txt.sdt", while "/data/run.SET" passes because the comparison ignores case.
      if (!ok) chosen += exts.front();
    }
  }
  int cut = CopyOut(chosen, path, path_size, fn);
  if (cut < 0) {
    path[0] = '\0';  // a cut path must never be taken for the chosen one
    return cut;
  }
  // Looks at the final path, after any extension was added, because that is the file the caller
  // will open.
  return Exists(chosen) ? VAL_EXISTING_FILE_SELECTED : VAL_NEW_FILE_SELECTED;
}

// Works like FileSelectPopup up to the answer, but hands the chosen directory over as it came: it
// is not joined to the default directory or looked up on disk.
int DirSelectPopup(const char* default_directory, const char* title, int allow_cancel,
                   int allow_make_directory, char* path, size_t path_size) {
  static const char* fn = "DirSelectPopup";
  if (!path || path_size == 0) return Fail(UIE_NULL_POINTER, fn, "no path buffer");
  path[0] = '\0';
  UiPopupRequest req;
  req.kind = UiPopupKind::DirSelect;
  req.title = Str(title);
  req.directory = Str(default_directory);
  req.allow_cancel = allow_cancel != 0;
  req.allow_make_directory = allow_make_directory != 0;
  UiPopupAnswer ans;
  int st = Show(req, &ans, fn);
  if (st < 0) return st;
  if (ans.cancelled || ans.path.empty()) {
    if (!req.allow_cancel) return Fail(UIE_BAD_VALUE, fn, "the popup may not be cancelled");
    return VAL_NO_DIRECTORY_SELECTED;
  }
  int cut = CopyOut(ans.path, path, path_size, fn);
  if (cut < 0) {
    // As with files, a shortened path could name a different directory, so the buffer is emptied.
    path[0] = '\0';
    return cut;
  }
  return VAL_DIRECTORY_SELECTED;
}

int AddToFilePopupDirHistory(const char* directory) {
  if (!directory) return Fail(UIE_NULL_POINTER, "AddToFilePopupDirHistory");
  std::string d = directory;
  if (d.empty()) return Fail(UIE_BAD_ARGUMENT, "AddToFilePopupDirHistory", "empty directory");
  auto& h = M().dir_history;
  // A directory already in the list keeps its place and is not moved to the end.
  if (std::find(h.begin(), h.end(), d) == h.end()) {
    h.push_back(d);
    // At most 64 entries are kept; adding a 65th drops the one at the front, which was added
    // first.
    if (h.size() > 64) h.erase(h.begin());
  }
  return 0;
}

std::vector<std::string> GetFilePopupDirHistory() { return M().dir_history; }

}  // namespace qv
