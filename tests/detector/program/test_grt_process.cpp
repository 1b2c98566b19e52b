// grt as a process, headless under a script: start-up in simulation and on
// the fake bus (the card models from the loadable module), the exit dialog,
// -l, the information panel at start, -silent, DDE hand-over and "Quit",
// SIGTERM, a message file lacking an id.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "common/qv_apps.h"
#include "common/qv_dde.h"
#include "common/qv_panel.h"
#include "common/qv_reg.h"
#include "platform/rt/rt_registry.h"
#include "support/program_process.h"
#include "support/test_env.h"
#include "tests/fakes/fake_bus_fixture.h"
#include "tests/fakes/grt_card.h"

extern char** environ;

using namespace qv;

namespace {

const std::string kGrt = std::string(QV_BINARY_DIR) + "/bin/grt";
const std::string kCardsModule = std::string(QV_BINARY_DIR) + "/lib/libqv_fake_cards.so";

using qv_test::ReadFile;

// One grt process with its own registry, data and run-time folders; its
// standard output and error go to one file.
class GrtProcess : public qv_test::ProgramProcess {
 public:
  explicit GrtProcess(const qv_test::TempDir& dir) : ProgramProcess(dir.path(), kGrt, "grt", true) {}
  bool WaitForService(int seconds = 90) { return ProgramProcess::WaitForService("GRT-100", seconds); }
};

// The first start has no auto.set: the program says so once.
const char* kFreshStart = "popup 1 auto.set\ntimeout 60\n";

std::string RegKey(const char* sub = nullptr) {
  char key[128];
  qv_app_key(QV_APP_GRT, sub, key, sizeof key);
  return key;
}

size_t StoredBinarySize(const qv_test::TempDir& dir, const char* sub, const char* name) {
  qv_test::ScopedEnv reg("QV_REGISTRY_DIR", dir / "reg");
  size_t n = 0;
  if (RegReadBinary(HKEY_CURRENT_USER, RegKey(sub).c_str(), name, nullptr, 0, &n) < 0) return 0;
  return n;
}

TEST(GrtProcessRun, SimulationExitDialogSavesSetupSettingsAndGeometry) {
  for (bool save_setup : {true, false}) {
    SCOPED_TRACE(save_setup);
    qv_test::TempDir dir("qv_grtproc");
    GrtProcess p(dir);
    p.Start({"-s1", "-m2", "-info"}, std::string(kFreshStart) +
                                         "wait MAIN visible\n"
                                         "assert MAIN ATTR_TITLE \"GRT-100  Emulation\"\n"
                                         "assert MAIN_MODULE visible 1\n"
                                         "commit MAIN_C1_P5V 1\n"
                                         "commit MAIN_OUTPUTS\n"
                                         "assert MAIN_OUTPUTS ATTR_LABEL_TEXT \"Disable outputs\"\n"
                                         "menu MEASBAR_FILE_EXIT\n" +
                                         (save_setup ? "" : "commit EXIT_SAVE_SETUP 0\n") +
                                         "commit EXIT_CONFIRM\n");
    EXPECT_EQ(p.Wait(), 0) << p.Output();
    const std::string set = ReadFile(p.DataDir() + "auto.set");
    if (save_setup) {
      EXPECT_NE(set.find("#MP1 [MP_C1_P5,B,1]"), std::string::npos) << p.Output();
      EXPECT_NE(set.find("#MP2 [MP_C1_P5,B,0]"), std::string::npos);
    } else {
      EXPECT_FALSE(std::filesystem::exists(p.DataDir() + "auto.set"));
    }
    EXPECT_EQ(StoredBinarySize(dir, "AppSettings", "Current"), 16u);
    EXPECT_EQ(StoredBinarySize(dir, "PanelAttr", "Main"), 20u);
  }
}

// Every menu command that opens a panel, one after the other: each panel
// shows and closes again (a panel that the run-time refuses to show draws
// an error popup, which fails the script).
TEST(GrtProcessRun, EveryPanelOfTheMenusShowsAndCloses) {
  qv_test::TempDir dir("qv_grtproc");
  GrtProcess p(dir);
  p.Start({"-s1", "-m2", "-info"}, std::string(kFreshStart) +
                                       "wait MAIN visible\n"
                                       "menu MEASBAR_FILE_LOAD\n"
                                       "wait LOAD visible\n"
                                       "commit LOAD_CANCEL\n"
                                       "menu MEASBAR_FILE_SAVE\n"
                                       "wait SAVE visible\n"
                                       "commit SAVE_CANCEL\n"
                                       "menu MEASBAR_SETTINGS_OPTIONS\n"
                                       "wait OPT visible\n"
                                       "commit OPT_CLOSE\n"
                                       "wait OPT hidden\n"
                                       "menu MEASBAR_SETTINGS_ADJUST\n"
                                       "wait ADJUST visible\n"
                                       "commit ADJUST_CLOSE\n"
                                       "wait ADJUST hidden\n"
                                       "menu MEASBAR_HELP_ABOUT\n"
                                       "wait INFO visible\n"
                                       "commit INFO_OK\n"
                                       "menu MEASBAR_HELP_ABOUT\n"
                                       "wait INFO visible\n"
                                       "key INFO Esc\n"
                                       "menu MEASBAR_FILE_EXIT\n"
                                       "wait EXIT visible\n"
                                       "commit EXIT_CANCEL\n"
                                       "menu MEASBAR_FILE_EXIT\n"
                                       "commit EXIT_CONFIRM\n");
  EXPECT_EQ(p.Wait(), 0) << p.Output();
}

TEST(GrtProcessRun, AutoSetLoadsBackAtTheNextStart) {
  qv_test::TempDir dir("qv_grtproc");
  {
    GrtProcess p(dir);
    p.Start({"-s1", "-m1", "-info"}, std::string(kFreshStart) +
                                         "wait MAIN visible\ncommit MAIN_C1_P5V 1\n"
                                         "menu MEASBAR_FILE_EXIT\ncommit EXIT_CONFIRM\n");
    ASSERT_EQ(p.Wait(), 0) << p.Output();
  }
  GrtProcess p(dir);
  p.Start({"-s1", "-m1", "-info"},
          "timeout 60\nwait MAIN visible\nassert MAIN_C1_P5V 1\n"
          "assert MAIN_STATUS \"Settings from auto.set\"\n"
          "menu MEASBAR_FILE_EXIT\ncommit EXIT_CONFIRM\n");
  EXPECT_EQ(p.Wait(), 0) << p.Output();
}

TEST(GrtProcessRun, SetupGivenWithLIsLoadedAndNeverOverwritten) {
  qv_test::TempDir dir("qv_grtproc");
  {
    GrtProcess p(dir);
    p.Start({"-s1", "-m1", "-info"}, std::string(kFreshStart) +
                                         "wait MAIN visible\ncommit MAIN_C3_P12V 1\n"
                                         "menu MEASBAR_FILE_EXIT\ncommit EXIT_CONFIRM\n");
    ASSERT_EQ(p.Wait(), 0) << p.Output();
    std::filesystem::rename(p.DataDir() + "auto.set", dir / "run.set");
  }
  const std::string before = ReadFile(dir / "run.set");
  GrtProcess p(dir);
  p.Start({"-s1", "-m1", "-info", "-lrun"},
          "timeout 60\nwait MAIN visible\nassert MAIN_C3_P12V 1\n"
          "assert MAIN_STATUS \"Settings from run.set\"\n"
          "commit MAIN_C3_P12V 0\nmenu MEASBAR_FILE_EXIT\ncommit EXIT_CONFIRM\n");
  EXPECT_EQ(p.Wait(), 0) << p.Output();
  EXPECT_EQ(ReadFile(dir / "run.set"), before);
  EXPECT_NE(ReadFile(p.DataDir() + "auto.set").find("#MP1 [MP_C3_P12,B,0]"), std::string::npos);
}

// A data folder that another user made first, or that others may write, is
// refused at start: nothing is read from it and the log is not written
// through the symlink planted there.
TEST(GrtProcessRun, RefusesAPlantedDataFolder) {
  for (const bool other_owner : {false, true}) {
    SCOPED_TRACE(other_owner ? "another user's folder" : "a folder anybody may write");
    if (other_owner && ::geteuid() != 0) continue;  // only root can give a folder away
    qv_test::TempDir dir("qv_grtproc");
    GrtProcess p(dir);
    const std::string data = p.DataDir();
    std::filesystem::create_directories(data);
    std::ofstream(data + "auto.set") << "planted";
    const std::string target = dir / "victim.txt";
    std::ofstream(target) << "keep";
    ASSERT_EQ(::symlink(target.c_str(), (data + "grt_err.out").c_str()), 0);
    if (other_owner) {
      ASSERT_EQ(::chown(data.c_str(), 65534, 65534), 0);
    } else {
      ASSERT_EQ(::chmod(data.c_str(), 01777), 0);
    }
    p.Start({"-s1", "-m1", "-info"}, "popup 1 cannot be used\n");
    EXPECT_EQ(p.Wait(), 255) << p.Output();
    EXPECT_NE(p.Output().find("The data directory " + data + " cannot be used"), std::string::npos)
        << p.Output();
    EXPECT_EQ(ReadFile(target), "keep");
    // -silent: no popup, the reason still on standard error.
    GrtProcess quiet(dir);
    quiet.Start({"-s1", "-m1", "-info", "-silent"}, "# no step: any popup fails the run\n");
    EXPECT_EQ(quiet.Wait(), 255) << quiet.Output();
    EXPECT_NE(quiet.Output().find("cannot be used"), std::string::npos) << quiet.Output();
    EXPECT_EQ(ReadFile(target), "keep");
  }
}

TEST(GrtProcessRun, WithoutCardsTheInformationPanelProposesSimulation) {
  qv_test::TempDir dir("qv_grtproc");
  GrtProcess p(dir);
  p.Start({},
          "timeout 60\n"
          "wait INFO visible\n"
          "assert INFO_MODE 100\n"
          "assert INFO_MODE_LINE \" Entering Simulation Mode \"\n"
          "commit INFO_OK\n"
          "popup 1 auto.set\n"
          "wait MAIN visible\n"
          "assert MAIN_MODULE visible 0\n"
          "assert MAIN ATTR_TITLE \"GRT-100  Emulation\"\n"
          "menu MEASBAR_FILE_EXIT\ncommit EXIT_CONFIRM\n");
  EXPECT_EQ(p.Wait(), 0) << p.Output();
  const std::string set = ReadFile(p.DataDir() + "auto.set");
  EXPECT_NE(set.find("#MP1 "), std::string::npos);
  EXPECT_EQ(set.find("#MP2 "), std::string::npos);
}

// SIGTERM or SIGINT while the start-up information panel is open is a
// normal end: status 0.
TEST(GrtProcessRun, SignalWhileTheStartUpPanelIsOpenEndsNormally) {
  for (const int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    qv_test::TempDir dir("qv_grtproc");
    GrtProcess p(dir);
    p.Start({}, "timeout 60\nwait INFO visible\necho panel open\n");
    ASSERT_TRUE(p.WaitForOutput("panel open")) << p.Output();
    p.Signal(sig);
    EXPECT_EQ(p.Wait(), 0) << p.Output();
  }
}

TEST(GrtProcessRun, SilentFailedStartShowsNothingAndGives255) {
  qv_test::TempDir dir("qv_grtproc");
  GrtProcess p(dir);
  p.Start({"-silent", "-info"}, "# no step: any popup fails the run\n");
  EXPECT_EQ(p.Wait(), 255) << p.Output();
  EXPECT_EQ(p.Output().find("ui script"), std::string::npos) << p.Output();
}

TEST(GrtProcessRun, AMessageIdMissingFromTheMessageFileIsFatal) {
  qv_test::TempDir dir("qv_grtproc");
  // A program directory of its own with a message file that lacks
  // BFILE_OPEN, the message of the missing auto.set.
  const std::string bin = dir / "bin";
  std::filesystem::create_directories(bin);
  for (const char* f : {"grt", "grt_meas.uir", "grt100.ini"})
    std::filesystem::copy_file(std::string(QV_BINARY_DIR) + "/bin/" + f, bin + "/" + f);
  std::ifstream in(std::string(QV_BINARY_DIR) + "/bin/grt_err.dat");
  std::ofstream out(bin + "/grt_err.dat");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("BFILE_OPEN", 0) != 0) out << line << "\n";
  out.close();
  GrtProcess p(dir);
  p.Start({"-s1", "-m1", "-info"}, "", {}, bin + "/grt");
  EXPECT_EQ(p.Wait(), 2) << p.Output();
  EXPECT_NE(p.Output().find("  Fatal error - "), std::string::npos) << p.Output();
}

