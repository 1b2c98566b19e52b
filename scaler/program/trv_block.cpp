/*
 * Turns the record of a measured block into readable text, or writes its settings back into the
 * program parameters. The record and its measurement description come either from the tables in
 * g_mem or from a data file, and both routes fill the same two structures, so the last step does
 * not depend on the source. That step either applies the settings to the system and to each active
 * module, or builds the text. Block type 0 means there is nothing to describe, and type 4 carries
 * only a date and time, so it is never applied.
 */
#include "scaler/program/trv_block.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

#include "common/qv_apps.h"
#include "common/qv_err.h"
#include "common/qv_file.h"
#include "common/qvblock.h"
#include "common/qvfile.h"
#include "scaler/program/trv_glob.h"
#include "scaler/program/trv_load.h"
#include "scaler/program/trv_save.h"
#include "scaler/program/trv_syst.h"
#include "scaler/program/trv_tpar.h"

namespace qv {
namespace {

// The attribute lets the compiler check the arguments against the format. One call adds at most
// 255 characters; anything longer is cut, so long text has to be split over several calls.
void add(std::string& s, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void add(std::string& s, const char* fmt, ...) {
  char buf[256];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  s += buf;
}

const char* model_of(int code) { return code < 40 ? "TRV-300" : code == 40 ? "TRV-400" : "TRV-400A"; }

// Gate, input threshold and event threshold are single values in the record, so channels A and B
// of a module get the same number. Inactive modules are skipped and keep their parameters.
void apply_settings(const TrvBlockInfo& bi, const TrvMeasInfo& mi) {
  set_system_parameter(PR_MODE, par_int(mi.mode));
  set_system_parameter(PR_POINT_ACT, par_uint(prog_uint(PR_POINT_ACT)));
  set_system_parameter(PR_STEP_ACT, par_uint(prog_uint(PR_STEP_ACT)));
  // A stored count of 0 stands for 65536 points; block_info_text reads it the same way.
  change_no_of_points(1, mi.points == 0 ? 65536 : mi.points);
  set_system_parameter(PR_COL_TIME, par_float(mi.col_time));
  set_system_parameter(PR_ALL_TIME, par_float(mi.all_time));
  set_system_parameter(PR_USEMVR, par_int(mi.step_used));
  for (int m = 0; m < kTrvMods; ++m) {
    if (!trv_mod_active(m)) continue;
    set_module_parameter(m, MP_TRIGGER, par_int(bi.trigger));
    set_module_parameter(m, MP_GATE_A, par_float(bi.gate));
    set_module_parameter(m, MP_GATE_B, par_float(bi.gate));
    set_module_parameter(m, MP_INP_THR_A, par_float(bi.threshold));
    set_module_parameter(m, MP_INP_THR_B, par_float(bi.threshold));
    set_module_parameter(m, MP_EVENT_THR_A, par_int(bi.event_threshold));
    set_module_parameter(m, MP_EVENT_THR_B, par_int(bi.event_threshold));
    set_module_parameter(m, MP_TRIG_THR, par_float(bi.trig_threshold));
    set_module_parameter(m, MP_INP_HOLD, par_int(bi.holdoff));
  }
  // Accumulation is derived from the step count: 1 step switches it off, 10 steps switch it on.
  set_system_parameter(PR_ACCUM, par_int(mi.steps != 1 ? 1 : 0));
  set_system_parameter(PR_STEPS, par_int(mi.steps));
  set_system_parameter(PR_FCURVE, par_int(mi.fcurve));
  set_system_parameter(PR_CURVES, par_int(mi.curves));
  set_system_parameter(PR_REPEAT, par_int(mi.repeat));
  set_system_parameter(PR_REP_TIME, par_float(mi.rep_time));
  // Marks the panels as out of date; actualize_meas_panel clears the flag once it has redrawn
  // them.
  g_prog.para_changed = 1;
}

}  // namespace

std::string block_info_text(int type, const TrvBlockInfo& bi, const TrvMeasInfo& mi) {
  std::string s;
  if (type == 1 || type == 3)
    add(s, " Module Identification    :  %s   %s\n", model_of(bi.module_type), bi.serial_no);
  add(s, " Creation date & time    :  %.11s  %.9s", mi.date, mi.time);
  // Type 4 ends here, with the date line and no line break after it.
  if (type == 4) return s;
  // The mode indexes meas_mode_strings, so a value outside 0 to 2 from a damaged record is shown
  // as mode 0.
  const int mode = mi.mode >= 0 && mi.mode <= 2 ? mi.mode : 0;
  add(s, "\n\n Measurement mode     :  %s", meas_mode_strings[mode]);
  add(s, "\n Collection time             :  %-14.4g s", static_cast<double>(mi.col_time));
  if (mode == 2) {
    add(s, "\n Overall Collection time      :  %-14.4g s", static_cast<double>(mi.all_time));
    add(s, "\n Valid Events                  :  %d", bi.events);
  } else if (mi.points == 0) {
    add(s, "\n Valid Points                  :  65536");
  } else {
    add(s, "\n Valid Points                  :  %d", mi.points);
  }
  add(s, "\n Trigger Condition         :  %d", bi.trigger);
  // Codes of 40 and above have a trigger threshold line; the hold-off line further down needs
  // exactly 41. There a code of 6 prints 6 * 10 / 15 = 4 ns.
  if (bi.module_type > 39) add(s, "\n Trigger Threshold         :  %-6.4g V", static_cast<double>(bi.trig_threshold));
  add(s, "\n Gate Level                    :  %-6.4g V", static_cast<double>(bi.gate));
  add(s, "\n Input Threshold            :  %-6.4g V", static_cast<double>(bi.threshold));
  // The hold-off code counts 15ths of 10 ns.
  if (bi.module_type == 41 && bi.holdoff != 0)
    add(s, "\n Input Holdoff Time         :  %-6.3g ns", bi.holdoff * 10.0 / 15.0);
  if (mode == 2) add(s, "\n Event Threshold         :  %d", bi.event_threshold);
  else if (mode == 1) add(s, "\n No of accumulated curves:  %d", mi.steps);
  add(s, "\n First measured curve   :  %d", mi.fcurve);
  add(s, "\n Measured curves         :  %d", mi.curves);
  add(s, "\n Repeat                          :  %s", mi.repeat ? "On" : "Off");
  if (mi.repeat) add(s, "\n Repeat Time     :  %-5.4f s", static_cast<double>(mi.rep_time));
  add(s, "\n Stepping Motor              :  %s", mi.step_used ? "Used" : "Not Used");
  if (mi.cycles) add(s, "\n No of cycles:  %d", mi.cycles);
  return s;
}

int display_block_info(int block, int apply, int in_file, const char* fname, std::string* text) {
  std::string local;
  std::string& out = text ? *text : local;
  // Cleared before any check, so every early return leaves the caller with empty text instead of
  // that of the previous block.
  out.clear();
  TrvBlockInfo bi{};
  TrvMeasInfo mi{};
  int type = 0;
  if (!in_file) {
    if (block < 0 || block >= static_cast<int>(g_mem.block_info.size()) ||
        block >= static_cast<int>(g_mem.block_used.size()) || !g_mem.block_used[static_cast<size_t>(block)])
      return 0;
    bi = *g_mem.block_info[static_cast<size_t>(block)];
    type = bi.type;
    if (type == 0) return 0;
    const int n = bi.meas_info_no;
    // A block can outlive its description, because clear_memory_blocks resets those entries, so
    // both the index and the pointer are tested.
    if (n < 0 || n >= static_cast<int>(g_mem.meas_info.size()) || !g_mem.meas_info[static_cast<size_t>(n)]) return 0;
    mi = *g_mem.meas_info[static_cast<size_t>(n)];
  } else {
    _file_class& f = g_ui.data_file;
    // The file object is shared through g_ui, so whatever it still holds is released before it is
    // set up again.
    unlink_qvfile(&f);
    create_empty_file(&f);
    if (!fname || open_qvfile(&f, fname, nullptr) < 0) {
      // An error code outside the table falls back to BFILE_OPEN, which keeps the index into the
      // strings valid.
      const int e = f.error > 0 && f.error < BFILE_ERROR_COUNT ? f.error : BFILE_OPEN;
      error(bfile_error_strings[e], fname ? fname : "");
      unlink_qvfile(&f);
      return -1;
    }
    char ident[64] = {};
    qv_file_ident_text(QV_APP_TRV, 0, ident, sizeof ident);
    if (valid_qvfile(&f, ident, 0) == 0) {
      unlink_qvfile(&f);
      return -1;
    }
    int desc = 0;
    uint8_t rec[kTrvFileBlockInfo] = {};
    // Taken from the header now, because the file is released before the record is decoded.
    const size_t info_len = f.header ? f.header->block_info_length : 0;
    if (get_extended_data_block(&f, block, 0, &type, &desc, nullptr, 0, rec, sizeof rec) < 0) {
      if (f.error > 0 && f.error < BFILE_ERROR_COUNT) error(bfile_error_strings[f.error], fname);
      unlink_qvfile(&f);
      return -1;
    }
    unlink_qvfile(&f);
    bi.module_type = 30;
    // Only bytes that both the file and the buffer have are decoded. The module type set
    // beforehand stands unless the decoder replaces it, and 30 reads as a TRV-300.
    decode_block_info(rec, info_len < sizeof rec ? info_len : sizeof rec, &bi);
    if (type == 0) return 0;
    if (g_mem.meas_hdr_length > kTrvMeasInfoSize) {
      error("HDR_LENGTH", fname);
      return -1;
    }
    const size_t len = static_cast<size_t>(g_mem.meas_hdr_length);
    // The whole description must lie inside the loaded bytes: with a length of 100, entry 2 needs
    // 300 of them. They come from g_mem, which is why the file can already be released.
    if (desc < 0 || desc >= g_mem.no_of_meas_hdrs || len == 0 ||
        (static_cast<size_t>(desc) + 1) * len > g_mem.file_meas_info.size())
      return 0;
    decode_meas_info(g_mem.file_meas_info.data() + static_cast<size_t>(desc) * len, len, &mi);
  }
  if (apply) {
    if (type == 4) return 0;
    apply_settings(bi, mi);
    return 1;
  }
  out = block_info_text(type, bi, mi);
  // Type 4 returns 0 although its text is filled in, so the panel shows the text but keeps Apply
  // dimmed.
  return type == 4 ? 0 : 1;
}

}  // namespace qv
