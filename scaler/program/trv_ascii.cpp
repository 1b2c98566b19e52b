// ASCII converter: data blocks of a data file (.sdt) as text columns
// (.asc) for a spreadsheet or a script. The panel stays open beside the
// main window and works through its callbacks. The export is written into
// a temporary file beside the destination and renamed over it only when it
// is complete, so a failed export never replaces a good file.
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/limits.h"
#include "common/qv_apps.h"
#include "common/qv_err.h"
#include "common/qv_file.h"
#include "common/qv_hist.h"
#include "common/qv_panel.h"
#include "common/qvblock.h"
#include "common/qvfile.h"
#include "common/util_fun.h"
#include "platform/rt/rt_file.h"
#include "platform/rt/ui/rt_ui.h"
#include "scaler/program/trv_display.h"
#include "scaler/program/trv_fpanels.h"
#include "scaler/program/trv_glob.h"
#include "scaler/program/trv_hooks.h"
#include "scaler/program/trv_load.h"
#include "scaler/program/trv_names.h"
#include "scaler/program/trv_save.h"
#include "uir/trv_meas_uir.h"

namespace qv {

namespace {

// Counted in 32-bit values, so the buffer takes 262144 bytes. It is also the upper limit for the
// values exported from one block.
constexpr int kConvValues = 0x10000;  // the conversion buffer: 65536 values

// The panel's state, kept while the panel is hidden. sel_block holds one byte for each list row,
// non-zero when checked, and ctotal is the number of checked rows; both have to change together. A
// name containing a star means that no file has been chosen yet.
struct ConvState {
  int panel = 0;
  char sdt_fname[kTrvPathSize] = "*.sdt";
  char d_fname[kTrvPathSize] = "*.asc";
  char sdtfile_dir[kTrvPathSize] = {};
  char dfile_dir[kTrvPathSize] = {};
  int sdtfile_valid = 0;
  int dfile_valid = 0;
  std::vector<uint8_t> sel_block;
  int ctotal = 0;
  int convert_enabled = 0;
  int columns = 1;
};
ConvState g_cv;
// The panel that last filled the file description in g_mem. Panels share that description, so
// init_conv_panel examines its source again when another panel is noted here.
int g_last_examined = 0;

// A fixed-point float as "%12f" prints it, whatever the locale.
void put_float(std::string& out, float v) {
  // Large enough for the longest float in fixed notation: a sign, 39 digits, the point and 6
  // decimals make 47 characters.
  char buf[64];
  auto r =
      std::to_chars(buf, buf + sizeof buf, static_cast<double>(v), std::chars_format::fixed, 6);
  std::string s(buf, r.ec == std::errc() ? r.ptr : buf);
  // Pads on the left to 12 characters: 1.5 becomes "1.500000" with four blanks before it. Longer
  // numbers are kept whole.
  if (s.size() < 12) out.append(12 - s.size(), ' ');
  out += s;
}

// Right-aligned to width; 0 means no padding, and a number wider than width isn't cut.
void put_u32(std::string& out, uint32_t v, int width) {
  char buf[16];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  const size_t n = static_cast<size_t>(r.ptr - buf);
  if (width > 0 && n < static_cast<size_t>(width)) out.append(static_cast<size_t>(width) - n, ' ');
  out.append(buf, n);
}

bool same_file(const char* a, const char* b) {
  struct stat sa {
  }, sb{};
  // Device and inode numbers also recognise one file reached through a link or a different
  // spelling. They need both files to exist, so the comparison of full paths below covers a
  // destination not yet created.
  if (::stat(a, &sa) == 0 && ::stat(b, &sb) == 0)
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
  char fa[kTrvPathSize] = {}, fb[kTrvPathSize] = {};
  return _fullpath(fa, a, sizeof fa) && _fullpath(fb, b, sizeof fb) && std::strcmp(fa, fb) == 0;
}

bool has_star(const char* s) { return std::strchr(s, '*') != nullptr; }

// The single place that decides whether Convert can be used: a readable source, a usable
// destination and at least one checked block. Call it after changing any of the three.
void update_convert(int cp) {
  g_cv.convert_enabled = g_cv.sdtfile_valid == 1 && g_cv.dfile_valid && g_cv.ctotal > 0;
  SetCtrlAttribute(cp, CONV_CONVERT, ATTR_DIMMED, g_cv.convert_enabled ? 0 : 1);
}

void show_exists(int cp) {
  const bool there = FileExists(g_cv.d_fname, nullptr) == 1;
  SetCtrlVal(cp, CONV_EXISTS, there ? 1 : 0);
  SetCtrlAttribute(cp, CONV_EXISTS, ATTR_VISIBLE, there ? 1 : 0);
}

// Row j of the list, sel_block[j] and g_mem.file_blocks[j] describe the same block, and
// convert_sdt_file relies on this order. All blocks start checked; the caller has to set ctotal to
// match.
void fill_block_list(int cp) {
  ClearListCtrl(cp, CONV_LIST);
  const bool several = g_mem.file_mod_no > 1;
  g_cv.sel_block.assign(static_cast<size_t>(g_mem.file_total), 1);
  for (int j = 0; j < g_mem.file_total; ++j) {
    const int no = g_mem.file_blocks[static_cast<size_t>(j)];
    InsertListItem(cp, CONV_LIST, -1, trv_block_no_label(no, several).c_str(), no);
    CheckListItem(cp, CONV_LIST, j, 1);
  }
  if (g_mem.file_total > 0) SetCtrlIndex(cp, CONV_LIST, 0);
  SetCtrlVal(cp, CONV_HEADING, trv_heading(several));
  SetCtrlAttribute(cp, CONV_HEADING, ATTR_VISIBLE, 1);
}

// The source after a change of its name (state 1 exists, 2 new, 0 nothing).
void source_steps(int cp, int state) {
  // The folder of the new name is remembered for the next file dialog and for completing names
  // typed without a folder.
  get_dir(g_cv.sdt_fname, g_cv.sdtfile_dir, nullptr);
  SetCtrlVal(cp, CONV_SOURCE, g_cv.sdt_fname);
  if (state == 2) {
    g_cv.sdtfile_valid = 0;
    ResetTextBox(cp, CONV_IDENT, "");
    if (!has_star(g_cv.sdt_fname)) SetCtrlVal(cp, CONV_IDENT, "Selected file doesn't exist\n");
  }
  if (state == 1) {
    std::string text;
    // Cleared before the file is examined, so that description sizes from an earlier file can't be
    // used to decode this one.
    g_mem.meas_hdr_length = 0;
    g_mem.no_of_meas_hdrs = 0;
    get_file_info(2, 0, g_cv.sdt_fname, &text, &g_cv.sdtfile_valid);
    g_last_examined = cp;
    ResetTextBox(cp, CONV_IDENT, text.c_str());
    // A new source also renames the destination, for example /data/run1.sdt to /data/run1.asc, and
    // replaces one chosen before.
    std::snprintf(g_cv.d_fname, sizeof g_cv.d_fname, "%s", g_cv.sdt_fname);
    set_extension(g_cv.d_fname, sizeof g_cv.d_fname, ".asc");
    g_cv.dfile_valid = 1;
    SetCtrlVal(cp, CONV_DEST, g_cv.d_fname);
    update_filehistlist(qv_app_type, cp, CONV_DEST_HISTORY, "*.asc", g_cv.d_fname, 1);
    show_exists(cp);
  }
  // State 0, a cancelled dialog, skips this part and so keeps the list and its check marks.
  if (state >= 1) {
    if (g_cv.sdtfile_valid == 1 && g_mem.file_total > 0) {
      SetCtrlAttribute(cp, CONV_SELECT_ALL, ATTR_DIMMED, 0);
      SetCtrlAttribute(cp, CONV_DESELECT_ALL, ATTR_DIMMED, 0);
      fill_block_list(cp);
    } else {
      // Reached for a missing or unreadable file and also for a valid one without blocks; in each
      // case there is nothing to convert and the list is emptied.
      g_cv.sdtfile_valid = 0;
      SetCtrlAttribute(cp, CONV_SELECT_ALL, ATTR_DIMMED, 1);
      SetCtrlAttribute(cp, CONV_DESELECT_ALL, ATTR_DIMMED, 1);
      SetCtrlAttribute(cp, CONV_BLOCK_INFO, ATTR_DIMMED, 1);
      ClearListCtrl(cp, CONV_LIST);
      g_mem.file_total = 0;
      g_cv.sel_block.clear();
      SetCtrlAttribute(cp, CONV_HEADING, ATTR_VISIBLE, 0);
    }
    g_cv.ctotal = g_mem.file_total;
    SetCtrlVal(cp, CONV_SELECTED, g_cv.ctotal);
  }
  update_convert(cp);
  if (state > 0 && !has_star(g_cv.sdt_fname))
    update_filehistlist(qv_app_type, cp, CONV_SOURCE_HISTORY, "*.sdt", g_cv.sdt_fname, 1);
}

// Takes the same states as source_steps. A new file is acceptable as destination unless its name
// still contains a star; state 0 leaves dfile_valid as the caller set it.
void dest_steps(int cp, int state) {
  get_dir(g_cv.d_fname, g_cv.dfile_dir, nullptr);
  SetCtrlVal(cp, CONV_DEST, g_cv.d_fname);
  if (state == 2) {
    SetCtrlAttribute(cp, CONV_EXISTS, ATTR_VISIBLE, 0);
    g_cv.dfile_valid = !has_star(g_cv.d_fname);
  } else if (state == 1) {
    g_cv.dfile_valid = 1;
    show_exists(cp);
  }
  update_convert(cp);
  if (state > 0 && !has_star(g_cv.d_fname))
    update_filehistlist(qv_app_type, cp, CONV_DEST_HISTORY, "*.asc", g_cv.d_fname, 1);
}

// A typed name completed: the folder put in front, the extension appended.
int complete_name(char* name, const char* dir, const char* ext) {
  char d[QV_MAXDIR] = {}, n[QV_MAXFILE] = {}, e[QV_MAXEXT] = {};
  // The flags tell which parts were typed. With the folder "/data/" and the extension ".sdt",
  // "run1" becomes "/data/run1.sdt"; a name with its own folder or extension keeps it. The folder
  // is joined as it stands, so it must end with a separator.
  const int flags = fnsplit(name, nullptr, d, n, e);
  std::string s = name;
  if (!(flags & FNS_DIRECTORY)) s = std::string(dir) + s;
  if ((flags & FNS_FILENAME) && !(flags & FNS_EXTENSION)) s += ext;
  // A result too long for the buffer returns -1 and leaves the name unchanged, so callers can drop
  // the input.
  if (s.size() >= kTrvPathSize) return -1;
  std::snprintf(name, kTrvPathSize, "%s", s.c_str());
  return flags;
}

// Returns false and leaves out untouched when nothing is selected or the label is empty or too
// long for a path buffer.
bool ring_label(int cp, int ctrl, char* out) {
  int i = -1;
  std::string label;
  if (GetCtrlIndex(cp, ctrl, &i) != 0 || i < 0 || GetLabelFromIndex(cp, ctrl, i, &label) != 0 ||
      label.empty() || label.size() >= kTrvPathSize)
    return false;
  std::snprintf(out, kTrvPathSize, "%s", label.c_str());
  return true;
}

}  // namespace

// For panels that examine a file themselves: noting another panel here makes the converter read
// its source again at its next refresh.
void trv_note_file_examined(int panel) { g_last_examined = panel; }

void set_extension(char* path, size_t size, const char* ext) {
  std::string s = path;
  // Only a dot in the last path part counts: "/a.b/run" becomes "/a.b/run.asc", while "run.sdt"
  // becomes "run.asc". If the result doesn't fit, the path stays as it was.
  const size_t dot = s.rfind('.');
  if (dot == std::string::npos || s.find('/', dot) != std::string::npos)
    s += ext;
  else
    s = s.substr(0, dot) + ext;
  if (s.size() < size) std::snprintf(path, size, "%s", s.c_str());
}

// Formats one block between its *BLOCK and *END lines, with CR LF line ends. For events each entry
// is a pair: a number from the front of the array and a float from half_offset on. The caller must
// make sure that half_offset + count doesn't pass the end of the array.
std::string ascii_block_text(const std::string& label, const uint32_t* values, int count,
                             bool events, int half_offset, int columns) {
  std::string out = "*BLOCK " + label + "\r\n";
  if (columns < 1) columns = 1;
  for (int i = 0; i < count; ++i) {
    const uint32_t v = values[i];
    if (events) {
      float t = 0.0f;
      // The second half holds floats in an array of integers, so the bits are copied, not
      // converted. With a half_offset of 2048, event 0 combines values[0] and values[2048].
      std::memcpy(&t, &values[half_offset + i], sizeof t);
      put_u32(out, v, 12);
      out += ' ';
      put_float(out, t);
    } else {
      put_u32(out, v, columns == 1 ? 0 : 12);
      if (columns > 1) out += ' ';
    }
    // Ends a line after each full row and after the last value: 5 values in 2 columns break after
    // the 2nd, 4th and 5th. With one column this puts each entry on its own line.
    if (columns == 1 || (i + 1) % columns == 0 || i + 1 == count) out += "\r\n";
  }
  out += "*END\r\n";
  return out;
}

// Returns the number of blocks written, 0 when the source can't be used, or -1 when the
// destination is refused or writing fails. sel is indexed by the block's place in
// g_mem.file_blocks, and blocks beyond its end count as not selected. The call examines src again
// and so overwrites the shared file description in g_mem.
int convert_sdt_file(const char* src, const char* dst, const std::vector<uint8_t>& sel,
                     int columns) {
  if (!src || !dst || FileExists(src, nullptr) != 1) return 0;
  // Only a regular file is replaced: a device, a pipe or a folder is refused.
  struct stat ds {};
  if (::stat(dst, &ds) == 0 && !S_ISREG(ds.st_mode)) {
    error("BFILE_OPEN", dst);
    return -1;
  }
  if (same_file(src, dst)) {
    MessagePopup("Error",
                 "The destination is the source file itself - choose another destination file.");
    return -1;
  }
  std::string ident_text;
  int valid = 0;
  // Examined again at this point so that the block list and description sizes used below belong to
  // the file as it is now.
  if (get_file_info(2, 0, src, &ident_text, &valid) != 0 || valid != 1) return 0;
  std::vector<uint32_t> buffer;
  try {
    // An allocation failure is reported like other errors instead of leaving the callback as an
    // exception.
    buffer.assign(kConvValues, 0);
  } catch (...) {
    error("NOT_ALLOC", "conversion data buffer");
    return 0;
  }
  _file_class f{};
  create_empty_file(&f);
  if (open_qvfile(&f, src, nullptr) < 0) {
    unlink_qvfile(&f);
    error("BFILE_OPEN", src);
    return 0;
  }
  char ident[64] = {};
  qv_file_ident_text(QV_APP_TRV, 0, ident, sizeof ident);
  // Asked twice: first without a buffer for the size, then to fetch the text. The two extra zero
  // bytes make sure that the walk over the strings below finds an end.
  const int isize = get_info(&f, nullptr, 0, ident);
  std::vector<char> info(static_cast<size_t>(isize > 0 ? isize : 0) + 2, '\0');
  const int got = isize > 0 ? get_info(&f, info.data(), info.size(), ident) : 0;
  char temp[kTrvPathSize + 64] = {};
  const int h = CreateTempFile(dst, temp, sizeof temp);
  if (h < 0) {
    // From the opening on, each way out has to release the file with unlink_qvfile.
    unlink_qvfile(&f);
    error("BFILE_OPEN", dst);
    return -1;
  }
  // Once a write has failed, ok stays false: put writes nothing more, the block loop stops and the
  // temporary file isn't committed.
  bool ok = true;
  auto put = [&](const std::string& s) {
    if (ok &&
        WriteFile(h, s.data(), static_cast<int64_t>(s.size())) != static_cast<int64_t>(s.size()))
      ok = false;
    return ok;
  };
  // The info is a row of zero-terminated strings closed by an empty one. Each becomes one line,
  // indented by two blanks, ahead of the first block.
  for (size_t pos = 0; got > 0 && pos < static_cast<size_t>(got) && info[pos];) {
    const size_t len = std::strlen(info.data() + pos);
    put("  " + std::string(info.data() + pos, len) + "\r\n");
    pos += len + 1;
  }
  const bool several = g_mem.file_mod_no > 1;
  const int block_len = g_mem.file_block_length;
  const int mlen = g_mem.meas_hdr_length;
  // Descriptions are decoded only if their length fits a TrvMeasInfo record; otherwise blocks are
  // exported as plain values.
  const bool descs = g_mem.no_of_meas_hdrs > 0 && mlen > 0 && mlen <= kTrvMeasInfoSize;
  int written = 0, selected = 0, read = 0;
  // Counted in advance so that the loop can stop after the last selected block instead of going
  // through the rest of the file's list.
  for (int j = 0; j < g_mem.file_total && j < static_cast<int>(sel.size()); ++j)
    selected += sel[static_cast<size_t>(j)] != 0;
  // Where the search for the next block starts. Carrying it from block to block avoids searching
  // from the beginning of the file each time.
  int64_t position = 0;
  for (int j = 0; ok && j < g_mem.file_total && read < selected; ++j) {
    if (j >= static_cast<int>(sel.size()) || !sel[static_cast<size_t>(j)]) continue;
    const int no = g_mem.file_blocks[static_cast<size_t>(j)];
    int type = 0, desc = 0;
    uint8_t rec[kTrvFileBlockInfo] = {};
    // Cleared for each block, so values of the previous one can't show up after a shorter block.
    std::fill(buffer.begin(), buffer.end(), 0u);
    int64_t next = get_extended_data_block(&f, no, position, &type, &desc, buffer.data(),
                                           buffer.size() * 4, rec, sizeof rec);
    // A block not found from the current position may lie before it, so the search is repeated
    // once from the start of the file.
    if (next < 0)
      next = get_extended_data_block(&f, no, 0, &type, &desc, buffer.data(), buffer.size() * 4, rec,
                                     sizeof rec);
    // Counts the attempts, including failed ones, as the loop ends when it reaches the number
    // selected. A missing block is reported and skipped, and the others are still exported.
    ++read;
    if (next < 0) {
      error("BLOCK_N_FOUND", no);
      continue;
    }
    position = next;
    // What the block holds: from its description, bounded by what was read.
    const int have = block_len > 0 && block_len < kConvValues ? block_len : kConvValues;
    // Without a usable description the whole block length is written as plain values.
    int count = have;
    bool events = false;
    // The complete description has to lie inside the stored bytes: with a length of 512,
    // description 2 needs at least 1536 of them.
    if (descs && desc >= 0 && desc < g_mem.no_of_meas_hdrs &&
        static_cast<size_t>(desc + 1) * static_cast<size_t>(mlen) <= g_mem.file_meas_info.size()) {
      TrvMeasInfo mi{};
      decode_meas_info(
          g_mem.file_meas_info.data() + static_cast<size_t>(desc) * static_cast<size_t>(mlen),
          static_cast<size_t>(mlen), &mi);
      // Mode 2 blocks hold events: numbers in the first half and times in the second, with the
      // event count in the block's own record. A block length of 4096 leaves room for 2048 events,
      // and a larger count is cut to that.
      if (mi.mode == 2) {
        TrvBlockInfo bi{};
        const size_t info_len = f.header ? f.header->block_info_length : 0;
        decode_block_info(rec, info_len < sizeof rec ? info_len : sizeof rec, &bi);
        events = true;
        count = bi.events < 0 ? 0 : bi.events;
        if (count > have / 2) count = have / 2;
      } else {
        // A point count of 0 stands for 65536. The number is then limited to the block length, so
        // it never passes what the block can hold.
        count = mi.points == 0 ? 65536 : mi.points;
        if (count > have) count = have;
      }
    }
    if (put(ascii_block_text(trv_block_no_label(no, several), buffer.data(), count, events,
                             have / 2, columns)))
      ++written;
  }
  unlink_qvfile(&f);
  // Closing can report a write error that went unnoticed before, so it is checked before the
  // temporary file takes the destination's name.
  if (CloseFile(h) != 0) ok = false;
  if (!ok || CommitTempFile(temp, dst) != 0) {
    ::unlink(temp);
    error("BFILE_WRITE", dst);
    return -1;
  }
  return written;
}

// ---- the panel ----

int init_convert_app(int) {
  // The panel is loaded once, and the names, folders and column count are set only then; closing
  // merely hides it, so a later call brings back the earlier choices.
  if (g_cv.panel <= 0) {
    g_cv.panel = LoadPanel55(0, trv_uir_path().c_str(), CONV);
    if (g_cv.panel > 0) {
      std::snprintf(g_cv.sdtfile_dir, sizeof g_cv.sdtfile_dir, "%s", g_prog.pdata_dir);
      std::snprintf(g_cv.dfile_dir, sizeof g_cv.dfile_dir, "%s", g_prog.pdata_dir);
      std::snprintf(g_cv.sdt_fname, sizeof g_cv.sdt_fname, "*.sdt");
      std::snprintf(g_cv.d_fname, sizeof g_cv.d_fname, "*.asc");
      g_cv.dfile_valid = g_cv.sdtfile_valid = g_cv.convert_enabled = 0;
      g_cv.columns = 1;
      g_cv.ctotal = 0;
      g_cv.sel_block.clear();
      g_mem.meas_hdr_length = 0;
    }
  }
  if (g_cv.panel <= 0) {
    g_cv.panel = 0;
    MessagePopup("Error", "Cannot load panel CONV panel");
    return -1;
  }
  int visible = 0;
  GetPanelAttribute(g_cv.panel, ATTR_VISIBLE, &visible);
  // A panel already on screen is only brought to the front; a hidden one is refreshed before it is
  // displayed.
  if (visible) {
    SetActivePanel(g_cv.panel);
  } else {
    init_conv_panel();
    DisplayPanel(g_cv.panel);
  }
  return 0;
}

// Brings the panel in line with the files on disk and with g_mem. It runs before the panel is
// shown and each time it gets the focus, so it must keep the user's check marks when nothing has
// changed.
void init_conv_panel() {
  const int cp = g_cv.panel;
  if (cp <= 0) return;
  SetCtrlVal(cp, CONV_SOURCE, g_cv.sdt_fname);
  SetCtrlVal(cp, CONV_DEST, g_cv.d_fname);
  if (FileExists(g_cv.sdt_fname, nullptr) != 1) {
    g_cv.sdtfile_valid = 0;
    ResetTextBox(cp, CONV_IDENT, "");
    if (!has_star(g_cv.sdt_fname)) SetCtrlVal(cp, CONV_IDENT, "Selected file doesn't exist\n");
  } else if (g_cv.sdtfile_valid == 0 || g_last_examined != cp) {
    // Reached only if the source wasn't valid before or another panel has examined a file since.
    // In the remaining case the list and the selection are left alone.
    g_mem.meas_hdr_length = 0;
    g_mem.no_of_meas_hdrs = 0;
    std::string text;
    get_file_info(2, 0, g_cv.sdt_fname, &text, &g_cv.sdtfile_valid);
    g_last_examined = cp;
    ResetTextBox(cp, CONV_IDENT, text.c_str());
    // A source counts as valid only if it was read properly and contains at least one block.
    g_cv.sdtfile_valid = g_cv.sdtfile_valid == 1 && g_mem.file_total != 0 ? 1 : 0;
    if (g_cv.sdtfile_valid)
      fill_block_list(cp);
    else
      ClearListCtrl(cp, CONV_LIST);
    g_cv.ctotal = g_cv.sdtfile_valid ? g_mem.file_total : 0;
  }
  if (FileExists(g_cv.d_fname, nullptr) == 1) {
    g_cv.dfile_valid = 1;
    SetCtrlAttribute(cp, CONV_EXISTS, ATTR_VISIBLE, 1);
    SetCtrlVal(cp, CONV_EXISTS, 1);
  } else {
    g_cv.dfile_valid = !has_star(g_cv.d_fname);
    SetCtrlAttribute(cp, CONV_EXISTS, ATTR_VISIBLE, 0);
  }
  update_convert(cp);
  if (g_cv.sdtfile_valid) {
    SetCtrlAttribute(cp, CONV_SELECT_ALL, ATTR_DIMMED, 0);
    SetCtrlAttribute(cp, CONV_DESELECT_ALL, ATTR_DIMMED, 0);
    SetCtrlVal(cp, CONV_HEADING, trv_heading(g_mem.file_mod_no > 1));
    SetCtrlAttribute(cp, CONV_HEADING, ATTR_VISIBLE, 1);
  } else {
    SetCtrlAttribute(cp, CONV_SELECT_ALL, ATTR_DIMMED, 1);
    SetCtrlAttribute(cp, CONV_DESELECT_ALL, ATTR_DIMMED, 1);
    SetCtrlAttribute(cp, CONV_BLOCK_INFO, ATTR_DIMMED, 1);
    // An unusable source must not leave a count from an earlier file on display.
    g_cv.ctotal = 0;
    SetCtrlAttribute(cp, CONV_HEADING, ATTR_VISIBLE, 0);
  }
  SetCtrlVal(cp, CONV_SELECTED, g_cv.ctotal);
  SetCtrlVal(cp, CONV_COLUMNS, g_cv.columns);
  create_filehistlist(qv_app_type, cp, CONV_SOURCE_HISTORY, "*.sdt");
  create_filehistlist(qv_app_type, cp, CONV_DEST_HISTORY, "*.asc");
}

void InitConvCallback(int, int, void*, int) { init_convert_app(0); }

int Conv_Callback(int, int event, void*, int, int) {
  // Files may have been created or removed while another window was active, so the panel checks
  // them again.
  if (event == EVENT_GOT_FOCUS) init_conv_panel();
  return 0;
}

int ControlCallback(int panel, int control, int event, void*, int data1, int) {
  const int cp = panel;
  if (cp != g_cv.panel) return 0;
  // The block info button acts on the list's current row, so it is available only while the list
  // is in use.
  if (control == CONV_LIST && event == EVENT_GOT_FOCUS && g_cv.sdtfile_valid) {
    SetCtrlAttribute(cp, CONV_BLOCK_INFO, ATTR_DIMMED, 0);
    return 0;
  }
  // data1 is compared with the button's id so that the button isn't dimmed by the very click that
  // moves the focus to it.
  if (control == CONV_LIST && event == EVENT_LOST_FOCUS && data1 != CONV_BLOCK_INFO) {
    SetCtrlAttribute(cp, CONV_BLOCK_INFO, ATTR_DIMMED, 1);
    return 0;
  }
  if (event != EVENT_COMMIT) return 0;
  switch (control) {
    case CONV_SELECT_SOURCE: {
      // The dialog writes into the name itself, so the old name is kept and put back if the dialog
      // is cancelled or fails.
      char previous[kTrvPathSize];
      std::snprintf(previous, sizeof previous, "%s", g_cv.sdt_fname);
      int s = FileSelectPopupWithHistory(qv_app_type, g_cv.sdtfile_dir, "*.sdt", "*.sdt",
                                         "Select Data File Name", VAL_SELECT_BUTTON, 0, 1, 1, 0,
                                         g_cv.sdt_fname, 0, sizeof g_cv.sdt_fname);
      if (s <= 0) {
        std::snprintf(g_cv.sdt_fname, sizeof g_cv.sdt_fname, "%s", previous);
        s = 0;
      }
      source_steps(cp, s);
      break;
    }
    case CONV_SOURCE:
    case CONV_SOURCE_HISTORY: {
      char name[kTrvPathSize] = {};
      if (control == CONV_SOURCE)
        GetCtrlVal(cp, CONV_SOURCE, name, sizeof name);
      else if (!ring_label(cp, CONV_SOURCE_HISTORY, name))
        break;
      if (complete_name(name, g_cv.sdtfile_dir, ".sdt") < 0) break;
      std::snprintf(g_cv.sdt_fname, sizeof g_cv.sdt_fname, "%s", name);
      // A typed or remembered name may belong to a file that doesn't exist; state 2 then shows the
      // message and empties the list.
      source_steps(cp, FileExists(g_cv.sdt_fname, nullptr) == 1 ? 1 : 2);
      break;
    }
    case CONV_SELECT_DEST: {
      char previous[kTrvPathSize];
      std::snprintf(previous, sizeof previous, "%s", g_cv.d_fname);
      int s = FileSelectPopupWithHistory(qv_app_type, g_cv.dfile_dir, "*.asc", "*.asc",
                                         "Select Destination File Name", VAL_OK_BUTTON, 0, 0, 1, 1,
                                         g_cv.d_fname, 0, sizeof g_cv.d_fname);
      if (s <= 0) {
        std::snprintf(g_cv.d_fname, sizeof g_cv.d_fname, "%s", previous);
        s = 0;
      }
      dest_steps(cp, s);
      break;
    }
    case CONV_DEST:
    case CONV_DEST_HISTORY: {
      char name[kTrvPathSize] = {};
      if (control == CONV_DEST)
        GetCtrlVal(cp, CONV_DEST, name, sizeof name);
      else if (!ring_label(cp, CONV_DEST_HISTORY, name))
        break;
      const int flags = complete_name(name, g_cv.dfile_dir, ".asc");
      if (flags < 0) break;
      std::snprintf(g_cv.d_fname, sizeof g_cv.d_fname, "%s", name);
      int s = 2;
      // Only a folder was given: it is remembered for later, but the destination is marked
      // unusable here because dest_steps leaves the flag alone in state 0.
      if (!(flags & FNS_FILENAME)) {
        s = 0;
        g_cv.dfile_valid = 0;
      } else if (FileExists(g_cv.d_fname, nullptr) == 1) {
        s = 1;
      }
      dest_steps(cp, s);
      break;
    }
    case CONV_COLUMNS: {
      int v = 1;
      GetCtrlVal(cp, CONV_COLUMNS, &v);
      // Limited to 1 to 16 columns and written back, so the control shows the number in use.
      g_cv.columns = static_cast<int>(liml(v, 1, 16));
      SetCtrlVal(cp, CONV_COLUMNS, g_cv.columns);
      break;
    }
    case CONV_CONVERT: {
      if (!g_cv.convert_enabled) break;
      // An existing destination is replaced only after the user has agreed.
      if (FileExists(g_cv.d_fname, nullptr) == 1 && !overwrite_file(cp, g_cv.d_fname)) break;
      SetMouseCursor(VAL_HOUR_GLASS_CURSOR);
      const int n = convert_sdt_file(g_cv.sdt_fname, g_cv.d_fname, g_cv.sel_block, g_cv.columns);
      // The conversion has just examined this panel's source, so g_mem describes it. Noting this
      // keeps the next focus event from reading the file again and checking all blocks.
      g_last_examined = cp;
      show_exists(cp);
      SetMouseCursor(VAL_DEFAULT_CURSOR);
      // A negative result has already been reported inside convert_sdt_file; zero or more is shown
      // as a block count.
      if (n >= 0) {
        char text[64];
        std::snprintf(text, sizeof text, n == 1 ? "%d block converted" : "%d blocks converted", n);
        MessagePopup("", text);
      }
      break;
    }
    case CONV_CLOSE:
      HidePanel(cp);
      break;
    case CONV_LIST: {
      int n = 0;
      GetNumListItems(cp, CONV_LIST, &n);
      if (static_cast<int>(g_cv.sel_block.size()) < n)
        g_cv.sel_block.resize(static_cast<size_t>(n), 0);
      // The check marks of all rows are compared with the stored ones, and ctotal moves by one for
      // each difference: unchecking one row of 5 selected gives 4. A commit that changes no mark
      // leaves the count as it is.
      for (int i = 0; i < n; ++i) {
        int checked = 0;
        IsListItemChecked(cp, CONV_LIST, i, &checked);
        uint8_t& f = g_cv.sel_block[static_cast<size_t>(i)];
        if ((checked != 0) != (f != 0)) {
          f = checked ? 1 : 0;
          g_cv.ctotal += checked ? 1 : -1;
        }
      }
      SetCtrlVal(cp, CONV_SELECTED, g_cv.ctotal);
      update_convert(cp);
      break;
    }
    case CONV_SELECT_ALL:
    case CONV_DESELECT_ALL: {
      // The marks, the stored selection and the count are all replaced together, so the comparison
      // in the CONV_LIST case starts from matching values.
      const int on = control == CONV_SELECT_ALL ? 1 : 0;
      int n = 0;
      GetNumListItems(cp, CONV_LIST, &n);
      g_cv.sel_block.assign(static_cast<size_t>(n), static_cast<uint8_t>(on));
      for (int i = 0; i < n; ++i) CheckListItem(cp, CONV_LIST, i, on);
      g_cv.ctotal = on ? n : 0;
      SetCtrlVal(cp, CONV_SELECTED, g_cv.ctotal);
      update_convert(cp);
      break;
    }
    case CONV_BLOCK_INFO: {
      int row = -1;
      GetCtrlIndex(cp, CONV_LIST, &row);
      if (row < 0) break;
      std::vector<int32_t> items(g_mem.file_blocks.begin(), g_mem.file_blocks.end());
      // Cleared before the call so that a value of 1 afterwards can only come from the block info
      // panel.
      g_prog.para_changed = 0;
      manage_block_info_panel(cp, 0, items.data(), row,
                              std::min<int>(g_mem.file_total, static_cast<int>(items.size())), 1,
                              g_cv.sdt_fname);
      if (g_prog.para_changed) {
        // Settings were taken over: the main window shows them.
        set_axes_attributes();
        initialize_meas_panel();
        display_all_traces();
        g_prog.para_changed = 0;
      }
      // Puts the focus back on the list, which also makes the block info button available again.
      SetActiveCtrl(cp, CONV_LIST);
      break;
    }
    default:
      break;
  }
  return 0;
}

}  // namespace qv
