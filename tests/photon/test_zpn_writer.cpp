// Parameter writer in simulation: quantised values, couplings between ids,
// the measurement mode of each family, the two-TDC cases, memory geometry
// and simulated rates.
#include <cmath>

#include "tests/photon/zpn_test_util.h"

namespace {

using namespace qv;

// Drives the parameter writer on a simulated module 0 and compares what is stored, derived and
// reported with worked values. Sim() rebuilds the global state for one module type, Set() sends a
// value through apply_parameter_id and reads it back, and last_ keeps the writer's result for the
// next check. Priv() and D() reach the private and the parameter record, which tests also change
// directly to set up a case. Sim() has to run first and hand-made changes after it, since it sets
// the state up anew.
class ZpnWriter : public zpntest::ZpnFixture {
 protected:
  // A simulated module as the bring-up leaves it (limits, geometry, record).
  void Sim(int type) {
    // The reset comes first, then the type, then BringUp. The limits and factors follow because
    // they are written into the record that Priv(0) returns, which must exist by then.
    zpn_state_reset();
    g_zpn.zpn_hardware = static_cast<int16_t>(type);
    g_zpn.zpn_mod[0].module_type = static_cast<int16_t>(type);
    BringUp(0, type);
    _CountingPrivData& p = Priv(0);
    // Without a size code the memory depends on the type; otherwise each code step adds 0x400000.
    // The block counts in MemoryGeometry rest on this: 0x20000 / 256 gives the 512 blocks of the
    // 130.
    p.mem_size = p.mem_size_code == 0 ? (type < 600 ? 0x20000 : 0x40000) : p.mem_size_code * 0x400000;
    if (p.range_kind == 0) {
      p.par_limits[0] = 10, p.par_limits[1] = 5, p.par_limits[2] = 80;
    } else {
      p.par_limits[0] = 96, p.par_limits[1] = p.two_tdc_type ? -510.0f : -500.0f, p.par_limits[2] = 0;
    }
    p.par_limits[3] = 1e-7f;
    for (float& f : p.adjust_factors) f = 1.0f;
    p.timer_factor = 1.0f;
    zpn_par_defaults_into(0);
  }
  // The fresh CountingData leaves each field not named here at its own default. Tests lean on
  // these figures: the two limits of 80 cap ids 0 and 11, and 10 is the resolution that remains
  // after a refused one.
  void zpn_par_defaults_into(int m) {
    *g_zpn.zpndata[m] = CountingData{};
    CountingData& d = *g_zpn.zpndata[m];
    d.cfd_limit_high = 80;
    d.tac_limit_high = 80;
    d.repeat_time = 10;
    d.collect_time = 0.01f;
    d.sync_freq_div = 4;
    d.adc_resolution = 10;
  }
  CountingData& D() { return *g_zpn.zpndata[0]; }
  // Returns the value read back, not the one asked for, so a refused write shows the value kept.
  // Only the writer's result goes into last_; the getter's is dropped, and out stays 0 if the
  // getter does not fill it.
  float Set(int id, float v) {
    last_ = apply_parameter_id(0, static_cast<int16_t>(id), v);
    float out = 0;
    ZPN_get_parameter(0, static_cast<int16_t>(id), &out);
    return out;
  }
  int16_t last_ = 0;
};

TEST_F(ZpnWriter, QuantisedSingleConverterValues) {
  struct Row {
    int type, id;
    float value, stored;
  };
  // The stored value is the one the nearest converter code stands for. For id 10, 30 * 2.55 is
  // 76.5, which becomes code 77 and reads back as 30.196 on a 150; on a 600 the finer scale gives
  // 1228.5, code 1229 and 30.012.
  const Row rows[] = {
      {600, 0, 20.0f, 64 * 80.0f / 255.0f},   // code 64 of the 80 mV scale
      {600, 0, 90.0f, 80.0f},                 // at most CFD_LIMIT_HIGH (80)
      {150, 0, 20.0f, 0.0f},                  // -500..0: clamped to 0
      {150, 0, -100.0f, 51 * -500.0f / 255.0f},
      {600, 3, 7.0f, 1275.0f / 182.0f},       // CFD_HOLDOFF code 182
      {600, 6, 4.0f, 1020.0f / 255.0f},
      {150, 7, -20.0f, 10 * -500.0f / 255.0f},
      {600, 1, 40.0f, 128 * 0.3137255f},
      {600, 8, 250.0f, 250.0f},               // B = 200, n = 2680: exact
      {600, 8, 10.0f, 50.0f},                 // lower limit 50 with k = 1
      {150, 10, 30.0f, 77 / 2.55f},
      {600, 10, 30.0f, 1229 / 40.95f},
      {600, 11, 90.0f, 80.0f},                // at most TAC_LIMIT_HIGH
      {600, 14, 300.0f, 255.0f},
      {150, 14, 55.0f, 60.0f},                // 150: up to 60 ns in 10 ns steps
      {140, 14, 55.0f, 50.0f},
      {600, 21, 0.0f, 1.0f},
      {700, 22, 1.0f, 0.0f},                  // MEM_BANK on a 700: always 0
      {150, 22, 1.0f, 0.0f},                  // newer layout without the sequencer
      {600, 40, 0.2f, 1.0f},
      {150, 40, 0.2f, 0.25f},
      {150, 40, 0.0f, 1.0f},
      {150, 40, 0.06f, 0.1f},
      {150, 40, 0.01f, 0.05f},
      {140, 40, 1.0f, 0.05f},
      {150, 33, 0.0f, static_cast<float>(0x10001)},
      {150, 37, 100.0f, 128.0f},
      {150, 44, 3.0f, 2.0f},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(::testing::Message() << r.type << " id " << r.id << " value " << r.value);
    Sim(r.type);
    // The tolerance is relative above 1 and absolute below it, so rows that store 0 still have a
    // margin. One step of the 80 mV scale is 0.31, so a code off by one fails.
    EXPECT_NEAR(Set(r.id, r.value), r.stored, 1e-4f * std::max(1.0f, std::fabs(r.stored)));
    EXPECT_EQ(last_, 0);
  }
}

TEST_F(ZpnWriter, DiscreteSetsRefuseAndKeepTheField) {
  Sim(600);  // old DAC set
  EXPECT_EQ(Set(5, 16), 16);
  // The error code alone is not enough: the 16 written before must still be in the record.
  Set(5, 3);
  EXPECT_EQ(last_, ZPN_WRONG_PAR_VAL);
  EXPECT_EQ(D().sync_freq_div, 16);
  Set(20, 100);
  EXPECT_EQ(last_, ZPN_WRONG_PAR_VAL);
  EXPECT_EQ(Set(20, 256), 256);
  Sim(150);  // newer DAC set: 8 and 16 are taken as 4, dither 256 as 128
  EXPECT_EQ(Set(5, 16), 4);
  EXPECT_EQ(Set(20, 256), 128);
  EXPECT_EQ(Set(56, 1), 0);
  EXPECT_EQ(last_, ZPN_BAD_PAR_ID);
}

TEST_F(ZpnWriter, TacRangeChoosesItsBaseAndFollowsGainAndResolution) {
  Sim(600);
  Priv(0).adjust_factors[7] = 1.0f;
  EXPECT_FLOAT_EQ(Set(8, 1000), 1000.0f);
  // TAC_GAIN re-derives the range with the new effective gain.
  Priv(0).adjust_factors[1] = 2.0f;
  // The new gain picks up the factor 2.0 set above, seen in adjust_extra, while the range itself
  // must come out at 1000 again.
  Set(9, 2);
  EXPECT_FLOAT_EQ(Priv(0).adjust_extra, 2.0f);
  EXPECT_FLOAT_EQ(D().tac_range, 1000.0f);
  // Channel-variant count 4 divides the limits.
  Priv(0).layout_variant = 4;
  // Both limits shrink: 5000 / 4 is 1250, and the lower limit of 50 becomes 12.5.
  EXPECT_FLOAT_EQ(Set(8, 5000), 1250.0f);
  EXPECT_FLOAT_EQ(Set(8, 1), 12.5f);
}

TEST_F(ZpnWriter, AdcResolutionMapping) {
  struct Row {
    int type;
    int16_t fifo_type;
    float value;
    int16_t result, stored;
  };
  const Row rows[] = {
      {600, 0, 5, 0, 12},   // without the extended register: 5 + 6 = 11 -> 12
      {600, 0, 7, 0, 8},
      {150, 0, 5, ZPN_WRONG_PAR_VAL, 10},
      {150, 0, 7, 0, 8},
      {150, 0, 0, 0, 0},
      {150, 3, 12, 0, 8},   // FIFO layout 3 always 8
      {150, 6, 4, 0, 12},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(::testing::Message() << r.type << " " << r.value);
    Sim(r.type);
    // Set directly and after Sim(), so that the mapping is tested for a FIFO layout without going
    // through MODE, which changes the resolution itself.
    Priv(0).fifo_type = r.fifo_type;
    EXPECT_EQ(Set(13, r.value), r.stored);
    EXPECT_EQ(last_, r.result);
  }
}

TEST_F(ZpnWriter, TimersFollowCalcTime) {
  Sim(150);
  uint16_t per = 0, cnt = 0;
  // calc_time gives the expected time and also fills cnt, which the next line compares with the
  // count the writer stored.
  EXPECT_FLOAT_EQ(Set(15, 1.23456f), calc_time(1.23456f, &per, &cnt));
  EXPECT_EQ(Priv(0).col_count, cnt);
  // REPEAT_TIME is at least COLLECT_TIME.
  EXPECT_FLOAT_EQ(Set(17, 0.5f), D().collect_time);
  // Without stop on time the repeat timer is programmed for 100000 s.
  D().stop_on_time = 0;
  Set(17, 20.0f);
  EXPECT_FLOAT_EQ(D().repeat_time, calc_time(20.0f, &per, &cnt));
  EXPECT_FLOAT_EQ(Priv(0).col_time_set, calc_time(100000.0f, &per, &cnt));
  // A collection time above the repeat time raises it.
  Set(15, 50.0f);
  // The 50 s just set exceed the repeat time of about 20 s, which has to follow.
  EXPECT_GE(D().repeat_time, D().collect_time);
  // With the sequencer on, at most 80 s.
  Priv(0).seq_on = 1;
  // The timer stores a quantised time, so the result is held between 79 and 80 instead of being
  // compared with 80 exactly.
  EXPECT_LE(Set(15, 100.0f), 80.0f);
  EXPECT_GT(D().collect_time, 79.0f);
}

TEST_F(ZpnWriter, ModeTablePerFamily) {
  struct Row {
    int type;
    float mode;
    uint16_t stored;
    int16_t fifo_type, resolution, img_fifo;
  };
  const Row rows[] = {
      {600, 1, 0, 0, 10, 0},
      {600, 2, 2, 2, 12, 0},
      {600, 3, 3, 3, 8, 0},
      {130, 3, 3, 4, 12, 0},
      {150, 4, 0, 0, 10, 0},
      {930, 4, 4, 0, 10, 0},
      {150, 5, 5, 9, 12, 9},
      {150, 1, 1, 7, 12, 0},
      {830, 1, 1, 5, 12, 0},
      {830, 5, 5, 9, 12, 9},
      {140, 1, 1, 6, 12, 0},
      {600, 4, 0, 0, 10, 0},
      {131, 2, 2, 0, 10, 0},
      {600, -1, 0, 0, 10, 0},  // a negative MODE becomes 0
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(::testing::Message() << r.type << " MODE " << r.mode);
    Sim(r.type);
    // A MODE the family does not have is stored as 0 and leaves the resolution of 10 from Sim().
    // FIFO modes set their own: MODE 1 gives FIFO type 7 on a 150, 5 on an 830 and 6 on a 140,
    // each with 12 bits.
    EXPECT_EQ(Set(27, r.mode), r.stored);
    EXPECT_EQ(Priv(0).fifo_type, r.fifo_type);
    EXPECT_EQ(D().adc_resolution, r.resolution);
    EXPECT_EQ(Priv(0).img_fifo_mode, r.img_fifo);
  }
}

TEST_F(ZpnWriter, DeadTimeCompensationAroundFifoModes) {
  Sim(150);
  D().dead_time_comp = 1;
  Set(27, 1);
  EXPECT_EQ(D().dead_time_comp, 0);
  // Entering a FIFO mode saves the setting and switches it off. The change from MODE 1 to 5 must
  // not save again, or the 0 now in the record would replace the 1 that MODE 0 has to restore.
  EXPECT_EQ(Priv(0).dtc_mode_saved, 1);
  Set(27, 5);  // between two FIFO types: nothing
  EXPECT_EQ(D().dead_time_comp, 0);
  Set(27, 0);
  EXPECT_EQ(D().dead_time_comp, 1);
}

TEST_F(ZpnWriter, ScanAndImageSizesAreBoundByMemory) {
  Sim(150);
  // At resolution 10 a block takes 1024 points. A scan width of 100 is kept as it is but occupies
  // 7 bits, that is 128 blocks, which leaves room for 256 / 128 = 2 lines.
  Priv(0).mem_size = 256 * 1024;  // 256 blocks at resolution 10
  EXPECT_EQ(Set(28, 100), 100);
  EXPECT_EQ(Priv(0).scan_settings[kScanXBits], 7);
  EXPECT_EQ(Set(29, 10), 2);  // 256 / 128 blocks left
  Priv(0).mem_size = 16384 * 1024;
  // Unlike the scan width, the image width is itself rounded up to a power of two, and the height
  // follows it.
  EXPECT_EQ(Set(45, 100), 128);
  EXPECT_EQ(D().img_size_y, 128u);
  EXPECT_EQ(Set(47, 64), 1);  // 16384 / (128 * 128)
}

TEST_F(ZpnWriter, MasterClockWithOneAndThreeModules) {
  Sim(150);
  EXPECT_EQ(Set(49, 1), 0);  // one active module: 0
  BringUp(1, 150);
  BringUp(2, 150);
  EXPECT_EQ(g_zpn.active_mod_count, 3);
  // Module 1 is made master by hand so that the next call has to take the role away from it: at
  // most one module may hold the value 1.
  g_zpn.zpndata[1]->master_clock = 1;
  EXPECT_EQ(Set(49, 1), 1);
  EXPECT_EQ(g_zpn.zpndata[1]->master_clock, 0);
  EXPECT_EQ(g_zpn.master_clk_m_no, 0);
  g_zpn.master_clk_disabled = 1;
  Set(49, 1);
  for (int m = 0; m < 3; ++m) EXPECT_EQ(g_zpn.zpndata[m]->master_clock, 2);
}

TEST_F(ZpnWriter, MacroTimeClockTable) {
  struct Row {
    int type, variant, d50;
    float value;
    int16_t stored;
  };
  const Row rows[] = {
      {140, 0, 0, 1, 2}, {140, 0, 0, 4, 4}, {140, 1, 0, 4, 3}, {140, 2, 0, 1, 1},
      {140, 1, 1, 3, 3}, {140, 2, 1, 4, 3}, {150, 0, 0, 4, 2},  // newer layout: at most 2
      {830, 0, 0, 4, 2},  // at most 1
      {180, 0, 0, 2, 0}, {600, 0, 0, 2, 0},
  };
  // The same value ends differently by type and variant: on a 140, 4 is kept with variant 0 but
  // lowered to 3 with variant 1, and 1 is raised to 2 with variant 0 but kept with variant 2.
  for (const Row& r : rows) {
    SCOPED_TRACE(::testing::Message() << r.type << " K " << r.variant << " c " << r.value);
    Sim(r.type);
    Priv(0).adjust_variant = r.variant;
    Priv(0).dma_50k = static_cast<int16_t>(r.d50);
    EXPECT_EQ(Set(41, r.value), r.stored);
  }
}

TEST_F(ZpnWriter, TriggerIsStoredUnmaskedInSimulation) {
  Sim(140);
  EXPECT_EQ(Set(38, 0x3312), 0x3312);
}

TEST_F(ZpnWriter, TwoTdcValues) {
  struct Row {
    int type, id;
    float value, stored;
  };
  // Id 7 is signed with 127 steps for 96 mV: -20 * 127 / 96 is -26.46, so code -26 is stored and
  // reads back as -19.65. An id without a case reports success, so last_ is 0 for that row too.
  const Row rows[] = {
      {330, 0, -100.0f, 50 * -510.0f / 255.0f},
      {330, 0, 20.0f, 0.0f},
      {330, 7, -20.0f, -26 * 96.0f / 127.0f},
      {330, 15, 0.00004f, 0.0001f},
      {330, 15, 1.23456f, 1.2346f},
      {330, 22, 7.0f, 6.0f},
      {590, 22, 0.0f, 2.0f},
      {330, 40, 0.3f, 1.0f},
      {330, 9, 5.0f, 0.0f},  // no case: nothing changes
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(::testing::Message() << r.type << " id " << r.id);
    Sim(r.type);
    EXPECT_NEAR(Set(r.id, r.value), r.stored, 1e-3f);
    EXPECT_EQ(last_, 0);
  }
  Sim(330);
  Set(5, 3);
  EXPECT_EQ(last_, ZPN_WRONG_PAR_VAL);
  EXPECT_EQ(D().routing_mode, 0);
  EXPECT_EQ(Set(5, 2), 2);
  // The divider is also coded into bits 2 and 3 of routing_mode, where 2 becomes code 1, that is
  // 4. The refused 3 above must leave these bits alone.
  EXPECT_EQ(D().routing_mode & 0xC, 4);
}

TEST_F(ZpnWriter, TwoTdcBinWidthAndTacRange) {
  Sim(330);
  Set(26, 0);
  EXPECT_FLOAT_EQ(D().tac_enable_hold, 82.305f);
  Set(13, 12);
  EXPECT_EQ(Priv(0).block_length, 4096);
  // The range follows from bin width and resolution, so ids 26 and 13 are written first. The 50
  // asked for becomes 4096 * 2 * 0.082305, about 674.24.
  EXPECT_NEAR(Set(8, 50), 4096 * 2 * 0.082305f, 0.01f);
  EXPECT_EQ(Priv(0).timer_mode, 2);
  Sim(590);
  Set(26, 0);
  EXPECT_FLOAT_EQ(D().tac_enable_hold, 25.0063f);
}

TEST_F(ZpnWriter, TwoTdcModeAndDetectorType) {
  Sim(330);
  EXPECT_EQ(Set(27, 11), 8);  // no add-on: 8
  Sim(590);
  // The add-on is entered after Sim(); with it MODE 10 is kept, where the 330 without one fell
  // back to 8.
  g_zpn.add_on_hver[0] = 1;
  EXPECT_EQ(Set(27, 10), 10);
  EXPECT_EQ(Priv(0).tdc_mem_mode, 590);
  EXPECT_EQ(Priv(0).fifo_type, 0);
  // Going from MODE 10 to 8 has to clear the memory mode as well as set the FIFO type, since the
  // two exclude each other here.
  Set(27, 8);
  EXPECT_EQ(Priv(0).tdc_mem_mode, 0);
  EXPECT_EQ(Priv(0).fifo_type, 10);
  EXPECT_EQ(D().routing_mode & 3, 1);
  // DETECTOR_TYPE on a 330 with an add-on, MODE 8: bits 1-2 of 2 become 6,
  // of 4 become 0.
  Sim(330);
  Priv(0).add_on_type = 1;
  D().mode = 8;
  EXPECT_EQ(Set(51, 2), 6);
  // Half of the 82.305 that a 330 has otherwise.
  EXPECT_FLOAT_EQ(D().tac_enable_hold, 41.1525f);
  EXPECT_EQ(Set(51, 4), 0);
  // Refused while measuring.
  Priv(0).meas_active = 1;
  // The refusal must reach both the writer's result and the global error.
  Set(53, 5);
  EXPECT_EQ(last_, ZPN_SEQ_RUN);
  EXPECT_EQ(g_zpn.zpn_error, ZPN_SEQ_RUN);
}

TEST_F(ZpnWriter, MemoryGeometry) {
  struct Row {
    int type;
    int16_t res, rbits;
    int16_t result;
    int32_t blocks, per_frame, pages, length, page_bits;
  };
  // Blocks are memory over block length, and pages are blocks over blocks per frame: a 130 at 8
  // bits has 512 blocks, and 2 routing bits make 4 per frame and 128 pages. A 600 at 12 bits has
  // 64 blocks, so 6 routing bits just fit and 7, needing 128, give -15.
  const Row rows[] = {
      {130, 8, 2, 0, 512, 4, 128, 256, 2},
      {600, 12, 6, 0, 64, 64, 1, 4096, 0},
      {600, 12, 7, -15, 0, 0, 0, 0, 0},
      {600, 7, 0, ZPN_WRONG_PAR2, 0, 0, 0, 0, 0},
      {150, 7, 0, ZPN_WRONG_PAR2, 0, 0, 0, 0, 0},
      {330, 7, 0, ZPN_WRONG_PAR2, 0, 0, 0, 0, 0},
      {150, 12, 8, -15, 0, 0, 0, 0, 0},
      {150, 10, 2, 0, 4096, 4, 1024, 1024, 2},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(::testing::Message() << r.type << " " << r.res << "/" << r.rbits);
    Sim(r.type);
    _CountingMemInfo info{};
    EXPECT_EQ(ZPN_configure_memory(0, r.res, r.rbits, &info), r.result);
    if (r.result == 0) {
      EXPECT_EQ(info.max_block_no, r.blocks);
      EXPECT_EQ(info.blocks_per_frame, r.per_frame);
      EXPECT_EQ(info.frames_per_page, 1);
      EXPECT_EQ(info.maxpage, r.pages);
      EXPECT_EQ(info.block_length, r.length);
      EXPECT_EQ(Priv(0).page_bits, r.page_bits);
    } else {
      EXPECT_EQ(g_zpn.zpn_mod_error[0], r.result);
    }
  }
  // A query changes nothing and reports the geometry.
  Sim(130);
  ASSERT_EQ(ZPN_configure_memory(0, 8, 2, nullptr), 0);
  _CountingMemInfo info{};
  // Resolution 0 with an info pointer is the query; the 5 routing bits passed along are ignored
  // and the 4 blocks per frame remain.
  EXPECT_EQ(ZPN_configure_memory(0, 0, 5, &info), 0);
  EXPECT_EQ(info.blocks_per_frame, 4);
  EXPECT_EQ(D().adc_resolution, 8);
  // FIFO type 2 forces 12 and 8.
  Sim(600);
  Set(27, 2);
  // The 6 and 1 asked for are replaced, and 8 routing bits are accepted although the table above
  // refuses 7 at this resolution outside a FIFO mode.
  EXPECT_EQ(ZPN_configure_memory(0, 6, 1, &info), 0);
  EXPECT_EQ(info.block_length, 4096);
  EXPECT_EQ(Priv(0).routing_bits, 8);
  // Module checks.
  EXPECT_EQ(ZPN_configure_memory(32, 8, 0, &info), ZPN_MOD_NO);
  EXPECT_EQ(ZPN_configure_memory(3, 8, 0, &info), ZPN_NOT_ACTIVE);
}

TEST_F(ZpnWriter, PagesInSimulation) {
  Sim(130);
  ASSERT_EQ(ZPN_configure_memory(0, 8, 2, nullptr), 0);
  EXPECT_EQ(ZPN_set_page(0, 5), 0);
  EXPECT_EQ(Priv(0).current_page, 0);  // one module in simulation: nothing stored
  // Module -1 addresses all modules, and this form does store the page. With 128 pages the valid
  // numbers are 0 to 127.
  EXPECT_EQ(ZPN_set_page(-1, 5), 0);
  EXPECT_EQ(Priv(0).current_page, 5);
  EXPECT_EQ(ZPN_set_page(-1, 128), ZPN_WRONG_PAR2);
  EXPECT_EQ(ZPN_set_page(0, -1), ZPN_WRONG_PAR2);
}

TEST_F(ZpnWriter, WholeRecordOrderPerFamily) {
  std::vector<int16_t> log;
  Sim(330);
  // The writer appends each id it applies to this vector, so the log shows the order of the calls.
  g_zpn.writer_log = &log;
  ASSERT_EQ(ZPN_set_parameters(0, g_zpn.zpndata[0].get()), 0);
  const std::vector<int16_t> yrd = {0,  2,  3,  4,  6,  7,  12, 26, 25, 22, 51, 53, 54,
                                    27, 40, 15, 16, 17, 18, 5,  13, 8,  38, 55, 36};
  EXPECT_EQ(log, yrd);
  // SYNC_FREQ_DIV 3 stops the two-TDC order at id 5.
  log.clear();
  CountingData bad = D();
  bad.sync_freq_div = 3;
  EXPECT_EQ(ZPN_set_parameters(0, &bad), ZPN_WRONG_PAR_VAL);
  EXPECT_EQ(log.back(), 5);
  // Id 5 is the twentieth in the order and is logged before it is refused; the five ids after it
  // are not applied.
  EXPECT_EQ(log.size(), 20u);
  EXPECT_EQ(g_zpn.zpn_mod_error[0], ZPN_WRONG_PAR_VAL);
  Sim(150);
  log.clear();
  // Set again after Sim(), so the test does not depend on the pointer outliving the reset.
  g_zpn.writer_log = &log;
  ASSERT_EQ(ZPN_set_parameters(0, g_zpn.zpndata[0].get()), 0);
  std::vector<int16_t> single;
  for (int16_t id = 0; id <= 24; ++id) single.push_back(id);
  // The ids rise except around MODE: 26 goes before 25, and 13, already written in the first run,
  // is written again after 27, which can change the resolution.
  for (int16_t id : {26, 25, 27, 13}) single.push_back(id);
  for (int16_t id = 28; id <= 52; ++id) single.push_back(id);
  EXPECT_EQ(log, single);
  // The log is a local vector, so the global pointer to it has to go before the test returns.
  g_zpn.writer_log = nullptr;
}

TEST_F(ZpnWriter, RateCodes) {
  // The step per code is 20 up to 255 and grows fourfold at 256, 1024, 4096 and 16384. Each range
  // goes on one new step above the last: 255 * 20 is 5100, and 256 gives 5100 + 80 = 5180.
  const std::pair<uint16_t, float> rows[] = {{255, 5100},      {256, 5180},         {1023, 66540},
                                             {1024, 66860},    {4096, 1050860},     {16384, 16783340},
                                             {65535, 268436460}};
  for (const auto& [code, counts] : rows) EXPECT_EQ(decode_rate_code(code), counts) << code;
}

TEST_F(ZpnWriter, SimulatedRatesWander) {
  Sim(150);
  Set(0, -100);   // first limit from the CFD window
  Set(12, 80);    // TAC window figures
  ASSERT_EQ(ZPN_clear_rates(0), 0);
  _CountingRates r{};
  EXPECT_EQ(ZPN_read_rates(0, &r), 0);
  EXPECT_FLOAT_EQ(r.sync_rate, 505000.0f);
  EXPECT_FLOAT_EQ(r.cfd_rate, 0.9f * 505000.0f);
  // The limit is lowered to one step of 5000 above the current rate, so the turn comes within the
  // next reads: 510000, 510000 again, then 505000.
  Priv(0).rate_factors[0] = 510000.0f;
  ZPN_read_rates(0, &r);
  EXPECT_FLOAT_EQ(r.sync_rate, 510000.0f);
  ZPN_read_rates(0, &r);  // above the limit: the step turns
  EXPECT_FLOAT_EQ(r.sync_rate, 510000.0f);
  ZPN_read_rates(0, &r);
  EXPECT_FLOAT_EQ(r.sync_rate, 505000.0f);
  float yrd[kYrdRateCount];
  EXPECT_EQ(YRD_read_rates(0, yrd), ZPN_NOT_AVAIL);
  Sim(330);
  EXPECT_EQ(ZPN_read_rates(0, &r), ZPN_NOT_AVAIL);
  // A 9 is planted so that the 0 below proves the simulated read filled the array.
  yrd[3] = 9;
  EXPECT_EQ(YRD_read_rates(0, yrd), 0);
  EXPECT_EQ(yrd[3], 0.0f);
  EXPECT_EQ(YRD_read_rates(0, nullptr), ZPN_WRONG_PAR2);
}

}  // namespace