class GrtOnFakeCards : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(kCardsModule))
      GTEST_SKIP() << "the loadable card-model module " << kCardsModule << " is not built";
    fakes::RegisterGrtModels();
    nlohmann::json desc;
    desc["cards"] = nlohmann::json::array();
    for (int i = 0; i < 2; ++i) {
      fakes::GrtCardDesc d;
      d.name = "c" + std::to_string(i);
      d.slot = static_cast<uint32_t>(4 + i);
      d.io_base = static_cast<uint32_t>(0xD000 + 0x100 * i);
      d.serial = "GR1000" + std::to_string(i + 1);
      desc["cards"].push_back(fakes::GrtCardJson(d));
    }
    std::filesystem::create_directories(dir_ / "bus");
    bus_ = std::make_unique<fakes::ScopedFakeBus>(desc, dir_ / "bus");
    ASSERT_TRUE(bus_->ok()) << bus_->error();
    std::ofstream(dir_ / "hw.ini") << "GRT100\n[GRT_BASE]\nSIMULATION = 0\n"
                                      "[GRT_MODULE1]\nGRT_ACTIVE = 1\nC1_P5V = 1\nC3_COOLING = 1\n"
                                      "[GRT_MODULE2]\nGRT_ACTIVE = 1\n";
    env_ = {{fakes::BusEnvironmentVariable(), bus_->path()}, {"QV_FAKE_MODELS", kCardsModule}};
  }
  fakes::GrtCard* Card(const char* name) { return fakes::FindGrtCard(name); }
  void ExpectAllOffAndFree() {
    for (const char* c : {"c0", "c1"}) {
      EXPECT_TRUE(Card(c)->AllOff()) << c;
      EXPECT_FALSE(Card(c)->InUse()) << c;
    }
  }
  // A setup file of this program with connector-1 gain 33 on module 1.
  std::string WriteSetup(GrtProcess& p) {
    p.Start({"-s1", "-m1", "-info"},
            std::string(kFreshStart) +
                "wait MAIN visible\ncommit MAIN_C1_GAIN 33\ncommit MAIN_C1_P5V 1\n"
                "menu MEASBAR_FILE_EXIT\ncommit EXIT_CONFIRM\n");
    EXPECT_EQ(p.Wait(), 0) << p.Output();
    const std::string path = dir_ / "handed.set";
    std::filesystem::rename(p.DataDir() + "auto.set", path);
    return path;
  }

  qv_test::TempDir dir_{"qv_grtproc"};
  std::unique_ptr<fakes::ScopedFakeBus> bus_;
  std::map<std::string, std::string> env_;
};

