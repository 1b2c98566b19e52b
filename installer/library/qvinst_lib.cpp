// The installation helper as a shared library (libqvinst.so), with the
// helper's own program table.
#include "installer/qvinst.h"
#include <qvinst.h>

#define QVINST_EXPORT extern "C" __attribute__((visibility("default")))

QVINST_EXPORT int File_Exists(char* filename) {
  try {
    return qv::install_file_exists(filename);
  } catch (...) {
    return 0;
  }
}

QVINST_EXPORT int GetInstallDir(int app_type, char* InstallDir) {
  try {
    return qv::install_get_dir(app_type, InstallDir, QVINST_MAX_DIR, qv::InstallTable::Helper);
  } catch (...) {
    return 1009;
  }
}

QVINST_EXPORT int Test_If_Installed(int app_type) {
  try {
    return qv::install_test_installed(app_type, qv::InstallTable::Helper);
  } catch (...) {
    return -1009;
  }
}
