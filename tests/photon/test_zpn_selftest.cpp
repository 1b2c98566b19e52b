// Hardware self-test: register lists by module kind, the register test on
// good and faulty cards (embedded and resumed standalone runs), memory-block
// and address selection, and the test's random sequence.
#include <algorithm>
#include <cstring>
#include <fstream>
#include <string>

#include "common/plx_dma.h"
#include "photon/zpn_test.h"
#include "support/test_env.h"
#include "tests/photon/zpn_test_util.h"

namespace {

using namespace qv;
using qv::fakes::ZpnCardJson;

class ZpnSelfTest : public zpntest::ZpnFixture {
 protected:
  void SetUp() override {
    ZpnFixture::SetUp();
    zpn_test_reset();
  }
  void Card(const std::string& model, int type, nlohmann::json options = nlohmann::json::object()) {
    options["register_file"] = true;
    StartBus({ZpnCardJson(model, "a", 1, 1, options)});
    BringUp(0, type, 0);
  }
  fakes::ZpnCard* A() { return ZpnFixture::Card("a"); }
};

TEST_F(ZpnSelfTest, RegisterListByModuleKind) {
  struct Row {
    const char* model;
    int type;
    const ZpnTestReg* list;
    size_t size;
  };
  const Row rows[] = {{"zpn600", 600, reg600, 14}, {"zpn700", 700, reg700, 14}, {"zpn130", 130, reg130, 13},
                      {"zpn830", 830, reg800, 17}, {"zpn140", 140, reg140, 15}, {"zpn150", 150, reg150, 15},
                      {"zpn930", 930, reg930, 18}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.model);
    zpn_state_reset();
    bus_.reset();
    Card(r.model, r.type);
    std::array<bool, 2> moved{};
    const auto list = zpn_test_reg_list(0, &moved);
    ASSERT_EQ(list.size(), r.size);
    for (size_t i = 2; i < r.size; ++i) EXPECT_EQ(list[i].offset, r.list[i].offset) << i;
    // Entries 0 and 1 take the module's registers 2 and 4.
    EXPECT_EQ(list[0].offset, Priv(0).reg_tac);
    EXPECT_EQ(list[1].offset, Priv(0).reg_in_use);
    EXPECT_EQ(moved[0], Priv(0).reg_tac != 2);
    A()->SetLogging(true);
    EXPECT_EQ(regtest(0), 0);
    A()->SetLogging(false);
    // Every register of the list got its patterns (the 0x5555 one as a sample).
    for (size_t i = 0; i < r.size; ++i) {
      if (i < 2 && moved[i]) continue;  // outside the module register space
      const uint32_t want = 0x5555 & r.list[i].mask;
      bool seen = false;
      for (const auto& a : A()->Log()) seen |= a.write && a.offset == list[i].offset && a.value == want;
      EXPECT_TRUE(seen) << "offset 0x" << std::hex << list[i].offset;
    }
  }
  // The shared lists are never changed.
  EXPECT_EQ(reg800[0].offset, 2u);
  EXPECT_EQ(reg800[1].offset, 4u);
  EXPECT_EQ(reg600[0].offset, 2u);
}

TEST_F(ZpnSelfTest, EmbeddedMismatchStopsAtOnce) {
  Card("zpn150", 150, {{"stuck_bit", {{"reg", 0x10}, {"bit", 3}, {"level", 1}}}});
  std::snprintf(zpn_test.message, sizeof zpn_test.message, "%s", "before");
  A()->SetLogging(true);
  EXPECT_EQ(regtest(0), -1);
  A()->SetLogging(false);
  EXPECT_STREQ(zpn_test.message, "before");
  // It stopped at the first failing pattern of register 0x10 (pattern 0).
  int writes10 = 0;
  for (const auto& a : A()->Log()) writes10 += a.write && a.offset == 0x10;
  EXPECT_EQ(writes10, 1);
  EXPECT_EQ(zpn_test.reg_count, 0);
  EXPECT_EQ(zpn_test.pat_count, 0);
}

