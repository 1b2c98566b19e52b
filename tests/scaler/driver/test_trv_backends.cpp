// One suite of driver behaviour that holds whatever runs behind the driver:
// the driver's own simulation, a type-41 card on the fake bus, and the same
// card reached through the Linux backend over the test kernel, bound to
// vfio-pci (VFIO) or to no driver (its sysfs resource files, no DMA).
// Another backend is one more instantiation at the end of this file.
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "tests/scaler/driver/trv_hw_util.h"

namespace {

enum class Backend { kSimulation, kFakeBus, kLinuxVfio, kLinuxSysfs };

std::string BackendName(const ::testing::TestParamInfo<Backend>& p) {
  switch (p.param) {
    case Backend::kSimulation:
      return "Simulation";
    case Backend::kFakeBus:
      return "FakeBus";
    case Backend::kLinuxVfio:
      return "LinuxVfio";
    case Backend::kLinuxSysfs:
      return "LinuxSysfs";
  }
  return "Unknown";
}

class TrvBackend : public trvtest::TrvFixture, public ::testing::WithParamInterface<Backend> {
 protected:
  void SetUp() override {
    TrvFixture::SetUp();
    std::string base = "SIMULATION = 41";
    if (GetParam() == Backend::kFakeBus) kernel_.emplace(qv::fakes::BusKernel::kFakeBus);
    if (GetParam() == Backend::kLinuxVfio) kernel_.emplace(qv::fakes::BusKernel::kFakeVfio);
    if (GetParam() == Backend::kLinuxSysfs) kernel_.emplace(qv::fakes::BusKernel::kFakeSysfs);
    if (hardware()) {
      StartBus({trvtest::PciCard("c0", 41, 2, 3, 0xE000), trvtest::PciCard("c1", 41, 2, 4, 0xE100)});
      base = "SIMULATION = 0";
    }
    ASSERT_EQ(qv::TRV_init(Ini(base, {{0, "ACTIVE = 1\nENABLE_MEAS = 1\nCOLLECT_TIME = 0.001"},
                                      {1, "ACTIVE = 1\nENABLE_MEAS = 0"}})
                               .c_str()),
              0)
        << qv::trv_err_string;
  }
  bool hardware() const { return GetParam() != Backend::kSimulation; }
  std::optional<qv::fakes::ScopedBusKernel> kernel_;
  // Polls the driver 1 ms of fake time apart until it reports the end.
  int16_t RunToEnd(int max_polls = 100000) {
    int16_t busy = -1;
    for (int i = 0; i < max_polls; i++) {
      qv::AdvanceFakeClock(0.001);
      if (qv::TRV_test_if_busy(&busy) != 0 || busy == 0) break;
    }
    return busy;
  }
};

TEST_P(TrvBackend, ModulesComeUp) {
  EXPECT_EQ(qv::TRV_get_mode(), hardware() ? 0 : 41);
  for (int16_t m : {0, 1}) {
    SCOPED_TRACE(m);
    _TRVModInfo info{};
    ASSERT_EQ(qv::TRV_get_module_info(m, &info), 0);
    EXPECT_EQ(info.module_type, TRV_TYPE_PCI54);
    EXPECT_EQ(info.in_use, 1);
    EXPECT_EQ(info.init_status, TRV_INIT_OK);
    EXPECT_EQ(qv::TRV_test_if_active(m), 1);
    EXPECT_EQ(qv::TRV_test_id(m), TRV_TYPE_PCI54);
  }
  EXPECT_EQ(qv::TRV_test_if_active(2), 0);
  if (hardware()) {
    EXPECT_TRUE(Card("c0")->InUse());
    EXPECT_TRUE(Card("c1")->InUse());
  }
}

TEST_P(TrvBackend, CurveRunFromStartToEnd) {
  ASSERT_EQ(qv::TRV_set_parameter(0, TRV_ID_START_PTR, 0), 0);
  ASSERT_EQ(qv::TRV_set_parameter(0, TRV_ID_END_PTR, 99), 0);
  ASSERT_EQ(qv::TRV_start_measure(), 0);
  EXPECT_EQ(qv::TRV_start_measure(), qv::TRV_SYS_ARMED);
  int16_t busy = -1;
  EXPECT_EQ(qv::TRV_test_if_busy(&busy), 0);
  EXPECT_EQ(busy, 1);
  EXPECT_EQ(RunToEnd(), 0);
  std::vector<uint32_t> a(256, 0xDEAD), b(256, 0xDEAD);
  uint32_t n = 0;
  if (GetParam() == Backend::kLinuxSysfs) {
    // A type-41 module's curves come by DMA, which a card without VFIO has
    // not. The code stays the table's; why, and what to do, reach the caller
    // at the refusal (standard error, once per card) and in the code's text.
    testing::internal::CaptureStderr();
    EXPECT_EQ(qv::TRV_read_data(0, &n, 0, 99, a.data(), b.data()), qv::TRV_DMA_ERR);
    EXPECT_EQ(qv::TRV_read_data(0, &n, 0, 99, a.data(), nullptr), qv::TRV_DMA_ERR);
    EXPECT_EQ(qv::TRV_read_data(1, &n, 0, 99, a.data(), b.data()), qv::TRV_DMA_ERR);
    const std::string err = testing::internal::GetCapturedStderr();
    size_t lines = 0;
    for (size_t at = err.find("DMA refused"); at != std::string::npos;
         at = err.find("DMA refused", at + 1))
      ++lines;
    EXPECT_EQ(lines, 2u) << err;
    for (const char* card : {"0000:02:03.0", "0000:02:04.0"})
      EXPECT_NE(err.find(std::string("the card ") + card +
                         " is reached through its sysfs resource files"),
                std::string::npos)
          << err;
    EXPECT_NE(err.find("bind it to vfio-pci"), std::string::npos) << err;
    char text[512] = {};
    EXPECT_EQ(qv::TRV_get_error_string(qv::TRV_DMA_ERR, text, sizeof text), 0);
    EXPECT_EQ(std::string(text).rfind("DMA Transfer Error : ", 0), 0u) << text;
    EXPECT_NE(std::string(text).find("sysfs resource files"), std::string::npos) << text;
    EXPECT_NE(std::string(text).find("bind-vfio.sh"), std::string::npos) << text;
    EXPECT_EQ(qv::TRV_stop_measure(), 0);
    return;
  }
  ASSERT_EQ(qv::TRV_read_data(0, &n, 0, 99, a.data(), b.data()), 0);
  EXPECT_EQ(n, 100u);
  EXPECT_EQ(a[100], 0xDEADu);  // nothing past the range
  EXPECT_EQ(b[100], 0xDEADu);
  EXPECT_EQ(qv::TRV_stop_measure(), 0);
}

TEST_P(TrvBackend, StartNeedsAnEnabledModule) {
  ASSERT_EQ(qv::TRV_set_parameter(0, TRV_ID_ENABLE_MEAS, 0), 0);
  EXPECT_EQ(qv::TRV_start_measure(), qv::TRV_CANT_START);
  EXPECT_EQ(qv::trv_err, qv::TRV_CANT_START);
}

TEST_P(TrvBackend, FilledMemoryReadsBack) {
  ASSERT_EQ(qv::TRV_fill_memory(0, -1, 10, 19, 7), 0);
  ASSERT_EQ(qv::TRV_fill_memory(0, -1, 20, 29, 0x12345678), 0);
  std::vector<uint32_t> a(64, 0xDEAD), b(64, 0xDEAD);
  uint32_t n = 0;
  ASSERT_EQ(qv::TRV_read_data(0, &n, 10, 29, a.data(), b.data()), 0);
  EXPECT_EQ(n, 20u);
  for (int i = 10; i < 30; i++) {  // the buffers are indexed by address
    const uint32_t want = i < 20 ? 7u : 0x12345678u;
    EXPECT_EQ(a[i], want) << i;
    EXPECT_EQ(b[i], want) << i;
  }
  EXPECT_EQ(a[9], 0xDEADu);
  EXPECT_EQ(a[30], 0xDEADu);
}

TEST_P(TrvBackend, ParametersRoundTrip) {
  struct Case {
    int16_t id;
    float value;
    float stored;
  } cases[] = {
      {TRV_ID_GATE_LEVEL_A, 1.0f, 0.99213f},  // what the DAC codes give
      {TRV_ID_GATE_LEVEL_B, 9.0f, 2.0f},      // clamped to the calibration
      {TRV_ID_TRIGGER, 1, 1},
      {TRV_ID_START_PTR, 5, 5},
      {TRV_ID_END_PTR, 3, 5},  // not below the start
      {TRV_ID_ACCUMULATE, 7, 1},
      {TRV_ID_EVENT_THRESHOLD_A, 0, 1},
      {TRV_ID_INP_HOLDOFF, 3, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    ASSERT_EQ(qv::TRV_set_parameter(0, c.id, c.value), 0);
    float v = -1;
    ASSERT_EQ(qv::TRV_get_parameter(0, c.id, &v), 0);
    EXPECT_NEAR(v, c.stored, 1e-4);
  }
  Trvdata rec{};
  ASSERT_EQ(qv::TRV_get_parameters(0, &rec), 0);
  EXPECT_EQ(rec.start_ptr, 5);
  EXPECT_EQ(rec.trigger, 1);
}

TEST_P(TrvBackend, CallerErrors) {
  std::vector<uint32_t> a(16), b(16);
  uint32_t n = 0;
  EXPECT_EQ(qv::TRV_read_data(0, &n, 4, 3, a.data(), b.data()), qv::TRV_WRONG_ADR);
  EXPECT_EQ(qv::TRV_read_data(0, &n, 0, 0xFFFF, nullptr, nullptr), 0);
  EXPECT_EQ(qv::TRV_set_parameter(2, TRV_ID_TRIGGER, 1), qv::TRV_NOT_ACTIVE);
  EXPECT_EQ(qv::TRV_set_parameter(9, TRV_ID_TRIGGER, 1), qv::TRV_MOD_NO);
  EXPECT_EQ(qv::TRV_set_parameter(0, 99, 1), qv::TRV_BAD_PAR_ID);
  EXPECT_EQ(qv::TRV_set_parameter(0, TRV_ID_ACTIVE, 0), qv::TRV_PAR_NOT_SET);
  EXPECT_EQ(qv::TRV_fill_memory(0, -1, 10, 5, 0), qv::TRV_WRONG_ADR);
}

TEST_P(TrvBackend, CloseLetsTheModulesGo) {
  EXPECT_EQ(qv::TRV_close(), 0);
  EXPECT_EQ(qv::TRV_test_if_active(0), 0);
  EXPECT_EQ(qv::TRV_test_if_active(1), 0);
  if (hardware()) {
    EXPECT_FALSE(Card("c0")->InUse());
    EXPECT_FALSE(Card("c1")->InUse());
  }
}

INSTANTIATE_TEST_SUITE_P(Driver, TrvBackend, ::testing::Values(Backend::kSimulation, Backend::kFakeBus,
                                                             Backend::kLinuxVfio, Backend::kLinuxSysfs),
                         BackendName);

}  // namespace
