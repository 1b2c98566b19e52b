// Program identity: the program and module-model tables, file ownership,
// registry texts from both views, registration, the data directory, the
// executable lookup, settings-file identification and path completion.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "common/ident_testutil.h"
#include "common/qv_apps.h"
#include "common/qv_file.h"
#include "common/qv_reg.h"
#include "common/qv_register.h"
#include "common/qvfile.h"
#include "common/util_fun.h"
#include "platform/rt/rt_registry.h"
#include "platform/rt/ui/rt_ui.h"

namespace {

using namespace qv;

// The tests place values under these keys for the user or the machine, run the code and read back
// what it stored. The same key name serves both roots, so each check has to name the root it
// means.
const char kTrvKey[] = "Software\\QV\\TRV";
const char kTrvDialog[] = "Software\\QV\\TRV\\FileDialog";

// Replaces the whole content and closes the file at the end of the statement. Binary mode keeps
// line ends and control bytes exactly as given.
void WriteText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Expected paths are built from this folder because it depends on where the test program runs. The
// check is an EXPECT, since the ASSERT macros cannot be used in a function that returns a value.
std::string ProjectDir() {
  char dir[QV_MAX_PATH];
  EXPECT_GE(GetProjectDir(dir, sizeof dir), 0);
  return dir;
}

// ---------------------------------------------------------------- tables

TEST(ModelTables, ProgramWordsAndExecutables) {
  EXPECT_STREQ(qv_app_str[QV_APP_TRV], "TRV");
  EXPECT_STREQ(qv_app_str[QV_APP_GRT], "GRT");
  EXPECT_STREQ(qv_app_str[QV_APP_RFZ], "RFZ");
  EXPECT_STREQ(qv_app_str[QV_APP_KJD], "KJD");
  EXPECT_STREQ(qv_app_exe[QV_APP_RFZ], "grtusb.exe");
  EXPECT_STREQ(qv_app_exe[QV_APP_HVN], "hvn_w95.exe");
  // The table of .exe names is separate from the names used to start programs here, which carry no
  // such ending.
  EXPECT_STREQ(qv_app_executable(QV_APP_TRV), "trv");
  EXPECT_STREQ(qv_app_executable(QV_APP_GRT), "grt");
  EXPECT_STREQ(qv_app_executable(QV_APP_ZPN), "zpn4_95");
  EXPECT_STREQ(qv_app_executable(QV_APP_FLORAVIN), "FLORavin");
  // Programs are numbered 0 to 19, so 20 is the first number out of range.
  EXPECT_EQ(qv_app_executable(20), nullptr);
  char key[64];
  ASSERT_EQ(qv_app_key(QV_APP_KJD, "PanelAttr", key, sizeof key), 0);
  EXPECT_STREQ(key, "Software\\QV\\KJD\\PanelAttr");
  ASSERT_EQ(qv_app_key(QV_APP_TRV, nullptr, key, sizeof key), 0);
  EXPECT_STREQ(key, "Software\\QV\\TRV");
  EXPECT_EQ(qv_app_key(-1, nullptr, key, sizeof key), -1);
  // The full key needs 27 bytes with its terminator. It is refused instead of being cut, since a
  // cut key would name a different place in the registry.
  EXPECT_EQ(qv_app_key(QV_APP_TRV, "FileDialog", key, 10), -1);
}

TEST(ModelTables, RowCountsSuffixesAndCodes) {
  struct Family {
    int app;
    int rows;
    int default_ident;
  };
  // Each row gives the program number, the length of its model table and the code used when the
  // model is unknown. Programs without a table have the default 0. A new model needs its row count
  // raised here.
  const Family families[] = {
      {0, 38, 17}, {1, 23, 32}, {2, 4, 72}, {3, 3, 48}, {4, 2, 56},   {5, 3, 65},   {6, 1, 80},
      {7, 1, 84},  {8, 1, 88},  {9, 0, 0},  {10, 0, 0}, {11, 1, 92},  {12, 1, 96},  {13, 1, 100},
      {14, 0, 0},  {15, 0, 0},  {16, 0, 0}, {17, 0, 0}, {18, 1, 104}, {19, 1, 102},
  };
  // One set serves all programs, because get_srv_name receives nothing but the code. A code used
  // by two programs would make its name ambiguous even if each table were free of duplicates.
  std::set<int> codes;
  for (const Family& fam : families) {
    SCOPED_TRACE(fam.app);
    const QvModelTable t = qv_app_models(fam.app);
    EXPECT_EQ(t.count, fam.rows);
    EXPECT_EQ(qv_app_default_ident(fam.app), fam.default_ident);
    for (int i = 0; i < t.count; ++i) {
      const _ModuleModel& row = t.rows[i];
      SCOPED_TRACE(row.name);
      // The length must stay below the array size to leave room for the terminator.
      EXPECT_LT(std::strlen(row.name), sizeof row.name);
      EXPECT_LT(std::strlen(row.suffix), sizeof row.suffix);
      EXPECT_TRUE(codes.insert(row.ident).second) << "code used twice";
      // Every code finds its own row again.
      char name[kModelNameSize];
      get_srv_name(row.ident, name);
      EXPECT_STREQ(name, row.name);
      EXPECT_STREQ(qv_app_model_name(fam.app, row.model), row.name);
      // A program with one model answers with that code whatever number is asked, as AppIdent
      // shows for program 11 with 0 and 12345. Its answer would say nothing about the lookup by
      // model.
      if (t.count > 1) {
        EXPECT_EQ(get_app_ident(fam.app, row.model), row.ident);
      }
      // Photon-counting families: the suffix is the model number (for zpn_app
      // from model 23 on).
      if (fam.app == 1 || (fam.app == 0 && i >= 8)) {
        EXPECT_EQ(std::string(row.suffix), std::to_string(row.model));
      }
    }
  }
  const std::vector<std::string> zpn_first = {"3012", "3312", "40",  "43",
                                              "401",  "431",  "402", "432"};
  // These eight rows do not follow the rule that the suffix is the model number, so they are
  // listed one by one.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(zpn_app[i].suffix, zpn_first[i]);
  EXPECT_STREQ(trv_app[2].suffix, "41");
  EXPECT_STREQ(jwk_app[0].suffix, "30");
  EXPECT_STREQ(kfb_app[2].suffix, "1000");
  EXPECT_STREQ(hvn_app[0].suffix, "");
  EXPECT_STREQ(grtusb_app[0].suffix, "200");
  EXPECT_STREQ(kjd_app[0].name, "KJD-2X4");
  // Index 37 is the last of the 38 rows, and index 22 below is the last of 23, so both ends of
  // these long tables are pinned.
  EXPECT_EQ(zpn_app[37].model, 185);
  EXPECT_EQ(kvoz_app[22].ident, 135);
  // A model a table does not hold, and a program without a table.
  EXPECT_EQ(qv_app_model_name(QV_APP_ZPN, 999), nullptr);
  // An unknown model gives no name at all, whereas get_app_ident falls back to the program's
  // default code. The same number 600 is found below for another program, so the lookup depends on
  // both values.
  EXPECT_EQ(qv_app_model_name(QV_APP_TRV, 600), nullptr);
  EXPECT_EQ(qv_app_model_name(-1, 600), nullptr);
  EXPECT_STREQ(qv_app_model_name(QV_APP_KVOZ, 600), "BRUQ-600");
}

TEST(ModelTables, AppIdent) {
  struct Case {
    int app, model, ident;
  };
  // Program 3 with model 41 gives its own code 50, while the unknown model 99 gives the default
  // 48. The default need not belong to the first row: program 5 has 65 as default but 64 for model
  // 20. Programs without a table and numbers out of range give 0.
  const Case cases[] = {
      {3, 41, 50},     {3, 99, 48},  {0, 999, 17}, {5, 999, 65},  {5, 20, 64},   {11, 0, 92},
      {11, 12345, 92}, {9, 30, 0},   {10, 0, 0},   {0, 162, 114}, {1, 185, 135}, {18, 1, 104},
      {19, 0, 102},    {2, 201, 75}, {-1, 30, 0},  {20, 30, 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(get_app_ident(c.app, c.model), c.ident) << c.app << " " << c.model;
}

TEST(ModelTables, ServiceNames) {
  struct Case {
    int code;
    const char* name;
  };
  // The codes have gaps, such as 31 and 53. A code in a gap, a negative one or one past the end
  // gives an empty name and no error.
  const Case cases[] = {
      {115, "ZPN-130-EMN"},
      {131, "BRUQ-130-EMN"},
      {50, "TRV-400A"},
      {49, "TRV-400"},
      {31, ""},
      {53, ""},
      {0, ""},
      {-3, ""},
      {104, "GRT-USB"},
      {105, ""},
      {106, ""},
      {111, ""},
      {144, ""},
      {1000, ""},
      {100, "VUD-200"},
      {101, ""},
      {102, "KJD-2X4"},
      {103, ""},
      {1, "ZPN-300"},
      {119, "ZPN-180N-USB"},
      {120, ""},
      {135, "BRUQ-180N-USB"},
      {92, "GRT-100"},
      {72, "VKL-150"},
  };
  for (const Case& c : cases) {
    char name[kModelNameSize];
    // The filling makes sure that an empty name was really written; an untouched buffer would
    // still hold the letters.
    std::memset(name, 'x', sizeof name);
    get_srv_name(c.code, name);
    EXPECT_STREQ(name, c.name) << c.code;
  }
  get_srv_name(49, nullptr);  // nothing happens
  char small[4];
  // Names are cut to fit, unlike registry keys: four bytes hold three characters of "TRV-400" and
  // the terminator.
  get_srv_name(49, small, sizeof small);
  EXPECT_STREQ(small, "TRV");
}

// ---------------------------------------------------------------- file ownership

class FileTypeTest : public qv_test::StoreTest {
 protected:
  // A container whose identification section carries the program's text.
  std::string Container(const std::string& name, int app, int setup) {
    char ident[64];
    // The text comes from the same function the program uses, so these files follow its wording.
    // IdentificationTexts checks that wording on its own.
    EXPECT_EQ(qv_file_ident_text(app, setup, ident, sizeof ident), 0);
    return ContainerWith(name, ident);
  }
  // Builds a small container with a text of the caller's choice, which also allows texts that
  // belong to no program. Creation reports success with 1, the later steps with 0. unlink_qvfile
  // comes last, before the path is given to a reader.
  std::string ContainerWith(const std::string& name, const char* ident) {
    const std::string path = dir_ / name;
    _file_class f{};
    EXPECT_EQ(create_qvfile(&f, path.c_str(), nullptr), 1);
    const char info[] = "TITLE : fixture\0\0";
    EXPECT_EQ(put_info(&f, ident, 0, info), 0);
    // Entries are separated by a zero byte and an empty entry ends the list. No length is passed
    // along, so the content itself has to mark its end.
    const char body[] = "SYS_PARA_BEGIN:\0SYS_PARA_END:\0\0";
    EXPECT_EQ(put_body(&f, body), 0);
    EXPECT_EQ(unlink_qvfile(&f), 0);
    return path;
  }
};

TEST_F(FileTypeTest, IdentificationTexts) {
  struct Case {
    int app, setup;
    const char* text;
  };
  // A setup value of 1 asks for the text of a settings file and 0 for that of a data file.
  // Programs 13 and 19 use a bare word for their settings, the other rows a sentence between two
  // \x04 bytes.
  const Case cases[] = {
      {0, 1, "\x04ZPN Setup Script File\x04"},
      {2, 1, "\x04WOXIL Setup Script File\x04"},
      {3, 1, "\x04TRV Setup File\x04"},
      {13, 1, "VUD"},
      {19, 1, "KJD2X4"},
      {2, 0, "\x04WOXIL Setup & Data File\x04"},
      {3, 0, "\x04TRV Setup & Data File\x04"},
      {18, 0, "\x04RFZ Setup & Data File\x04"},
  };
  for (const Case& c : cases) {
    char text[64];
    ASSERT_EQ(qv_file_ident_text(c.app, c.setup, text, sizeof text), 0);
    EXPECT_STREQ(text, c.text);
  }
  char tiny[5];
  // A text that does not fit is refused, since a cut one would no longer identify the program.
  EXPECT_EQ(qv_file_ident_text(3, 1, tiny, sizeof tiny), -1);
  EXPECT_EQ(qv_file_ident_text(20, 1, tiny, sizeof tiny), -1);
}

TEST_F(FileTypeTest, OwnerOfDataAndSetupFiles) {
  struct Case {
    std::string file;
    int app;
    int setup;
    int owner;
  };
  // The extension decides which kind of text is expected, and the text then decides the owner.
  // Case does not matter in the extension, as "A.SET" and "bxt.Sdt" show. The last two rows carry
  // proper texts of programs 8 and 1 and still have no owner.
  const Case cases[] = {
      {"run1.sdt", 3, 0, 3},  {"A.SET", 3, 1, 3},     {"grt.set", 11, 1, 11},
      {"rfz.sdt", 18, 0, 18}, {"woxil.set", 2, 1, 2}, {"zpn.sdt", 0, 0, 0},
      {"bxt.Sdt", 12, 0, 12}, {"qlb.sdt", 8, 0, -1},  {"kvoz.set", 1, 1, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    EXPECT_EQ(check_qv_file_type(Container(c.file, c.app, c.setup).c_str()), c.owner);
  }
  // The further data-file texts of the photon-counting program.
  EXPECT_EQ(check_qv_file_type(ContainerWith("fcs.sdt", "\x04ZPN FCS Data File\x04").c_str()), 0);
  EXPECT_EQ(check_qv_file_type(ContainerWith("flow.SDT", "\x04ZPN Flow Data File\x04").c_str()), 0);
  // A setup text is no data file.
  EXPECT_EQ(check_qv_file_type(ContainerWith("x.sdt", "\x04TRV Setup File\x04").c_str()), -1);
  EXPECT_EQ(check_qv_file_type(ContainerWith("foo.set", "\x04FOO Setup File\x04").c_str()), -1);
}

TEST_F(FileTypeTest, SettingsTextOfTheVudProgram) {
  // This is a plain text file and not a container, so the program is found by the title in its
  // first line with content. Blank lines and indentation before it are passed over.
  const std::string path = dir_ / "vud.set";
  WriteText(path, "\n  [VUD settings]\nkey = 1\n");
  EXPECT_EQ(check_qv_file_type(path.c_str()), 13);
  WriteText(path, "[KJD2X4]\n");
  EXPECT_EQ(check_qv_file_type(path.c_str()), 19);
}

TEST_F(FileTypeTest, OtherExtensionsAreNotOpenedAndBadFilesAreRefused) {
  // "x.txt" does not exist: it is judged by its name alone.
  EXPECT_EQ(check_qv_file_type((dir_ / "x.txt").c_str()), -1);
  // The content would identify program 3, but the extension is neither .sdt nor .set and that
  // settles it.
  EXPECT_EQ(check_qv_file_type(Container("trv.txt", 3, 0).c_str()), -1);
  EXPECT_EQ(check_qv_file_type((dir_ / "noext").c_str()), -1);
  EXPECT_EQ(check_qv_file_type(nullptr), -1);

  // A file that cannot be opened: the file object's error, negated.
  const int missing = check_qv_file_type((dir_ / "missing.sdt").c_str());
  // The value -1 means that no owner was found. Errors on opening lie below it, so a caller can
  // tell the two apart.
  EXPECT_LT(missing, -1);
  ASSERT_EQ(::mkdir((dir_ / "dir.set").c_str(), 0700), 0);
  EXPECT_LT(check_qv_file_type((dir_ / "dir.set").c_str()), -1);
  // The superuser can read a file without any permission bits, so this part would not fail as
  // expected there.
  if (::geteuid() != 0) {
    const std::string locked = Container("locked.sdt", 3, 0);
    ASSERT_EQ(::chmod(locked.c_str(), 0), 0);
    EXPECT_LT(check_qv_file_type(locked.c_str()), -1);
  }
  // Not a container at all.
  WriteText(dir_ / "junk.sdt", std::string(200, 'j'));
  // These files open without trouble but are not recognised, so the result is the plain -1 and not
  // an open error.
  EXPECT_EQ(check_qv_file_type((dir_ / "junk.sdt").c_str()), -1);
  WriteText(dir_ / "empty.set", "");
  EXPECT_EQ(check_qv_file_type((dir_ / "empty.set").c_str()), -1);
}

// ---------------------------------------------------------------- RegReadStringExt

class RegistryTest : public qv_test::StoreTest {};

TEST_F(RegistryTest, ReadStringExtCodes) {
  // The same name holds a different text in each view, so the text returned tells which view was
  // read. The machine root is used because the test needs two views that differ.
  Put(HKEY_LOCAL_MACHINE, kTrvKey, "Both", "own view", kRegView32);
  Put(HKEY_LOCAL_MACHINE, kTrvKey, "Both", "64-bit view", kRegView64);
  Put(HKEY_LOCAL_MACHINE, kTrvKey, "Only64", "/opt/qv64", kRegView64);
  Put(HKEY_LOCAL_MACHINE, kTrvKey, "Empty", "", kRegView32);
  ASSERT_EQ(RegWriteULong(HKEY_LOCAL_MACHINE, kTrvKey, "Number", 7, kRegView32), 0);

  struct Case {
    const char* what;
    const char* key;
    const char* value;
    size_t buffer;
    bool size_ptr;
    int access;
    int code;
    size_t size;  // expected *prealStringSize (0: not checked)
    const char* text;
  };
  // The access value is a set of bits: 1 for the own view, 2 for the 64-bit view, 3 for both with
  // the own view first. Sizes include the terminator, so "own view" with eight characters gives 9.
  // A buffer that is too small still reports the size needed. The number is refused as text but
  // reports its 4 bytes.
  const Case cases[] = {
      {"null sub-key", nullptr, "Both", 64, true, 3, -65, 0, nullptr},
      {"null size pointer", kTrvKey, "Both", 64, false, 3, -65, 0, nullptr},
      {"no view", kTrvKey, "Both", 64, true, 0, -5065, 0, nullptr},
      {"no key", "Software\\QV\\NONE", "Both", 64, true, 1, -5070, 0, nullptr},
      {"no value", kTrvKey, "Missing", 64, true, 1, -5068, 0, nullptr},
      {"not text", kTrvKey, "Number", 64, true, 1, -5069, 4, nullptr},
      {"too small", kTrvKey, "Both", 4, true, 1, -57, 9, nullptr},
      {"own view", kTrvKey, "Both", 64, true, 1, 0, 9, "own view"},
      {"64-bit view", kTrvKey, "Both", 64, true, 2, 0, 12, "64-bit view"},
      {"own view first", kTrvKey, "Both", 64, true, 3, 0, 9, "own view"},
      {"only in 64-bit view, both asked", kTrvKey, "Only64", 64, true, 3, 0, 10, "/opt/qv64"},
      {"only in 64-bit view, own asked", kTrvKey, "Only64", 64, true, 1, -5068, 0, nullptr},
      {"size query", kTrvKey, "Only64", 0, true, 3, 0, 10, nullptr},
      {"empty text", kTrvKey, "Empty", 1, true, 1, 0, 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    char buf[64];
    // Without the filling, a zero that happened to be in the buffer could pass the terminator
    // check below.
    std::memset(buf, 'x', sizeof buf);
    size_t size = 0;
    // A buffer size of 0 in the table also passes a null buffer. That is a query for the size
    // alone and succeeds.
    const int r = RegReadStringExt(HKEY_LOCAL_MACHINE, c.key, c.value, c.buffer ? buf : nullptr,
                                   c.buffer, c.size_ptr ? &size : nullptr, c.access);
    EXPECT_EQ(r, c.code);
    if (c.size) {
      EXPECT_EQ(size, c.size);
    }
    if (c.text) {
      EXPECT_STREQ(buf, c.text);
    }
    if (c.buffer && r != 0) {
      EXPECT_EQ(buf[0], '\0');  // never an unterminated text
    }
  }
}

TEST_F(RegistryTest, DamagedStoreCannotBeOpened) {
  // The value is written first so that the store exists. Its file is then overwritten with text
  // that does not parse.
  Put(HKEY_CURRENT_USER, kTrvKey, "FilePath", "/x");
  char store[512];
  ASSERT_EQ(RegGetStoreFile(HKEY_CURRENT_USER, kRegView32, store, sizeof store), 0);
  WriteText(store, "not a store\n");
  char buf[32];
  size_t size = 0;
  // The code is the same as when no view is asked for, so a damaged store does not look like a
  // missing key or value.
  EXPECT_EQ(RegReadStringExt(HKEY_CURRENT_USER, kTrvKey, "FilePath", buf, sizeof buf, &size, 1),
            -5065);
}

// ---------------------------------------------------------------- register_qv_app

TEST_F(RegistryTest, RegisterOnAnEmptyStore) {
  const std::string proj = ProjectDir();
  char data_dir[QV_MAX_PATH] = "";
  // The count is a global and may still hold the value of an earlier test.
  file_dialog_dir_count = 0;
  ASSERT_EQ(register_qv_app(QV_APP_TRV, "trv", 0, data_dir), 0);
  EXPECT_EQ(Get(HKEY_LOCAL_MACHINE, kTrvKey, "InstallDir"), proj);
  EXPECT_EQ(Get(HKEY_CURRENT_USER, kTrvKey, "FilePath"), proj + "/trv");
  EXPECT_EQ(Get(HKEY_CURRENT_USER, kTrvKey, "DataDir"), proj);
  // The caller gets the folder with a closing slash, while the registry holds it without one. With
  // no folder known from any side, the program folder is used.
  EXPECT_EQ(std::string(data_dir), proj + "/");
  EXPECT_EQ(Get(HKEY_CURRENT_USER, kTrvDialog, "FileDir1"), proj);
  EXPECT_EQ(file_dialog_dir_count, 1);
  EXPECT_EQ(GetFilePopupDirHistory(), std::vector<std::string>{proj});

  // Registered once more without force: nothing changes, the history is
  // loaded and the program folder is not added twice.
  Put(HKEY_CURRENT_USER, kTrvDialog, "FileDir2", "/data/Run A");
  // Without force, the stored folder wins over the one the caller brings, and the buffer is
  // overwritten with it.
  std::strcpy(data_dir, "/elsewhere");
  ASSERT_EQ(register_qv_app(QV_APP_TRV, "./other", 0, data_dir), 0);
  EXPECT_EQ(Get(HKEY_CURRENT_USER, kTrvKey, "FilePath"), proj + "/trv");
  EXPECT_EQ(std::string(data_dir), proj + "/");
  // One folder was there from the first call and one was added by hand; a second copy of the
  // program folder would make it 3.
  EXPECT_EQ(file_dialog_dir_count, 2);
  const std::vector<std::string> history = GetFilePopupDirHistory();
  EXPECT_NE(std::find(history.begin(), history.end(), "/data/Run A"), history.end());
}

TEST_F(RegistryTest, ForceRewritesEverythingAndKeepsCase) {
  Put(HKEY_LOCAL_MACHINE, kTrvKey, "InstallDir", "/old/install");
  Put(HKEY_CURRENT_USER, kTrvKey, "FilePath", "/old/trv");
  Put(HKEY_CURRENT_USER, kTrvKey, "DataDir", "/old/data");
  const std::string proj = ProjectDir();
  // With force 1 the caller's folder replaces the stored one. It is stored as given, and only the
  // returned copy gets the slash.
  char data_dir[QV_MAX_PATH] = "/Data/My Runs";
  ASSERT_EQ(register_qv_app(QV_APP_TRV, "Trv", 1, data_dir), 0);
  EXPECT_EQ(Get(HKEY_LOCAL_MACHINE, kTrvKey, "InstallDir"), proj);
  EXPECT_EQ(Get(HKEY_CURRENT_USER, kTrvKey, "FilePath"), proj + "/Trv");
  EXPECT_EQ(Get(HKEY_CURRENT_USER, kTrvKey, "DataDir"), "/Data/My Runs");
  EXPECT_EQ(std::string(data_dir), "/Data/My Runs/");

  // Force 0 leaves present values alone.
  Put(HKEY_CURRENT_USER, kTrvKey, "FilePath", "/kept/trv");
  // A null buffer is allowed here: the caller then simply does not learn the data folder.
  ASSERT_EQ(register_qv_app(QV_APP_TRV, "trv", 0, nullptr), 0);
  EXPECT_EQ(Get(HKEY_CURRENT_USER, kTrvKey, "FilePath"), "/kept/trv");
  EXPECT_EQ(Get(HKEY_CURRENT_USER, kTrvKey, "DataDir"), "/Data/My Runs");
}

TEST_F(RegistryTest, DataDirComesFromTheMachineWhenTheUserHasNone) {
  // Only the 64-bit view holds the value, so the search must reach beyond the program's own view.
  // What it finds is also stored for the user.
  Put(HKEY_LOCAL_MACHINE, kTrvKey, "DataDir", "/srv/qv data", kRegView64);
  char data_dir[QV_MAX_PATH] = "";
  ASSERT_EQ(register_qv_app(QV_APP_TRV, "trv", 0, data_dir), 0);
  EXPECT_EQ(Get(HKEY_CURRENT_USER, kTrvKey, "DataDir"), "/srv/qv data");
  EXPECT_EQ(std::string(data_dir), "/srv/qv data/");
}

TEST_F(RegistryTest, PathTakenAsGivenWithNegativeForce) {
  // A value the call would not produce by itself, so that any change to the count shows.
  file_dialog_dir_count = 5;
  char data_dir[QV_MAX_PATH] = "";
  ASSERT_EQ(register_qv_app(QV_APP_GRT, "/opt/QV/Grt/grt", -1, data_dir), 0);
  // With force -1 the path is not joined to the program folder: the part before the last slash
  // becomes the install folder and, with nothing else known, the data folder.
  EXPECT_EQ(Get(HKEY_LOCAL_MACHINE, "Software\\QV\\GRT", "InstallDir"), "/opt/QV/Grt");
  EXPECT_EQ(Get(HKEY_CURRENT_USER, "Software\\QV\\GRT", "FilePath"), "/opt/QV/Grt/grt");
  EXPECT_EQ(std::string(data_dir), "/opt/QV/Grt/");
  EXPECT_EQ(Get(HKEY_CURRENT_USER, "Software\\QV\\GRT\\FileDialog", "FileDir1"), "<none>");
  EXPECT_EQ(file_dialog_dir_count, 5);  // the history is not touched
}

TEST_F(RegistryTest, MachineStoreThatMayNotBeWrittenIsPassedOver) {
  // The per-machine store cannot be written (as for an ordinary user).
  ::mkdir((dir_ / "store").c_str(), 0700);
  // With a plain file in the folder's place, nothing can be created beneath it. Unlike missing
  // permissions, this also stops the superuser.
  WriteText(dir_ / "store/machine", "a file where the folder should be");
  char data_dir[QV_MAX_PATH] = "";
  ASSERT_EQ(register_qv_app(QV_APP_TRV, "trv", 1, data_dir), 0);
  // The user's values must be written all the same, and the call reports success although the
  // machine part failed.
  EXPECT_EQ(Get(HKEY_CURRENT_USER, kTrvKey, "FilePath"), ProjectDir() + "/trv");
  EXPECT_EQ(std::string(data_dir), ProjectDir() + "/");
}

TEST_F(RegistryTest, FailedUserWriteIsReturned) {
  ::mkdir((dir_ / "store").c_str(), 0700);
  WriteText(dir_ / "store/user", "a file where the folder should be");
  const int r = register_qv_app(QV_APP_TRV, "trv", 0, nullptr);
  // The user's store is required, so its failure ends in an error code, while that of the machine
  // store is passed over.
  EXPECT_LT(r, 0);
  EXPECT_STRNE(GetRegErrorString(r), "");
}

TEST_F(RegistryTest, HistoryWithoutAPathIsOnlyLoaded) {
  Put(HKEY_CURRENT_USER, kTrvDialog, "FileDir1", "/a");
  // FileDir2 is left out on purpose: loading must go on past the gap, and only the folders found
  // are counted.
  Put(HKEY_CURRENT_USER, kTrvDialog, "FileDir3", "/c");
  ASSERT_EQ(register_qv_app(QV_APP_TRV, nullptr, 0, nullptr), 0);
  EXPECT_EQ(file_dialog_dir_count, 2);
  // The folder loaded last comes first in the popup.
  EXPECT_EQ(GetFilePopupDirHistory(), (std::vector<std::string>{"/c", "/a"}));
  EXPECT_EQ(Get(HKEY_CURRENT_USER, kTrvKey, "FilePath"), "<none>");
  EXPECT_EQ(register_qv_app(20, "trv", 0, nullptr), kRegErrNullArg);
}

// ---------------------------------------------------------------- find_data_dir

TEST_F(RegistryTest, DataDirStates) {
  struct Case {
    const char* user;     // null: none
    const char* machine;  // null: none
    int force;
    int state;
    const char* found;
    const char* user_after;
  };
  // The state describes the situation after the call: 0 for no folder, 1 for the user's only, 2
  // for the machine's only, 3 for two that differ and 4 for two that agree. Force 0 prefers the
  // user's folder, 1 the machine's without storing it, and 2 copies the machine's to the user. So
  // "/u" and "/m" give 3 under force 1 but 4 under force 2. Case makes folders differ.
  const Case cases[] = {
      {nullptr, nullptr, 0, 0, "", "<none>"},
      {"/u", nullptr, 2, 1, "/u", "/u"},
      {nullptr, "/m", 0, 2, "/m", "<none>"},
      {nullptr, "/m", 2, 4, "/m", "/m"},
      {"/u", "/m", 0, 3, "/u", "/u"},
      {"/u", "/m", 1, 3, "/m", "/u"},
      {"/u", "/m", 2, 4, "/m", "/m"},
      {"/same", "/same", 0, 4, "/same", "/same"},
      {"/Same", "/same", 0, 3, "/Same", "/Same"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.user ? c.user : "-") + " " + (c.machine ? c.machine : "-") +
                 " force " + std::to_string(c.force));
    // Both roots are cleared for every row, since force 2 writes to the user's key and would
    // affect the next row.
    RegRemoveKey(HKEY_CURRENT_USER, kTrvKey);
    RegRemoveKey(HKEY_LOCAL_MACHINE, kTrvKey, kRegView64);
    if (c.user) Put(HKEY_CURRENT_USER, kTrvKey, "DataDir", c.user);
    if (c.machine) Put(HKEY_LOCAL_MACHINE, kTrvKey, "DataDir", c.machine, kRegView64);
    // When nothing is found the buffer must be emptied, not left with its former text.
    char dir[QV_MAX_PATH] = "stale";
    EXPECT_EQ(find_data_dir(c.force, "TRV", dir), c.state);
    EXPECT_STREQ(dir, c.found);
    EXPECT_EQ(Get(HKEY_CURRENT_USER, kTrvKey, "DataDir"), c.user_after);
  }
  char dir[QV_MAX_PATH];
  EXPECT_EQ(find_data_dir(0, nullptr, dir), -1);
  EXPECT_EQ(find_data_dir(0, "TRV", nullptr), -1);
}

// ---------------------------------------------------------------- find_qv_app

TEST_F(RegistryTest, FindExecutable) {
  const std::string exe = dir_ / "trv";
  WriteText(exe, "#!/bin/true\n");
  char path[QV_MAX_PATH] = "";

  // Registered and present.
  Put(HKEY_CURRENT_USER, kTrvKey, "FilePath", exe);
  EXPECT_EQ(find_qv_app(QV_APP_TRV, path, 0), 0);
  EXPECT_EQ(std::string(path), exe);

  // Registered path gone: the install directory holds the executable.
  Put(HKEY_CURRENT_USER, kTrvKey, "FilePath", dir_ / "gone/trv");
  RegRemoveValue(HKEY_CURRENT_USER, kTrvKey, "FilePath");
  Put(HKEY_LOCAL_MACHINE, kTrvKey, "InstallDir", dir_.path(), kRegView64);
  // Emptied so that the path from the check before cannot pass for a new result.
  path[0] = '\0';
  EXPECT_EQ(find_qv_app(QV_APP_TRV, path, 0), 0);
  EXPECT_EQ(std::string(path), exe);
  // A path found through the install folder is stored for the user, so the next search finds it
  // directly.
  EXPECT_EQ(Get(HKEY_CURRENT_USER, kTrvKey, "FilePath"), exe);

  // Only the machine's path, and it is present.
  RegRemoveValue(HKEY_CURRENT_USER, kTrvKey, "FilePath");
  Put(HKEY_LOCAL_MACHINE, kTrvKey, "FilePath", exe);
  path[0] = '\0';
  EXPECT_EQ(find_qv_app(QV_APP_TRV, path, 0), 0);
  EXPECT_EQ(std::string(path), exe);
}

TEST_F(RegistryTest, FloravinIsNeverAskedFor) {
  char path[QV_MAX_PATH] = "";
  // No popup answer is queued, and although the last argument asks for a selection the call must
  // come back with a failure.
  EXPECT_LT(find_qv_app(QV_APP_FLORAVIN, path, 1), 0);
  Put(HKEY_CURRENT_USER, "Software\\QV\\FLORAVIN", "FilePath", dir_ / "missing");
  EXPECT_EQ(find_qv_app(QV_APP_FLORAVIN, path, 1), -1);
}

#if QV_TEST_HEADLESS
TEST_F(RegistryTest, ExecutableChosenByTheUser) {
  const std::string exe = dir_ / "my trv";
  WriteText(exe, "x");
  char path[QV_MAX_PATH] = "";
  // Nothing is registered, so the user is asked even with select 0. The name contains a blank,
  // which must survive the popup and the registry.
  AnswerNextFileSelect(exe, "Find QV Executable Name");
  EXPECT_EQ(find_qv_app(QV_APP_TRV, path, 0), 0);
  EXPECT_EQ(std::string(path), exe);
  EXPECT_EQ(Get(HKEY_CURRENT_USER, kTrvKey, "FilePath"), exe);

  // With select the user is asked even though the path is known; a cancel
  // gives -1 and changes nothing.
  CancelNextFileSelect("Find QV Executable Name");
  EXPECT_EQ(find_qv_app(QV_APP_TRV, path, 1), -1);
  EXPECT_EQ(Get(HKEY_CURRENT_USER, kTrvKey, "FilePath"), exe);
  const std::vector<UiPopupRequest> log = HeadlessPopupLog();
  ASSERT_EQ(log.size(), 2u);
  // The second popup starts from the known path, split into its folder and its file name, with the
  // name serving as the spec.
  EXPECT_EQ(log[1].directory, dir_.path());
  EXPECT_EQ(log[1].file_spec, "my trv");
  EXPECT_EQ(log[1].button_label, VAL_SELECT_BUTTON);

  // A name that does not exist is not taken.
  AnswerNextFileSelect(dir_ / "nothing here");
  // The result is the same as for a cancel, and the stored path stays in use.
  EXPECT_EQ(find_qv_app(QV_APP_TRV, path, 1), -1);
  EXPECT_EQ(Get(HKEY_CURRENT_USER, kTrvKey, "FilePath"), exe);
}
#endif

// ---------------------------------------------------------------- settings files and paths

TEST_F(RegistryTest, SettingsFileIdentification) {
  struct Case {
    std::string text;
    const char* title;
    int result;
  };
  // Only the first line with content counts, so a title in the second line of "[TRV300]\n[GRT100]"
  // is not found. Blanks, tabs and the byte \x1a do not count as content. A first line of 400
  // characters gives the error -4 and not a plain 0.
  const Case cases[] = {
      {"[GRT100] settings\nx=1\n", "grt100", 1},
      {"\n \t\x1a\n  ; Grt100 module\n", "GRT100", 1},
      {"[TRV300]\n[GRT100]\n", "GRT100", 0},
      {"", "GRT100", 0},
      {"   \n\t\n", "GRT100", 0},
      {std::string(400, 'a') + "\n", "GRT100", -4},
  };
  const std::string path = dir_ / "s.ini";
  for (const Case& c : cases) {
    WriteText(path, c.text);
    EXPECT_EQ(test_if_valid_qv_settings_file(path.c_str(), c.title), c.result) << c.text;
  }
  // A missing file gives 0 like one without the title, so the result does not tell the two apart.
  EXPECT_EQ(test_if_valid_qv_settings_file((dir_ / "none.ini").c_str(), "GRT100"), 0);
}

TEST(CheckFilepath, CompletesNames) {
  struct Case {
    const char* name;
    const char* old;
    const char* dir;
    const char* ext;
    const char* result;
    int bits;
  };
  const int F = FNS_FILENAME, E = FNS_EXTENSION, D = FNS_DIRECTORY, W = FNS_WILDCARDS;
  // An empty name or one with wildcards is first replaced by the old one, if there is one. The
  // folder is put before names without any directory part, so "sub/Run1" stays relative. The
  // extension is added with or without a dot in the argument, unless the name already ends in it
  // in either case. The bits describe the finished name: "*.sdt" without an old name has an
  // extension and wildcards but no file name.
  const Case cases[] = {
      {"run1", nullptr, "/data", ".sdt", "/data/run1.sdt", F | E | D},
      {"run1.SDT", nullptr, "/data/", ".sdt", "/data/run1.SDT", F | E | D},
      {"run1.txt", nullptr, "/data", ".sdt", "/data/run1.txt.sdt", F | E | D},
      {"/abs/run1", nullptr, "/data", "sdt", "/abs/run1.sdt", F | E | D},
      {"sub/Run1", nullptr, "/data", nullptr, "sub/Run1", F | D},
      {"*.sdt", "/old/a.sdt", "/data", ".sdt", "/old/a.sdt", F | E | D},
      {"*.sdt", nullptr, "/data", ".sdt", "*.sdt", E | W},
      {"", "/old/b.set", nullptr, nullptr, "/old/b.set", F | E | D},
      {"/data/", nullptr, "/x", ".sdt", "/data/", D},
  };
  for (const Case& c : cases) {
    char name[QV_MAX_PATH];
    // The name is completed in place, so it needs a full-size writable buffer and not the literal
    // from the table.
    std::strcpy(name, c.name);
    EXPECT_EQ(check_filepath(name, c.old, c.dir, c.ext), c.bits) << c.name;
    EXPECT_STREQ(name, c.result);
  }
  // A completion that would not fit leaves the name as it was.
  char name[QV_MAX_PATH];
  std::strcpy(name, "run");
  // The folder alone has 259 characters, and with "/run.sdt" the result would have 267. The check
  // also rules out a half-done completion such as "run.sdt".
  const std::string long_dir = "/" + std::string(258, 'd');
  check_filepath(name, nullptr, long_dir.c_str(), ".sdt");
  EXPECT_STREQ(name, "run");
}

}  // namespace