TEST_F(ZpnSelfTest, StandaloneStopsAndResumesBehindTheFailingPattern) {
  // Entry 6 of the 150 list is register 0x10 (mask 0xEFFF); pattern 20 is 0xFFFD.
  Card("zpn150", 150, {{"bad_readback", {{"reg", 0x10}, {"value", 0xEFFD}}}});
  zpn_test.standalone = 1;
  zpn_test.break_on_error = 1;
  EXPECT_EQ(regtest(0), -1);
  EXPECT_STREQ(zpn_test.message, "\n  Error - reg. address 0x10   Pattern - 0xeffd  Read value - 0x2   ");
  EXPECT_EQ(zpn_test.reg_count, 6);
  EXPECT_EQ(zpn_test.pat_count, 20);
  A()->SetLogging(true);
  EXPECT_EQ(regtest(0), 0);
  A()->SetLogging(false);
  // The resumed run starts with pattern 20 of register 0x10.
  const auto& log = A()->Log();
  auto first = std::find_if(log.begin(), log.end(), [](const auto& a) { return a.write && a.offset == 0x10; });
  ASSERT_NE(first, log.end());
  EXPECT_EQ(first->value, 0xEFFFu & rpattern[20]);
  EXPECT_EQ(zpn_test.reg_count, 0);
  EXPECT_EQ(zpn_test.pat_count, 0);

  // Without break_on_error every mismatch is seen, the last one stays
  // (0x5555; 0xAAAA has bit 0 clear).
  zpn_test_reset();
  zpn_test.standalone = 1;
  A()->SetStuckBit(0x34, 0, 0);
  EXPECT_EQ(regtest(0), -1);
  EXPECT_STREQ(zpn_test.message, "\n  Error - reg. address 0x34   Pattern - 0x5555  Read value - 0x5554");
}

TEST_F(ZpnSelfTest, MovedEntryShowsTheBaseAddress) {
  // The ZPN-830 has its registers 2 and 4 at 0x24 and 0x26.
  Card("zpn830", 830, {{"stuck_bit", {{"reg", 0x24}, {"bit", 0}, {"level", 1}}}});
  zpn_test.standalone = 1;
  zpn_test.break_on_error = 1;
  EXPECT_EQ(regtest(0), -1);
  const uint16_t shown = static_cast<uint16_t>(zpndata[0]->base_adr + 0x24);
  char want[200];
  std::snprintf(want, sizeof want, "\n  Error - reg. address 0x%-2x   Pattern - 0x%-4x  Read value - 0x%-4x", shown, 0u,
                1u);
  EXPECT_STREQ(zpn_test.message, want);
  EXPECT_EQ(zpn_test.reg_count, 0);
  EXPECT_EQ(zpn_test.pat_count, 1);
  EXPECT_EQ(reg800[0].offset, 2u);
  // The second register of 0x16 on the ZPN-830 is 0x36 (low byte).
  A()->SetStuckBit(0x36, 1, 1);
  zpn_test_reset();
  EXPECT_EQ(regtest(0), -1);
}

TEST_F(ZpnSelfTest, TwoTdcModulesPassTheRegisterTest) {
  StartBus({ZpnCardJson("yrd330", "a", 1, 1)});
  BringUp(0, 330, 0);
  EXPECT_EQ(regtest(0), 0);
}

