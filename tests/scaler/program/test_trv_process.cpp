// trv as a process (headless under a script) and trv_main in-process: the
// registry, DDE, the exit dialog, SIGTERM, a start-up without -info, the
// failure exits, and the fake bus when its card-model module is built.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "common/qv_apps.h"
#include "common/qv_dde.h"
#include "common/qv_reg.h"
#include "common/qvblock.h"
#include "common/qvfile.h"
#include "platform/rt/headless/ui_script.h"
#include "platform/rt/rt_registry.h"
#include "platform/rt/ui/rt_ui.h"
#include "scaler/program/trv_io.h"
#include "scaler/program/trv_load.h"
#include "stepper/mvr_test_env.h"
#include "support/program_process.h"
#include "tests/fakes/fake_bus_fixture.h"
#include "tests/fakes/mvr_card.h"
#include "tests/fakes/trv_card.h"
#include "trv_prog_util.h"

extern char** environ;

using namespace qv;

namespace {

const std::string kTrv = std::string(QV_BINARY_DIR) + "/bin/trv";
const std::string kCardsModule = std::string(QV_BINARY_DIR) + "/lib/libqv_fake_cards.so";

using qv_test::ReadFile;

// One trv process with its own registry, data and run-time folders.
class TrvProcess : public qv_test::ProgramProcess {
 public:
  explicit TrvProcess(const qv_test::TempDir& dir) : ProgramProcess(dir.path(), kTrv, "trv") {}
  std::string Stderr() const { return Output(); }
};

const char* kFreshStart =
    "popup 2 auto.set\n"
    "popup 2 auto.set\n"
    "timeout 60\n";

TEST(TrvProcessRun, RegistersServesDdeAndLeavesThroughTheExitDialog) {
  qv_test::TempDir dir("qv_trvproc");
  TrvProcess p(dir);
  const std::string handed = dir / "Run 1.sdt";
  p.Start({"-s40", "-m2", "-info"},
          std::string(kFreshStart) + "wait MAIN visible\n"
                                     "popup 1 \"Run 1.sdt\"\n"
                                     "menu MEASBAR_EXIT_EXIT\n"
                                     "commit EXIT_EXIT\n");
  ASSERT_TRUE(p.WaitForService("TRV-400")) << p.Stderr();
  {
    qv_test::ScopedEnv run("XDG_RUNTIME_DIR", dir / "run");
    EXPECT_EQ(ClientSendData("File_Name", handed.c_str(), static_cast<unsigned>(handed.size() + 1)), 0);
    DeactivateClient();
  }
  EXPECT_EQ(p.Wait(), 0) << p.Stderr();
  // The registry knows the program and its data directory.
  qv_test::ScopedEnv reg("QV_REGISTRY_DIR", dir / "reg");
  char key[128];
  ASSERT_EQ(qv_app_key(QV_APP_TRV, nullptr, key, sizeof key), 0);
  char path[512] = {};
  size_t n = 0;
  ASSERT_EQ(RegReadStringExt(HKEY_CURRENT_USER, key, "FilePath", path, sizeof path, &n, kRegAccessOwnView), 0);
  EXPECT_EQ(std::filesystem::canonical(path), std::filesystem::canonical(kTrv));
  char data[512] = {};
  ASSERT_EQ(RegReadStringExt(HKEY_CURRENT_USER, key, "DataDir", data, sizeof data, &n, kRegAccessOwnView), 0);
  EXPECT_EQ(std::filesystem::canonical(data), std::filesystem::canonical(p.DataDir()));
  // The exit dialog wrote the start-up setup with both modules.
  const std::string set = ReadFile(p.DataDir() + "auto.set");
  EXPECT_NE(set.find("#MP0 [MP_BASE"), std::string::npos);
  EXPECT_NE(set.find("#MP1 [MP_BASE"), std::string::npos);
  EXPECT_EQ(set.find("#MP2 [MP_BASE"), std::string::npos);
  EXPECT_NE(ReadFile(p.DataDir() + "trv_err.out").find("auto.set"), std::string::npos);
}

// A peer hands a data file over DDE to the running program: it is loaded on
// the next pass and shown; the exit asks about nothing (the data came from
// a file, nothing is unsaved).
TEST(TrvProcessRun, DataFileHandedOverDdeIsLoadedAndShown) {
  qv_test::TempDir dir("qv_trvproc");
  TrvProcess p(dir);
  const std::string good = dir / "Handed Over.sdt";
  std::filesystem::copy_file(QV_SOURCE_DIR "/tests/fuzz/corpus/data_file/two_modules.sdt", good);
  p.Start({"-s41", "-m2", "-info"},
          std::string(kFreshStart) + "wait MAIN visible\n"
                                     // the load panel's warnings: module 2 has no
                                     // place, the data are simulated
                                     "timeout 120\n"
                                     "popup 1 \"do not fit\"\n"
                                     "popup 1 simulated\n"
                                     "wait MAIN_STATUS \"Displaying data from file " + good + "\" 120\n"
                                     "menu MEASBAR_EXIT_EXIT\n"
                                     "commit EXIT_EXIT\n");
  ASSERT_TRUE(p.WaitForService("TRV-400A")) << p.Stderr();
  {
    qv_test::ScopedEnv run("XDG_RUNTIME_DIR", dir / "run");
    EXPECT_EQ(ClientSendData("File_Name", good.c_str(), static_cast<unsigned>(good.size() + 1)), 0);
    DeactivateClient();
  }
  EXPECT_EQ(p.Wait(), 0) << p.Stderr();
}

TEST(TrvProcessRun, SigtermEndsWithoutDialogAndReleasesTheService) {
  qv_test::TempDir dir("qv_trvproc");
  TrvProcess p(dir);
  p.Start({"-s41", "-m1", "-info"}, std::string(kFreshStart) + "wait MAIN visible\n");
  ASSERT_TRUE(p.WaitForService("TRV-400A")) << p.Stderr();
  {
    qv_test::ScopedEnv run("XDG_RUNTIME_DIR", dir / "run");
    DeactivateClient();
  }
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0) << p.Stderr();
  EXPECT_FALSE(std::filesystem::exists(p.DataDir() + "auto.set"));
  qv_test::ScopedEnv run("XDG_RUNTIME_DIR", dir / "run");
  EXPECT_NE(ActivateClient("TRV-400A"), 0);
  DeactivateClient();
}

TEST(TrvProcessRun, DdeQuitEndsWithoutDialog) {
  qv_test::TempDir dir("qv_trvproc");
  TrvProcess p(dir);
  p.Start({"-s40", "-m1", "-info"}, std::string(kFreshStart) + "wait MAIN visible\n");
  ASSERT_TRUE(p.WaitForService("TRV-400")) << p.Stderr();
  {
    qv_test::ScopedEnv run("XDG_RUNTIME_DIR", dir / "run");
    DeactivateAndQuitClient();
  }
  EXPECT_EQ(p.Wait(), 0) << p.Stderr();
  EXPECT_FALSE(std::filesystem::exists(p.DataDir() + "auto.set"));
}

