// The setup text: value texts, the writer's form, reading it back, hostile
// texts and files, and the locale.
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>

#include "common/basics_locale.h"
#include "common/qv_apps.h"
#include "common/qv_setup_text.h"
#include "common/qvfile.h"
#include "scaler/program/trv_io.h"
#include "scaler/program/trv_setup_text.h"
#include "trv_prog_util.h"

using namespace qv;

namespace {

using trvprog::CountMessages;
using trvprog::Messages;

// Joins the lines in the form the reader takes: a NUL after each line, then one more NUL that
// closes the list. {"a", "b"} becomes a, NUL, b, NUL, NUL, five bytes in all.
std::string Text(const std::vector<std::string>& lines) {
  std::string t;
  for (const auto& l : lines) {
    t += l;
    t.push_back('\0');
  }
  t.push_back('\0');
  return t;
}

// Puts the begin and end marks of the system section round the lines, so a test lists just the
// lines it is about.
std::string Sys(const std::vector<std::string>& lines) {
  std::vector<std::string> all = {"SYS_PARA_BEGIN:"};
  all.insert(all.end(), lines.begin(), lines.end());
  all.push_back("SYS_PARA_END:");
  return Text(all);
}

// Passes the size explicitly because the text holds NULs between its lines. The tests below use 2
// for the system section and 3 for the trace section.
void Load(const std::string& t, int what) { load_setup(t.data(), t.size(), what); }

// The reverse of Text: splits at the NULs and stops at the first empty line. Each line must end in
// a NUL, since the next start is computed from the place where it was found.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t p = 0;
  while (p < text.size() && text[p] != '\0') {
    size_t e = text.find('\0', p);
    out.push_back(text.substr(p, e - p));
    p = e + 1;
  }
  return out;
}

// Each value is formatted, compared with the expected text, converted back and compared byte by
// byte with the value it came from.
TEST(SetupValue, TextsByTypeLetter) {
  struct Case {
    char type;
    _ParVal v;
    const char* text;
  };
  _ParVal f1{}, f2{}, f3{}, f4{}, u{}, m{}, g{}, d{}, s{}, neg{};
  f1.f = -0.1f;
  f2.f = 2.5e-7f;
  f3.f = 1e8f;
  f4.f = 180.0f;
  u.u = 983055;
  m.u = 4294967295u;
  g.g = 65535;
  d.d = 0.5;
  std::snprintf(s.text, sizeof s.text, "/Data/Run 1.sdt");
  // The same bits as m above, but letter U writes them signed as -1 where M writes 4294967295.
  neg.u = 4294967295u;
  const Case cases[] = {
      {'F', f1, "-0.1"},           {'F', f2, "2.5e-07"},   {'F', f3, "1e+08"}, {'F', f4, "180"},
      {'U', u, "983055"},          {'M', m, "4294967295"}, {'G', g, "65535"},  {'D', d, "0.5"},
      {'S', s, "/Data/Run 1.sdt"}, {'U', neg, "-1"},
  };
  for (const auto& c : cases) {
    char buf[300];
    ASSERT_GT(format_setup_value(c.type, c.v, buf, sizeof buf), 0);
    EXPECT_STREQ(buf, c.text) << c.type;
    _ParVal back{};
    ASSERT_EQ(convert_setup_value(c.type, buf, &back), 0);
    // Text values are compared over their whole size, the others over their first 8 bytes. That
    // covers a double, and for the shorter members also the bytes behind them, which the
    // conversion must leave at zero.
    EXPECT_EQ(std::memcmp(&back, &c.v, c.type == 'S' ? sizeof back : 8), 0) << c.type << " " << buf;
  }
  char b[8];
  EXPECT_EQ(format_setup_value('X', u, b, sizeof b), -1);
  _ParVal x{};
  x.i = 77;
  // An unknown type letter is refused before anything is stored, so the 77 survives.
  EXPECT_EQ(convert_setup_value('Q', "5", &x), -1);
  EXPECT_EQ(x.i, 77);
  // Leading junk, huge numbers and texts that are no number.
  convert_setup_value('I', "99999999999999999999", &x);
  // Saturated at 2^63 - 1, the number has its low 32 bits all set, which an int reads as -1.
  EXPECT_EQ(x.i, -1);  // wraps like the C conversion of the saturated value
  convert_setup_value('F', "1e999", &x);
  EXPECT_TRUE(std::isinf(x.f));
  convert_setup_value('F', "abc", &x);
  EXPECT_EQ(x.f, 0.0f);
  convert_setup_value('G', "70000", &x);
  // G holds 16 bits, so 70000 keeps its remainder 4464 and is not limited to 65535.
  EXPECT_EQ(x.g, 70000 - 65536);
  char z1[] = "2.000", z2[] = "1.5", z3[] = "   7.0";
  // One zero stays behind the point, so the text still reads as a fraction.
  EXPECT_STREQ(remove_trailing_zeros(z1), "2.0");
  EXPECT_STREQ(remove_trailing_zeros(z2), "1.5");
  EXPECT_STREQ(remove__leading_spaces(z3), "7.0");
}

