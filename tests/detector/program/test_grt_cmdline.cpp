// The command line of grt, in process: every option with its edge cases.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "detector/program/grt_main.h"
#include "detector/program/grt_state.h"

namespace {

// Runs the command line parser on lists of arguments and compares what it returns and what it
// writes into the global g_grt. Parse resets that global state before and after each run and hands
// back a copy, so no case can influence the next. Each test is a table of arguments and expected
// values, with the odd spellings next to the plain ones.
struct Parsed {
  qv::GrtCommandLine cmd;
  qv::GrtProgram state;
};

// Copies just the fields the tests look at; the others in state keep their defaults.
Parsed Parse(std::vector<std::string> args) {
  qv::grt_reset_program();
  args.insert(args.begin(), "grt");
  std::vector<char*> argv;
  // The pointers are taken after the program name was inserted, since inserting can move the
  // strings. They stay valid because args lives until Parse returns.
  for (auto& a : args) argv.push_back(a.data());
  Parsed p;
  p.cmd = qv::grt_parse_command_line(static_cast<int>(argv.size()), argv.data());
  // Must come before the second reset, which clears these values.
  p.state.sim_switch = qv::g_grt.sim_switch;
  p.state.sim_mod_no = qv::g_grt.sim_mod_no;
  p.state.first_mod_no = qv::g_grt.first_mod_no;
  p.state.silent_start = qv::g_grt.silent_start;
  p.state.qv_production = qv::g_grt.qv_production;
  p.state.auto_set_file = qv::g_grt.auto_set_file;
  qv::grt_reset_program();
  return p;
}

// A positive number after -s gives 100 whatever its size, and -silent does not count as -s. Module
// numbers are held within 1 to 8, so 12 becomes 8 and 0 becomes 1. A bare -m means 1 but keeps an
// earlier number: -m5 -m stays 5.
TEST(GrtCommandLine, SimulationSilentAndModules) {
  struct Case {
    std::vector<std::string> args;
    int sim_switch, silent, sim_mod_no;
  } cases[] = {
      {{"-s1"}, 100, 0, -1},
      {{"-s100"}, 100, 0, -1},
      {{"-S250"}, 100, 0, -1},
      {{"-s"}, 0, 0, -1},
      {{"-sx"}, 0, 0, -1},
      {{"-silent"}, 0, 1, -1},
      {{"-SILENT"}, 0, 1, -1},
      {{"-m"}, 0, 0, 1},
      {{"-m12"}, 0, 0, 8},
      {{"-m0"}, 0, 0, 1},
      {{"-m3"}, 0, 0, 3},
      {{"-m5", "-m"}, 0, 0, 5},
      {{"nothing", "-x"}, 0, 0, -1},
  };
  for (const auto& c : cases) {
    const Parsed p = Parse(c.args);
    SCOPED_TRACE(c.args[0]);
    EXPECT_EQ(p.state.sim_switch, c.sim_switch);
    EXPECT_EQ(p.state.silent_start, c.silent);
    EXPECT_EQ(p.state.sim_mod_no, c.sim_mod_no);
  }
}

// The same letter serves two purposes: digits choose the first module, at most 8, and other text
// names the settings file, which gets .ini when it has no extension.
TEST(GrtCommandLine, FirstModuleAndSettingsFile) {
  qv::grt_reset_program();
  struct Case {
    const char* arg;
    int first;
    std::string ini;  // relative to the program directory unless absolute
  } cases[] = {
      {"-f7", 7, "grt100.ini"},
      {"-f12", 8, "grt100.ini"},
      {"-f0", 0, "grt100.ini"},
      {"-fmy", 0, "my.ini"},
      {"-fMy.Cfg", 0, "My.Cfg"},
      {"-f/etc/qv/my.ini", 0, "/etc/qv/my.ini"},
      {"-f/etc/qv/my", 0, "/etc/qv/my.ini"},
      {"-fsub/my", 0, "sub/my.ini"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arg);
    const Parsed p = Parse({c.arg});
    EXPECT_EQ(p.state.first_mod_no, c.first);
    // Set after Parse, whose closing reset would wipe them.
    qv::g_grt.program_dir = "/opt/qv/share/qv/grt/";
    qv::g_grt.pdata_dir = "/nonexistent/data/";
    const std::string got = qv::grt_settings_path(p.cmd);
    // A name with a slash is used as it stands, even the relative sub/my.ini; a bare name goes
    // into the program directory.
    const bool given = c.ini.find('/') != std::string::npos;
    EXPECT_EQ(got, given ? c.ini : "/opt/qv/share/qv/grt/" + c.ini);
    qv::grt_reset_program();
  }
}

// A setup name gets .set when it has no extension, and another extension such as .sdt is not
// taken. For -qv the q may be in either case, but the v must be small and end the argument.
TEST(GrtCommandLine, SetupFileInfoRegistrationAndProductionMode) {
  const std::string long_name(300, 'a');
  struct Case {
    std::vector<std::string> args;
    std::string auto_set;
    bool show_info, force_reg;
    int production;
  } cases[] = {
      {{"-lrun"}, "run.set", true, false, 0},
      {{"-lrun.sdt"}, "", true, false, 0},
      {{"-l/data/Run.SET"}, "/data/Run.SET", true, false, 0},
      {{"-l" + long_name}, "", true, false, 0},  // does not fit: not loaded, never cut
      {{"-INFO"}, "", false, false, 0},
      {{"-Info"}, "", false, false, 0},
      {{"-info"}, "", false, false, 0},
      {{"-ifoo"}, "", true, false, 0},
      {{"-reg"}, "", true, true, 0},
      {{"-REG"}, "", true, true, 0},
      {{"-rx"}, "", true, false, 0},
      {{"-qv"}, "", true, false, 1},
      {{"-Qv"}, "", true, false, 1},
      {{"-qV"}, "", true, false, 0},
      {{"-qvx"}, "", true, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0].substr(0, 20));
    const Parsed p = Parse(c.args);
    EXPECT_EQ(p.state.auto_set_file, c.auto_set);
    EXPECT_EQ(p.cmd.show_info, c.show_info);
    EXPECT_EQ(p.cmd.force_reg, c.force_reg);
    EXPECT_EQ(p.state.qv_production, c.production);
  }
}

}  // namespace
