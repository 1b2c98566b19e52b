// The family of the maker's programs and module models: the program table
// (program number -> program word and executable), one module-model table
// per module family, and what follows from them: the registry key of a
// program, the model name that is a program's DDE service name, the
// module-type code stored in data files, and which program owns a data or
// setup file.
//
// This is the newest form of the tables (programs 18 and 19, the newer rows
// of the photon-counting families), which every deliverable here uses.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qv {

inline constexpr int kQvAppCount = 20;

// Program numbers.
enum : int {
  QV_APP_ZPN = 0,
  QV_APP_KVOZ = 1,
  QV_APP_VKL = 2,
  QV_APP_TRV = 3,
  QV_APP_JWK = 4,
  QV_APP_KFB = 5,
  QV_APP_HVN = 6,
  QV_APP_FZK = 7,
  QV_APP_QLB = 8,
  QV_APP_HEZKAL = 9,
  QV_APP_FLORAVIN = 10,
  QV_APP_GRT = 11,
  QV_APP_BXT = 12,
  QV_APP_VUD = 13,
  QV_APP_KUMBREL = 14,
  QV_APP_VURIZURU = 15,
  QV_APP_ZAVEREDI = 16,
  QV_APP_ROVORAV = 17,
  QV_APP_RFZ = 18,
  QV_APP_KJD = 19,
};

// Program words (the key word under "Software\QV\%s") and executable names,
// by program number.
extern const char* const qv_app_str[kQvAppCount];
extern const char* const qv_app_exe[kQvAppCount];

// The executable of a program on this system: the programs built here go by
// their own names ("trv", "grt"); the others by the table's name without
// ".exe". Null for a number outside the table.
const char* qv_app_executable(int app_type);

// One row of a module-model table.
inline constexpr int kModelNameSize = 20;
inline constexpr int kModelSuffixSize = 10;
struct _ModuleModel {
  int16_t model;                  // module model number
  char name[kModelNameSize];      // model name, also the DDE service name
  char suffix[kModelSuffixSize];  // argument suffix used by the loader
  int32_t ident;                  // module-type code stored in data files
};

extern const _ModuleModel zpn_app[38];
extern const _ModuleModel kvoz_app[23];
extern const _ModuleModel vkl_app[4];
extern const _ModuleModel trv_app[3];
extern const _ModuleModel jwk_app[2];
extern const _ModuleModel kfb_app[3];
extern const _ModuleModel hvn_app[1];
extern const _ModuleModel fzk_app[1];
extern const _ModuleModel qlb_app[1];
extern const _ModuleModel grt_app[1];
extern const _ModuleModel bxt_app[1];
extern const _ModuleModel vud_app[1];
extern const _ModuleModel grtusb_app[1];
extern const _ModuleModel kjd_app[1];

// The model table of a program (rows null and count 0 when it has none) and
// its default module-type code.
struct QvModelTable {
  const _ModuleModel* rows = nullptr;
  int count = 0;
};
QvModelTable qv_app_models(int app_type);
int qv_app_default_ident(int app_type);

// The model name of model number `model` in program app_type's table (the
// photon-counting driver names its models by it); null when no row holds it.
const char* qv_app_model_name(int app_type, int model);

// The running program's number (set by the program at start-up).
extern int qv_app_type;

// The model name of the row whose module-type code is bin_ident, copied
// into srv_name (size bytes, at least kModelNameSize for every name); empty
// when no row holds the code. Nothing is done for a null srv_name.
void get_srv_name(int bin_ident, char* srv_name, size_t size = kModelNameSize);

// The module-type code of model module_type in program app_type's table;
// the program's default code when no row matches; for programs with a
// one-row table the fixed code; 0 for programs without a table.
int get_app_ident(int app_type, int module_type);

// The identification text of a program's data files (setup 0) or setup files
// (setup 1), as the containers carry it (framed by 0x04 bytes; the bare word
// for the programs whose files are settings texts, 13 and 19). 0, or -1 for
// an unknown program or a buffer that is too small.
int qv_file_ident_text(int app_type, int setup, char* buffer, size_t size);

// The program that owns a data (".sdt") or setup (".set") file: its number;
// -1 when the extension is another one (the file is not opened) or no
// program matches; the negated error code of the file object when the file
// cannot be opened. The extension compares without regard to case.
int check_qv_file_type(const char* filename);

// The registry key of a program: "Software\QV\<word>", with "\<sub>" when sub
// is given and not empty. 0, or -1 for an unknown program or a buffer that
// is too small.
int qv_app_key(int app_type, const char* sub, char* buffer, size_t size);

}  // namespace qv
