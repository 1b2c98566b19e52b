/*
 * Turns the current parameters and traces into one string of NUL-ended lines, a parameter section
 * followed by a trace section. store_setup_text reads the global sets afresh on each call, and
 * store_setup copies its result or just reports the length. A length asked for with a null buffer
 * therefore holds only while the parameters stay unchanged.
 */
#include "scaler/program/trv_setup_text.h"

#include <cstdio>
#include <cstring>

#include "common/parmst.h"
#include "common/qv_setup_text.h"
#include "scaler/driver/trv_fun.h"
#include "scaler/program/trv_glob.h"
#include "scaler/program/trv_tpar.h"

namespace qv {

namespace {

void add_line(std::string& out, const std::string& line) {
  out += line;
  out.push_back('\0');
}

// Each line "<prefix>[key,type,value]" goes straight into out.
void write_set(std::string& out, const char* prefix, const _ParamSet* set, const char* const* keys,
               int count) {
  char buf[300];
  for (int i = 0; i < count; ++i) {
    const char type = parameter_type(set, i);
    // A value that can't be formatted leaves the field empty, so the line still carries its key
    // and type, as in "[key,type,]".
    if (format_setup_value(type, read_parameter(set, i), buf, sizeof buf) < 0) buf[0] = '\0';
    out += prefix;
    out += '[';
    out += keys[i];
    out += ',';
    out += type;
    out += ',';
    out += buf;
    out += ']';
    out.push_back('\0');
  }
}

}  // namespace

std::string store_setup_text() {
  std::string out;
  out.reserve(8192);
  add_line(out, "SYS_PARA_BEGIN:");
  if (g_par.prog_params)
    write_set(out, "#PR ", g_par.prog_params, progparm_strings, kTrvProgParCount);
  if (g_par.disp_params)
    write_set(out, "#DI ", g_par.disp_params, dispparm_strings, kTrvDispParCount);
  for (int m = 0; m < kTrvMods; ++m) {
    // Inactive modules and those without a parameter set get no "#MP" lines; the module number
    // stays in the prefix, so gaps remain visible.
    if (TRV_test_if_active(static_cast<int16_t>(m)) != 1 || !g_par.mod[static_cast<size_t>(m)])
      continue;
    char prefix[8];
    std::snprintf(prefix, sizeof prefix, "#MP%d ", m);
    write_set(out, prefix, g_par.mod[static_cast<size_t>(m)], modparm_strings, kTrvModParCount);
  }
  add_line(out, "SYS_PARA_END:");
  add_line(out, "TRACE_PARA_BEGIN:");
  for (int n = 0; n < kTrvTraces; ++n) {
    const TrvTrace& t = g_mem.traces[static_cast<size_t>(n)];
    char line[80];
    std::snprintf(line, sizeof line, "#TR #%d [%d,%d,%d,%d,%d]", n, t.active, t.color, t.module,
                  t.channel, t.curve);
    add_line(out, line);
  }
  add_line(out, "TRACE_PARA_END:");
  // Follows the NUL of the last line, so the text ends in two; size() counts both.
  out.push_back('\0');
  return out;
}

int store_setup(char* buf, size_t size) {
  std::string text = store_setup_text();
  if (buf) {
    if (size < text.size()) return -1;
    std::memcpy(buf, text.data(), text.size());
  }
  return static_cast<int>(text.size());
}

}  // namespace qv
