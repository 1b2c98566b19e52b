// The entries of libqv_fake_cards.so, the models of this folder as a
// loadable module: the card models of the fake PCI bus (qv_fake_cards_register)
// and the unit models of the fake FTDI and serial backends
// (qv_fake_ftdi_register, qv_fake_serial_register).
//
// The module links the models but no kit and no backend: the layer that loads
// it (a program's, or the hidden copy inside a driver library) calls its
// entry with a registrar of its own. The models register as they always do,
// through qv::kit::RegisterCardModel, qv::ftdi::RegisterFakeModel and
// qv::serial::RegisterBoardModel; in this module those names are defined
// below and hand each model to the registrar of the call in progress (a model
// of another layer is dropped). Everything but the entries is hidden, so
// nothing here meets the loading program's names.
#include <mutex>
#include <string>

#include "platform/ftdi/ftdi_model.h"
#include "platform/kit/card_model.h"
#include "platform/serial/serial_model.h"
#include "tests/fakes/card_models.h"

namespace {

// The registrar of the entry call in progress (one kind at a time).
template <class Registrar>
struct Current {
  static inline const Registrar* registrar = nullptr;
  static inline int offered = 0;
};

template <class Registrar, class Factory>
void Offer(const std::string& name, Factory factory) {
  const Registrar* r = Current<Registrar>::registrar;
  if (!r) return;
  r->add(r->context, name.c_str(), factory);
  ++Current<Registrar>::offered;
}

// Runs the model lists with the registrar set; -1 for a registrar of
// another interface.
template <class Registrar>
int Register(const Registrar* registrar, uint32_t interface_version, uint32_t json_version,
             void (*families)()) {
  if (!registrar || registrar->interface_version != interface_version ||
      registrar->json_version != json_version || !registrar->add)
    return -1;
  static std::mutex mutex;
  std::lock_guard<std::mutex> lock(mutex);
  Current<Registrar>::registrar = registrar;
  Current<Registrar>::offered = 0;
  try {
    families();
  } catch (...) {
  }
  Current<Registrar>::registrar = nullptr;
  return Current<Registrar>::offered;
}

}  // namespace

namespace qv::kit {

void RegisterCardModel(const std::string& name, CardModelFactory factory) {
  Offer<CardModelRegistrar>(name, factory);
}

bool CardModelRegistered(const std::string& /*name*/) { return false; }

}  // namespace qv::kit

namespace qv::ftdi {

void RegisterFakeModel(const std::string& name, FakeModelFactory factory) {
  Offer<FakeModelRegistrar>(name, factory);
}

bool FakeModelRegistered(const std::string& /*name*/) { return false; }

}  // namespace qv::ftdi

namespace qv::serial {

void RegisterBoardModel(const std::string& name, BoardModelFactory factory) {
  Offer<BoardModelRegistrar>(name, factory);
}

bool BoardModelRegistered(const std::string& /*name*/) { return false; }

}  // namespace qv::serial

extern "C" __attribute__((visibility("default"))) int qv_fake_cards_register(
    const qv::kit::CardModelRegistrar* registrar) {
  return Register(registrar, qv::kit::kCardModelInterface, qv::kit::kCardModelJsonVersion,
                  &qv::fakes::RegisterAllCardModels);
}

extern "C" __attribute__((visibility("default"))) int qv_fake_ftdi_register(
    const qv::ftdi::FakeModelRegistrar* registrar) {
  return Register(registrar, qv::ftdi::kFakeModelInterface, qv::ftdi::kFakeModelJsonVersion,
                  &qv::fakes::RegisterAllUnitModels);
}

extern "C" __attribute__((visibility("default"))) int qv_fake_serial_register(
    const qv::serial::BoardModelRegistrar* registrar) {
  return Register(registrar, qv::serial::kBoardModelInterface, qv::serial::kBoardModelJsonVersion,
                  &qv::fakes::RegisterAllUnitModels);
}
