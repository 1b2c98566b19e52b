#include "scaler/program/trv_save.h"

#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/qv_apps.h"
#include "common/qv_err.h"
#include "common/qv_file.h"
#include "common/qv_panel.h"
#include "common/qvblock.h"
#include "common/qvfile.h"
#include "platform/rt/rt_time.h"
#include "scaler/program/trv_setup_text.h"
#include "scaler/program/trv_syst.h"
#include "scaler/program/trv_tpar.h"

namespace qv {
namespace {

void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void putf(uint8_t* p, float f) {
  uint32_t v;
  std::memcpy(&v, &f, 4);
  put32(p, v);
}
uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t get32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
float getf(const uint8_t* p) {
  uint32_t v = get32(p);
  float f;
  std::memcpy(&f, &v, 4);
  return f;
}

const char* file_error_id(const _file_class& f, int fallback) {
  int e = f.error;
  if (e <= 0 || e >= BFILE_ERROR_COUNT) e = fallback;
  return bfile_error_strings[e];
}

int meas_info_cap() {
  int cap = g_par.total_block + 1;
  return cap < kTrvMeasInfoCap ? cap : kTrvMeasInfoCap;
}

bool slot_ok(int slot) {
  return slot >= 0 && slot < static_cast<int>(g_mem.block_info.size()) &&
         slot < static_cast<int>(g_mem.block_used.size()) &&
         slot < static_cast<int>(g_mem.not_saved.size());
}

TrvMeasInfo* meas_entry(int n) {
  if (n < 0 || n >= static_cast<int>(g_mem.meas_info.size())) return nullptr;
  return g_mem.meas_info[static_cast<size_t>(n)].get();
}

void use_count_add(int n, int d) {
  if (n < 0 || n >= static_cast<int>(g_mem.meas_info_used.size())) return;
  uint16_t& u = g_mem.meas_info_used[static_cast<size_t>(n)];
  if (d < 0 && u == 0) return;
  u = static_cast<uint16_t>(u + d);
}

// One line on the standard output for each file the auto-save wrote: a
// script or a log watching an unattended run sees what was saved.
void report_saved() {
  int first = -1, blocks = 0;
  uint64_t counts = 0;
  const int points = g_prog.endptr_to_read + 1;
  for (int i = 0; i < g_mem.total_to_save && i < static_cast<int>(g_mem.mem_block.size()); ++i) {
    const uint32_t* v = g_mem.mem_block[static_cast<size_t>(i)] ? trv_slot_data(i) : nullptr;
    if (!v) continue;
    if (first < 0) first = i / g_par.max_block;
    ++blocks;
    for (int k = 0; k < points && k < g_par.block_length; ++k) counts += v[k];
  }
  std::printf("Saved %s: module %d, %d blocks of %d points, %llu counts\n", g_par.spec_fname,
              first < 0 ? 0 : first, blocks, points, static_cast<unsigned long long>(counts));
  std::fflush(stdout);
}

}  // namespace

void encode_meas_info(const TrvMeasInfo& mi, uint8_t out[kTrvMeasInfoSize]) {
  std::memset(out, 0, kTrvMeasInfoSize);
  std::memcpy(out, mi.time, 9);
  std::memcpy(out + 9, mi.date, 11);
  out[8] = 0;
  out[19] = 0;
  put16(out + 20, static_cast<uint16_t>(mi.mode));
  put16(out + 22, mi.points);
  put16(out + 24, mi.steps);
  put16(out + 26, static_cast<uint16_t>(mi.fcurve));
  put16(out + 28, static_cast<uint16_t>(mi.curves));
  putf(out + 30, mi.col_time);
  putf(out + 34, mi.rep_time);
  put16(out + 38, static_cast<uint16_t>(mi.repeat));
  put16(out + 40, mi.cycles);
  putf(out + 42, mi.all_time);
  put16(out + 46, static_cast<uint16_t>(mi.step_used));
}

void decode_meas_info(const uint8_t* in, size_t size, TrvMeasInfo* mi) {
  uint8_t b[kTrvMeasInfoSize] = {};
  if (in) std::memcpy(b, in, size < sizeof b ? size : sizeof b);
  *mi = TrvMeasInfo{};
  std::memcpy(mi->time, b, 9);
  mi->time[8] = 0;
  std::memcpy(mi->date, b + 9, 11);
  mi->date[10] = 0;
  mi->mode = static_cast<int16_t>(get16(b + 20));
  mi->points = get16(b + 22);
  mi->steps = get16(b + 24);
  mi->fcurve = static_cast<int16_t>(get16(b + 26));
  mi->curves = static_cast<int16_t>(get16(b + 28));
  mi->col_time = getf(b + 30);
  mi->rep_time = getf(b + 34);
  mi->repeat = static_cast<int16_t>(get16(b + 38));
  mi->cycles = get16(b + 40);
  mi->all_time = getf(b + 42);
  mi->step_used = static_cast<int16_t>(get16(b + 46));
}

void encode_block_info(const TrvBlockInfo& bi, uint8_t out[kTrvFileBlockInfo]) {
  std::memset(out, 0, kTrvFileBlockInfo);
  std::memcpy(out, bi.serial_no, kTrvSerialLen);
  out[15] = 0;
  put16(out + 16, static_cast<uint16_t>(bi.trigger));
  putf(out + 18, bi.gate);
  putf(out + 22, bi.threshold);
  put16(out + 26, bi.event_threshold);
  put32(out + 28, static_cast<uint32_t>(bi.events));
  putf(out + 32, bi.trig_threshold);
  put16(out + 36, static_cast<uint16_t>(bi.module_type));
  put16(out + 38, bi.holdoff);
}

void decode_block_info(const uint8_t* in, size_t size, TrvBlockInfo* bi) {
  uint8_t b[kTrvFileBlockInfo] = {};
  if (in) std::memcpy(b, in, size < sizeof b ? size : sizeof b);
  std::memcpy(bi->serial_no, b, kTrvSerialLen);
  bi->serial_no[kTrvSerialLen - 1] = 0;
  bi->trigger = static_cast<int16_t>(get16(b + 16));
  bi->gate = getf(b + 18);
  bi->threshold = getf(b + 22);
  bi->event_threshold = get16(b + 26);
  bi->events = static_cast<int32_t>(get32(b + 28));
  bi->trig_threshold = getf(b + 32);
  if (size >= 38) bi->module_type = static_cast<int16_t>(get16(b + 36));
  bi->holdoff = get16(b + 38);
  std::memset(bi->reserved, 0, sizeof bi->reserved);
}

uint32_t* trv_slot_data(int slot) {
  if (g_par.max_block <= 0 || g_par.max_curve <= 0 || slot < 0) return nullptr;
  const int m = slot / g_par.max_block;
  if (m >= kTrvMods || !g_mem.trv_buffer[static_cast<size_t>(m)]) return nullptr;
  const int64_t off = (slot % 2) * kTrvChanB +
                      static_cast<int64_t>((slot / 2) % g_par.max_curve) * g_par.block_length;
  if (off + g_par.block_length > kTrvBufferValues) return nullptr;
  return g_mem.trv_buffer[static_cast<size_t>(m)].get() + off;
}

void fillfilehdr(const char* path, char lines[8][128], const char* const* entries, int data) {
  const char* p = path ? path : "";
  const char* name = p;
  for (const char* c = p; *c; ++c)
    if (*c == '\\' || *c == ':' || *c == '/') name = c + 1;
  std::string title(name);
  size_t dot = title.find('.');
  if (dot != std::string::npos) title.resize(dot);
  auto entry = [&](int i) -> const char* { return entries ? entries[i] : nullptr; };
  auto given = [&](int i) { return entry(i) && *entry(i); };
  std::string contents;
  if (entries) {
    contents = entry(7) ? entry(7) : "";
  } else if (!data) {
    contents = "Autoconfiguration setup file made by system on exit";
  } else if (prog_int(PR_REPEAT) != 0 && g_par.cycles > 0) {
    contents =
        "Automatically saved measurement results - cycle " + std::to_string(g_prog.act_cycle + 1);
  } else {
    contents = "Automatically saved measurement results";
  }
  const std::string vals[8] = {title,
                               given(1) ? entry(1) : "1",
                               "3.4",
                               DateStr(),
                               TimeStr(),
                               !entries ? "System" : (given(5) ? entry(5) : "Unknown"),
                               given(6) ? entry(6) : "Unknown",
                               contents};
  static const char* const labels[8] = {"TITLE : ", "VERSION : ", "REVISION : ", "DATE : ",
                                        "TIME : ",  "AUTHOR : ",  "COMPANY : ",  "CONTENTS : "};
  for (int i = 0; i < 8; ++i) std::snprintf(lines[i], 128, "%s%s", labels[i], vals[i].c_str());
}

int save(int kind, const char* path, const char* const* entries) {
  if (kind != kTrvSaveSetup && kind != kTrvSaveData) return 0;
  if (!path || !*path) return -1;
  const bool data = kind == kTrvSaveData;
  _file_class& f = data ? g_ui.data_file : g_ui.setup_file;
  char ident[64] = {};
  qv_file_ident_text(QV_APP_TRV, data ? 0 : 1, ident, sizeof ident);
  const int mn = g_mods.mod_no;
  const int type = mn >= 0 && mn < kTrvMods ? g_mods.module_type[static_cast<size_t>(mn)] : 0;
  int word = (get_app_ident(QV_APP_TRV, type) << 4) & 0x0FF0;
  if (data) word |= 0xB000;

  unlink_qvfile(&f);
  create_empty_file(&f);
  if (create_qvfile(&f, path, nullptr) < 0) {
    error(file_error_id(f, BFILE_OPEN), path);
    unlink_qvfile(&f);
    return -1;
  }
  char lines[8][128];
  fillfilehdr(path, lines, entries, data ? 1 : 0);
  std::string info;
  for (auto& l : lines) {
    info += l;
    info.push_back('\0');
  }
  if (entries)
    for (int i = 8; entries[i]; ++i) {
      info.append(entries[i], std::strlen(entries[i]) < 127 ? std::strlen(entries[i]) : 127);
      info.push_back('\0');
    }
  info.push_back('\0');
  const std::string body = store_setup_text();

  bool ok = put_info(&f, ident, word, info.data()) >= 0 && put_body(&f, body.c_str()) >= 0;
  std::vector<int> written;
  if (ok && data) {
    const int n = g_mem.no_of_file_info_blocks;
    std::vector<uint8_t> descs(static_cast<size_t>(n > 0 ? n : 0) * kTrvMeasInfoSize);
    for (int i = 0; i < n; ++i) {
      const int d = i < static_cast<int>(g_mem.file_info_blocks.size())
                        ? g_mem.file_info_blocks[static_cast<size_t>(i)]
                        : 0;
      const TrvMeasInfo* mi = meas_entry(d);
      TrvMeasInfo zero{};
      encode_meas_info(mi ? *mi : zero, descs.data() + static_cast<size_t>(i) * kTrvMeasInfoSize);
    }
    const uint32_t bytes = static_cast<uint32_t>(g_par.block_length) * 4u;
    ok = put_measure_info(&f, descs.data(), n, kTrvMeasInfoSize, bytes) >= 0;
    int total = g_mem.total_to_save;
    if (total > static_cast<int>(g_mem.mem_block.size()))
      total = static_cast<int>(g_mem.mem_block.size());
    // The blocks go to the container together, which writes them in a few
    // gathered writes; their records are kept here until it is done.
    std::vector<qv_extended_block> blocks;
    std::vector<std::array<uint8_t, kTrvFileBlockInfo>> recs;
    std::vector<int> slots;
    std::vector<uint16_t> typed;  // each block's type before the save
    for (int i = 0; ok && i < total; ++i) {
      if (!g_mem.mem_block[static_cast<size_t>(i)] || !slot_ok(i)) continue;
      uint32_t* values = trv_slot_data(i);
      if (!values) continue;
      TrvBlockInfo* bi = g_mem.block_info[static_cast<size_t>(i)];
      int pos = 0;
      for (int k = 0; k < n; ++k)
        if (g_mem.file_info_blocks[static_cast<size_t>(k)] == bi->meas_info_no) {
          pos = k;
          break;
        }
      typed.push_back(bi->type);
      if (!hardware && bi->type == 1) bi->type = 5;
      int block_no = i % g_par.max_block + 1;
      if (g_mods.no_of_active_trv > 1) block_no += (i / g_par.max_block) * 4096;
      recs.emplace_back();
      encode_block_info(*bi, recs.back().data());
      blocks.push_back({block_no, bi->type, pos, values, bytes, nullptr, kTrvFileBlockInfo});
      slots.push_back(i);
    }
    for (size_t k = 0; k < blocks.size(); ++k) blocks[k].info_buffer = recs[k].data();
    size_t done = 0;
    if (ok && !blocks.empty() &&
        put_extended_data_blocks(&f, blocks.data(), blocks.size(), &done) <= 0) {
      ok = false;
      // The blocks behind a failed one were not reached: they keep their type.
      for (size_t k = done + 1; k < blocks.size(); ++k)
        g_mem.block_info[static_cast<size_t>(slots[k])]->type = typed[k];
    }
    written.assign(slots.begin(), slots.begin() + static_cast<std::ptrdiff_t>(done));
  }
  if (!ok) {
    error(file_error_id(f, BFILE_WRITE), path);
    abandon_qvfile(&f);
    return -1;
  }
  if (unlink_qvfile(&f) < 0) {
    error(file_error_id(f, BFILE_WRITE), path);
    return -1;
  }
  for (int i : written) {
    if (g_mem.not_saved[static_cast<size_t>(i)]) {
      g_mem.not_saved[static_cast<size_t>(i)] = 0;
      if (g_mem.total_not_saved > 0) --g_mem.total_not_saved;
    }
  }
  return 0;
}

int find_meas_info_no() {
  const int n = g_mem.no_of_meas_info_blocks;
  for (int i = 1; i < n; ++i)
    if (i < static_cast<int>(g_mem.meas_info_used.size()) &&
        g_mem.meas_info_used[static_cast<size_t>(i)] == 0 && meas_entry(i))
      return i;
  if (n >= meas_info_cap() || n >= static_cast<int>(g_mem.meas_info_used.size())) return -1;
  auto* mi = new (std::nothrow) TrvMeasInfo{};
  if (!mi) return -1;
  if (static_cast<int>(g_mem.meas_info.size()) <= n)
    g_mem.meas_info.resize(static_cast<size_t>(n) + 1);
  g_mem.meas_info[static_cast<size_t>(n)].reset(mi);
  g_mem.meas_info_used[static_cast<size_t>(n)] = 0;
  g_mem.no_of_meas_info_blocks = n + 1;
  return n;
}

int update_meas_info_used() {
  const int n = find_meas_info_no();
  if (n < 0) return -1;
  int seen = 0;
  for (int b = 0; b <= g_par.total_block && slot_ok(b); ++b) {
    if (!g_mem.block_used[static_cast<size_t>(b)]) continue;
    TrvBlockInfo* bi = g_mem.block_info[static_cast<size_t>(b)];
    if (bi->meas_info_no == 0) {
      bi->meas_info_no = static_cast<int16_t>(n);
      use_count_add(n, 1);
    }
    if (++seen >= g_mem.total_block_used) {
      if (g_mem.cur_meas_info_no == 0)
        g_mem.meas_info_used[0] = g_mem.meas_info_used[static_cast<size_t>(n)];
      break;
    }
  }
  if (g_mem.cur_meas_info) *meas_entry(n) = *g_mem.cur_meas_info;
  g_mem.cur_meas_info_no = n;
  return n;
}

void actualize_block_info(int module, int channel, int block) {
  if (!slot_ok(block) || module < 0 || module >= kTrvMods) return;
  TrvBlockInfo* bi = g_mem.block_info[static_cast<size_t>(block)];
  const bool used = g_mem.block_used[static_cast<size_t>(block)] != 0;
  const int old = used ? bi->meas_info_no : 0;
  if (old != g_mem.cur_meas_info_no) {
    if (old != 0) use_count_add(old, -1);
    use_count_add(g_mem.cur_meas_info_no, 1);
  }
  bi->meas_info_no = static_cast<int16_t>(g_mem.cur_meas_info_no);
  bi->type = 1;
  std::memcpy(bi->serial_no, g_mods.module_serial_no[module], kTrvSerialLen);
  bi->serial_no[kTrvSerialLen - 1] = 0;
  bi->module_type = g_mods.module_type[static_cast<size_t>(module)];
  bi->trigger = static_cast<int16_t>(read_module_parameter(module, MP_TRIGGER).i);
  bi->trig_threshold = read_module_parameter(module, MP_TRIG_THR).f;
  bi->holdoff = static_cast<uint16_t>(read_module_parameter(module, MP_INP_HOLD).i);
  bi->events = 0;
  bi->gate = read_module_parameter(module, channel ? MP_GATE_B : MP_GATE_A).f;
  bi->threshold = read_module_parameter(module, channel ? MP_INP_THR_B : MP_INP_THR_A).f;
  bi->event_threshold = static_cast<uint16_t>(
      read_module_parameter(module, channel ? MP_EVENT_THR_B : MP_EVENT_THR_A).i);
  if (!used) {
    g_mem.block_used[static_cast<size_t>(block)] = 1;
    ++g_mem.total_block_used;
  }
  if (!g_mem.not_saved[static_cast<size_t>(block)]) {
    g_mem.not_saved[static_cast<size_t>(block)] = 1;
    ++g_mem.total_not_saved;
  }
}

void mark_used_blocks() {
  if (g_prog.system_status != 100 && g_prog.system_status != 200) return;
  if (g_mem.meas_info_used.empty()) return;
  if (g_mem.cur_meas_info_no == 0) g_mem.meas_info_used[0] = 0;
  for (int m = 0; m < kTrvMods; ++m) {
    if (!trv_mod_active(m)) continue;
    for (int k = g_prog.act_curve; k <= g_prog.curves && k < g_par.max_curve; ++k) {
      actualize_block_info(m, 0, trv_block_no(m, k, 0));
      actualize_block_info(m, 1, trv_block_no(m, k, 1));
    }
  }
  if (g_mem.cur_meas_info_no == 0 && update_meas_info_used() < 0) return;
  TrvMeasInfo* mi = meas_entry(g_mem.cur_meas_info_no);
  if (!mi) return;
  std::snprintf(mi->time, sizeof mi->time, "%s", TimeStr());
  std::snprintf(mi->date, sizeof mi->date, "%s", DateStr());
}

void forget_meas_infos() {
  for (int i = 1; i < g_mem.no_of_meas_info_blocks && i < static_cast<int>(g_mem.meas_info.size());
       ++i) {
    if (i < static_cast<int>(g_mem.meas_info_used.size()))
      g_mem.meas_info_used[static_cast<size_t>(i)] = 0;
    g_mem.meas_info[static_cast<size_t>(i)].reset();
  }
  if (g_mem.meas_info.size() > 1) g_mem.meas_info.resize(1);
  g_mem.cur_meas_info_no = 0;
  g_mem.no_of_meas_info_blocks = 1;
}

void clear_block_bookkeeping() {
  std::fill(g_mem.not_saved.begin(), g_mem.not_saved.end(), 0);
  std::fill(g_mem.block_used.begin(), g_mem.block_used.end(), 0);
  g_mem.total_not_saved = g_mem.total_block_used = 0;
  forget_meas_infos();
}

void prepare_block_info(int slot, int d) {
  if (!slot_ok(slot)) return;
  TrvBlockInfo* bi = g_mem.block_info[static_cast<size_t>(slot)];
  if (g_mem.block_used[static_cast<size_t>(slot)] && bi->meas_info_no > 0)
    use_count_add(bi->meas_info_no, -1);
  if (!g_mem.block_used[static_cast<size_t>(slot)]) {
    g_mem.block_used[static_cast<size_t>(slot)] = 1;
    ++g_mem.total_block_used;
  }
  if (g_mem.not_saved[static_cast<size_t>(slot)]) {
    g_mem.not_saved[static_cast<size_t>(slot)] = 0;
    if (g_mem.total_not_saved > 0) --g_mem.total_not_saved;
  }
  int n = 0;
  if (g_mem.meas_hdr_length > kTrvMeasInfoSize) {
    n = g_mem.cur_meas_info_no;
    bi->type = 3;
  } else if (d >= 0 && d < static_cast<int>(g_mem.file_info_blocks.size())) {
    n = g_mem.file_info_blocks[static_cast<size_t>(d)];
    if (n <= 0 || !meas_entry(n)) {
      n = find_meas_info_no();
      if (n < 0) {
        n = 0;
      } else {
        g_mem.file_info_blocks[static_cast<size_t>(d)] = static_cast<int16_t>(n);
        const size_t off = static_cast<size_t>(d) * static_cast<size_t>(g_mem.meas_hdr_length);
        if (d < g_mem.no_of_meas_hdrs && g_mem.meas_hdr_length > 0 &&
            off + static_cast<size_t>(g_mem.meas_hdr_length) <= g_mem.file_meas_info.size())
          decode_meas_info(g_mem.file_meas_info.data() + off,
                           static_cast<size_t>(g_mem.meas_hdr_length), meas_entry(n));
      }
    }
  }
  bi->meas_info_no = static_cast<int16_t>(n);
  TrvMeasInfo* mi = n > 0 ? meas_entry(n) : nullptr;
  if (!mi) return;
  use_count_add(n, 1);
  int room = g_par.block_length;
  if (g_par.meas_mode == 2) room /= 2;
  const int valid = mi->points == 0 ? 65536 : mi->points;
  if (valid > room) mi->points = static_cast<uint16_t>(room);
}

void find_file_mod_no() {
  int fields[4];
  int found = 0;
  const int total = g_mem.file_total < static_cast<int>(g_mem.file_blocks.size())
                        ? g_mem.file_total
                        : static_cast<int>(g_mem.file_blocks.size());
  for (int i = 0; i < total; ++i) {
    const int fld = g_mem.file_blocks[static_cast<size_t>(i)] & 0x3000;
    bool known = false;
    for (int k = 0; k < found; ++k) known = known || fields[k] == fld;
    if (!known && found < 4) fields[found++] = fld;
  }
  g_mem.file_mod_no = found > 0 ? found : 1;
  if (found == 1)
    for (int i = 0; i < total; ++i) g_mem.file_blocks[static_cast<size_t>(i)] &= 0xCFFF;
}

int save_results() {
  g_mem.mem_block.assign(kTrvFileBlocks, 0);
  const int first = prog_int(PR_FCURVE) - 1;
  const int last = prog_int(PR_FCURVE) + prog_int(PR_CURVES) - 2;
  for (int m = 0; m < kTrvMods; ++m) {
    if (!trv_mod_active(m)) continue;
    for (int k = first; k <= last && k < g_par.max_curve; ++k) {
      if (k < 0) continue;
      const int b = trv_block_no(m, k, 0);
      if (b + 1 < kTrvFileBlocks)
        g_mem.mem_block[static_cast<size_t>(b)] = g_mem.mem_block[static_cast<size_t>(b) + 1] = 1;
    }
  }
  // Every slot of the four modules, so module 2's blocks are saved with modules 0 and 2 in use.
  g_mem.total_to_save = kTrvMods * g_par.max_block;
  if (g_mem.total_to_save > kTrvFileBlocks) g_mem.total_to_save = kTrvFileBlocks;
  g_mem.file_info_blocks.assign(kTrvFileBlocks, 0);
  g_mem.no_of_file_info_blocks = 0;
  for (int i = 0; i < g_mem.total_to_save; ++i) {
    if (!g_mem.mem_block[static_cast<size_t>(i)] || !slot_ok(i)) continue;
    const int16_t d = g_mem.block_info[static_cast<size_t>(i)]->meas_info_no;
    bool there = false;
    for (int k = 0; k < g_mem.no_of_file_info_blocks; ++k)
      there = there || g_mem.file_info_blocks[static_cast<size_t>(k)] == d;
    if (!there) g_mem.file_info_blocks[static_cast<size_t>(g_mem.no_of_file_info_blocks++)] = d;
  }
  const int r = save(kTrvSaveData, g_par.spec_fname, nullptr);
  if (r == 0) report_saved();
  g_mem.mem_block.clear();
  g_mem.file_info_blocks.clear();
  g_mem.no_of_file_info_blocks = 0;
  if (r != 0) return 0;
  const unsigned pc = static_cast<unsigned>(prog_int(PR_CYCLES));
  unsigned d = 1;
  for (unsigned v = pc; v >= 10 && d < 5; v /= 10) ++d;
  char* dot = std::strrchr(g_par.spec_fname, '.');
  if (!dot) return 0;
  const size_t before = static_cast<size_t>(dot - g_par.spec_fname);
  char fmt[16], tail[32];
  std::snprintf(fmt, sizeof fmt, "%%0%uu.sdt", d);
  std::snprintf(tail, sizeof tail, fmt, static_cast<unsigned>(g_prog.act_cycle + 2));
  const size_t keep = before >= d ? before - d : 0;
  std::string name(g_par.spec_fname, keep);
  name += tail;
  std::snprintf(g_par.spec_fname, sizeof g_par.spec_fname, "%s", name.c_str());
  return 1;
}

}  // namespace qv
