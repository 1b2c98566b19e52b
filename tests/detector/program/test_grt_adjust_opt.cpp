// The adjust panel (EEPROM data and limits on a fake card, the write-enable
// code, production mode, the note panel on the fake clock) and the option
// panel (the data directory: the same one again, a new one, a missing one,
// an unwritable settings store).
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/qv_apps.h"
#include "common/qv_prog.h"
#include "common/qv_register.h"
#include "detector/program/grt_adjust.h"
#include "detector/program/grt_opt.h"
#include "platform/rt/rt_registry.h"
#include "platform/rt/rt_time.h"
#include "tests/detector/program/grt_main_util.h"

namespace {

using grttest::Card;
using namespace qv;

// Plays scripts against the adjust panel and the option panel, then checks the outcome beyond the
// controls: in g_grt, in the fake card or driver, and in the files and the settings store. The
// adjust tests bring up the modules, open the main panel and then the adjust panel, so a change in
// one panel can be followed into the other. The option tests begin with a data directory that
// already holds a setup and a log, and check that paths, files and stored value change together or
// stay as they were. The last test calls the directory helper directly, with no panel.
class GrtAdjust : public grtprog::MainPanelFixture {
 protected:
  // The production flag is set before the card is initialised and the panels open, so both start
  // in the mode under test.
  void OpenOnCard(int production) {
    g_grt.qv_production = production;
    InitHw({Card("c0", 1, 4, 0xD000, "GR10001")});
    Open();
    InitAparCallback(0, 0, nullptr, mp());
    // A failed ASSERT leaves only this helper; the calling test still runs on.
    ASSERT_GT(g_grt.adjust_panel, 0);
  }
  // Counts what the fake bridge has recorded so far. Tests compare two counts, since opening the
  // card may already have caused commands of its own.
  size_t EepromCommands() { return bus_->bridge("c0")->EepromCommands().size(); }
};

TEST_F(GrtAdjust, AWrongCodeWritesNothingAndEveryWriteNeedsTheCode) {
  OpenOnCard(1);
  Play(
      "assert ADJUST_SERIAL \"GR10001\"\nassert ADJUST_WRITE dimmed 0\n"
      "assert ADJUST_PASSWORD ATTR_PASSWORD_MASK 1\nassert ADJUST_PASSWORD visible 0\n");
  // Taken with the panel already open, so that a difference can only come from the write attempts
  // below.
  const size_t before = EepromCommands();
  // The serial is edited before the code is asked for, so the refused write leaves a changed field
  // behind in the panel.
  Play(R"(
commit ADJUST_SERIAL GR20002
commit ADJUST_WRITE
assert ADJUST_PASSWORD visible 1
commit ADJUST_PASSWORD 1234
popup 1 "Invalid password - Access denied"
)");
  EXPECT_EQ(EepromCommands(), before) << "no EEPROM command for a wrong code";
  EXPECT_EQ(g_grt.write_code, 0);
  // The serial is not entered again: GR20002 is still in the panel from the refused attempt. The
  // accepted code hides the password field and empties it.
  Play(
      "commit ADJUST_WRITE\ncommit ADJUST_PASSWORD 5927\nassert ADJUST_PASSWORD visible 0\n"
      "assert ADJUST_PASSWORD \"\"\n");
  EXPECT_GT(EepromCommands(), before);
  EXPECT_EQ(g_grt.write_code, 0);
  _GRT_EEP_Data e{};
  // Asks the driver rather than the panel, whose field held GR20002 even while the write was
  // refused.
  ASSERT_EQ(GRT_get_eeprom_data(0, &e), 0);
  EXPECT_STREQ(e.serial_no, "GR20002");
  // The next write asks for the code again.
  const size_t after = EepromCommands();
  // An empty code is refused like a wrong one, and the earlier accepted code does not carry over.
  Play("commit ADJUST_WRITE\ncommit ADJUST_PASSWORD \"\"\npopup 1 \"Invalid password\"\n");
  EXPECT_EQ(EepromCommands(), after);
  // The code never reaches the log.
  std::ifstream log(error_out);
  std::stringstream ss;
  ss << log.rdbuf();
  EXPECT_EQ(ss.str().find("5927"), std::string::npos);
}

// The limit must arrive in three places: the control, the driver (index 1 is C3 there) and g_grt.
// It starts at 100, so 60 proves a change.
TEST_F(GrtAdjust, OutsideProductionModeOnlyTheLimitsChange) {
  OpenOnCard(0);
  Play(R"(
assert ADJUST_SERIAL ATTR_CTRL_MODE 2
assert ADJUST_DATE ATTR_CTRL_MODE 2
assert ADJUST_WRITE dimmed 1
assert ADJUST_LIMIT_C3 100
commit ADJUST_LIMIT_C3 60
assert ADJUST_LIMIT_C3 60
)");
  int16_t lim = 0;
  GRT_get_gain_HV_limit(0, 1, &lim);
  EXPECT_EQ(lim, 60);
  EXPECT_EQ(g_grt.gain_C3_limit[0], 60);
}

// A gain of 70 with the limit lowered to 50 must become 50 in the main panel, the driver and the
// module parameters alike; a stale copy in one of them would fail here.
TEST_F(GrtAdjust, LoweringALimitBelowTheGainLowersTheGain) {
  OpenOnCard(0);
  Play(
      "commit MAIN_C1_GAIN 70\nassert MAIN_C1_GAIN 70\ncommit ADJUST_LIMIT_C1 50\n"
      "assert MAIN_C1_GAIN 50\nassert ADJUST_LIMIT_C1 50\n");
  float v = 0;
  GRT_get_parameter(0, GRT_ID_C1_GAIN_HV, &v);
  EXPECT_FLOAT_EQ(v, 50.0f);
  EXPECT_FLOAT_EQ(read_module_parameter(0, MP_C1_GAIN_HV).f, 50.0f);
  EXPECT_EQ(g_grt.gain_C1_limit[0], 50);
  // The main panel refuses what lies above the new limit.
  Play("commit MAIN_C1_GAIN 60\nassert MAIN_C1_GAIN 50\n");
}

TEST_F(GrtAdjust, ALongSerialIsCutAndTheNoteShowsForASecond) {
  OpenOnCard(1);
  // 14 letters go in and the first 11 stay, in the control and in g_grt.
  Play("commit ADJUST_SERIAL ABCDEFGHIJKLMN\nassert ADJUST_SERIAL ABCDEFGHIJK\n");
  EXPECT_STREQ(g_grt.eep.serial_no, "ABCDEFGHIJK");
  // Read just before the command, so the difference covers the time the note stays up.
  const double t0 = Timer();
  // The edited serial was never written, so reading the card replaces it with GR10001. The note is
  // gone again when the script returns.
  Play("commit ADJUST_READ\n");
  EXPECT_GE(Timer() - t0, 1.0);
  EXPECT_STREQ(g_grt.eep.serial_no, "GR10001");  // read back from the card
  EXPECT_EQ(GetActivePopup(), 0);
  Play("commit ADJUST_CLOSE\nassert ADJUST visible 0\n");
  EXPECT_EQ(g_grt.apar_visible, 0);
}

// Module numbers count from 0 while labels count from 1: modules 0, 2 and 5 are listed as Module
// 6, Module 3, Module 1.
TEST_F(GrtAdjust, TheModuleSelectorListsTheActiveModulesHighestFirst) {
  ASSERT_EQ(InitSim({0, 2, 5}), 0);
  Open();
  InitAparCallback(0, 0, nullptr, mp());
  const char* want[] = {"Module 6", "Module 3", "Module 1"};
  for (int i = 0; i < 3; ++i) {
    std::string label;
    GetLabelFromIndex(g_grt.adjust_panel, ADJUST_MODULE, i, &label);
    EXPECT_EQ(label, want[i]) << i;
  }
  // The committed value is the module number, not the list position: 5 selects "Module 6", which
  // stands at index 0.
  Play("commit ADJUST_MODULE 5\n");
  EXPECT_EQ(g_grt.adj_mod_no, 5);
  // The main panel's selector moves the adjust panel along.
  Play("commit MAIN_MODULE 2\n");
  EXPECT_EQ(g_grt.adj_mod_no, 2);
}

TEST_F(GrtAdjust, OneModuleHidesTheSelector) {
  ASSERT_EQ(InitSim({3}), 0);
  Open();
  InitAparCallback(0, 0, nullptr, mp());
  // Starts at 1 so that a call which fails to fill it in makes the test fail.
  int visible = 1;
  GetCtrlAttribute(g_grt.adjust_panel, ADJUST_MODULE, ATTR_VISIBLE, &visible);
  EXPECT_EQ(visible, 0);
  // The panel follows the one active module, here number 3, and does not fall back to 0.
  EXPECT_EQ(g_grt.adj_mod_no, 3);
}

class GrtOptions : public grtprog::MainPanelFixture {
 protected:
  // The directory, the paths and both files are set up before the panel opens, so it starts from
  // them. pdata_dir keeps its trailing slash because file names are simply appended to it.
  void SetUp() override {
    MainPanelFixture::SetUp();
    old_ = dir_.path() + "/old";
    std::filesystem::create_directories(old_);
    g_grt.pdata_dir = old_ + "/";
    g_grt.auto_set_file = g_grt.pdata_dir + "auto.set";
    // The unnamed stream closes at the end of the statement, so the content is on disk before the
    // panel opens.
    std::ofstream(g_grt.auto_set_file) << "setup";
    StringCopyMax(error_out, (g_grt.pdata_dir + "grt_err.out").c_str(), sizeof error_out);
    std::ofstream(error_out) << "log";
    InitOptionCallback(0, 0, nullptr, 0);
    ASSERT_GT(g_grt.opt_panel, 0);
  }
  void TearDown() override {
    RemovePopup(1);
    MainPanelFixture::TearDown();
  }
  // Returns an empty string when the value cannot be read, which the tests take as "nothing was
  // stored".
  std::string StoredDataDir() {
    char key[128];
    qv_app_key(QV_APP_GRT, nullptr, key, sizeof key);
    char buf[512] = {};
    size_t n = 0;
    if (RegReadString(HKEY_CURRENT_USER, key, "DataDir", buf, sizeof buf, &n) != 0) return {};
    return buf;
  }
  std::string old_;
};

// The path with and without its trailing slash counts as the same directory. Not even the store is
// written, so the second pass starts from the same state as the first.
TEST_F(GrtOptions, TheSameDirectoryAgainCopiesNothing) {
  for (const std::string& again : {old_, old_ + "/"}) {
    Play("assert OPT_DATA_DIR \"" + old_ + "/\"\ncommit OPT_DATA_DIR \"" + again + "\"\n");
    EXPECT_EQ(g_grt.pdata_dir, old_ + "/");
    EXPECT_EQ(StoredDataDir(), "");
  }
}

TEST_F(GrtOptions, ANewDirectoryTakesTheFilesAndTheLog) {
  // The space in the name checks that the path survives the script, the store and the registration
  // whole.
  const std::string fresh = dir_.path() + "/New Data";
  std::filesystem::create_directories(fresh);
  // Committed without a slash; the panel, g_grt and the store all show it with one added.
  Play("commit OPT_DATA_DIR \"" + fresh + "\"\nassert OPT_DATA_DIR \"" + fresh +
       "/\"\ncommit OPT_CLOSE\n");
  EXPECT_EQ(g_grt.pdata_dir, fresh + "/");
  EXPECT_EQ(g_grt.auto_set_file, fresh + "/auto.set");
  EXPECT_EQ(std::string(error_out), fresh + "/grt_err.out");
  EXPECT_TRUE(std::filesystem::exists(fresh + "/auto.set"));
  EXPECT_TRUE(std::filesystem::exists(fresh + "/grt_err.out"));
  EXPECT_TRUE(std::filesystem::exists(old_ + "/auto.set"));  // copied, not moved
  EXPECT_EQ(StoredDataDir(), fresh + "/");
  // The next start's registration hands the new directory out.
  char data[260] = {};
  ASSERT_EQ(register_qv_app(QV_APP_GRT, (std::string(QV_BINARY_DIR) + "/bin/grt").c_str(), 0, data,
                            sizeof data),
            0);
  EXPECT_EQ(std::string(data), fresh + "/");
}

// A folder that others may write is never taken: the setups and the log
// stay where they were.
TEST_F(GrtOptions, AFolderOthersMayWriteIsRefused) {
  const std::string shared = dir_.path() + "/shared";
  std::filesystem::create_directories(shared);
  // Set by chmod because the umask would trim the mode at creation. 01777 is write access for
  // everyone plus the sticky bit, as on /tmp; the sticky bit does not make the folder acceptable.
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  Play("commit OPT_DATA_DIR \"" + shared + "\"\npopup 1 \"other users may write to it\"\n" +
       "assert OPT_DATA_DIR \"" + old_ + "/\"\n");
  EXPECT_EQ(g_grt.pdata_dir, old_ + "/");
  EXPECT_EQ(std::string(error_out), old_ + "/grt_err.out");
  // No copy may be left in the refused folder.
  EXPECT_FALSE(std::filesystem::exists(shared + "/auto.set"));
  EXPECT_EQ(StoredDataDir(), "");
}

// Three attempts in a row: the question answered with button 2, which creates nothing, then with
// button 1 where creation fails, then with button 1 where it works. The first two must leave the
// old directory in use.
TEST_F(GrtOptions, AMissingDirectory) {
  const std::string missing = dir_.path() + "/missing";
  Play("commit OPT_DATA_DIR \"" + missing + "\"\npopup 2 \"Do you want to create it\"\n" +
       "assert OPT_DATA_DIR \"" + old_ + "/\"\n");
  EXPECT_FALSE(std::filesystem::exists(missing));
  EXPECT_EQ(g_grt.pdata_dir, old_ + "/");
  // Creation refused: a path component is a file.
  std::ofstream(dir_.path() + "/plain") << "x";
  const std::string refused = dir_.path() + "/plain/sub";
  Play("commit OPT_DATA_DIR \"" + refused + "\"\npopup 1 \"Do you want to create it\"\n" +
       "popup 1 \"One of the path components not found\"\nassert OPT_DATA_DIR \"" + old_ + "/\"\n");
  EXPECT_EQ(g_grt.pdata_dir, old_ + "/");
  // Created and taken.
  Play("commit OPT_DATA_DIR \"" + missing + "\"\npopup 1 \"Do you want to create it\"\n");
  EXPECT_TRUE(std::filesystem::is_directory(missing));
  EXPECT_EQ(g_grt.pdata_dir, missing + "/");
}

TEST_F(GrtOptions, AStoreThatCannotBeWrittenLeavesEverythingAsItWas) {
  char key[128];
  qv_app_key(QV_APP_GRT, nullptr, key, sizeof key);
  // An unrelated value is written first so that a store file exists to be damaged.
  ASSERT_EQ(RegWriteString(HKEY_CURRENT_USER, key, "Other", "x"), 0);
  std::string store;
  // Finds the user's store by its extension and path, so the test need not know the exact file
  // name.
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir_ / "registry"))
    if (e.path().extension() == ".qvreg" && e.path().string().find("user") != std::string::npos)
      store = e.path();
  ASSERT_FALSE(store.empty());
  std::ofstream(store, std::ios::trunc) << "not a settings store";  // damaged: refused for writing
  const std::string fresh = dir_.path() + "/new";
  std::filesystem::create_directories(fresh);
  Play("commit OPT_DATA_DIR \"" + fresh + "\"\nassert OPT_DATA_DIR \"" + old_ + "/\"\n");
  EXPECT_EQ(g_grt.pdata_dir, old_ + "/");
  // With the new path not stored, no setup may remain in the new directory either.
  EXPECT_FALSE(std::filesystem::exists(fresh + "/auto.set"));
}

