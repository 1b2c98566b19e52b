// Every model of tests/fakes, registered in one go: the card models of the
// fake PCI bus and the unit models of the fake FTDI and serial backends. The
// loadable module (libqv_fake_cards.so) registers these lists; test programs
// may call RegisterAllCardModels(), RegisterAllUnitModels() or the single
// functions.
#pragma once

// One line per family of models: X(<function that registers the family>),
// the function being declared in namespace qv::fakes by the family's own
// file (e.g. trv_card.cpp). A new family is one more line here.
#define QV_FAKE_CARD_MODEL_FAMILIES(X) \
  X(RegisterKitModels)                 \
  X(RegisterScalerModels)              \
  X(RegisterMvrModels)                 \
  X(RegisterPhotonModels)              \
  X(RegisterGrtModels)

// The same for the models of USB and serial units (<family>_device.cpp),
// registered with ftdi::RegisterFakeModel or serial::RegisterBoardModel.
#define QV_FAKE_UNIT_MODEL_FAMILIES(X) \
  X(RegisterFtdiI2cModels)             \
  X(RegisterFtdiUnitModels)            \
  X(RegisterArduinoModels)

namespace qv::fakes {

#define QV_DECLARE_FAKE_MODEL_FAMILY(fn) void fn();
QV_FAKE_CARD_MODEL_FAMILIES(QV_DECLARE_FAKE_MODEL_FAMILY)
QV_FAKE_UNIT_MODEL_FAMILIES(QV_DECLARE_FAKE_MODEL_FAMILY)
#undef QV_DECLARE_FAKE_MODEL_FAMILY

void RegisterAllCardModels();
void RegisterAllUnitModels();

}  // namespace qv::fakes