TEST_F(GrtOnFakeCards, DdeHandsOverASetupAndQuits) {
  std::string handed;
  {
    GrtProcess maker(dir_);
    handed = WriteSetup(maker);
  }
  {
    // The outputs of every module are enabled at start.
    qv_test::ScopedEnv reg("QV_REGISTRY_DIR", dir_ / "reg");
    const int32_t record[4] = {2, 1, 1, 0};
    ASSERT_EQ(SaveAppSettings(QV_APP_GRT, 16, "Current", record), 0);
  }
  GrtProcess p(dir_);
  p.Start({"-f" + (dir_ / "hw.ini"), "-info"}, std::string(kFreshStart) + "wait MAIN visible\n",
          env_);
  ASSERT_TRUE(p.WaitForService()) << p.Output();
  EXPECT_TRUE(Card("c0")->InUse());
  EXPECT_TRUE(Card("c1")->InUse());
  EXPECT_TRUE(Card("c0")->Cooler());
  EXPECT_TRUE(Card("c0")->Supplies(1).p5);
  {
    qv_test::ScopedEnv run("XDG_RUNTIME_DIR", dir_ / "run");
    EXPECT_EQ(
        ClientSendData(kDDEItemFileName, handed.c_str(), static_cast<unsigned>(handed.size() + 1)),
        0);
    // Loading a setup switches the outputs off first: its +5 V stays off.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (Card("c0")->Supplies(1).p5 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(Card("c0")->Supplies(1).p5);
    const std::string other = dir_ / "data.sdt";
    EXPECT_EQ(
        ClientSendData(kDDEItemFileName, other.c_str(), static_cast<unsigned>(other.size() + 1)),
        0);
    DeactivateAndQuitClient();
  }
  EXPECT_EQ(p.Wait(), 0) << p.Output();
  const std::string set = ReadFile(p.DataDir() + "auto.set");
  EXPECT_NE(set.find("#MP1 [MP_C1_GAIN_HV,F,33]"), std::string::npos) << set;
  EXPECT_NE(set.find("#MP1 [MP_C1_P5,B,1]"), std::string::npos) << set;
  EXPECT_NE(ReadFile(p.DataDir() + "grt_err.out").find("auto.set"), std::string::npos);
  ExpectAllOffAndFree();
}

