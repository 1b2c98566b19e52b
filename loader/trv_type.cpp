// Scaler files: model, suffix and module count.
#include <string>

#include "common/qv_setup_modules.h"
#include "loader/file_types.h"
#include "loader/type_frame.h"

namespace qv {

using loader::FamilyFile;

int get_trv_type(const char* path, char* model, char* suffix, int* count) {
  FamilyFile file;
  if (!file.Open(path, "TRV Setup File", {"TRV Setup & Data File"})) return -1;
  char name[kModelNameSize] = "";
  if (file.code() != 0) get_srv_name(file.code(), name, sizeof name);
  std::string type = name;
  int modules = 1;
  if (!type.empty()) {
    // Files of the older model are run by the newer one.
    if (type == "TRV-300") type = "TRV-400";
    // Only the setup section tells the number of modules here, and a result of 0 or less keeps the
    // 1 set above.
    const std::string setup = file.SetupBytes();
    const int n = count_setup_modules(setup.data(), setup.size());
    if (n > 0) modules = n;
  } else {
    type = "TRV-400";
    if (file.data()) {
      std::vector<int32_t> blocks;
      int warning = 0;
      // A failed walk also keeps 1. The module number starts at bit 12, so blocks 0x0001, 0x0002
      // and 0x1001 count as two modules.
      if (file.BlockNumbers(&blocks, &warning))
        modules = loader::distinct_modules(blocks, 12, 4, true);
    }
  }
  // The outputs are written only after the row is found, so a return of -1 leaves the caller's
  // buffers untouched.
  const _ModuleModel* row = loader::find_model(trv_app, 3, type, false);
  if (!row) return -1;
  loader::put_model(model, row->name);
  loader::put_suffix(suffix, row->suffix);
  if (count) *count = modules;
  return 0;
}

}  // namespace qv
