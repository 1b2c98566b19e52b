// Fixture of the hardware tests that run on one brought-up module.
#pragma once

#include "tests/scaler/driver/trv_test_util.h"

namespace trvtest {

inline qv::fakes::TrvCardDesc PciCard(const std::string& name, int type, uint32_t bus, uint32_t slot,
                                      uint32_t io, nlohmann::json options = nlohmann::json::object()) {
  qv::fakes::TrvCardDesc d;
  d.name = name;
  d.type = type;
  d.bus = bus;
  d.slot = slot;
  d.io_base = io;
  d.options = std::move(options);
  return d;
}

// One module (module 0) on a card of the given type, brought up in hardware.
class TrvHwModule : public TrvFixture {
 protected:
  void BringUp(int type, nlohmann::json options = nlohmann::json::object(), const std::string& keys = "",
               const std::string& dma = "immediate") {
    qv::fakes::TrvCardDesc d = PciCard("c0", type, 2, 3, 0xE000, std::move(options));
    d.dma = dma;
    StartBus({d});
    ASSERT_EQ(qv::TRV_init(Ini("SIMULATION = 0", {{0, "ACTIVE = 1\nENABLE_MEAS = 1\n" + keys}}).c_str()), 0)
        << qv::trv_err_string;
    card_ = Card("c0");
    ASSERT_NE(card_, nullptr);
  }
  uint16_t Reg(uint32_t offset) { return static_cast<uint16_t>(qv::P9050_ReadQVWord(0xE000 + offset)); }
  // Polls the driver every step seconds of fake time until it reports the end.
  int16_t PollToEnd(double step, int max_polls, int16_t* last_result = nullptr) {
    int16_t busy = -1;
    for (int i = 0; i < max_polls; i++) {
      qv::AdvanceFakeClock(step);
      int16_t r = qv::TRV_test_if_busy(&busy);
      if (last_result) *last_result = r;
      if (r < 0 || busy == 0) break;
    }
    return busy;
  }
  qv::fakes::TrvCard* card_ = nullptr;
};

}  // namespace trvtest