TEST_F(GrtOnFakeCards, SigtermEndsThroughTheShutDown) {
  GrtProcess p(dir_);
  p.Start({"-f" + (dir_ / "hw.ini"), "-info"},
          std::string(kFreshStart) +
              "wait MAIN visible\ncommit MAIN_C1_P5V 1\ncommit MAIN_OUTPUTS\n"
              "assert MAIN_OUTPUTS ATTR_LABEL_TEXT \"Disable outputs\"\n",
          env_);
  ASSERT_TRUE(p.WaitForService()) << p.Output();
  {
    qv_test::ScopedEnv run("XDG_RUNTIME_DIR", dir_ / "run");
    DeactivateClient();
  }
  // Until the outputs are on (the script's last step).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!Card("c0")->Supplies(1).p5 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(Card("c0")->Supplies(1).p5);
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0) << p.Output();
  ExpectAllOffAndFree();
  EXPECT_FALSE(std::filesystem::exists(p.DataDir() + "auto.set"));  // nothing saved
}

// A terminate request while the first-start message is open and nobody
// answers it ends the program through its shut-down within two seconds:
// outputs and coolers off, the cards free, nothing saved.
TEST_F(GrtOnFakeCards, SigtermWhileTheFirstStartMessageIsOpen) {
  GrtProcess p(dir_);
  p.Start({"-f" + (dir_ / "hw.ini"), "-info"}, "timeout 60\nhold auto.set\n", env_);
  ASSERT_TRUE(p.WaitForOutput("held open")) << p.Output();
  EXPECT_TRUE(Card("c0")->InUse());
  EXPECT_TRUE(Card("c1")->InUse());
  EXPECT_TRUE(Card("c0")->Cooler());
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(2), 0) << p.Output();
  ExpectAllOffAndFree();
  EXPECT_EQ(p.Output().find("Fatal"), std::string::npos) << p.Output();
  EXPECT_EQ(p.DataFiles(), std::vector<std::string>{"grt_err.out"});  // no auto.set
  EXPECT_EQ(StoredBinarySize(dir_, "AppSettings", "Current"), 0u);
  EXPECT_EQ(StoredBinarySize(dir_, "PanelAttr", "Main"), 0u);
}