TEST(SetupValue, NoLocaleInNumbers) {
  if (!qv::test::use_decimal_comma_locale()) GTEST_SKIP() << "no decimal-comma locale";
  _ParVal v{};
  v.f = 1.5f;
  char buf[64];
  format_setup_value('F', v, buf, sizeof buf);
  EXPECT_STREQ(buf, "1.5");
  _ParVal back{};
  convert_setup_value('F', "2.75", &back);
  EXPECT_FLOAT_EQ(back.f, 2.75f);
  // The locale belongs to the whole process and would reach later tests. The checks above are
  // EXPECTs, so this line runs even when one of them fails.
  std::setlocale(LC_NUMERIC, "C");
}

// A system with modules 0 and 2 and a gap at 1, which the mapping tests depend on. Memory is
// allocated before the traces are set up, because traces point into the module buffers.
class SetupText : public trvprog::ProgFixture {
 protected:
  void SetUp() override {
    ProgFixture::SetUp();
    ASSERT_EQ(Init(41, {0, 2}), 0);
    ASSERT_EQ(trv_alloc_memory(), 0);
    trv_setup_traces();
  }
};

TEST_F(SetupText, WriterForm) {
  // Without a buffer the writer returns just the size it needs, closing NULs included.
  const int n = store_setup(nullptr, 0);
  // Filled with x, so that the NULs checked at the end must come from the writer.
  std::string buf(static_cast<size_t>(n), 'x');
  ASSERT_EQ(store_setup(buf.data(), buf.size()), n);
  EXPECT_EQ(buf.back(), '\0');
  EXPECT_EQ(buf[buf.size() - 2], '\0');
  // One byte too few is refused with -1; the text is not cut short.
  EXPECT_EQ(store_setup(buf.data(), buf.size() - 1), -1);
  auto lines = Lines(buf);
  int pr = 0, di = 0, mp[4] = {}, tr = 0;
  for (const auto& l : lines) {
    if (l.rfind("#PR ", 0) == 0) ++pr;
    if (l.rfind("#DI ", 0) == 0) ++di;
    for (int m = 0; m < 4; ++m)
      if (l.rfind("#MP" + std::to_string(m) + " ", 0) == 0) ++mp[m];
    if (l.rfind("#TR #", 0) == 0) ++tr;
  }
  EXPECT_EQ(pr, 41);
  EXPECT_EQ(di, 18);
  EXPECT_EQ(mp[0], 15);
  // Modules 1 and 3 are not in this system and get no lines.
  EXPECT_EQ(mp[1], 0);
  EXPECT_EQ(mp[2], 15);
  EXPECT_EQ(mp[3], 0);
  EXPECT_EQ(tr, 8);
  // The golden form of the program, display and trace lines of fresh sets.
  std::ifstream golden(QV_SOURCE_DIR "/tests/data/trv/setup_golden.txt");
  ASSERT_TRUE(golden) << "golden file missing";
  // With this variable set, the golden file is rewritten from the present output. The output
  // stream closes at the end of the block, before the first line of golden is read. The file must
  // already exist, because of the check above.
  if (std::getenv("QV_WRITE_GOLDEN")) {
    std::ofstream out(QV_SOURCE_DIR "/tests/data/trv/setup_golden.txt");
    for (const auto& l : lines)
      if (l.rfind("#MP", 0) != 0) out << l << "\n";
  }
  std::vector<std::string> expect;
  for (std::string l; std::getline(golden, l);) expect.push_back(l);
  std::vector<std::string> got;
  for (const auto& l : lines)
    if (l.rfind("#MP", 0) != 0) got.push_back(l);
  // Comparing the whole lists makes number and order of the lines count too. Module lines are left
  // out on both sides.
  EXPECT_EQ(got, expect);
}

