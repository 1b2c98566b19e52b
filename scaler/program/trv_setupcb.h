// Registers the callbacks of the stepping-device, configuration, sleep,
// option, trace parameter and module adjust panels under their resource
// names, and installs the stepping actions into the sequencer.
#pragma once

#include <vector>

namespace qv {

// Appends every registered name to `names`.
void trv_register_setup_callbacks(std::vector<const char*>* names);

}  // namespace qv
