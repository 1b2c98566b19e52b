// Per-model set-up: the flags of every type in simulation, the version-
// dependent flags at their boundary versions on fake cards, and the firmware check.
#include "tests/photon/zpn_test_util.h"

namespace {

using namespace qv;
using namespace qv::zpnreg;

// Rows are filled by position, so the member order here must match the columns of kGolden. A
// member inserted in the middle shifts the later values without a compile error wherever the types
// still convert, and columns left off the end of a row become zero.
struct Golden {
  int type;
  int rmc, r6, msc, seq, ring, dk, mm, dma, so, mk, fct, dv, scc;
  uint32_t ring_size;
  int nl, d50, d100, usb, adc_bits, tdc, range_kind, gen2, variant;
};

// Expected in simulation (version-dependent flags take their simulation values).
const Golden kGolden[] = {
    {600, 20, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0x80000, 0, 0, 0, 0, 12, 0, 0, 0, 0},
    {630, 20, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0x80000, 0, 0, 0, 0, 12, 0, 1, 0, 0},
    {700, 20, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 12, 0, 0, 0, 0},
    {730, 20, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 12, 0, 1, 0, 0},
    {130, 20, 0, 0, 1, 0, 1, 0, 0, 1, 0, 0, 0, 0, 0x40000, 0, 0, 0, 0, 12, 0, 1, 0, 0},
    {131, 10, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0x400000, 1, 0, 0, 0, 12, 0, 1, 0, 0},
    {132, 10, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0x400000, 1, 0, 0, 0, 12, 0, 1, 1, 0},
    {140, 10, 1, 1, 1, 1, 1, 1, 0, 1, 1, 1, 0, 1, 0x400000, 0, 0, 0, 0, 12, 0, 1, 0, 0},
    {150, 10, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 1, 0x400000, 1, 0, 0, 0, 12, 0, 1, 0, 0},
    {151, 10, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 1, 0x400000, 1, 0, 0, 0, 12, 0, 1, 1, 0},
    {152, 10, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 1, 0x400000, 1, 0, 0, 0, 12, 0, 1, 1, 2},
    {160, 10, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 1, 0x400000, 1, 1, 0, 0, 12, 0, 1, 1, 0},
    {161, 10, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 1, 0x400000, 1, 1, 0, 0, 12, 0, 1, 1, 2},
    {162, 10, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 1, 0x400000, 1, 1, 0, 0, 12, 0, 1, 1, 0},
    {180, 10, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 1, 0x400000, 1, 1, 1, 0, 12, 0, 1, 1, 0},
    {181, 10, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 1, 0x400000, 1, 1, 1, 0, 12, 0, 1, 1, 2},
    {182, 10, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 1, 0x400000, 1, 1, 1, 0, 12, 0, 1, 1, 4},
    {185, 10, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 1, 0x400000, 1, 1, 1, 1, 12, 0, 1, 1, 0},
    {830, 20, 1, 4, 1, 1, 0, 0, 1, 1, 1, 1, 0, 1, 0x1000000, 0, 0, 0, 0, 12, 0, 1, 0, 0},
    {930, 10, 1, 4, 1, 1, 1, 1, 1, 1, 0, 1, 0, 1, 0x1000000, 0, 0, 0, 0, 11, 0, 1, 0, 0},
    {230, 0, 0, 2, 0, 1, 1, 1, 1, 1, 0, 1, 0, 1, 0x400000, 0, 0, 0, 0, 12, 230, 1, 0, 0},
    {330, 0, 0, 2, 0, 1, 1, 1, 1, 1, 0, 1, 0, 1, 0x400000, 0, 0, 0, 0, 12, 330, 1, 0, 0},
    {590, 0, 0, 1, 0, 1, 1, 1, 1, 1, 0, 1, 0, 1, 0x200000, 0, 0, 0, 0, 12, 590, 1, 0, 0},
};

class ZpnSetup : public zpntest::ZpnFixture {};

// Each row resets the global state and brings its type up again as module 0, so nothing set for
// one type can reach the next. A new type needs a row in kGolden to be covered here.
TEST_F(ZpnSetup, GoldenFlagsOfEveryTypeInSimulation) {
  for (const Golden& g : kGolden) {
    SCOPED_TRACE(g.type);
    zpn_state_reset();
    // Set after the reset and before BringUp, so that bring-up already sees the simulated type.
    // The field is 16 bits wide, hence the cast.
    g_zpn.zpn_hardware = static_cast<int16_t>(g.type);
    BringUp(0, g.type);
    const _CountingPrivData& p = Priv(0);
    EXPECT_EQ(p.reg_mem_ctrl, g.rmc);
    EXPECT_EQ(p.reg6_option, g.r6);
    EXPECT_EQ(p.mem_size_code, g.msc);
    EXPECT_EQ(p.has_sequencer, g.seq);
    EXPECT_EQ(p.ring_fifo, g.ring);
    EXPECT_EQ(p.dac_kind, g.dk);
    EXPECT_EQ(p.mem_mapped, g.mm);
    EXPECT_EQ(p.dma_capable, g.dma);
    EXPECT_EQ(p.stream_option, g.so);
    EXPECT_EQ(p.marker_capable, g.mk);
    EXPECT_EQ(p.fifo_col_timer, g.fct);
    EXPECT_EQ(p.dac_variant, g.dv);
    EXPECT_EQ(p.scan_clock_capable, g.scc);
    EXPECT_EQ(p.fifo_ring_size, g.ring_size);
    EXPECT_EQ(p.new_layout, g.nl);
    EXPECT_EQ(p.dma_50k, g.d50);
    EXPECT_EQ(p.dma_100k, g.d100);
    EXPECT_EQ(p.usb_module, g.usb);
    EXPECT_EQ(p.adc_bits, g.adc_bits);
    // The mask is derived from the bit count in the row: 12 bits give 4095, and the 11 bits of
    // type 930 give 2047.
    EXPECT_EQ(p.adc_mask, (1 << g.adc_bits) - 1);
    EXPECT_EQ(p.two_tdc_type, g.tdc);
    EXPECT_EQ(p.range_kind, g.range_kind);
    EXPECT_EQ(p.layout_gen2, g.gen2);
    EXPECT_EQ(p.layout_variant, g.variant);
    // Common presets.
    EXPECT_EQ(p.timer_mode, 2);
    EXPECT_EQ(p.stream_byte, 0xFF);
    EXPECT_EQ(p.add_on_state, -1);
    EXPECT_EQ(p.fifo_wr_ptr, 0xFFFFFFFFu);
    EXPECT_EQ(p.rates[3], 500000.0f);  // simulated sync rate
    EXPECT_EQ(p.rates[0], 450000.0f);
  }
}

// Unlike the golden test, there is no reset between the steps: each uses its own module index, and
// forced_variant keeps its value until the next assignment. The order of the assignments therefore
// matters.
TEST_F(ZpnSetup, SimulatedVariants) {
  g_zpn.zpn_hardware = 230;
  g_zpn.forced_variant = 2;
  BringUp(0, 230);
  EXPECT_EQ(g_zpn.FPGA_ver[0], 0x902);
  EXPECT_EQ(Priv(0).tdc_mem_mode, 230);
  EXPECT_EQ(Priv(0).add_on_type, 0);
  g_zpn.forced_variant = 1;
  BringUp(1, 330);
  EXPECT_EQ(Priv(1).add_on_type, 330);
  EXPECT_EQ(g_zpn.add_on_hver[1], 1);
  // With variant 1 the state is 0, not the -1 that the golden test expects for type 330 without a
  // forced variant.
  EXPECT_EQ(Priv(1).add_on_state, 0);
  g_zpn.forced_variant = 0;
  BringUp(2, 180);
  EXPECT_EQ(g_zpn.FPGA_ver[2], 0x100);
  BringUp(3, 161);
  EXPECT_EQ(g_zpn.FPGA_ver[3], 0x302);
  // Written before BringUp because the layout variant is chosen from it there: type 152 gets
  // variant 4 here, against 2 in the golden table.
  g_zpn.mod_hver[4] = 1;
  BringUp(4, 152);
  EXPECT_EQ(Priv(4).layout_variant, 4);
}

// The pointer to member lets one loop check a different flag in each row. It can only name fields
// declared as int16_t.
struct VersionCase {
  const char* model;
  int type;
  uint16_t version;
  int16_t _CountingPrivData::*field;
  int16_t expected;
};

TEST_F(ZpnSetup, VersionDependentFlagsAtTheirBoundaries) {
  using P = _CountingPrivData;
  // Most flags are tested on both sides of a threshold, such as 0x207 and 0x208 for type 600. The
  // scan clock flag of type 700 is a window instead: set at 0x301 and 0x3FF, clear at 0x2FF and
  // 0x401.
  const VersionCase cases[] = {
      {"zpn140", 140, 0x1FF, &P::marker_capable, 0},
      {"zpn140", 140, 0x200, &P::marker_capable, 1},
      {"zpn830", 830, 0x2FF, &P::marker_capable, 0},
      {"zpn830", 830, 0x300, &P::marker_capable, 1},
      {"zpn600", 600, 0x207, &P::fifo_col_timer, 0},
      {"zpn600", 600, 0x208, &P::fifo_col_timer, 1},
      {"zpn130", 130, 0x305, &P::fifo_col_timer, 0},
      {"zpn130", 130, 0x306, &P::fifo_col_timer, 1},
      {"zpn130", 130, 0x2FF, &P::fifo_col_timer, 0},
      {"zpn160", 160, 0x0FF, &P::dac_variant, 0},
      {"zpn160", 160, 0x100, &P::dac_variant, 1},
      {"zpn700", 700, 0x2FF, &P::scan_clock_capable, 0},
      {"zpn700", 700, 0x301, &P::scan_clock_capable, 1},
      {"zpn700", 700, 0x3FF, &P::scan_clock_capable, 1},
      {"zpn700", 700, 0x401, &P::scan_clock_capable, 0},
      {"zpn130", 130, 0x2FF, &P::wide_routing, 0},
      {"zpn130", 130, 0x300, &P::wide_routing, 1},
  };
  for (const VersionCase& c : cases) {
    // The version appears in decimal in a failure trace, so 0x1FF reads as 511.
    SCOPED_TRACE(std::string(c.model) + " " + std::to_string(c.version));
    zpn_state_reset();
    // The version is given to the fake card, not written into g_zpn, so the flag has to come from
    // what bring-up finds on the card.
    StartBus({qv::fakes::ZpnCardJson(c.model, "c", 1, 2, {{"fpga", c.version}})});
    BringUp(0, c.type);
    EXPECT_EQ(Priv(0).*c.field, c.expected);
    // For this flag the card is checked too: bit 0x10 of the control register must be set at
    // version 0x300 and clear at 0x2FF.
    if (c.field == &P::wide_routing) {
      EXPECT_EQ((Card("c")->Reg(kControl) & 0x10) != 0, c.expected == 1);
    }
    // Ends this bus before the next case resets the state and starts another one with a card of
    // the same name.
    bus_.reset();
  }
}

TEST_F(ZpnSetup, FirmwareCheck) {
  struct Case {
    int type;
    uint16_t fpga;
    int hver;
    int expected;
  };
  // Zero means the version is accepted, a positive result is a version number, and -1 comes back
  // for the hardware versions 2 and -1. The outcome depends on the type as well: 0x106 gives 0 for
  // type 230 but 0x106 for type 330.
  const Case cases[] = {
      {180, 0x0FF, 0, 0x100}, {180, 0x1F0, 0, 0},     {185, 0x100, 0, 0},  {160, 0x301, 0, 0x302},
      {162, 0x3F2, 0, 0},     {330, 0x106, 0, 0x106}, {230, 0x106, 0, 0},  {230, 0x105, 0, 0x106},
      {590, 0x100, 0, 0},     {330, 0x900, 1, 0},     {330, 0x100, 2, -1}, {230, 0x106, -1, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    zpn_state_reset();
    g_zpn.zpn_hardware = static_cast<int16_t>(c.type);
    BringUp(0, c.type);
    // Overwritten after BringUp, since bring-up in simulation fills in a version of its own, such
    // as 0x100 for type 180.
    g_zpn.FPGA_ver[0] = c.fpga;
    g_zpn.mod_hver[0] = c.hver;
    EXPECT_EQ(check_firmware_version(0), c.expected);
  }
}

TEST_F(ZpnSetup, HardwareRatesStartAtZeroAndDiagnosticReadout) {
  StartBus(
      {qv::fakes::ZpnCardJson("zpn150", "a", 1, 1), qv::fakes::ZpnCardJson("zpn150", "b", 1, 2)});
  BringUp(0, 150, 0);
  BringUp(1, 150, 1);
  // On a card the rate starts at zero, whereas simulation presets 500000 for the same entry.
  EXPECT_EQ(Priv(0).rates[3], 0.0f);
  // The registers and fields are set after both modules are up, so bring-up cannot overwrite them.
  // Each module gets different values, which shows that the readout does not mix the two.
  Card("a")->SetReg(kStatus, 0x1234);
  Card("b")->SetReg(kAddress48, 3);
  Priv(0).fifo_rd_ptr = 11;
  Priv(1).event_enabled = 1;
  uint16_t s0 = 0, s1 = 0;
  int16_t e0 = 0, e1 = 0;
  uint32_t a0 = 0, r0 = 0, a1 = 0, r1 = 0;
  get_dll_values(&s0, &s1, &e0, &e1, &a0, &r0, &a1, &r1, 1);
  EXPECT_EQ(s0, 0x1234);
  EXPECT_EQ(e1, 1);
  // The address register counts in units of 64, so the value 3 is reported as 192.
  EXPECT_EQ(a1, 3u << 6);
  EXPECT_EQ(r0, 11u);
  get_dll_values(&s0, &s1, &e0, &e1, &a0, &r0, &a1, &r1, 0);
  // With the last argument 0 the address is not taken from the card register; the result equals
  // the preset of fifo_wr_ptr.
  EXPECT_EQ(a0, 0xFFFFFFFFu);
}

}  // namespace
