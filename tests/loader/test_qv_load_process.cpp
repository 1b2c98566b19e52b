// qv_load as a process: it starts a stand-in program registered under
// "FilePath", which records its argument vector and what it is handed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/qv_apps.h"
#include "common/qv_dde.h"
#include "loader_fixture.h"
#include "platform/rt/rt_registry.h"
#include "support/program_process.h"
#include "support/test_env.h"
#include "tests/fakes/fake_bus_fixture.h"
#include "tests/fakes/zpn_card.h"

extern char** environ;

namespace {

std::string Hex(const std::string& s) {
  std::string out;
  char b[4];
  for (unsigned char c : s) {
    std::snprintf(b, sizeof b, "%02x", c);
    out += b;
  }
  return out;
}

// Runs qv_load with args in cwd; its exit status (-1 when it did not end
// within 90 s).
int RunLoader(const std::vector<std::string>& args, const std::string& cwd) {
  std::vector<char*> argv{const_cast<char*>(QV_LOAD_EXE)};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, QV_LOAD_EXE, &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -2;
  for (int i = 0; i < 900; ++i) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -3;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return -1;
}

std::vector<std::string> LogLines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

// Whether the file is there within a minute (a program started by the
// loader writes it as it ends).
bool AppearsWithinAMinute(const std::string& path) {
  for (int i = 0; i < 600 && !std::filesystem::exists(path); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  return std::filesystem::exists(path);
}

int Count(const std::vector<std::string>& lines, const std::string& prefix) {
  int n = 0;
  for (const auto& l : lines) n += l.rfind(prefix, 0) == 0 ? 1 : 0;
  return n;
}

class LoaderProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    std::filesystem::create_directories(run_dir_);
    ::chmod(run_dir_.c_str(), 0700);
    ASSERT_EQ(qv::RegWriteString(qv::HKEY_CURRENT_USER, "Software\\QV\\TRV", "FilePath",
                                 QV_LOADER_PEER),
              0);
    qv_test::FileSpec trv("TRV Setup & Data File");
    trv.blocks = {{1}, {0x1001}};
    ASSERT_TRUE(qv_test::WriteFile(fixture_, trv));
  }
  void TearDown() override {
    // End the stand-in if it still runs.
    if (qv::ActivateClient("TRV-400") == 0) qv::DeactivateAndQuitClient();
    for (int i = 0; i < 50 && Count(LogLines(log_), "ready") > 0; ++i) {
      if (qv::ActivateClient("TRV-400") != 0) break;
      qv::DeactivateClient();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

  qv_test::TempDir dir_{"qv_loadp"};
  std::string run_dir_ = dir_ / "run";
  std::string log_ = dir_ / "peer.log";
  std::string fixture_ = dir_ / "two.sdt";
  qv_test::ScopedEnv registry_{"QV_REGISTRY_DIR", dir_ / "registry"};
  qv_test::ScopedEnv runtime_{"XDG_RUNTIME_DIR", run_dir_};
  qv_test::ScopedEnv service_{"QV_PEER_SERVICE", "TRV-400"};
  qv_test::ScopedEnv log_env_{"QV_PEER_LOG", log_};
  qv_test::ScopedEnv script_{"QV_UI_SCRIPT", nullptr};
};

TEST_F(LoaderProcess, StartsTheProgramOnceAndHandsEveryFileOver) {
  ASSERT_EQ(RunLoader({fixture_}, dir_.path()), 0);
  auto lines = LogLines(log_);
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[0], "start");
  EXPECT_EQ(lines[1], "arg " + Hex("-info"));
  EXPECT_EQ(lines[2], "arg " + Hex("-s40"));
  EXPECT_EQ(lines[3], "arg " + Hex("-m2"));
  EXPECT_EQ(Count(lines, "poke " + Hex(fixture_)), 1);

  // Running: nothing is started, the file is poked again.
  ASSERT_EQ(RunLoader({fixture_}, dir_.path()), 0);
  lines = LogLines(log_);
  EXPECT_EQ(Count(lines, "start"), 1);
  EXPECT_EQ(Count(lines, "poke " + Hex(fixture_)), 2);

  // Paths reach the program byte for byte, and nothing in them is run.
  const std::string names[] = {"with blank.sdt", "quote\"s'.sdt", "semi;colon.sdt",
                               "$(touch x).sdt", "-dash/f.sdt", "new\nline.sdt"};
  for (const auto& n : names) {
    const std::string p = dir_ / n;
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    std::filesystem::copy_file(fixture_, p);
    ASSERT_EQ(RunLoader({p}, dir_.path()), 0) << n;
    EXPECT_EQ(Count(LogLines(log_), "poke " + Hex(p)), 1) << n;
  }
  EXPECT_FALSE(std::filesystem::exists(dir_ / "x"));
  // A relative path is taken from the loader's folder.
  ASSERT_EQ(RunLoader({"with blank.sdt"}, dir_.path()), 0);
  EXPECT_EQ(Count(LogLines(log_), "poke " + Hex(dir_ / "with blank.sdt")), 2);

  // 259 bytes pass, 260 are refused.
  for (size_t total : {size_t{259}, size_t{260}}) {
    const size_t room = total - dir_.path().size() - 1;
    const std::string p = dir_ / (std::string(room - 4, 'f') + ".sdt");
    ASSERT_EQ(p.size(), total);
    std::filesystem::copy_file(fixture_, p);
    EXPECT_EQ(RunLoader({p}, dir_.path()), total == 259 ? 0 : 2) << total;
    EXPECT_EQ(Count(LogLines(log_), "poke " + Hex(p)), total == 259 ? 1 : 0) << total;
  }
  EXPECT_EQ(Count(LogLines(log_), "start"), 1);
}

TEST_F(LoaderProcess, ExitStatuses) {
  const std::string unknown = dir_ / "unknown.sdt";
  std::ofstream(unknown) << "not a data file";
  EXPECT_EQ(RunLoader({unknown}, dir_.path()), 2);
  EXPECT_EQ(RunLoader({dir_ / "missing.sdt"}, dir_.path()), 2);
  ASSERT_EQ(qv::RegRemoveValue(qv::HKEY_CURRENT_USER, "Software\\QV\\TRV", "FilePath"), 0);
  EXPECT_EQ(RunLoader({fixture_}, dir_.path()), 3);
  // Registered, but the program cannot be run.
  ASSERT_EQ(qv::RegWriteString(qv::HKEY_CURRENT_USER, "Software\\QV\\TRV", "FilePath",
                               (dir_ / "nothing-here").c_str()),
            0);
  EXPECT_EQ(RunLoader({fixture_}, dir_.path()), 5);
  // No file and no way to ask for one.
  EXPECT_EQ(RunLoader({}, dir_.path()), 1);
}

// A script for the user interface that qv_load starts for its popups.
std::string Script(const std::string& dir, const std::string& text) {
  const std::string path = dir + "/steps.script";
  std::ofstream(path) << text;
  return path;
}

TEST_F(LoaderProcess, NoFileArgumentAsksForOne) {
  qv_test::ScopedEnv script("QV_UI_SCRIPT", Script(dir_.path(), "file " + fixture_ + "\n"));
  ASSERT_EQ(RunLoader({}, dir_.path()), 0);
  EXPECT_EQ(Count(LogLines(log_), "poke " + Hex(fixture_)), 1);
  qv_test::ScopedEnv cancel("QV_UI_SCRIPT", Script(dir_.path(), "file cancel\n"));
  EXPECT_EQ(RunLoader({}, dir_.path()), 1);
}

// A photon-counting file and a virtual photon-counting card: free, the
// program starts on the hardware; held by another program, the user is asked.
TEST_F(LoaderProcess, PhotonFileOnTheFakeBus) {
  qv::fakes::RegisterPhotonModels();
  qv::fakes::ZpnEepromText text;
  text.model = "ZPN-150";
  text.serial = "A1";
  nlohmann::json description;
  description["cards"] = nlohmann::json::array({qv::fakes::ZpnCardJsonBridgeEeprom(
      "zpn150", "a", 1, 4, qv::fakes::ZpnEepromImage(qv::fakes::ZpnEepromKind::kLong, text))});
  qv::fakes::ScopedFakeBus bus(description);
  ASSERT_TRUE(bus.ok()) << bus.error();
  qv_test::ScopedEnv bus_env("QV_FAKE_BUS", bus.path());
  ASSERT_EQ(qv::RegWriteString(qv::HKEY_CURRENT_USER, "Software\\QV\\ZPN", "FilePath",
                               QV_LOADER_PEER),
            0);
  int ident = -1;
  for (const auto& row : qv::zpn_app)
    if (std::string(row.name) == "ZPN-150") ident = row.ident;
  const std::string file = dir_ / "photon.sdt";
  qv_test::FileSpec spec("ZPN Setup & Data File", ident);
  ASSERT_TRUE(qv_test::WriteFile(file, spec));

  {
    qv_test::ScopedEnv service("QV_PEER_SERVICE", "ZPN-150_H1");
    ASSERT_EQ(RunLoader({file}, dir_.path()), 0);
    const auto lines = LogLines(log_);
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[1], "arg " + Hex("-info"));
    EXPECT_EQ(lines[2], "arg " + Hex("-h150"));
    EXPECT_EQ(lines[3], "arg " + Hex("-m1"));
    EXPECT_EQ(Count(lines, "poke " + Hex(file)), 1);
    if (qv::ActivateClient("ZPN-150_H1") == 0) qv::DeactivateAndQuitClient();
  }

