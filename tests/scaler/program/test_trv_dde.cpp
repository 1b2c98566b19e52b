// The DDE hooks: a path handed over is loaded by the main loop when it can
// take it (idle: at once; measuring: ignored; a popup up: when it is gone),
// "Quit" ends the program without a dialog and without auto.set, also from
// inside a modal panel; and as processes: a second process hands trv a
// file, a client of another user is refused.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <atomic>

#include "common/qv_dde.h"
#include "scaler/program/trv_tpar.h"
#include "scaler/program/trv_dde.h"
#include "scaler/program/trv_io.h"
#include "scaler/program/trv_opt.h"
#include "support/program_process.h"
#include "trv_panel_util.h"

extern char** environ;

using namespace qv;

namespace {

using qv_test::ReadFile;

class TrvDde : public trvprog::PanelFixture {
 public:
  void SetUp() override {
    PanelFixture::SetUp();
    Bring(40, {0});
    g_prog.server_active = 1;
    // A setup with 7 curves, while the program holds 1.
    ASSERT_EQ(set_system_parameter(PR_MODE, par_int(1)), 0);
    ASSERT_EQ(set_system_parameter(PR_CURVES, par_int(7)), 0);
    setup_ = dir_ / "handed.set";
    ASSERT_EQ(save_setup_file(setup_.c_str()), 0);
    ASSERT_EQ(set_system_parameter(PR_CURVES, par_int(1)), 0);
  }
  void Poke(const char* item) {
    std::snprintf(client_fname, sizeof client_fname, "%s", setup_.c_str());
    trv_update_server(item);
  }
  std::string setup_;
};

TEST_F(TrvDde, RequestsAreTakenWhenTheProgramCanTakeThem) {
  struct Row {
    const char* what;
    const char* item;
    bool measuring;
    bool popup;
    bool loads_now;
    bool loads_later;
  };
  const Row rows[] = {
      {"idle", "File_Name", false, false, true, true},
      {"measuring", "File_Name", true, false, false, false},
      {"a popup is up", "File_Name", false, true, false, true},
      {"another item", "Data_End", false, false, false, false},
  };
  for (const Row& r : rows) {
    set_system_parameter(PR_CURVES, par_int(1));
    g_prog.measure_in_progress = r.measuring ? 1 : 0;
    Poke(r.item);
    g_prog.measure_in_progress = 0;
    if (r.popup) {
      g_setp.opt_panel = 0;
      InitOptionCallback(0, 0, nullptr, 0);
      ASSERT_NE(GetActivePopup(), 0);
    }
    for (int i = 0; i < 5; ++i) meas_panel_pass();
    EXPECT_EQ(prog_int(PR_CURVES) == 7, r.loads_now) << r.what;
    if (r.popup) {
      RemovePopup(0);
      for (int i = 0; i < 5; ++i) meas_panel_pass();
    }
    EXPECT_EQ(prog_int(PR_CURVES) == 7, r.loads_later) << r.what;
    EXPECT_EQ(trv_file_request_pending(), 0) << r.what;
    EXPECT_EQ(g_prog.cmd_load_file, 0) << r.what;
  }
}

TEST_F(TrvDde, QuitNeedsTheServiceAndEndsTheLoop) {
  g_prog.server_active = 0;
  trv_quit_server();
  EXPECT_EQ(g_prog.done, 0);
  g_prog.server_active = 1;
  // From inside a modal panel: the popup stays, the loop ends.
  InitOptionCallback(0, 0, nullptr, 0);
  trv_quit_server();
  EXPECT_EQ(g_prog.done, 1);
  EXPECT_EQ(g_prog.quit_without_dialog, 1);
  EXPECT_NE(meas_panel_pass(), 0);
}

// ---- trv_main in this process ----

class TrvDdeMain : public trvprog::ProgFixture {
 protected:
  void SetUp() override {
    ProgFixture::SetUp();
    data_ = std::make_unique<qv_test::ScopedEnv>("XDG_DATA_HOME", dir_ / "data");
    ::mkdir((dir_ / "run").c_str(), 0700);
    run_ = std::make_unique<qv_test::ScopedEnv>("XDG_RUNTIME_DIR", dir_ / "run");
    trv_set_program_dir((std::string(QV_BINARY_DIR) + "/bin/").c_str());
    trv_register_callbacks();
  }
  void TearDown() override {
    ResetUiScript();
    Clean();
    trv_set_program_dir(nullptr);
    ProgFixture::TearDown();
  }
  // What a run left on the screen (a popup the quit did not wait for).
  static void Clean() {
    if (GetActivePopup() != 0) RemovePopup(1);
    for (int p : GetTopLevelPanels()) DiscardPanel(p);
  }
  std::unique_ptr<qv_test::ScopedEnv> data_, run_;
};

std::atomic<bool> g_quit_sent{false};

// Posted again and again on the user-interface thread until `panel` is up;
// then a client of this process sends "Quit" over the DDE link.
void QuitOnceUp(int panel_resource) {
  PostDeferredCall([panel_resource] {
    bool up = false;
    for (int p : GetTopLevelPanels()) {
      int v = 0, res = 0;
      GetPanelAttribute(p, ATTR_VISIBLE, &v);
      std::string name;
      GetPanelAttribute(p, ATTR_CONSTANT_NAME, &name);
      res = name == (panel_resource == EXIT ? "EXIT" : "OPT") ? 1 : 0;
      up = up || (v && res);
    }
    if (!up) {
      QuitOnceUp(panel_resource);
      return;
    }
    int conv = -1;
    if (ActivateClientID("TRV-400", &conv) == 0) DeactivateAndQuitClientID(&conv);
    g_quit_sent = true;
  });
}

// "Quit" while a modal panel is open ends the program with 0: the exit
// dialog's own loop and the option panel's popup both give way, nothing is
// asked and auto.set stays as it was.
TEST_F(TrvDdeMain, QuitWhileAModalPanelIsOpen) {
  struct Row {
    const char* menu;
    int panel;
  };
  const Row rows[] = {{"MEASBAR_EXIT_EXIT", EXIT}, {"MEASBAR_SETUP_OPTIONS", OPT}};
  const std::string dir = dir_ / "data/qv/trv";
  std::filesystem::create_directories(dir);
  for (const Row& r : rows) {
    trv_reset_program();
    trv_register_callbacks();
    std::ofstream(dir + "/auto.set") << "as it was";
    std::string err;
    ASSERT_EQ(StartUiScript(std::string("timeout 30\n"
                                        "wait MAIN visible\n"
                                        "menu ") + r.menu + "\n",
                            "main", UiScriptMode::Record, &err),
              0)
        << err;
    g_quit_sent = false;
    QuitOnceUp(r.panel);
    std::vector<std::string> args = {"trv", "-s40", "-m1", "-info"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    std::atomic<bool> finished{false};
    std::thread watchdog([&] {
      for (int i = 0; i < 6000 && !finished; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (!finished) PostDeferredCall([] { g_prog.done = 1; });
    });
    const int status = trv_main(static_cast<int>(argv.size()), argv.data());
    finished = true;
    watchdog.join();
    EXPECT_TRUE(g_quit_sent) << r.menu;
    EXPECT_EQ(status, 0) << r.menu;
    EXPECT_EQ(g_prog.quit_without_dialog, 1) << r.menu;
    EXPECT_EQ(ReadFile(dir + "/auto.set"), "as it was") << r.menu;
    for (const auto& f : UiScriptFailures()) ADD_FAILURE() << r.menu << ": " << f;
    ResetUiScript();
    Clean();
  }
}

// ---- trv as a process, a client as another process ----

const std::string kTrvExe = std::string(QV_BINARY_DIR) + "/bin/trv";

class TrvDdeProcess : public trvprog::ProgFixture {
 protected:
  void SetUp() override {
    ProgFixture::SetUp();
    proc_ = std::make_unique<qv_test::ProgramProcess>(dir_.path(), kTrvExe, "trv");
  }
  void TearDown() override {
    proc_.reset();
    ProgFixture::TearDown();
  }
  void Start(const std::string& script) { proc_->Start({"-s40", "-m1", "-info"}, script); }
  bool WaitForService() { return proc_->WaitForService("TRV-400", 60, false); }
  // A separate client process (as user uid when not 0) pokes the path:
  // its exit status is 0 when the poke was delivered, 1 when refused.
  int Client(const std::string& path, uid_t uid, bool quit = false) {
    const std::string run = dir_ / "run";
    const pid_t c = ::fork();
    if (c == 0) {
      ::setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
      if (uid != 0 && (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0)) ::_exit(2);
      // The server takes one conversation at a time: the one that found it
      // may still be closing.
      bool connected = false;
      for (int i = 0; i < 250 && !connected; ++i) {
        connected = ActivateClient("TRV-400") == 0;
        if (!connected) ::usleep(20000);
      }
      if (!connected) ::_exit(1);
      const int r = ClientSendData("File_Name", path.c_str(), static_cast<unsigned>(path.size() + 1));
      if (quit) DeactivateAndQuitClient();
      else DeactivateClient();
      ::_exit(r == 0 ? 0 : 3);
    }
    int st = 0;
    ::waitpid(c, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  int Wait() { return proc_->Wait(120); }
  std::string Stderr() { return proc_->Output(); }
  // A setup with 777 points in the Multiscaler mode.
  std::string MakeSetup() {
    set_parameter(g_par.prog_params, PR_MODE, par_int(1));
    set_parameter(g_par.prog_params, PR_POINTS, par_int(777));
    const std::string p = dir_ / "handed.set";
    EXPECT_EQ(save_setup_file(p.c_str()), 0);
    return p;
  }
  std::unique_ptr<qv_test::ProgramProcess> proc_;
};

const char* kStart = "popup 2 auto.set\npopup 2 auto.set\ntimeout 60\nwait MAIN visible\n";

TEST_F(TrvDdeProcess, ASecondProcessHandsAFileAndTrvLoadsIt) {
  const std::string setup = MakeSetup();
  Start(std::string(kStart) + "wait MAIN_POINTS 777\nmenu MEASBAR_EXIT_EXIT\ncommit EXIT_EXIT\n");
  ASSERT_TRUE(WaitForService()) << Stderr();
  EXPECT_EQ(Client(setup, 0), 0);
  EXPECT_EQ(Wait(), 0) << Stderr();
}

TEST_F(TrvDdeProcess, AClientOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs to run as root to act as another user";
  const std::string setup = MakeSetup();
  ::chmod(dir_.path().c_str(), 0755);
  ::chmod(setup.c_str(), 0644);
  Start(std::string(kStart) + "assert MAIN_POINTS ATTR_DIMMED 1\n");
  ASSERT_TRUE(WaitForService()) << Stderr();
  EXPECT_EQ(Client(setup, 65534), 1);
  // The program still runs and ends on its own user's "Quit" without loading.
  {
    qv_test::ScopedEnv run("XDG_RUNTIME_DIR", dir_ / "run");
    int conv = -1;
    ASSERT_EQ(ActivateClientID("TRV-400", &conv), 0);
    DeactivateAndQuitClientID(&conv);
  }
  EXPECT_EQ(Wait(), 0) << Stderr();
  EXPECT_EQ(Stderr().find("handed.set"), std::string::npos);
}

}  // namespace