TEST(TrvProcessRun, StartUpPanelPicksSimulationAndTwoModules) {
  qv_test::TempDir dir("qv_trvproc");
  TrvProcess p(dir);
  // No -info: the information panel comes first (no cards: simulation is offered).
  p.Start({}, "timeout 60\n"
              "wait INFO visible\n"
              "assert INFO_TITLE \" Entering Simulation Mode \"\n"
              "commit INFO_MODE 40\n"
              "commit MODSEL_USE_0 1\n"
              "commit MODSEL_USE_1 1\n"
              "commit INFO_CONTINUE\n"
              "popup 2 auto.set\n"
              "popup 2 auto.set\n"
              "wait MAIN visible\n"
              "wait INFO hidden\n"
              "menu MEASBAR_EXIT_EXIT\n"
              "commit EXIT_EXIT\n");
  EXPECT_EQ(p.Wait(), 0) << p.Stderr();
  const std::string set = ReadFile(p.DataDir() + "auto.set");
  EXPECT_NE(set.find("#MP1 [MP_BASE"), std::string::npos) << p.Stderr();
}

// SIGTERM or SIGINT while the start-up information panel is open is a
// normal end: status 0.
TEST(TrvProcessRun, SignalWhileTheStartUpPanelIsOpenEndsNormally) {
  for (const int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    qv_test::TempDir dir("qv_trvproc");
    TrvProcess p(dir);
    p.Start({}, "timeout 60\nwait INFO visible\necho panel open\n");
    ASSERT_TRUE(p.WaitForOutput("panel open")) << p.Stderr();
    p.Signal(sig);
    EXPECT_EQ(p.Wait(), 0) << p.Stderr();
  }
}

// A data folder that another user made first, or that others may write, is
// refused at start: nothing is read from it and the log is not written
// through the symlink planted there.
TEST(TrvProcessRun, RefusesAPlantedDataFolder) {
  for (const bool other_owner : {false, true}) {
    SCOPED_TRACE(other_owner ? "another user's folder" : "a folder anybody may write");
    if (other_owner && ::geteuid() != 0) continue;  // only root can give a folder away
    qv_test::TempDir dir("qv_trvproc");
    TrvProcess p(dir);
    const std::string data = p.DataDir();
    std::filesystem::create_directories(data);
    std::ofstream(data + "auto.set") << "planted";
    const std::string target = dir / "victim.txt";
    std::ofstream(target) << "keep";
    ASSERT_EQ(::symlink(target.c_str(), (data + "trv_err.out").c_str()), 0);
    if (other_owner) {
      ASSERT_EQ(::chown(data.c_str(), 65534, 65534), 0);
    } else {
      ASSERT_EQ(::chmod(data.c_str(), 01777), 0);
    }
    p.Start({"-s40", "-m1", "-info"}, "popup 1 cannot be used\n");
    EXPECT_EQ(p.Wait(), 255) << p.Output();
    EXPECT_NE(p.Output().find("The data directory " + data + " cannot be used"), std::string::npos)
        << p.Output();
    EXPECT_EQ(ReadFile(target), "keep");
  }
}

// A log that is a symbolic link is not written through; one line says so.
TEST(TrvProcessRun, ALogThatIsASymlinkIsNotWrittenAndThatIsSaidOnce) {
  qv_test::TempDir dir("qv_trvproc");
  TrvProcess p(dir);
  const std::string data = p.DataDir();
  std::filesystem::create_directories(data);
  const std::string target = dir / "victim.txt";
  std::ofstream(target) << "keep";
  ASSERT_EQ(::symlink(target.c_str(), (data + "trv_err.out").c_str()), 0);
  p.Start({"-s40", "-m1", "-info"}, std::string(kFreshStart) + "wait MAIN visible\nmenu MEASBAR_EXIT_EXIT\ncommit EXIT_EXIT\n");
  EXPECT_EQ(p.Wait(), 0) << p.Stderr();
  const std::string line = "trv: the log " + data + "trv_err.out is a symbolic link; it is not written\n";
  const size_t at = p.Stderr().find(line);
  EXPECT_NE(at, std::string::npos) << p.Stderr();
  EXPECT_EQ(p.Stderr().find("trv_err.out", at + line.size()), std::string::npos) << p.Stderr();
  EXPECT_EQ(ReadFile(target), "keep");
}

// A data directory the user cannot write is refused at start with one
// message (not one popup for every message the log cannot take), by trv and
// grt alike. Run as "nobody" when the test runs as root, whom no folder mode
// stops.
TEST(TrvProcessRun, UnwritableDataDirectoryIsRefusedInOneMessage) {
  const bool root = ::geteuid() == 0;
  if (root && ::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv is not installed";
  for (const auto& [exe, name] : std::vector<std::pair<std::string, std::string>>{
           {kTrv, "trv"}, {std::string(QV_BINARY_DIR) + "/bin/grt", "grt"}}) {
    SCOPED_TRACE(name);
    qv_test::TempDir dir("qv_trvproc");
    qv_test::ProgramProcess p(dir.path(), exe, name);
    const std::string data = p.DataDir();
    std::filesystem::create_directories(data);
    std::filesystem::create_directories(dir / "reg");
    if (root) {
      ASSERT_EQ(::chown(dir.path().c_str(), 65534, 65534), 0);
      for (const auto& e : std::filesystem::recursive_directory_iterator(dir.path())) {
        ASSERT_EQ(::chown(e.path().c_str(), 65534, 65534), 0);
      }
    }
    ASSERT_EQ(::chmod(data.c_str(), 0500), 0);
    std::vector<std::string> args = {"-s" + std::string(name == "trv" ? "40" : "1"), "-m1", "-info"};
    if (root) {
      args.insert(args.begin(), {"--reuid=65534", "--regid=65534", "--clear-groups", exe});
      p.Start(args, "popup 1 \"not writable\"\n", {}, "/usr/bin/setpriv");
    } else {
      p.Start(args, "popup 1 \"not writable\"\n");
    }
    EXPECT_EQ(p.Wait(), 255) << p.Output();
    EXPECT_NE(p.Output().find("The data directory " + data + " cannot be used: it is not writable"),
              std::string::npos)
        << p.Output();
    ::chmod(data.c_str(), 0700);
  }
}

TEST(TrvProcessRun, ScriptFailureGivesStatusThree) {
  qv_test::TempDir dir("qv_trvproc");
  TrvProcess p(dir);
  p.Start({"-s40", "-m1", "-info"}, std::string(kFreshStart) + "wait MAIN visible\nassert MAIN_POINTS 12345\n");
  EXPECT_EQ(p.Wait(), kUiScriptFailureExit);
}

// Two virtual TRV-400 cards on a fake bus in `dir`, and a settings file
// "hw.ini" that uses both; the environment that gives a process the bus.
std::map<std::string, std::string> TwoTrvCards(const qv_test::TempDir& dir,
                                               std::unique_ptr<fakes::ScopedFakeBus>* bus) {
  fakes::RegisterScalerModels();
  nlohmann::json desc;
  desc["cards"] = nlohmann::json::array();
  for (int i = 0; i < 2; ++i) {
    fakes::TrvCardDesc d;
    d.name = "c" + std::to_string(i);
    d.type = 40;
    d.bus = 2;
    d.slot = static_cast<uint32_t>(3 + i);
    d.serial = "S" + std::to_string(i);
    d.io_base = static_cast<uint32_t>(0xE000 + 0x100 * i);
    desc["cards"].push_back(fakes::TrvCardJson(d));
  }
  std::filesystem::create_directories(dir / "bus");
  *bus = std::make_unique<fakes::ScopedFakeBus>(desc, dir / "bus");
  std::ofstream(dir / "hw.ini") << trvprog::IniText(0, {0, 1});
  return {{fakes::BusEnvironmentVariable(), (*bus)->path()}, {"QV_FAKE_MODELS", kCardsModule}};
}

TEST(TrvProcessRun, TwoVirtualCardsOnTheFakeBus) {
  if (!std::filesystem::exists(kCardsModule))
    GTEST_SKIP() << "the loadable card-model module " << kCardsModule << " is not built";
  qv_test::TempDir dir("qv_trvproc");
  std::unique_ptr<fakes::ScopedFakeBus> bus;
  const auto env = TwoTrvCards(dir, &bus);
  ASSERT_TRUE(bus->ok()) << bus->error();
  auto cards_in_use = [&] {
    return fakes::FindTrvCard("c0")->InUse() && fakes::FindTrvCard("c1")->InUse();
  };
  for (bool sigterm : {false, true}) {
    TrvProcess p(dir);
    std::string script = std::string(kFreshStart) + "wait MAIN visible\n";
    if (!sigterm) script += "popup 1 handed\nmenu MEASBAR_EXIT_EXIT\ncommit EXIT_EXIT\n";
    std::filesystem::remove(p.DataDir() + "auto.set");
    p.Start({"-f" + (dir / "hw.ini"), "-info"}, script, env);
    ASSERT_TRUE(p.WaitForService("TRV-400")) << p.Stderr();
    EXPECT_TRUE(cards_in_use());
    {
      qv_test::ScopedEnv run("XDG_RUNTIME_DIR", dir / "run");
      if (!sigterm) ClientSendData("File_Name", "handed.sdt", 11);
      DeactivateClient();
    }
    if (sigterm) p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(), 0) << p.Stderr();
    EXPECT_FALSE(fakes::FindTrvCard("c0")->InUse());
    EXPECT_FALSE(fakes::FindTrvCard("c1")->InUse());
  }
}

