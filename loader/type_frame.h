// What the file analysers share: the frame that opens and identifies a file,
// bounded section and record readers, and the table look-ups.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "common/qv_apps.h"
#include "common/qv_file.h"

namespace qv::loader {

// An identified file, released at the end of its scope.
class FamilyFile {
 public:
  FamilyFile();
  ~FamilyFile();
  FamilyFile(const FamilyFile&) = delete;
  FamilyFile& operator=(const FamilyFile&) = delete;

  // Frame steps: the extension (".sdt" data, ".set" setup; compared in lower
  // case), opening, the identification against the family's texts (the bare
  // texts; they are framed by 0x04 here). An empty data list accepts setup
  // files only. False on any failure.
  bool Open(const char* path, const char* setup_ident,
            std::initializer_list<const char*> data_idents);

  bool data() const { return data_; }
  uint16_t code() const { return code_; }
  int revision() const { return revision_; }
  _file_class* file() { return &f_; }
  const std::string& ident() const { return ident_; }

  // The identification or setup section: its zero-separated lines, within
  // what the reader returned (empty when the section is empty or unreadable).
  std::vector<std::string> InfoLines();
  std::vector<std::string> SetupLines();
  // The setup section's bytes as returned (for the module counters).
  std::string SetupBytes();

  // Block numbers of every data block; false when the walk fails (warning
  // receives the walk's warning bits).
  bool BlockNumbers(std::vector<int32_t>* numbers, int* warning);
  // The block-information record of the first block (empty when missing).
  std::vector<uint8_t> FirstBlockInfo(int32_t first_block_no);
  // The first measurement description (empty when there is none).
  std::vector<uint8_t> FirstDescription();

 private:
  std::string Section(bool setup);

  _file_class f_{};
  bool data_ = false;
  uint16_t code_ = 0;
  int revision_ = 0;
  std::string ident_;
  std::string path_;
};

// Reads a little-endian value of a record when the record holds it.
bool record_i16(const std::vector<uint8_t>& rec, size_t offset, int16_t* value);
bool record_i32(const std::vector<uint8_t>& rec, size_t offset, int32_t* value);
bool record_f32(const std::vector<uint8_t>& rec, size_t offset, float* value);

// The number of distinct module numbers (number >> shift) of the block
// numbers, counted in block order into a table of capacity entries; start_at_1
// gives 1 for a file without blocks.
int distinct_modules(const std::vector<int32_t>& blocks, int shift, size_t capacity,
                     bool start_at_1);

// The row of table with the name (ignore_case for the photon table), or null.
const _ModuleModel* find_model(const _ModuleModel* rows, int count, std::string_view name,
                               bool ignore_case);

// Copies the model name and the row's suffix to the caller's buffers.
void put_model(char* model, const char* name);
void put_suffix(char* suffix, const char* text);

// A real number behind key in a line ("SP_CFD_LL,F,0.5"), parsed without the
// locale.
bool number_after(const std::string& line, std::string_view key, double* value);
// The integer behind the first ':' of the line (blanks skipped).
bool int_after_colon(const std::string& line, int* value);

}  // namespace qv::loader
