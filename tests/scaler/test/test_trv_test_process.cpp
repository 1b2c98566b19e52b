// trv_test as a process: headless under a script, against virtual scaler
// cards of the card-model module, in simulation without a bus, and ended by
// SIGTERM while it holds a module.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"
#include "support/test_env.h"
#ifdef QV_TRV_TEST_WINDOW
#include "tests/platform/rt/qt/xvfb_server.h"
#endif
#include "scaler/driver/trv_fun.h"
#include "tests/fakes/fake_bus_fixture.h"
#include "tests/fakes/trv_card.h"


namespace {

using nlohmann::json;

using ProcRun = qv_test::ProcessRun;

// Runs trv_test with args and env (the view and suite variables of this
// process removed). When `term_when` is given it is polled and SIGTERM is
// sent once it returns true.
ProcRun RunTrvTest(const std::vector<std::string>& args,
                   const std::map<std::string, std::string>& env,
                   const std::function<bool()>& term_when = nullptr) {
  qv_test::ProcessOptions o;
  o.args = args;
  o.env = env;
  // Applies to the inherited variables, so a QV_ setting of the developer's shell cannot change
  // the run, while those in `env` still reach the program.
  o.drop = [](const std::string& key) {
    return key.rfind("QV_", 0) == 0 || qv_test::IsViewVariable(key);
  };
  o.term_when = term_when;
  return qv_test::RunProcess(QV_TRV_TEST_PROGRAM, o);
}

// The cards belong to this process and the program reaches them through the bus description, so a
// test can read a card's in-use bit while the program runs and after it has ended.
class TrvTestProcess : public ::testing::Test {
 protected:
  // Makes the card models known in this process; the child loads them from the module named in
  // QV_FAKE_MODELS.
  void SetUp() override { qv::fakes::RegisterScalerModels(); }

  // A fake bus with one scaler card and a settings file that makes module 0 active.
  void Bus(int type, json options) {
    // The card gets the same place and I/O base in each test, and `options` adds the faults. Bus()
    // returns void because the ASSERT macros need that.
    qv::fakes::TrvCardDesc d;
    d.name = "c0";
    d.type = type;
    d.bus = 2;
    d.slot = 3;
    d.io_base = 0xE000;
    d.options = std::move(options);
    json desc{{"cards", json::array({qv::fakes::TrvCardJson(d)})}};
    bus_ = std::make_unique<qv::fakes::ScopedFakeBus>(desc);
    ASSERT_TRUE(bus_->ok()) << bus_->error();
  }
  std::string Ini() {
    const std::string path = dir_ / "lab.ini";
    // The temporary stream closes at the end of the statement, so the file is complete before its
    // path is handed out.
    std::ofstream(path)
        << "TRV300 settings\n[TRV_BASE]\nSIMULATION = 0\n[TRV_MODULE0]\nACTIVE = 1\n";
    return path;
  }
  std::string Script(const std::string& text) {
    // Each call overwrites the same file. A second script may therefore be written only after the
    // run that reads the first one has ended.
    const std::string path = dir_ / "script";
    std::ofstream(path) << "timeout 60\n" << text;
    return path;
  }
  // The registry, data and config directories lie in the test's temporary directory, so runs leave
  // the user's own settings alone. An empty `script` leaves QV_UI_SCRIPT unset.
  std::map<std::string, std::string> Env(const std::string& script) {
    std::map<std::string, std::string> env = {
        {"QV_REGISTRY_DIR", dir_ / "registry"},
        {"XDG_DATA_HOME", dir_ / "data"},
        {"XDG_CONFIG_HOME", dir_ / "config"},
        {"QV_FAKE_MODELS", QV_FAKE_CARDS_MODULE},
    };
    if (!script.empty()) env["QV_UI_SCRIPT"] = script;
    if (bus_) env[qv::fakes::BusEnvironmentVariable()] = bus_->path();
    return env;
  }

