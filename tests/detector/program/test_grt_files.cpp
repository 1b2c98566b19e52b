// The load and save panels played by scripts: files handed in from outside,
// names completed and checked, the recent list, overwriting, the contents.
#include <cstring>
#include <fstream>
#include <iterator>

#include "common/qv_dde.h"
#include "common/qvfile.h"
#include "detector/program/grt_files.h"
#include "detector/program/grt_io.h"
#include "tests/detector/program/grt_panel_util.h"

namespace {

using grtprog::I;
using grttest::Card;

// Plays the load and save panels and judges them by their results, the program state, the fake
// card and the bytes on disk. Setups come from the program's own save, or from Handmade when a
// test needs identification lines of its choice. A file can also be handed in through
// cmd_load_file and client_fname, which are set before the load panel is started. Slurp gives an
// empty string for a file it cannot open, so tests that rely on the content check that it is not
// empty.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class GrtFiles : public grtprog::PanelFixture {
 protected:
  // Gives back the panel's own result: 1 after a setup was loaded, 0 when none was.
  int Load(const std::string& script) {
    return Run(script, [] { return qv::manage_load_panel(0); });
  }
  // The lambda returns 0 only to suit Run; the tests judge a save by the file it leaves.
  void Save(const std::string& script) {
    Run(script, [] {
      qv::manage_save_panel(0);
      return 0;
    });
  }
  // A setup file of this program with these identification lines.
  std::string Handmade(const std::string& name, const std::vector<std::string>& info) {
    const std::string path = dir_ / name;
    std::string text;
    // Each line carries its own null character and one more ends the list. put_info gets no
    // length, so the end must be readable from the text itself.
    for (const auto& l : info) text += l + '\0';
    text += '\0';
    // A parameter section with a start and an end mark but no parameters. The null characters are
    // added to a std::string one by one because a literal would be cut at the first.
    const std::string body = std::string("SYS_PARA_BEGIN:") + '\0' + "SYS_PARA_END:" + '\0' + '\0';
    qv::_file_class f{};
    EXPECT_GE(qv::create_qvfile(&f, path.c_str(), nullptr), 0);
    EXPECT_EQ(qv::put_info(&f, qv::setup_identifier(), 92 << 4, text.c_str()), 0);
    EXPECT_EQ(qv::put_body(&f, body.c_str()), 0);
    // Finishes the writing; the file itself stays, as the test loads it from the returned path.
    EXPECT_EQ(qv::unlink_qvfile(&f), 0);
    return path;
  }
};

// The name ends in .sdt, so it is not taken as a setup and the empty script has nothing to answer.
TEST_F(GrtFiles, HandedInDataFileOpensNoPanel) {
  qv::g_grt.cmd_load_file = 1;
  std::snprintf(qv::client_fname, sizeof qv::client_fname, "%s", (dir_ / "meas.sdt").c_str());
  EXPECT_EQ(Load(""), 0);
  EXPECT_TRUE(qv::g_grt.setup_file_name.empty());
}

