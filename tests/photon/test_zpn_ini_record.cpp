// Module records in settings files: loading one, and storing one through a
// temporary file that replaces the destination only when it is complete.
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "photon/driver/zpn_par_table.h"
#include "support/test_env.h"
#include "tests/photon/zpn_test_util.h"

namespace {

using namespace qv;
namespace fs = std::filesystem;

// Checks that a module record can be saved to a settings file and read back, and that a failed
// save leaves the destination as it was. SetUp() writes a small source file and starts the driver
// from it, so that file is also the default source for later saves. The tests then save records
// into the temporary folder dir_ and compare the resulting text, byte for byte where the head or
// an old file must survive. After saves they also count leftover temporary files, which must be
// none whether the save worked or not.
std::string Read(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

void Write(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Ends exactly after the module section line, so its length is the offset at which the written
// keys begin. A save must copy this part unchanged, comments included.
const char kHead[] =
    "KVOZ settings of the test bench\n"
    "; comment before the base section\n"
    "[ZPN_BASE]\n"
    "simulation = 150 ; the simulated type\n"
    "pci_card_no = 0\n"
    "[ZPN_MODULE]\n";
// Mixes key case, a comment behind a value and comment lines below a key. The foreign section at
// the end must not reach a saved file.
const char kModule[] =
    "cfd_limit_low = 7.5 ; lower discriminator limit\n"
    "; a comment line that belongs to it\n"
    "; and a second one\n"
    "TAC_GAIN = 3\n"
    "chan_enable = 0x12 ; channels\n"
    "display_time = 3.5\n"
    "[OTHER_SECTION]\n"
    "kept = no\n";

class ZpnIniRecord : public zpntest::ZpnFixture {
 protected:
  void SetUp() override {
    ZpnFixture::SetUp();
    source_ = dir_ / "source.ini";
    Write(source_, std::string(kHead) + kModule);
    // The start also makes source_ the file that a save falls back on when it is given no source.
    ASSERT_EQ(ZPN_init(source_.c_str()), 0);
  }
  // Counts names that begin with ini$$ directly in dir_, the folder of the destination in most
  // cases; subfolders are not searched.
  int Temporaries() const {
    int n = 0;
    for (const auto& e : fs::directory_iterator(dir_.path()))
      n += e.path().filename().string().rfind("ini$$", 0) == 0;
    return n;
  }
  // The lines after the head.
  static std::vector<std::string> Lines(const std::string& text, size_t from) {
    std::vector<std::string> out;
    std::istringstream s(text.substr(from));
    for (std::string l; std::getline(s, l);) out.push_back(l);
    return out;
  }
  qv_test::TempDir dir_{"zpn_ini_record"};
  std::string source_;
};

TEST_F(ZpnIniRecord, RoundTripIntoACopy) {
  CountingData d{};
  ASSERT_EQ(ZPN_read_parameters_from_inifile(&d, source_.c_str()), 0);
  EXPECT_EQ(d.cfd_limit_low, 7.5f);
  EXPECT_EQ(d.tac_gain, 3);
  EXPECT_EQ(d.display_time, 3.5f);
  // Values that show the number formats.
  d.cfd_limit_high = 0.1f;
  d.pixel_time = 1.2345678e-7f;
  d.sync_freq_div = -1;     // U, with its sign: 4294967295
  d.macro_time_clk = -1;    // U, with its sign
  d.routing_mode = 0xFFFF;  // U, 16 bits: 65535
  d.mode = 65535;
  d.tac_gain = -3;            // I, sign-extended
  d.img_size_x = 0xFFFFFFFF;  // I of a 32-bit field: -1
  d.chan_enable = 0xFFFFFFFF;
  d.chan_slope = 0x10;
  d.chan_spec_no = 0;
  d.scan_flyback = 0x80000001u;
  d.display_time = 9.0f;
  d.scan_control = 0x1234;

  const std::string dest = dir_ / "copy.ini";
  // The destination exists beforehand with mode 0640. Since it is replaced by another file, the
  // permissions have to be carried over, which the stat check below confirms.
  Write(dest, Read(source_));
  ::chmod(dest.c_str(), 0640);
  ASSERT_EQ(ZPN_save_parameters_to_inifile(&d, dest.c_str(), source_.c_str(), 0), 0);
  const std::string out = Read(dest);
  const size_t head = std::strlen(kHead);
  EXPECT_EQ(out.substr(0, head), kHead);
  const auto lines = Lines(out, head);
  // 56 parameters less the two that are not written. This has to stop the test on a mismatch,
  // because the loop below indexes lines by k.
  ASSERT_EQ(lines.size(), 54u);
  size_t k = 0;
  for (int id = 0; id < kZpnParCount; ++id) {
    // These two ids belong to display_time and scan_control, which a save leaves out. k moves only
    // for written keys, so the order of the file must follow the ids.
    if (id == 16 || id == 24) continue;
    std::string key = zpn_par_table[id].key;
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(lines[k].rfind(key + " = ", 0), 0u) << lines[k];
    ++k;
  }
  // The key is matched from the start of the line together with the equals sign, so "mode" does
  // not find "routing_mode". A missing key gives an empty string and a readable failure.
  auto line_of = [&](const std::string& key) {
    for (const auto& l : lines)
      if (l.rfind(key + " = ", 0) == 0) return l;
    return std::string();
  };
  EXPECT_EQ(line_of("sync_freq_div"), "sync_freq_div = 4294967295");
  EXPECT_EQ(line_of("macro_time_clk"), "macro_time_clk = 4294967295");
  EXPECT_EQ(line_of("routing_mode"), "routing_mode = 65535");
  EXPECT_EQ(line_of("mode"), "mode = 65535");
  EXPECT_EQ(line_of("tac_gain"), "tac_gain = -3");
  EXPECT_EQ(line_of("img_size_x"), "img_size_x = -1");
  EXPECT_EQ(line_of("chan_enable"), "chan_enable = 0xffffffff");
  EXPECT_EQ(line_of("chan_slope"), "chan_slope = 0x10");
  EXPECT_EQ(line_of("chan_spec_no"), "chan_spec_no = 0x0");
  EXPECT_EQ(line_of("scan_flyback"), "scan_flyback = 2147483649");
  // Reading the module section stops at the next section, and its keys are not copied.
  EXPECT_EQ(out.find("OTHER_SECTION"), std::string::npos);
  EXPECT_EQ(out.find(';', head), std::string::npos);  // no comments asked for
  struct stat st {};
  ASSERT_EQ(::stat(dest.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(Temporaries(), 0);

  // Read back: every field but the two unwritten ones as saved.
  CountingData back{};
  ASSERT_EQ(ZPN_read_parameters_from_inifile(&back, dest.c_str()), 0);
  CountingData want = d;
  CountingData defaults{};
  zpn_par_defaults(defaults);
  // The file has no line for these two, so reading gives the defaults and not the 9.0 and 0x1234
  // set above.
  want.display_time = defaults.display_time;
  want.scan_control = defaults.scan_control;
  for (int id = 0; id < kZpnParCount; ++id) {
    float a = 0, b = 0;
    // Both sides pass through float, which carries 24 significant bits. The exact digits of large
    // 32-bit values are therefore pinned by the text comparisons above.
    zpn_par_get(back, id, &a);
    zpn_par_get(want, id, &b);
    EXPECT_EQ(a, b) << zpn_par_table[id].key;
  }
  EXPECT_EQ(back.pixel_time, d.pixel_time);  // floats exact
}

TEST_F(ZpnIniRecord, CommentsOnRequestAndTheSettingsFileOfTheStart) {
  CountingData d{};
  zpn_par_defaults(d);
  const std::string dest = dir_ / "with_comments.ini";
  // An empty source: the settings file of the start.
  ASSERT_EQ(ZPNstd_save_parameters_to_inifile(&d, dest.c_str(), "", 1), 0);
  const std::string out = Read(dest);
  EXPECT_EQ(out.substr(0, std::strlen(kHead)), kHead);
  // The value is new, 5 instead of 7.5, but the comments of the old key stay with it.
  // cfd_limit_high is missing in the source and is written all the same, without a comment.
  EXPECT_NE(out.find("cfd_limit_low = 5 ; lower discriminator limit\n"
                     "; a comment line that belongs to it\n"
                     "; and a second one\n"
                     "cfd_limit_high = 80\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("chan_enable = 0x3ff3ff ; channels\n"), std::string::npos) << out;
  // A null source works like the empty one and falls back on the file of the start.
  ASSERT_EQ(ZPN_save_parameters_to_inifile(&d, dest.c_str(), nullptr, 0), 0);
  EXPECT_EQ(Read(dest).find(';', std::strlen(kHead)), std::string::npos);
  // The source and the destination may be one file.
  ASSERT_EQ(ZPN_save_parameters_to_inifile(&d, source_.c_str(), source_.c_str(), 1), 0);
  // The comments can only survive here if the source is read before it is replaced.
  EXPECT_NE(Read(source_).find("; and a second one"), std::string::npos);
  EXPECT_EQ(Temporaries(), 0);
}

TEST_F(ZpnIniRecord, FailuresLeaveTheDestination) {
  CountingData d{};
  zpn_par_defaults(d);
  const std::string dest = dir_ / "dest.ini";
  const std::string original = "KVOZ\n[ZPN_BASE]\n[ZPN_MODULE]\nmode = 4\n";
  const std::string no_ident = dir_ / "no_ident.ini";
  Write(no_ident, "SOMETHING\n[ZPN_MODULE]\nmode = 1\n");
  const std::string no_section = dir_ / "no_section.ini";
  Write(no_section, "KVOZ\n[ZPN_BASE]\nsimulation = 150\n");
  const std::string ro = dir_ / "ro";
  fs::create_directories(ro);
  ::chmod(ro.c_str(), 0555);
  // Root ignores the folder's mode bits, so whether the folder is really read-only has to be tried
  // out.
  const bool root_writes = ::access(ro.c_str(), W_OK) == 0;
  struct Row {
    const char* what;
    const CountingData* data;
    std::string dest, source;
    int16_t result;
  };
  // A missing source reports the same code as a wrong identification line, unlike ZPN_init, which
  // gives ZPN_OPEN_FILE for a missing file. The last two rows have a valid source and fail at the
  // destination.
  const Row rows[] = {
      {"no identification", &d, dest, no_ident, ZPN_FILE_NVALID},
      {"no module section", &d, dest, no_section, ZPN_OPEN_FILE},
      {"missing source", &d, dest, dir_ / "missing.ini", ZPN_FILE_NVALID},
      {"null record", nullptr, dest, source_, ZPN_WRONG_PAR1},
      {"read-only folder", &d, ro + "/new.ini", source_, ZPN_OPEN_FILE},
      {"missing folder", &d, dir_ / "nowhere/new.ini", source_, ZPN_OPEN_FILE},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    if (std::string(r.what) == "read-only folder" && root_writes) continue;  // root writes anywhere
    // Written anew for each row, so damage done by one row cannot be mistaken for that of the
    // next.
    Write(dest, original);
    EXPECT_EQ(ZPN_save_parameters_to_inifile(r.data, r.dest.c_str(), r.source.c_str(), 1),
              r.result);
    EXPECT_EQ(g_zpn.zpn_error, r.result);
    EXPECT_EQ(Read(dest), original);
    EXPECT_EQ(Temporaries(), 0);
  }
  EXPECT_EQ(ZPN_save_parameters_to_inifile(&d, nullptr, source_.c_str(), 1), ZPN_WRONG_PAR2);
  ::chmod(ro.c_str(), 0755);

  // Writes that fail at the first key and at a later one (the file-size
  // limit stops the temporary file).
  const long head = static_cast<long>(std::strlen(kHead));
  // The default action of this signal ends the process. When it is ignored, a write beyond the
  // limit fails with an error that the save can report.
  std::signal(SIGXFSZ, SIG_IGN);
  // The limits count from the start of the file. head + 4 lets the head through and cuts the first
  // key after four characters, while head + 400 fails some keys later.
  for (long limit : {head + 4, head + 400}) {
    SCOPED_TRACE(limit);
    Write(dest, original);
    rlimit old{};
    ::getrlimit(RLIMIT_FSIZE, &old);
    rlimit small = old;
    // Only the soft limit is lowered. The hard limit stays, so the old value can be put back
    // without special rights.
    small.rlim_cur = static_cast<rlim_t>(limit);
    ::setrlimit(RLIMIT_FSIZE, &small);
    // The result is kept and compared only after the limit is restored, since output of the test
    // itself could otherwise hit the limit too.
    const int16_t r = ZPN_save_parameters_to_inifile(&d, dest.c_str(), source_.c_str(), 1);
    ::setrlimit(RLIMIT_FSIZE, &old);
    EXPECT_EQ(r, ZPN_WRITE_STR);
    EXPECT_EQ(Read(dest), original);
    EXPECT_EQ(Temporaries(), 0);
  }
  std::signal(SIGXFSZ, SIG_DFL);
}

TEST_F(ZpnIniRecord, LongHeadAndReading) {
  std::string head = "KVOZ\n[ZPN_BASE]\n";
  // 60 lines of 48 or 49 characters make about 2900 bytes, well past 2048, while each single line
  // stays short.
  for (int i = 0; i < 60; ++i)
    head += "; a long head line number " + std::to_string(i) + " of the base section\n";
  head += "[ZPN_MODULE]\n";
  ASSERT_GT(head.size(), 2048u);
  const std::string src = dir_ / "long.ini";
  Write(src, head + "adc_resolution = 8\n");
  CountingData d{};
  ASSERT_EQ(ZPN_read_parameters_from_inifile(&d, src.c_str()), 0);
  EXPECT_EQ(d.adc_resolution, 8);
  EXPECT_EQ(d.tac_range, 50.0f);  // the default of a missing key
  const std::string dest = dir_ / "long_out.ini";
  ASSERT_EQ(ZPN_save_parameters_to_inifile(&d, dest.c_str(), src.c_str(), 1), 0);
  const std::string out = Read(dest);
  // The whole head has to arrive, not just its first 2048 bytes.
  EXPECT_EQ(out.substr(0, head.size()), head);
  EXPECT_NE(out.find("adc_resolution = 8\n"), std::string::npos);

  struct Row {
    const char* what;
    CountingData* data;
    const char* file;
    int16_t result;
  };
  const std::string no_ident = dir_ / "no_ident.ini";
  Write(no_ident, "OTHER\n[ZPN_MODULE]\n");
  const std::string no_section = dir_ / "no_section.ini";
  Write(no_section, "KVOZ\n[ZPN_BASE]\n");
  const Row rows[] = {
      {"null record", nullptr, src.c_str(), ZPN_WRONG_PAR1},
      {"null file", &d, nullptr, ZPN_WRONG_PAR2},
      {"no identification", &d, no_ident.c_str(), ZPN_FILE_NVALID},
      {"no section", &d, no_section.c_str(), ZPN_OPEN_FILE},
  };
  // One record and the variant with the other prefix are used throughout; each refusal must also
  // be stored as the last error.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(ZPNstd_read_parameters_from_inifile(r.data, r.file), r.result);
    EXPECT_EQ(g_zpn.zpn_error, r.result);
  }
}

TEST_F(ZpnIniRecord, BeforeTheFirstStart) {
  // SetUp() has already started the driver, so its state is cleared to get back to the time before
  // the start.
  zpn_state_reset();
  // 9 is a marker. Before the start both functions return ZPN_NOT_INIT but leave the last error
  // alone.
  g_zpn.zpn_error = 9;
  CountingData d{};
  EXPECT_EQ(ZPN_read_parameters_from_inifile(&d, source_.c_str()), ZPN_NOT_INIT);
  EXPECT_EQ(ZPN_save_parameters_to_inifile(&d, (dir_ / "x.ini").c_str(), source_.c_str(), 0),
            ZPN_NOT_INIT);
  EXPECT_EQ(g_zpn.zpn_error, 9);
  // Initialised, but without a settings file of the start: -28 as the last error.
  g_zpn.zpn_init_done = 1;
  EXPECT_EQ(ZPN_save_parameters_to_inifile(&d, (dir_ / "x.ini").c_str(), "", 0), ZPN_NOT_INIT);
  EXPECT_EQ(g_zpn.zpn_error, ZPN_NOT_INIT);
  // None of the refused saves may leave a new file behind.
  EXPECT_FALSE(fs::exists(dir_ / std::string("x.ini")));
}

}  // namespace
