// Module information texts shared by the scaler program and the hardware
// test program: the model name of a module and its hardware-version text.
#pragma once

#include <cstddef>
#include <cstdint>

#include "scaler/driver/trv_data.h"

namespace qv {

// Model names per module, filled by get_module_type_txt.
inline constexpr size_t kModuleNameSize = 14;
extern char module_name[kTrvMaxModules][kModuleNameSize];

// Model name of a module type: "TRV-300" (30), "TRV-400" (40),
// "TRV-400A" (41), "" for any other type.
const char* trv_model_name(int type);

// Hardware-version text of a module ("- A2" for version word 0x0102, "- ??"
// when the version cannot be read). `text` must hold kVersionTextSize bytes.
inline constexpr size_t kVersionTextSize = 8;
void get_version_text(short module, char* text);
// The same text from a version read's result r and the version word: "- ??"
// after a failed read (r < 0) or an unknown version, else "- B3" for 0x0203.
void format_version_text(int16_t r, int16_t version, char* text, size_t size);

// Empties module_name of the module and writes the model name of its type
// (as the driver reports it) into it. Modules outside 0..7 are ignored.
void get_module_type_txt(int module);

}  // namespace qv