TEST_F(GrtFiles, HandedInSetupIsLoadedAfterTheOutputsWentOff) {
  qv::fakes::GrtCardDesc d = Card("c0", 1, 4, 0xD000, "GR1");
  StartBus({d});
  ASSERT_EQ(qv::init_system(Ini("SIMULATION = 0", {{0, "GRT_ACTIVE = 1"}}).c_str()), 0);
  qv::fakes::GrtCard* card = Fake("c0");
  // Switched on before saving, so the file itself asks for this supply.
  ASSERT_EQ(qv::set_module_parameter(0, qv::MP_C1_P5, I(1)), 0);
  ASSERT_EQ(qv::set_module_parameter(0, qv::MP_DIGOUT, I(5)), 0);
  const std::string path = dir_ / "Handed.SET";
  ASSERT_EQ(qv::save(path, nullptr), 0);
  // Changed after saving: a 5 read back later can only have come from the file.
  ASSERT_EQ(qv::set_module_parameter(0, qv::MP_DIGOUT, I(9)), 0);
  ASSERT_EQ(qv::GRT_enable_outputs(0, 1), 0);
  qv::g_grt.out_enabled[0] = 1;
  qv::g_grt.alarm[0] = 3;
  // Shows that the supply really is on; without this the check for off at the end would prove
  // nothing.
  ASSERT_TRUE(card->Supplies(1).p5);
  qv::g_grt.cmd_load_file = 1;
  std::snprintf(qv::client_fname, sizeof qv::client_fname, "%s", path.c_str());
  EXPECT_EQ(Load(""), 1);  // no user action
  EXPECT_EQ(qv::g_grt.out_enabled[0], 0);
  EXPECT_EQ(qv::g_grt.alarm[0], 0);
  EXPECT_FALSE(card->Supplies(1).p5);  // off, and the setup did not switch it on again
  EXPECT_EQ(qv::read_module_parameter(0, qv::MP_DIGOUT).i, 5);
  EXPECT_EQ(qv::g_grt.setup_name, "Handed.SET");
  EXPECT_EQ(qv::g_grt.setup_file_name, path);
}

// The right extension is not enough. The content is refused, Load stays dimmed, and the panel
// remains open until the user cancels, which gives 0.
TEST_F(GrtFiles, HandedInFileOfAnotherFormatWaitsForTheUser) {
  const std::string path = WriteFile("other.set", "not a setup file at all");
  qv::g_grt.cmd_load_file = 1;
  std::snprintf(qv::client_fname, sizeof qv::client_fname, "%s", path.c_str());
  EXPECT_EQ(Load(R"(
assert LOAD_IDENT "Selected file has not correct GRT format\n"
assert LOAD_LOAD dimmed 1
commit LOAD_CANCEL
)"),
            0);
}

// A typed name gets .set added. A wildcard is not taken over: the control goes back to the last
// name, yet Load is dimmed until a proper name is entered again.
TEST_F(GrtFiles, NamesAreCompletedAndWildcardsNeverUsed) {
  ASSERT_EQ(InitSim({0}), 0);
  ASSERT_EQ(qv::save(dir_ / "MyRun.set", nullptr), 0);
  const std::string dir = qv::g_grt.data_dir;
  EXPECT_EQ(Load(R"(
assert LOAD_LOAD dimmed 1
commit LOAD_NAME MyRun
assert LOAD_NAME MyRun.set
assert LOAD_DIR ")" +
                 dir + R"("
assert LOAD_LOAD dimmed 0
commit LOAD_NAME *.set
assert LOAD_LOAD dimmed 1
assert LOAD_NAME MyRun.set
commit LOAD_NAME Missing
assert LOAD_IDENT "Selected file doesn't exist\n"
assert LOAD_LOAD dimmed 1
commit LOAD_NAME MyRun
commit LOAD_LOAD
)"),
            1);
  EXPECT_EQ(qv::g_grt.setup_file_name, dir + "MyRun.set");
  EXPECT_EQ(qv::g_grt.setup_name, "MyRun.set");
  // The recent list holds the chosen setup file.
  qv::g_grt.setup_file_name = "Missing";
  EXPECT_EQ(Load(R"(
assert LOAD_LOAD dimmed 1
select LOAD_HISTORY 0
assert LOAD_NAME MyRun.set
commit LOAD_LOAD
)"),
            1);
}

// The name is still shown and was loadable before, but a cancelled browse dims Load all the same
// and leaves the program's setup name alone.
TEST_F(GrtFiles, CancelledBrowseLeavesLoadDimmed) {
  ASSERT_EQ(InitSim({0}), 0);
  const std::string path = dir_ / "a.set";
  ASSERT_EQ(qv::save(path, nullptr), 0);
  qv::g_grt.setup_file_name = path;
  EXPECT_EQ(Load(R"(
assert LOAD_LOAD dimmed 0
commit LOAD_BROWSE
file cancel
assert LOAD_LOAD dimmed 1
assert LOAD_NAME a.set
commit LOAD_CANCEL
)"),
            0);
  EXPECT_EQ(qv::g_grt.setup_file_name, path);
}

