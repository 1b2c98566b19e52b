/* Installation helper (libqvinst.so): where a package of the suite is
 * installed and whether its driver libraries are present.
 *
 * The install directory is the text value "InstallDir" of the key
 * "SOFTWARE\QV\<word>" (or of "SOFTWARE\QV" itself) under HKEY_LOCAL_MACHINE
 * in the suite's settings store, looked up in the 32-bit view first and in the
 * 64-bit view next.
 *
 * On Linux a package's driver library is looked for under its Linux name in
 * the folder "DLL/" of the install directory: the builds of one library that
 * the Windows packages list become the one file "lib<name>.so" (libkvoz.so,
 * libnzw.so, libgrt.so, libtrv.so, libkfb.so, libvud.so); the LabVIEW
 * libraries keep their names. Windows file names are not looked for.
 *
 * The functions show no messages and keep no state; any thread may call them.
 */
#ifndef QVINST_H
#define QVINST_H

#ifdef __cplusplus
extern "C" {
#endif

/* Program identifiers: one bit per package, -1 for the suite's root key. */
#define QVINST_APP_ROOT (-1)

/* Largest directory GetInstallDir writes, terminator included. */
#define QVINST_MAX_DIR 260

/* Result codes besides the registry's (Windows numbering: 2 missing key or
 * value, 5 no right, 234 value too long, 1009 damaged store). */
#define QVINST_UNKNOWN_APP (-100)
#define QVINST_NO_BUFFER (-101)

/* 1 when filename names an existing file (readable or not), 0 otherwise
 * (missing, a directory, or a null name). */
int File_Exists(char* filename);

/* Writes the install directory of the package into InstallDir, which must
 * hold QVINST_MAX_DIR bytes. 0 on success; QVINST_NO_BUFFER; QVINST_UNKNOWN_APP;
 * 234 when the stored directory does not fit (nothing written); another
 * registry code (2 when neither the package's key nor the root key has the
 * value). A package key without the value falls back to the root key. */
int GetInstallDir(int app_type, char* InstallDir);

/* The 1-based position in the package's list of the first library present in
 * "<install dir>/DLL/"; 0 when none is present or the package has no list; a
 * negative registry code (e.g. -2) when the install directory cannot be read. */
int Test_If_Installed(int app_type);

#ifdef __cplusplus
}
#endif

#endif /* QVINST_H */
