// Every card model of tests/fakes, registered in one go. The loadable module
// (libqv_fake_cards.so) registers this list; test programs may call
// RegisterAllCardModels() or the single functions.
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

namespace qv::fakes {

#define QV_DECLARE_FAKE_CARD_FAMILY(fn) void fn();
QV_FAKE_CARD_MODEL_FAMILIES(QV_DECLARE_FAKE_CARD_FAMILY)
#undef QV_DECLARE_FAKE_CARD_FAMILY

void RegisterAllCardModels();

}  // namespace qv::fakes