TEST_F(SetupText, RoundTrip) {
  set_system_parameter(PR_MODE, par_int(1));
  set_system_parameter(PR_POINTS, par_int(4096));
  set_system_parameter(PR_CURVES, par_int(3));
  set_system_parameter(PR_FNAME, par_text("/Data/Run/Meas.sdt"));
  set_system_parameter(PR_POINT_ACT, par_uint(0x00030002u));
  set_parameter(g_par.disp_params, DI_MAXCNT, par_uint(4294967295u));
  set_parameter(g_par.disp_params, DI_SCALE, par_int(1));
  set_module_parameter(2, MP_GATE_A, par_float(0.5f));
  set_module_parameter(0, MP_TRIGGER, par_int(1));
  const std::string t1 = store_setup_text();
  // Back to the defaults, then read.
  ASSERT_EQ(trv_create_parameter_sets(), 0);
  for (int m : {0, 2}) set_parameter(g_par.mod[static_cast<size_t>(m)], MP_BASE, par_int(0));
  Messages().clear();
  // One text holds both sections, and each call reads the one it is asked for.
  Load(t1, 2);
  Load(t1, 3);
  EXPECT_TRUE(Messages().empty()) << Messages()[0];
  const std::string t2 = store_setup_text();
  auto l1 = Lines(t1), l2 = Lines(t2);
  // Must stop the test on a difference, since the loop below indexes both lists with one counter.
  ASSERT_EQ(l1.size(), l2.size());
  for (size_t i = 0; i < l1.size(); ++i) EXPECT_EQ(l1[i], l2[i]);
  // A path keeps its case; the auto-save name carries the cycle number.
  EXPECT_STREQ(read_parameter(g_par.prog_params, PR_FNAME).text, "/Data/Run/Meas1.sdt");
  EXPECT_EQ(g_par.block_length, 4096);
}

TEST_F(SetupText, ReaderRules) {
  // One line, the message it must give (null for none) and the mode expected after it. The mode
  // starts at 0, so 0 afterwards means that the line had no effect.
  struct Case {
    std::string line;
    const char* msg;
    int mode_after;
  };
  // Tag, key and type letter may be in lower case. Letter X stands in for the proper type of a
  // number but is refused for a path. A line of over 5000 characters is rejected as a whole.
  const Case cases[] = {
      {"#pr [pr_mode,i,2]", nullptr, 2},
      {"#PR [PR_MODE,F,1]", "WRONG_TYPE", 0},
      {"#PR [PR_MODE,X,1]", nullptr, 1},
      {"#PR [PR_NOSUCH,I,1]", "UNKNOWN_PAR", 0},
      {"PR_MODE 1", "IO_ERR_USCMD", 0},
      {"#XY [PR_MODE,I,1]", "IO_ERR_USCMD", 0},
      {"#PR [PR_MODE", "WRONG_TYPE", 0},
      {"#PR", "UNKNOWN_PAR", 0},
      {"#PR [PR_FNAME,X,5]", "WRONG_TYPE", 0},
      {"#PR [PR_MODE,I,77]", nullptr, 2},  // limited by the set
      {"#PR [PR_MODE,I," + std::string(5000, '1') + "]", "IO_ERR_USCMD", 0},
  };
  for (const auto& c : cases) {
    set_system_parameter(PR_MODE, par_int(0));
    Messages().clear();
    Load(Sys({c.line}), 2);
    // The cut to 40 characters keeps the very long line out of the failure output.
    EXPECT_EQ(read_parameter(g_par.prog_params, PR_MODE).i, c.mode_after) << c.line.substr(0, 40);
    if (c.msg) {
      EXPECT_EQ(CountMessages(c.msg), 1) << c.line.substr(0, 40);
    } else {
      EXPECT_TRUE(Messages().empty()) << c.line << ": " << Messages()[0];
    }
  }
  Messages().clear();
  Load(Sys({"#PR [PR_NOSUCH,I,1]"}), 2);
  ASSERT_EQ(Messages().size(), 1u);
  EXPECT_NE(Messages()[0].find("PR_NOSUCH"), std::string::npos);
  // X on a float key gives the integer's value.
  Load(Sys({"#PR [PR_REP_TIME,X,7]"}), 2);
  EXPECT_FLOAT_EQ(read_parameter(g_par.prog_params, PR_REP_TIME).f, 7.0f);
  // Texts that are no paths come back upper-cased; a too long path is refused.
  Load(Sys({"#PR [PR_PFNAME,S,/Print/Out.prt]",
            "#PR [PR_MVR_FN,S,/x/" + std::string(300, 'a') + "]"}),
       2);
  EXPECT_STREQ(read_parameter(g_par.prog_params, PR_PFNAME).text, "/Print/Out.prt");
  // The refused path leaves the name that was there before.
  EXPECT_STREQ(read_parameter(g_par.prog_params, PR_MVR_FN).text, "MVR.CFG");
  EXPECT_EQ(CountMessages("PATH_TOO_LONG"), 1);
}