// A terminate request while the first-start message is open and nobody
// answers it ends the program through its shut-down within two seconds:
// the cards are free again, nothing is saved, the service is gone.
TEST(TrvProcessRun, SigtermWhileTheFirstStartMessageIsOpen) {
  if (!std::filesystem::exists(kCardsModule))
    GTEST_SKIP() << "the loadable card-model module " << kCardsModule << " is not built";
  qv_test::TempDir dir("qv_trvproc");
  std::unique_ptr<fakes::ScopedFakeBus> bus;
  const auto env = TwoTrvCards(dir, &bus);
  ASSERT_TRUE(bus->ok()) << bus->error();
  TrvProcess p(dir);
  p.Start({"-f" + (dir / "hw.ini"), "-info"}, "timeout 60\nhold auto.set\n", env);
  ASSERT_TRUE(p.WaitForOutput("held open")) << p.Stderr();
  EXPECT_TRUE(fakes::FindTrvCard("c0")->InUse());
  EXPECT_TRUE(fakes::FindTrvCard("c1")->InUse());
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(2), 0) << p.Stderr();
  EXPECT_FALSE(fakes::FindTrvCard("c0")->InUse());
  EXPECT_FALSE(fakes::FindTrvCard("c1")->InUse());
  EXPECT_EQ(p.Stderr().find("Fatal"), std::string::npos) << p.Stderr();
  EXPECT_EQ(p.DataFiles(), std::vector<std::string>{"trv_err.out"});  // no auto.set
  qv_test::ScopedEnv run("XDG_RUNTIME_DIR", dir / "run");
  EXPECT_NE(ActivateClient("TRV-400"), 0);
  DeactivateClient();
}

// The same with the file popup of the save panel open: the popup and the
// panel's own loop end, and so does the program.
TEST(TrvProcessRun, SigtermWhileAFilePopupOfTheSavePanelIsOpen) {
  qv_test::TempDir dir("qv_trvproc");
  TrvProcess p(dir);
  p.Start({"-s40", "-m1", "-info"}, std::string(kFreshStart) +
                                        "wait MAIN visible\nmenu MEASBAR_FILE_SAVE\n"
                                        "commit SAVE_BROWSE\nhold\n");
  ASSERT_TRUE(p.WaitForOutput("held open")) << p.Stderr();
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(2), 0) << p.Stderr();
  EXPECT_EQ(p.DataFiles(), std::vector<std::string>{"trv_err.out"});  // no auto.set
}

// A file handed over that is no data file (random bytes, zeros, a sparse
// 10 GB file) is refused with a message; the one request to end that comes
// while the load panel is still open ends the program.
TEST(TrvProcessRun, ARequestToEndAfterAnInvalidHandOverEndsTheProgram) {
  enum How { Dde, CommandLine, Dropped };
  struct Case {
    const char* name;
    How how;
    const char* content;
    bool sigterm;
  } cases[] = {
      {"dde, random bytes, Quit", Dde, "random", false},
      {"-l, zeros, Quit", CommandLine, "zeros", false},
      {"dropped, sparse 10 GB, Quit", Dropped, "sparse", false},
      {"dde, zeros, SIGTERM", Dde, "zeros", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qv_test::TempDir dir("qv_trvproc");
    const std::string bad = dir / "bad.sdt";
    {
      std::ofstream out(bad, std::ios::binary);
      if (std::string(c.content) == "random") {
        uint32_t x = 2463534242u;
        for (int i = 0; i < 4096; ++i) {
          x ^= x << 13;
          x ^= x >> 17;
          x ^= x << 5;
          out.put(static_cast<char>(x));
        }
      } else if (std::string(c.content) == "zeros") {
        out << std::string(4096, '\0');
      }
    }
    if (std::string(c.content) == "sparse") std::filesystem::resize_file(bad, 10ull << 30);
    // -l: the first pass of the main loop loads the file, before any wait.
    std::string script = std::string(kFreshStart) + (c.how == CommandLine ? "" : "wait MAIN visible\n");
    if (c.how == Dropped) script += "drop MAIN \"" + bad + "\"\n";
    script += "popup 1 \"not a valid data file\"\necho refused\n";
    std::vector<std::string> args = {"-s40", "-m1", "-info"};
    if (c.how == CommandLine) args.push_back("-l" + bad);
    TrvProcess p(dir);
    p.Start(args, script);
    ASSERT_TRUE(p.WaitForService("TRV-400")) << p.Stderr();
    qv_test::ScopedEnv run("XDG_RUNTIME_DIR", dir / "run");
    if (c.how == Dde) {
      EXPECT_EQ(ClientSendData("File_Name", bad.c_str(), static_cast<unsigned>(bad.size() + 1)), 0);
    }
    ASSERT_TRUE(p.WaitForOutput("refused")) << p.Stderr();
    if (c.sigterm) {
      DeactivateClient();
      p.Signal(SIGTERM);
    } else {
      DeactivateAndQuitClient();
    }
    EXPECT_EQ(p.Wait(30), 0) << p.Stderr();
    EXPECT_FALSE(std::filesystem::exists(p.DataDir() + "auto.set"));
  }
}

// The log of a run names the file cut short (an unexpected end) exactly once.
void ExpectCutReportedOnce(const TrvProcess& p, const std::string& path) {
  const std::string log = ReadFile(p.DataDir() + "trv_err.out");
  const size_t first = log.find("BFILE_EOF Unexpected end of file " + path);
  EXPECT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find("BFILE_EOF", first + 1), std::string::npos) << log;
}

