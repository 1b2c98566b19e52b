/*
 * Finds out which scaler model a file belongs to, and puts step-motor driver errors before the
 * user. The extension decides between data and setup and thereby which identification the file
 * must carry. A non-zero code in that identification names the model; otherwise a setup counts as
 * TRV-300 and a data file is judged by its first block. The name found is then looked up in
 * trv_app, and the outputs are written only on a match.
 */
#include "scaler/program/trv_type.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/qv_apps.h"
#include "common/qv_file.h"
#include "common/qv_setup_modules.h"
#include "common/qvblock.h"
#include "common/qvfile.h"
#include "platform/rt/ui/rt_ui.h"
#include "scaler/program/trv_save.h"
#include "stepper/mvr_err.h"
#include "stepper/mvr_fun.h"

namespace qv {

int get_trv_type(const char* fname, char* type, size_t type_size, char* suffix, size_t suffix_size,
                 int* mod_count) {
  if (!fname) return -1;
  const char* slash = std::strrchr(fname, '/');
  const char* dot = std::strrchr(fname, '.');
  // A dot before the last slash belongs to a folder: "/a.b/file" has no extension.
  if (!dot || (slash && dot < slash)) return -1;
  std::string ext(dot);
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const bool data = ext == ".sdt";
  if (!data && ext != ".set") return -1;
  _file_class f{};
  create_empty_file(&f);
  if (open_qvfile(&f, fname, nullptr) < 0) {
    // Copied before the file object is released.
    const int e = f.error;
    unlink_qvfile(&f);
    return e;
  }
  char ident[64] = {};
  qv_file_ident_text(QV_APP_TRV, data ? 0 : 1, ident, sizeof ident);
  uint16_t code = 0;
  if (valid_qvfile_ext(&f, ident, &code) == 0) {
    unlink_qvfile(&f);
    return -1;
  }
  char name[kModelNameSize] = {};
  if (code != 0) get_srv_name(code & 0xFF, name, sizeof name);
  int count = 1;
  if (name[0]) {
    count = 1;
    // The first call, without a buffer, only asks for the size.
    const int size = get_body(&f, nullptr, 0);
    if (size > 0) {
      std::vector<char> text(static_cast<size_t>(size) + 2, '\0');
      const int got = get_body(&f, text.data(), text.size());
      if (got > 0) {
        const int n = count_setup_modules(text.data(), static_cast<size_t>(got));
        if (n > 0) count = n;
      }
    }
  } else if (!data) {
    std::snprintf(name, sizeof name, "TRV-300");
  } else {
    uint32_t total = 0, length = 0;
    int warning = 0;
    std::vector<int32_t> numbers(kTrvFileBlocks, 0);
    if (get_data_info(&f, &total, &length, numbers.data(), numbers.size(), &warning) != 0 && total > 0) {
      int fields[4];
      int found = 0;
      for (uint32_t i = 0; i < total && i < numbers.size(); ++i) {
        // Bits 12 to 15 of a block number tell modules apart: 0x1003 and 0x1007 share field 1,
        // 0x2000 adds field 2, so the count is 2. At most four are counted.
        const int fld = (numbers[i] >> 12) & 0xF;
        bool known = false;
        for (int k = 0; k < found; ++k) known = known || fields[k] == fld;
        if (!known && found < 4) fields[found++] = fld;
      }
      count = found;
      int bt = 0, mi = 0;
      uint8_t rec[kTrvFileBlockInfo] = {};
      int mtype = 30;
      const size_t info_len = f.header ? f.header->block_info_length : 0;
      // Bytes 36 and 37 hold the module type, low byte first, so the record must be at least 38
      // bytes long. A shorter record or a stored 0 keeps the default of 30.
      if (get_extended_data_block(&f, numbers[0], 0, &bt, &mi, nullptr, 0, rec, sizeof rec) >= 0 &&
          info_len >= 38) {
        const int v = static_cast<int16_t>(rec[36] | (rec[37] << 8));
        if (v != 0) mtype = v;
      }
      std::snprintf(name, sizeof name, "%s", mtype == 30 ? "TRV-300" : "TRV-400");
    }
  }
  unlink_qvfile(&f);
  for (const auto& row : trv_app) {
    if (std::strcmp(row.name, name) != 0) continue;
    // Each output is optional; a null pointer is skipped.
    if (type) std::snprintf(type, type_size, "%s", row.name);
    if (suffix) std::snprintf(suffix, suffix_size, "%s", row.suffix);
    if (mod_count) *mod_count = count;
    return 0;
  }
  return -1;
}

int manage_mvr_error(int code) {
  char text[1001] = {};
  MVR_get_error_string(static_cast<int16_t>(code), text, static_cast<int16_t>(sizeof text - 1));
  int cursor = 0;
  GetMouseCursor(&cursor);
  SetMouseCursor(-1);
  // Only these two codes get a second button, so answer 2 can mean consent only for them.
  const bool force = code == MVR_IN_USE || code == MVR_EEP_CHKSUM;
  const int answer = GenericMessagePopup("Warning", text, "Cancel", force ? "Force Use" : nullptr, nullptr,
                                         nullptr, 0, VAL_GENERIC_POPUP_BTN1, VAL_GENERIC_POPUP_BTN1,
                                         VAL_GENERIC_POPUP_BTN1);
  // Restores the cursor that was showing before the popup.
  SetMouseCursor(cursor);
  return force && answer == 2 ? 1 : 0;
}

}  // namespace qv