TEST_F(ZpnSelfTest, MemoryBlockAndAddressSelection) {
  struct Row {
    const char* model;
    int type;
    int adc;
    int32_t block, address;
    uint16_t r12, r14, r16, r36;
  };
  const Row rows[] = {
      {"zpn600", 600, 12, 0x23, 0x456, 0x456, 0, 0x23, 0},
      {"zpn130", 130, 10, 0x11, 0x3FF, 0x3FF, 0, 0x11, 0},
      // 140 and the 150 layout: block << ADC bits, doubled, 32 bits at 0x14.
      {"zpn140", 140, 10, 0x21, 0x12, 0x12, 0x0800, 0x0001, 0},
      {"zpn150", 150, 12, 0x35, 0x7, 0x7, 0xA000, 0x0006, 0},
      // 930: not doubled.
      {"zpn930", 930, 8, 0x1234, 0x9, 0x9, 0x3400, 0x0012, 0},
      // 830: high half to 0x36, low half to 0x16; the address shifted by 12 - ADC bits.
      {"zpn830", 830, 10, 0x4321, 0x3FF, 0xAFFC, 0, 0x8400, 0x010C},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.model);
    zpn_state_reset();
    bus_.reset();
    Card(r.model, r.type);
    zpndata[0]->adc_resolution = static_cast<int16_t>(r.adc);
    A()->SetReg(0x12, 0xA000);
    set_memory_block(0, r.block);
    set_memory_address(0, r.address);
    EXPECT_EQ(A()->Reg(0x12), r.r12);
    EXPECT_EQ(A()->Reg(0x14), r.r14);
    EXPECT_EQ(A()->Reg(0x16), r.r16);
    EXPECT_EQ(A()->Reg(0x36), r.r36);
  }
}

TEST_F(ZpnSelfTest, RandomSequenceSkipsAsARunWouldDraw) {
  zpn_test.test_count = 7;
  skip_random_words(10);
  ZpnTestRandom other;
  other.seed(7);
  for (int i = 0; i < 20; ++i) other.next();
  EXPECT_EQ(zpn_test.random.next(), other.next());
  // 15-bit values.
  for (int i = 0; i < 1000; ++i) {
    const int v = other.next();
    ASSERT_GE(v, 0);
    ASSERT_LE(v, 32767);
  }
}

}  // namespace