// A setup file named with -l that was cut short inside its setup section is
// reported as damaged, on screen and in the log, once (the start reads it
// for two sections); nothing of it is applied and it stays as it was.
TEST(TrvProcessRun, SetupFileCutShortGivenWithLIsReportedAndNotApplied) {
  qv_test::TempDir dir("qv_trvproc");
  const std::string whole = ReadFile(QV_SOURCE_DIR "/resources/trv_demo.set");
  const size_t cut = whole.find("PR_CURVES");
  ASSERT_NE(cut, std::string::npos);
  ASSERT_LT(whole.find("PR_POINTS,I,256]"), cut);
  const std::string path = dir / "cut.set";
  std::ofstream(path, std::ios::binary) << whole.substr(0, cut);
  TrvProcess p(dir);
  p.Start({"-s40", "-m1", "-info", "-l" + path},
          "timeout 60\n"
          "popup 1 \"Unexpected end of file\"\n"
          "wait MAIN visible\n"
          "assert MAIN_POINTS 2\n"
          "menu MEASBAR_EXIT_EXIT\n"
          "commit EXIT_EXIT\n");
  EXPECT_EQ(p.Wait(), 0) << p.Stderr();
  EXPECT_EQ(ReadFile(path), whole.substr(0, cut));
  ExpectCutReportedOnce(p, path);
  EXPECT_EQ(ReadFile(p.DataDir() + "auto.set").find("PR_POINTS,I,256]"), std::string::npos);
}

// A two-block data file named with -l and cut at any 256-byte step behind its
// header, inside the last block's data too, is reported as cut, on screen and
// in the log, once; the load panel offers nothing to load, so the Load the
// start queued does nothing, and no block of it reaches the memory.
TEST(TrvProcessRun, DataFileCutAtEveryStepGivenWithLIsReportedAndNotLoaded) {
  const std::string whole = ReadFile(QV_SOURCE_DIR "/tests/data/trv/small_run.sdt");
  ASSERT_GT(whole.size(), 8192u);
  uint32_t setup_offs = 0;
  std::memcpy(&setup_offs, whole.data() + 8, 4);
  for (size_t cut = (setup_offs + 255) / 256 * 256; cut < whole.size(); cut += 256) {
    SCOPED_TRACE(cut);
    qv_test::TempDir dir("qv_trvproc");
    const std::string path = dir / "cut.sdt";
    std::ofstream(path, std::ios::binary) << whole.substr(0, cut);
    TrvProcess p(dir);
    p.Start({"-s40", "-m1", "-info", "-l" + path}, std::string(kFreshStart) +
                                                       "popup 1 \"Unexpected end of file\"\n"
                                                       "wait LOAD visible\n"
                                                       "assert LOAD_LOAD dimmed 1\n"
                                                       "assert LOAD_FILE_TOTAL 0\n"
                                                       "commit LOAD_CLOSE\n"
                                                       "wait MAIN visible\n"
                                                       "menu MEASBAR_EXIT_EXIT\n"
                                                       "commit EXIT_EXIT\n");
    ASSERT_EQ(p.Wait(), 0) << p.Stderr();
    EXPECT_EQ(ReadFile(path), whole.substr(0, cut));
    ExpectCutReportedOnce(p, path);
    EXPECT_EQ(ReadFile(p.DataDir() + "trv_err.out").find("BLOCK_N_FOUND"), std::string::npos);
  }
}

// A data file handed over while the user has the load or the save panel
// open waits until that panel is closed and is then loaded as usual.
TEST(TrvProcessRun, HandOverDuringALoadOrSavePanelWaitsForItToClose) {
  for (const std::string panel : {"LOAD", "SAVE"}) {
    SCOPED_TRACE(panel);
    qv_test::TempDir dir("qv_trvproc");
    const std::string good = dir / "handed.sdt";
    std::filesystem::copy_file(QV_SOURCE_DIR "/tests/fuzz/corpus/data_file/two_modules.sdt", good);
    TrvProcess p(dir);
    p.Start({"-s41", "-m2", "-info"},
            std::string(kFreshStart) + "wait MAIN visible\nmenu MEASBAR_FILE_" + panel + "\nwait " + panel +
                " visible\necho panel open\ndelay 3\ncommit " + panel + (panel == "LOAD" ? "_CLOSE" : "_CANCEL") +
                "\ntimeout 120\npopup 1 \"do not fit\"\npopup 1 simulated\n"
                "wait MAIN_STATUS \"Displaying data from file " + good + "\" 120\n"
                "menu MEASBAR_EXIT_EXIT\ncommit EXIT_EXIT\n");
    ASSERT_TRUE(p.WaitForService("TRV-400A")) << p.Stderr();
    ASSERT_TRUE(p.WaitForOutput("panel open")) << p.Stderr();
    {
      qv_test::ScopedEnv run("XDG_RUNTIME_DIR", dir / "run");
      EXPECT_EQ(ClientSendData("File_Name", good.c_str(), static_cast<unsigned>(good.size() + 1)), 0);
      DeactivateClient();
    }
    EXPECT_EQ(p.Wait(), 0) << p.Stderr();
    EXPECT_EQ(p.Stderr().find("DISP_PANEL"), std::string::npos) << p.Stderr();
  }
}

// The processes of `exe` whose working folder is `dir` (the test's programs).
int ProcessesIn(const std::string& exe, const std::string& dir) {
  int n = 0;
  std::error_code ec;
  const auto want_exe = std::filesystem::canonical(exe, ec);
  const auto want_dir = std::filesystem::canonical(dir, ec);
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    std::error_code ec2;
    const auto pexe = std::filesystem::read_symlink(e.path() / "exe", ec2);
    if (ec2 || pexe != want_exe) continue;
    const auto cwd = std::filesystem::read_symlink(e.path() / "cwd", ec2);
    if (!ec2 && cwd == want_dir) ++n;
  }
  return n;
}

