// Parameter writer, memory and rates on fake cards: what reaches the DACs
// and registers, in which order, and what is left alone.
#include "tests/photon/zpn_test_util.h"

namespace {

using namespace qv;
using namespace qv::zpnreg;
using qv::fakes::ZpnCardJson;
using qv::fakes::ZpnCardJsonBridgeEeprom;

// Drives the parameter writer, the memory set-up and the rate readers against a fake card, then
// compares the card's registers, DAC list and write log with expected values. Hw has to run first
// in a test: it starts the bus, does the bring-up, loads limits and default parameters and sets
// card_. After that Set sends one parameter, D and Priv show what the driver stored, and Writes
// picks logged register writes. The driver state is global, so a test that needs a second card
// calls zpn_state_reset and drops bus_ before it calls Hw again.
class ZpnWriterHw : public zpntest::ZpnFixture {
 protected:
  // A module on a fake card, as the bring-up leaves it.
  void Hw(int type, const std::string& model,
          const nlohmann::json& options = nlohmann::json::object()) {
    // Names that begin with yrd and the five listed models get a card description with a bridge
    // EEPROM, the others the plain one. A new bridge model has to be added here by hand.
    const bool bridge = model.rfind("yrd", 0) == 0 || model == "zpn150" || model == "zpn160" ||
                        model == "zpn131" || model == "zpn830" || model == "zpn930";
    StartBus({bridge ? ZpnCardJsonBridgeEeprom(model, "c", 1, 1, {}, options)
                     : ZpnCardJson(model, "c", 1, 1, options)});
    g_zpn.zpn_mod[0].module_type = static_cast<int16_t>(type);
    BringUp(0, type);
    _CountingPrivData& p = Priv(0);
    // Code 0 selects a fixed size by type, 0x20000 below 600 and 0x40000 from there on. Another
    // code counts blocks of 0x400000, so code 2 gives 0x800000.
    p.mem_size =
        p.mem_size_code == 0 ? (type < 600 ? 0x20000 : 0x40000) : p.mem_size_code * 0x400000;
    if (p.range_kind == 0) {
      p.par_limits[0] = 10, p.par_limits[1] = 5, p.par_limits[2] = 80;
    } else {
      p.par_limits[0] = 96, p.par_limits[1] = p.two_tdc_type ? -510.0f : -500.0f,
      p.par_limits[2] = 0;
    }
    p.par_limits[3] = 1e-7f;
    for (float& f : p.adjust_factors) f = 1.0f;
    p.timer_factor = 1.0f;
    CountingData& d = *g_zpn.zpndata[0];
    // A fresh record keeps values left by the bring-up out of the checks.
    d = CountingData{};
    d.cfd_limit_high = 80;
    d.tac_limit_high = 80;
    d.repeat_time = 10;
    d.collect_time = 0.01f;
    d.adc_resolution = 10;
    card_ = Card("c");
    ASSERT_NE(card_, nullptr);
    // Drops the DAC writes recorded so far, so that Dacs() holds what the test itself causes.
    card_->ClearDacs();
  }
  int16_t Set(int id, float v) { return apply_parameter_id(0, static_cast<int16_t>(id), v); }
  CountingData& D() { return *g_zpn.zpndata[0]; }
  // Values written at one register offset, in log order, with reads passed over. Tests call
  // SetLogging(true) before the step whose writes they want to see.
  std::vector<uint16_t> Writes(uint32_t offset) {
    std::vector<uint16_t> out;
    for (const auto& a : card_->Log())
      if (a.write && a.offset == offset) out.push_back(static_cast<uint16_t>(a.value));
    return out;
  }
  qv::fakes::ZpnCard* card_ = nullptr;
};

TEST_F(ZpnWriterHw, DacCodesReachTheCard) {
  struct Row {
    int type;
    const char* model;
    int id;
    float value;
    uint32_t dac, code;
  };
  // The codes follow the limits set in Hw: 20 is a quarter of 80 and 64 a quarter of 256, 40 is
  // half and gives 128. Against the lower limit of -510, -100 gives 100 / 510 * 255 = 50.
  const Row rows[] = {
      {600, "zpn600", 0, 20.0f, 2, 64},     // CFD_LIMIT_LOW, old DAC set
      {600, "zpn600", 1, 40.0f, 12, 128},   // CFD_LIMIT_HIGH
      {600, "zpn600", 3, 7.0f, 14, 182},    // CFD_HOLDOFF
      {600, "zpn600", 6, 4.0f, 1, 255},     // SYNC_HOLDOFF
      {330, "yrd330", 7, -20.0f, 12, 154},  // SYNC_THRESHOLD: code -26, -(-26) + 128
      {330, "yrd330", 0, -100.0f, 10, 50},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(::testing::Message() << r.type << " id " << r.id);
    zpn_state_reset();
    bus_.reset();
    Hw(r.type, r.model);
    ASSERT_EQ(Set(r.id, r.value), 0);
    ASSERT_FALSE(card_->Dacs().empty());
    // The last DAC write is the one compared, so a parameter may write other DACs before it.
    EXPECT_EQ(card_->Dacs().back().address, r.dac);
    EXPECT_EQ(card_->Dacs().back().value, r.code);
  }
}

TEST_F(ZpnWriterHw, AdcZoomLeavesTheCountIncrement) {
  Hw(150, "zpn150");
  ASSERT_EQ(Set(21, 0x5A), 0);
  // Zoom 20 is 0x14 and is split over two registers: the low four bits, 4, go to bits 4-7 of
  // kInUse, and bit 4 goes to bit 10 of kFill. The high byte of kInUse already holds the count
  // increment 0x5A and must survive.
  ASSERT_EQ(Set(43, 20), 0);
  EXPECT_EQ(card_->Reg(kInUse) >> 8, 0x5A);
  EXPECT_EQ((card_->Reg(kInUse) >> 4) & 0xF, 4);
  EXPECT_TRUE(card_->Reg(kFill) & 0x400);  // bit 4 of the zoom
}

TEST_F(ZpnWriterHw, DeadTimeAndBankBits) {
  Hw(130, "zpn130");
  // Bits 12-15 start as ones because the write has to clear them; the mask 0xF040 below checks
  // them together with bit 6. Bit 6 is inverted: set means compensation off.
  card_->SetReg(kTimerCtl, 0xF000);
  ASSERT_EQ(Set(23, 0), 0);
  EXPECT_EQ(card_->Reg(kTimerCtl) & 0xF040, 0x40);
  ASSERT_EQ(Set(23, 1), 0);
  EXPECT_EQ(card_->Reg(kTimerCtl) & 0x40, 0);
  ASSERT_EQ(Set(22, 1), 0);
  EXPECT_TRUE(card_->Reg(kFill) & 0x8000);
  EXPECT_EQ(D().mem_bank, 1);
}

TEST_F(ZpnWriterHw, DeadTimeCompensationRoundTripThroughAFifoMode) {
  // A FIFO mode switches the compensation off on the module and a memory
  // mode afterwards switches it on again.
  Hw(150, "zpn150");
  // Bits 0 and 1 are set beforehand to show that the mode changes rewrite bit 6 without losing its
  // neighbours.
  card_->SetReg(kTimerCtl, 0x0003);
  ASSERT_EQ(Set(23, 1), 0);
  EXPECT_EQ(card_->Reg(kTimerCtl) & 0x40, 0);
  ASSERT_EQ(Set(27, 1), 0);
  ASSERT_EQ(D().mode, 1);
  // The stored value reads 0 during the FIFO mode, so the earlier 1 must be kept elsewhere for the
  // return to mode 0 to restore it.
  EXPECT_EQ(D().dead_time_comp, 0);
  EXPECT_EQ(card_->Reg(kTimerCtl) & 0x40, 0x40);
  ASSERT_EQ(Set(27, 0), 0);
  EXPECT_EQ(D().dead_time_comp, 1);
  EXPECT_EQ(card_->Reg(kTimerCtl) & 0x40, 0);
  EXPECT_EQ(card_->Reg(kTimerCtl) & 0x3, 0x3);  // the low bits stay
  // Compensation off before the FIFO mode: off after it too.
  ASSERT_EQ(Set(23, 0), 0);
  Set(27, 1);
  Set(27, 0);
  EXPECT_EQ(D().dead_time_comp, 0);
  EXPECT_EQ(card_->Reg(kTimerCtl) & 0x40, 0x40);
}

TEST_F(ZpnWriterHw, MacroTimeClockCodesReachTheCard) {
  struct Row {
    int type;
    const char* model;
    int variant;  // -1: as the module's set-up leaves it
    float value;
    int stored;
    uint16_t reg6_bits;  // register 6 bits 6-7
    int reg56_bit8;      // -1: register 56 not written
  };
  const Row rows[] = {
      {130, "zpn130", -1, 4, 4, 0xC0, -1},  // K 0: up to 4
      {130, "zpn130", -1, 1, 2, 0x40, -1},
      {130, "zpn130", 2, 1, 1, 0x80, -1},   // K other
      {830, "zpn830", -1, 3, 2, 0x40, -1},  // the 830 takes 0..1
      {150, "zpn150", -1, 4, 2, 0x80, -1},  // new layout: 0..2
      {160, "zpn160", -1, 3, 3, 0x40, 1},   // gated family: code 5
      {160, "zpn160", -1, 4, 4, 0x80, 1},   // code 6
      {160, "zpn160", -1, 1, 2, 0x40, 0},
      {160, "zpn160", 2, 2, 2, 0x40, 1},  // K other, gated: code 5
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(::testing::Message() << r.type << " K " << r.variant << " value " << r.value);
    zpn_state_reset();
    bus_.reset();
    Hw(r.type, r.model);
    // Overrides the variant found by the bring-up; it has to come after Hw, which would set it
    // anew.
    if (r.variant >= 0) Priv(0).adjust_variant = r.variant;
    // With all bits set beforehand, the expected 0xF83F shows that the write clears bits 6-10,
    // puts the code in bits 6-7 and leaves the rest alone.
    card_->SetReg(kSerial, 0xFFFF);
    // Bit 8 starts opposite to the expected value, so the check cannot pass without a write.
    card_->SetReg(kMacroClk, static_cast<uint16_t>(r.reg56_bit8 == 0 ? 0x0100 : 0));
    card_->SetLogging(true);
    ASSERT_EQ(Set(41, r.value), 0);
    EXPECT_EQ(D().macro_time_clk, r.stored);
    EXPECT_EQ(card_->Reg(kSerial), static_cast<uint16_t>(0xF83F | r.reg6_bits));
    // The gated family keeps the third bit of the code in register 56. Code 5 is binary 101: 01
    // gives 0x40 in register 6 and the leading 1 sets bit 8. Code 6 is 110 and gives 0x80 with the
    // same bit 8.
    if (r.reg56_bit8 < 0)
      EXPECT_TRUE(Writes(56).empty());
    else
      EXPECT_EQ((card_->Reg(kMacroClk) >> 8) & 1, r.reg56_bit8);
  }
  // Modules without the clock choice: 0 stored, no register written.
  for (const char* model : {"zpn600", "zpn180"}) {
    zpn_state_reset();
    bus_.reset();
    Hw(std::string(model) == "zpn600" ? 600 : 180, model);
    card_->SetLogging(true);
    ASSERT_EQ(Set(41, 2), 0);
    EXPECT_EQ(D().macro_time_clk, 0);
    EXPECT_TRUE(Writes(6).empty());
  }
}

TEST_F(ZpnWriterHw, ModeResizesTheTransferBufferAndSetsTheBridgeBit) {
  Hw(150, "zpn150");
  // Hw does not size the transfer buffer, so the test gives it the normal size before a mode
  // change can grow it.
  g_zpn.string_transfer_buf[0].resize(kZpnTransferBytes);
  ASSERT_EQ(Set(27, 5), 0);
  EXPECT_EQ(Priv(0).fifo_type, 9);
  EXPECT_EQ(g_zpn.string_transfer_buf[0].size(), 0xC00000u);
  uint32_t f8 = 0;
  WDC_ReadAddr32(g_zpn.zpn_hPlx54[0], 0, 0xF8, &f8);
  EXPECT_TRUE(f8 & 2);
  ASSERT_EQ(Set(27, 0), 0);
  EXPECT_EQ(g_zpn.string_transfer_buf[0].size(), kZpnTransferBytes);
  WDC_ReadAddr32(g_zpn.zpn_hPlx54[0], 0, 0xF8, &f8);
  EXPECT_FALSE(f8 & 2);
  // A failed resize keeps the old buffer and its size.
  g_zpn.fail_next_buffer_alloc = true;
  // Cleared so that the error found afterwards comes from this call. Set itself still returns 0
  // and the mode is stored; the failed allocation shows in zpn_error alone.
  g_zpn.zpn_error = 0;
  EXPECT_EQ(Set(27, 1), 0);
  EXPECT_EQ(g_zpn.zpn_error, ZPN_MEM_ALLOC);
  EXPECT_EQ(g_zpn.string_transfer_buf[0].size(), kZpnTransferBytes);
  EXPECT_EQ(D().mode, 1);
}

TEST_F(ZpnWriterHw, TriggerMaskedByModuleKind) {
  Hw(140, "zpn140");
  // This module keeps bits 1, 12 and 13 of 0x3312 and drops bits 4, 8 and 9, which leaves 0x3002.
  ASSERT_EQ(Set(38, 0x3312), 0);
  EXPECT_EQ(D().trigger, 0x3002);
}

TEST_F(ZpnWriterHw, TwoTdcChannelEnableReachesTheHardwareOnce) {
  Hw(330, "yrd330");
  ASSERT_EQ(Set(53, 0x3), 0);
  const uint32_t after = INPDW_AREG(0, 0, kAInputs);
  // The enable mask goes out inverted, with its bits 8 and 9 at register bits 4 and 5. For 0x3
  // both are clear, so they appear as 0x30 and the whole field reads 0xFF0.
  EXPECT_EQ(after & 0xFF0, 0xFC0u | ((~0x3u & 0x300) >> 4));
  // A marker that a second write would destroy: setting the same mask again must not touch the
  // register.
  OUTDW_AREG(0, 0, kAInputs, 0x12345000);
  ASSERT_EQ(Set(53, 0x3), 0);
  EXPECT_EQ(INPDW_AREG(0, 0, kAInputs), 0x12345000u);
  // While measuring: refused, nothing written.
  Priv(0).meas_active = 1;
  EXPECT_EQ(Set(53, 0x7), ZPN_SEQ_RUN);
  EXPECT_EQ(D().chan_enable, 0x3u);
}

TEST_F(ZpnWriterHw, TwoTdcModeWritesPerHalf) {
  Hw(330, "yrd330");
  g_zpn.add_on_hver[0] = 1;
  ASSERT_EQ(Set(27, 10), 0);
  EXPECT_EQ(Priv(0).tdc_mem_mode, 330);
  for (int h = 0; h < 2; ++h) {
    EXPECT_TRUE(card_->Xreg(h, kXControl) & 0x400) << h;
    EXPECT_TRUE(card_->Xreg(h, kXMode) & 0x800) << h;
    EXPECT_TRUE(card_->Xreg(h, kXMode) & 0x200) << h;  // MODE 10
  }
  zpn_state_reset();
  bus_.reset();
  Hw(590, "yrd590");
  g_zpn.add_on_hver[0] = 1;
  // Half 1 is zeroed first, so that a write reaching it would show in the check below.
  card_->SetXreg(1, kXControl, 0);
  ASSERT_EQ(Set(27, 11), 0);
  EXPECT_TRUE(card_->Xreg(0, kXControl) & 0x400);
  EXPECT_EQ(card_->Xreg(1, kXControl), 0u);  // the 590 writes half 0 only
  EXPECT_EQ((card_->Xreg(0, kXI2c) >> 4) & 0xF, 0x2u);
}

TEST_F(ZpnWriterHw, Yrd590SyncDividerAndLowLimitCouple) {
  Hw(590, "yrd590");
  Priv(0).tdc_mem_mode = 590;
  D().tac_enable_hold = 25.0063f;
  D().sync_freq_div = 4;
  ASSERT_EQ(Set(11, 1), 0);
  // The coupling asks for a quotient of at least 2: 4 / 1 and 4 / 2 pass, 4 / 3 = 1.33 does not,
  // so the low limit moves to 3.
  EXPECT_EQ(D().tac_limit_low, 3.0f);  // 4 / 1 and 4 / 2 are both at least 2
  ASSERT_EQ(Set(5, 4), 0);
  EXPECT_EQ(D().sync_freq_div, 4);  // 4 / 3 is below 2
  // The upper 16 bits hold a rounded-up quotient: 4e6 / 3 / 25.0063 is about 53319.9, so 53320 is
  // expected.
  EXPECT_EQ(card_->Xreg(0, kXI2c) >> 16, static_cast<uint32_t>(std::ceil(4 * 1e6 / 3 / 25.0063f)));
}

TEST_F(ZpnWriterHw, PageAndMemoryRegisters) {
  Hw(130, "zpn130");
  // A null info pointer is accepted here when the caller does not need the resulting geometry.
  ASSERT_EQ(ZPN_configure_memory(0, 8, 2, nullptr), 0);
  EXPECT_EQ(card_->Reg(kControl) >> 12, 2);  // routing bits above the ADC field
  ASSERT_EQ(ZPN_set_page(0, 5), 0);
  // The register takes the page number shifted left by two, so page 5 is written as 20.
  EXPECT_EQ(card_->Reg(kPageAddress), 5 << 2);
  EXPECT_EQ(Priv(0).current_page, 5);
  // A query writes nothing.
  card_->SetLogging(true);
  ASSERT_EQ(ZPN_configure_memory(0, 0, 0, nullptr), 0);
  int writes = 0;
  // Reads are allowed in a query; a.write adds 1 for a write and 0 for a read.
  for (const auto& a : card_->Log()) writes += a.write;
  EXPECT_EQ(writes, 0);
}

TEST_F(ZpnWriterHw, RatesFromTheCounters) {
  Hw(600, "zpn600", {{"rates", {1000, 0x12345, 200, 100}}});
  ASSERT_EQ(Set(40, 1), 0);
  card_->SetLogging(true);
  ASSERT_EQ(ZPN_clear_rates(0), 0);
  // Clearing takes four writes: bit 4 goes low then high, then bits 4 and 5 are low again before
  // bit 5 goes high. The order matters, so the test checks it write by write.
  const auto w = Writes(28);
  ASSERT_EQ(w.size(), 4u);
  EXPECT_EQ(w[0] & 0x30, 0);
  EXPECT_EQ(w[1] & 0x30, 0x10);
  EXPECT_EQ(w[2] & 0x30, 0);
  EXPECT_EQ(w[3] & 0x30, 0x20);
  _CountingRates r{};
  EXPECT_EQ(ZPN_read_rates(0, &r), ZPN_RATES_NOT_RDY);
  EXPECT_EQ(r.sync_rate, 0.0f);
  // Moves the fake clock past the counting time of 1 s set through parameter 40; before that the
  // read reports not ready.
  AdvanceFakeClock(1.0);
  ASSERT_EQ(ZPN_read_rates(0, &r), 0);
  EXPECT_EQ(r.sync_rate, 1000.0f * 256);
  // 0x12345 does not fit in 16 bits, so this fails if the upper part of the counter is lost.
  EXPECT_EQ(r.cfd_rate, static_cast<float>(0x12345) * 16);
  EXPECT_EQ(r.tac_rate, 200.0f * 16);
  EXPECT_EQ(r.adc_rate, 100.0f * 16);
}

TEST_F(ZpnWriterHw, ShortCountingTimeDividesAndCfdFollowsSmallTac) {
  Hw(150, "zpn150", {{"rates", {1, 2, 5, 1}}});
  ASSERT_EQ(Set(40, 0.25f), 0);
  ASSERT_EQ(ZPN_clear_rates(0), 0);
  AdvanceFakeClock(0.25);
  _CountingRates r{};
  ASSERT_EQ(ZPN_read_rates(0, &r), 0);
  // One count gives 256 / 0.25 = 1024 for sync and five counts give 5 * 16 / 0.25 = 320 for tac.
  EXPECT_EQ(r.sync_rate, 256 / 0.25f);
  EXPECT_EQ(r.tac_rate, 5 * 16 / 0.25f);
  // The cfd rate is 2 * 16 / 0.25 = 128, less than the tac rate of 320 but not under 100, so it is
  // not replaced.
  EXPECT_EQ(r.cfd_rate, 2 * 16 / 0.25f);  // not below 100 after scaling: kept
}

TEST_F(ZpnWriterHw, Zpn140NeedsFourCalls) {
  Hw(140, "zpn140", {{"rate_codes", {255, 256, 1023, 1024}}});
  ASSERT_EQ(ZPN_clear_rates(0), 0);
  AdvanceFakeClock(0.1);
  _CountingRates r{};
  EXPECT_EQ(ZPN_read_rates(0, &r), ZPN_RATES_NOT_RDY);
  AdvanceFakeClock(0.1);
  EXPECT_EQ(ZPN_read_rates(0, &r), ZPN_RATES_NOT_RDY);
  AdvanceFakeClock(0.1);
  EXPECT_EQ(ZPN_read_rates(0, &r), ZPN_RATES_NOT_RDY);
  AdvanceFakeClock(0.1);
  EXPECT_EQ(ZPN_read_rates(0, &r), 0);
  // The codes lie on both sides of two changes of step: 255 is 255 * 20 = 5100, 256 adds 80, 1023
  // is 5100 + 768 * 80 = 66540, and 1024 adds 320. The sync value is then multiplied by 16 and the
  // cfd value by 2.
  EXPECT_EQ(r.sync_rate, 5100.0f * 16);
  EXPECT_EQ(r.cfd_rate, 5180.0f * 2);
  EXPECT_EQ(r.tac_rate, 66540.0f);
  EXPECT_EQ(r.adc_rate, 66860.0f);
}

TEST_F(ZpnWriterHw, RatesNeverReadyKeepTheLastValues) {
  Hw(600, "zpn600", {{"rates_ready", "never"}});
  // Index 3 of the stored rates is the one returned as sync_rate, so 42 must come back although
  // the call reports not ready.
  Priv(0).rates[3] = 42.0f;
  AdvanceFakeClock(5);
  _CountingRates r{};
  EXPECT_EQ(ZPN_read_rates(0, &r), ZPN_RATES_NOT_RDY);
  EXPECT_EQ(r.sync_rate, 42.0f);
}

TEST_F(ZpnWriterHw, TwoTdcRateRestart) {
  Hw(330, "yrd330");
  D().rate_count_time = 1.0f;
  D().mem_bank = 2;  // first half only
  // Bit 1 is set beforehand: the restart must clear it and set bit 5, which makes 0x20 under the
  // mask 0x22.
  card_->SetXreg(0, kXControl, 0x2);
  ASSERT_EQ(ZPN_clear_rates(0), 0);
  EXPECT_TRUE(INPDW_AREG(0, 0, kAConfig) & (1u << 22));
  EXPECT_FALSE(INPDW_AREG(0, 1, kAConfig) & (1u << 22));
  EXPECT_EQ(card_->Xreg(0, kXControl) & 0x22, 0x20u);
  // Without a counting time nothing is restarted.
  OUTDW_AREG(0, 0, kAConfig, 0);
  D().rate_count_time = 0;
  ASSERT_EQ(ZPN_clear_rates(0), 0);
  EXPECT_EQ(INPDW_AREG(0, 0, kAConfig), 0u);
}

TEST_F(ZpnWriterHw, TwoTdcRateArrays) {
  Hw(330, "yrd330");
  // Bank value 6 takes in both halves, where the restart test uses 2 for the first half alone.
  D().mem_bank = 6;
  D().sync_freq_div = 1;
  card_->SetXreg(0, kXStatus, 0x03000000);  // counters 0 and 1 of half 0 ready
  card_->SetXreg(0, kXRates, 11);
  card_->SetXreg(0, kXRates + 1, 22);
  // Bit 24 alone marks counter 0 of the second half as ready; bit 25, its second counter, stays
  // clear.
  card_->SetXreg(1, kXStatus, 0x01000000);
  card_->SetXreg(1, kXRates, 33);
  float r[kYrdRateCount];
  ASSERT_EQ(YRD_read_rates(0, r), 0);
  EXPECT_EQ(r[0], 11.0f);
  EXPECT_EQ(r[1], 33.0f);  // second half without its detector bit
  EXPECT_EQ(r[17], 33.0f);
  EXPECT_EQ(r[18], 33.0f);
  zpn_state_reset();
  bus_.reset();
  Hw(590, "yrd590");
  D().mode = 10;
  card_->SetXreg(0, kXStatus, 0x01600000);  // bits 21, 22 and counter 0
  card_->SetXreg(0, kXRates, 7);
  card_->SetXreg(0, kXSyncRates, 100);
  card_->SetXreg(0, kXSyncRates + 1, 200);
  ASSERT_EQ(YRD_read_rates(0, r), 0);
  EXPECT_EQ(r[0], 7.0f);
  EXPECT_EQ(r[14], 100.0f);
  EXPECT_EQ(r[15], 200.0f);
  EXPECT_EQ(r[16], 200.0f);
  // The total adds the counter and both sync rates: 7 + 100 + 200 = 307.
  EXPECT_EQ(r[17], 307.0f);
}

}  // namespace
