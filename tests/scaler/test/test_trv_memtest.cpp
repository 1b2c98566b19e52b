// The memory and speed tests against fake scaler cards: mismatch lines,
// resume points, the random pass, address-line faults, DMA failures and the
// speed modes.
#include <gtest/gtest.h>

#include "platform/rt/rt_time.h"
#include "scaler/driver/trv_modtext.h"
#include "tests/scaler/test/trv_test_fixture.h"

namespace trvtest {
namespace {

using nlohmann::json;

json Stuck(int bank, int word, int bit, int value) {
  return json{{"mem_stuck", json::array({json{
                                {"bank", bank}, {"word", word}, {"bit", bit}, {"value", value}}})}};
}

std::string ErrorLine(int bank, unsigned addr, unsigned pattern, unsigned read) {
  char t[128];
  std::snprintf(t, sizeof t,
                "\n  Error - Bank %d  Address 0x%-5x   Pattern - 0x%-4x  Read value - 0x%-4x", bank,
                addr, pattern, read);
  return t;
}

class MemTest : public TestProgram {};

TEST_F(MemTest, StuckBitPausesWithTheLineAndContinuesAfterTheWord) {
  Start(40, Stuck(0, 5, 0, 0));
  ASSERT_EQ(qv::act_mod, 0);
  ASSERT_EQ(qv::hardware, 1);
  ASSERT_EQ(qv::set_status(qv::kStRunning), 1);
  EXPECT_EQ(qv::check_status(), qv::kStError);
  EXPECT_EQ(qv::message, kStuckLine);
  EXPECT_EQ(qv::was_err, 1);
  EXPECT_EQ(qv::bank_count, 0);
  EXPECT_EQ(qv::pat_count, 0);
  EXPECT_EQ(qv::adr_count, 6);
  EXPECT_EQ(qv::test_part_finished, 1);
  Tick();  // the error state shows the message and pauses
  EXPECT_EQ(qv::check_status(), qv::kStPaused);

  // Continue: the rest of 0xFFFF passes, 0x5555 fails at the same word.
  ASSERT_EQ(qv::set_status(qv::kStRunning), 1);
  EXPECT_EQ(qv::check_status(), qv::kStError);
  EXPECT_EQ(qv::message, ErrorLine(0, 0xa, 0x5555, 0x5554));
  EXPECT_EQ(qv::pat_count, 1);
  EXPECT_EQ(qv::adr_count, 6);
  Tick();

  // The random pass may stop once more at word 5; a resumed compare goes on
  // with the generator where it stood, so no other word fails.
  int errors = 0;
  for (;;) {
    ASSERT_EQ(qv::set_status(qv::kStRunning), 1);
    if (qv::check_status() != qv::kStError) break;
    ++errors;
    ASSERT_LE(errors, 1) << qv::message;
    EXPECT_EQ(qv::pat_count, 4);
    EXPECT_NE(qv::message.find("Bank 0  Address 0xa "), std::string::npos) << qv::message;
    Tick();
  }
  EXPECT_EQ(qv::check_status(), qv::kStRunning);
  EXPECT_EQ(qv::next_cycle, 1);
  Tick();  // the next part (not enabled) and the end of the cycle
  EXPECT_EQ(qv::test_count, 1);
  EXPECT_EQ(qv::check_status(), qv::kStStopped);
  EXPECT_EQ(qv::bank_count, 0);
  EXPECT_EQ(qv::pat_count, 0);
}

TEST_F(MemTest, FailureInTheLastWordResumesAtTheNextPattern) {
  Start(40, Stuck(1, 0x1FFFF, 0, 1));
  qv::set_status(qv::kStRunning);
  ASSERT_EQ(qv::check_status(), qv::kStError);
  EXPECT_EQ(qv::message, ErrorLine(1, 0x3fffe, 0xaaaa, 0xaaab));
  EXPECT_EQ(qv::bank_count, 1);
  EXPECT_EQ(qv::pat_count, 3);
  EXPECT_EQ(qv::adr_count, 0);
  Tick();
  qv::set_status(qv::kStRunning);
  ASSERT_EQ(qv::check_status(), qv::kStError);
  EXPECT_EQ(qv::message, ErrorLine(1, 0x3fffe, 0x0, 0x1));
}

TEST_F(MemTest, AddressLineFaultIsFoundByTheComplementWord) {
  // Address line 3 of bank 1 stuck at 0: 32-bit word 8 (16-bit word 16) is
  // word 0, which holds the complement of the pattern.
  Start(40, json{{"addr_stuck", json::array({json{{"bank", 1}, {"line", 3}}})}});
  qv::set_status(qv::kStRunning);
  ASSERT_EQ(qv::check_status(), qv::kStError);
  EXPECT_EQ(qv::message, ErrorLine(1, 0x20, 0xffff, 0x0));
}

TEST_F(MemTest, GoodCardsPassEveryTest) {
  for (int type : {40, 41}) {
    SCOPED_TRACE(type);
    Start(type);
    if (type == 41) {
      ASSERT_NE(qv::trv_priv[0].mem_window, nullptr);
    }
    LoadPanel();
    qv::test_part[0].enabled = 1;
    qv::set_status(qv::kStRunning);
    EXPECT_EQ(qv::check_status(), qv::kStRunning);
    Tick();
    EXPECT_EQ(qv::check_status(), qv::kStStopped);
    EXPECT_EQ(qv::test_count, 1);
    std::string text;
    qv::GetCtrlVal(qv::test_panel, 9, &text);
    EXPECT_EQ(text, "");
    qv::DiscardPanel(qv::test_panel);
    qv::test_panel = 0;
    TearDown();
    SetUp();
  }
}

TEST_F(MemTest, Type41WithoutWindowUsesTheDataRegister) {
  Start(41, Stuck(0, 5, 0, 0));
  qv::trv_priv[0].mem_window = nullptr;  // as on a machine where the window is not mapped
  qv::set_status(qv::kStRunning);
  ASSERT_EQ(qv::check_status(), qv::kStError);
  EXPECT_EQ(qv::message, kStuckLine);
}

TEST_F(MemTest, WithoutBreakOnErrorBothBanksRunAndMismatchesAreListed) {
  Start(40, Stuck(0, 5, 0, 0));
  LoadPanel();
  qv::break_on_error = 0;
  qv::test_part[0].enabled = 1;
  EXPECT_EQ(qv::memtest(0), 0);
  EXPECT_EQ(qv::t_end, 1);
  std::string text;
  qv::GetCtrlVal(qv::test_panel, 9, &text);
  EXPECT_EQ(text.rfind(std::string(kStuckLine) + ErrorLine(0, 0xa, 0x5555, 0x5554), 0), 0u) << text;
}

TEST_F(MemTest, DmaFailureEndsThePartWithTheBridgeText) {
  Start(41, json::object(), "abort");
  qv::set_status(qv::kStRunning);
  EXPECT_EQ(qv::check_status(), qv::kStError);
  EXPECT_EQ(qv::message.rfind("\n  DMA Error - ", 0), 0u) << qv::message;
  EXPECT_EQ(qv::test_part_finished, 1);
  qv::message.clear();
  qv::test_part_finished = 0;
  EXPECT_EQ(qv::speedtest(0), -1);
  EXPECT_EQ(qv::message.rfind("\n  DMA Error - ", 0), 0u) << qv::message;
  EXPECT_EQ(qv::test_part_finished, 1);
}

// A TRV-400A card reached through its sysfs resource files has no DMA: the
// memory and speed tests end their part with the bridge's text, which names
// the cause and what to do.
TEST_F(MemTest, DmaRefusedOnACardWithoutVfioNamesTheCause) {
  qv::fakes::ScopedBusKernel sysfs(qv::fakes::BusKernel::kFakeSysfs);
  testing::internal::CaptureStderr();
  Start(41);
  qv::set_status(qv::kStRunning);
  EXPECT_EQ(qv::check_status(), qv::kStError);
  const std::string memtest = qv::message;
  qv::message.clear();
  EXPECT_EQ(qv::speedtest(0), -1);
  for (const std::string& m : {memtest, qv::message}) {
    EXPECT_EQ(m.rfind("\n  DMA Error - ", 0), 0u) << m;
    EXPECT_NE(m.find("sysfs resource files"), std::string::npos) << m;
    EXPECT_NE(m.find("bind-vfio.sh"), std::string::npos) << m;
  }
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("qv kit: DMA refused"), std::string::npos) << err;
  EXPECT_EQ(err.find("DMA refused"), err.rfind("DMA refused")) << err;
}

TEST_F(MemTest, PauseDuringThePartKeepsThePauseAndResumes) {
  Start(40, Stuck(0, 5, 0, 0));
  int accesses = 0;
  card_->SetAccessHook([&](uint32_t, bool) {
    if (++accesses == 50) qv::PauseCallback(0, 11, qv::EVENT_COMMIT, nullptr, 0, 0);
  });
  qv::set_status(qv::kStRunning);
  card_->SetAccessHook(nullptr);
  EXPECT_EQ(qv::check_status(), qv::kStPaused);  // not 0x400: the user paused first
  EXPECT_EQ(qv::message, "");
  qv::set_status(qv::kStRunning);  // continue
  EXPECT_EQ(qv::check_status(), qv::kStError);
  EXPECT_EQ(qv::message, kStuckLine);
  // Stop, then start: the test begins again at bank 0, pattern 0, word 0.
  qv::StopCallback(0, 12, qv::EVENT_COMMIT, nullptr, 0, 0);
  EXPECT_EQ(qv::check_status(), qv::kStStopped);
  qv::set_status(qv::kStRunning);
  EXPECT_EQ(qv::message, kStuckLine);
  EXPECT_EQ(qv::adr_count, 6);
  EXPECT_EQ(qv::pat_count, 0);
}

TEST_F(MemTest, SpeedModesFollowTheModuleAndTheWindow) {
  struct Row {
    int type;
    bool mapped;
    std::vector<int> modes;
  } rows[] = {
      {30, false, {0, 1}},
      {40, false, {0, 1}},
      {41, false, {0, 1, 4}},
      {41, true, {0, 1, 2, 3, 4}},
  };
  for (const Row& r : rows)
    EXPECT_EQ(qv::speed_modes(r.type, r.mapped), r.modes) << r.type << r.mapped;
}

TEST_F(MemTest, SpeedTestReportsEachModeFromTheTimer) {
  Start(41);
  LoadPanel();
  // Every register access takes 1 us of suite time.
  card_->SetAccessHook([](uint32_t, bool) { qv::AdvanceFakeClock(1e-6); });
  qv::get_module_type_txt(0);
  EXPECT_EQ(qv::speedtest(0), 0);
  card_->SetAccessHook(nullptr);
  std::string text;
  qv::GetCtrlVal(qv::test_panel, 9, &text);
  // Single I/O: 32 x 4096 word reads in one repetition, 1 us each.
  EXPECT_NE(
      text.find("\n \nTRV-400A     Single I/O     Read 256kB -  131.07 msec  -   1.91 MB/sec"),
      std::string::npos)
      << text;
  EXPECT_NE(text.find("I/O String Transfer"), std::string::npos);
  // The window and DMA paths take no suite time here: shown as such, no division by zero.
  EXPECT_NE(text.find("      MEM Direct Read       Read 256kB -  below the timer's resolution"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("MEM String Transfer"), std::string::npos);
  EXPECT_NE(text.find("MEM DMA Transfer"), std::string::npos);
  EXPECT_EQ(qv::test_part_finished, 1);
}

TEST_F(MemTest, NothingIsTestedInSimulation) {
  qv::sim_flag = 40;
  qv::config_path = Ini("SIMULATION = 40", {{0, "ACTIVE = 1\n"}});
  Boot();
  ASSERT_EQ(qv::hardware, 0);
  qv::act_mod = 0;
  EXPECT_EQ(qv::execute_test_part(0), 0);
  EXPECT_EQ(qv::execute_test_part(1), 0);
  EXPECT_EQ(qv::t_end, 0);
  EXPECT_TRUE(qv::message.empty());
}

TEST(TestRandom, SameSeedSameSequenceInSixteenBits) {
  std::vector<uint16_t> a, b;
  qv::test_srand(7);
  for (int i = 0; i < 1000; i++) a.push_back(qv::test_random_word());
  qv::test_srand(7);
  for (int i = 0; i < 1000; i++) b.push_back(qv::test_random_word());
  EXPECT_EQ(a, b);
  qv::test_srand(8);
  EXPECT_NE(qv::test_random_word(), a[0]);
  // Both halves of a word vary: the high bit comes from the first value.
  bool high = false, low = false;
  for (uint16_t w : a) {
    high |= (w & 0x8000) != 0;
    low |= (w & 1) != 0;
  }
  EXPECT_TRUE(high && low);
  for (int i = 0; i < 100; i++) EXPECT_LE(qv::test_rand(), 0x7FFFu);
}

}  // namespace
}  // namespace trvtest
