// Files of the KFB, JWK and VKL families: model, suffix and module count.
#include <string>

#include "loader/file_types.h"
#include "loader/type_frame.h"

namespace qv {

using loader::FamilyFile;

namespace {

// An empty result means the file's code was 0 or no name came back for it. Callers take that as
// the signal to look into the data blocks or use their default type.
std::string model_from_code(FamilyFile& file) {
  char name[kModelNameSize] = "";
  if (file.code() != 0) get_srv_name(file.code(), name, sizeof name);
  return name;
}

// The module count of a data file and its first block's number.
int block_modules(FamilyFile& file, int32_t* first) {
  std::vector<int32_t> blocks;
  int warning = 0;
  // A failed read drops whatever was collected, so the first block becomes -1 and the count is
  // made from an empty list.
  if (!file.BlockNumbers(&blocks, &warning)) blocks.clear();
  *first = blocks.empty() ? -1 : blocks.front();
  return loader::distinct_modules(blocks, 12, 4, true);
}

// The module type of the first block's block-information record, when the
// file has a block and the record holds the field.
bool first_block_type(FamilyFile& file, int32_t first, size_t offset, int16_t* type) {
  // The -1 that block_modules leaves for a file without blocks ends here, with type unchanged.
  if (first < 0) return false;
  return loader::record_i16(file.FirstBlockInfo(first), offset, type);
}

// Turns a type name into the two output strings. They are written only once the row is found, so
// after -1 the caller's buffers hold what they held before.
int finish(const _ModuleModel* rows, int rows_count, const std::string& type, char* model,
           char* suffix) {
  const _ModuleModel* row = loader::find_model(rows, rows_count, type, false);
  if (!row) return -1;
  loader::put_model(model, row->name);
  loader::put_suffix(suffix, row->suffix);
  return 0;
}

}  // namespace

int get_kfb_type(const char* path, char* model, char* suffix, int* count) {
  FamilyFile file;
  if (!file.Open(path, "KFB Setup File", {"KFB Setup & Data File"})) return -1;
  std::string type = model_from_code(file);
  // Replaced before the lookup, so a KFB-200 file is started with the name and suffix of the
  // KFB-300 row.
  if (type == "KFB-200") type = "KFB-300";
  if (file.data()) {
    int32_t first = -1;
    const int modules = block_modules(file, &first);
    if (type.empty()) {
      int16_t code = 30;
      // A missing block or short record puts the code back to 30, which selects KFB-300. Only a
      // stored 1000 selects KFB-1000.
      if (!first_block_type(file, first, 26, &code)) code = 30;
      type = code == 1000 ? "KFB-1000" : "KFB-300";
    }
    if (finish(kfb_app, 3, type, model, suffix) != 0) return -1;
    if (count) *count = modules;
    return 0;
  }
  // A setup file leaves count unwritten. family_plan passes 0 in and adds "-m" for KFB only when
  // the count is positive, so the program gets no module argument.
  if (type.empty()) type = "KFB-300";
  return finish(kfb_app, 3, type, model, suffix);
}

int get_jwk_type(const char* path, char* model, char* suffix, int* count) {
  FamilyFile file;
  if (!file.Open(path, "JWK Setup File", {"JWK Setup & Data File"})) return -1;
  std::string type = model_from_code(file);
  // A named type returns here without reading blocks, and count keeps the caller's value.
  if (!type.empty()) return finish(jwk_app, 2, type, model, suffix);
  int modules = 1;
  if (file.data()) {
    int32_t first = -1;
    modules = block_modules(file, &first);
    int16_t code = 0;
    // The && binds tighter than the ?:, so WZR-328 needs both a readable field and the value 162.
    // Everything else is JWK-328.
    type = first_block_type(file, first, 30, &code) && code == 162 ? "WZR-328" : "JWK-328";
  } else {
    type = "JWK-328";
  }
  if (finish(jwk_app, 2, type, model, suffix) != 0) return -1;
  if (count) *count = modules;
  return 0;
}

int get_vkl_type(const char* path, char* model, char* suffix, int* count) {
  FamilyFile file;
  if (!file.Open(path, "WOXIL Setup Script File", {"WOXIL Setup & Data File"})) return -1;
  std::string type = model_from_code(file);
  if (type.empty()) {
    type = "VKL-150";
    int32_t number = 0;
    // Only a data file has its model number looked up. If the record is short or no row carries
    // the number, VKL-150 stays.
    if (file.data() && loader::record_i32(file.FirstDescription(), 96, &number)) {
      for (const auto& row : vkl_app)
        if (row.model == number) type = row.name;
    }
  }
  if (finish(vkl_app, 4, type, model, suffix) != 0) return -1;
  if (count) *count = 1;
  return 0;
}

}  // namespace qv
