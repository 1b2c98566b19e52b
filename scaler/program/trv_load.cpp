/*
 * Examines data and setup files and brings the blocks of a data file into the program's memory.
 * get_file_info validates a file, collects its identification text and fills the file tables in
 * g_mem. mem_block then has to be filled, by trv_load_map_all or by the caller, before load_file
 * is called for blocks; it holds one entry per file block, 0 for "not loaded" or else 1 + (module
 * * 4096 + slot). load_file examines the file again, applies the setup if asked, and copies the
 * mapped blocks into their slots. Both close the shared file structure before they return.
 */
#include "scaler/program/trv_load.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <vector>

#include "common/qv_apps.h"
#include "common/qv_err.h"
#include "common/qv_file.h"
#include "common/qvblock.h"
#include "common/qvfile.h"
#include "scaler/program/trv_glob.h"
#include "scaler/program/trv_io.h"
#include "scaler/program/trv_save.h"
#include "scaler/program/trv_syst.h"
#include "scaler/program/trv_tpar.h"

namespace qv {
namespace {

const char* file_error_id(const _file_class& f, int fallback) {
  // Codes outside the table are replaced by fallback, which must itself be a valid index.
  int e = f.error;
  if (e <= 0 || e >= BFILE_ERROR_COUNT) e = fallback;
  return bfile_error_strings[e];
}

// Opens and validates path in f; -1 after a message.
int open_valid(_file_class& f, const char* path, bool setup, bool report) {
  // Returns -2 when the file cannot be opened and -1 when it is not a valid file of this kind, so
  // that get_file_info can tell the two apart. After 0 the file stays open and the caller must
  // unlink it.
  char ident[64] = {};
  qv_file_ident_text(QV_APP_TRV, setup ? 1 : 0, ident, sizeof ident);
  unlink_qvfile(&f);
  create_empty_file(&f);
  if (open_qvfile(&f, path, nullptr) < 0) {
    if (report) error(file_error_id(f, BFILE_OPEN), path);
    unlink_qvfile(&f);
    return -2;
  }
  if (valid_qvfile(&f, ident, 0) == 0) {
    if (report) error(setup ? "INV_SETUP" : "INV_DATA", path);
    unlink_qvfile(&f);
    return -1;
  }
  return 0;
}

// The lines of a NUL-separated text up to its empty line.
std::vector<std::string> text_lines(const char* t, size_t size) {
  std::vector<std::string> out;
  size_t pos = 0;
  // The size is tested before the byte is read, so a text without an ending empty line is not
  // overrun.
  while (pos < size && t[pos]) {
    size_t end = pos;
    while (end < size && t[end]) ++end;
    out.emplace_back(t + pos, end - pos);
    pos = end + 1;
  }
  return out;
}

void refresh_trace_events() {
  for (auto& t : g_mem.traces) {
    if (!t.active || g_par.max_block <= 0) continue;
    // Slots are ordered by module, then curve, then channel. With max_block 256, module 1, curve 3
    // and channel 1 give 256 + 4 + 1 = 261.
    const int slot = t.module * g_par.max_block + (t.curve - 1) * 2 + t.channel;
    if (slot >= 0 && slot < static_cast<int>(g_mem.block_info.size()))
      t.events = static_cast<uint16_t>(g_mem.block_info[static_cast<size_t>(slot)]->events);
  }
}

}  // namespace

int get_file_info(int mode, int is_setup, const char* path, std::string* text, int* valid) {
  std::string local;
  std::string& out = text ? *text : local;
  out.clear();
  // A '*' marks a file pattern, meaning that no file was chosen yet.
  if (!path || std::strchr(path, '*')) return -1;
  if (valid) *valid = mode;
  _file_class& f = is_setup ? g_ui.setup_file : g_ui.data_file;
  const int r = open_valid(f, path, is_setup != 0, false);
  if (r == -2) {
    out = "Selected file doesn't exist\n";
    return -1;
  }
  if (r < 0) {
    error(is_setup ? "INV_SETUP" : "INV_DATA", path);
    out = "Selected file has not correct TRV format\n";
    return -1;
  }
  char ident[64] = {};
  qv_file_ident_text(QV_APP_TRV, is_setup ? 1 : 0, ident, sizeof ident);
  // The first call only asks for the size, the second one fetches the text.
  const int size = get_info(&f, nullptr, 0, ident);
  std::vector<char> buf(static_cast<size_t>(size > 0 ? size : 0) + 2, '\0');
  const int got = size > 0 ? get_info(&f, buf.data(), buf.size(), ident) : 0;
  if (got <= 0) {
    out = "Selected file has not correct TRV format\n";
    unlink_qvfile(&f);
    return -1;
  }
  // Load applies the setup section: a file whose section cannot be read is
  // refused here already, so that nothing of it is loaded.
  if (mode == 0 && setup_section_size(&f, path) < 0) {
    out = "Selected file has not correct TRV format\n";
    unlink_qvfile(&f);
    return -1;
  }
  if (valid) *valid = 1;
  const auto lines = text_lines(buf.data(), static_cast<size_t>(got));
  for (size_t i = 0; i < lines.size(); ++i) {
    // Lines after the first eight are indented by 16 blanks.
    if (i >= 8) out.append(16, ' ');
    out += lines[i];
    out += '\n';
    if (i < 8 && mode != 1) {
      size_t c = lines[i].find(':');
      if (c == std::string::npos) continue;
      // The search starts behind the first colon, so later ones stay in the value: "T : 12:30:05"
      // gives "12:30:05".
      size_t v = lines[i].find_first_not_of(' ', c + 1);
      std::string value = v == std::string::npos ? "" : lines[i].substr(v);
      if (i == 3) std::snprintf(g_mem.file_date, sizeof g_mem.file_date, "%s", value.c_str());
      if (i == 4) std::snprintf(g_mem.file_time, sizeof g_mem.file_time, "%s", value.c_str());
    }
  }
  if (!is_setup && mode != 1) {
    // A file whose blocks or descriptions cannot be read is reported and
    // offers nothing to load.
    auto refuse = [&](const char* id) {
      error(id, path);
      unlink_qvfile(&f);
      if (valid) *valid = 0;
      return -1;
    };
    uint32_t total = 0, length = 0;
    int warning = 0;
    std::vector<int32_t> numbers(kTrvFileBlocks, 0);
    // The limit also protects the loop below, which reads total entries from numbers.
    if (get_data_info(&f, &total, &length, numbers.data(), numbers.size(), &warning) == 0 ||
        total > static_cast<uint32_t>(kTrvFileBlocks)) {
      // A block list that runs past the end of the file: the file was cut short.
      return refuse(f.error == BFILE_EOF ? file_error_id(f, BFILE_EOF) : "TOO_MANY_BLOCKS");
    }
    int count = 0, mlen = 0;
    const int msize = get_measure_info(&f, nullptr, 0, &count, &mlen);
    // The length limit keeps the allocation below bounded. A size of 0 although count and length
    // are set means that the descriptions could not be read.
    if (count < 0 || count > kTrvFileBlocks || mlen < 0 || mlen > 4096 ||
        (msize == 0 && count > 0 && mlen > 0)) {
      return refuse(f.error == BFILE_EOF ? file_error_id(f, BFILE_EOF) : "HDR_LENGTH");
    }
    std::vector<uint8_t> descs(static_cast<size_t>(count) * static_cast<size_t>(mlen), 0);
    if (!descs.empty() && get_measure_info(&f, descs.data(), descs.size(), &count, &mlen) == 0)
      return refuse(file_error_id(f, BFILE_READ));
    // The refusals are behind us: only from here on are the block tables of g_mem replaced, so a
    // refused file leaves them as they were.
    g_mem.file_blocks.assign(kTrvFileBlocks, 0);
    for (uint32_t i = 0; i < total; ++i)
      g_mem.file_blocks[i] = static_cast<uint16_t>(static_cast<uint32_t>(numbers[i]) & 0xFFFF);
    g_mem.file_total = static_cast<int>(total);
    // The length is in bytes and a value takes four, so 4096 bytes are 1024 values.
    g_mem.file_block_length = static_cast<int>(length / 4);
    g_mem.data_warning = warning;
    find_file_mod_no();
    if (g_mem.file_block_length > g_par.block_length) g_mem.data_warning |= 0x200;
    g_mem.file_meas_info = std::move(descs);
    g_mem.no_of_meas_hdrs = count;
    g_mem.meas_hdr_length = mlen;
  }
  unlink_qvfile(&f);
  return 0;
}

void trv_load_map_all() {
  g_mem.mem_block.assign(kTrvFileBlocks, 0);
  g_mem.load_total = 0;
  const int first = trv_first_active();
  for (int j = 0; j < g_mem.file_total && j < kTrvFileBlocks; ++j) {
    const int no = g_mem.file_blocks[static_cast<size_t>(j)];
    // The upper 4 bits of a block number are the module, the lower 12 the slot counted from 1.
    // Number 0x1003 means module 1, slot 2; in a single-module file with module 2 as the first
    // active one, 0x0003 becomes entry 0x2003.
    int module = (no >> 12) & 0xF;
    const int slot = (no & 0xFFF) - 1;
    if (g_mem.file_mod_no == 1 && first >= 0) module = first;
    if (slot < 0) continue;
    g_mem.mem_block[static_cast<size_t>(j)] = static_cast<uint16_t>(1 + ((module << 12) | slot));
    ++g_mem.load_total;
  }
}

int load_file(int kind, const char* path, int what, int sel) {
  if (!path || (kind != 16 && kind != 32)) return -1;
  const bool setup = kind == 16;
  if (what == 3) return load(kind, path, 3, sel);
  if (what == 1) {
    _file_class& f = setup ? g_ui.setup_file : g_ui.data_file;
    if (open_valid(f, path, setup, true) < 0) return -1;
    unlink_qvfile(&f);
    return 0;
  }
  if (what != 4 || setup) return -1;
  // The block list and descriptions first: a file refused here changes nothing.
  std::string text;
  int valid = 0;
  if (get_file_info(0, 0, path, &text, &valid) != 0) return -1;
  // The setup comes before the blocks, so the slots below are computed with the parameters it
  // leaves behind.
  if (sel != 0 && load(kind, path, 3, sel) != 0) return -1;
  _file_class& f = g_ui.data_file;
  if (open_valid(f, path, false, true) < 0) return -1;
  if (g_par.max_block <= 0 || g_mem.block_info.empty()) {
    unlink_qvfile(&f);
    return 0;
  }
  // When the map covers the whole memory, as with 512 blocks for max_block 256 and two active
  // modules, nothing old remains and the bookkeeping is dropped as a whole.
  if (g_mem.load_total == g_par.max_block * g_mods.no_of_active_trv) {
    forget_meas_infos();
    std::fill(g_mem.block_used.begin(), g_mem.block_used.end(), 0);
    g_mem.total_block_used = 0;
  }
  g_mem.file_info_blocks.assign(static_cast<size_t>(std::max(g_mem.no_of_meas_hdrs, 1)), 0);
  int result = 0, loaded = 0;
  int64_t position = 0;
  std::vector<uint32_t> values(static_cast<size_t>(g_mem.file_block_length > 0 ? g_mem.file_block_length : 1));
  for (int j = 0; j < g_mem.file_total && j < static_cast<int>(g_mem.mem_block.size()); ++j) {
    const int entry = g_mem.mem_block[static_cast<size_t>(j)];
    if (entry == 0) continue;
    // Entry 0x1003 gives dst 0x1002, that is module 1 and slot 2; with max_block 256 the index is
    // 258.
    const int dst = entry - 1;
    const int slot = dst & 0xFFF;
    const int module = dst >> 12;
    if (slot >= g_par.max_block) {
      error("HIGH_BLOCK", slot);
      continue;
    }
    if (module >= kTrvMods || !g_mods.init_act_mod[static_cast<size_t>(module)] ||
        !g_mem.trv_buffer[static_cast<size_t>(module)])
      continue;
    if (loaded >= g_mem.load_total) break;
    ++loaded;
    const int index = module * g_par.max_block + slot;
    uint32_t* dest = trv_slot_data(index);
    if (!dest) continue;
    TrvBlockInfo* bi = g_mem.block_info[static_cast<size_t>(index)];
    int type = 0, desc = 0;
    uint8_t rec[kTrvFileBlockInfo] = {};
    const int no = g_mem.file_blocks[static_cast<size_t>(j)];
    // Cleared for each block, so a short one does not keep values of the block before it.
    std::fill(values.begin(), values.end(), 0u);
    int64_t next = get_extended_data_block(&f, no, position, &type, &desc, values.data(),
                                           values.size() * 4, rec, sizeof rec);
    if (next < 0) {
      error("BLOCK_N_FOUND", no);
      // After a failed search the next one starts at the beginning of the file again. The
      // destination slot has not been written yet and keeps its data.
      position = 0;
      continue;
    }
    position = next;
    std::fill(dest, dest + g_par.block_length, 0u);
    const size_t n = std::min(values.size(), static_cast<size_t>(g_par.block_length));
    std::copy(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(n), dest);
    bi->type = static_cast<uint16_t>(type);
    // -1 marks the type as unknown, so the test after decode_block_info can tell whether the
    // record supplied one.
    bi->module_type = -1;
    const _qvfile_header* h = f.header;
    const size_t info_len = h ? h->block_info_length : 0;
    decode_block_info(rec, std::min(info_len, sizeof rec), bi);
    if (bi->module_type == -1 || info_len < 38) bi->module_type = 30;
    if (desc < 0 || desc >= g_mem.no_of_meas_hdrs) desc = 0;
    prepare_block_info(index, desc);
    result = 1;
  }
  unlink_qvfile(&f);
  if (result == 1) {
    g_prog.data_from_file = 1;
    std::snprintf(g_mem.data_name, sizeof g_mem.data_name, "%s", path);
  }
  refresh_trace_events();
  return result;
}

int change_no_of_points(int apply, int points) {
  if (g_prog.measure_in_progress) return -1;
  if (points == prog_int(PR_POINTS)) return 0;
  int b = g_par.block_length;
  if (g_par.meas_mode == 2) b /= 2;
  // Bookkeeping is dropped when the new curve no longer fits the block or would use less than half
  // of a block above 1024. For b = 4096, 2048 points keep it and 1024 clear it.
  if (points > b || (points < b / 2 && b > 1024)) clear_block_bookkeeping();
  if (apply) return set_system_parameter(PR_POINTS, par_int(points));
  return 0;
}

}  // namespace qv
