/* A client of the installation helper (libqvinst.so): where the scaler
 * package is installed and which of its driver libraries is there.
 *
 *   qvinst_example
 *
 * The install directory is the value "InstallDir" of the key
 * "SOFTWARE\QV\TRV" (or of "SOFTWARE\QV") in the suite's settings store;
 * QV_REGISTRY_DIR moves the store. Not registered: GetInstallDir gives 2
 * (no such key or value) and Test_If_Installed -2.
 *
 * Build: cc qvinst_example.c $(pkg-config --cflags --libs qv-inst)
 */
#include <qvinst.h>
#include <stdio.h>

#define APP_TRV 16

int main(void) {
  char dir[QVINST_MAX_DIR];
  int rc = GetInstallDir(APP_TRV, dir);
  if (rc == 0) {
    printf("install directory: %s\n", dir);
  } else {
    printf("install directory: none (%d)\n", rc);
  }
  rc = Test_If_Installed(APP_TRV);
  if (rc > 0) {
    printf("driver library: found (position %d in the list)\n", rc);
  } else if (rc == 0) {
    printf("driver library: not found\n");
  } else {
    printf("driver library: cannot tell (%d)\n", rc);
  }
  return 0;
}