namespace {

using namespace qv;

class ZpnTimerTest : public zpntest::ZpnFixture {
 protected:
  void SetUp() override {
    ZpnFixture::SetUp();
    zpn_test_reset();
  }
  // A ZPN-150 whose registers are a register file, 20 us per bus access.
  void Card(nlohmann::json options = nlohmann::json::object()) {
    options["register_file"] = true;
    StartBus({fakes::ZpnCardJson("zpn150", "a", 1, 1, options)}, 20e-6);
    BringUp(0, 150, 0);
    fakes::FindZpnCard("a")->SetLogging(true);
  }
  void Standalone() {
    zpn_test.standalone = 1;
    zpn_test.break_on_error = 1;
  }
  // The last write to the stop register (low byte).
  int LastStop() {
    int v = -1;
    for (const auto& a : fakes::FindZpnCard("a")->Log())
      if (a.write && a.offset == Priv(0).stop_reg) v = static_cast<int>(a.value & 0xFF);
    return v;
  }
};

TEST_F(ZpnTimerTest, GoodCardPasses) {
  Card();
  fakes::FindZpnCard("a")->SetReg(Priv(0).stop_reg, 0x00FF);
  EXPECT_EQ(timtest(0), 0);
  EXPECT_EQ(zpn_test.pat_count, 0);
  EXPECT_EQ(zpn_test.tim_count, 0);
  EXPECT_EQ(LastStop(), 0);
  Standalone();
  EXPECT_EQ(timtest(0), 0);
}

TEST_F(ZpnTimerTest, EmbeddedFailureLeavesTheMessage) {
  Card({{"timer_fault", {{"timer", "collect"}, {"kind", "never"}}}});
  std::snprintf(zpn_test.message, sizeof zpn_test.message, "%s", "before");
  EXPECT_EQ(timtest(0), -1);
  EXPECT_STREQ(zpn_test.message, "before");
  EXPECT_EQ(LastStop(), 0);
}

TEST_F(ZpnTimerTest, RepeatTimerEarlyIsSeenFromTheSecondValueOn) {
  Card({{"timer_fault", {{"timer", "repeat"}, {"kind", "early"}}}});
  Standalone();
  EXPECT_EQ(timtest(0), -1);
  const std::string m = zpn_test.message;
  EXPECT_EQ(m.rfind("\nError- Repeat Timer expired after 0.000", 0), 0u) << m;
  EXPECT_NE(m.find("s  Time was set to 0.03000s\n        Initial state 0x7a98  Actual state 0x7a98  Read status - 0x20  "),
            std::string::npos)
      << m;
  // The first value passed; the next call resumes value 1 in the next phase.
  EXPECT_EQ(zpn_test.pat_count, 1);
  EXPECT_EQ(zpn_test.tim_count, 1);
  EXPECT_EQ(LastStop(), 0);
  // The resumed run skips the repeat timer's early check and fails again
  // only at the next value.
  EXPECT_EQ(timtest(0), -1);
  EXPECT_EQ(zpn_test.pat_count, 2);
  EXPECT_EQ(zpn_test.tim_count, 1);
}

TEST_F(ZpnTimerTest, CollectTimerNeverAndALateRepeatTimer) {
  Card({{"timer_fault", {{"timer", "collect"}, {"kind", "never"}}}});
  Standalone();
  EXPECT_EQ(timtest(0), -1);
  std::string m = zpn_test.message;
  EXPECT_EQ(m.rfind("\nError- Collect Timer not expired after 0.00", 0), 0u) << m;
  EXPECT_NE(m.find("s  Time was set to 0.00075s\n        Initial state 0x3a98    Actual state 0x3a98  Read status - 0x20  "),
            std::string::npos)
      << m;
  // Behind the last check of value 0: value 1 from the start.
  EXPECT_EQ(zpn_test.pat_count, 1);
  EXPECT_EQ(zpn_test.tim_count, 0);
  for (int next : {2, 3, 0}) {
    EXPECT_EQ(timtest(0), -1);
    EXPECT_EQ(zpn_test.pat_count, next);
  }

  fakes::FindZpnCard("a")->SetTimerFault("repeat", "late");
  zpn_test_reset();
  Standalone();
  EXPECT_EQ(timtest(0), -1);
  m = zpn_test.message;
  EXPECT_EQ(m.rfind("\nError- Repeat Timer not expired after 0.00", 0), 0u) << m;
  EXPECT_NE(m.find("Time was set to 0.00075s"), std::string::npos);
  // Resumed in the collect timer's phase of the same value.
  EXPECT_EQ(zpn_test.pat_count, 0);
  EXPECT_EQ(zpn_test.tim_count, 3);
  EXPECT_EQ(timtest(0), -1);
  EXPECT_EQ(zpn_test.pat_count, 1);
  EXPECT_EQ(zpn_test.tim_count, 3);
  EXPECT_NE(std::string(zpn_test.message).find("Time was set to 0.03000s"), std::string::npos);

  // Without stopping at a mismatch every value is tried.
  zpn_test_reset();
  zpn_test.standalone = 1;
  EXPECT_EQ(timtest(0), -1);
  EXPECT_NE(std::string(zpn_test.message).find("Time was set to 0.15000s"), std::string::npos);
  EXPECT_EQ(zpn_test.pat_count, 0);
}

TEST_F(ZpnTimerTest, FrontEndAbortEndsWithZero) {
  Card({{"timer_fault", {{"timer", "collect"}, {"kind", "never"}}}});
  Standalone();
  static int polls;
  polls = 0;
  zpn_test.poll_events = [] {
    if (++polls == 2) zpn_test.test_exit = 1;
  };
  EXPECT_EQ(timtest(0), 0);
  EXPECT_EQ(polls, 2);
  EXPECT_EQ(LastStop(), 0);
}

}  // namespace

