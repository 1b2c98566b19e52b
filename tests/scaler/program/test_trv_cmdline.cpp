/*
 * Checks how the scaler program reads its command line and finds its settings file. Parse hands an
 * argument list to parse_command_line, which leaves its results in g_prog and client_fname, and
 * the tests compare those globals. They outlive a call, so the table test resets the program
 * before each row. The second test adds a settings file to the data directory and follows how the
 * resolved path changes with it and with -f.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/qv_dde.h"
#include "trv_prog_util.h"

using namespace qv;

namespace {

// One row holds the arguments without the program name, then the values expected afterwards.
// ext_sim is the number as typed and sim_switch the type put in force, so -s7 gives 7 and 41.
struct CmdCase {
  std::vector<std::string> args;
  int sim_switch, ext_sim, sim_mod_no, show_info, force_reg, force_start, cmd_load;
  std::string client, auto_set, setup_name, ini_arg_ext;
};

class CmdLine : public trvprog::ProgFixture {
 protected:
  // The arguments are taken by value because argv needs writable characters that live until the
  // parser returns. The program name goes in before the pointers are collected, since a later
  // insert would leave them dangling.
  int Parse(std::vector<std::string> args) {
    args.insert(args.begin(), "trv");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    client_fname[0] = '\0';
    return parse_command_line(static_cast<int>(argv.size()), argv.data());
  }
};

TEST_F(CmdLine, OptionTable) {
  const std::string long_path = "/data/" + std::string(300, 'x') + ".set";
  // Options match in either case, file names keep theirs, and the last of a repeated option wins.
  // -s0x128 gives 0 because the number ends at the x.
  const CmdCase cases[] = {
      {{}, 0, 0, -1, 1, 0, 0, 0, "", "", "", ""},
      {{"-s40"}, 40, 40, -1, 1, 0, 0, 0, "", "", "", ""},
      {{"-S40", "-m9"}, 40, 40, 9, 1, 0, 0, 0, "", "", "", ""},
      {{"-s7"}, 41, 7, -1, 1, 0, 0, 0, "", "", "", ""},
      {{"-sx"}, 41, 0, -1, 1, 0, 0, 0, "", "", "", ""},
      {{"-s0"}, 0, 0, -1, 1, 0, 0, 0, "", "", "", ""},
      {{"-s0x128"}, 0, 0, -1, 1, 0, 0, 0, "", "", "", ""},
      {{"-s296"}, 40, 296, -1, 1, 0, 0, 0, "", "", "", ""},  // 0x128: high byte 1, type 40
      {{"-start"}, 0, 0, -1, 1, 0, 1, 0, "", "", "", ""},
      {{"-START"}, 0, 0, -1, 1, 0, 1, 0, "", "", "", ""},
      {{"-Info"}, 0, 0, -1, 0, 0, 0, 0, "", "", "", ""},
      {{"-ix", "-rx"}, 0, 0, -1, 1, 0, 0, 0, "", "", "", ""},
      {{"-REG"}, 0, 0, -1, 1, 1, 0, 0, "", "", "", ""},
      {{"-s30", "-s41", "-m2", "-m3"}, 41, 41, 3, 1, 0, 0, 0, "", "", "", ""},
      {{"-l/Data/Run"}, 0, 0, -1, 1, 0, 0, 1, "/Data/Run.sdt", "", "", ""},
      {{"-l/Data/Run.SDT"}, 0, 0, -1, 1, 0, 0, 1, "/Data/Run.SDT", "", "", ""},
      {{"-lMy.Set"}, 0, 0, -1, 1, 0, 0, 0, "My.Set", "My.Set", "My.Set", ""},
      {{"-l/a/b/Setup.set"}, 0, 0, -1, 1, 0, 0, 0, "/a/b/Setup.set", "/a/b/Setup.set", "Setup.set", ""},
      {{"-lnotes.txt"}, 0, 0, -1, 1, 0, 0, 0, "notes.txt", "", "", ""},
      {{"plain", "-", "-x5"}, 0, 0, -1, 1, 0, 0, 0, "", "", "", ""},
  };
  for (const auto& c : cases) {
    trv_reset_program();
    Parse(c.args);
    std::string what = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_EQ(g_prog.sim_switch, c.sim_switch) << what;
    EXPECT_EQ(g_prog.ext_sim_switch, c.ext_sim) << what;
    EXPECT_EQ(g_prog.sim_mod_no, c.sim_mod_no) << what;
    EXPECT_EQ(g_prog.show_info, c.show_info) << what;
    EXPECT_EQ(g_prog.force_reg, c.force_reg) << what;
    EXPECT_EQ(g_prog.force_start, c.force_start) << what;
    EXPECT_EQ(g_prog.start_event_pending, c.force_start != 0) << what;
    EXPECT_EQ(g_prog.cmd_load_file, c.cmd_load) << what;
    EXPECT_EQ(std::string(client_fname), c.client) << what;
    EXPECT_EQ(std::string(g_prog.auto_set_file), c.auto_set) << what;
    EXPECT_EQ(std::string(g_prog.setup_name), c.setup_name) << what;
  }
  // A path longer than 259 characters is refused with a message.
  trv_reset_program();
  trvprog::Messages().clear();
  // Each option is refused with its own message, and neither leaves its name behind.
  EXPECT_EQ(Parse({"-l" + long_path, "-f" + long_path}), 2);
  EXPECT_EQ(trvprog::CountMessages("PATH_TOO_LONG"), 2);
  EXPECT_EQ(std::string(g_prog.auto_set_file), "");
  EXPECT_FALSE(g_prog.ini_given);
}

TEST_F(CmdLine, SettingsFileIsLookedForInTheDataDirectoryFirst) {
  // Not in the data directory: the program directory's.
  EXPECT_EQ(find_settings_file("trv300.ini"), std::string(g_prog.data_dir) + "trv300.ini");
  // From here on the same bare name resolves to the data directory, so the lookup depends on which
  // files exist when it is called.
  Write("trv300.ini", "TRV300\n");
  EXPECT_EQ(find_settings_file("trv300.ini"), dir_ / "trv300.ini");
  // A name with a folder is used unchanged, its case kept.
  EXPECT_EQ(find_settings_file("/Etc/My.INI"), "/Etc/My.INI");
  EXPECT_EQ(find_settings_file("sub/MySet.ini"), "sub/MySet.ini");
  // -f: the name keeps its case and gets ".ini" without an extension.
  Parse({"-fMYSET"});
  EXPECT_EQ(trv_settings_path(), std::string(g_prog.data_dir) + "MYSET.ini");
  Parse({"-f/x/a.cfg"});
  EXPECT_EQ(trv_settings_path(), "/x/a.cfg");
  // No reset in between: a command line without -f must itself drop the name given by the previous
  // one.
  Parse({});
  EXPECT_EQ(trv_settings_path(), dir_ / "trv300.ini");
}

}  // namespace
