#include "tests/fakes/card_models.h"

#include "tests/fakes/regfile_card.h"

namespace qv::fakes {

// The kit-level models of this folder.
void RegisterKitModels() { RegisterRegFileCard(); }

void RegisterAllCardModels() {
#define QV_REGISTER_FAKE_CARD_FAMILY(fn) fn();
  QV_FAKE_CARD_MODEL_FAMILIES(QV_REGISTER_FAKE_CARD_FAMILY)
#undef QV_REGISTER_FAKE_CARD_FAMILY
}

}  // namespace qv::fakes
