/*
 * Applies the text of a setup to the program's parameters and display traces, and fetches that
 * text from setup and data files. load opens and validates the file, copies its setup section into
 * a buffer, closes the file and checks the line count before load_setup changes any parameter.
 * load_setup finds the lines between two markers and hands them one by one to load_system_line or
 * load_trace_line, so a line that is refused does not stop those after it. The message counter is
 * shared by the lines of one section: load_setup resets it first and prints the summary last.
 */
#include "scaler/program/trv_io.h"

#include <sys/stat.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "common/limits.h"
#include "common/parmst.h"
#include "common/qv_apps.h"
#include "common/qv_err.h"
#include "common/qv_file.h"
#include "common/qv_setup_text.h"
#include "common/qvfile.h"
#include "platform/rt/ui/rt_ui.h"
#include "scaler/driver/trv_fun.h"
#include "scaler/program/trv_glob.h"
#include "scaler/program/trv_save.h"
#include "scaler/program/trv_syst.h"
#include "scaler/program/trv_tpar.h"

namespace qv {

namespace {

// ---- messages of one reading: the first few, then one summary ----
int g_msg_count = 0;

// The counter rises for suppressed messages too, because the summary derives their number from it:
// after 8 messages 5 were shown and the summary reports 3.
template <class... A>
void setup_msg(const char* id, const A&... args) {
  if (g_msg_count++ < kSetupMaxMessages) error(id, args...);
}

void setup_msg_summary() {
  if (g_msg_count > kSetupMaxMessages) error("SETUP_MSGS", g_msg_count - kSetupMaxMessages);
}

std::string upper(std::string s) {
  // toupper is undefined for negative values, hence the step through unsigned char. Characters are
  // replaced one for one, so positions in the result also fit the original text; load_system_line
  // relies on this for paths.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The lines of a text, never past size, up to the first empty line.
std::vector<std::string_view> split_lines(const char* text, size_t size) {
  // The views point into text, so they must not outlive the caller's buffer.
  std::vector<std::string_view> lines;
  size_t pos = 0;
  while (pos < size) {
    const char* start = text + pos;
    const void* z = std::memchr(start, '\0', size - pos);
    size_t len = z ? static_cast<size_t>(static_cast<const char*>(z) - start) : size - pos;
    if (len == 0) break;
    lines.emplace_back(start, len);
    pos += len + 1;
  }
  return lines;
}

// The field of `line` from `from` up to the delimiter (or the line's end);
// *next gets the position after the delimiter (npos when there was none).
std::string field(std::string_view line, size_t from, char delim, size_t* next) {
  // A start of npos, left by a search that found nothing, gives an empty field, so calls can be
  // chained without a check after each one.
  if (from == std::string_view::npos || from > line.size()) {
    *next = std::string_view::npos;
    return {};
  }
  size_t e = line.find(delim, from);
  std::string f(line.substr(from, e == std::string_view::npos ? std::string_view::npos : e - from));
  // *next is computed from the delimiter and not from the shortened text, so cutting a long field
  // does not shift the one after it.
  if (f.size() > 257) f.resize(257);
  *next = (e == std::string_view::npos) ? std::string_view::npos : e + 1;
  return f;
}

int find_key(const char* const* keys, int count, const std::string& key) {
  for (int i = 0; i < count; ++i)
    if (key == keys[i]) return i;
  return -1;
}

// Converts by the line's letter; "X" gives the integer's value in the key's
// own type. False when the value cannot be taken.
bool make_value(char letter, char key_type, const std::string& text, _ParVal* v) {
  *v = _ParVal{};
  if (letter != 'X') return convert_setup_value(letter, text.c_str(), v) == 0;
  _ParVal n{};
  convert_setup_value('X', text.c_str(), &n);
  // The integer goes into the member that belongs to the key's own type. Narrow types keep the low
  // bits: 65537 for a 'G' key becomes 1.
  switch (key_type) {
    case 'F':
      v->f = static_cast<float>(n.i);
      break;
    case 'D':
      v->d = static_cast<double>(n.i);
      break;
    case 'G':
      v->g = static_cast<uint16_t>(n.i);
      break;
    case 'H':
      v->h = static_cast<int16_t>(n.i);
      break;
    case 'C':
      v->c = static_cast<char>(n.i);
      break;
    case 'U':
    case 'M':
      v->u = static_cast<uint32_t>(n.i);
      break;
    default:
      v->i = n.i;
      break;
  }
  return true;
}

// Handles a line such as "#DI [KEY,I,12]": the head chooses the parameter set, then come key, type
// letter and value. seen and taken carry the module assignment from line to line, so the caller
// must pass the same arrays for a whole section.
void load_system_line(std::string_view raw, bool seen[kTrvMods], bool taken[kTrvMods]) {
  if (raw.size() > static_cast<size_t>(kSetupMaxLine)) {
    setup_msg("IO_ERR_USCMD", std::string(raw.substr(0, 80)) + "...");
    return;
  }
  const std::string line = upper(std::string(raw));
  if (line.empty() || line[0] != '#') {
    setup_msg("IO_ERR_USCMD", line);
    return;
  }
  const std::string head = line.substr(0, 4);
  enum { kProg, kDisp, kMod } kind;
  int n = -1;
  if (head.find("#PR") != std::string::npos)
    kind = kProg;
  else if (head.find("#DI") != std::string::npos)
    kind = kDisp;
  else if (head.size() == 4 && head.compare(0, 3, "#MP") == 0 && head[3] >= '0' && head[3] <= '3') {
    kind = kMod;
    n = head[3] - '0';
  } else {
    setup_msg("IO_ERR_USCMD", line);
    return;
  }
  // n is the module number in the text, target the module of this program that receives the value.
  // They differ when module n is not initialised here.
  int target = n;
  if (kind == kMod) {
    // At the first line of module n, the lower modules that had lines and exist here are marked as
    // taken, so a redirected module does not overwrite them. With modules 0 and 2 initialised,
    // #MP0 stays on 0 and #MP1 goes to 2.
    if (!seen[n]) {
      seen[n] = true;
      for (int j = 0; j < n; ++j)
        if (seen[j] && g_mods.init_act_mod[j]) taken[j] = true;
    }
    if (!g_mods.init_act_mod[n]) {
      target = -1;
      for (int i = 0; i < kTrvMods; ++i)
        if (!taken[i] && g_mods.init_act_mod[i] == 1) {
          target = i;
          break;
        }
      if (target < 0) return;  // no module here to take it
    }
  }
  const char* const* keys = kind == kProg   ? progparm_strings
                            : kind == kDisp ? dispparm_strings
                                            : modparm_strings;
  const int count = kind == kProg   ? static_cast<int>(kTrvProgParCount)
                    : kind == kDisp ? static_cast<int>(kTrvDispParCount)
                                    : static_cast<int>(kTrvModParCount);
  // For program and module lines the set only supplies the key's type; the value is written later
  // through the set_ functions.
  _ParamSet* set = kind == kProg   ? g_par.prog_params
                   : kind == kDisp ? g_par.disp_params
                                   : g_par.mod[static_cast<size_t>(n)];
  if (!set) return;
  size_t p = line.find('[');
  size_t next = 0;
  std::string key = field(line, p == std::string::npos ? p : p + 1, ',', &next);
  const int index = find_key(keys, count, key);
  if (index < 0) {
    setup_msg("UNKNOWN_PAR", key);
    return;
  }
  // A missing letter becomes '\0', so the type check below can report the line instead of reading
  // past its end.
  const char letter = (next != std::string::npos && next < line.size()) ? line[next] : '\0';
  const char own = parameter_type(set, index);
  // Integer bytes are never taken as text.
  if ((letter != 'X' && letter != own) || (letter == 'X' && own == 'S')) {
    setup_msg("WRONG_TYPE", key, letter, 0);
    return;
  }
  // The value starts after the comma that follows the letter and runs to ']', so it may itself
  // contain commas.
  size_t vstart = (next == std::string::npos) ? next : line.find(',', next);
  size_t vend = 0;
  std::string value = field(line, vstart == std::string::npos ? vstart : vstart + 1, ']', &vend);
  if (own == 'S') {
    // Paths keep the case they were written in.
    if (kind == kProg && trv_prog_par_is_path(index))
      value = field(raw, vstart == std::string::npos ? vstart : vstart + 1, ']', &vend);
    if (value.size() > static_cast<size_t>(kParTextSize - 1)) {
      // A shortened path would name a different file, so it is refused; other texts are merely
      // cut, leaving room for the terminator.
      if (kind == kProg && trv_prog_par_is_path(index)) {
        setup_msg("PATH_TOO_LONG", key);
        return;
      }
      value.resize(kParTextSize - 1);
    }
  }
  _ParVal v{};
  if (!make_value(letter, own, value, &v)) return;
  switch (kind) {
    case kProg:
      set_system_parameter(static_cast<int16_t>(index), v);
      break;
    case kDisp:
      set_parameter(set, index, v);
      break;
    case kMod:
      // An X line reaches a module only when it is already active, and it bypasses the activation
      // step and the MP_MODE exclusion below.
      if (letter == 'X') {
        if (g_mods.act_mod[static_cast<size_t>(target)])
          set_module_parameter(target, static_cast<int16_t>(index), v);
        break;
      }
      // Activating a module also raises the count of active modules, once, because act_mod is then
      // set. Values for a module that is still inactive are dropped, so its MP_ACTIVE line has to
      // come before its other lines.
      if (index == MP_ACTIVE && !g_mods.act_mod[static_cast<size_t>(target)] && v.i != 0) {
        set_module_parameter(target, MP_ACTIVE, v);
        g_mods.act_mod[static_cast<size_t>(target)] = 1;
        ++g_mods.no_of_active_trv;
      }
      if (g_mods.act_mod[static_cast<size_t>(target)] && index != MP_MODE)
        set_module_parameter(target, static_cast<int16_t>(index), v);
      break;
  }
}

// Reads the number between *pos and end and moves *pos behind end. *pos and *out stay untouched
// when the delimiter is missing.
bool parse_int(const std::string& s, size_t* pos, char end, int* out) {
  size_t e = s.find(end, *pos);
  if (e == std::string::npos) return false;
  _ParVal v{};
  convert_setup_value('I', s.substr(*pos, e - *pos).c_str(), &v);
  *out = v.i;
  *pos = e + 1;
  return true;
}

// Handles a line such as "#TR #3 [1,15,0,1,2]": trace number, then active, color, module, channel
// and curve. A refused line gives false without a message.
bool load_trace_line(std::string_view raw) {
  if (raw.size() > static_cast<size_t>(kSetupMaxLine)) return false;
  const std::string line = upper(std::string(raw));
  if (line.compare(0, 3, "#TR") != 0) return false;
  size_t h = line.find('#', 1);
  if (h == std::string::npos) return false;
  std::string num = line.substr(h + 1, 4);
  size_t blank = num.find(' ');
  if (blank != std::string::npos) num.resize(blank);
  _ParVal nv{};
  convert_setup_value('I', num.c_str(), &nv);
  const int n = nv.i;
  if (n < 0 || n >= kTrvTraces) return false;
  size_t pos = line.find('[', h);
  if (pos == std::string::npos) return false;
  ++pos;
  int active = 0, color = 0, module = 0, channel = 0, curve = 0;
  // All five numbers are read before the trace is touched, so an incomplete line leaves it as it
  // was.
  if (!parse_int(line, &pos, ',', &active) || !parse_int(line, &pos, ',', &color) ||
      !parse_int(line, &pos, ',', &module) || !parse_int(line, &pos, ',', &channel) ||
      !parse_int(line, &pos, ']', &curve))
    return false;
  TrvTrace& t = g_mem.traces[static_cast<size_t>(n)];
  t.color = static_cast<int16_t>(lim(color, 0, 15));
  t.rgb = static_cast<uint32_t>(DOSColorToRGB(t.color));
  // A module that is not initialised here is replaced by the first one that is; with none, the
  // number stays and the trace gets no data pointer below.
  module = lim(module, 0, kTrvMods - 1);
  if (!g_mods.init_act_mod[static_cast<size_t>(module)]) {
    for (int i = 0; i < kTrvMods; ++i)
      if (g_mods.init_act_mod[static_cast<size_t>(i)] == 1) {
        module = i;
        break;
      }
  }
  t.module = static_cast<int16_t>(module);
  t.channel = static_cast<int16_t>(lim(channel, 0, 1));
  t.curve = static_cast<int16_t>(lim(curve, 1, g_par.max_curve > 0 ? g_par.max_curve : 1));
  if (active) {
    uint32_t* buf = g_mem.trv_buffer[static_cast<size_t>(module)].get();
    // A trace points only into the buffer of an initialised module.
    if (buf && g_mods.init_act_mod[static_cast<size_t>(module)] && t.curve >= 1 &&
        t.curve <= g_par.max_curve) {
      // Curves lie one block apart within a channel's area, and the time values fill the second
      // half of a block. With block_length 2048, channel 0 and curve 3, data is at offset 4096 and
      // time at 5120.
      t.data = buf + t.channel * kTrvChanB + (t.curve - 1) * g_par.block_length;
      t.time = t.data + g_par.block_length / 2;
    } else {
      t.data = t.time = nullptr;
    }
    // The count changes only when the state does, so reading the same setup twice does not count a
    // trace twice.
    if (!t.active) {
      t.active = 1;
      ++g_mem.no_of_active_traces;
    }
  } else {
    if (t.active) {
      t.active = 0;
      t.events = 0;
      --g_mem.no_of_active_traces;
    }
    // An inactive trace points nowhere: a pointer left from before would
    // still lie in the buffer of the module it had, not of the one stored.
    t.data = t.time = nullptr;
  }
  t.events_done = 0;
  t.valid = 0;
  return true;
}

bool regular_file(const char* path) {
  struct stat st {};
  return ::stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

int check_setup_bounds(const char* text, size_t size) {
  if (!text) return -1;
  return split_lines(text, size).size() > static_cast<size_t>(kSetupMaxLines) ? -1 : 0;
}

void load_setup(const char* text, size_t size, int what) {
  if (!text || (what != 2 && what != 3)) return;
  const char* begin = what == 2 ? "SYS_PARA_BEGIN:" : "TRACE_PARA_BEGIN:";
  const char* end = what == 2 ? "SYS_PARA_END:" : "TRACE_PARA_END:";
  auto lines = split_lines(text, size);
  size_t i = 0;
  while (i < lines.size() && lines[i] != begin) ++i;
  if (i >= lines.size()) return;
  ++i;
  // Without an end marker the section runs to the last line of the text.
  size_t last = i;
  while (last < lines.size() && lines[last] != end) ++last;
  if (last == i) return;
  g_msg_count = 0;
  bool seen[kTrvMods] = {}, taken[kTrvMods] = {};
  for (size_t k = i; k < last; ++k) {
    if (what == 2)
      load_system_line(lines[k], seen, taken);
    else
      load_trace_line(lines[k]);
  }
  // The number of traces shown follows from the lines just applied, so it is set after the loop.
  if (what == 3) set_parameter(g_par.disp_params, DI_TRNO, par_int(g_mem.no_of_active_traces));
  if (what == 2 && g_par.prog_params) {
    // The modules measure with the times the window shows, whatever the
    // module lines of an older or edited setup held.
    set_system_parameter(PR_COL_TIME, read_parameter(g_par.prog_params, PR_COL_TIME));
    set_system_parameter(PR_ALL_TIME, read_parameter(g_par.prog_params, PR_ALL_TIME));
  }
  setup_msg_summary();
}

int setup_section_size(_file_class* f, const char* path) {
  if (!f) return -1;
  // Resetting the error first ensures that a code found after get_body stems from this call.
  f->error = BFILE_CLOSED;
  const int size = get_body(f, nullptr, 0);
  if (size > 0) return size;
  // An empty section holds nothing to load and is no fault. One that the
  // header gives a length but that cannot be read (it runs past the end of
  // a file cut short, or its lines are missing) makes the file damaged.
  if (!f->header || f->header->setup_length == 0) return 0;
  // The range test guards the index into bfile_error_strings; a code outside it is reported as a
  // read error.
  const bool known = f->error > BFILE_CLOSED && f->error < BFILE_ERROR_COUNT;
  error(bfile_error_strings[known ? f->error : BFILE_READ], path ? path : "");
  return -1;
}

int load(int kind, const char* fname, int part, int section) {
  if (!fname || part != 3) return -1;
  const bool setup = (kind == 16);
  _file_class& f = setup ? g_ui.setup_file : g_ui.data_file;
  char ident[64] = {};
  qv_file_ident_text(QV_APP_TRV, setup ? 1 : 0, ident, sizeof ident);
  if (!regular_file(fname)) {
    error("BFILE_OPEN", fname);
    return -1;
  }
  unlink_qvfile(&f);
  create_empty_file(&f);
  if (open_qvfile(&f, fname, nullptr) < 0) {
    error(bfile_error_strings[f.error >= 0 && f.error < BFILE_ERROR_COUNT ? f.error : BFILE_OPEN],
          fname);
    unlink_qvfile(&f);
    return -1;
  }
  if (valid_qvfile(&f, ident, 0) == 0) {
    error(setup ? "INV_SETUP" : "INV_DATA", fname);
    unlink_qvfile(&f);
    return -2;
  }
  const int size = setup_section_size(&f, fname);
  if (size <= 0) {
    unlink_qvfile(&f);
    return -2;
  }
  // Two zero bytes more than the section needs, so that the text is followed by a terminator and
  // an empty line.
  std::vector<char> text(static_cast<size_t>(size) + 2, '\0');
  int got = get_body(&f, text.data(), text.size());
  unlink_qvfile(&f);
  if (got <= 0) {
    error(bfile_error_strings[BFILE_READ], fname);
    return -2;
  }
  // This has to come before load_setup, which applies lines as it goes and cannot take them back.
  if (check_setup_bounds(text.data(), static_cast<size_t>(got)) != 0) {
    error("SETUP_BOUNDS", fname);
    return -2;
  }
  // The system section goes first, because trace lines are limited by g_par.max_curve and
  // addressed with g_par.block_length as they stand at that moment.
  if (section == 1) {
    load_setup(text.data(), static_cast<size_t>(got), 2);
    load_setup(text.data(), static_cast<size_t>(got), 3);
    if (setup) g_prog.user_break = 0;
  } else {
    load_setup(text.data(), static_cast<size_t>(got), section);
  }
  return 0;
}

int save_setup_file(const char* fname) {
  if (!fname || !*fname) return -1;
  return save(kTrvSaveSetup, fname, nullptr);
}

}  // namespace qv
