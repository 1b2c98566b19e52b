/*
 * Lets the user choose the directory that holds the start-up setup and the message log, and moves
 * the running program over to it. A menu call shows the popup with the current directory; a folder
 * picked or typed there ends in one routine that checks it, stores it in the registry, copies the
 * two files and only then switches the paths in g_grt and error_out. A typed folder that does not
 * exist is first created on request. Where a step refuses the folder, the field goes back to the
 * directory still in use.
 */
#include "detector/program/grt_opt.h"

#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>

#include "common/qv_apps.h"
#include "common/qv_err.h"
#include "common/qv_panel.h"
#include "common/qv_prog.h"
#include "common/util_fun.h"
#include "detector/program/grt_info.h"
#include "detector/program/grt_state.h"
#include "platform/rt/rt_registry.h"
#include "platform/rt/rt_toolbox.h"
#include "platform/rt/ui/rt_ui.h"
#include "uir/grt_meas_uir.h"

namespace qv {

namespace {

bool is_dir(const std::string& d) {
  struct stat st {};
  return ::stat(d.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Directory strings are joined to file names by plain concatenation and compared as text, so both
// sides need the same closing slash.
std::string with_slash(std::string d) {
  if (d.empty() || d.back() != '/') d += '/';
  return d;
}

// Copies a file into dir under its own name through a temporary file and a
// rename, replacing a file of that name; nothing when the source cannot be read.
void copy_into(const std::string& src, const std::string& dir) {
  std::ifstream in(src, std::ios::binary);
  if (!in) return;
  // Without a slash rfind gives npos, and npos + 1 wraps to 0, so a bare name is taken whole;
  // "/a/auto.set" gives "auto.set".
  const std::string name = src.substr(src.rfind('/') + 1);
  const std::string dst = dir + name;
  if (dst == src) return;
  // The temporary file lies in the target directory, so the rename stays within one file system;
  // the process id keeps two running programs from sharing a name.
  const std::string tmp = dst + ".tmp" + std::to_string(::getpid());
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return;
    out << in.rdbuf();
    // Flushing here brings out a late write error, such as a full disk, while the file of the
    // final name is still untouched. The block then closes the stream before the rename.
    out.flush();
    if (!out) {
      ::unlink(tmp.c_str());
      return;
    }
  }
  if (std::rename(tmp.c_str(), dst.c_str()) != 0) ::unlink(tmp.c_str());
}

void restore_field() { SetCtrlVal(g_grt.opt_panel, OPT_DATA_DIR, g_grt.pdata_dir.c_str()); }

// Switches the program to directory d, which must already exist. The order matters: everything
// that can refuse comes first, so a failure leaves the paths in g_grt and error_out as they were.
void take_directory(std::string d) {
  d = with_slash(d);
  if (strcasecmp(d.c_str(), g_grt.pdata_dir.c_str()) == 0) {
    restore_field();
    return;
  }
  // The setups and the log go there: only a folder of the user's own.
  if (std::string why; check_user_folder(d.c_str(), &why) != 0) {
    MessagePopup("Error", ("The directory " + d + " cannot be used: " + why + ".").c_str());
    restore_field();
    return;
  }
  AddItemToPathCtrlHistory(g_grt.opt_panel, OPT_DATA_DIR, d.c_str());
  char key[128];
  qv_app_key(QV_APP_GRT, nullptr, key, sizeof key);
  // The registry write precedes the copies and the new paths; if it fails, the session stays on
  // the directory that the next start will read.
  if (RegWriteString(HKEY_CURRENT_USER, key, "DataDir", d.c_str()) != 0) {
    restore_field();
    return;
  }
  // Both copies must run before auto_set_file and error_out are changed below, because these still
  // name the source files in the old directory.
  copy_into(g_grt.auto_set_file, d);
  copy_into(error_out, d);
  g_grt.pdata_dir = d;
  restore_field();
  g_grt.auto_set_file = d + "auto.set";
  StringCopyMax(error_out, (d + "grt_err.out").c_str(), sizeof error_out);
}

}  // namespace

// Creates just the last component, so a missing parent gives -1. EEXIST gives -9 for a plain file
// of that name too.
int grt_make_dir(const std::string& dir) {
  if (dir.empty()) return -5;
  if (::mkdir(dir.c_str(), 0755) == 0) return 0;
  switch (errno) {
    case ENOENT:
    case ENOTDIR:
      return -1;
    case EIO:
      return -3;
    case ENOMEM:
      return -4;
    case EINVAL:
    case ENAMETOOLONG:
      return -5;
    case EACCES:
    case EPERM:
    case EROFS:
      return -6;
    case ENOSPC:
    case EDQUOT:
      return -8;
    case EEXIST:
      return -9;
    default:
      return -2;
  }
}

const char* grt_make_dir_text(int code) {
  switch (code) {
    case -1:
      return "One of the path components not found";
    case -3:
      return "General I/O error occurred";
    case -4:
      return "Insufficient memory to complete the operation";
    case -5:
      return "Invalid path";
    case -6:
      return "Access denied";
    case -8:
      return "Disk is full";
    case -9:
      return "Directory or file already exists with same pathname";
    default:
      return "";
  }
}

// The panel is loaded once and its handle kept; later calls only refresh the field and show it
// again, which also drops text left over from an earlier visit.
void InitOptionCallback(int, int, void*, int) {
  if (g_grt.opt_panel <= 0) {
    const int p = LoadPanel55(0, grt_uir_path().c_str(), OPT);
    if (p <= 0) {
      error("LOAD_PANEL", "OPT");
      return;
    }
    g_grt.opt_panel = p;
    NewPathCtrl(p, OPT_DATA_DIR, 4, 1);
  }
  restore_field();
  InstallPopup(g_grt.opt_panel);
}

int OptionCallback(int panel, int control, int event, void*, int, int) {
  if (panel != g_grt.opt_panel || event != EVENT_COMMIT) return 0;
  switch (control) {
    case OPT_CLOSE:
      RemovePopup(0);
      break;
    case OPT_BROWSE: {
      char path[kGrtPathSize] = {};
      if (DirSelectPopup(g_grt.pdata_dir.c_str(), "Select Setup Files Directory", 1, 1, path,
                         sizeof path) == VAL_DIRECTORY_SELECTED)
        take_directory(path);
      break;
    }
    case OPT_DATA_DIR: {
      char path[kGrtPathSize] = {};
      GetCtrlVal(panel, control, path, sizeof path);
      // A typed path may name a folder not yet made. An empty field also fails this test, and
      // answering Yes then ends in code -5, "Invalid path".
      if (is_dir(path)) {
        take_directory(path);
        break;
      }
      const int b = GenericMessagePopup(
          "Warning", "Selected directory does not exist\n  Do you want to create it?", "Yes",
          "Cancel", nullptr, nullptr, 0, VAL_GENERIC_POPUP_BTN2, VAL_GENERIC_POPUP_BTN1,
          VAL_GENERIC_POPUP_BTN2);
      // Button 1 is "Yes"; any other result leaves the disk alone and puts the old directory back.
      if (b != 1) {
        restore_field();
        break;
      }
      const int r = grt_make_dir(path);
      if (r == 0) {
        take_directory(path);
      } else {
        MessagePopup("Error", grt_make_dir_text(r));
        restore_field();
      }
      break;
    }
    default:
      break;
  }
  return 0;
}

}  // namespace qv
