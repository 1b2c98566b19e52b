// Measurement data file: one memory page of one module, or of all active
// modules, saved with its information lines, one measurement description
// and one data block per module. The file is built beside the target and
// replaces it only when it is complete.
#include <charconv>
#include <cstring>
#include <string>
#include <vector>

#include "common/qv_apps.h"
#include "common/qv_panel.h"
#include "common/qvblock.h"
#include "common/qvfile.h"
#include "common/util_fun.h"
#include "photon/core/zpn_err.h"
#include "photon/core/zpn_state.h"
#include "photon/driver/zpn.h"
#include "platform/rt/rt_time.h"

namespace qv {

namespace {

constexpr int kDescLength = 2048;
constexpr double kDriverVersion = 4.6;
// The escape \x04 ends at the Z because Z is no hex digit; a text beginning with 0-9 or A-F would
// be swallowed into the escape.
constexpr char kDataIdent[] = "\x04ZPN DLL Data File\x04";

// Stores the code in the shared error variable and returns it, so an error exit is a single return
// statement.
int16_t fail(int16_t code) { return g_zpn.zpn_error = code; }

struct Mode {
  int16_t code = 0;
  const char* name = "";
  bool scan = false;  // routing from the scan settings
  bool all_pages = false;
};

// Maps the record's mode number to the code and name written to the file, the source of the
// routing sizes and whether the block spans all memory pages. Mode 0 also depends on the sequencer
// state of the module.
Mode mode_of(int mode, const _CountingPrivData& p) {
  Mode r;
  switch (mode) {
    case 0:
      // Continuous flow: the memory sequencer runs.
      if (p.seq_on && (p.mem_size_code == 0 || p.new_layout)) {
        // Code 9 is used for Scan_Sync_In as well, so only the name in the information lines tells
        // the two apart.
        r = {static_cast<int16_t>(p.new_layout ? 14 : 9), "Continuous_Flow", false, true};
      } else {
        r = {0, "Single", false, false};
      }
      break;
    case 1:
      r = {11, "Scan_XY_Out", true, false};
      break;
    case 2:
      r = {9, "Scan_Sync_In", true, false};
      break;
    case 3:
      r = {10, "Scan_Sync_Out", true, false};
      break;
    case 4:
      r = {12, "Camera", false, false};
      break;
    case 6:
      r = {74, "TCSPC FIFO", false, false};
      break;
    case 8:
      r = {42, "ABS Time FIFO", false, false};
      break;
    default:
      // Modes without a case, such as 5, get code 0 and an empty name but still take their routing
      // sizes from the scan settings.
      r = {0, "", true, false};
      break;
  }
  return r;
}

const char* model_text(int type, int hver) {
  const char* name = zpn_model_name(type, hver);
  return name ? name : "";
}

// 2 to the power of a bit count, the count bounded to 0..30.
int32_t pow2(int bits) { return int32_t{1} << (bits < 0 ? 0 : bits > 30 ? 30 : bits); }

// The smallest n with 2^n not below v, at most 31.
int16_t power_of_two_above(uint32_t v) {
  // Counts up until 2^n reaches v: 5 passes 1, 2 and 4 and gives 3, 4 gives 2, and both 0 and 1
  // give 0. The 64-bit shift keeps the comparison exact up to n = 31.
  int16_t n = 0;
  while (n < 31 && (uint64_t{1} << n) < v) ++n;
  return n;
}

// std::to_chars ignores the locale, so the decimal sign is a point: 4.6 becomes "4.60". A number
// too long for the buffer gives an empty string.
std::string fixed2(double v) {
  char buf[32] = {};
  const auto r = std::to_chars(buf, buf + sizeof buf - 1, v, std::chars_format::fixed, 2);
  return r.ec == std::errc() ? std::string(buf, r.ptr) : std::string();
}

// The terminated text of a fixed-size field.
std::string field_text(const char* p, size_t n) { return std::string(p, strnlen(p, n)); }

// Little-endian writer of one description record.
struct Desc {
  // Starts as zeros, so positions that fill_desc does not write are 0 in the file. The writers do
  // not check their offsets; the caller keeps them inside the record.
  uint8_t b[kDescLength] = {};
  void i16(int at, int v) {
    const uint16_t u = static_cast<uint16_t>(v);
    b[at] = static_cast<uint8_t>(u);
    b[at + 1] = static_cast<uint8_t>(u >> 8);
  }
  // Taking int64_t lets signed and unsigned 32-bit values share this writer; only the low 32 bits
  // are stored.
  void i32(int at, int64_t v) {
    const uint32_t u = static_cast<uint32_t>(v);
    for (int k = 0; k < 4; ++k) b[at + k] = static_cast<uint8_t>(u >> (8 * k));
  }
  void f32(int at, float v) {
    uint32_t u;
    std::memcpy(&u, &v, 4);
    i32(at, u);
  }
  // Keeps at most size - 1 bytes, so the field ends in a zero byte: a size of 9 holds 8 characters
  // and cuts the rest.
  void text(int at, int size, const std::string& s) {
    std::memset(b + at, 0, static_cast<size_t>(size));
    std::memcpy(b + at, s.data(), std::min<size_t>(s.size(), static_cast<size_t>(size - 1)));
  }
};

// Writes the settings of module m at fixed byte offsets. Many fields are unaligned, such as the
// float at 38, which is why they go through the byte writers and not through a struct. zpndata[m]
// and zpn_priv[m] must be set; the caller's usable() test ensures it.
void fill_desc(Desc& d, int m, const Mode& mode, int type, const std::string& model,
               const std::string& date, const std::string& time) {
  auto& z = g_zpn;
  const CountingData& c = *z.zpndata[m];
  const _CountingPrivData& p = *z.zpn_priv[m];
  const int16_t* sb = p.scan_settings;
  d.text(0, 9, time);
  d.text(9, 11, date);
  d.text(20, 16, field_text(z.zpn_serial_no[m].data(), kZpnSerialSize));
  d.i16(36, mode.code);
  d.f32(38, c.cfd_limit_low);
  d.f32(42, c.cfd_limit_high);
  d.f32(46, c.cfd_zc_level);
  d.f32(50, c.cfd_holdoff);
  d.f32(54, c.sync_zc_level);
  d.i16(58, c.sync_freq_div);
  d.f32(60, c.sync_holdoff);
  // The range is scaled by 1e-9 on the way out, so the default 50 is stored as 5e-8.
  d.f32(64, static_cast<float>(c.tac_range / 1e9));
  d.i16(68, c.tac_gain);
  d.f32(70, c.tac_offset);
  d.f32(74, c.tac_limit_low);
  d.f32(78, c.tac_limit_high);
  d.i16(82, pow2(c.adc_resolution));
  d.i16(84, c.ext_latch_delay);
  const int32_t scan_rx = pow2(sb[kScanRoutXBits]), scan_ry = pow2(sb[kScanRoutYBits]);
  const int32_t img_rx = pow2(sb[kImgRoutXBits]), img_ry = pow2(sb[kImgRoutYBits]);
  // Routing sizes come from one of three places: the scan settings, the image settings for mode 4,
  // or the plain routing bits, where 3 bits give 8 by 1.
  if (mode.scan) {
    d.i16(86, scan_rx);
    d.i16(88, scan_ry);
  } else if (c.mode == 4) {
    d.i16(86, img_rx);
    d.i16(88, img_ry);
  } else {
    d.i16(86, pow2(p.routing_bits));
    d.i16(88, 1);
  }
  // Pages count from 0 in memory and from 1 in the record, so page 2 is written as 3.
  d.i16(90, p.current_page + 1);
  d.f32(92, c.collect_time);
  d.f32(96, c.repeat_time);
  d.i16(100, c.stop_on_time);
  static const char kOvfl[] = {'N', 'S', 'C', 'A'};
  // The setting indexes the letters, so the default 1 writes 'S'. A value outside 0..3 would read
  // past the array and leaves the byte 0 instead.
  if (c.stop_on_ovfl >= 0 && c.stop_on_ovfl <= 3)
    d.b[102] = static_cast<uint8_t>(kOvfl[c.stop_on_ovfl]);
  d.i16(105, 1);
  // The cast reads the fill value as unsigned before scaling it to percent: 65535 gives 100, and a
  // stored -1 gives 100 too.
  d.f32(107, static_cast<float>(static_cast<uint16_t>(p.last_fill_value) * 100.0 / 65535.0));
  d.i16(111, c.dither_range);
  d.i16(113, c.count_incr);
  d.i16(115, c.mem_bank);
  d.text(117, 16, model);
  d.f32(133, c.sync_threshold);
  d.i16(137, c.dead_time_comp);
  // Bits 0, 1 and 2 of the polarity go to separate fields: 5 is written as 1, 0, 1.
  d.i16(139, c.scan_polarity & 1);
  d.i16(141, (c.scan_polarity >> 1) & 1);
  d.i16(143, (c.scan_polarity >> 2) & 1);
  d.i16(145, power_of_two_above(c.line_compression));
  // Flyback and borders each pack two 16-bit numbers into one field, and the high half is written
  // first. The default flyback 0x10001 gives 1 and 1.
  d.i32(149, c.scan_flyback >> 16);
  d.i32(153, c.scan_flyback & 0xFFFF);
  d.i32(157, c.scan_borders >> 16);
  d.i32(161, c.scan_borders & 0xFFFF);
  d.f32(165, c.pixel_time);
  d.i16(169, c.pixel_clock);
  d.i16(171, c.trigger);
  d.i32(173, pow2(sb[kScanXBits]));
  d.i32(177, pow2(sb[kScanYBits]));
  d.i32(181, scan_rx);
  d.i32(185, scan_ry);
  d.i16(189, p.fifo_type == 2 ? 1 : 0);
  d.i32(191, c.ext_pixclk_div);
  d.i16(195, type);
  d.i16(197, z.FPGA_ver[m]);
  d.f32(199, 1.0f);
  d.i32(203, c.adc_zoom);
  d.i32(207, 1);
  d.i16(211, p.last_status);
  d.i16(213, p.scan_clk_state);
  // The result of the call is not checked; starting from 0 gives the field a defined value if
  // nothing is written to it.
  float break_time = 0;
  ZPN_get_break_time(static_cast<int16_t>(m), &break_time);
  d.f32(215, break_time);
  d.i32(219, 1);
  d.i32(223, 1);
  d.i32(227, p.current_page + 1);
  for (int k = 0; k < 8; ++k) d.f32(231 + 4 * k, -1.0f);
  d.i32(309, pow2(sb[kImgXBits]));
  d.i32(313, pow2(sb[kImgYBits]));
  d.i32(317, img_rx);
  d.i32(321, img_ry);
  d.i16(325, c.xy_gain);
  d.i16(327, c.master_clock);
  d.i16(329, c.adc_sample_delay);
  d.i16(331, c.detector_type);
  d.i16(333, c.x_axis_type);
}

int64_t words_per_page(const _CountingPrivData& p) {
  // The first factor is widened so that the whole product is computed in 64 bits.
  return int64_t{p.routing_channels} * p.frames_per_page * p.block_length;
}

// The title: the name after the last '/' up to its first dot.
std::string title_of(const char* path) {
  const char* slash = std::strrchr(path, '/');
  std::string name = slash ? slash + 1 : path;
  // "/data/run.1.sdt" gives "run"; a name that starts with a dot gives an empty title.
  const size_t dot = name.find('.');
  return dot == std::string::npos ? name : name.substr(0, dot);
}

}  // namespace

// Checks the arguments and that the chosen modules agree, then prepares the descriptions and
// information lines in memory before creating the file. data_buf must hold one equal part per
// module, in ascending module order. With mod_no -1 the usable modules are all saved; if there are
// none the result is ZPN_NOT_ACTIVE.
int16_t ZPN_save_data_to_sdtfile(int16_t mod_no, const uint16_t* data_buf, uint32_t bytes_no,
                                 const char* sdt_file) {
  auto& z = g_zpn;
  if (!z.zpn_init_done) return ZPN_NOT_INIT;
  z.zpn_error = 0;
  if (mod_no < -1 || mod_no >= kZpnMaxModules) return fail(ZPN_MOD_NO);
  if (!data_buf) return fail(ZPN_WRONG_PAR2);
  if (!sdt_file) return fail(ZPN_WRONG_PAR4);
  // Starting from 0 means a check that sets nothing counts as not writable.
  int writable = 0;
  MyGetFileWritability(sdt_file, &writable);
  if (!writable) return fail(ZPN_OPEN_FILE);

  auto usable = [&](int m) { return z.used_zpn[m] == 1 && z.zpndata[m] && z.zpn_priv[m]; };
  std::vector<int> mods;
  if (mod_no >= 0) {
    if (!usable(mod_no)) return fail(ZPN_NOT_ACTIVE);
    mods.push_back(mod_no);
  } else {
    for (int m = 0; m < kZpnMaxModules; ++m)
      if (usable(m)) mods.push_back(m);
    if (mods.empty()) return fail(ZPN_NOT_ACTIVE);
  }
  const int first = mods.front();
  const _CountingPrivData& p0 = *z.zpn_priv[first];
  const CountingData& d0 = *z.zpndata[first];
  const int type = z.zpn_mod[first].module_type;
  for (int m : mods) {
    const _CountingPrivData& p = *z.zpn_priv[m];
    const CountingData& d = *z.zpndata[m];
    // The model, mode and block size are taken from the first module and applied to the others, so
    // a module that differs in type, mode, page size or sequencer state cannot share the file.
    if (z.zpn_mod[m].module_type != type || d.mode != d0.mode ||
        words_per_page(p) != words_per_page(p0) || p.seq_on != p0.seq_on)
      return fail(ZPN_NOT_AVAIL);
    if (p.fifo_type != 0 || (d.mode != 0 && !p.reg6_option)) return fail(ZPN_NOT_AVAIL);
  }
  const Mode mode = mode_of(d0.mode, p0);
  const int64_t pages = mode.all_pages ? p0.mem_pages : 1;
  const int64_t words = words_per_page(p0) * pages;
  const int64_t block_bytes = 2 * words;
  // The block size must fit 32 bits and bytes_no must match exactly. Two modules of 1048576 words
  // each need blocks of 2097152 bytes and bytes_no = 4194304.
  if (words <= 0 || block_bytes > 0xFFFFFFFFll ||
      static_cast<int64_t>(bytes_no) != block_bytes * static_cast<int64_t>(mods.size()))
    return fail(ZPN_WRONG_PAR3);

  // Date and time are read once so that the information lines and the descriptions all agree.
  const std::string date = MyDateStr();
  const std::string time = TimeStr();
  const std::string model = model_text(type, z.mod_hver[first]);
  const int n = static_cast<int>(mods.size());
  std::vector<uint8_t> descs(static_cast<size_t>(kDescLength) * n);
  for (int i = 0; i < n; ++i) {
    Desc d;
    fill_desc(d, mods[i], mode, type, model, date, time);
    // Descriptions lie back to back in the order of mods, the second one at byte 2048, because
    // put_measure_info takes them as one array of n records.
    std::memcpy(descs.data() + static_cast<size_t>(kDescLength) * i, d.b, kDescLength);
  }

  // The information lines.
  const std::string version = fixed2(kDriverVersion);
  std::string contents =
      "Data file created using DLL v." + version + " in " + mode.name + " mode\n  with ";
  if (n == 1) {
    // A nonzero zpn_hardware selects the emulation text here and block type 5 further down.
    const std::string serial = z.zpn_hardware
                                   ? std::string(" - Emulation")
                                   : field_text(z.zpn_serial_no[first].data(), kZpnSerialSize);
    contents += "module " + model + " (Ser.No. " + serial + ")";
  } else {
    contents += std::to_string(n) + " modules " + model + " ";
  }
  const std::string lines[] = {
      "TITLE : " + title_of(sdt_file),
      "VERSION : 1  984 M",
      "REVISION : " + std::to_string(d0.adc_resolution) + " bits ADC",
      "DATE : " + date,
      "TIME : " + time,
      "AUTHOR : KVOZ DLL v." + version,
      "COMPANY : Unknown",
      "CONTENTS : " + contents,
  };
  // put_info gets only a pointer, with no length, so the text marks its own end: each line closes
  // with a zero byte and one more zero follows the last.
  std::string info;
  for (const std::string& l : lines) {
    info += l;
    info += '\0';
  }
  info += '\0';

  _file_class file;
  create_empty_file(&file);
  if (create_qvfile(&file, sdt_file, nullptr) != 1) {
    abandon_qvfile(&file);
    return fail(ZPN_OPEN_FILE);
  }
  // A failed write of the information, descriptions or data blocks leaves through here, so the
  // unfinished file is abandoned before the error is returned.
  auto give_up = [&](int16_t code) {
    abandon_qvfile(&file);
    return fail(code);
  };
  const int bin_ident = get_app_ident(QV_APP_KVOZ, type) << 4;
  if (put_info(&file, kDataIdent, bin_ident, info.c_str()) != 0) return give_up(ZPN_WRITE_STR);
  if (put_measure_info(&file, descs.data(), n, kDescLength, static_cast<uint32_t>(block_bytes)) <=
      0)
    return give_up(ZPN_WRITE_STR);
  const int64_t blocks_per_page = int64_t{p0.routing_channels} * p0.frames_per_page;
  // Adds 0x10 when the block holds more than one curve: 4 routing channels, 1 frame and 1 page
  // make 4, so the type is 0x11, or 0x15 in emulation.
  const int block_type = (z.zpn_hardware ? 5 : 1) | (blocks_per_page * pages > 1 ? 0x10 : 0);
  for (int i = 0; i < n; ++i) {
    const int m = mods[i];
    const _CountingPrivData& p = *z.zpn_priv[m];
    // Numbers the block by its place in memory, from 1: bank 1 with 128 blocks per bank, page 2
    // and 4 blocks per page give 1 + 128 + 8 = 137.
    int64_t no = 1 + int64_t{z.zpndata[m]->mem_bank} * p.mem_blocks +
                 int64_t{p.current_page} * blocks_per_page;
    // With several modules the top byte carries the module number, and the mask keeps the count
    // out of it: block 137 of module 3 becomes 0x03000089.
    if (n > 1) no = (no & 0xFFFFFF) | (int64_t{m} << 24);
    // Indexed by position in mods, not by module number, so skipped modules leave no gap in
    // data_buf.
    const uint16_t* part = data_buf + static_cast<size_t>(words) * i;
    if (put_long_data_block(&file, static_cast<int>(static_cast<uint32_t>(no)), block_type,
                            static_cast<uint32_t>(block_bytes), 0, part) == 0)
      return give_up(ZPN_WRITE_STR);
  }
  if (unlink_qvfile(&file) != 0) return fail(ZPN_WRITE_STR);
  return z.zpn_error;
}

int16_t ZPNstd_save_data_to_sdtfile(int32_t mod_no, const uint16_t* data_buf, uint32_t bytes_no,
                                    const char* sdt_file) {
  return ZPN_save_data_to_sdtfile(static_cast<int16_t>(mod_no), data_buf, bytes_no, sdt_file);
}

}  // namespace qv
