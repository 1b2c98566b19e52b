// The names of the scaler program's files: the resource file of its panels
// and the auto-save files of a run.
#pragma once

#include <cstddef>
#include <string>

namespace qv {

inline constexpr const char* kTrvUir = "trv_meas.uir";

// The resource file in the program directory.
std::string trv_uir_path();

// Number of files and the first and last auto-save names for Start. 0 with
// the names filled, -1 for unlimited cycles, -2 when a name does not fit.
int autosave_names(const char* spec, int repeat, int cycles, char* first, char* last, size_t size);

// A bare file name (no folder) of a file the program writes (auto-save,
// print file) goes into the data directory, whatever folder the program was
// started from; a name with a folder stays as it is. False (name kept) when
// the path would not fit into `size`.
bool in_data_dir(char* name, size_t size);

}  // namespace qv
