/*
 * Turns each family listed in card_models.h into one registration call, so a family added to a
 * list there needs no edit here.
 */
#include "tests/fakes/card_models.h"

#include "tests/fakes/regfile_card.h"

namespace qv::fakes {

// The kit-level models of this folder.
void RegisterKitModels() { RegisterRegFileCard(); }

#define QV_REGISTER_FAKE_MODEL_FAMILY(fn) fn();

void RegisterAllCardModels() { QV_FAKE_CARD_MODEL_FAMILIES(QV_REGISTER_FAKE_MODEL_FAMILY) }

void RegisterAllUnitModels() { QV_FAKE_UNIT_MODEL_FAMILIES(QV_REGISTER_FAKE_MODEL_FAMILY) }

#undef QV_REGISTER_FAKE_MODEL_FAMILY

}  // namespace qv::fakes
