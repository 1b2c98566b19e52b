// The demo program as a process: started with a script in QV_UI_SCRIPT, it
// must exit 0 when the script passes and non-zero when it fails.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "platform/rt/headless/ui_script.h"
#include "support/process.h"
#include "support/test_env.h"


namespace {

using ProcResult = qv_test::ProcessRun;

// Starts the demo with a clean view environment plus `env`, collects stderr;
// SIGTERM after sigterm_after_ms when that is not negative.
ProcResult RunDemo(const std::map<std::string, std::string>& env, int sigterm_after_ms = -1) {
  qv_test::ProcessOptions o;
  o.env = env;
  o.drop = qv_test::IsViewVariable;
  o.timeout_s = 60;
  if (sigterm_after_ms >= 0) {
    const auto start = std::chrono::steady_clock::now();
    o.term_when = [start, sigterm_after_ms] {
      return std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(sigterm_after_ms);
    };
  }
  return qv_test::RunProcess(std::string(QV_BINARY_DIR) + "/bin/ui_demo", o);
}

class DemoProcess : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.empty()); }
  std::string Script(const std::string& text) {
    const std::string path = dir_ + "/script";
    std::ofstream(path) << text;
    return path;
  }
  qv_test::TempDir folder_{"qv-ui-demo"};
  const std::string dir_ = folder_.path();
};

TEST_F(DemoProcess, RunsUnderAScriptAndExitsZero) {
  const std::string log = dir_ + "/log.txt";
  const std::string script = Script(
      "# the demo as a user runs it\n"
      "assert DEMO_COUNT 0\n"
      "assert DEMO_STOP ATTR_DIMMED 1\n"
      "commit DEMO_RATE 0.02\n"
      "commit DEMO_START\n"
      "assert DEMO_START ATTR_DIMMED 1\n"
      "wait DEMO_COUNT 5 20\n"
      "assert DEMO_RUNNING 0\n"
      "menu DEMOBAR_VIEW_GRID\n"
      "assert DEMOBAR_VIEW_GRID ATTR_CHECKED 1\n"
      "assert DEMO_GRAPH ATTR_XGRID_VISIBLE 1\n"
      "commit DEMO_SCALE Logarithmic\n"
      "assert DEMO_GRAPH ATTR_YMAP_MODE 1\n"
      "cursor DEMO_GRAPH 1 1.0 500\n"
      "drop DEMO \"/data/a run.sdt\"\n"
      "menu DEMOBAR_FILE_SAVE\n"
      "file " + log + " Save log\n"
      "popup 1 saved\n"
      "menu DEMOBAR_FILE_QUIT\n"
      "popup 1 leave\n");
  ProcResult r = RunDemo({{"QV_UI_SCRIPT", script}});
  EXPECT_EQ(r.status, 0) << r.err;
  std::ifstream in(log);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find("stopped after 5 ticks"), std::string::npos) << text.str();
  EXPECT_NE(text.str().find("dropped /data/a run.sdt"), std::string::npos) << text.str();
  EXPECT_NE(text.str().find("cursor 1 at 1, 500"), std::string::npos) << text.str();
}

TEST_F(DemoProcess, FailuresEndTheProgramWithStatus3) {
  struct Case {
    const char* name;
    const char* script;
    const char* says;
  } cases[] = {
      {"failed assertion", "assert DEMO_COUNT 3\ncommit DEMO_QUIT\n", "expected \"3\""},
      {"unexpected popup", "menu DEMOBAR_FILE_QUIT\n", "unexpected popup \"Quit\""},
      {"wrong words", "menu DEMOBAR_FILE_QUIT\npopup 1 overwrite\n", "does not contain"},
      {"wait times out", "wait DEMO_COUNT 9 0.2\ncommit DEMO_QUIT\n", "waited"},
      {"steps left", "commit DEMO_QUIT\nassert DEMO_COUNT 0\n", "step(s) left"},
      {"misspelt control", "commit DEMO_STRAT\n", ":1: DEMO_STRAT is no constant"},
      {"dimmed control", "commit DEMO_STOP\n", "dimmed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProcResult r = RunDemo({{"QV_UI_SCRIPT", Script(c.script)}});
    EXPECT_EQ(r.status, qv::kUiScriptFailureExit) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("ui script: "), std::string::npos) << r.err;
  }
}

TEST_F(DemoProcess, BadStartsSayWhatIsWrong) {
  // A script that does not parse or cannot be read fails like one that
  // fails while it plays: the same prefix, the same status.
  ProcResult syntax = RunDemo({{"QV_UI_SCRIPT", Script("commit DEMO_START\nfrobnicate\n")}});
  EXPECT_EQ(syntax.status, qv::kUiScriptFailureExit) << syntax.err;
  EXPECT_EQ(syntax.err.rfind("ui script: " + dir_ + "/script:2: ", 0), 0u) << syntax.err;
  ProcResult missing = RunDemo({{"QV_UI_SCRIPT", dir_ + "/no-such-script"}});
  EXPECT_EQ(missing.status, qv::kUiScriptFailureExit) << missing.err;
  EXPECT_EQ(missing.err.rfind("ui script: ", 0), 0u) << missing.err;
  EXPECT_NE(missing.err.find("cannot be read"), std::string::npos) << missing.err;
  ProcResult backend = RunDemo({{"QV_UI_BACKEND", "curses"}});
  EXPECT_NE(backend.status, 0);
  EXPECT_NE(backend.err.find("QV_UI_BACKEND=headless"), std::string::npos) << backend.err;
}

TEST_F(DemoProcess, QtWithoutADisplaySaysHowToRunHeadless) {
  ProcResult r = RunDemo({{"QV_UI_BACKEND", "qt"}});
  EXPECT_NE(r.status, 0);
  EXPECT_LT(r.status, 128) << "no crash: " << r.err;
  EXPECT_NE(r.err.find("QV_UI_BACKEND=headless"), std::string::npos) << r.err;
  // One line: the program's own, not a toolkit's dump.
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
}

TEST_F(DemoProcess, SigtermReachesTheLoopAndTheProgramShutsDown) {
  // Headless without a script the demo polls until told to stop; SIGTERM goes
  // through the self-pipe into its loop, which ends normally (status 0, not
  // the signal's default death).
  ProcResult r = RunDemo({{"QV_UI_BACKEND", "headless"}}, 800);
  EXPECT_EQ(r.status, 0) << r.err;
  // Nothing would ever operate its panels: the program says so.
  EXPECT_NE(r.err.find("headless without a script"), std::string::npos) << r.err;
}

TEST_F(DemoProcess, QuitStepEndsTheDemo) {
  ProcResult r = RunDemo({{"QV_UI_SCRIPT", Script("commit DEMO_START\nquit\n")}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
}

TEST_F(DemoProcess, ShippedDemoScriptPasses) {
  ProcResult r = RunDemo({{"QV_UI_SCRIPT", std::string(QV_SOURCE_DIR) + "/resources/ui_demo.script"}});
  EXPECT_EQ(r.status, 0) << r.err;
}

}  // namespace
