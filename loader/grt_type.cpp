// Setup files of the detector-control program and of the USB
// detector-control module.
#include <string>

#include "common/qv_setup_modules.h"
#include "loader/file_types.h"
#include "loader/type_frame.h"

namespace qv {

using loader::FamilyFile;

// The file's numeric code decides the model name. When the code is 0 or gives no name, the type is
// GRT-USB with one module. A name without a row in the table returns -1 before model, suffix or
// count is touched.
int get_rfz_type(const char* path, char* model, char* suffix, int* count) {
  FamilyFile file;
  if (!file.Open(path, "RFZ Setup File", {})) return -1;
  char name[kModelNameSize] = "";
  if (file.code() != 0) get_srv_name(file.code(), name, sizeof name);
  std::string type = name;
  int modules = 1;
  if (!type.empty()) {
    // A USB unit holds at most two modules: numbers outside count as 1 or 2.
    const std::string setup = file.SetupBytes();
    bool seen[2] = {};
    // Modules 0, 1 and 3 fill both slots and give 2, while modules 2 and 5 share the second slot
    // and give 1. If no module is found, the count stays 1.
    for_each_setup_module(setup.data(), setup.size(),
                          [&](int n) { seen[n <= 1 ? 0 : 1] = true; });
    const int n = (seen[0] ? 1 : 0) + (seen[1] ? 1 : 0);
    if (n > 0) modules = n;
  } else {
    type = "GRT-USB";
  }
  const _ModuleModel* row = loader::find_model(grtusb_app, 1, type, false);
  if (!row) return -1;
  loader::put_model(model, row->name);
  loader::put_suffix(suffix, row->suffix);
  if (count) *count = modules;
  return 0;
}

// Works like get_rfz_type, but falls back to GRT-100 and leaves the count argument alone.
int get_grt_type(const char* path, char* model, char* suffix, int* /*unused*/) {
  FamilyFile file;
  if (!file.Open(path, "GRT Setup File", {})) return -1;
  char name[kModelNameSize] = "";
  if (file.code() != 0) get_srv_name(file.code(), name, sizeof name);
  const std::string type = name[0] ? name : "GRT-100";
  const _ModuleModel* row = loader::find_model(grt_app, 1, type, false);
  if (!row) return -1;
  loader::put_model(model, row->name);
  loader::put_suffix(suffix, row->suffix);
  return 0;
}

}  // namespace qv