// A popup of trv waits for the user: a peer is answered at once meanwhile,
// and the file qv_load hands over is loaded once the popup is answered, after
// the one whose load showed the popup. No second trv starts.
TEST(TrvProcessRun, HandOverByTheLoaderWhileAPopupIsOpen) {
  qv_test::TempDir dir("qv_trvproc");
  const std::string first = dir / "first.sdt", second = dir / "second.sdt";
  for (const std::string& f : {first, second})
    std::filesystem::copy_file(QV_SOURCE_DIR "/tests/fuzz/corpus/data_file/two_modules.sdt", f);
  TrvProcess p(dir);
  p.Start({"-s40", "-m2", "-info"},
          std::string(kFreshStart) + "wait MAIN visible\ntimeout 120\n"
                                     "hold for 8 1 \"do not fit\"\npopup 1 simulated\n"
                                     "wait MAIN_STATUS \"Displaying data from file " + first + "\" 30\necho first shown\n"
                                     "popup 1 \"do not fit\"\npopup 1 simulated\n"
                                     "wait MAIN_STATUS \"Displaying data from file " + second + "\" 30\n"
                                     "menu MEASBAR_EXIT_EXIT\ncommit EXIT_EXIT\n");
  ASSERT_TRUE(p.WaitForService("TRV-400")) << p.Stderr();
  {
    qv_test::ScopedEnv run("XDG_RUNTIME_DIR", dir / "run");
    EXPECT_EQ(ClientSendData("File_Name", first.c_str(), static_cast<unsigned>(first.size() + 1)), 0);
    DeactivateClient();
  }
  ASSERT_TRUE(p.WaitForOutput("held open")) << p.Stderr();
  {
    qv_test::ScopedEnv run("XDG_RUNTIME_DIR", dir / "run");
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(ActivateClient("TRV-400"), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
    DeactivateClient();
  }
  qv_test::ProgramProcess loader(dir.path(), std::string(QV_BINARY_DIR) + "/bin/qv_load", "qv_load", true);
  loader.Start({second}, "");
  EXPECT_EQ(loader.Wait(30), 0) << loader.Output();
  EXPECT_EQ(loader.Output(), "");
  EXPECT_EQ(ProcessesIn(kTrv, dir.path()), 1);
  EXPECT_NE(p.Stderr().find("held open"), std::string::npos);
  EXPECT_EQ(p.Wait(), 0) << p.Stderr() << ReadFile(p.DataDir() + "trv_err.out");
}

// The same in the Qt view (offscreen): while the load's message waits for
// the user, a peer is answered at once, and "Quit" closes the message and
// ends the program.
TEST(TrvProcessRun, QtMessageOpenServesPeersAndQuitEndsTheProgram) {
  qv_test::TempDir dir("qv_trvproc");
  const std::string file = dir / "handed.sdt";
  std::filesystem::copy_file(QV_SOURCE_DIR "/tests/fuzz/corpus/data_file/two_modules.sdt", file);
  TrvProcess p(dir);
  std::filesystem::create_directories(p.DataDir());
  std::filesystem::copy_file(std::string(QV_BINARY_DIR) + "/bin/trv_demo.set", p.DataDir() + "auto.set");
  // What Qt and the libraries under it keep to the end (sanitizer builds).
  const std::string lsan = "suppressions=" QV_SOURCE_DIR "/tests/platform/rt/qt/qt_lsan.supp:print_suppressions=0";
  p.Start({"-s40", "-m2", "-info"}, "",
          {{"QV_UI_BACKEND", "qt"}, {"QT_QPA_PLATFORM", "offscreen"}, {"LSAN_OPTIONS", lsan}});
  ASSERT_TRUE(p.WaitForService("TRV-400")) << p.Stderr();
  qv_test::ScopedEnv run("XDG_RUNTIME_DIR", dir / "run");
  EXPECT_EQ(ClientSendData("File_Name", file.c_str(), static_cast<unsigned>(file.size() + 1)), 0);
  DeactivateClient();
  std::this_thread::sleep_for(std::chrono::seconds(2));  // the message "do not fit" is open
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(ActivateClient("TRV-400"), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
  DeactivateAndQuitClient();
  EXPECT_EQ(p.Wait(30), 0) << p.Stderr();
}

// A setup whose auto-save name has no folder (the demo setup's "demo.sdt"),
// started from another folder: the measured file lands in the data
// directory, the folder the program was started from gets none.
TEST(TrvProcessRun, AutoSaveOfABareNameLandsInTheDataDirectory) {
  qv_test::TempDir dir("qv_trvproc");
  TrvProcess p(dir);
  p.Start({"-s40", "-m1", "-info", "-l" + std::string(QV_BINARY_DIR) + "/bin/trv_demo.set", "-start"},
          "timeout 60\nwait MAIN visible\n"
          "wait MAIN_STATUS \"Displaying simulated data\" 60\n"
          "menu MEASBAR_EXIT_EXIT\ncommit EXIT_EXIT\n");
  EXPECT_EQ(p.Wait(), 0) << p.Stderr();
  const std::vector<std::string> files = p.DataFiles();
  EXPECT_NE(std::find(files.begin(), files.end(), "demo1.sdt"), files.end()) << p.Stderr();
  for (const auto& e : std::filesystem::directory_iterator(dir.path()))
    EXPECT_NE(e.path().extension(), ".sdt") << e.path();
}

// Every menu command and button that opens a panel, one after the other: each
// panel shows and closes again (a panel that the run-time refuses to show
// draws an error popup, which fails the script). A short run first gives the
// block lists something to show.
TEST(TrvProcessRun, EveryPanelOfTheMenusAndButtonsShowsAndCloses) {
  qv_test::TempDir dir("qv_trvproc");
  const std::string file = dir / "two.sdt", old = dir / "old.txt";
  std::filesystem::copy_file(QV_SOURCE_DIR "/tests/fuzz/corpus/data_file/two_modules.sdt", file);
  std::ofstream(old) << "an older export\n";
  TrvProcess p(dir);
  // The file and conversion panels, with a data file to list and an
  // export that exists already.
  const std::string files = "menu MEASBAR_FILE_LOAD\n"
                            "wait LOAD visible\n"
                            "commit LOAD_SELECT\n"
                            "file \"" + file + "\"\n"
                            "focus LOAD_FILE_LIST\n"
                            "commit LOAD_BLOCK_INFO\n"
                            "wait BLOCK visible\n"
                            "commit BLOCK_CLOSE\n"
                            "commit LOAD_CLOSE\n"
                            "menu MEASBAR_FILE_CONVERT\n"
                            "wait CONV visible\n"
                            "commit CONV_SELECT_SOURCE\n"
                            "file \"" + file + "\"\n"
                            "focus CONV_LIST\n"
                            "commit CONV_BLOCK_INFO\n"
                            "wait BLOCK visible\n"
                            "commit BLOCK_CLOSE\n"
                            "commit CONV_SELECT_ALL\n"
                            "commit CONV_DEST \"" + old + "\"\n"
                            "commit CONV_CONVERT\n"
                            "wait OVER visible\n"
                            "commit OVER_NO\n"
                            "commit CONV_CLOSE\n"
                            "wait CONV hidden\n";
  p.Start({"-s41", "-m2", "-info"}, std::string(kFreshStart) + files + R"(wait MAIN visible
commit MAIN_MODE 1
commit MAIN_POINTS 16
menu MEASBAR_MEAS_START
wait MAIN_MEASURING 1
wait MAIN_MEASURING 0 120
menu MEASBAR_FILE_SAVE
wait SAVE visible
select SAVE_LIST 0
focus SAVE_LIST
commit SAVE_BLOCK_INFO
wait BLOCK visible
commit BLOCK_CLOSE
commit SAVE_CANCEL
menu MEASBAR_FILE_PRINT
wait PRINT visible
commit PRINT_CANCEL
menu MEASBAR_DISPLAY_TRACES
wait TRPARA visible
commit TRPARA_BLOCK_INFO
wait BLOCK visible
commit BLOCK_CLOSE
commit TRPARA_CLOSE
wait TRPARA hidden
menu MEASBAR_DISPLAY_DPAR
wait DPAR visible
commit DPAR_CLOSE
wait DPAR hidden
menu MEASBAR_DISPLAY_DIS2D
wait DIS2D visible
menu MEASBAR_DISPLAY_PROC
wait PROC visible
focus PROC_SOURCE_CURVE
commit PROC_BLOCK_INFO
wait BLOCK visible
commit BLOCK_CLOSE
commit PROC_CLOSE
wait PROC hidden
commit DIS2D_CLOSE
wait DIS2D hidden
menu MEASBAR_SETUP_DEVICE
wait DEVICE visible
commit DEVICE_USE 1
commit DEVICE_ACTIONS
wait DEFINE visible
commit DEFINE_CLOSE
wait DEFINE hidden
commit DEVICE_MANUAL
wait STEP visible
commit STEP_CLOSE
wait STEP hidden
commit DEVICE_CLOSE
wait DEVICE hidden
commit MAIN_STEPPING
wait STEP visible
commit STEP_CLOSE
wait STEP hidden
commit MAIN_CONFIG
wait CONF visible
commit CONF_ASAVE 1
commit CONF_CLOSE
wait CONF hidden
menu MEASBAR_MEAS_START
wait SWARN visible
commit SWARN_CANCEL
menu MEASBAR_SETUP_ADJUST
wait ADJUST visible
commit ADJUST_CLOSE
wait ADJUST hidden
menu MEASBAR_SETUP_SLEEP
wait SLEEP visible
commit SLEEP_CLOSE
wait SLEEP hidden
menu MEASBAR_SETUP_OPTIONS
wait OPT visible
commit OPT_CLOSE
wait OPT hidden
menu MEASBAR_MODULES_CTEST
wait CTEST visible
commit CTEST_TEST
commit CTEST_CLOSE
menu MEASBAR_MODULES_INFO
wait INFO visible
commit INFO_CONTINUE
menu MEASBAR_MODULES_INFO
wait INFO visible
key INFO Esc
menu MEASBAR_EXIT_EXIT
wait EXIT visible
commit EXIT_CANCEL
menu MEASBAR_EXIT_EXIT
commit EXIT_EXIT
popup 1 "not saved"
)");
  EXPECT_EQ(p.Wait(180), 0) << p.Stderr();
}

// Step-motor controllers on the fake bus (the PCI one, and the ISA one set
// to stay busy): their models are ended as the program exits, after
// everything is saved, and the program still ends cleanly.
TEST(TrvProcessRun, StepMotorControllersOnTheFakeBusEndCleanly) {
  if (!std::filesystem::exists(kCardsModule))
    GTEST_SKIP() << "the loadable card-model module " << kCardsModule << " is not built";
  qv_test::TempDir dir("qv_trvproc");
  fakes::RegisterScalerModels();
  fakes::RegisterMvrModels();
  fakes::TrvCardDesc scaler;
  scaler.name = "c0";
  scaler.type = 40;
  scaler.bus = 2;
  scaler.slot = 3;
  scaler.io_base = 0xE100;
  nlohmann::json desc;
  desc["cards"] = nlohmann::json::array(
      {fakes::TrvCardJson(scaler), test::PciCard("p0", 0, 1, 4, test::MvrEeprom("S1", "D1")),
       test::IsaCard("isa0", {{"stuck_busy", true}}, "0x300")});
  std::filesystem::create_directories(dir / "bus");
  fakes::ScopedFakeBus bus(desc, dir / "bus");
  ASSERT_TRUE(bus.ok()) << bus.error();
  TrvProcess p(dir);
  p.Start({"-s40", "-m1", "-info"},
          std::string(kFreshStart) + "wait MAIN visible\nmenu MEASBAR_EXIT_EXIT\ncommit EXIT_EXIT\n",
          // Freed memory filled with junk, so that a model touching what is
          // already destroyed fails every time, not only by chance.
          {{"QV_FAKE_BUS", bus.path()}, {"QV_FAKE_MODELS", kCardsModule}, {"MALLOC_PERTURB_", "165"}});
  EXPECT_EQ(p.Wait(), 0) << p.Stderr();
  EXPECT_TRUE(std::filesystem::exists(p.DataDir() + "auto.set")) << p.Stderr();
}

// trv_main in this process, with the shipped files.
class TrvMainRun : public trvprog::ProgFixture {
 protected:
  void SetUp() override {
    ProgFixture::SetUp();
    data_ = std::make_unique<qv_test::ScopedEnv>("XDG_DATA_HOME", dir_ / "data");
    trv_set_program_dir((std::string(QV_BINARY_DIR) + "/bin/").c_str());
    trv_register_callbacks();
  }
  void TearDown() override {
    ResetUiScript();
    trv_set_program_dir(nullptr);
    ProgFixture::TearDown();
  }
  int Main(std::vector<std::string> args, const std::string& script) {
    std::string err;
    EXPECT_EQ(StartUiScript(script, "main", UiScriptMode::Record, &err), 0) << err;
    args.insert(args.begin(), "trv");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    std::mutex mu;
    std::condition_variable cv;
    bool finished = false;
    bool fired = false;
    std::thread watchdog([&] {
      std::unique_lock<std::mutex> lock(mu);
      if (!cv.wait_for(lock, std::chrono::seconds(60), [&] { return finished; })) {
        fired = true;
        PostDeferredCall([] { g_prog.done = 1; });
      }
    });
    int r = trv_main(static_cast<int>(argv.size()), argv.data());
    {
      std::lock_guard<std::mutex> lock(mu);
      finished = true;
    }
    cv.notify_all();
    watchdog.join();
    EXPECT_FALSE(fired) << "the script did not end the program";
    for (const auto& f : UiScriptFailures()) ADD_FAILURE() << f;
    return r;
  }
  std::unique_ptr<qv_test::ScopedEnv> data_;
};

TEST_F(TrvMainRun, NoActiveModuleEndsAfterShutdown) {
  const std::string ini = Write("none.ini", trvprog::IniText(0, {}));
  trvprog::Messages().clear();
  EXPECT_EQ(Main({"-f" + ini, "-info"}, ""), -1);
  ASSERT_GE(trvprog::Messages().size(), 2u);
  const auto& m = trvprog::Messages();
  EXPECT_NE(m[m.size() - 2].find("TRV_NO_ACT_MOD"), std::string::npos);
  EXPECT_NE(m.back().find("INIT_FAILED"), std::string::npos);
  EXPECT_EQ(g_prog.shutdown_count, 1);
}

TEST_F(TrvMainRun, MissingStartUpSetupKeepsTheDefaults) {
  trvprog::Messages().clear();
  EXPECT_EQ(Main({"-s40", "-m1", "-info"}, "timeout 60\nwait MAIN visible\nmenu MEASBAR_EXIT_EXIT\ncommit EXIT_CANCEL\n"
                                           "menu MEASBAR_EXIT_EXIT\ncommit EXIT_EXIT\n"),
            0);
  EXPECT_EQ(trvprog::CountMessages("BFILE_OPEN"), 2);  // system and trace section
  EXPECT_EQ(read_parameter(g_par.prog_params, PR_POINTS).i, 2);
  EXPECT_EQ(read_parameter(g_par.disp_params, DI_TRNO).i, 1);
  EXPECT_EQ(g_prog.shutdown_count, 1);
  EXPECT_TRUE(std::filesystem::exists(dir_ / "data/qv/trv/auto.set"));
}

}  // namespace

namespace {

TEST_F(TrvMainRun, StartOptionBecomesTheStartCommandAndInfoOpensThePanel) {
  EXPECT_EQ(Main({"-s40", "-m1", "-info", "-START"},
                 "timeout 60\n"
                 "wait MAIN visible\n"
                 // -start: the measurement runs (one second a point); Stop ends it.
                 "assert MEASBAR_MEAS_STOP dimmed 0\n"
                 "menu MEASBAR_MEAS_STOP\n"
                 "delay 2\n"
                 "assert MEASBAR_MEAS_START dimmed 0\n"
                 "menu MEASBAR_MODULES_INFO\n"
                 "wait INFO visible\n"
                 "assert INFO_APPLY visible 0\n"
                 "assert MEASBAR_EXIT_EXIT ATTR_SHORTCUT_KEY 0\n"
                 "commit INFO_CONTINUE\n"
                 "wait MAIN visible\n"
                 "assert MEASBAR_EXIT_EXIT ATTR_SHORTCUT_KEY 768\n"
                 "menu MEASBAR_EXIT_EXIT\n"
                 "commit EXIT_EXIT\n"),
            0);
  EXPECT_EQ(g_ui.info_panel, 0);
}


// The main window set up from a start-up setup: Multiscaler, 256 points, two
// curves, 3 ms; the controls show the run, the menu state is that of an idle
// window, and the exit dialog keeps the setup with the sleep levels.
class TrvMainWindowProcess : public trvprog::ProgFixture {};

TEST_F(TrvMainWindowProcess, SetupFromTheCommandLineShowsTheRun) {
  // A simulated module, so that the setup holds its module line.
  ASSERT_EQ(Init(40, {0}), 0);
  ASSERT_EQ(set_system_parameter(PR_MODE, par_int(1)), 0);
  set_system_parameter(PR_POINTS, par_int(256));
  set_system_parameter(PR_CURVES, par_int(2));
  set_system_parameter(PR_COL_TIME, par_float(0.003f));
  set_parameter(g_par.disp_params, DI_TRNO, par_int(2));
  set_parameter(g_par.prog_params, PR_SLEEP, par_int(9));
  qv_test::TempDir dir("qv_trvmain");
  const std::string setup = dir / "run.set";
  ASSERT_EQ(save_setup_file(setup.c_str()), 0);
  TrvProcess p(dir);
  p.Start({"-s40", "-m1", "-info", "-l" + setup},
          "timeout 60\n"
          "wait MAIN visible\n"
          "assert MAIN_MODE 1\n"
          "assert MAIN_POINTS 256\n"
          "assert MAIN_ACCUM dimmed 0\n"
          "assert MAIN_ALL_TIME ATTR_CTRL_MODE 2\n"  // an indicator outside Event mode
         
          "assert MAIN_ACTIVE 1\n"
          "assert MAIN_HOLD_OFF dimmed 1\n"
          "wait MAIN_STATUS \"Nothing to display\"\n"
          "assert MEASBAR_MEAS_START dimmed 0\n"
          "assert MEASBAR_MEAS_STOP dimmed 1\n"
          "assert MEASBAR_MEAS_SCAN dimmed 1\n"
          "assert MEASBAR_EXIT_EXIT ATTR_ITEM_NAME Exit\n"
          "menu MEASBAR_MEAS_START\n"
          "wait MAIN_STATUS \"Collecting data, curve 1\" 120\n"
          "wait MAIN_STATUS \"Displaying simulated data\" 240\n"
          "assert MEASBAR_MEAS_START dimmed 0\n"
          "commit MAIN_GATE_A 1.0\n"
          "assert MAIN_GATE_A ATTR_PRECISION 3\n"
          "menu MEASBAR_EXIT_EXIT\n"
          "commit EXIT_EXIT\n"
          "popup 1 \"not saved\"\n");
  EXPECT_EQ(p.Wait(300), 0) << p.Stderr();
  const std::string set = ReadFile(p.DataDir() + "auto.set");
  EXPECT_NE(set.find("PR_POINTS,I,256]"), std::string::npos) << set;
  EXPECT_NE(set.find("PR_SLEEP,I,9]"), std::string::npos);
}

// The same run against a TRV-400 card on the fake bus, in its own process:
// the card's engine measures both curves, the run is saved at its end, and
// the saved curves hold the counts the card produced.
TEST_F(TrvMainWindowProcess, RunOnAFakeBusCardSavesTheCardsCounts) {
  if (!std::filesystem::exists(kCardsModule))
    GTEST_SKIP() << "the loadable card-model module " << kCardsModule << " is not built";
  qv_test::TempDir dir("qv_trvmain");
  const std::string saved = dir / "hw1.sdt";
  ASSERT_EQ(Init(40, {0}), 0);
  ASSERT_EQ(set_system_parameter(PR_MODE, par_int(1)), 0);
  set_system_parameter(PR_POINTS, par_int(256));
  set_system_parameter(PR_CURVES, par_int(2));
  set_system_parameter(PR_COL_TIME, par_float(0.003f));
  set_system_parameter(PR_ASAVE, par_int(1));
  set_system_parameter(PR_FNAME, par_text(saved.c_str()));
  set_parameter(g_par.disp_params, DI_TRNO, par_int(2));
  const std::string setup = dir / "hw.set";
  ASSERT_EQ(save_setup_file(setup.c_str()), 0);

  fakes::RegisterScalerModels();
  fakes::TrvCardDesc d;
  d.name = "c0";
  d.type = 40;
  d.bus = 2;
  d.slot = 3;
  d.serial = "S0";
  d.io_base = 0xE000;
  d.options["counts_a"] = {100, 3};
  d.options["counts_b"] = {7, 1};
  nlohmann::json desc;
  desc["cards"] = nlohmann::json::array({fakes::TrvCardJson(d)});
  std::filesystem::create_directories(dir / "bus");
  fakes::ScopedFakeBus bus(desc, dir / "bus");
  ASSERT_TRUE(bus.ok()) << bus.error();
  std::ofstream(dir / "hw.ini") << trvprog::IniText(0, {0});
  TrvProcess p(dir);
  p.Start({"-f" + (dir / "hw.ini"), "-info", "-l" + setup},
          "timeout 60\n"
          "wait MAIN visible\n"
          "assert MAIN_POINTS 256\n"
          "menu MEASBAR_MEAS_START\n"
          "wait SWARN visible\n"
          "assert SWARN_FIRST \"" + saved + "\"\n"
          "commit SWARN_START\n"
          "wait MAIN_STATUS \"Collecting data, curve 1\" 120\n"
          "wait MAIN_STATUS \"Displaying data\" 240\n"
          "menu MEASBAR_EXIT_EXIT\n"
          "commit EXIT_EXIT\n",
          {{fakes::BusEnvironmentVariable(), bus.path()}, {"QV_FAKE_MODELS", kCardsModule}});
  ASSERT_EQ(p.Wait(300), 0) << p.Stderr();
  EXPECT_FALSE(fakes::FindTrvCard("c0")->InUse());
  ASSERT_TRUE(std::filesystem::exists(saved)) << p.Stderr();
  std::string text;
  int valid = 0;
  ASSERT_EQ(get_file_info(0, 0, saved.c_str(), &text, &valid), 0);
  ASSERT_EQ(g_mem.file_total, 4);  // two curves of channels A and B
  _file_class f{};
  create_empty_file(&f);
  ASSERT_GE(open_qvfile(&f, saved.c_str(), nullptr), 0);
  const auto* card = fakes::FindTrvCard("c0");
  std::vector<uint32_t> v(0x10000);
  for (int j = 0; j < g_mem.file_total; ++j) {
    const int no = g_mem.file_blocks[static_cast<size_t>(j)];
    const int slot = (no & 0xFFF) - 1;
    ASSERT_EQ(no >> 12, 0);
    ASSERT_GE(slot, 0);
    ASSERT_LT(slot, 4);
    int type = 0, di = 0;
    std::fill(v.begin(), v.end(), 0u);
    ASSERT_GE(get_extended_data_block(&f, no, 0, &type, &di, v.data(), v.size() * 4, nullptr, 0), 0) << no;
    EXPECT_EQ(type, 3) << no;  // measured by hardware
    for (uint32_t a = 0; a < 256; ++a)
      ASSERT_EQ(v[a], card->ExpectedCount(slot % 2, a)) << "block " << no << " point " << a;
  }
  unlink_qvfile(&f);
}

// A data file named with -l is loaded on the main loop's first pass.
TEST_F(TrvMainRun, DataFileGivenWithLIsLoaded) {
  const std::string src = QV_SOURCE_DIR "/tests/fuzz/corpus/data_file/two_modules.sdt";
  const std::string path = dir_ / "given.sdt";
  std::filesystem::copy_file(src, path);
  // The load panel asks before it loads: module 2 has no place here, and the
  // blocks are simulated data.
  EXPECT_EQ(Main({"-s41", "-m1", "-info", "-l" + path},
                 "popup 1 \"do not fit to current module configuration\"\n"
                 "popup 1 \"simulated or calculated data\"\n"
                 "timeout 60\n"
                 "wait MAIN visible\n"
                 "menu MEASBAR_EXIT_EXIT\n"
                 "commit EXIT_EXIT\n"),
            0);
  EXPECT_EQ(g_prog.data_from_file, 1);
  EXPECT_STREQ(g_mem.data_name, path.c_str());
  EXPECT_GT(g_mem.total_block_used, 0);
}

}  // namespace

namespace {

const std::string kLoader = std::string(QV_BINARY_DIR) + "/bin/qv_load";

// trv started as from the desktop menu shows its information panel, on a
// first start also the auto.set message; a data file opened meanwhile (the
// loader) goes to this trv, no second one starts, and the file is shown once
// the main window is up.
TEST(TrvProcessRun, FileHandedOverDuringTheStartUpPanelsIsShownByTheOneProgram) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string until_handed;  // the script's steps up to the hand-over
    const char* mark;
    std::string after;  // the rest of the start-up
  } cases[] = {
      {"information panel",
       {"-s40", "-m2"},
       "wait INFO visible\necho info open\ndelay 2\n",
       "info open",
       "commit INFO_CONTINUE\npopup 2 auto.set\npopup 2 auto.set\n"},
      {"first-start message",
       {"-s40", "-m2", "-info"},
       "hold for 2 2 auto.set\n",
       "held open",
       "popup 2 auto.set\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qv_test::TempDir dir("qv_trvproc");
    const std::string file = dir / "handed over.sdt";
    std::filesystem::copy_file(QV_SOURCE_DIR "/tests/fuzz/corpus/data_file/two_modules.sdt", file);
    TrvProcess p(dir);
    p.Start(c.args, "timeout 60\n" + c.until_handed + c.after +
                        "popup 1 \"do not fit\"\npopup 1 simulated\n"
                        "wait MAIN_STATUS \"Displaying data from file " +
                        file +
                        "\"\n"
                        "menu MEASBAR_EXIT_EXIT\ncommit EXIT_EXIT\n");
    const auto h = p.HandOverDuring(c.mark, kLoader, file);
    ASSERT_TRUE(h.marked) << p.Stderr();
    EXPECT_EQ(h.loader, 0);
    EXPECT_EQ(h.instances, 1u);
    EXPECT_EQ(h.status, 0) << p.Stderr();
  }
}

// "Quit" while the information panel or the first-start message is open
// ends trv through its shut-down with status 0; both of its services
// answer then already. Nothing is saved.
TEST(TrvProcessRun, QuitDuringTheStartUpPanelsEndsNormally) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* script;
    const char* mark;
    const char* service;
  } cases[] = {
      {"information panel",
       {"-s40", "-m1"},
       "timeout 60\nwait INFO visible\necho info open\n",
       "info open",
       "TRV-400"},
      {"first-start message",
       {"-s40", "-m1", "-info"},
       "timeout 60\nhold auto.set\n",
       "held open",
       "TRV"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qv_test::TempDir dir("qv_trvproc");
    TrvProcess p(dir);
    p.Start(c.args, c.script);
    int other = -1;
    {
      // The other service answers too.
      ASSERT_TRUE(p.WaitForOutput(c.mark)) << p.Stderr();
      qv_test::ScopedEnv run("XDG_RUNTIME_DIR", dir / "run");
      EXPECT_EQ(ActivateClientID(c.service == std::string("TRV") ? "TRV-400" : "TRV", &other), 0);
      DeactivateClientID(&other);
    }
    EXPECT_EQ(p.QuitDuring(c.mark, c.service), 0) << p.Stderr();
    const auto files = p.DataFiles();
    EXPECT_EQ(std::count(files.begin(), files.end(), "auto.set"), 0);  // nothing saved
  }
}