// The same with the file popup of the load panel open: the popup and the
// panel's own loop end, and so does the program.
TEST_F(GrtOnFakeCards, SigtermWhileAFilePopupOfTheLoadPanelIsOpen) {
  GrtProcess p(dir_);
  p.Start({"-f" + (dir_ / "hw.ini"), "-info"},
          std::string(kFreshStart) +
              "wait MAIN visible\nmenu MEASBAR_FILE_LOAD\ncommit LOAD_BROWSE\nhold Load\n",
          env_);
  ASSERT_TRUE(p.WaitForOutput("held open")) << p.Output();
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(2), 0) << p.Output();
  ExpectAllOffAndFree();
  EXPECT_EQ(p.DataFiles(), std::vector<std::string>{"grt_err.out"});  // no auto.set
}

// A setup handed over while the user has the load or the save panel open
// waits until that panel is closed and is then loaded as usual.
TEST_F(GrtOnFakeCards, HandOverDuringALoadOrSavePanelWaitsForItToClose) {
  std::string handed;
  {
    GrtProcess maker(dir_);
    handed = WriteSetup(maker);
  }
  for (const std::string panel : {"LOAD", "SAVE"}) {
    SCOPED_TRACE(panel);
    std::filesystem::remove(dir_ / "data/qv/grt/auto.set");
    GrtProcess p(dir_);
    p.Start({"-f" + (dir_ / "hw.ini"), "-info"},
            std::string(kFreshStart) + "wait MAIN visible\nassert MAIN_C1_GAIN 0\n"
                "menu MEASBAR_FILE_" + panel + "\nwait " + panel + " visible\necho panel open\n"
                "delay 3\ncommit " + panel + "_CANCEL\n"
                "wait MAIN_C1_GAIN 33\nmenu MEASBAR_FILE_EXIT\ncommit EXIT_CONFIRM\n",
            env_);
    ASSERT_TRUE(p.WaitForService()) << p.Output();
    ASSERT_TRUE(p.WaitForOutput("panel open")) << p.Output();
    {
      qv_test::ScopedEnv run("XDG_RUNTIME_DIR", dir_ / "run");
      EXPECT_EQ(ClientSendData(kDDEItemFileName, handed.c_str(),
                               static_cast<unsigned>(handed.size() + 1)),
                0);
      DeactivateClient();
    }
    EXPECT_EQ(p.Wait(), 0) << p.Output();
    EXPECT_EQ(p.Output().find("DISP_PANEL"), std::string::npos) << p.Output();
    EXPECT_NE(ReadFile(p.DataDir() + "auto.set").find("#MP1 [MP_C1_GAIN_HV,F,33]"),
              std::string::npos);
    ExpectAllOffAndFree();
  }
}

}  // namespace