TEST_F(SetupText, ModuleLinesAndMapping) {
  // MP_MODE never comes from the text.
  const int mode = read_module_parameter(0, MP_MODE).i;
  Load(Sys({"#MP0 [MP_MODE,I,1]"}), 2);
  EXPECT_EQ(read_module_parameter(0, MP_MODE).i, mode);
  // Lines of module 1 (not in this system) go to the lowest free module.
  Load(Sys({"#MP1 [MP_TRIGGER,I,2]"}), 2);
  EXPECT_EQ(read_module_parameter(0, MP_TRIGGER).i, 2);
  // Once module 0's own lines came first, module 1's go to module 2.
  Load(Sys({"#MP0 [MP_TRIGGER,I,0]", "#MP1 [MP_TRIGGER,I,1]"}), 2);
  // The mapping starts afresh with each text: the previous load sent module 1 to module 0, this
  // one sends it to module 2.
  EXPECT_EQ(read_module_parameter(0, MP_TRIGGER).i, 0);
  EXPECT_EQ(read_module_parameter(2, MP_TRIGGER).i, 1);
  // MP_ACTIVE switches a module of this system on and counts it.
  g_mods.act_mod[2] = 0;
  // Set by hand together with the flag above, as the count has to match the modules in use.
  g_mods.no_of_active_trv = 1;
  const float gate_b = read_module_parameter(2, MP_GATE_B).f;
  Load(Sys({"#MP2 [MP_GATE_B,F,0.25]"}), 2);
  EXPECT_FLOAT_EQ(read_module_parameter(2, MP_GATE_B).f, gate_b);  // ignored while not in use
  // Lines take effect in order, so the gate line works here because the one before it switched the
  // module on.
  Load(Sys({"#MP2 [MP_ACTIVE,B,1]", "#MP2 [MP_GATE_B,F,0.25]"}), 2);
  EXPECT_EQ(g_mods.act_mod[2], 1);
  EXPECT_EQ(g_mods.no_of_active_trv, 2);
  EXPECT_NEAR(read_module_parameter(2, MP_GATE_B).f, 0.25f, 0.02f);
}

TEST_F(SetupText, TraceSection) {
  set_system_parameter(PR_MODE, par_int(1));
  set_system_parameter(PR_POINTS, par_int(1024));
  const int trno = read_parameter(g_par.disp_params, DI_TRNO).i;
  Load(Sys({"#PR [PR_MODE,I,1]"}), 3);  // no trace section: nothing changes
  EXPECT_EQ(read_parameter(g_par.disp_params, DI_TRNO).i, trno);
  // The fields are active, colour, module, channel and curve. Trace 0 has colour 20, channel 5 and
  // curve 0, which are limited to 15, 1 and 1. There is no trace 9, as the writer puts out eight,
  // counted from 0.
  Load(Text({"TRACE_PARA_BEGIN:", "#TR #9 [1,1,0,0,1]", "#TR #0 [1,20,0,5,0]",
             "#TR #3 [1,2,1,0,70]", "#TR #5 [0,2,0,0,1]", "TRACE_PARA_END:"}),
       3);
  const TrvTrace& t0 = g_mem.traces[0];
  EXPECT_EQ(t0.color, 15);
  EXPECT_EQ(t0.channel, 1);
  EXPECT_EQ(t0.curve, 1);
  // Channel 1 starts 0x10000 values into the buffer, and curve 1 adds nothing because curves count
  // from 1.
  EXPECT_EQ(t0.data, g_mem.trv_buffer[0].get() + 0x10000);
  // Module 1 is not in this system: module 0 takes its place; the curve is limited.
  const TrvTrace& t3 = g_mem.traces[3];
  EXPECT_EQ(t3.module, 0);
  // 64 curves of 1024 points fill the 65536 values between two channels, so 70 becomes 64,
  // starting 63 * 1024 values in.
  EXPECT_EQ(t3.curve, 64);
  EXPECT_EQ(t3.active, 1);
  EXPECT_EQ(t3.data, g_mem.trv_buffer[0].get() + 63 * 1024);
  EXPECT_EQ(read_parameter(g_par.disp_params, DI_TRNO).i, g_mem.no_of_active_traces);
  EXPECT_EQ(g_mem.no_of_active_traces, 2);
}

