// The installation helper's functions, with the program table they use.
//
// Two tables: the helper's own (libqvinst.so) and the one the driver
// libraries carry (libtrv.so, libgrt.so), where identifiers of the same
// package share its word and its library list.
#pragma once

#include <cstddef>

namespace qv {

enum class InstallTable { Helper, DriverLibrary };

// The registry word of a program identifier ("" for QVINST_APP_ROOT), or
// null for an identifier the table does not know.
const char* install_app_word(int app_type, InstallTable table);

// 1 when the path names an existing file that is not a directory.
int install_file_exists(const char* filename);

// Reads the install directory into dir (dir_size bytes, at most
// QVINST_MAX_DIR are used). Codes as GetInstallDir in include/qvinst.h.
int install_get_dir(int app_type, char* dir, size_t dir_size, InstallTable table);

// Position of the first library of the package's list that is present.
int install_test_installed(int app_type, InstallTable table);

}  // namespace qv
