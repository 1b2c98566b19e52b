/*
 * Turns what the driver reports about a module into display text: the type becomes a model name in
 * the shared module_name table, the version word a caller's string, and a failed query still
 * leaves defined text.
 */
#include "scaler/driver/trv_modtext.h"

#include <cstdio>
#include <cstring>

#include "scaler/driver/trv_fun.h"

namespace qv {

char module_name[kTrvMaxModules][kModuleNameSize] = {};

const char* trv_model_name(int type) {
  switch (type) {
    case TRV_TYPE_PCI54:
      return "TRV-400A";
    case TRV_TYPE_PCI:
      return "TRV-400";
    case TRV_TYPE_ISA:
      return "TRV-300";
    default:
      return "";
  }
}

void get_version_text(short module, char* text) {
  if (text == nullptr) return;
  int16_t version = -1;
  const int16_t r = TRV_get_version(module, &version);
  format_version_text(r, version, text, kVersionTextSize);
}

void format_version_text(int16_t r, int16_t version, char* text, size_t size) {
  if (text == nullptr || size == 0) return;
  if (r < 0 || version == -1) {
    std::snprintf(text, size, "- ??");
    return;
  }
  // Goes through uint16_t so that a negative version word is not sign-extended into the letter's
  // shift.
  const unsigned v = static_cast<uint16_t>(version);
  std::snprintf(text, size, "- %c%u", static_cast<char>(0x40 + (v >> 8)), v & 0xFFu);
}

void get_module_type_txt(int module) {
  if (module < 0 || module >= kTrvMaxModules) return;
  // Emptied before the query, so a failed read leaves no name from an earlier call.
  module_name[module][0] = '\0';
  _TRVModInfo info{};
  if (TRV_get_module_info(static_cast<int16_t>(module), &info) < 0) return;
  std::snprintf(module_name[module], kModuleNameSize, "%s", trv_model_name(info.module_type));
}

}  // namespace qv
