// The settings store that stands in for the registry.
//
// Two roots, HKEY_CURRENT_USER and HKEY_LOCAL_MACHINE, each with a 32-bit and
// a 64-bit view that are kept apart. Keys are paths of names separated by '\'
// as the system writes them ("Software\QV\TRV\FileDialog"); key and value
// names compare without regard to case (ASCII) and keep the case they were
// first written with. Values are typed: text (REG_SZ, REG_EXPAND_SZ), 32-bit
// (REG_DWORD) and binary (REG_BINARY); the type is kept.
//
// Where the data live:
//   per user     $XDG_CONFIG_HOME/qv/   (default ~/.config/qv/)
//   per machine  /etc/qv/
//   QV_REGISTRY_DIR moves both: $QV_REGISTRY_DIR/user and $QV_REGISTRY_DIR/machine.
// The environment is read at every call, so a test may point the store
// elsewhere at any time. One file per root and view ("registry32.qvreg",
// "registry64.qvreg"; the format is described in rt_registry.cpp).
//
// Several processes may use the store at once: every update takes an
// exclusive lock on "<file>.lock", reads the current file, writes a temporary
// file in the same folder and renames it over the old one. A reader never
// sees a half-written file and concurrent writers never lose each other's
// values. A store file that is damaged or unreadable is reported
// (kRegErrStoreDamaged, kRegErrOpenKey) and never silently replaced.
//
// Every function returns 0 or a negative registry code. Text read from the
// store is always terminated inside the caller's buffer.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qv {

// Roots.
inline constexpr unsigned HKEY_CURRENT_USER = 1;
inline constexpr unsigned HKEY_LOCAL_MACHINE = 2;

// Views. kRegViewDefault is the process's own view (RegGetOwnView).
inline constexpr int kRegViewDefault = 0;
inline constexpr int kRegView32 = 32;
inline constexpr int kRegView64 = 64;

// Value types.
inline constexpr int REG_NONE = 0;
inline constexpr int REG_SZ = 1;
inline constexpr int REG_EXPAND_SZ = 2;
inline constexpr int REG_BINARY = 3;
inline constexpr int REG_DWORD = 4;

// Registry codes.
inline constexpr int kRegSuccess = 0;
inline constexpr int kRegErrNullArg = -65;         // sub-key name or an output missing
inline constexpr int kRegErrBufferTooSmall = -57;  // buffer too small (size still returned)
inline constexpr int kRegErrOpenKey = -5065;       // key cannot be opened (bad root or view,
                                                   // store folder or file unreadable)
inline constexpr int kRegErrWriteValue = -5066;    // value cannot be written (no right to
                                                   // write, store cannot be updated,
                                                   // name or data too long)
inline constexpr int kRegErrReadValue = -5067;     // value cannot be read
inline constexpr int kRegErrNoValue = -5068;       // value does not exist
inline constexpr int kRegErrWrongType = -5069;     // value has another type than asked for
inline constexpr int kRegErrNoKey = -5070;         // key does not exist
inline constexpr int kRegErrStoreDamaged = -5071;  // store file damaged

// A text for every code (unknown codes too); never null.
const char* GetRegErrorString(int code);

// Limits: a key-name component up to 255 characters, a value name up to 16383,
// value data up to 1 MiB, the whole store file up to 64 MiB.
inline constexpr size_t kRegMaxKeyComponent = 255;
inline constexpr size_t kRegMaxValueName = 16383;
inline constexpr size_t kRegMaxValueData = 1u << 20;
// A store file is at most this large: an update that would make it larger
// fails (kRegErrWriteValue) and leaves the store as it was.
inline constexpr size_t kRegMaxStoreFile = 64u << 20;

// The view that kRegViewDefault stands for in this process: kRegView32 unless
// changed (the programs of the system are 32-bit programs; their per-machine
// entries live in the 32-bit view). RegSetOwnView accepts kRegView32 or
// kRegView64 (0, or kRegErrOpenKey for another view).
int RegGetOwnView();
int RegSetOwnView(int view);

// A null value name (or "") names the key's default value.