namespace {

using namespace qv;

class ZpnTestFrame : public zpntest::ZpnFixture {
 protected:
  void SetUp() override {
    ZpnFixture::SetUp();
    zpn_test_reset();
  }
  std::string Ini() {
    const std::string path = dir_ / "zpn.ini";
    std::ofstream(path) << "KVOZ\n[ZPN_BASE]\nsimulation = 0\ntest_eeprom = 0\n[ZPN_MODULE]\n";
    return path;
  }
  qv_test::TempDir dir_{"zpn_test_frame"};
};

TEST_F(ZpnTestFrame, BringUpRunsTheEmbeddedTest) {
  StartBus({fakes::ZpnCardJson("zpn600", "good", 1, 1),
            fakes::ZpnCardJson("zpn600", "bad", 1, 2, {{"stuck_bit", {{"reg", 0x16}, {"bit", 5}, {"level", 1}}}}),
            fakes::ZpnCardJson("zpn830", "c", 1, 3), fakes::ZpnCardJson("zpn930", "d", 1, 4)});
  ZPN_init(Ini().c_str());
  EXPECT_EQ(ZPN_get_init_status(0), 0);
  EXPECT_EQ(ZPN_get_init_status(1), -4);
  EXPECT_EQ(ZPN_get_init_status(2), 0);
  EXPECT_EQ(zpn_test.message[0], '\0');  // embedded runs write no text
  // The shared lists keep their offsets, also after a module whose
  // registers 2 and 4 sit elsewhere (the ZPN-830).
  EXPECT_EQ(Priv(2).reg_tac, 0x24);
  for (const ZpnTestReg* list : {reg600, reg700, reg130, reg800, reg140, reg930, reg150}) {
    EXPECT_EQ(list[0].offset, 2u);
    EXPECT_EQ(list[1].offset, 4u);
  }
  EXPECT_EQ(test_hardware(0, 1, 0), 0);
  EXPECT_EQ(test_hardware(1, 1, 0), ZPN_HARD_TEST);
  EXPECT_EQ(zpn_test.mod_type, 600);
  EXPECT_EQ(test_hardware(1, 0, 0), 0);  // nothing run
}

TEST_F(ZpnTestFrame, PartsAndTheMemoryAccess) {
  StartBus({fakes::ZpnCardJson("zpn150", "a", 1, 1), fakes::ZpnCardJson("zpn600", "b", 1, 2)});
  BringUp(0, 150, 0);
  BringUp(1, 600, 0);
  zpn_set_module_access(0, 150);  // the window, as the bring-up leaves it
  ASSERT_NE(Priv(0).mem_window, nullptr);
  fakes::ZpnCard* a = fakes::FindZpnCard("a");
  a->SetLogging(true);
  EXPECT_EQ(execute_test_part(0, 5), 0);
  EXPECT_EQ(execute_test_part(0, 1), 0);  // embedded: no memory test
  EXPECT_TRUE(a->Log().empty());
  EXPECT_EQ(zpn_test.mem_access, 1);
  EXPECT_EQ(execute_test_part(1, 5), 0);
  EXPECT_EQ(zpn_test.mem_access, 0);  // no window
  struct Row {
    int16_t io_only, dma_capable, mem_access;
  };
  for (const Row& r : {Row{0, 0, 1}, Row{0, 1, 2}, Row{1, 1, 0}}) {
    zpn_test.standalone = 1;
    zpn_test.io_only = r.io_only;
    Priv(0).dma_capable = r.dma_capable;
    EXPECT_EQ(execute_test_part(0, 7), 0);
    EXPECT_EQ(zpn_test.mem_access, r.mem_access);
  }
  // The memory test of a module without data port reads its window, which
  // here (1 MiB) does not cover the 8 MiB memory; the speed test reads 256 KiB.
  EXPECT_EQ(execute_test_part(0, 1), -1);
  EXPECT_STREQ(zpn_test.message, "\n  Error - the memory window does not cover the memory");
  EXPECT_TRUE(zpn_test.string_buf.empty());
  EXPECT_EQ(execute_test_part(0, 3), 0);
  // Part 4 is the block-transfer test: without its buffers it fails.
  EXPECT_EQ(execute_test_part(0, 4), -1);
  zpn_test.standalone = 0;
  EXPECT_EQ(execute_test_part(0, 0), 0);
  EXPECT_EQ(execute_test_part(0, 2), 0);
}

TEST_F(ZpnTestFrame, StandalonePreparationStartsTheDriverAgain) {
  StartBus({fakes::ZpnCardJson("zpn600", "a", 1, 1)});
  std::snprintf(zpn_test.config_path, sizeof zpn_test.config_path, "%s", Ini().c_str());
  EXPECT_EQ(test_hardware(0, 0, 1), 0);
  EXPECT_EQ(zpn_test.standalone, 1);
  EXPECT_EQ(zpn_test.break_on_error, 1);
  EXPECT_EQ(zpn_test.mod_type, 600);
  EXPECT_EQ(zpn_test.m_name_txt, nullptr);
  // No module at that number: the answer of the identity test.
  EXPECT_EQ(test_hardware(3, 0, 1), ZPN_NOT_ACTIVE);
  // A start that fails before any module: its error.
  ZPN_close();
  zpn_state_reset();
  std::snprintf(zpn_test.config_path, sizeof zpn_test.config_path, "%s", (dir_ / "missing.ini").c_str());
  EXPECT_EQ(test_hardware(0, 0, 1), ZPN_OPEN_FILE);
  EXPECT_EQ(g_zpn.zpn_error, ZPN_OPEN_FILE);
  // A full standalone run: register, memory and timer tests.
  std::snprintf(zpn_test.config_path, sizeof zpn_test.config_path, "%s", Ini().c_str());
  EXPECT_EQ(test_hardware(0, 1, 1), 0) << zpn_test.message;
  EXPECT_EQ(zpn_test.no_of_parts, 3);
  EXPECT_EQ(execute_test_part(0, 0), 0);
  EXPECT_EQ(execute_test_part(0, 2), 0);
  EXPECT_EQ(zpn_test.message[0], '\0');
}

}  // namespace

