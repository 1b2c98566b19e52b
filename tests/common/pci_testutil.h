// Shared helpers of the PCI access tests.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/plx_dma.h"
#include "common/qv_pci.h"
#include "platform/kit/kit_backend.h"
#include "tests/fakes/fake_bus_fixture.h"
#include "tests/fakes/regfile_card.h"

namespace qv::pcitest {

// A fake bus with the given cards, the kernel driver registered.
inline std::unique_ptr<fakes::ScopedFakeBus> StartBus(const nlohmann::json& cards,
                                                      nlohmann::json root = {}) {
  if (!root.is_object()) root = nlohmann::json::object();
  root["cards"] = cards;
  auto bus = std::make_unique<fakes::ScopedFakeBus>(root);
  RegisterWinDriver();
  return bus;
}

inline fakes::RegFileCard* RegFile(fakes::ScopedFakeBus& bus, const std::string& name) {
  kit::FakeCard* c = bus.card(name);
  return c ? dynamic_cast<fakes::RegFileCard*>(c->Model()) : nullptr;
}

}  // namespace qv::pcitest