  // Held by another program: the script answers "Emulation".
  qv::fakes::FindZpnCard("a")->SetInUse(true);
  std::filesystem::remove(log_);
  qv_test::ScopedEnv service("QV_PEER_SERVICE", "ZPN-150_S1");
  qv_test::ScopedEnv script("QV_UI_SCRIPT", Script(dir_.path(), "popup 2 in use\n"));
  ASSERT_EQ(RunLoader({file}, dir_.path()), 0);
  const auto lines = LogLines(log_);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[1], "arg " + Hex("-info"));
  EXPECT_EQ(lines[2], "arg " + Hex("-s150"));
  EXPECT_EQ(Count(lines, "poke " + Hex(file)), 1);
  if (qv::ActivateClient("ZPN-150_S1") == 0) qv::DeactivateAndQuitClient();
}

// The environment the loaders of a test run in (the fixture's folders).
std::map<std::string, std::string> LoaderEnvironment(const std::string& dir) {
  return {{"QV_REGISTRY_DIR", dir + "/registry"},
          {"XDG_RUNTIME_DIR", dir + "/run"},
          {"QV_PEER_SERVICE", "TRV-400"},
          {"QV_PEER_LOG", dir + "/peer.log"}};
}

// Files opened together from a file manager with no program running: the
// loaders start one program between them and each hands its file over
// (none is refused), every time.
class LoadersTogether : public LoaderProcess, public ::testing::WithParamInterface<size_t> {};