// Type and size of a value. size: bytes of the data, for text the length
// including the terminator. Either output may be null. Codes: kRegErrNullArg
// (null sub-key), kRegErrOpenKey, kRegErrStoreDamaged, kRegErrNoKey,
// kRegErrNoValue.
int RegQueryValueInfo(unsigned root, const char* sub_key, const char* value_name, int* type,
                      size_t* size, int view = kRegViewDefault);

// 1 when the key exists, 0 when it does not, or a negative code when the
// store cannot be read.
int RegKeyExists(unsigned root, const char* sub_key, int view = kRegViewDefault);

// Text (REG_SZ or REG_EXPAND_SZ, returned as stored). real_size (may be null)
// receives the length including the terminator whenever the value is found.
// With a null buffer only the size is returned. A buffer smaller than that
// size gives kRegErrBufferTooSmall and receives as much of the text as fits,
// terminated.
int RegReadString(unsigned root, const char* sub_key, const char* value_name, char* buffer,
                  size_t buffer_size, size_t* real_size, int view = kRegViewDefault);
// Writes a REG_SZ value; creates the key and its parents when missing.
int RegWriteString(unsigned root, const char* sub_key, const char* value_name, const char* text,
                   int view = kRegViewDefault);

int RegReadULong(unsigned root, const char* sub_key, const char* value_name, uint32_t* data,
                 int view = kRegViewDefault);
int RegWriteULong(unsigned root, const char* sub_key, const char* value_name, uint32_t data,
                  int view = kRegViewDefault);

// Binary: real_size (may be null) receives the stored size whenever the value
// is found. A null buffer returns only the size; a buffer smaller than the
// data gives kRegErrBufferTooSmall and is left unchanged.
int RegReadBinary(unsigned root, const char* sub_key, const char* value_name, void* buffer,
                  size_t buffer_size, size_t* real_size, int view = kRegViewDefault);
int RegWriteBinary(unsigned root, const char* sub_key, const char* value_name, const void* data,
                   size_t size, int view = kRegViewDefault);

// Any type: the value's type and bytes (text: its bytes and a terminator, as
// RegReadString counts them). A null buffer returns type and size only; a
// buffer smaller than the size gives kRegErrBufferTooSmall and is left
// unchanged.
int RegReadValue(unsigned root, const char* sub_key, const char* value_name, int* type,
                 void* buffer, size_t buffer_size, size_t* real_size, int view = kRegViewDefault);
// Any type. For REG_SZ and REG_EXPAND_SZ, data is the text; size may include a
// terminator, and the text ends at the first zero byte. REG_DWORD needs size 4.
int RegWriteValue(unsigned root, const char* sub_key, const char* value_name, int type,
                  const void* data, size_t size, int view = kRegViewDefault);

// Creates the key (and its parents) without a value.
int RegCreateKey(unsigned root, const char* sub_key, int view = kRegViewDefault);
// Removes one value (kRegErrNoKey / kRegErrNoValue when missing).
int RegRemoveValue(unsigned root, const char* sub_key, const char* value_name,
                   int view = kRegViewDefault);
// Removes a key with all its sub-keys and values (kRegErrNoKey when missing).
// The root itself (an empty sub-key) cannot be removed.
int RegRemoveKey(unsigned root, const char* sub_key, int view = kRegViewDefault);

// The store file of a root and view (for diagnostics and tests): writes the
// path into buffer (cut to fit, terminated). 0 or a negative code.
int RegGetStoreFile(unsigned root, int view, char* buffer, size_t buffer_size);

// Test seam: called at the named stages of every update of this process.
// The stage "temp half written" comes after half of the new file's bytes.
inline constexpr int kRegStageLocked = 1;
inline constexpr int kRegStageTempHalfWritten = 2;
inline constexpr int kRegStageRenamed = 3;
using RegUpdateHook = void (*)(int stage);
void RegSetUpdateHook(RegUpdateHook hook);

// Test seam: the largest store file this process reads or writes (0 puts
// back kRegMaxStoreFile), so that the limit is tested with small files.
void RegSetStoreFileLimit(size_t bytes);

}  // namespace qv