  qv_test::TempDir dir_{"qv-trv-test-proc"};
  // Null until Bus() is called. Env() then passes no bus, which is what the simulation test needs.
  std::unique_ptr<qv::fakes::ScopedFakeBus> bus_;
};

// The doubled backslash hands the script a backslash and an n, since a real line break would end
// the script line. Word 5 of 16 bits lies at byte address 0xa, and 0xffff with bit 0 held at 0
// reads 0xfffe.
const char kLine1[] =
    "\\n  Error - Bank 0  Address 0xa       Pattern - 0xffff  Read value - 0xfffe";
// 0x5555 is the other fixed pattern with bit 0 set, so it fails at the same word; 0xaaaa and 0
// have that bit clear and pass.
const char kLine2[] =
    "\\n  Error - Bank 0  Address 0xa       Pattern - 0x5555  Read value - 0x5554";

// The messages add up over the pauses, so the second wait looks for both lines together. The cycle
// counter stays at 0 while the test is paused and reaches 1 only after the last continue. Serial
// number and version in the module line are the fake card's defaults, as only the stuck bit is
// given.
TEST_F(TrvTestProcess, StuckBitPausesTwiceThenTheCycleEnds) {
  Bus(40, {{"mem_stuck", json::array({json{{"bank", 0}, {"word", 5}, {"bit", 0}, {"value", 0}}})}});
  const std::string l1 = kLine1, l2 = kLine2;
  const std::string script = Script(
      "assert TEST ATTR_TITLE \"TRV-400 Hardware Test v.3.3\"\n"
      "assert TEST_LINE0 \"M0 -  TRV-400   S/N S0001 - C5, addr. e000 (hex), slot 3\"\n"
      "assert TEST_START ATTR_DIMMED 0\n"
      "commit TEST_START\n"
      "wait TEST_MESSAGES \"" +
      l1 +
      "\"\n"
      "wait TEST_STATE Paused\n"
      "assert TEST_CYCLES 0\n"
      "commit TEST_START\n"
      "wait TEST_MESSAGES \"" +
      l1 + l2 +
      "\"\n"
      "wait TEST_STATE Paused\n"
      "commit TEST_START\n"
      "wait TEST_CYCLES 1\n"
      "wait TEST_STATE Stopped\n"
      "assert TEST_MESSAGES \"" +
      l1 + l2 +
      "\"\n"
      "commit TEST_EXIT\n");
  ProcRun r = RunTrvTest({"-f" + Ini()}, Env(script));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(qv::fakes::FindTrvCard("c0")->InUse());
}

TEST_F(TrvTestProcess, GoodCardPassesAndAnAddressFaultIsReported) {
  Bus(41, json::object());
  std::string script = Script(
      "assert TEST ATTR_TITLE \"TRV-400A Hardware Test v.3.3\"\n"
      "commit TEST_START\n"
      "wait TEST_CYCLES 1\n"
      "wait TEST_STATE Stopped\n"
      "assert TEST_MESSAGES \"\"\n"
      "commit TEST_EXIT\n");
  ProcRun r = RunTrvTest({"-f" + Ini()}, Env(script));
  EXPECT_EQ(r.status, 0) << r.err;
  // Assigning a new bus would build it before the old one is destroyed, so the first is taken down
  // explicitly and there are not two buses with a card "c0" at once.
  bus_.reset();

  Bus(40, {{"addr_stuck", json::array({json{{"bank", 0}, {"line", 3}}})}});
  script = Script(
      "commit TEST_START\n"
      "wait TEST_MESSAGES \"\\n  Error - Bank 0  Address 0x20      Pattern - 0xffff  Read value - "
      "0x0   \"\n"
      "wait TEST_STATE Paused\n"
      "commit TEST_STOP\n"
      "wait TEST_STATE Stopped\n"
      "commit TEST_EXIT\n");
  r = RunTrvTest({"-f" + Ini()}, Env(script));
  EXPECT_EQ(r.status, 0) << r.err;
}

// The program's one panel shows, every button acts on it (none opens a
// panel of its own or draws an error), and Exit closes it.
TEST_F(TrvTestProcess, ThePanelShowsItsButtonsActAndExitClosesIt) {
  // The card has no fault, so the pause has to come from the button and not from an error.
  Bus(40, json::object());
  const std::string script = Script(
      "wait TEST visible\n"
      "commit TEST_START\n"
      "commit TEST_PAUSE\n"
      "wait TEST_STATE Paused\n"
      "commit TEST_STOP\n"
      "wait TEST_STATE Stopped\n"
      "commit TEST_EXIT\n");
  ProcRun r = RunTrvTest({"-f" + Ini()}, Env(script));
  EXPECT_EQ(r.status, 0) << r.err;
}

TEST_F(TrvTestProcess, SimulationWithoutBusTestsNothing) {
  const std::string script = Script(
      "assert TEST ATTR_TITLE \"TRV-400 Hardware Test v.3.3 - Simulation mode\"\n"
      "assert TEST_START ATTR_DIMMED 1\n"
      "assert TEST_LINE0 \"M0 -  TRV-400  No errors\"\n"
      "assert TEST_PART 0\n"
      "commit TEST_EXIT\n");
  // The settings file says SIMULATION = 0, so it is -s40 that puts the program into simulation.
  ProcRun r = RunTrvTest({"-s40", "-f" + Ini()}, Env(script));
  EXPECT_EQ(r.status, 0) << r.err;
}

TEST_F(TrvTestProcess, MissingSettingsFileIsNamed) {
  char text[256] = "";
  // The expected text is taken from the driver, so the test does not break when the wording of the
  // error changes.
  qv::TRV_get_error_string(qv::TRV_OPEN_FILE, text, sizeof text);
  const std::string missing = dir_ / "nothere.ini";
  const std::string script =
      Script("assert TEST_MESSAGES \"\\n  Driver start failed - " + std::string(text) + " - " +
             missing + "\"\nassert TEST_LINE0 \"M0 -  Not found\"\ncommit TEST_EXIT\n");
  ProcRun r = RunTrvTest({"-f" + missing}, Env(script));
  EXPECT_EQ(r.status, 0) << r.err;
}

TEST_F(TrvTestProcess, SigtermGivesTheModuleBack) {
  Bus(40, json::object());
  // Without a script nothing in the environment picks the view, so the headless one is named
  // explicitly.
  auto env = Env("");
  env["QV_UI_BACKEND"] = "headless";
  qv::fakes::TrvCard* card = qv::fakes::FindTrvCard("c0");
  ASSERT_NE(card, nullptr);
  bool seen = false;
  // The signal must wait until the program holds the module; sent earlier, it would leave nothing
  // to give back. `seen` proves that this moment came. Status 0 means the program caught SIGTERM
  // and ended normally.
  ProcRun r = RunTrvTest({"-f" + Ini()}, env, [&] {
    seen = card->InUse();
    return seen;
  });
  EXPECT_TRUE(seen);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(card->InUse());
}

#ifdef QV_TRV_TEST_WINDOW
// The program in its window (Qt view) on a private X server, played by the
// same kind of script.
TEST_F(TrvTestProcess, RunsInAWindowUnderXvfb) {
  std::string why;
  const std::string display = qv::qttest::StartXvfb(&why);
  // A machine without a usable X server skips the test and gives the reason.
  if (display.empty()) GTEST_SKIP() << why;
  Bus(40, {{"mem_stuck", json::array({json{{"bank", 0}, {"word", 5}, {"bit", 0}, {"value", 0}}})}});
  const std::string script = Script(
      "wait TEST visible\n"
      "assert TEST ATTR_TITLE \"TRV-400 Hardware Test v.3.3\"\n"
      "commit TEST_START\n"
      "wait TEST_MESSAGES \"" +
      std::string(kLine1) +
      "\"\n"
      "wait TEST_STATE Paused\n"
      "assert TEST_START ATTR_DIMMED 0\n"
      "commit TEST_EXIT\n");
  auto env = Env(script);
  env["QV_UI_BACKEND"] = "qt";
  env["DISPLAY"] = display;
  env["QT_QPA_PLATFORM"] = "xcb";
  // Leaks reported inside the Qt libraries would turn the exit status into a failure, so they are
  // suppressed by a file whose path is joined into the string at compile time.
  env["LSAN_OPTIONS"] = "suppressions=" QV_QT_LSAN_SUPP ":print_suppressions=0";
  ProcRun r = RunTrvTest({"-f" + Ini()}, env);
  // The server may stop only now, after the program that draws on it has ended.
  qv::qttest::StopXvfb();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(qv::fakes::FindTrvCard("c0")->InUse());
}
#endif

}  // namespace
