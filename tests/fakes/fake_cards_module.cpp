// The entry of libqv_fake_cards.so, the card models as a loadable module.
//
// The module links the models but no kit: the kit that loads it (a program's,
// or the hidden copy inside a driver library) calls the entry with its own
// registrar. The models register as they always do, through
// qv::kit::RegisterCardModel; in this module that name is defined below and
// hands each model to the registrar of the call in progress. Everything but
// the entry is hidden, so nothing here meets the loading program's names.
#include <mutex>
#include <string>

#include "platform/kit/card_model.h"
#include "tests/fakes/card_models.h"

namespace qv::kit {

namespace {

const CardModelRegistrar* g_registrar = nullptr;  // during an entry call only
int g_offered = 0;

}  // namespace

void RegisterCardModel(const std::string& name, CardModelFactory factory) {
  if (!g_registrar) return;
  g_registrar->add(g_registrar->context, name.c_str(), factory);
  ++g_offered;
}

bool CardModelRegistered(const std::string& /*name*/) { return false; }

}  // namespace qv::kit

extern "C" __attribute__((visibility("default"))) int qv_fake_cards_register(
    const qv::kit::CardModelRegistrar* registrar) {
  using namespace qv::kit;
  if (!registrar || registrar->interface_version != kCardModelInterface ||
      registrar->json_version != kCardModelJsonVersion || !registrar->add)
    return -1;
  static std::mutex mutex;
  std::lock_guard<std::mutex> lock(mutex);
  g_registrar = registrar;
  g_offered = 0;
  try {
    qv::fakes::RegisterAllCardModels();
  } catch (...) {
  }
  g_registrar = nullptr;
  return g_offered;
}