// A second trv of the same user hands its file to the running one and ends;
// without a file it says that trv runs already.
TEST(TrvProcessRun, SecondStartHandsItsFileToTheRunningOne) {
  qv_test::TempDir dir("qv_trvproc");
  std::filesystem::create_directories(dir / "second");
  const std::string file = dir / "second/second.sdt";
  std::filesystem::copy_file(QV_SOURCE_DIR "/tests/fuzz/corpus/data_file/two_modules.sdt", file);
  TrvProcess p(dir);
  p.Start({"-s40", "-m2", "-info"}, std::string(kFreshStart) +
                                        "wait MAIN visible\necho up\n"
                                        "popup 1 \"do not fit\"\npopup 1 simulated\n"
                                        "wait MAIN_STATUS \"Displaying data from file " +
                                        file +
                                        "\"\n"
                                        "menu MEASBAR_EXIT_EXIT\ncommit EXIT_EXIT\n");
  ASSERT_TRUE(p.WaitForOutput("up")) << p.Stderr();
  {
    // In another folder, as another model, the file named relative to it.
    qv_test::ProgramProcess second(dir / "second", kTrv, "trv");
    second.Start({}, "popup 1 \"runs already\"\n", p.Env());
    EXPECT_EQ(second.Wait(30), 0) << second.Output();
    second.Start({"-s30", "-lsecond.sdt"}, "", p.Env());
    EXPECT_EQ(second.Wait(30), 0) << second.Output();
    EXPECT_NE(second.Output().find("handed to it"), std::string::npos) << second.Output();
  }
  EXPECT_EQ(p.Wait(), 0) << p.Stderr();
  p.EndOthers();
}

}  // namespace