namespace {

using namespace qv;

class ZpnBlockTransfer : public zpntest::ZpnFixture {
 protected:
  void SetUp() override {
    ZpnFixture::SetUp();
    zpn_test_reset();
    StartBus({fakes::ZpnCardJson("yrd330", "a", 1, 1)});
    BringUp(0, 330, 0);
    zpn_set_module_access(0, 330);  // the window, as the bring-up leaves it
    ASSERT_NE(Priv(0).mem_window, nullptr);
  }
  int16_t Run(int action, int access, uint32_t start, uint32_t count) {
    zpn_test.yrd_action = action;
    zpn_test.yrd_access_type = access;
    zpn_test.yrd_start_adr = start;
    zpn_test.yrd_count = count;
    init_yrd_test(0);
    return dma_test(0);
  }
  uint32_t Window(uint32_t byte) const {
    uint32_t v = 0;
    std::memcpy(&v, qv::g_zpn.zpn_priv[0]->mem_window + byte, 4);
    return v;
  }
};

TEST_F(ZpnBlockTransfer, ActionsAndAccessTypes) {
  zpn_test.first_val = 0x01234567;
  zpn_test.second_val = 0x0ABCDEF0;
  const uint32_t start = 0x100000;
  for (int access : {0, 1}) {
    SCOPED_TRACE(access);
    std::memset(Priv(0).mem_window + start, 0, 0x800);
    // Write: the two values alternate in the module memory.
    ASSERT_EQ(Run(1, access, start, 65), 0);
    EXPECT_EQ(Window(start), 0x01234567u);
    EXPECT_EQ(Window(start + 4), 0x0ABCDEF0u);
    EXPECT_EQ(Window(start + 64 * 4), 0x01234567u);  // an odd last item takes the first value
    EXPECT_EQ(Window(start + 65 * 4), 0u);
    // Read: into the read buffer.
    ASSERT_EQ(Run(0, access, start, 65), 0);
    EXPECT_EQ(zpn_test.yrd_rbuffer[1], 0x0ABCDEF0u);
    // Write, read back and compare.
    EXPECT_EQ(Run(2, access, start + 0x400, 64), 0);
    EXPECT_EQ(Window(start + 0x404), 0x0ABCDEF0u);
  }
  // DMA on a card whose bridge aborts the transfer: the kit's text.
  PLX_SetLastErr("%s", "");
  for (int action : {0, 1, 2}) {
    Card("a")->FailDmaAt(1);
    zpn_test.message[0] = '\0';
    EXPECT_EQ(Run(action, 2, start, 16), -1);
    EXPECT_EQ(std::string(zpn_test.message).rfind("\n  DMA Error - ", 0), 0u) << zpn_test.message;
    EXPECT_STREQ(zpn_test.message + std::strlen("\n  DMA Error - "), P9054_ErrorString);
  }
}

TEST_F(ZpnBlockTransfer, RangesOutsideTheMemoryAreRefused) {
  const uint32_t window = 0x8000000;  // the two-TDC window of the card model
  struct Row {
    uint32_t start, count;
  };
  for (const Row& r : {Row{window - 8, 4}, Row{window, 1}, Row{0, window / 4 + 1}, Row{0xFFFFFFF0u, 8}}) {
    SCOPED_TRACE(r.start);
    zpn_test.message[0] = '\0';
    EXPECT_EQ(Run(1, 0, r.start, r.count), -1);
    EXPECT_NE(std::string(zpn_test.message).find("outside the module memory"), std::string::npos);
    EXPECT_LE(zpn_test.yrd_buffer_size, window / 4);
  }
  EXPECT_EQ(Run(1, 0, window - 8, 2), 0);  // the last two words
}

TEST_F(ZpnBlockTransfer, MismatchesCountOnlyInStandaloneMode) {
  zpn_test_reset();
  zpn_state_reset();
  bus_.reset();
  StartBus({fakes::ZpnCardJson("yrd230", "a", 1, 1, {{"memory_flip", {{"offset", 0x100008}, {"mask", 0x10}}}})});
  BringUp(0, 230, 0);
  zpn_set_module_access(0, 230);
  zpn_test.first_val = 0xF0000005;  // the top four bits are outside the 28-bit memory
  zpn_test.second_val = 0x0000000A;
  // Embedded: the flipped word is not counted.
  EXPECT_EQ(Run(2, 1, 0x100000, 8), 0);
  // Standalone: the third item fails; the next call resumes behind it.
  zpn_test.standalone = 1;
  zpn_test.break_on_error = 1;
  EXPECT_EQ(Run(2, 1, 0x100000, 8), -1);
  EXPECT_STREQ(zpn_test.message, "\n  Error - Address 0x100008     Pattern - 0x00000005  Read value - 0x00000015");
  EXPECT_EQ(zpn_test.adr_count, 3);
  EXPECT_EQ(zpn_test.was_err, 1);
  EXPECT_EQ(dma_test(0), 0);  // the rest compares equal, nothing written again
  EXPECT_EQ(zpn_test.adr_count, 0);
  // A front end's abort ends the test with 0.
  zpn_test.poll_events = [] { zpn_test.test_exit = 1; };
  EXPECT_EQ(Run(2, 1, 0x100000, 8), 0);
}

TEST_F(ZpnBlockTransfer, PartTwoOfATwoTdcModule) {
  zpn_test.first_val = 0x01234567;
  zpn_test.yrd_action = 1;
  zpn_test.yrd_start_adr = 0x200000;
  zpn_test.yrd_count = 2;
  init_yrd_test(0);
  EXPECT_EQ(execute_test_part(0, 2), 0);
  EXPECT_EQ(Window(0x200000), 0x01234567u);
}

TEST_F(ZpnBlockTransfer, SimulationAndMissingBuffers) {
  EXPECT_EQ(dma_test(0), -1);  // no buffers yet
  zpn_test.yrd_count = 4;
  init_yrd_test(0);
  qv::g_zpn.zpn_hardware = 330;
  EXPECT_EQ(dma_test(0), 0);
}

}  // namespace