TEST(GrtMakeDir, CodesAndTexts) {
  qv_test::TempDir dir("qv-grt-mkdir");
  EXPECT_EQ(grt_make_dir(dir / "a"), 0);
  EXPECT_EQ(grt_make_dir(dir / "a"), -9);
  // Only the last component is created: x is missing, so x/y fails with -1.
  EXPECT_EQ(grt_make_dir(dir / "x/y"), -1);
  EXPECT_EQ(grt_make_dir(""), -5);
  // 5000 characters exceed the Linux path limit of 4096 bytes and give the same code as an empty
  // path.
  EXPECT_EQ(grt_make_dir(std::string(5000, 'n')), -5);
  // Codes without a message of their own, here -2 and -7, give an empty text rather than a null
  // pointer.
  const struct {
    int code;
    const char* text;
  } texts[] = {{-1, "One of the path components not found"},
               {-3, "General I/O error occurred"},
               {-4, "Insufficient memory to complete the operation"},
               {-5, "Invalid path"},
               {-6, "Access denied"},
               {-8, "Disk is full"},
               {-9, "Directory or file already exists with same pathname"},
               {-2, ""},
               {-7, ""}};
  for (const auto& t : texts) EXPECT_STREQ(grt_make_dir_text(t.code), t.text) << t.code;
}

}  // namespace
