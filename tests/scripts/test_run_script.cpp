// scripts/run.sh without a display, as the README runs it: the demo and a
// run with the user's own arguments end normally and leave their data where
// they say; a headless run whose script meets a popup it does not answer
// ends with the script's status and names no fatal error.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "scripts/suite_process.h"
#include "support/test_env.h"

namespace {

const std::string kBuild = QV_BINARY_DIR;
const std::string kSource = QV_SOURCE_DIR;

qv_test::SuiteRun RunScript(const std::vector<std::string>& args, const std::string& cwd) {
  std::vector<std::string> a = {kSource + "/scripts/run.sh"};
  a.insert(a.end(), args.begin(), args.end());
  return qv_test::RunSuiteProgram("bash", a, {{"QV_BUILD_DIR", kBuild}}, cwd, 600);
}

// Both runs share the build folder's demo directory, so they run in turn.
TEST(RunScript, HeadlessRunsEndNormallyAndKeepTheirData) {
  qv_test::TempDir dir("qv_runsh");
  const qv_test::SuiteRun demo = RunScript({}, dir.path());
  ASSERT_EQ(demo.status, 0) << demo.all();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(demo.out, m, std::regex("run: measured and saved (\\S+\\.sdt)"))) << demo.out;
  const std::string saved = m[1];
  EXPECT_TRUE(std::filesystem::is_regular_file(saved)) << saved << " is gone after run.sh returned";
  EXPECT_EQ(saved.rfind(kBuild + "/run-demo/", 0), 0u) << saved;
  EXPECT_NE(demo.out.find("run: data directory " + kBuild + "/run-demo/data/qv/trv"), std::string::npos)
      << demo.out;
  EXPECT_NE(demo.out.find("run: trv ended normally (status 0)"), std::string::npos) << demo.out;

  // The README's second example.
  const qv_test::SuiteRun other = RunScript({"-s41", "-m2", "-info"}, dir.path());
  EXPECT_EQ(other.status, 0) << other.all();
  EXPECT_EQ(other.all().find("Fatal error"), std::string::npos) << other.all();
  EXPECT_EQ(other.err.find("ui script"), std::string::npos) << other.err;
  EXPECT_TRUE(std::filesystem::is_regular_file(kBuild + "/run-demo/data/qv/trv/auto.set"));
  EXPECT_NE(other.out.find("run: simulating 2 TRV-400A module(s)"), std::string::npos) << other.out;

  // With a display (Xvfb) the demo runs in its window: no popup waits, the
  // curve is measured and saved in the demo folder, the user's own data
  // directory stays untouched; the user ends it (here SIGTERM) when they like.
  if (std::system("command -v xvfb-run >/dev/null 2>&1 && command -v xauth >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "xvfb-run or xauth is not installed";
  const std::string saved_demo = kBuild + "/run-demo/data/qv/trv/demo1.sdt";
  const std::string wrapper =
      "bash \"$0\" & pid=$!; for i in $(seq 1200); do [ -f \"$1\" ] && break; sleep 0.1; done; "
      "sleep 2; kill -TERM $pid; wait $pid";
  const qv_test::SuiteRun shown = qv_test::RunSuiteProgram(
      "xvfb-run", {"-a", "-s", "-screen 0 1280x1024x24", "bash", "-c", wrapper, kSource + "/scripts/run.sh", saved_demo},
      {{"QV_BUILD_DIR", kBuild},
       {"XDG_DATA_HOME", dir / "home"},
       // What Qt and the libraries under it keep to the end (sanitizer builds).
       {"LSAN_OPTIONS", "suppressions=" + kSource + "/tests/platform/rt/qt/qt_lsan.supp:print_suppressions=0"}},
      dir.path(), 600);
  EXPECT_EQ(shown.status, 0) << shown.all();
  EXPECT_TRUE(std::filesystem::is_regular_file(saved_demo)) << shown.all();
  EXPECT_EQ(shown.all().find("Cannot open"), std::string::npos) << shown.all();
  EXPECT_FALSE(std::filesystem::exists(dir / "home/qv")) << shown.all();
}

// A popup that the script does not answer (the first start's messages about
// the missing auto.set) fails the script: status 3 and the script's line,
// but the messages are no fatal end of the program.
TEST(RunScript, AnUnansweredPopupEndsTheRunWithoutAFatalError) {
  qv_test::TempDir dir("qv_runsh");
  ::mkdir((dir / "run").c_str(), 0700);
  const std::string script = dir / "script";
  std::ofstream(script) << "timeout 60\nwait MAIN visible\nmenu MEASBAR_EXIT_EXIT\ncommit EXIT_EXIT\n";
  const qv_test::SuiteRun r = qv_test::RunSuiteProgram(kBuild + "/bin/trv", {"-s40", "-m1", "-info"},
                                                       qv_test::HeadlessEnv(dir.path(), script), dir.path());
  EXPECT_EQ(r.status, 3) << r.all();
  EXPECT_NE(r.err.find("ui script: "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("auto.set"), std::string::npos) << r.err;
  EXPECT_EQ(r.all().find("Fatal error"), std::string::npos) << r.all();
}

}  // namespace
