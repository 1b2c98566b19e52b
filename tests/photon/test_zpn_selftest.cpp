// Hardware self-test: register lists by module kind, the register test on
// good and faulty cards (embedded and resumed standalone runs), memory-block
// and address selection, and the test's random sequence.
#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <regex>
#include <string>

#include "common/plx_dma.h"
#include "photon/driver/zpn_test.h"
#include "platform/kit/kit.h"
#include "support/test_env.h"
#include "tests/photon/zpn_test_util.h"

namespace {

using namespace qv;
using namespace qv::zpnreg;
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
  // The list follows type, memory size code and register layout (later
  // choices win); -1 keeps what the card's layout gives.
  struct Row {
    const char* model;
    int type;
    int mem_size_code, layout;
    const ZpnTestReg* list;
    size_t size;
  };
  const Row rows[] = {
      {"zpn600", 600, -1, -1, reg600, 14}, {"zpn700", 700, -1, -1, reg700, 14},
      {"zpn700", 700, 0, -1, reg600, 14},  {"zpn130", 130, -1, -1, reg130, 13},
      {"zpn130", 130, 1, -1, reg700, 14},  {"zpn131", 131, 0, 0, reg700, 14},
      {"zpn830", 830, -1, -1, reg800, 17}, {"zpn830", 830, 0, -1, reg600, 14},
      {"zpn140", 140, -1, -1, reg140, 15}, {"zpn140", 140, -1, 1, reg150, 15},
      {"zpn150", 150, -1, -1, reg150, 15}, {"zpn150", 150, -1, 0, reg700, 14},
      {"zpn160", 160, -1, -1, reg150, 15}, {"zpn930", 930, -1, -1, reg930, 18},
      {"zpn930", 930, -1, 1, reg930, 18},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(::testing::Message()
                 << r.model << " code " << r.mem_size_code << " layout " << r.layout);
    zpn_state_reset();
    bus_.reset();
    Card(r.model, r.type);
    if (r.mem_size_code >= 0) Priv(0).mem_size_code = static_cast<int16_t>(r.mem_size_code);
    if (r.layout >= 0) Priv(0).new_layout = static_cast<int16_t>(r.layout);
    std::array<bool, 2> moved{};
    const auto list = zpn_test_reg_list(0, &moved);
    ASSERT_EQ(list.size(), r.size);
    for (size_t i = 2; i < r.size; ++i) {
      EXPECT_EQ(list[i].offset, r.list[i].offset) << i;
      EXPECT_EQ(list[i].mask, r.list[i].mask) << i;
    }
    // Entries 0 and 1 take the module's registers 2 and 4.
    EXPECT_EQ(list[0].offset, Priv(0).reg_tac);
    EXPECT_EQ(list[1].offset, Priv(0).reg_in_use);
    EXPECT_EQ(moved[0], Priv(0).reg_tac != 2);
    A()->SetLogging(true);
    EXPECT_EQ(regtest(0), 0);
    A()->SetLogging(false);
    // Every register of the list got all 36 patterns under its mask, in
    // order (the list's entries for one register one after the other).
    for (size_t i = 0; i < r.size; ++i) {
      if (i < 2 && moved[i]) continue;  // outside the module register space
      std::vector<uint32_t> want;
      for (size_t k = 0; k < r.size; ++k)
        if (list[k].offset == list[i].offset)
          for (uint32_t pattern : rpattern) want.push_back(pattern & list[k].mask);
      std::vector<uint32_t> seen;
      for (const auto& a : A()->Log())
        if (a.write && a.offset == list[i].offset) seen.push_back(a.value);
      // Control writes to 0x10 and 0x1C come between; take the pattern ones.
      if (list[i].offset == 0x10 || list[i].offset == 0x1C) {
        std::vector<uint32_t> only;
        size_t k = 0;
        for (uint32_t v : seen)
          if (k < want.size() && v == want[k]) only.push_back(v), ++k;
        seen = only;
      }
      EXPECT_EQ(seen, want) << "offset 0x" << std::hex << list[i].offset;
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
  EXPECT_STREQ(zpn_test.message,
               "\n  Error - reg. address 0x10   Pattern - 0xeffd  Read value - 0x2   ");
  EXPECT_EQ(zpn_test.reg_count, 6);
  EXPECT_EQ(zpn_test.pat_count, 20);
  A()->SetLogging(true);
  EXPECT_EQ(regtest(0), 0);
  A()->SetLogging(false);
  // The resumed run starts with pattern 20 of register 0x10.
  const auto& log = A()->Log();
  auto first = std::find_if(log.begin(), log.end(),
                            [](const auto& a) { return a.write && a.offset == 0x10; });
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
  EXPECT_STREQ(zpn_test.message,
               "\n  Error - reg. address 0x34   Pattern - 0x5555  Read value - 0x5554");
}

TEST_F(ZpnSelfTest, MovedEntryShowsTheBaseAddress) {
  // The ZPN-830 has its registers 2 and 4 at 0x24 and 0x26.
  Card("zpn830", 830, {{"stuck_bit", {{"reg", 0x24}, {"bit", 0}, {"level", 1}}}});
  zpn_test.standalone = 1;
  zpn_test.break_on_error = 1;
  EXPECT_EQ(regtest(0), -1);
  const uint16_t shown = static_cast<uint16_t>(zpndata[0]->base_adr + 0x24);
  char want[200];
  std::snprintf(want, sizeof want,
                "\n  Error - reg. address 0x%-2x   Pattern - 0x%-4x  Read value - 0x%-4x", shown,
                0u, 1u);
  EXPECT_STREQ(zpn_test.message, want);
  EXPECT_EQ(zpn_test.reg_count, 0);
  EXPECT_EQ(zpn_test.pat_count, 1);
  EXPECT_EQ(reg800[0].offset, 2u);
  // The second register of 0x16 on the ZPN-830 is 0x36 (low byte).
  A()->SetStuckBit(0x36, 1, 1);
  zpn_test_reset();
  EXPECT_EQ(regtest(0), -1);
}

TEST_F(ZpnSelfTest, MovedEntryResumesBehindItsPattern) {
  // The ZPN-830's register 0x26 reads the complement after 0x0020 (pattern
  // 6) was written. Entry 1 (register 4, moved to 0x26) shows base + offset;
  // entry 13 of the list is 0x26 itself and shows its offset.
  Card("zpn830", 830, {{"bad_readback", {{"reg", 0x26}, {"value", 0x0020}}}});
  zpn_test.standalone = 1;
  zpn_test.break_on_error = 1;
  EXPECT_EQ(regtest(0), -1);
  char want[200];
  std::snprintf(want, sizeof want,
                "\n  Error - reg. address 0x%-2x   Pattern - 0x%-4x  Read value - 0x%-4x",
                static_cast<uint16_t>(zpndata[0]->base_adr + 0x26), 0x20u, 0xFFDFu);
  EXPECT_STREQ(zpn_test.message, want);
  EXPECT_EQ(zpn_test.reg_count, 1);
  EXPECT_EQ(zpn_test.pat_count, 7);
  A()->SetLogging(true);
  EXPECT_EQ(regtest(0), -1);
  A()->SetLogging(false);
  // The resumed run started with pattern 7 of the same register ...
  const auto& log = A()->Log();
  auto first = std::find_if(log.begin(), log.end(),
                            [](const auto& a) { return a.write && a.offset == 0x26; });
  ASSERT_NE(first, log.end());
  EXPECT_EQ(first->value, rpattern[7]);
  // ... and stopped at the same pattern of entry 13.
  EXPECT_STREQ(zpn_test.message,
               "\n  Error - reg. address 0x26   Pattern - 0x20    Read value - 0xffdf");
  EXPECT_EQ(zpn_test.reg_count, 13);
  EXPECT_EQ(zpn_test.pat_count, 7);
  EXPECT_EQ(regtest(0), 0);
  EXPECT_EQ(zpn_test.reg_count, 0);
  EXPECT_EQ(zpn_test.pat_count, 0);
  EXPECT_EQ(reg800[1].offset, 4u);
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
      // The same types at other resolutions: the older ones ignore it.
      {"zpn600", 600, 6, 0x23, 0x456, 0x456, 0, 0x23, 0},
      {"zpn700", 700, 10, 0x1F, 0xFFF, 0xFFF, 0, 0x1F, 0},
      {"zpn130", 130, 12, 0x11, 0x3FF, 0x3FF, 0, 0x11, 0},
      {"zpn140", 140, 12, 0x21, 0x12, 0x12, 0x2000, 0x0004, 0},
      {"zpn150", 150, 8, 0x35, 0x7, 0x7, 0x6A00, 0, 0},
      {"zpn160", 160, 10, 0x3, 0x155, 0x155, 0x1800, 0, 0},
      {"zpn930", 930, 12, 0x12, 0x9, 0x9, 0x2000, 0x0001, 0},
      {"zpn830", 830, 12, 0x4321, 0x3FF, 0xA3FF, 0, 0x1000, 0x0432},
      {"zpn830", 830, 8, 0x4321, 0xAB, 0xAAB0, 0, 0x2100, 0x0043},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(::testing::Message() << r.model << " ADC " << r.adc);
    zpn_state_reset();
    bus_.reset();
    Card(r.model, r.type);
    zpndata[0]->adc_resolution = static_cast<int16_t>(r.adc);
    A()->SetReg(kBlockOffset, 0xA000);
    set_memory_block(0, r.block);
    set_memory_address(0, r.address);
    EXPECT_EQ(A()->Reg(kBlockOffset), r.r12);
    EXPECT_EQ(A()->Reg(kMemAddress), r.r14);
    EXPECT_EQ(A()->Reg(kPageAddress), r.r16);
    EXPECT_EQ(A()->Reg(kAddressHigh), r.r36);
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
using namespace qv::zpnreg;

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
  // The stop register was written 0 after the last write of the start
  // register (the module is left stopped).
  bool StopWrittenLast() {
    const _CountingPrivData& p = Priv(0);
    bool stopped = false;
    for (const auto& a : fakes::FindZpnCard("a")->Log()) {
      if (!a.write) continue;
      if (a.offset == p.start_reg) stopped = false;
      if (a.offset == p.stop_reg) stopped = (a.value & 0xFF) == 0;
    }
    return stopped;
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
  EXPECT_NE(m.find("s  Time was set to 0.03000s\n        Initial state 0x7a98  Actual state 0x7a98 "
                   " Read status - 0x20  "),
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
  EXPECT_NE(m.find("s  Time was set to 0.00075s\n        Initial state 0x3a98    Actual state "
                   "0x3a98  Read status - 0x20  "),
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

TEST_F(ZpnTimerTest, TextOfEachTimerFault) {
  // Texts exact but for the measured time, which must lie on the right side
  // of its limit; the result and the resume position of each.
  struct Row {
    const char* timer;
    const char* kind;
    const char* text;  // the measured time as (\d\.\d{5})
    double set;
    bool early;  // expired too early (else: not expired in time)
    int16_t pat_count, tim_count;
  };
  const Row rows[] = {
      {"repeat", "early",
       "\nError- Repeat Timer expired after (\\d\\.\\d{5})s  Time was set to 0.03000s\n        "
       "Initial state "
       "0x7a98  Actual state 0x7a98  Read status - 0x20  ",
       0.03, true, 1, 1},
      {"collect", "early",
       "\nError- Collect Timer expired after (\\d\\.\\d{5})s  Time was set to 0.03000s\n        "
       "Initial state "
       "0x7a98    Actual state 0x7a98  Read status - 0x8   ",
       0.03, true, 1, 2},
      {"repeat", "never",
       "\nError- Repeat Timer not expired after (\\d\\.\\d{5})s  Time was set to 0.00075s\n        "
       "Initial state "
       "0x3a98    Actual state 0x3a98  Read status - 0x8   ",
       0.00075, false, 0, 3},
      {"repeat", "late",
       "\nError- Repeat Timer not expired after (\\d\\.\\d{5})s  Time was set to 0.00075s\n        "
       "Initial state "
       "0x3a98    Actual state 0x3a98  Read status - 0x8   ",
       0.00075, false, 0, 3},
      {"collect", "never",
       "\nError- Collect Timer not expired after (\\d\\.\\d{5})s  Time was set to 0.00075s\n       "
       " Initial state "
       "0x3a98    Actual state 0x3a98  Read status - 0x20  ",
       0.00075, false, 1, 0},
      {"collect", "late",
       "\nError- Collect Timer not expired after (\\d\\.\\d{5})s  Time was set to 0.00075s\n       "
       " Initial state "
       "0x3a98    Actual state 0x3a98  Read status - 0x20  ",
       0.00075, false, 1, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(::testing::Message() << r.timer << " " << r.kind);
    zpn_state_reset();
    bus_.reset();
    zpn_test_reset();
    Card({{"timer_fault", {{"timer", r.timer}, {"kind", r.kind}}}});
    Standalone();
    EXPECT_EQ(timtest(0), -1);
    std::smatch match;
    const std::string m = zpn_test.message;
    ASSERT_TRUE(std::regex_match(m, match, std::regex(r.text))) << m;
    const double e = std::stod(match[1].str());
    if (r.early)
      EXPECT_LT(e, r.set - 0.0051);
    else
      EXPECT_GT(e, r.set + 0.0021 - 0.000005);
    EXPECT_EQ(zpn_test.pat_count, r.pat_count);
    EXPECT_EQ(zpn_test.tim_count, r.tim_count);
    EXPECT_TRUE(StopWrittenLast());
    // Embedded: the same fault ends the test at once, without a text.
    zpn_test_reset();
    EXPECT_EQ(timtest(0), -1);
    EXPECT_STREQ(zpn_test.message, "");
    EXPECT_TRUE(StopWrittenLast());
  }
}

TEST_F(ZpnTimerTest, StopRegisterWrittenOnEveryExit) {
  // An abort at each of the front end's polls of the first value (after the
  // start sequence, after the loop) and of the second one; a pass; a failure.
  for (int at : {1, 2, 3, 4}) {
    SCOPED_TRACE(at);
    zpn_state_reset();
    bus_.reset();
    zpn_test_reset();
    Card();
    Standalone();
    static int polls, abort_at;
    polls = 0;
    abort_at = at;
    zpn_test.poll_events = [] {
      if (++polls == abort_at) zpn_test.test_exit = 1;
    };
    EXPECT_EQ(timtest(0), 0);
    EXPECT_EQ(polls, at);
    EXPECT_TRUE(StopWrittenLast());
  }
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
using namespace qv::zpnreg;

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

// The shared register lists keep their first two offsets.
void ExpectListsUnchanged() {
  for (const ZpnTestReg* list : {reg600, reg700, reg130, reg800, reg140, reg930, reg150}) {
    EXPECT_EQ(list[0].offset, 2u);
    EXPECT_EQ(list[1].offset, 4u);
  }
}

TEST_F(ZpnTestFrame, BringUpRunsTheEmbeddedTest) {
  // A good card, then one with a register bit that does not follow: the
  // start answers with the last module's result.
  StartBus({fakes::ZpnCardJson("zpn600", "good", 1, 1),
            fakes::ZpnCardJson("zpn600", "bad", 1, 2,
                               {{"stuck_bit", {{"reg", 0x16}, {"bit", 5}, {"level", 1}}}})});
  EXPECT_EQ(ZPN_init(Ini().c_str()), ZPN_HARD_TEST);
  EXPECT_EQ(g_zpn.zpn_error, ZPN_HARD_TEST);
  EXPECT_EQ(ZPN_get_init_status(0), 0);
  EXPECT_EQ(ZPN_get_init_status(1), -4);
  // Both modules are taken; the failing one is marked, not dropped.
  EXPECT_EQ(g_zpn.used_zpn[1], 1);
  EXPECT_EQ(g_zpn.active_mod_count, 2);
  EXPECT_EQ(zpn_test.message[0], '\0');  // embedded runs write no text
  ExpectListsUnchanged();
  EXPECT_EQ(test_hardware(0, 1, 0), 0);
  EXPECT_EQ(test_hardware(1, 1, 0), ZPN_HARD_TEST);
  EXPECT_EQ(zpn_test.mod_type, 600);
  EXPECT_EQ(test_hardware(1, 0, 0), 0);  // nothing run

  // The mode switch brings the modules up again the same way: simulated
  // modules come up, and back in hardware the faulty card fails again while
  // both stay counted.
  const std::array<int32_t, kZpnMaxModules> both = [] {
    std::array<int32_t, kZpnMaxModules> a{};
    a[0] = a[1] = 1;
    return a;
  }();
  EXPECT_EQ(ZPN_set_mode(600, 0, both.data()), 600);
  EXPECT_EQ(ZPN_get_init_status(1), 0);
  EXPECT_EQ(ZPN_set_mode(0, 0, both.data()), ZPN_HARD_TEST);
  EXPECT_EQ(ZPN_get_init_status(0), 0);
  EXPECT_EQ(ZPN_get_init_status(1), -4);
  EXPECT_EQ(g_zpn.active_mod_count, 2);
  EXPECT_EQ(ZPN_get_mode(), 0);
}

TEST_F(ZpnTestFrame, BringUpOfModulesWithMovedRegisters) {
  // The ZPN-830 has its registers 2 and 4 at 0x24 and 0x26: the test's copy
  // of the list moves, the shared list does not, on the passing and on the
  // failing path.
  StartBus({fakes::ZpnCardJson("zpn830", "c", 1, 1), fakes::ZpnCardJson("zpn150", "e", 1, 2),
            fakes::ZpnCardJson("zpn830", "f", 1, 3,
                               {{"stuck_bit", {{"reg", 0x26}, {"bit", 9}, {"level", 0}}}})});
  ZPN_init(Ini().c_str());
  for (int m = 0; m < 3; ++m) {
    SCOPED_TRACE(m);
    const _CountingModInfo& info = g_zpn.zpn_mod[m];
    if (info.module_type == 830) {
      EXPECT_EQ(Priv(m).reg_tac, 0x24);
      EXPECT_EQ(Priv(m).reg_in_use, 0x26);
    }
    EXPECT_EQ(ZPN_get_init_status(m), info.slot_number == 3 ? -4 : 0) << info.module_type;
  }
  ExpectListsUnchanged();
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

TEST_F(ZpnTestFrame, MemoryAccessByModeAndCapability) {
  // Module 0 has its memory window mapped, module 1 not.
  StartBus({fakes::ZpnCardJson("zpn150", "a", 1, 1), fakes::ZpnCardJson("zpn600", "b", 1, 2)});
  BringUp(0, 150, 0);
  BringUp(1, 600, 0);
  zpn_set_module_access(0, 150);
  ASSERT_NE(Priv(0).mem_window, nullptr);
  ASSERT_EQ(Priv(1).mem_window, nullptr);
  struct Row {
    int16_t standalone, io_only;
    int m;
    int16_t dma_capable, mem_access;
  };
  const Row rows[] = {
      {0, 0, 0, 0, 1}, {0, 0, 0, 1, 1},
      {0, 1, 0, 1, 1},  // embedded: the window when there is one
      {0, 0, 1, 1, 0},  // no window
      {1, 0, 0, 0, 1}, {1, 0, 0, 1, 2},
      {1, 1, 0, 1, 0},  // standalone: io_only, then DMA over the window
      {1, 0, 1, 1, 0}, {1, 1, 1, 0, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(::testing::Message() << "standalone " << r.standalone << " io_only " << r.io_only
                                      << " module " << r.m << " dma " << r.dma_capable);
    zpn_test.standalone = r.standalone;
    zpn_test.io_only = r.io_only;
    zpn_test.mem_access = -1;
    Priv(r.m).dma_capable = r.dma_capable;
    EXPECT_EQ(execute_test_part(static_cast<int16_t>(r.m), 9), 0);
    EXPECT_EQ(zpn_test.mem_access, r.mem_access);
  }
}

TEST_F(ZpnTestFrame, EmbeddedRunLeavesTheMemoryAlone) {
  // Test part 1 (the memory test) runs only for a front end; test part 5 is none.
  StartBus({fakes::ZpnCardJson("zpn150", "a", 1, 1), fakes::ZpnCardJson("zpn600", "b", 1, 2)});
  BringUp(0, 150, 0);
  BringUp(1, 600, 0);
  zpn_set_module_access(0, 150);
  for (int m : {0, 1}) {
    SCOPED_TRACE(m);
    fakes::ZpnCard* card = fakes::FindZpnCard(m == 0 ? "a" : "b");
    for (uint64_t w = 0; w < card->MemWords(); w += 0x1001) card->SetMemWord(w, 0x1234);
    const uint64_t sum = card->MemSum();
    ASSERT_NE(sum, 0u);
    const int dmas = card->DmaCount();
    const int fills = card->Fills();
    card->SetLogging(true);
    EXPECT_EQ(execute_test_part(static_cast<int16_t>(m), 1), 0);
    EXPECT_EQ(execute_test_part(static_cast<int16_t>(m), 5), 0);
    card->SetLogging(false);
    EXPECT_TRUE(card->Log().empty());
    EXPECT_EQ(card->MemSum(), sum);
    EXPECT_EQ(card->DmaCount(), dmas);
    EXPECT_EQ(card->Fills(), fills);
  }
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
  std::snprintf(zpn_test.config_path, sizeof zpn_test.config_path, "%s",
                (dir_ / "missing.ini").c_str());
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
using namespace qv::zpnreg;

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
  void SetWindow(uint32_t byte, uint32_t v) {
    std::memcpy(qv::g_zpn.zpn_priv[0]->mem_window + byte, &v, 4);
  }
};

TEST_F(ZpnBlockTransfer, ActionsAndAccessTypes) {
  // Every way of writing, read back every way, in both halves' memory: the
  // two values alternate (an odd last item takes the first), the item behind
  // the range stays, and the read buffer gets exactly what the module holds.
  zpn_test.first_val = 0x01234567;
  zpn_test.second_val = 0x0ABCDEF0;
  const uint32_t n = 65;
  for (uint32_t start : {0x100000u, 0x4000100u}) {
    for (int written : {0, 1, 2}) {
      for (int read : {0, 1, 2}) {
        SCOPED_TRACE(::testing::Message() << "start 0x" << std::hex << start << " write " << written
                                          << " read " << read);
        std::memset(Priv(0).mem_window + start, 0, (n + 1) * 4);
        SetWindow(start + n * 4, 0x5A5A5A5A);
        ASSERT_EQ(Run(1, written, start, n), 0) << zpn_test.message;
        EXPECT_EQ(Window(start), 0x01234567u);
        EXPECT_EQ(Window(start + 4), 0x0ABCDEF0u);
        EXPECT_EQ(Window(start + 64 * 4), 0x01234567u);
        EXPECT_EQ(Window(start + n * 4), 0x5A5A5A5Au);
        SetWindow(start + 8, 0x00C0FFEE);  // the read shows what the module holds now
        ASSERT_EQ(Run(0, read, start, n), 0) << zpn_test.message;
        for (uint32_t i = 0; i < n; ++i)
          ASSERT_EQ(zpn_test.yrd_rbuffer[i],
                    i == 2 ? 0x00C0FFEEu : (i % 2 ? 0x0ABCDEF0u : 0x01234567u))
              << i;
        EXPECT_EQ(zpn_test.yrd_rbuffer[n], 0u);
      }
      // Write, read back and compare, the same way both times.
      std::memset(Priv(0).mem_window + start + 0x400, 0, 64 * 4);
      EXPECT_EQ(Run(2, written, start + 0x400, 64), 0) << zpn_test.message;
      EXPECT_EQ(Window(start + 0x404), 0x0ABCDEF0u);
      EXPECT_EQ(zpn_test.yrd_rbuffer[63], 0x0ABCDEF0u);
      EXPECT_EQ(zpn_test.adr_count, 0);
    }
  }
  // DMA that the bridge aborts, on the write or on the read: the kit's text.
  struct Fail {
    int action, at;
  };
  for (const Fail& f : {Fail{0, 1}, Fail{1, 1}, Fail{2, 1}, Fail{2, 2}}) {
    SCOPED_TRACE(::testing::Message() << "action " << f.action << " DMA " << f.at);
    PLX_SetLastErr("%s", "");
    Card("a")->FailDmaAt(f.at);
    zpn_test.message[0] = '\0';
    EXPECT_EQ(Run(f.action, 2, 0x100000, 16), -1);
    EXPECT_EQ(std::string(zpn_test.message).rfind("\n  DMA Error - ", 0), 0u) << zpn_test.message;
    EXPECT_NE(P9054_ErrorString[0], '\0');
    EXPECT_STREQ(zpn_test.message + std::strlen("\n  DMA Error - "), P9054_ErrorString);
  }
  Card("a")->FailDmaAt(0);
}

TEST_F(ZpnBlockTransfer, DmaReachesTheWindowThroughEitherLocalSpace) {
  // With local space 1 based elsewhere, a local address there reaches the
  // window as well; a card that decodes no local space 1 aborts it.
  const uint32_t start = 0x200000;
  zpn_test.first_val = 0x0BADF00D;
  zpn_test.second_val = 0x0000BEEF;
  Run(0, 2, start, 4);  // buffers
  uint32_t buf[4] = {1, 2, 3, 4};
  WDC_DEVICE_HANDLE h = g_zpn.zpn_hPlx54[0];
  ASSERT_EQ(WDC_WriteAddr32(h, 0, plx::k9054Las1Ba, 0x10000001u), kWdSuccess);
  EXPECT_EQ(P9054_DMAReadWriteLargeBlock(h, 1, start, buf, sizeof buf, 0, 4, 0), 1)
      << PLX_GetLastErr();
  EXPECT_EQ(Window(start + 12), 4u);
  EXPECT_EQ(P9054_DMAReadWriteLargeBlock(h, 0, start, buf, sizeof buf, 1, 4, 0), 1);
  zpn_state_reset();
  bus_.reset();
  StartBus({fakes::ZpnCardJson("yrd590", "a", 1, 1, {{"local1", "none"}})});
  BringUp(0, 590, 0);
  h = g_zpn.zpn_hPlx54[0];
  ASSERT_EQ(WDC_WriteAddr32(h, 0, plx::k9054Las1Ba, 0x10000001u), kWdSuccess);
  EXPECT_EQ(P9054_DMAReadWriteLargeBlock(h, 1, start, buf, sizeof buf, 0, 4, 0), 0);
  EXPECT_EQ(P9054_DMAReadWriteLargeBlock(h, 0, start, buf, sizeof buf, 0, 4, 0), 1);
}

TEST_F(ZpnBlockTransfer, RangesOutsideTheMemoryAreRefused) {
  const uint32_t window = 0x8000000;  // the two-TDC window of the card model
  struct Row {
    uint32_t start, count;
  };
  SetWindow(window - 4, 0x77777777);
  for (int access : {0, 1, 2}) {
    for (const Row& r : {Row{window - 8, 4}, Row{window, 1}, Row{0, window / 4 + 1},
                         Row{0xFFFFFFF0u, 8}, Row{0x10, 0xFFFFFFFFu}}) {
      for (int action : {0, 1, 2}) {
        SCOPED_TRACE(::testing::Message()
                     << "access " << access << " action " << action << " start 0x" << std::hex
                     << r.start << " count 0x" << r.count);
        zpn_test.message[0] = '\0';
        const int dmas = Card("a")->DmaCount();
        EXPECT_EQ(Run(action, access, r.start, r.count), -1);
        EXPECT_NE(std::string(zpn_test.message).find("outside the module memory"),
                  std::string::npos)
            << zpn_test.message;
        EXPECT_EQ(Card("a")->DmaCount(), dmas);
        EXPECT_LE(zpn_test.yrd_buffer_size, window / 4);
      }
    }
    EXPECT_EQ(Window(window - 4), 0x77777777u);  // nothing was written
  }
  for (int access : {0, 1, 2})
    EXPECT_EQ(Run(1, access, window - 8, 2), 0) << access;  // the last two words
}

TEST_F(ZpnBlockTransfer, MismatchesCountOnlyInStandaloneMode) {
  zpn_test_reset();
  zpn_state_reset();
  bus_.reset();
  StartBus({fakes::ZpnCardJson("yrd230", "a", 1, 1,
                               {{"memory_flip", {{"offset", 0x100008}, {"mask", 0x10}}}})});
  BringUp(0, 230, 0);
  zpn_set_module_access(0, 230);
  zpn_test.first_val = 0xF0000005;  // the top four bits are outside the 28-bit memory
  zpn_test.second_val = 0x0000000A;
  // The flipped bit is seen by bus reads: kernel strings and DMA.
  for (int access : {1, 2}) {
    SCOPED_TRACE(access);
    zpn_test.standalone = 0;
    zpn_test.break_on_error = 0;
    zpn_test.poll_events = nullptr;
    zpn_test.test_exit = 0;
    // Embedded: the flipped word is not counted.
    EXPECT_EQ(Run(2, access, 0x100000, 8), 0);
    EXPECT_EQ(zpn_test.yrd_rbuffer[2], 0xF0000015u);
    // Standalone without stopping at a mismatch: nothing is reported.
    zpn_test.standalone = 1;
    zpn_test.message[0] = '\0';
    EXPECT_EQ(Run(2, access, 0x100000, 8), 0);
    EXPECT_STREQ(zpn_test.message, "");
    // Standalone: the third item fails; the next call resumes behind it.
    zpn_test.break_on_error = 1;
    const int dmas = Card("a")->DmaCount();
    EXPECT_EQ(Run(2, access, 0x100000, 8), -1);
    EXPECT_STREQ(zpn_test.message,
                 "\n  Error - Address 0x100008     Pattern - 0x00000005  Read value - 0x00000015");
    EXPECT_EQ(zpn_test.adr_count, 3);
    EXPECT_EQ(zpn_test.was_err, 1);
    EXPECT_EQ(Card("a")->DmaCount() - dmas, access == 2 ? 2 : 0);
    EXPECT_EQ(dma_test(0), 0);  // the rest compares equal, nothing moved again
    EXPECT_EQ(Card("a")->DmaCount() - dmas, access == 2 ? 2 : 0);
    EXPECT_EQ(zpn_test.adr_count, 0);
    EXPECT_EQ(zpn_test.was_err, 0);
    // A front end's abort ends the test with 0.
    zpn_test.poll_events = [] { zpn_test.test_exit = 1; };
    EXPECT_EQ(Run(2, access, 0x100000, 8), 0);
  }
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