TEST_F(GrtFiles, SaveAsksBeforeOverwriting) {
  ASSERT_EQ(InitSim({0}), 0);
  const std::string path = dir_ / "keep.set";
  ASSERT_EQ(qv::save(path, nullptr), 0);
  const std::string old = Slurp(path);
  // Changed after the first save, so that an overwrite must alter the file's bytes.
  ASSERT_EQ(qv::set_module_parameter(0, qv::MP_DIGOUT, I(33)), 0);
  qv::g_grt.setup_file_name = path;
  // Button 2 declines the overwrite and the panel stays open, so the script has to cancel it.
  Save(R"(
assert SAVE_AUTHOR System
assert SAVE_SAVE dimmed 0
commit SAVE_SAVE
popup 2 "File exists - Overwrite ?"
commit SAVE_CANCEL
)");
  EXPECT_EQ(Slurp(path), old);
  Save(R"(
commit SAVE_AUTHOR Ann
commit SAVE_SAVE
popup 1 "Overwrite"
)");
  EXPECT_NE(Slurp(path), old);
  EXPECT_NE(Slurp(path).find("#MP1 [MP_DIGOUT,I,33]"), std::string::npos);
  EXPECT_NE(Slurp(path).find("Ann"), std::string::npos);
  // A new name is saved without a question; a wildcard name never.
  Save(R"(
commit SAVE_NAME fresh
assert SAVE_IDENT "Selected file doesn't exist\n"
commit SAVE_NAME *.set
assert SAVE_SAVE dimmed 1
commit SAVE_NAME fresh
commit SAVE_SAVE
)");
  EXPECT_FALSE(Slurp(dir_ / "fresh.set").empty());
  EXPECT_EQ(qv::g_grt.setup_name, "fresh.set");
}

TEST_F(GrtFiles, ContentsAreTwelveLinesOf127Characters) {
  ASSERT_EQ(InitSim({0}), 0);
  std::vector<std::string> info = {
      "TITLE : src", "VERSION : 7", "REVISION : 2.40", "DATE : x",
      "TIME : y",    "AUTHOR : Bo", "COMPANY : Lab",   "CONTENTS : " + std::string(200, 'c')};
  // With the CONTENTS line these twelve make thirteen; the saved copy keeps that line and extra 1
  // to extra 11.
  for (int i = 1; i <= 12; ++i) info.push_back("extra " + std::to_string(i));
  const std::string src = Handmade("src.set", info);
  qv::g_grt.setup_file_name = src;
  Save(R"(
assert SAVE_VERSION 7
assert SAVE_COMPANY Lab
commit SAVE_NAME copy
commit SAVE_SAVE
)");
  const std::string path = dir_ / "copy.set";
  std::string bytes = Slurp(path);
  ASSERT_FALSE(bytes.empty());
  EXPECT_NE(bytes.find("extra 11"), std::string::npos);
  EXPECT_EQ(bytes.find("extra 12"), std::string::npos);  // the 13th contents line
  // The long first line is cut to 127 characters.
  qv::_file_class f{};
  ASSERT_GE(qv::open_qvfile(&f, path.c_str(), nullptr), 0);
  std::vector<char> buf(4096);
  ASSERT_GT(qv::get_info(&f, buf.data(), buf.size(), qv::setup_identifier()), 0);
  qv::unlink_qvfile(&f);
  bool found = false;
  // Steps over each line and its null character; an empty line marks the end of the list.
  for (size_t pos = 0; buf[pos]; pos += std::strlen(buf.data() + pos) + 1) {
    const std::string line = buf.data() + pos;
    if (line.find("ccc") != std::string::npos) {
      found = true;
      EXPECT_EQ(line.size(), 127u) << line;
    }
  }
  // Without this the test would pass even if the long line had been dropped and its length never
  // checked.
  EXPECT_TRUE(found);
}

}  // namespace