TEST_P(LoadersTogether, WithNoProgramRunningStartOneProgram) {
  std::vector<std::string> files;
  for (int i = 0; i < 4; ++i) {
    files.push_back(dir_ / ("f" + std::to_string(i) + ".sdt"));
    std::filesystem::copy_file(fixture_, files.back());
  }
  auto env = LoaderEnvironment(dir_.path());
  env["QV_PEER_DELAY"] = "0.1";  // a program takes a moment before it answers
  {
    const size_t n = GetParam();
    for (int round = 0; round < 20; ++round) {
      SCOPED_TRACE("loaders " + std::to_string(n) + ", round " + std::to_string(round));
      std::filesystem::remove(log_);
      std::vector<std::vector<std::string>> args;
      for (size_t i = 0; i < n; ++i) args.push_back({files[i]});
      EXPECT_EQ(qv_test::RunTogether(QV_LOAD_EXE, args, env, dir_.path()), std::vector<int>(n, 0));
      const auto lines = LogLines(log_);
      EXPECT_EQ(Count(lines, "start"), 1);
      EXPECT_EQ(Count(lines, "activate failed"), 0);
      for (size_t i = 0; i < n; ++i) EXPECT_EQ(Count(lines, "poke " + Hex(files[i])), 1) << i;
      // Ended before the next round: no program runs then.
      ASSERT_EQ(qv::ActivateClient("TRV-400"), 0);
      qv::DeactivateAndQuitClient();
      for (int i = 0; i < 200 && !qv_test::ProgramsRunning(QV_LOADER_PEER, run_dir_).empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      ASSERT_TRUE(qv_test::ProgramsRunning(QV_LOADER_PEER, run_dir_).empty());
    }
  }
}

// The same while the running program holds a popup open (a user who is
// away): every loader's file is accepted, none is refused.
TEST_P(LoadersTogether, WhileTheProgramHoldsAPopupAreAllAccepted) {
  qv_test::ProgramProcess peer(dir_.path(), QV_LOADER_PEER, "peer");
  auto env = LoaderEnvironment(dir_.path());
  env["QV_PEER_POPUP"] = "1";
  env["QV_REGISTRY_DIR"] = dir_ / "registry";
  peer.Start({}, "timeout 120\nhold\n", env);
  ASSERT_TRUE(peer.WaitForOutput("held open")) << peer.Output();
  env.erase("QV_PEER_POPUP");
  int pokes = 0;
  {
    const size_t n = GetParam();
    for (int round = 0; round < 20; ++round) {
      SCOPED_TRACE("loaders " + std::to_string(n) + ", round " + std::to_string(round));
      std::vector<std::vector<std::string>> args(n, {fixture_});
      EXPECT_EQ(qv_test::RunTogether(QV_LOAD_EXE, args, env, dir_.path()), std::vector<int>(n, 0));
      pokes += static_cast<int>(n);
      EXPECT_EQ(Count(LogLines(log_), "poke " + Hex(fixture_)), pokes);
    }
  }
  EXPECT_EQ(Count(LogLines(log_), "start"), 1);
  ASSERT_EQ(qv::ActivateClient("TRV-400"), 0);
  qv::DeactivateAndQuitClient();
  EXPECT_EQ(peer.Wait(10), 0) << peer.Output();
}

INSTANTIATE_TEST_SUITE_P(TwoAndFour, LoadersTogether, ::testing::Values(size_t{2}, size_t{4}));

#ifdef QV_TRV_EXE
// The real scaler program: started by qv_load for a scaler data file, it takes
// the hand-over, shows the file's data, and leaves through its exit dialog
// (which writes auto.set into its data folder) under a script.
TEST_F(LoaderProcess, ScalerDataFileReachesTheScalerProgram) {
  ASSERT_EQ(qv::RegWriteString(qv::HKEY_CURRENT_USER, "Software\\QV\\TRV", "FilePath", QV_TRV_EXE), 0);
  const std::string file = dir_ / "measured.sdt";
  std::filesystem::copy_file(QV_SOURCE_DIR "/tests/fuzz/corpus/data_file/two_modules.sdt", file);
  const std::string data_home = dir_ / "data";
  qv_test::ScopedEnv xdg("XDG_DATA_HOME", data_home);
  qv_test::ScopedEnv backend("QV_UI_BACKEND", "headless");
  qv_test::ScopedEnv script("QV_UI_SCRIPT",
                            Script(dir_.path(), // the first start has no auto.set yet
                                                "popup 1 auto.set\n"
                                                "popup 1 auto.set\n"
                                                "timeout 60\n"
                                                // the load panel's warnings: module 2
                                                // has no place, the data are simulated
                                                "popup 1 \"do not fit\"\n"
                                                "popup 1 simulated\n"
                                                "wait MAIN_STATUS \"Displaying data from file " + file + "\"\n"
                                                "menu MEASBAR_EXIT_EXIT\n"
                                                "commit EXIT_EXIT\n"));
  ASSERT_EQ(RunLoader({file}, dir_.path()), 0);
  EXPECT_TRUE(AppearsWithinAMinute(data_home + "/qv/trv/auto.set")) << "trv did not show the file and leave";
}

// A data file measured by a TRV-300 system (trv in its simulation, -s30
// -m1) is opened through the loader while no trv runs: the trv it starts
// shows the file.
TEST_F(LoaderProcess, TrvThreeHundredDataFileIsShownByTheStartedProgram) {
  const std::string file = dir_ / "t300 run.sdt";
  {
    std::filesystem::create_directories(dir_ / "maker");
    qv_test::ProgramProcess maker(dir_ / "maker", QV_TRV_EXE, "trv");
    maker.Start({"-s30", "-m1", "-info"}, "popup 2 auto.set\n"
                                          "popup 2 auto.set\n"
                                          "timeout 120\n"
                                          "wait MAIN visible\n"
                                          "assert MAIN ATTR_TITLE \"TRV-300  Emulation\"\n"
                                          "commit MAIN_MODE 1\n"
                                          "commit MAIN_POINTS 16\n"
                                          "menu MEASBAR_MEAS_START\n"
                                          "wait MAIN_MEASURING 1\n"
                                          "wait MAIN_MEASURING 0\n"
                                          "menu MEASBAR_FILE_SAVE\n"
                                          "wait SAVE visible\n"
                                          "commit SAVE_NAME \"" + file + "\"\n"
                                          "commit SAVE_SAVE\n"
                                          "menu MEASBAR_EXIT_EXIT\n"
                                          "commit EXIT_EXIT\n");
    ASSERT_EQ(maker.Wait(), 0) << maker.Output();
  }
  ASSERT_TRUE(std::filesystem::exists(file));
  ASSERT_EQ(qv::RegWriteString(qv::HKEY_CURRENT_USER, "Software\\QV\\TRV", "FilePath", QV_TRV_EXE), 0);
  const std::string data_home = dir_ / "data";
  qv_test::ScopedEnv xdg("XDG_DATA_HOME", data_home);
  qv_test::ScopedEnv backend("QV_UI_BACKEND", "headless");
  qv_test::ScopedEnv script("QV_UI_SCRIPT", Script(dir_.path(), "popup 1 auto.set\n"
                                                                "popup 1 auto.set\n"
                                                                "popup 1 simulated\n"
                                                                "timeout 60\n"
                                                                "wait MAIN_STATUS \"Displaying data from file " +
                                                                    file + "\"\n"
                                                                "menu MEASBAR_EXIT_EXIT\n"
                                                                "commit EXIT_EXIT\n"));
  ASSERT_EQ(RunLoader({file}, dir_.path()), 0);
  EXPECT_TRUE(AppearsWithinAMinute(data_home + "/qv/trv/auto.set")) << "trv did not show the file and leave";
}
#endif

}  // namespace

namespace {

// A path that names nothing is said not to exist; one that names a folder is
// not a regular file. The user's message stays the same for both.
TEST(LoaderRefusal, MissingFileAndFolderAreToldApart) {
  qv_test::TempDir dir("qv_loadp");
  for (const auto& [path, why] : std::vector<std::pair<std::string, std::string>>{
           {dir / "none.sdt", "qv_load: no such file: "}, {dir.path(), "qv_load: not a regular file: "}}) {
    SCOPED_TRACE(path);
    qv_test::ProgramProcess p(dir.path(), QV_LOAD_EXE, "qv_load", true);
    p.Start({path}, "");
    EXPECT_EQ(p.Wait(30), 2) << p.Output();
    EXPECT_NE(p.Output().find(why + path + "\n"), std::string::npos) << p.Output();
    EXPECT_NE(p.Output().find("Cannot load the file"), std::string::npos) << p.Output();
    EXPECT_EQ(p.Output().find(why == "qv_load: no such file: " ? "not a regular" : "no such file"),
              std::string::npos)
        << p.Output();
  }
}

}  // namespace
