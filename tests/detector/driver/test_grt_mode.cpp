// Mode switching, close and clean-up, the library build and the twins.
#include <functional>

#include "common/qv_pci.h"
#include "tests/detector/driver/grt_test_util.h"

namespace {

using grttest::Card;
using grttest::GrtFixture;

// Follows modules through changes of mode, closing and re-initialisation. Most tests begin with
// ThreeCards(), which leaves three cards owned in hardware mode. They then call the driver and
// compare two views: the driver's own tables, and the fake cards, which show whether the in-use
// mark is set, whether all outputs are off and which writes arrived. Outputs are switched on
// before a card is released, since a check for AllOff() would otherwise prove nothing. The library
// build and the twin functions have their own set-up.
class GrtMode : public GrtFixture {
 protected:
  // Serial numbers rise with the slots, so modules 0, 1 and 2 are the cards a, b and c. The tests
  // rely on this pairing. The return type must stay void, because the ASSERT macros leave the
  // function with a plain return.
  void ThreeCards() {
    StartBus({Card("a", 1, 3, 0xD000, "GR1"), Card("b", 1, 5, 0xD100, "GR2"), Card("c", 1, 7, 0xD200, "GR3")});
    const std::string ini = Ini("SIMULATION = 0", {{0, "GRT_ACTIVE = 1"}, {1, "GRT_ACTIVE = 1"}, {2, "GRT_ACTIVE = 1"}});
    ASSERT_EQ(qv::GRT_init(ini.c_str()), 0);
    for (const char* n : {"a", "b", "c"}) ASSERT_TRUE(Fake(n)->InUse()) << n;
  }
};

TEST_F(GrtMode, HardwareToSimulationAndBack) {
  ThreeCards();
  // With -1 in place of a module number the call is not limited to one module, as card b shows
  // below.
  ASSERT_EQ(qv::GRT_set_parameter(-1, 2, 1, 1), 0);
  ASSERT_EQ(qv::GRT_set_parameter(-1, 10, 1, 1), 0);
  ASSERT_EQ(qv::GRT_enable_outputs(-1, 1), 0);
  ASSERT_FALSE(Fake("b")->AllOff());
  // One flag per module: 0 and 2 are simulated, 1 is dropped.
  const int16_t sim[8] = {1, 0, 1};
  EXPECT_EQ(qv::GRT_set_mode(100, 0, sim), 100);
  EXPECT_EQ(qv::GRT_get_mode(), 100);
  // Cards a and c must be released too, although their modules stay active, because a simulated
  // module owns no card.
  for (const char* n : {"a", "b", "c"}) {
    EXPECT_FALSE(Fake(n)->InUse()) << n;
    EXPECT_TRUE(Fake(n)->AllOff()) << n;  // no card is left powered without an owner
  }
  // The table now holds simulated entries, with slot numbers of 10 plus the module number and a
  // base address of 0. The dropped module 1 is marked with type -1.
  EXPECT_EQ(qv::grt_mod[0].slot_number, 10);
  EXPECT_EQ(qv::grt_mod[2].slot_number, 12);
  EXPECT_EQ(qv::grt_mod[1].module_type, -1);
  EXPECT_EQ(qv::GRT_test_if_active(0), 1);
  EXPECT_EQ(qv::GRT_test_if_active(1), 0);
  EXPECT_EQ(qv::GRT_test_if_active(2), 1);
  EXPECT_EQ(qv::grt[0].base_adr, 0);
  EXPECT_EQ(qv::grt_active_count, 2);
  // Parameters of a simulated module do not reach the card.
  Fake("a")->ClearWrites();
  EXPECT_EQ(qv::GRT_enable_outputs(0, 1), 0);
  EXPECT_TRUE(Fake("a")->Writes().empty());

  // Leaves out module 0, which was active in simulation, and brings back module 1, which was not.
  // The choice depends on these flags and not on the previous set.
  const int16_t hw[8] = {0, 1, 1};
  EXPECT_EQ(qv::GRT_set_mode(0, 0, hw), 0);
  EXPECT_EQ(qv::GRT_get_mode(), 0);
  EXPECT_FALSE(Fake("a")->InUse());
  EXPECT_TRUE(Fake("b")->InUse());
  EXPECT_TRUE(Fake("c")->InUse());
  // The real slot and base address are back in place of the simulated values.
  EXPECT_EQ(qv::grt_mod[1].slot_number, 5);
  EXPECT_EQ(qv::grt_mod[1].init, 0);
  EXPECT_EQ(qv::GRT_test_if_active(0), 0);
  EXPECT_EQ(qv::grt[1].base_adr, 0xD100);
  // Within hardware: module 1 released, module 2 kept.
  ASSERT_EQ(qv::GRT_set_parameter(-1, 2, 1, 1), 0);
  ASSERT_EQ(qv::GRT_enable_outputs(-1, 1), 0);
  ASSERT_FALSE(Fake("b")->AllOff());
  const int16_t only2[8] = {0, 0, 1};
  EXPECT_EQ(qv::GRT_set_mode(0, 0, only2), 0);
  EXPECT_FALSE(Fake("b")->InUse());
  EXPECT_TRUE(Fake("b")->AllOff());
  // The kept module is not initialised afresh: its outputs stay on while its neighbour is switched
  // off.
  EXPECT_FALSE(Fake("c")->AllOff());
  EXPECT_TRUE(Fake("c")->InUse());
  EXPECT_EQ(qv::GRT_test_if_active(1), 0);
}

TEST_F(GrtMode, SimulationToHardwareTestsTheMarkAgain) {
  ThreeCards();
  const int16_t all[8] = {1, 1, 1};
  ASSERT_EQ(qv::GRT_set_mode(100, 0, all), 100);
  // Another program takes card b while this one simulates.
  qv::kit::FakeBridge* br = bus_->bridge("b");
  // Sets the in-use bit directly in the fake bridge, past the driver. This is possible because
  // going into simulation has given the card up.
  br->Poke(0x50, br->Peek(0x50) | 0x80);
  // The second argument is 0, so a foreign mark is respected. The switch still succeeds with 0,
  // because the refusal concerns module 1 alone, and card a is taken as usual.
  EXPECT_EQ(qv::GRT_set_mode(0, 0, all), 0);
  EXPECT_EQ(qv::grt_mod[1].in_use, -1);
  EXPECT_EQ(qv::grt_mod[1].init, -4);
  EXPECT_EQ(qv::GRT_test_if_active(1), 0);
  EXPECT_EQ(qv::grt_mod[0].in_use, 1);
}

TEST_F(GrtMode, Refusals) {
  int16_t flags[8] = {};
  // An arbitrary value that shows whether the call touches grt_err. Before any initialisation the
  // call returns -7 and leaves it alone.
  qv::grt_err = 3;
  EXPECT_EQ(qv::GRT_set_mode(100, 0, flags), -7);
  EXPECT_EQ(qv::grt_err, 3);
  ThreeCards();
  // An empty selection is an error, but it still has an effect: module 0 is no longer active
  // afterwards.
  EXPECT_EQ(qv::GRT_set_mode(0, 0, flags), -5);
  EXPECT_EQ(qv::grt_err, -5);
  EXPECT_EQ(qv::GRT_test_if_active(0), 0);
  flags[0] = 1;
  // An unknown mode is refused even with a valid selection, and the current mode stays.
  EXPECT_EQ(qv::GRT_set_mode(7, 0, flags), -15);
  EXPECT_EQ(qv::GRT_get_mode(), 0);
  // A null selection gives the same code as one without any flag set.
  EXPECT_EQ(qv::GRT_set_mode(0, 0, nullptr), -5);
}

TEST_F(GrtMode, CloseSwitchesEverythingOff) {
  ThreeCards();
  // The parameters are set first and the outputs enabled last. The ASSERT on card a then proves
  // that there is something for the close to switch off.
  ASSERT_EQ(qv::GRT_set_parameter(-1, 2, 1, 1), 0);
  ASSERT_EQ(qv::GRT_set_parameter(-1, 10, 1, 1), 0);
  ASSERT_EQ(qv::GRT_set_parameter(-1, 5, 1, 60), 0);
  ASSERT_EQ(qv::GRT_enable_outputs(-1, 1), 0);
  ASSERT_FALSE(Fake("a")->AllOff());
  // The return value tells the two cases apart: 2 when there was something to close, 1 when the
  // driver was closed already.
  EXPECT_EQ(qv::GRT_close(), 2);
  for (const char* n : {"a", "b", "c"}) {
    EXPECT_TRUE(Fake(n)->AllOff()) << n;
    EXPECT_FALSE(Fake(n)->InUse()) << n;
  }
  EXPECT_EQ(qv::GRT_close(), 1);
  EXPECT_EQ(qv::grt_mod[0].module_type, -1);
  // Nothing reaches a released card any more.
  Fake("a")->ClearWrites();
  // After closing, the call fails with -8 before anything is written to the card.
  EXPECT_EQ(qv::GRT_set_parameter(0, 2, 1, 1), -8);
  EXPECT_TRUE(Fake("a")->Writes().empty());
  // A new initialisation takes the cards again.
  const std::string ini = Ini("SIMULATION = 0", {{0, "GRT_ACTIVE = 1"}});
  EXPECT_EQ(qv::GRT_init(ini.c_str()), 0);
  EXPECT_TRUE(Fake("a")->InUse());
}

TEST_F(GrtMode, ReinitialisationKeepsItsOwnModules) {
  ThreeCards();
  const std::string ini = Ini("SIMULATION = 0", {{0, "GRT_ACTIVE = 1"}, {1, "GRT_ACTIVE = 1"}, {2, "GRT_ACTIVE = 1"}});
  // The cards still carry the marks set by the first initialisation. They must be recognised as
  // the driver's own, or each module would end with in_use -1 and init -4, as a card held by
  // another program does.
  EXPECT_EQ(qv::GRT_init(ini.c_str()), 0);
  for (int m = 0; m < 3; m++) {
    EXPECT_EQ(qv::grt_mod[m].in_use, 1) << m;
    EXPECT_EQ(qv::grt_mod[m].init, 0) << m;
  }
}

TEST_F(GrtMode, CleanupReleasesAndKeepsBridgesOpen) {
  ThreeCards();
  ASSERT_EQ(qv::GRT_set_parameter(0, 10, 0, 1), 0);
  // Clean-up does less than closing: outputs go off and the marks are removed, but the bridges and
  // the kernel handle stay open and the mode is kept.
  qv::grt_cleanup();
  for (const char* n : {"a", "b", "c"}) {
    EXPECT_TRUE(Fake(n)->AllOff()) << n;
    EXPECT_FALSE(Fake(n)->InUse()) << n;
  }
  EXPECT_EQ(qv::grt_mod[0].in_use, 0);
  EXPECT_EQ(qv::grt_mod[0].init, -1);
  EXPECT_NE(qv::grt_priv[0].plx_handle, nullptr);  // this platform keeps them
  EXPECT_TRUE(qv::grt_holds_kernel_handle());
  EXPECT_EQ(qv::GRT_get_mode(), 0);
}

TEST_F(GrtMode, LibraryBuild) {
  StartBus({Card("a", 1, 3, 0xD000, "GR1")});
  qv::grt_library_load();
  // Taken after loading, so the scan made by the load itself is included and any further one would
  // show as a difference.
  const uint64_t scans = bus_->bus()->Scans();
  EXPECT_EQ(qv::no_of_grt_modules, 1u);
  EXPECT_TRUE(qv::grt_holds_kernel_handle());
  const std::string ini = Ini("SIMULATION = 0", {{0, "GRT_ACTIVE = 1"}});
  EXPECT_EQ(qv::GRT_init(ini.c_str()), 0);
  EXPECT_EQ(bus_->bus()->Scans(), scans);  // works from the load-time scan
  EXPECT_TRUE(Fake("a")->InUse());
  EXPECT_EQ(qv::GRT_set_parameter(0, 10, 0, 1), 0);
  qv::grt_library_unload();
  EXPECT_TRUE(Fake("a")->AllOff());
  EXPECT_FALSE(Fake("a")->InUse());
  // Unloading goes further than grt_cleanup(): the bridge is closed as well, the kernel handle is
  // given back and its user count falls to 0.
  EXPECT_EQ(qv::grt_priv[0].plx_handle, nullptr);
  EXPECT_FALSE(qv::grt_holds_kernel_handle());
  EXPECT_EQ(qv::kernel_handle_users(), 0);
  // Closed and initialised again in the same process: the handle comes back.
  EXPECT_EQ(qv::GRT_init(ini.c_str()), 0);
  EXPECT_TRUE(qv::grt_holds_kernel_handle());
  EXPECT_EQ(qv::GRT_close(), 2);
  EXPECT_FALSE(qv::grt_holds_kernel_handle());
}

TEST_F(GrtMode, TwinsForward) {
  // Two modules starting with the first, so the indices 0 and 1 are active and the others are not.
  qv::GRT_force_mode(100, 2, 1);
  EXPECT_EQ(qv::GRTstd_init(nullptr), 0);
  // Every output exists twice, one for the twin and one for the plain function, so that neither
  // can pass on a result left by the other.
  float fv = 0, fw = 0;
  int16_t a = 0, b = 0;
  Grtdata ra{}, rb{};
  _GRTModInfo ia{}, ib{};
  _GRT_EEP_Data ea{}, eb{};
  char sa[64] = {}, sb[64] = {};
  const int16_t flags[8] = {1, 1};
  struct Pair {
    const char* name;
    std::function<int32_t()> twin;
    std::function<int32_t()> plain;
  };
  // The entries run in this order on one shared driver state, the twin before the plain function.
  // Some use module numbers such as 8 or 9 on purpose, so that error codes are compared too. The
  // gain limit is passed by pointer, so its entry loads 200 just before each call, because earlier
  // entries use the same variables.
  const Pair pairs[] = {
      {"test_if_active", [] { return qv::GRTstd_test_if_active(9); }, [] { return qv::GRT_test_if_active(9); }},
      {"get_init_status", [&] { return qv::GRTstd_get_init_status(1, &a); }, [&] { return qv::GRT_get_init_status(1, &b); }},
      {"get_module_info", [&] { return qv::GRTstd_get_module_info(1, &ia); }, [&] { return qv::GRT_get_module_info(1, &ib); }},
      {"set_parameters", [&] { return qv::GRTstd_set_parameters(5, 0, &ra); }, [&] { return qv::GRT_set_parameters(5, 0, &rb); }},
      {"get_parameters", [&] { return qv::GRTstd_get_parameters(0, &ra); }, [&] { return qv::GRT_get_parameters(0, &rb); }},
      {"get_parameter", [&] { return qv::GRTstd_get_parameter(0, 17, &fv); }, [&] { return qv::GRT_get_parameter(0, 17, &fw); }},
      {"set_parameter", [] { return qv::GRTstd_set_parameter(0, 3, 1, 1); }, [] { return qv::GRT_set_parameter(0, 3, 1, 1); }},
      {"enable_outputs", [] { return qv::GRTstd_enable_outputs(4, 1); }, [] { return qv::GRT_enable_outputs(4, 1); }},
      {"clear_overload", [] { return qv::GRTstd_clear_overload(9); }, [] { return qv::GRT_clear_overload(9); }},
      {"get_overload_state", [&] { return qv::GRTstd_get_overload_state(1, &a); }, [&] { return qv::GRT_get_overload_state(1, &b); }},
      {"get_curr_lmt_state", [&] { return qv::GRTstd_get_curr_lmt_state(8, &a); }, [&] { return qv::GRT_get_curr_lmt_state(8, &b); }},
      {"get_mode", [] { return qv::GRTstd_get_mode(); }, [] { return qv::GRT_get_mode(); }},
      {"set_mode", [&] { return qv::GRTstd_set_mode(100, 0, flags); }, [&] { return qv::GRT_set_mode(100, 0, flags); }},
      {"get_error_string", [&] { return qv::GRTstd_get_error_string(-9, sa, 64); }, [&] { return qv::GRT_get_error_string(-9, sb, 64); }},
      {"get_eeprom_data", [&] { return qv::GRTstd_get_eeprom_data(1, &ea); }, [&] { return qv::GRT_get_eeprom_data(1, &eb); }},
      {"write_eeprom_data", [&] { return qv::GRTstd_write_eeprom_data(0, 1, &ea); }, [&] { return qv::GRT_write_eeprom_data(0, 1, &eb); }},
      {"get_gain_HV_limit", [&] { return qv::GRTstd_get_gain_HV_limit(0, 3, &a); }, [&] { return qv::GRT_get_gain_HV_limit(0, 3, &b); }},
      {"set_gain_HV_limit", [&] { a = 200; return qv::GRTstd_set_gain_HV_limit(0, 0, &a); }, [&] { b = 200; return qv::GRT_set_gain_HV_limit(0, 0, &b); }},
  };
  for (const Pair& p : pairs) EXPECT_EQ(p.twin(), p.plain()) << p.name;
  // The loop compares return values only, so texts and records filled through pointers are
  // compared here.
  EXPECT_STREQ(sa, sb);
  EXPECT_STREQ(ea.serial_no, eb.serial_no);
  EXPECT_EQ(ia.slot_number, ib.slot_number);
  // Closing through the twin acts on the same state, so the second call finds the driver closed
  // and returns 1.
  EXPECT_EQ(qv::GRTstd_close(), 2);
  EXPECT_EQ(qv::GRTstd_close(), 1);
}

}  // namespace
