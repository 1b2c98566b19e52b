// Registers the scaler card models with this library's own kit layer, before
// the library's first use scans the fake bus. The model registry is made on
// first use, so this may run before other static objects.
#include "tests/fakes/trv_card.h"

namespace {

__attribute__((constructor)) void RegisterModels() { qv::fakes::RegisterScalerModels(); }

}  // namespace