namespace {

const std::string kLoader = std::string(QV_BINARY_DIR) + "/bin/qv_load";

// A setup file with the +12 V supply of connector 3 on (or off), made by grt.
std::string MakeSetup(const qv_test::TempDir& dir, const std::string& name, bool p12v_on) {
  qv_test::TempDir work("qv_grtproc");
  GrtProcess maker(work);
  maker.Start({"-s1", "-m1", "-info"},
              std::string(kFreshStart) + "wait MAIN visible\ncommit MAIN_C3_P12V " +
                  (p12v_on ? "1" : "0") + "\nmenu MEASBAR_FILE_EXIT\ncommit EXIT_CONFIRM\n");
  EXPECT_EQ(maker.Wait(), 0) << maker.Output();
  const std::string path = dir / name;
  std::filesystem::copy_file(maker.DataDir() + "auto.set", path);
  return path;
}

// grt started as from the desktop menu shows its information panel, on a
// first start also the auto.set message; a setup opened meanwhile (the
// loader) goes to this grt, no second one starts, and the setup is loaded
// once the main panel is up.
TEST(GrtProcessRun, SetupHandedOverDuringTheStartUpPanelsIsLoadedByTheOneProgram) {
  qv_test::TempDir files("qv_grtproc");
  const std::string setup = MakeSetup(files, "run.set", true);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string steps;
    const char* mark;
  } cases[] = {
      {"information panel",
       {},
       "wait INFO visible\necho info open\ndelay 2\ncommit INFO_OK\n"
       "popup 1 auto.set\n",
       "info open"},
      {"first-start message", {"-s1", "-m1", "-info"}, "hold for 2 1 auto.set\n", "held open"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qv_test::TempDir dir("qv_grtproc");
    GrtProcess p(dir);
    p.Start(c.args, "timeout 60\n" + c.steps +
                        "wait MAIN_STATUS \"Settings from run.set\"\nassert MAIN_C3_P12V 1\n"
                        "menu MEASBAR_FILE_EXIT\ncommit EXIT_CONFIRM\n");
    const auto h = p.HandOverDuring(c.mark, kLoader, setup);
    ASSERT_TRUE(h.marked) << p.Output();
    EXPECT_EQ(h.loader, 0);
    EXPECT_EQ(h.instances, 1u);
    EXPECT_EQ(h.status, 0) << p.Output();
  }
}

// "Quit" while the information panel or the first-start message is open
// ends grt through its shut-down with status 0 (it answers under "GRT-100"
// and "GRT" then already); there is no setup of the run yet, so nothing is
// saved.
TEST(GrtProcessRun, QuitDuringTheStartUpPanelsEndsNormally) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* script;
    const char* mark;
    const char* service;
  } cases[] = {
      {"information panel",
       {},
       "timeout 60\nwait INFO visible\necho info open\n",
       "info open",
       "GRT"},
      {"first-start message",
       {"-s1", "-m1", "-info"},
       "timeout 60\nhold auto.set\n",
       "held open",
       "GRT-100"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qv_test::TempDir dir("qv_grtproc");
    GrtProcess p(dir);
    p.Start(c.args, c.script);
    EXPECT_EQ(p.QuitDuring(c.mark, c.service), 0) << p.Output();
    const auto data = p.DataFiles();
    EXPECT_EQ(std::count(data.begin(), data.end(), "auto.set"), 0);
  }
}

