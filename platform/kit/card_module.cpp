/*
 * Binds the shared fake-model loader to the card-model registry: both paths come from it, and a
 * load registers through RegisterCardModel with this kit's interface and JSON versions.
 */
#include "platform/kit/card_module.h"

#include "platform/kit/card_model.h"
#include "platform/rt/rt_module.h"

namespace qv::kit {

std::string DefaultCardModelModulePath() { return DefaultFakeModelModulePath(); }

std::string CardModelModulePath() { return FakeModelModulePath(); }

bool LoadCardModelModule(std::string* error) {
  return LoadFakeModelsInto<CardModelFactory, &CardModelRegistered, &RegisterCardModel,
                            kCardModelInterface, kCardModelJsonVersion>(
      kCardModelEntryName, "the card models", "the kit", error);
}

}  // namespace qv::kit
