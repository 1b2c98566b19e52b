// The module type of a scaler data or setup file, and the popup through
// which every error of the step-motor driver is shown.
#pragma once

#include <cstddef>

namespace qv {

// Model name (type, 20 bytes), argument suffix (suffix, 10 bytes) and module
// count of a ".sdt" or ".set" file. 0 for one of the three scaler models;
// -1 for another extension, an invalid file or an unknown type; the file
// object's error code when it cannot be opened.
int get_trv_type(const char* fname, char* type, size_t type_size, char* suffix, size_t suffix_size,
                 int* mod_count);

// Shows the driver's text for code; "Force Use" is offered for a
// controller another program holds (-21) or a checksum error (-24).
// 1 when the user chose "Force Use", else 0.
int manage_mvr_error(int code);

}  // namespace qv