// An inactive trace that the text moves to another module keeps no pointer
// into the buffer of the module it had: it would be labelled with the one
// and show the curve of the other.
TEST_F(SetupText, InactiveTraceLineLeavesNoPointerIntoAnotherModule) {
  // The first form has no spaces and names just the module; the second gives all fields.
  for (const char* line : {"#TR#3[,,2,,]", "#TR #3 [0,1,2,1,1]"}) {
    SCOPED_TRACE(line);
    trv_setup_traces();
    // The first line puts trace 3 on module 0, then the line under test moves it to module 2.
    Load(Text({"TRACE_PARA_BEGIN:", "#TR #3 [0,1,0,1,2]", line, "TRACE_PARA_END:"}), 3);
    const TrvTrace& t = g_mem.traces[3];
    EXPECT_EQ(t.active, 0);
    EXPECT_EQ(t.module, 2);
    const uint32_t* b = g_mem.trv_buffer[2].get();
    EXPECT_TRUE(t.data == nullptr || (t.data >= b && t.data < b + kTrvBufferValues));
  }
}

TEST_F(SetupText, ManyBadLinesGiveAFewMessages) {
  std::vector<std::string> bad;
  for (int i = 0; i < 500; ++i) bad.push_back("#PR [PR_BAD" + std::to_string(i) + ",I,1]");
  bad.push_back("#PR [PR_MODE,I,2]");
  Messages().clear();
  Load(Sys(bad), 2);
  // The one extra message is SETUP_MSGS, which closes the list once the limit is reached.
  EXPECT_EQ(Messages().size(), static_cast<size_t>(kSetupMaxMessages + 1));
  EXPECT_EQ(CountMessages("SETUP_MSGS"), 1);
  EXPECT_EQ(read_parameter(g_par.prog_params, PR_MODE).i, 2);  // the good line still applies
}

TEST_F(SetupText, SetupFiles) {
  // A file written and read back through the container.
  set_system_parameter(PR_POINTS, par_int(512));
  const std::string path = dir_ / "My Setup.set";
  ASSERT_EQ(save_setup_file(path.c_str()), 0);
  // Moved away from 512, so that the 512 expected below can come only from the file.
  set_system_parameter(PR_POINTS, par_int(16));
  EXPECT_EQ(load(16, path.c_str(), 3, 2), 0);
  EXPECT_EQ(read_parameter(g_par.prog_params, PR_POINTS).i, 512);
  // Files that change nothing: missing, not a setup file, too many lines.
  struct Bad {
    std::string path;
    const char* msg;
    int status;
  };
  const std::string junk = Write("junk.set", "this is not a setup file");
  _file_class f{};
  create_empty_file(&f);
  const std::string big = dir_ / "big.set";
  char ident[64];
  // A proper identification makes the file pass as a setup file, so it is the number of lines that
  // gets it refused.
  qv_file_ident_text(QV_APP_TRV, 1, ident, sizeof ident);
  ASSERT_GE(create_qvfile(&f, big.c_str(), nullptr), 0);
  put_info(&f, ident, 0, Text({"TITLE : big"}).c_str());
  std::vector<std::string> many(kSetupMaxLines + 5, "#PR");
  std::string body = Sys(many);
  // No length is passed; the double NUL from Text marks the end.
  put_body(&f, body.c_str());
  // Lets go of the file but leaves it on disk, where the load below still finds it.
  unlink_qvfile(&f);
  // Not there -1, there but not usable -2.
  const Bad bad[] = {{dir_ / "none.set", "BFILE_OPEN", -1},
                     {junk, "INV_SETUP", -2},
                     {big, "SETUP_BOUNDS", -2},
                     {dir_.path(), "BFILE_OPEN", -1}};
  for (const auto& b : bad) {
    Messages().clear();
    EXPECT_EQ(load(16, b.path.c_str(), 3, 2), b.status) << b.path;
    EXPECT_GE(CountMessages(b.msg), 1)
        << b.path << ": " << (Messages().empty() ? "none" : Messages()[0]);
    // Still the value from the good file: no refused file may change it, even in part.
    EXPECT_EQ(read_parameter(g_par.prog_params, PR_POINTS).i, 512);
  }
}

}  // namespace
