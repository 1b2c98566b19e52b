// The measurement data file: its information lines, descriptions and data
// blocks, read back through the container, and the failures that touch no
// file.
#include <sys/resource.h>

#include <csignal>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/qv_apps.h"
#include "common/qv_file.h"
#include "common/qvblock.h"
#include "common/qvfile.h"
#include "platform/rt/rt_time.h"
#include "support/test_env.h"
#include "tests/photon/zpn_test_util.h"

namespace {

using namespace qv;
namespace fs = std::filesystem;

// The first hex escape ends before the Z because Z is no hex digit; a text starting with A to F
// would be swallowed by it.
constexpr char kIdent[] = "\x04ZPN DLL Data File\x04";

// Binary mode keeps CR LF pairs and data bytes as they are. A file that cannot be opened reads as
// an empty string.
std::string Read(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// The file's text with its CR LF line ends as LF.
std::string Text(const std::string& path) {
  std::string t = Read(path);
  std::string out;
  // Only a CR directly before an LF is dropped; a lone CR stays. The data blocks pass through the
  // same filter and can lose bytes, so use the result for text searches only.
  for (size_t i = 0; i < t.size(); ++i)
    if (!(t[i] == '\r' && i + 1 < t.size() && t[i + 1] == '\n')) out += t[i];
  return out;
}

// The description the file must hold, laid out from the field table.
struct Expected {
  // Starts as 2048 zero bytes, so each offset a test leaves unset is a claim that the writer
  // stores zero there.
  std::vector<uint8_t> b = std::vector<uint8_t>(2048, 0);
  // Stores the low byte first: 0x1234 at 211 gives 0x34 at 211 and 0x12 at 212. The description is
  // packed, with fields at odd offsets such as 105, so the bytes are set one by one.
  void i16(int at, int v) {
    b[at] = static_cast<uint8_t>(v & 0xFF);
    b[at + 1] = static_cast<uint8_t>((v >> 8) & 0xFF);
  }
  void i32(int at, uint32_t v) {
    for (int k = 0; k < 4; ++k) b[at + k] = static_cast<uint8_t>(v >> (8 * k));
  }
  // Copies the float's bits into an integer and lets i32 order the bytes: 7.5 is 0x40F00000 and is
  // stored as 00 00 F0 40.
  void f32(int at, float v) {
    uint32_t u;
    std::memcpy(&u, &v, 4);
    i32(at, u);
  }
  // Copies no terminator; the zero fill behind the text supplies it. The time takes bytes 0 to 7,
  // byte 8 stays zero and the date starts at 9.
  void text(int at, const char* s) { std::memcpy(b.data() + at, s, std::strlen(s)); }
};

class ZpnSdt : public zpntest::ZpnFixture {
 protected:
  void SetUp() override {
    ZpnFixture::SetUp();
    // 19 December 2026, 08:30:05 local time.
    std::tm tm{};
    // tm_year counts from 1900 and tm_mon from 0, so 126 and 11 mean December 2026.
    tm.tm_year = 126;
    tm.tm_mon = 11;
    tm.tm_mday = 19;
    tm.tm_hour = 8;
    tm.tm_min = 30;
    tm.tm_sec = 5;
    // With -1, mktime works out daylight saving itself, so the local time stays 08:30:05 in
    // whatever zone the test runs.
    tm.tm_isdst = -1;
    SetFakeWallTime(std::mktime(&tm));
  }
  void TearDown() override {
    ClearFakeWallTime();
    ZpnFixture::TearDown();
  }
  // Starts the driver on simulated modules from a newly written ini file. The state is reset
  // before ZPN_init, so a test may call this repeatedly, as ModeNamesAndCodes does for each row;
  // module is appended to the ZPN_MODULE section.
  int16_t Sim(int type, int card_no, const std::string& module = "") {
    const std::string path = dir_ / "zpn.ini";
    // The stream is a temporary that closes at the end of this statement, so the file is complete
    // before ZPN_init reads it.
    std::ofstream(path) << "KVOZ\n[ZPN_BASE]\nsimulation = " << type << "\npci_card_no = " << card_no
                        << "\n[ZPN_MODULE]\n"
                        << module;
    zpn_state_reset();
    return ZPN_init(path.c_str());
  }
  // The number of 16-bit words in one page of module m; the byte count given to a save is twice
  // this per page. The first factor is widened so that the product is formed in 64 bits.
  static int64_t Words(int m) {
    const _CountingPrivData& p = *g_zpn.zpn_priv[m];
    return int64_t{p.routing_channels} * p.frames_per_page * p.block_length;
  }
  // Word i is seed + 7i, cut to 16 bits: seed 3 gives 3, 10, 17. As 7 is odd, 65536 words pass
  // before a value repeats, so shifted data shows up in a compare.
  static std::vector<uint16_t> Pattern(size_t words, uint16_t seed) {
    std::vector<uint16_t> v(words);
    for (size_t i = 0; i < words; ++i) v[i] = static_cast<uint16_t>(seed + i * 7);
    return v;
  }
  // Zero means that a save, whether it worked or failed, left no work file next to its target.
  int Temporaries() const {
    int n = 0;
    for (const auto& e : fs::directory_iterator(dir_.path())) {
      const std::string name = e.path().filename().string();
      n += name != "zpn.ini" && name.find(".sdt") == std::string::npos;
    }
    return n;
  }
  qv_test::TempDir dir_{"zpn_sdt"};
};

TEST_F(ZpnSdt, OneSimulatedModule) {
  ASSERT_EQ(Sim(150, 0), 0);
  CountingData& d = *zpndata[0];
  _CountingPrivData& p = Priv(0);
  d.cfd_limit_low = 7.5f;
  d.cfd_limit_high = 81.0f;
  d.cfd_zc_level = -1.25f;
  d.cfd_holdoff = 6.0f;
  d.sync_zc_level = 2.5f;
  d.sync_freq_div = 8;
  d.sync_holdoff = 3.0f;
  d.sync_threshold = -33.0f;
  // Comes out divided by 1e9, as 5e-8 at offset 64.
  d.tac_range = 50.0f;
  d.tac_gain = 4;
  d.tac_offset = 1.5f;
  d.tac_limit_low = 12.0f;
  d.tac_limit_high = 90.0f;
  d.ext_latch_delay = 9;
  d.collect_time = 0.25f;
  d.repeat_time = 2.0f;
  d.stop_on_time = 1;
  d.stop_on_ovfl = 2;
  d.dither_range = 3;
  d.count_incr = 2;
  d.mem_bank = 1;
  d.dead_time_comp = 1;
  d.scan_polarity = 5;
  d.line_compression = 5;
  // Two 16-bit halves in one value. The description holds them as separate 32-bit fields, high
  // half first: 3 at 149 and 2 at 153, then 5 and 4 from scan_borders at 157 and 161.
  d.scan_flyback = 0x00030002;
  d.scan_borders = 0x00050004;
  d.pixel_time = 1e-6f;
  d.pixel_clock = 1;
  d.trigger = 2;
  d.ext_pixclk_div = 11;
  d.adc_zoom = 6;
  d.xy_gain = 3;
  d.master_clock = 0;
  d.adc_sample_delay = 4;
  d.detector_type = 2;
  d.x_axis_type = 1;
  p.current_page = 1;
  p.last_fill_value = static_cast<int16_t>(0xFFFF);
  p.last_status = 0x1234;
  p.scan_clk_state = 7;
  p.routing_bits = 2;
  p.scan_settings[kScanXBits] = 3;
  p.scan_settings[kImgXBits] = 2;
  // The serial goes into the description at offset 20, but the text lines leave it out for a
  // simulated module and say Emulation instead.
  std::snprintf(g_zpn.zpn_serial_no[0].data(), kZpnSerialSize, "%s", "SER1");
  g_zpn.FPGA_ver[0] = 0x1AB;

  const int64_t words = Words(0);
  ASSERT_GT(words, 0);
  const std::vector<uint16_t> data = Pattern(static_cast<size_t>(words), 3);
  // The title line must read run, so the title ends at the first dot and not at the extension.
  const std::string path = dir_ / "run.1.sdt";
  ASSERT_EQ(ZPN_save_data_to_sdtfile(0, data.data(), static_cast<uint32_t>(2 * words), path.c_str()), 0);
  EXPECT_EQ(Temporaries(), 0);

  // The information lines as written.
  const std::string raw = Text(path);
  for (const char* v : {"*IDENTIFICATION", "ZPN DLL Data File", "  Title     : run\n", "  Version   : 1  984 M\n",
                        "  Revision  : 10 bits ADC\n", "  Date      : 2026-12-19\n", "  Time      : 08:30:05\n",
                        "  Author    : KVOZ DLL v.4.60\n", "  Company   : Unknown\n",
                        "  Contents  : Data file created using DLL v.4.60 in Single mode\n"
                        "  with module ZPN-150 (Ser.No.  - Emulation)\n"})
    EXPECT_NE(raw.find(v), std::string::npos) << v;

  // The container: revision 15, the writer's module-type code, no setup.
  _file_class f;
  create_empty_file(&f);
  ASSERT_EQ(open_qvfile(&f, path.c_str(), nullptr), 1);
  uint16_t code = 0;
  EXPECT_EQ(valid_qvfile_ext(&f, kIdent, &code), 15);
  EXPECT_EQ(code, get_app_ident(QV_APP_KVOZ, 150));
  EXPECT_EQ(get_body(&f, nullptr, 0), 0);
  std::vector<uint8_t> desc(4096);
  int count = 0, length = 0;
  ASSERT_EQ(get_measure_info(&f, desc.data(), desc.size(), &count, &length), 2048);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(length, 2048);

  Expected e;
  e.text(0, "08:30:05");
  e.text(9, "2026-12-19");
  e.text(20, "SER1");
  e.i16(36, 0);
  e.f32(38, 7.5f);
  e.f32(42, 81.0f);
  e.f32(46, -1.25f);
  e.f32(50, 6.0f);
  e.f32(54, 2.5f);
  e.i16(58, 8);
  e.f32(60, 3.0f);
  e.f32(64, static_cast<float>(50.0 / 1e9));
  e.i16(68, 4);
  e.f32(70, 1.5f);
  e.f32(74, 12.0f);
  e.f32(78, 90.0f);
  // Two to the power of the ADC resolution: 10 bits give 1024.
  e.i16(82, 1 << d.adc_resolution);
  e.i16(84, 9);
  e.i16(86, 4);  // 2 to the power of the routing bits
  e.i16(88, 1);
  e.i16(90, 2);
  e.f32(92, 0.25f);
  e.f32(96, 2.0f);
  e.i16(100, 1);
  e.b[102] = 'C';
  e.i16(105, 1);
  e.f32(107, 100.0f);
  e.i16(111, 3);
  e.i16(113, 2);
  e.i16(115, 1);
  e.text(117, "ZPN-150");
  e.f32(133, -33.0f);
  e.i16(137, 1);
  e.i16(139, 1);
  e.i16(141, 0);
  e.i16(143, 1);
  e.i16(145, 3);  // 2^3 = 8 is the first power not below 5
  e.i32(149, 3);
  e.i32(153, 2);
  e.i32(157, 5);
  e.i32(161, 4);
  e.f32(165, 1e-6f);
  e.i16(169, 1);
  e.i16(171, 2);
  e.i32(173, 8);
  e.i32(177, 1);
  e.i32(181, 1);
  e.i32(185, 1);
  e.i16(189, 0);
  e.i32(191, 11);
  e.i16(195, 150);
  e.i16(197, 0x1AB);
  e.f32(199, 1.0f);
  e.i32(203, 6);
  e.i32(207, 1);
  e.i16(211, 0x1234);
  e.i16(213, 7);
  e.f32(215, 0.0f);
  e.i32(219, 1);
  e.i32(223, 1);
  e.i32(227, 2);
  for (int k = 0; k < 8; ++k) e.f32(231 + 4 * k, -1.0f);
  e.i32(309, 4);
  e.i32(313, 1);
  e.i32(317, 1);
  e.i32(321, 1);
  e.i16(325, 3);
  e.i16(327, 0);
  e.i16(329, 4);
  e.i16(331, 2);
  e.i16(333, 1);
  for (int i = 0; i < 2048; ++i) EXPECT_EQ(desc[i], e.b[i]) << "offset " << i;

  // One block: number 1 + bank x blocks + page x blocks per page, type 5
  // (simulation) with 0x10 for several blocks per page, the page data.
  uint32_t total = 0, block_length = 0;
  int32_t numbers[4] = {};
  int warning = 0;
  ASSERT_EQ(get_data_info(&f, &total, &block_length, numbers, 4, &warning), 1);
  EXPECT_EQ(total, 1u);
  EXPECT_EQ(block_length, static_cast<uint32_t>(2 * words));
  const int64_t per_page = int64_t{p.routing_channels} * p.frames_per_page;
  EXPECT_EQ(numbers[0], 1 + p.mem_blocks + per_page);
  std::vector<uint16_t> back(static_cast<size_t>(words));
  int type = 0, desc_no = -1;
  ASSERT_GT(get_data_block(&f, numbers[0], -1, &type, &desc_no, back.data(), back.size() * 2), 0);
  EXPECT_EQ(type, 5 | (per_page > 1 ? 0x10 : 0));
  EXPECT_EQ(desc_no, 0);
  EXPECT_EQ(back, data);
  unlink_qvfile(&f);
  // The suite's file type check gives it to the photon-counting program.
  EXPECT_EQ(check_qv_file_type(path.c_str()), QV_APP_ZPN);
}

TEST_F(ZpnSdt, TwoModulesCarryTheirIndex) {
  // Card number -1 starts several modules, and the loop below switches off all but 0 and 3. The
  // gap between them shows that the file carries the module number and not a running count.
  ASSERT_EQ(Sim(150, -1), 0);
  const int64_t words = Words(0);
  // Only modules 0 and 3 stay active.
  for (int m = 0; m < kZpnMaxModules; ++m)
    if (m != 0 && m != 3) g_zpn.used_zpn[m] = 0;
  zpndata[3]->adc_resolution = 12;  // the REVISION line takes the first module's
  std::vector<uint16_t> data = Pattern(static_cast<size_t>(words), 1);
  const std::vector<uint16_t> second = Pattern(static_cast<size_t>(words), 500);
  // The pages of the active modules lie one behind the other with no room for inactive ones, so
  // module 3's page starts right after module 0's. Two pages at 2 bytes a word make 4 x words
  // bytes.
  data.insert(data.end(), second.begin(), second.end());
  const std::string path = dir_ / "two.sdt";
  ASSERT_EQ(ZPN_save_data_to_sdtfile(-1, data.data(), static_cast<uint32_t>(4 * words), path.c_str()), 0);
  const std::string raw = Text(path);
  EXPECT_NE(raw.find("in Single mode\n  with 2 modules ZPN-150 \n"), std::string::npos);
  EXPECT_NE(raw.find("  Revision  : 10 bits ADC\n"), std::string::npos);
  _file_class f;
  create_empty_file(&f);
  ASSERT_EQ(open_qvfile(&f, path.c_str(), nullptr), 1);
  int count = 0, length = 0;
  EXPECT_EQ(get_measure_info(&f, nullptr, 0, &count, &length), 4096);
  EXPECT_EQ(count, 2);
  uint32_t total = 0;
  int32_t numbers[4] = {};
  int warning = 0;
  ASSERT_EQ(get_data_info(&f, &total, nullptr, numbers, 4, &warning), 1);
  ASSERT_EQ(total, 2u);
  // The top eight bits of a block number hold the module index, and the lower 24 are the same for
  // both modules. Module 3's number is therefore 0x03000000 plus that of module 0.
  EXPECT_EQ(numbers[0] >> 24, 0);
  EXPECT_EQ(numbers[1] >> 24, 3);
  EXPECT_EQ(numbers[0] & 0xFFFFFF, numbers[1] & 0xFFFFFF);
  std::vector<uint16_t> back(static_cast<size_t>(words));
  int type = 0;
  ASSERT_GT(get_data_block(&f, numbers[1], -1, &type, nullptr, back.data(), back.size() * 2), 0);
  EXPECT_EQ(back, second);
  unlink_qvfile(&f);

  // Modules that differ cannot share a file.
  zpndata[3]->mode = 1;
  EXPECT_EQ(ZPN_save_data_to_sdtfile(-1, data.data(), static_cast<uint32_t>(4 * words), path.c_str()),
            ZPN_NOT_AVAIL);
}

TEST_F(ZpnSdt, ModeNamesAndCodes) {
  struct Row {
    int mode;
    bool scan, sequencer, newer;
    int16_t result, code;
    const char* name;
  };
  // In mode 0 with the sequencer the layout decides the code: 14 for the new one, 9 for the old.
  // Scan_Sync_In is also 9, so the code alone does not name the mode. Modes 5, 7 and 9 have an
  // empty name and code 0; mode 1 without the scan option is refused.
  const Row rows[] = {
      {0, false, false, true, 0, 0, "Single"},          {0, false, true, true, 0, 14, "Continuous_Flow"},
      {0, false, true, false, 0, 9, "Continuous_Flow"}, {1, true, false, true, 0, 11, "Scan_XY_Out"},
      {2, true, false, true, 0, 9, "Scan_Sync_In"},     {3, true, false, true, 0, 10, "Scan_Sync_Out"},
      {4, true, false, true, 0, 12, "Camera"},          {5, true, false, true, 0, 0, ""},
      {7, true, false, true, 0, 0, ""},                 {9, true, false, true, 0, 0, ""},
      {1, false, false, true, ZPN_NOT_AVAIL, 0, ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.mode);
    ASSERT_EQ(Sim(150, 0), 0);
    _CountingPrivData& p = Priv(0);
    zpndata[0]->mode = static_cast<uint16_t>(r.mode);
    p.fifo_type = 0;
    p.reg6_option = r.scan ? 1 : 0;
    p.seq_on = r.sequencer ? 1 : 0;
    p.new_layout = r.newer ? 1 : 0;
    p.mem_size_code = r.newer ? 2 : 0;
    p.mem_pages = 4;
    p.scan_settings[kScanRoutXBits] = 1;
    p.scan_settings[kImgRoutXBits] = 2;
    // With the sequencer on, the save takes all mem_pages pages, 4 here, and the buffer must be
    // that much larger.
    const int64_t pages = r.sequencer ? 4 : 1;
    const int64_t words = Words(0) * pages;
    const std::vector<uint16_t> data(static_cast<size_t>(words), 9);
    const std::string path = dir_ / ("mode" + std::to_string(r.mode) + ".sdt");
    ASSERT_EQ(ZPN_save_data_to_sdtfile(0, data.data(), static_cast<uint32_t>(2 * words), path.c_str()), r.result);
    if (r.result) continue;
    const std::string raw = Text(path);
    EXPECT_NE(raw.find(std::string(" in ") + r.name + " mode\n"), std::string::npos);
    _file_class f;
    create_empty_file(&f);
    ASSERT_EQ(open_qvfile(&f, path.c_str(), nullptr), 1);
    std::vector<uint8_t> desc(2048);
    ASSERT_EQ(get_measure_info(&f, desc.data(), desc.size(), nullptr, nullptr), 2048);
    EXPECT_EQ(desc[36] | (desc[37] << 8), r.code);
    const int routing_x = desc[86] | (desc[87] << 8);
    // Mode 4 takes the image setting, 2^2 = 4. The other scan modes except 6 and 8 take the scan
    // setting, 2^1 = 2, and the rest use 2 to the power of the routing bits.
    EXPECT_EQ(routing_x, r.mode == 4 ? 4 : (r.scan && r.mode != 6 && r.mode != 8) ? 2 : 1 << p.routing_bits);
    unlink_qvfile(&f);
  }
}

TEST_F(ZpnSdt, FailuresTouchNoFile) {
  ASSERT_EQ(Sim(150, 0), 0);
  const int64_t words = Words(0);
  const std::vector<uint16_t> data(static_cast<size_t>(words), 1);
  const uint32_t bytes = static_cast<uint32_t>(2 * words);
  const std::string path = dir_ / "keep.sdt";
  // The old contents are the marker: a save that opened its target for writing before checking its
  // arguments would empty it.
  std::ofstream(path, std::ios::binary) << "precious";
  struct Row {
    const char* what;
    int16_t got, want;
  };
  // The saves run while this array is built, in row order; the loop afterwards only compares
  // results.
  const Row rows[] = {
      {"module number", ZPN_save_data_to_sdtfile(32, data.data(), bytes, path.c_str()), ZPN_MOD_NO},
      {"below -1", ZPN_save_data_to_sdtfile(-2, data.data(), bytes, path.c_str()), ZPN_MOD_NO},
      {"null data", ZPN_save_data_to_sdtfile(0, nullptr, bytes, path.c_str()), ZPN_WRONG_PAR2},
      {"one word short", ZPN_save_data_to_sdtfile(0, data.data(), bytes - 2, path.c_str()), ZPN_WRONG_PAR3},
      {"null path", ZPN_save_data_to_sdtfile(0, data.data(), bytes, nullptr), ZPN_WRONG_PAR4},
      {"inactive", ZPN_save_data_to_sdtfile(1, data.data(), bytes, path.c_str()), ZPN_NOT_ACTIVE},
      {"no folder", ZPNstd_save_data_to_sdtfile(0, data.data(), bytes, (dir_ / "none/x.sdt").c_str()),
       ZPN_OPEN_FILE},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(r.got, r.want) << r.what;
  }
  EXPECT_EQ(Read(path), "precious");
  // Set back to 0 after the call, so that the next refusal comes from having no active module and
  // not from this value.
  Priv(0).fifo_type = 6;
  EXPECT_EQ(ZPN_save_data_to_sdtfile(0, data.data(), bytes, path.c_str()), ZPN_NOT_AVAIL);
  Priv(0).fifo_type = 0;
  g_zpn.used_zpn[0] = 0;
  EXPECT_EQ(ZPN_save_data_to_sdtfile(-1, data.data(), bytes, path.c_str()), ZPN_NOT_ACTIVE);
  g_zpn.used_zpn[0] = 1;
  EXPECT_EQ(Read(path), "precious");
  EXPECT_EQ(Temporaries(), 0);

  // Before the first start: -28, the last error untouched.
  zpn_state_reset();
  g_zpn.zpn_error = 4;
  EXPECT_EQ(ZPN_save_data_to_sdtfile(0, data.data(), bytes, path.c_str()), ZPN_NOT_INIT);
  EXPECT_EQ(g_zpn.zpn_error, 4);
}

TEST_F(ZpnSdt, AFailedSaveKeepsTheOldFile) {
  ASSERT_EQ(Sim(150, 0), 0);
  const int64_t words = Words(0);
  const std::vector<uint16_t> data(static_cast<size_t>(words), 1);
  const std::string path = dir_ / "old.sdt";
  ASSERT_EQ(ZPN_save_data_to_sdtfile(0, data.data(), static_cast<uint32_t>(2 * words), path.c_str()), 0);
  const std::string before = Read(path);
  // The data cannot be written: the file-size limit stops the new file.
  std::signal(SIGXFSZ, SIG_IGN);
  // Writing past this limit raises SIGXFSZ, which ends the process by default; with the signal
  // ignored the write fails with an error that the save can report.
  rlimit old{};
  ::getrlimit(RLIMIT_FSIZE, &old);
  rlimit small = old;
  // Only the soft limit is lowered, since an unprivileged process may raise it again up to the
  // hard one. 3000 bytes are more than one 2048-byte description but less than the whole file.
  small.rlim_cur = 3000;
  ::setrlimit(RLIMIT_FSIZE, &small);
  // The result is kept for later so that limit and signal are restored before a check can write
  // output or leave the test.
  const int16_t r = ZPN_save_data_to_sdtfile(0, data.data(), static_cast<uint32_t>(2 * words), path.c_str());
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, SIG_DFL);
  EXPECT_EQ(r, ZPN_WRITE_STR);
  EXPECT_EQ(Read(path), before);
  EXPECT_EQ(Temporaries(), 0);
}

TEST_F(ZpnSdt, ModuleOnTheCard) {
  StartBus({fakes::ZpnCardJson("zpn150", "a", 1, 1), fakes::ZpnCardJson("zpn150", "b", 1, 2)});
  BringUp(0, 150, 0);
  // Module 2 sits on card 1, so a mix-up of module and card number would show.
  BringUp(2, 150, 1);
  // BringUp is used in place of ZPN_init, so the flag is set by hand; without a start the save
  // answers ZPN_NOT_INIT.
  g_zpn.zpn_init_done = 1;
  zpndata[0]->adc_resolution = 8;
  zpndata[2]->adc_resolution = 12;
  _CountingMemInfo info{};
  ASSERT_EQ(ZPN_configure_memory(0, 8, 0, &info), 0);
  ASSERT_EQ(ZPN_configure_memory(2, 12, 0, &info), 0);
  std::snprintf(g_zpn.zpn_serial_no[2].data(), kZpnSerialSize, "%s", "HW77");
  // Taken after ZPN_configure_memory, since the page size follows from the memory layout set
  // there.
  const int64_t words = Words(2);
  const std::vector<uint16_t> data = Pattern(static_cast<size_t>(words), 11);
  const std::string path = dir_ / "card.sdt";
  // The module given is the one saved: its resolution, its serial number.
  ASSERT_EQ(ZPN_save_data_to_sdtfile(2, data.data(), static_cast<uint32_t>(2 * words), path.c_str()), 0);
  const std::string raw = Text(path);
  EXPECT_NE(raw.find("  Revision  : 12 bits ADC\n"), std::string::npos);
  EXPECT_NE(raw.find("with module ZPN-150 (Ser.No. HW77)\n"), std::string::npos);
  _file_class f;
  create_empty_file(&f);
  ASSERT_EQ(open_qvfile(&f, path.c_str(), nullptr), 1);
  uint32_t total = 0;
  int32_t numbers[2] = {};
  int warning = 0;
  ASSERT_EQ(get_data_info(&f, &total, nullptr, numbers, 2, &warning), 1);
  ASSERT_EQ(total, 1u);
  int type = 0;
  std::vector<uint16_t> back(static_cast<size_t>(words));
  ASSERT_GT(get_data_block(&f, numbers[0], -1, &type, nullptr, back.data(), back.size() * 2), 0);
  const _CountingPrivData& p = Priv(2);
  // Type 1 (hardware), stored by the container as a long block (1 becomes 3).
  EXPECT_EQ(type, 3 | (int64_t{p.routing_channels} * p.frames_per_page > 1 ? 0x10 : 0));
  EXPECT_EQ(back, data);
  unlink_qvfile(&f);
}

}  // namespace
