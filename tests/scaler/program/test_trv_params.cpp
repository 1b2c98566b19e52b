// Parameter tables, applying program and module parameters, system
// initialisation and the measurement-memory pointers.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "scaler/program/trv_io.h"
#include "trv_prog_util.h"

using namespace qv;

namespace {

using trvprog::CountMessages;
using trvprog::Messages;

// Adds nothing to the base fixture. The tests share the globals g_par, g_mods, g_mem and g_prog,
// so each sets the mode and points it relies on. Where a test needs the driver, it first calls
// Init with a module type and the list of active modules, and stops there if that fails.
class Params : public trvprog::ProgFixture {};

// Reads the i member, so it suits integer entries of the program set; F and G entries are read
// through f and g instead.
int PI(int id) { return read_parameter(g_par.prog_params, id).i; }

TEST_F(Params, FreshSetsHoldTheTableDefaults) {
  EXPECT_EQ(PI(PR_SLEEP), 5);
  EXPECT_STREQ(read_parameter(g_par.prog_params, PR_FNAME).text, "FILE1.SDT");
  EXPECT_STREQ(read_parameter(g_par.prog_params, PR_MVR_FN).text, "MVR.CFG");
  EXPECT_STREQ(read_parameter(g_par.prog_params, PR_PFNAME).text, "IMAGE.PRT");
  // 983055 is 15 * 65536 + 15, or 0x000F000F: both 16-bit halves hold 15. The halves are tested
  // separately in ActionMasksAndAccumulation.
  EXPECT_EQ(read_parameter(g_par.prog_params, PR_POINT_ACT).u, 983055u);
  EXPECT_FLOAT_EQ(read_parameter(g_par.prog_params, PR_COL_TIME).f, 1.0f);
  // Two numbers share this one entry, the first in the upper 16 bits and the second in the lower:
  // 1024 * 65536 + 768 = 67109632.
  const int size = read_parameter(g_par.disp_params, DI_SIZE).i;
  EXPECT_EQ(size >> 16, 1024);
  EXPECT_EQ(size & 0xFFFF, 768);
  // The default is the largest 32-bit value, so it must be read through u; as a signed int the
  // same bits would be -1.
  EXPECT_EQ(read_parameter(g_par.disp_params, DI_MAXCNT).u, 4294967295u);
  EXPECT_EQ(read_parameter(g_par.disp_params, DI_GCOL_F).i, 8);  // grid colour
  for (auto* m : g_par.mod) {
    EXPECT_EQ(read_parameter(m, MP_INP_HOLD).i, 15);
    EXPECT_FLOAT_EQ(read_parameter(m, MP_GATE_A).f, -2.5f);
    EXPECT_FLOAT_EQ(read_parameter(m, MP_INP_THR_B).f, -0.1f);
    EXPECT_EQ(parameter_type(m, MP_EVENT_THR_A), 'G');
  }
  EXPECT_FLOAT_EQ(static_cast<float>(prog_par_table[PR_COL_TIME].min), 2.5e-7f);
}

// An out-of-range value is not refused but moved to the nearest limit: 99 becomes 15, -4 becomes 0
// and 3.0 becomes 2.5. The last case is the counterpart, a value that is stored as given.
TEST_F(Params, SetsClampToTheirLimits) {
  struct Case { _ParamSet* set; int id; _ParVal in; double expect; };
  _ParVal big{};
  big.g = 65535;
  const Case cases[] = {
      {g_par.prog_params, PR_POINTS, par_int(1), 2},
      {g_par.prog_params, PR_SLEEP, par_int(99), 15},
      {g_par.prog_params, PR_CYCLES, par_int(-4), 0},
      {g_par.disp_params, DI_TRNO, par_int(0), 1},
      {g_par.mod[0], MP_GATE_A, par_float(3.0f), 2.5},
      {g_par.mod[2], MP_INP_HOLD, par_int(0), 1},
      {g_par.mod[1], MP_EVENT_THR_A, big, 65535},
  };
  for (const auto& c : cases) {
    set_parameter(c.set, c.id, c.in);
    _ParVal v = read_parameter(c.set, c.id);
    char t = parameter_type(c.set, c.id);
    // The entry's type letter decides which member holds the value, with i for everything but F
    // and G. The expected 2.5 has an exact float form, so widening to double adds no error.
    double got = t == 'F' ? v.f : t == 'G' ? v.g : v.i;
    EXPECT_DOUBLE_EQ(got, c.expect) << c.id;
  }
}

TEST_F(Params, PointsDivideTheMemory) {
  ASSERT_EQ(Init(41, {0}), 0);
  struct Case { int mode, points; int max_curve; int block; int stored; };
  // The block is the point count rounded up to a power of two, at least 1024, and twice that in
  // mode 2; the curves are 65536 divided by it. So 1025 points give 2048 and 32 curves in mode 1,
  // but 4096 and 16 in mode 2. At 65536 points mode 2 can store only 32768, since the doubled
  // block already fills the memory.
  const Case cases[] = {
      {1, 1024, 64, 1024, 1024}, {1, 1025, 32, 2048, 1025}, {1, 65536, 1, 65536, 65536},
      {2, 1024, 32, 2048, 1024}, {2, 1025, 16, 4096, 1025}, {2, 65536, 1, 65536, 32768},
      {0, 2, 64, 1024, 2},
  };
  for (const auto& c : cases) {
    // The mode goes first so that the points are limited by the rules of this case and not by
    // those of the case before.
    set_system_parameter(PR_MODE, par_int(c.mode));
    set_system_parameter(PR_POINTS, par_int(c.points));
    EXPECT_EQ(g_par.max_curve, c.max_curve) << c.mode << "/" << c.points;
    EXPECT_EQ(g_par.block_length, c.block) << c.mode << "/" << c.points;
    EXPECT_EQ(PI(PR_POINTS), c.stored);
    // This is the index of the last point, not a count: 1024 points give 1023. In mode 0 it is 0
    // whatever is stored. The driver's end pointer, read below, must hold the same number.
    EXPECT_EQ(g_par.points, c.mode == 0 ? 0 : c.stored - 1);
    // Each curve takes one block in each of two channels, and the total covers four modules: 64
    // curves give 128 blocks per module and 512 in all.
    EXPECT_EQ(g_par.max_block, 2 * c.max_curve);
    EXPECT_EQ(g_par.total_block, 8 * c.max_curve);
    float end = 0;
    TRV_get_parameter(0, TRV_ID_END_PTR, &end);
    EXPECT_EQ(static_cast<int>(end), g_par.points);
  }
  // Lowering the points keeps the layout while the curve still fills half a block.
  set_system_parameter(PR_MODE, par_int(1));
  set_system_parameter(PR_POINTS, par_int(4096));
  ASSERT_EQ(g_par.max_curve, 16);
  // 3000 points still need a block of 4096, so 16 curves remain. 1500 fit into 2048, and 65536 /
  // 2048 gives 32.
  set_system_parameter(PR_POINTS, par_int(3000));
  EXPECT_EQ(g_par.max_curve, 16);
  set_system_parameter(PR_POINTS, par_int(1500));
  EXPECT_EQ(g_par.max_curve, 32);
  EXPECT_EQ(g_par.block_length, 2048);
  // Mode 1 -> 2 with 65536 points clamps them and recomputes.
  set_system_parameter(PR_POINTS, par_int(65536));
  set_system_parameter(PR_MODE, par_int(2));
  EXPECT_EQ(PI(PR_POINTS), 32768);
  EXPECT_EQ(g_par.mem_ptr_limit, 0x8000);
  // The module set has its own numbering of the modes: program mode 2 is stored there as 1.
  EXPECT_EQ(read_module_parameter(0, MP_MODE).i, 1);
}

TEST_F(Params, CurvesStayWithinTheLayout) {
  ASSERT_EQ(Init(41, {0}), 0);
  set_system_parameter(PR_MODE, par_int(1));
  set_system_parameter(PR_POINTS, par_int(1024));  // 64 curves
  set_system_parameter(PR_CURVES, par_int(10));
  set_system_parameter(PR_FCURVE, par_int(60));
  // Ten curves starting at 60 would end at 69, beyond the 64 that fit. The last possible start is
  // 64 - 10 + 1 = 55, and the measured curve follows it.
  EXPECT_EQ(PI(PR_FCURVE), 55);
  EXPECT_EQ(g_par.meas_curve, 55);
  // Fewer curves fit: PR_CURVES and then PR_FCURVE come down.
  set_system_parameter(PR_POINTS, par_int(8192));  // 8 curves
  EXPECT_EQ(g_par.max_curve, 8);
  EXPECT_EQ(PI(PR_CURVES), 8);
  // The limit for the first curve depends on the number of curves, hence the order: 10 curves are
  // cut to 8, then 8 - 8 + 1 leaves 1 as the only start.
  EXPECT_EQ(PI(PR_FCURVE), 1);
  EXPECT_EQ(g_mem.cur_meas_info->curves, 8);
  EXPECT_EQ(g_mem.cur_meas_info_no, 0);
}

TEST_F(Params, ActionMasksAndAccumulation) {
  ASSERT_EQ(Init(41, {0}), 0);
  struct Case { int mode; unsigned value; int point_mask, start_mask; };
  // The upper half of the value sets bit 1 of the mask and the lower half sets bit 2, so
  // 0x00030002 gives 3. Mode 0 suppresses both masks, while mode 2 suppresses only the one for
  // each point.
  const Case cases[] = {
      {1, 0x000F0000u, 1, 1}, {2, 0x000F0000u, 0, 1}, {0, 0x000F000Fu, 0, 0},
      {1, 0x0000000Fu, 2, 2}, {1, 0x00030002u, 3, 3},
  };
  for (const auto& c : cases) {
    set_system_parameter(PR_MODE, par_int(c.mode));
    set_system_parameter(PR_POINT_ACT, par_uint(c.value));
    set_system_parameter(PR_START_ACT, par_uint(c.value));
    EXPECT_EQ(g_par.stepping_after_each_point, c.point_mask) << c.mode << " " << c.value;
    EXPECT_EQ(g_par.stepping_at_start, c.start_mask);
  }
  // Accumulation only works in Multiscaler mode; the stored value stays as given.
  set_system_parameter(PR_MODE, par_int(0));
  set_system_parameter(PR_STEPS, par_int(7));
  set_system_parameter(PR_ACCUM, par_int(1));
  EXPECT_EQ(PI(PR_ACCUM), 1);
  EXPECT_EQ(g_par.accum, 0);
  EXPECT_EQ(g_par.accu_steps, 0);
  set_system_parameter(PR_MODE, par_int(1));
  set_system_parameter(PR_ACCUM, par_int(1));
  EXPECT_EQ(g_par.accum, 1);
  // accu_steps holds one less than the steps, 7 - 1 = 6, and 0 while accumulation is off. The
  // measurement info keeps the full 7.
  EXPECT_EQ(g_par.accu_steps, 6);
  EXPECT_EQ(g_mem.cur_meas_info->steps, 7);
}

TEST_F(Params, CollectionTimeFollowsTheDriversReadBack) {
  ASSERT_EQ(Init(41, {0}), 0);
  // The driver rounds the collection time; the set keeps what it reports and
  // the overall time follows its macro time.
  set_system_parameter(PR_COL_TIME, par_float(0.0012345f));
  float drv = 0, macro = 0;
  TRV_get_parameter(0, TRV_ID_COLLECT_TIME, &drv);
  TRV_get_parameter(0, TRV_ID_MACRO_TIME, &macro);
  // One read-back value has to reach the module set, g_par, the program set and the current
  // measurement info. A copy that kept the requested 0.0012345 would disagree with the hardware.
  EXPECT_FLOAT_EQ(read_module_parameter(0, MP_COL_TIME).f, drv);
  EXPECT_FLOAT_EQ(read_module_parameter(0, MP_ALL_TIME).f, macro);
  EXPECT_FLOAT_EQ(g_par.col_time, drv);
  EXPECT_FLOAT_EQ(read_parameter(g_par.prog_params, PR_COL_TIME).f, drv);
  EXPECT_FLOAT_EQ(read_parameter(g_par.prog_params, PR_ALL_TIME).f, macro);
  EXPECT_FLOAT_EQ(g_mem.cur_meas_info->col_time, drv);
  // The overall time is held at or above the collection time.
  set_system_parameter(PR_ALL_TIME, par_float(drv / 10));
  // The request was a tenth of the collection time, so it must have been raised. The factor 0.999
  // leaves room for rounding of the time that comes back.
  EXPECT_GE(read_parameter(g_par.prog_params, PR_ALL_TIME).f, drv * 0.999f);
}

TEST_F(Params, ModuleParametersGoThroughTheDriver) {
  ASSERT_EQ(Init(41, {0}), 0);
  struct Case { int id; int drv; _ParVal v; };
  _ParVal ev{};
  ev.g = 500;
  // Each row pairs the id in the module set with the driver's id for the same setting, since the
  // two numberings are separate.
  const Case cases[] = {
      {MP_TRIGGER, TRV_ID_TRIGGER, par_int(2)},
      {MP_GATE_A, TRV_ID_GATE_LEVEL_A, par_float(0.5f)},
      {MP_INP_THR_B, TRV_ID_INP_THRESHOLD_B, par_float(-0.3f)},
      {MP_EVENT_THR_A, TRV_ID_EVENT_THRESHOLD_A, ev},
      {MP_TRIG_THR, TRV_ID_TRIG_THRESHOLD, par_float(0.2f)},
      {MP_INP_HOLD, TRV_ID_INP_HOLDOFF, par_int(3)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(set_module_parameter(0, static_cast<int16_t>(c.id), c.v), 0) << c.id;
    float back = 0;
    TRV_get_parameter(0, static_cast<int16_t>(c.drv), &back);
    _ParVal s = read_module_parameter(0, static_cast<int16_t>(c.id));
    char t = parameter_type(g_par.mod[0], c.id);
    double stored = t == 'F' ? s.f : t == 'G' ? s.g : s.i;
    // The set must hold what the driver reports, not what was asked for. The driver answers in
    // float, so for integer and G entries the fraction is cut off before comparing.
    EXPECT_DOUBLE_EQ(stored, t == 'F' ? back : std::trunc(back)) << c.id;
  }
  // MP_ENABLE_MEAS 0 switches the 12 V output off too.
  set_module_parameter(0, MP_ENABLE_MEAS, par_int(0));
  // Both start at 1 so that a 0 can only come from the driver.
  float out12 = 1, en = 1;
  TRV_get_parameter(0, TRV_ID_OUT12V, &out12);
  TRV_get_parameter(0, TRV_ID_ENABLE_MEAS, &en);
  EXPECT_EQ(out12, 0.0f);
  EXPECT_EQ(en, 0.0f);
  // MP_BASE is neither written nor stored here.
  const int base = read_module_parameter(0, MP_BASE).i;
  set_module_parameter(0, MP_BASE, par_int(base + 32));
  EXPECT_EQ(read_module_parameter(0, MP_BASE).i, base);
  // A module that the driver refuses: one message, the stored value unchanged.
  const float before = read_module_parameter(2, MP_GATE_A).f;
  // Module 2 was not in the Init list, so the driver rejects the write. Earlier messages are
  // cleared to make the count of one belong to this call.
  Messages().clear();
  EXPECT_NE(set_module_parameter(2, MP_GATE_A, par_float(1.0f)), 0);
  EXPECT_FLOAT_EQ(read_module_parameter(2, MP_GATE_A).f, before);
  EXPECT_EQ(Messages().size(), 1u);
}

TEST_F(Params, InitWithModulesOneAndThree) {
  ASSERT_EQ(Init(40, {1, 3}), 0);
  EXPECT_EQ(g_mods.no_of_active_trv, 2);
  EXPECT_EQ(g_mods.total_no_of_trv, 2);
  // The current module is the lowest active one, here 1 because module 0 is absent.
  EXPECT_EQ(g_mods.mod_no, 1);
  EXPECT_STREQ(g_mods.module_type_text, "TRV-400");
  EXPECT_EQ(g_prog.system_status, 100);
  EXPECT_TRUE(g_mods.act_mod[1] && g_mods.act_mod[3]);
  EXPECT_FALSE(g_mods.act_mod[0] || g_mods.act_mod[2]);
  float out12 = 0;
  TRV_get_parameter(3, TRV_ID_OUT12V, &out12);
  EXPECT_EQ(out12, 1.0f);
  ASSERT_EQ(trv_alloc_memory(), 0);
  EXPECT_FALSE(g_mem.trv_buffer[0]);
  EXPECT_TRUE(g_mem.trv_buffer[1]);
  EXPECT_FALSE(g_mem.trv_buffer[2]);
  EXPECT_TRUE(g_mem.trv_buffer[3]);
  set_parameter(g_par.disp_params, DI_TRNO, par_int(3));
  trv_setup_traces();
  EXPECT_EQ(g_mem.no_of_active_traces, 3);
  for (int i = 0; i < 8; ++i) {
    const TrvTrace& t = g_mem.traces[static_cast<size_t>(i)];
    EXPECT_EQ(t.module, 1);
    EXPECT_EQ(t.active, i < 3 ? 1 : 0);
    // Traces alternate between the channels and move on one block after each pair. Trace index 5
    // has 5 % 2 = 1 and 5 / 2 = 2, so it points to the third block of the second channel. Inactive
    // traces get their pointers too.
    EXPECT_EQ(t.data, g_mem.trv_buffer[1].get() + (i % 2) * 0x10000 + (i / 2) * g_par.block_length);
  }
  // Current-curve pointers: only modules with a buffer.
  set_system_parameter(PR_MODE, par_int(1));
  set_system_parameter(PR_POINTS, par_int(1024));
  set_system_parameter(PR_FCURVE, par_int(3));
  // The pointers are computed from the buffers, block length and first curve, so this call has to
  // follow the allocation and the parameter changes. Curve 3 starts at (3 - 1) * 1024, and its
  // time data half a block later, at + 512.
  set_mod_data();
  uint32_t* b = g_mem.trv_buffer[1].get();
  EXPECT_EQ(g_mem.mod_data[1][0], b + 2 * 1024);
  EXPECT_EQ(g_mem.mod_time_data[1][0], b + 2 * 1024 + 512);
  EXPECT_EQ(g_mem.mod_data[1][1], b + 0x10000 + 2 * 1024);
  EXPECT_EQ(g_mem.mod_time_data[1][1], b + 0x10000 + 2 * 1024 + 512);
  EXPECT_EQ(g_mem.mod_data[0][0], nullptr);
  EXPECT_EQ(g_mem.mod_time_data[2][1], nullptr);
  // Shut-down switches the 12 V outputs off and gives the modules back.
  trv_shutdown();
  EXPECT_FALSE(g_mem.trv_buffer[1]);
  EXPECT_EQ(g_mem.mod_data[1][0], nullptr);
}

TEST_F(Params, SettingsFileFailuresAndNoModule) {
  // A settings file that cannot be opened: its message, -5.
  Messages().clear();
  EXPECT_EQ(init_system((dir_ / "missing.ini").c_str()), -5);
  EXPECT_EQ(CountMessages("TRV_OPEN_FILE"), 1);
  // No active module: -1, nothing applied.
  trv_reset_driver_state();
  // Set to 0 beforehand because a successful start leaves 100 here; still finding 0 afterwards
  // shows that Init stopped before applying anything.
  g_prog.system_status = 0;
  EXPECT_EQ(Init(41, {}), -1);
  EXPECT_EQ(g_mods.no_of_active_trv, 0);
  EXPECT_EQ(g_prog.system_status, 0);
}

TEST_F(Params, ReinitWithoutSettingsFileRereadsTheActiveModules) {
  ASSERT_EQ(Init(41, {0, 1}), 0);
  const auto info = g_mods.mod_info;
  const int16_t total = g_mods.total_no_of_trv;
  // The panel left only module 1 active and changed a driver value.
  g_mods.act_mod[0] = 0;
  g_mods.no_of_active_trv = 1;
  TRV_set_parameter(1, TRV_ID_TRIGGER, 2.0f);
  // The type is wiped on purpose: the 41 expected below can then come only from reading the module
  // again. The trigger value set through the driver alone proves the same for the parameter set.
  g_mods.module_type[1] = 0;
  EXPECT_GE(init_system(nullptr), 0);
  EXPECT_EQ(g_mods.mod_no, 1);
  EXPECT_EQ(g_mods.module_type[1], 41);
  EXPECT_EQ(read_module_parameter(1, MP_TRIGGER).i, 2);
  EXPECT_EQ(g_mods.init_act_mod[0], 0);
  EXPECT_EQ(g_mods.total_no_of_trv, total);
  EXPECT_EQ(std::memcmp(&info, &g_mods.mod_info, sizeof info), 0);
  // The EEPROM's calibration limits bound the float entries.
  const _ParEntry* e = g_par.mod[1]->entries[MP_GATE_A];
  EXPECT_FLOAT_EQ(e->min.f, g_mods.eep[1].gate_min);
  EXPECT_FLOAT_EQ(e->max.f, g_mods.eep[1].gate_max);
}

TEST(HardAccu, ByTypeVersionAndSimulationValue) {
  struct Case { int type; int version; int ext; int expect; };
  // The upper byte of the version decides for type 40: 0x0203 is too low, 0x0300 is enough. In the
  // last argument the lower byte is the module type and the upper byte overrides the result:
  // 0x0129 is type 41 switched off, 0x021E is type 30 switched on.
  const Case cases[] = {
      {40, 0x0200, 0, 0}, {40, 0x0300, 0, 1}, {40, 0x0203, 0, 0}, {41, 0x0000, 0, 1},
      {30, 0x0900, 0, 0}, {41, 0x0000, 0x0129, 0}, {30, 0x0000, 0x021E, 1}, {40, 0x0300, 0x0328, 1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(hard_accu_from(c.type, static_cast<int16_t>(c.version), static_cast<int16_t>(c.ext)),
              c.expect)
        << c.type << " " << c.version << " " << c.ext;
}

TEST_F(Params, HardwareAccumulationByVersionAndSimulationValue) {
  struct Case { int sim; int16_t ext; int expect; };
  const Case cases[] = {
      {41, 0, 1},           // TRV-400A always
      {41, 0x0100 | 41, 0},  // high byte 1 switches it off
  };
  for (const auto& c : cases) {
    trv_reset_driver_state();
    // The simulation value must be in place before Init, which works out hard_accu_possible from
    // it.
    g_prog.ext_sim_switch = c.ext;
    ASSERT_EQ(Init(c.sim, {0}), 0) << c.sim;
    EXPECT_EQ(g_mods.hard_accu_possible[0], c.expect) << c.sim << " " << c.ext;
  }
}

}  // namespace
