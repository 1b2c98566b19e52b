// The test program's command line, state machine and panel: module lines,
// titles, the simulation case, module selection and the module texts.
#include <gtest/gtest.h>

#include "platform/rt/headless/ui_script.h"
#include "scaler/driver/trv_modtext.h"
#include "tests/scaler/test/trv_test_fixture.h"

namespace trvtest {
namespace {

// Takes the arguments by value, because argv needs writable char pointers and the strings must
// stay alive until the parser returns. "/opt/qv" is the base directory that shows up in the
// expected paths.
void Parse(std::vector<std::string> args) {
  std::vector<char*> argv;
  std::string prog = "trv_test";
  argv.push_back(prog.data());
  for (std::string& a : args) argv.push_back(a.data());
  qv::parse_test_command_line(static_cast<int>(argv.size()), argv.data(), "/opt/qv");
}

// The -s and -f letters work in either case, as does the q of -qv, but its v must be small. A file
// name with no dot in its last component gets ".ini", so the dot in "sub/a.b/c" does not count and
// the result is "sub/a.b/c.ini". A name with a slash is used as given, while a bare one goes under
// the base directory, and a blank ends the name. In the last row, words that are no option are
// passed over and the options after them still count.
TEST(TestCommandLine, OptionsAsTheTechnicianGivesThem) {
  struct Row {
    std::vector<std::string> args;
    std::string config;
    int sim;
    int speed;
  } rows[] = {
      {{}, "/opt/qv/trv300.ini", 0, 0},
      {{"-s40"}, "/opt/qv/trv300.ini", 40, 0},
      {{"-S30"}, "/opt/qv/trv300.ini", 30, 0},
      {{"-s41"}, "/opt/qv/trv300.ini", 30, 0},  // only 30 and 40 are simulated
      {{"-s"}, "/opt/qv/trv300.ini", 30, 0},
      {{"-qv"}, "/opt/qv/trv300.ini", 0, 1},
      {{"-Qv"}, "/opt/qv/trv300.ini", 0, 1},
      {{"-qV"}, "/opt/qv/trv300.ini", 0, 0},
      {{"-q"}, "/opt/qv/trv300.ini", 0, 0},
      {{"-fmine"}, "/opt/qv/mine.ini", 0, 0},
      {{"-Fmine.cfg"}, "/opt/qv/mine.cfg", 0, 0},
      {{"-f/home/lab/setups/a"}, "/home/lab/setups/a.ini", 0, 0},
      {{"-fsub/a.b/c"}, "sub/a.b/c.ini", 0, 0},
      {{"-f"}, "/opt/qv/trv300.ini", 0, 0},
      {{"-fone two"}, "/opt/qv/one.ini", 0, 0},
      {{"plain", "-", "-x", "-s40", "-qv", "-fz"}, "/opt/qv/z.ini", 40, 1},
  };
  // The results land in globals, so without the reset a row that gives no option would see the
  // values of the row before it.
  for (const Row& r : rows) {
    qv::reset_test_program();
    Parse(r.args);
    std::string what = r.args.empty() ? "(none)" : r.args[0];
    EXPECT_EQ(qv::config_path, r.config) << what;
    EXPECT_EQ(qv::sim_flag, r.sim) << what;
    EXPECT_EQ(qv::test_speed, r.speed) << what;
  }
}

// The state machine with no part to run (simulation): what each request
// does from each state.
TEST(TestStateMachine, Transitions) {
  using namespace qv;
  // `resets` is read only for an accepted kStRunning request; in the other rows it is just filled
  // in.
  struct Row {
    int from;
    int request;
    int result;
    int to;
    bool resets;  // the resume point is cleared
  } rows[] = {
      {kStInitial, kStRunning, 1, kStStopped, true},  // one whole cycle runs, no repeat
      {kStStopped, kStRunning, 1, kStStopped, true},
      {kStPaused, kStRunning, 1, kStStopped, false},
      {kStIdle, kStRunning, 1, kStStopped, false},
      {kStError, kStRunning, 0, kStError, false},
      {kStRunning, kStPaused, 1, kStPaused, false},
      {kStRunning, kStStopped, 1, kStStopped, false},
      {kStPaused, kStIdle, 1, kStIdle, false},
      {kStPaused, kStInitial, 1, kStPaused, false},  // 0x600 and up other than 0x500: no change
      {kStRunning, kStError, 0, kStRunning, false},
  };
  // With `hardware` at 0 the parts touch no card, so only the state changes are seen. The resume
  // point is set to values other than 0, so that a start which clears it can be told from a
  // continue which keeps it.
  for (const Row& r : rows) {
    reset_test_program();
    hardware = 0;
    test_part[0].enabled = 1;
    test_status = r.from;
    bank_count = 1;
    adr_count = 7;
    was_err = 1;
    pat_count = 2;
    const int res = set_status(r.request);
    // A cycle of two parts takes a second call from the timer.
    if (res == 1 && r.request == kStRunning && test_status == kStRunning && next_cycle) {
      // No timer runs in this test, so these two lines do its work: they take back the request and
      // run the second part. `res` keeps the answer of the first call, which is the one the table
      // describes.
      next_cycle = 0;
      set_status(kStRunning);
    }
    EXPECT_EQ(res, r.result) << std::hex << r.from << " -> " << r.request;
    EXPECT_EQ(test_status, r.to) << std::hex << r.from << " -> " << r.request;
    // From the initial or stopped state a start sets `adr_count` back to 0; from pause or idle it
    // goes on and the 7 survives. Either way exactly one cycle is counted.
    if (r.request == kStRunning && r.result == 1) {
      EXPECT_EQ(adr_count, r.resets ? 0 : 7) << std::hex << r.from;
      EXPECT_EQ(test_count, 1) << std::hex << r.from;
    }
  }
}

// One cycle takes two calls. set_status() runs the first part and leaves `act_part` at 1, and the
// first tick runs the second part, which counts cycle 1 and returns to part 0. `repeat` then keeps
// the state running and `next_cycle` set, so the next two ticks make cycle 2. Without `repeat` the
// program would stop after one cycle, as the table above shows.
TEST(TestStateMachine, RepeatRunsTheNextCycleFromTheTimer) {
  using namespace qv;
  reset_test_program();
  hardware = 0;
  repeat = 1;
  test_status = kStInitial;
  set_status(kStRunning);
  EXPECT_EQ(test_status, kStRunning);
  EXPECT_EQ(act_part, 1);
  EXPECT_EQ(next_cycle, 1);
  TimerCallback(0, 15, EVENT_TIMER_TICK, nullptr, 0, 0);
  EXPECT_EQ(test_count, 1);
  EXPECT_EQ(act_part, 0);
  EXPECT_EQ(next_cycle, 1);  // and on
  EXPECT_EQ(test_status, kStRunning);
  TimerCallback(0, 15, EVENT_TIMER_TICK, nullptr, 0, 0);
  TimerCallback(0, 15, EVENT_TIMER_TICK, nullptr, 0, 0);
  EXPECT_EQ(test_count, 2);
}

class TestPanel : public TestProgram {};

TEST_F(TestPanel, HardwareModuleLineTitleAndButtons) {
  qv::fakes::TrvCardDesc d;
  // The B3 in the module line comes from the ident and not from the bus or slot: the high byte 2
  // gives the letter B and the low byte 3 the digit. An ident of 0x0102 gives A2 in the same way.
  d.name = "c0";
  d.type = 40;
  d.bus = 2;
  d.slot = 3;
  d.io_base = 0xE000;
  d.options = {{"ident", 0x0203}, {"eeprom", {{"serial", "B1234"}}}};
  StartBus({d});
  qv::config_path = Ini("SIMULATION = 0", {{0, "ACTIVE = 1\n"}});
  // The panel is loaded before the start, so that the start finds controls to write the module
  // lines, the title and the button states to.
  LoadPanel();
  Boot();
  EXPECT_EQ(qv::act_mod, 0);
  std::string line, title;
  qv::GetCtrlVal(qv::test_panel, 20, &line);
  EXPECT_EQ(line, "M0 -  TRV-400   S/N B1234 - B3, addr. e000 (hex), slot 3");
  int color = 0, dimmed = 0, on = 0;
  qv::GetCtrlAttribute(qv::test_panel, 20, qv::ATTR_TEXT_COLOR, &color);
  EXPECT_EQ(color, 0x008000);
  qv::GetCtrlVal(qv::test_panel, 2, &on);
  EXPECT_EQ(on, 1);
  qv::GetCtrlVal(qv::test_panel, 19, &line);
  EXPECT_EQ(line, "M1 -  Not found");
  qv::GetCtrlAttribute(qv::test_panel, 3, qv::ATTR_DIMMED, &dimmed);
  EXPECT_EQ(dimmed, 1);
  qv::GetPanelAttribute(qv::test_panel, qv::ATTR_TITLE, &title);
  EXPECT_EQ(title, "TRV-400 Hardware Test v.3.3");
  qv::GetCtrlAttribute(qv::test_panel, 10, qv::ATTR_DIMMED, &dimmed);
  EXPECT_EQ(dimmed, 0);
  EXPECT_TRUE(Card("c0")->InUse());
  // Exit gives the module back.
  qv::ExitCallback(qv::test_panel, 13, qv::EVENT_COMMIT, nullptr, 0, 0);
  // The fixture is still up here, so it is the Exit callback itself that has to clear the bit.
  EXPECT_FALSE(Card("c0")->InUse());
}

TEST_F(TestPanel, SimulationKeepsTheStartButtonDimmed) {
  qv::sim_flag = 40;
  qv::config_path = Ini("SIMULATION = 40", {{0, "ACTIVE = 1\n"}});
  LoadPanel();
  Boot();
  std::string title, line;
  qv::GetPanelAttribute(qv::test_panel, qv::ATTR_TITLE, &title);
  // The suffix is 18 characters long. A shorter title would make size() - 18 wrap around and
  // substr() throw, so the length is asserted first.
  ASSERT_GE(title.size(), 18u);
  EXPECT_EQ(title.substr(title.size() - 18), " - Simulation mode");
  int dimmed = 0;
  qv::GetCtrlAttribute(qv::test_panel, 10, qv::ATTR_DIMMED, &dimmed);
  EXPECT_EQ(dimmed, 1);
  qv::GetCtrlVal(qv::test_panel, 20, &line);
  EXPECT_EQ(line, "M0 -  TRV-400  No errors");
}

// Answer 2 refuses the module and leaves `act_mod` at -1; answer 1 takes it and makes it module 0.
// The start is done step by step instead of through Boot(), so that the popup script can be put in
// place just before initialize_test_panel() asks.
TEST_F(TestPanel, ModuleOfAnotherProgramIsTakenOnlyAfterTheQuestion) {
  for (int answer : {2, 1}) {
    SCOPED_TRACE(answer);
    qv::fakes::TrvCardDesc d;
    d.name = "c0";
    d.type = 40;
    d.bus = 2;
    d.slot = 3;
    d.io_base = 0xE000;
    StartBus({d});
    Card("c0")->SetInUse(true);  // held by another program
    qv::config_path = Ini("SIMULATION = 0", {{0, "ACTIVE = 1\n"}});
    qv::test_hardware(0, 1);
    qv::current_mode = qv::TRV_get_mode();
    qv::hardware = 1;
    _TRVModInfo info{};
    qv::TRV_get_module_info(0, &info);
    // A negative `in_use` is how the driver reports a module held elsewhere. Without it no
    // question would come up and the script would have nothing to answer.
    ASSERT_LT(info.in_use, 0);
    std::string err;
    ASSERT_EQ(qv::StartUiScript("popup " + std::to_string(answer) + " \"another program\"\n",
                                "take", qv::UiScriptMode::Record, &err),
              0)
        << err;
    qv::initialize_test_panel();
    // The index [0] is evaluated only when the check fails, and then the list has at least one
    // entry.
    EXPECT_TRUE(qv::UiScriptFailures().empty()) << qv::UiScriptFailures()[0];
    EXPECT_EQ(qv::act_mod, answer == 1 ? 0 : -1);
    qv::ResetUiScript();
    // gtest sets the fixture up once per test, so the second answer gets its fresh program and bus
    // by hand.
    TearDown();
    SetUp();
  }
}

TEST_F(TestPanel, CheckingAnotherModuleMovesTheTestAndTheInUseBit) {
  std::vector<qv::fakes::TrvCardDesc> cards(2);
  for (int i = 0; i < 2; i++) {
    cards[i].name = "c" + std::to_string(i);
    cards[i].type = 40;
    cards[i].bus = 2;
    // The cards must differ in slot and I/O base: slots 3 and 4, bases 0xE000 and 0xE100.
    cards[i].slot = 3 + static_cast<uint32_t>(i);
    cards[i].io_base = 0xE000 + 0x100 * static_cast<uint32_t>(i);
  }
  StartBus(cards);
  // Both modules are this program's after the start; module 0 is under test.
  qv::config_path = Ini("SIMULATION = 0", {{0, "ACTIVE = 1\n"}, {1, "ACTIVE = 1\n"}});
  LoadPanel();
  Boot();
  ASSERT_EQ(qv::act_mod, 0);
  // A resume point in bank 1 belongs to module 0. Moving to another module has to drop it, or the
  // new module's test would begin in the middle.
  qv::bank_count = 1;
  // Box 2 belongs to module 0 and box 3 to module 1. The value is set first, because the callback
  // is called directly and finds the box as a click would leave it.
  qv::SetCtrlVal(qv::test_panel, 3, 1);
  qv::TestControlCallback(qv::test_panel, 3, qv::EVENT_COMMIT, nullptr, 0, 0);
  EXPECT_EQ(qv::act_mod, 1);
  EXPECT_EQ(qv::bank_count, 0);
  EXPECT_FALSE(Card("c0")->InUse());
  EXPECT_TRUE(Card("c1")->InUse());
  int on0 = -1, on1 = -1;
  qv::GetCtrlVal(qv::test_panel, 2, &on0);
  qv::GetCtrlVal(qv::test_panel, 3, &on1);
  EXPECT_EQ(on0, 0);
  EXPECT_EQ(on1, 1);
  // Clearing the box of the module under test keeps it checked.
  qv::SetCtrlVal(qv::test_panel, 3, 0);
  qv::TestControlCallback(qv::test_panel, 3, qv::EVENT_COMMIT, nullptr, 0, 0);
  qv::GetCtrlVal(qv::test_panel, 3, &on1);
  EXPECT_EQ(on1, 1);
  EXPECT_EQ(qv::act_mod, 1);
}

TEST_F(TestPanel, ModuleTexts) {
  EXPECT_STREQ(qv::trv_model_name(30), "TRV-300");
  EXPECT_STREQ(qv::trv_model_name(40), "TRV-400");
  EXPECT_STREQ(qv::trv_model_name(41), "TRV-400A");
  EXPECT_STREQ(qv::trv_model_name(-1), "");
  // The "x" shows that the text is really written even when the module number is out of range.
  char v[qv::kVersionTextSize] = "x";
  qv::get_version_text(99, v);  // no such module
  EXPECT_STREQ(v, "- ??");
  qv::get_module_type_txt(7);
  EXPECT_STREQ(qv::module_name[7], "");
  qv::get_module_type_txt(99);  // ignored
  Start(41, {{"ident", 0x0102}});
  qv::get_version_text(0, v);
  EXPECT_STREQ(v, "- A2");
  qv::get_module_type_txt(0);
  EXPECT_STREQ(qv::module_name[0], "TRV-400A");
}

}  // namespace
}  // namespace trvtest
