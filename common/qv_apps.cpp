// Program table, module-model tables, program identity and file ownership
// (see qv_apps.h).
#include "common/qv_apps.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "common/qv_file.h"
#include "common/qv_ini.h"
#include "common/qvfile.h"
#include "common/util_fun.h"
#include "platform/rt/rt_toolbox.h"

namespace qv {

// Indexed by program number, so the order here must follow the QV_APP_ enumeration, as must the
// order of qv_app_exe. The words also go into registry keys and file identification texts, so
// changing one changes where settings are looked up and which files are recognised.
const char* const qv_app_str[kQvAppCount] = {
    "ZPN",      "KVOZ", "VKL", "TRV", "JWK",     "KFB",      "HVN",      "FZK",     "QLB", "HEZKAL",
    "FLORAVIN", "GRT",  "BXT", "VUD", "KUMBREL", "VURIZURU", "ZAVEREDI", "ROVORAV", "RFZ", "KJD",
};

const char* const qv_app_exe[kQvAppCount] = {
    "zpn4_95.exe",   "kvoz_95.exe",   "vkl_95.exe",   "trv_95.exe",  "jwk_95.exe",
    "kfb_95.exe",    "hvn_w95.exe",   "fzk_95.exe",   "qlb4_95.exe", "hez_kal.exe",
    "FLORavin.exe",  "grt.exe",       "bxt.exe",      "vud.exe",     "kum_brel.exe",
    "kelq_host.exe", "kelq_init.exe", "kelq_mod.exe", "grtusb.exe",  "kjd.exe",
};

const char* qv_app_executable(int app_type) {
  // The programs that this tree builds, under their names here.
  static const char* const built[kQvAppCount] = {
      nullptr, nullptr, nullptr, "trv",   nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
      nullptr, "grt",   nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
  };
  // One static slot per program, filled on first use, so the returned pointer stays valid and a
  // later call for another program does not overwrite it.
  static char stripped[kQvAppCount][32];
  if (app_type < 0 || app_type >= kQvAppCount) return nullptr;
  if (built[app_type]) return built[app_type];
  char* s = stripped[app_type];
  if (!s[0]) {
    StringCopyMax(s, qv_app_exe[app_type], sizeof stripped[0]);
    size_t n = std::strlen(s);
    // The extension is cut without regard to case, and only when something stands before it:
    // "zpn4_95.exe" has 11 characters, so the terminator goes to index 7 and leaves "zpn4_95".
    if (n > 4 && StrICmp(s + n - 4, ".exe") == 0) s[n - 4] = '\0';
  }
  return s;
}

// ---------------------------------------------------------------- model tables
const _ModuleModel zpn_app[38] = {
    {1, "ZPN-300", "3012", 1},        {2, "ZPN-330", "3312", 2},
    {3, "ZPN-400", "40", 3},          {4, "ZPN-430", "43", 4},
    {5, "ZPN-401", "401", 5},         {6, "ZPN-431", "431", 6},
    {7, "ZPN-402", "402", 7},         {8, "ZPN-432", "432", 8},
    {23, "ZPN-230", "23", 9},         {50, "ZPN-500", "50", 10},
    {53, "ZPN-530", "53", 11},        {505, "ZPN-505", "505", 12},
    {535, "ZPN-535", "535", 13},      {506, "ZPN-506", "506", 14},
    {536, "ZPN-536", "536", 15},      {600, "ZPN-600", "600", 16},
    {630, "ZPN-630", "630", 17},      {700, "ZPN-700", "700", 18},
    {730, "ZPN-730", "730", 19},      {130, "ZPN-130", "130", 20},
    {830, "ZPN-830", "830", 21},      {140, "ZPN-140", "140", 22},
    {930, "ZPN-930", "930", 23},      {150, "ZPN-150", "150", 24},
    {230, "YRD-230", "230", 25},      {131, "ZPN-130-EM", "131", 26},
    {160, "ZPN-160", "160", 27},      {330, "YRD-330", "330", 28},
    {590, "YRD-590", "590", 29},      {151, "ZPN-150N", "151", 30},
    {152, "ZPN-150NX", "152", 112},   {161, "ZPN-160X", "161", 113},
    {162, "ZPN-160PCIE", "162", 114}, {132, "ZPN-130-EMN", "132", 115},
    {180, "ZPN-180N", "180", 116},    {181, "ZPN-180NX", "181", 117},
    {182, "ZPN-180NXX", "182", 118},  {185, "ZPN-180N-USB", "185", 119},
};

// The codes run from 32 to 46 and go on at 128 from model 152, since 48 already belongs to
// trv_app. This is why kIdentRanges lists the table twice.
const _ModuleModel kvoz_app[23] = {
    {130, "BRUQ-130", "130", 32},       {600, "BRUQ-600", "600", 33},
    {630, "BRUQ-630", "630", 34},       {700, "BRUQ-700", "700", 35},
    {730, "BRUQ-730", "730", 36},       {830, "BRUQ-830", "830", 37},
    {140, "BRUQ-140", "140", 38},       {930, "BRUQ-930", "930", 39},
    {150, "BRUQ-150", "150", 40},       {230, "TWEK-230", "230", 41},
    {131, "BRUQ-130-EM", "131", 42},    {160, "BRUQ-160", "160", 43},
    {330, "TWEK-330", "330", 44},       {590, "TWEK-590", "590", 45},
    {151, "BRUQ-150N", "151", 46},      {152, "BRUQ-150NX", "152", 128},
    {161, "BRUQ-160X", "161", 129},     {162, "BRUQ-160PCIE", "162", 130},
    {132, "BRUQ-130-EMN", "132", 131},  {180, "BRUQ-180N", "180", 132},
    {181, "BRUQ-180NX", "181", 133},    {182, "BRUQ-180NXX", "182", 134},
    {185, "BRUQ-180N-USB", "185", 135},
};

const _ModuleModel vkl_app[4] = {
    {150, "VKL-150", "150", 72},
    {200, "WQD-200", "200", 73},
    {151, "VKL-150A", "151", 74},
    {201, "WQD-200A", "201", 75},
};

const _ModuleModel trv_app[3] = {
    {30, "TRV-300", "30", 48},
    {40, "TRV-400", "40", 49},
    {41, "TRV-400A", "41", 50},
};

const _ModuleModel jwk_app[2] = {
    {161, "JWK-328", "30", 56},
    {162, "WZR-328", "40", 57},
};

const _ModuleModel kfb_app[3] = {
    {20, "KFB-200", "20", 64},
    {30, "KFB-300", "30", 65},
    {1000, "KFB-1000", "1000", 66},
};

const _ModuleModel hvn_app[1] = {{150, "HVN-150", "", 80}};
const _ModuleModel fzk_app[1] = {{150, "FZK-150", "", 84}};
const _ModuleModel qlb_app[1] = {{100, "QLB-100", "", 88}};
const _ModuleModel grt_app[1] = {{100, "GRT-100", "100", 92}};
const _ModuleModel bxt_app[1] = {{180, "BXT-180", "180", 96}};
const _ModuleModel vud_app[1] = {{200, "VUD-200", "200", 100}};
const _ModuleModel grtusb_app[1] = {{200, "GRT-USB", "200", 104}};
const _ModuleModel kjd_app[1] = {{240, "KJD-2X4", "240", 102}};

namespace {

// Takes the row count from the array type, so a table and its count cannot drift apart when rows
// are added.
template <size_t N>
constexpr QvModelTable table(const _ModuleModel (&rows)[N]) {
  return QvModelTable{rows, static_cast<int>(N)};
}

// Indexed by program number; 0 marks the programs without a model table. Each other value must be
// a code of that program's own table: entry 0 is 17, the code of ZPN-630.
constexpr int kDefaultIdent[kQvAppCount] = {17, 32, 72, 48,  56, 65, 80, 84, 88,  0,
                                            0,  92, 96, 100, 0,  0,  0,  0,  104, 102};

// Module-type code ranges of the families.
struct IdentRange {
  int low, high;
  QvModelTable models;
};
// Both bounds are inclusive and the ranges do not overlap. A new model row needs a code inside one
// of its family's ranges, or get_srv_name will not find its name.
const IdentRange kIdentRanges[] = {
    {1, 31, table(zpn_app)},       {112, 127, table(zpn_app)}, {32, 47, table(kvoz_app)},
    {128, 143, table(kvoz_app)},   {48, 55, table(trv_app)},   {56, 63, table(jwk_app)},
    {64, 71, table(kfb_app)},      {72, 79, table(vkl_app)},   {80, 83, table(hvn_app)},
    {84, 87, table(fzk_app)},      {88, 91, table(qlb_app)},   {92, 95, table(grt_app)},
    {96, 99, table(bxt_app)},      {100, 101, table(vud_app)}, {102, 103, table(kjd_app)},
    {104, 105, table(grtusb_app)},
};

}  // namespace

// The result only points at the constant tables, so it can be copied freely and nothing has to be
// released.
QvModelTable qv_app_models(int app_type) {
  switch (app_type) {
    case QV_APP_ZPN:
      return table(zpn_app);
    case QV_APP_KVOZ:
      return table(kvoz_app);
    case QV_APP_VKL:
      return table(vkl_app);
    case QV_APP_TRV:
      return table(trv_app);
    case QV_APP_JWK:
      return table(jwk_app);
    case QV_APP_KFB:
      return table(kfb_app);
    case QV_APP_HVN:
      return table(hvn_app);
    case QV_APP_FZK:
      return table(fzk_app);
    case QV_APP_QLB:
      return table(qlb_app);
    case QV_APP_GRT:
      return table(grt_app);
    case QV_APP_BXT:
      return table(bxt_app);
    case QV_APP_VUD:
      return table(vud_app);
    case QV_APP_RFZ:
      return table(grtusb_app);
    case QV_APP_KJD:
      return table(kjd_app);
    default:
      return {};
  }
}

int qv_app_default_ident(int app_type) {
  if (app_type < 0 || app_type >= kQvAppCount) return 0;
  return kDefaultIdent[app_type];
}

const char* qv_app_model_name(int app_type, int model) {
  const QvModelTable t = qv_app_models(app_type);
  // Model numbers are unique only within one table: 150 occurs in the tables of several programs,
  // so the program number has to be right.
  for (int i = 0; i < t.count; ++i)
    if (t.rows[i].model == model) return t.rows[i].name;
  return nullptr;
}

// The initial 0 equals QV_APP_ZPN, so a program that has not set its number yet is taken for that
// one.
int qv_app_type = 0;

void get_srv_name(int bin_ident, char* srv_name, size_t size) {
  if (!srv_name || size == 0) return;
  srv_name[0] = '\0';
  // The range selects the family's table, then the exact code selects the row: 113 falls into
  // 112..127, and the row there with code 113 gives "ZPN-160X".
  for (const IdentRange& r : kIdentRanges) {
    if (bin_ident < r.low || bin_ident > r.high) continue;
    for (int i = 0; i < r.models.count; ++i)
      if (r.models.rows[i].ident == bin_ident) {
        StringCopyMax(srv_name, r.models.rows[i].name, size);
        return;
      }
    // The ranges are disjoint, so no later one can hold the code; the name stays empty for an
    // unassigned code such as 31.
    return;
  }
}

int get_app_ident(int app_type, int module_type) {
  const QvModelTable t = qv_app_models(app_type);
  if (t.count == 0) return 0;
  // The module type is ignored here: QV_APP_KJD gives 102 for any module_type.
  if (t.count == 1) return t.rows[0].ident;
  for (int i = 0; i < t.count; ++i)
    if (t.rows[i].model == module_type) return t.rows[i].ident;
  // An unknown model still gets a code of the right family: model 99 of QV_APP_TRV gives 48, the
  // code of TRV-300.
  return qv_app_default_ident(app_type);
}

// ---------------------------------------------------------------- file ownership
int qv_file_ident_text(int app_type, int setup, char* buffer, size_t size) {
  if (!buffer || size == 0) return -1;
  // Emptied before the remaining checks, so a caller with a usable buffer finds an empty string
  // after a failure.
  buffer[0] = '\0';
  if (app_type < 0 || app_type >= kQvAppCount) return -1;
  std::string text;
  bool framed = true;
  if (setup) {
    if (app_type == QV_APP_VUD || app_type == QV_APP_KJD) {
      // Their setup files are settings texts that carry the bare word.
      text = app_type == QV_APP_VUD ? "VUD" : "KJD2X4";
      framed = false;
    } else if (app_type == QV_APP_ZPN) {
      text = "ZPN Setup Script File";
    } else if (app_type == QV_APP_VKL) {
      // The files of this program carry a word that differs from its entry in qv_app_str, so the
      // table cannot supply it, here or for data files below.
      text = "WOXIL Setup Script File";
    } else {
      text = std::string(qv_app_str[app_type]) + " Setup File";
    }
  } else {
    text =
        std::string(app_type == QV_APP_VKL ? "WOXIL" : qv_app_str[app_type]) + " Setup & Data File";
  }
  if (framed) text = "\x04" + text + "\x04";
  // The extra byte is for the terminator. A text that does not fit is refused rather than cut,
  // because a shortened identification would not match any file.
  if (text.size() + 1 > size) return -1;
  StringCopyMax(buffer, text.c_str(), size);
  return 0;
}

// The extension decides whether setup or data texts are compared; then each candidate program's
// text is tried against the file in program order. The first match wins, so the order matters if a
// file could satisfy two checks.
int check_qv_file_type(const char* filename) {
  if (!filename) return -1;
  char ext[QV_MAXEXT];
  fnsplit(filename, nullptr, nullptr, nullptr, ext);
  int setup;
  if (StrICmp(ext, ".set") == 0)
    setup = 1;
  else if (StrICmp(ext, ".sdt") == 0)
    setup = 0;
  else
    return -1;

  _file_class f{};
  create_empty_file(&f);
  if (open_qvfile(&f, filename, nullptr) != 1) {
    // The error is taken from the file object before unlink_qvfile is called on it; -1 stands in
    // when the object holds no error number.
    const int err = f.error ? -f.error : -1;
    unlink_qvfile(&f);
    return err;
  }
  int owner = -1;
  // The loop ends on owner and not on a truth test, since 0 is a valid program number.
  for (int app = 0; app < kQvAppCount && owner < 0; ++app) {
    // These four programs are not tried, so their numbers are never returned as owner.
    if (app == QV_APP_KVOZ || app == QV_APP_QLB || app == QV_APP_HEZKAL || app == QV_APP_FLORAVIN)
      continue;
    char ident[64];
    if (qv_file_ident_text(app, setup, ident, sizeof ident) != 0) continue;
    bool match;
    if (app == QV_APP_FZK) {
      match = valid_fzk_file(&f, ident) != 0;
    } else if (app == QV_APP_VUD || app == QV_APP_KJD) {
      // This check works on the file name instead of the opened object and reports a match with 0,
      // the reverse of the two valid_ functions.
      match = check_if_valid(filename, ident) == 0;
    } else {
      match = valid_qvfile(&f, ident, 0) != 0;
      // Data files of this program may carry one of three other titles, tried only after the usual
      // one has failed. The 0x04 frame is written out because these texts do not come from
      // qv_file_ident_text.
      if (!match && !setup && app == QV_APP_ZPN) {
        static const char* const more[] = {
            "\x04ZPN Flow Data File\x04", "\x04ZPN FCS Data File\x04", "\x04ZPN DLL Data File\x04"};
        for (const char* m : more)
          if (valid_qvfile(&f, m, 0) != 0) {
            match = true;
            break;
          }
      }
    }
    if (match) owner = app;
  }
  unlink_qvfile(&f);
  return owner;
}

// Builds the key in a string first, so the size check covers the whole result: QV_APP_TRV without
// sub gives "Software\QV\TRV", 15 characters, and needs a buffer of 16 bytes.
int qv_app_key(int app_type, const char* sub, char* buffer, size_t size) {
  if (!buffer || size == 0) return -1;
  buffer[0] = '\0';
  if (app_type < 0 || app_type >= kQvAppCount) return -1;
  std::string key = std::string("Software\\QV\\") + qv_app_str[app_type];
  if (sub && sub[0]) key += std::string("\\") + sub;
  if (key.size() + 1 > size) return -1;
  StringCopyMax(buffer, key.c_str(), size);
  return 0;
}

}  // namespace qv