// Four loaders started together while the load panel is open: every one is
// accepted (status 0), no second grt starts, and the setup handed over last
// is loaded once the panel is closed.
TEST(GrtProcessRun, LoadersTogetherWhileAPanelIsOpenAreAllAccepted) {
  qv_test::TempDir files("qv_grtproc");
  const std::string off = MakeSetup(files, "off.set", false);
  const std::string on = MakeSetup(files, "on.set", true);
  qv_test::TempDir dir("qv_grtproc");
  GrtProcess p(dir);
  p.Start({"-s1", "-m1", "-info"},
          std::string(kFreshStart) +
              "wait MAIN visible\nmenu MEASBAR_FILE_LOAD\nwait LOAD visible\necho panel open\n"
              "delay 4\ncommit LOAD_CANCEL\n"
              "wait MAIN_STATUS \"Settings from on.set\"\nassert MAIN_C3_P12V 1\n"
              "menu MEASBAR_FILE_EXIT\ncommit EXIT_CONFIRM\n");
  ASSERT_TRUE(p.WaitForOutput("panel open")) << p.Output();
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    const std::string& file = round < 19 ? off : on;
    EXPECT_EQ(p.RunAlongside(kLoader, std::vector<std::vector<std::string>>(4, {file})),
              std::vector<int>(4, 0));
  }
  EXPECT_EQ(p.Instances(), 1u);
  EXPECT_EQ(p.Wait(), 0) << p.Output();
  p.EndOthers();
}

}  // namespace
