// The installation helper as other software uses it: libqvinst.so loaded with
// dlopen over a temporary settings store; the driver libraries' table in
// process.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "installer/qvinst.h"
#include "platform/rt/rt_registry.h"
#include <qvinst.h>
#include "support/test_env.h"
#include "support/shared_library.h"

namespace {

using qv::HKEY_LOCAL_MACHINE;
using qv::InstallTable;

// The path contains a slash, so dlopen opens exactly this built library and does not look through
// the library search path.
std::string LibPath() { return std::string(QV_BINARY_DIR) + "/lib/libqvinst.so"; }

using qv_test::DefinedDynamicSymbols;

// The parent directories are made first because ofstream does not create them. The stream is a
// temporary, so the file is written and closed when the statement ends.
void Touch(const std::string& path) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path) << "x";
}

class Installer : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(store_.path().empty());
    // RTLD_NOW makes an unresolved symbol fail here instead of in the middle of a test, and
    // RTLD_LOCAL keeps the library's symbols from being offered to libraries loaded later.
    handle_ = dlopen(LibPath().c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle_, nullptr) << dlerror();
    file_exists_ = reinterpret_cast<decltype(file_exists_)>(dlsym(handle_, "File_Exists"));
    get_dir_ = reinterpret_cast<decltype(get_dir_)>(dlsym(handle_, "GetInstallDir"));
    installed_ = reinterpret_cast<decltype(installed_)>(dlsym(handle_, "Test_If_Installed"));
    // dlsym gives null for a name that is not exported, so a lost export stops the test here and
    // not as a call through a null pointer.
    ASSERT_TRUE(file_exists_ && get_dir_ && installed_);
  }
  void TearDown() override {
    // TearDown also runs when an assertion in SetUp has failed, and handle_ may then still be
    // null.
    if (handle_) dlclose(handle_);
  }

  // A failed ASSERT leaves this helper but not the test that called it, so the test goes on with
  // the directory unset.
  static void SetDir(const char* key, const std::string& dir, int view = qv::kRegView32) {
    ASSERT_EQ(qv::RegWriteString(HKEY_LOCAL_MACHINE, key, "InstallDir", dir.c_str(), view), 0);
  }

  qv_test::TempDir store_{"qv_inst_store"};
  // Must stay declared after store_, whose path it reads on construction. Members are destroyed in
  // reverse order, so the variable is released before the directory it names.
  qv_test::ScopedEnv env_{"QV_REGISTRY_DIR", store_.path()};
  qv_test::TempDir files_{"qv_inst_files"};
  void* handle_ = nullptr;
  int (*file_exists_)(char*) = nullptr;
  int (*get_dir_)(int, char*) = nullptr;
  int (*installed_)(int) = nullptr;
};

TEST_F(Installer, ExportsExactlyItsThreeNames) {
  // Compares whole sets, so an extra symbol leaking out of the library fails the test just as a
  // missing one does.
  EXPECT_EQ(DefinedDynamicSymbols(LibPath()),
            (std::set<std::string>{"File_Exists", "GetInstallDir", "Test_If_Installed"}));
}

TEST_F(Installer, InstallDirectoryLookup) {
  char dir[QVINST_MAX_DIR];
  // Nothing stored: the store's missing key is Windows' 2.
  EXPECT_EQ(get_dir_(16, dir), 2);
  // The installed check passes on the lookup's error with its sign turned: 2 becomes -2, which
  // keeps it apart from the positive positions it returns for a library that was found.
  EXPECT_EQ(installed_(16), -2);
  EXPECT_EQ(get_dir_(16, nullptr), QVINST_NO_BUFFER);
  // The driver libraries' table knows 4096, but the helper's own table does not. 3 is refused too,
  // although 4 and 16 are known.
  EXPECT_EQ(get_dir_(4096, dir), QVINST_UNKNOWN_APP);
  EXPECT_EQ(get_dir_(3, dir), QVINST_UNKNOWN_APP);

  SetDir("SOFTWARE\\QV", "/opt/qv");
  // A package without a key (or without the value) takes the root's directory.
  ASSERT_EQ(get_dir_(16, dir), 0);
  EXPECT_STREQ(dir, "/opt/qv");
  // Creates the key without an InstallDir value, so the next lookup meets an existing but empty
  // key and must still fall back to the root.
  ASSERT_EQ(qv::RegCreateKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\QV\\GRT", qv::kRegView32), 0);
  ASSERT_EQ(get_dir_(4, dir), 0);
  EXPECT_STREQ(dir, "/opt/qv");

  // Its own key wins; key names compare without regard to case.
  SetDir("Software\\QV\\trv", "/opt/trv");
  ASSERT_EQ(get_dir_(16, dir), 0);
  EXPECT_STREQ(dir, "/opt/trv");
  // -1 reads the root key only.
  ASSERT_EQ(get_dir_(QVINST_APP_ROOT, dir), 0);
  EXPECT_STREQ(dir, "/opt/qv");
}

TEST_F(Installer, RootOnlyWithoutFallbackAndSixtyFourBitView) {
  char dir[QVINST_MAX_DIR];
  // The directory is stored in the 64-bit view alone and the root key is left out, so the root
  // lookup fails with 2 while type 64 is still found.
  SetDir("SOFTWARE\\QV\\KFB", "/opt/kfb64", qv::kRegView64);
  EXPECT_EQ(get_dir_(QVINST_APP_ROOT, dir), 2);
  ASSERT_EQ(get_dir_(64, dir), 0);
  EXPECT_STREQ(dir, "/opt/kfb64");
}

TEST_F(Installer, TooLongDirectoryIsRefusedWithoutWriting) {
  // One slash and 299 letters make 300 characters, more than the caller's buffer takes; the lookup
  // answers 234, Windows' code for more data being available.
  SetDir("SOFTWARE\\QV\\TRV", "/" + std::string(299, 'd'));
  char dir[QVINST_MAX_DIR];
  // The fill makes a write visible: if the refused call had started to copy, the first byte would
  // be '/' and no longer '#'.
  std::memset(dir, '#', sizeof(dir));
  EXPECT_EQ(get_dir_(16, dir), 234);
  EXPECT_EQ(dir[0], '#');
  EXPECT_EQ(installed_(16), -234);
}

TEST_F(Installer, LibrariesFoundByPosition) {
  const std::string root = files_.path();
  SetDir("SOFTWARE\\QV", root + "/");  // a trailing '/' is kept as it is
  // The expected value is the one-based position, in the type's own list, of the first library
  // that is present, or 0 for none. For 1024 the yrd file alone gives 3; with the kvoz file beside
  // it the earlier entry wins and gives 1.
  struct Case {
    int app_type;
    std::vector<std::string> present;
    int expected;
  } cases[] = {
      {16, {}, 0},
      {16, {"trv64.dll"}, 0},  // Windows builds are not looked for
      {16, {"libtrv.so"}, 1},
      {4, {"libgrt.so"}, 1},
      {2048, {"libgrt.so"}, 0},  // no list of its own in the helper
      {1024, {"yrd_functions_lv85.llb"}, 3},
      {1024, {"yrd_functions_lv85.llb", "kvoz_functions_lv85.llb"}, 1},
      {8, {"libgrt.so"}, 0},
  };
  for (const auto& c : cases) {
    // Clears what the previous case left, since a leftover library would be found by the next
    // case. It does no harm when the directory does not exist yet.
    std::filesystem::remove_all(root + "/DLL");
    for (const auto& f : c.present) Touch(root + "/DLL/" + f);
    EXPECT_EQ(installed_(c.app_type), c.expected) << c.app_type;
  }
}

TEST_F(Installer, FileExistence) {
  const std::string file = files_ / "locked";
  Touch(file);
  ::chmod(file.c_str(), 0);
  std::string dir = files_.path(), missing = files_ / "missing";
  // Existence must not depend on the file's permission bits, which are all cleared here. A
  // directory, by contrast, does not count as a file.
  EXPECT_EQ(file_exists_(const_cast<char*>(file.c_str())), 1);
  EXPECT_EQ(file_exists_(dir.data()), 0);
  EXPECT_EQ(file_exists_(missing.data()), 0);
  EXPECT_EQ(file_exists_(nullptr), 0);
}

TEST(InstallerDriverTable, SharedWordsAndLists) {
  qv_test::TempDir store("qv_inst_store");
  qv_test::ScopedEnv env("QV_REGISTRY_DIR", store.path());
  qv_test::TempDir files("qv_inst_files");
  EXPECT_STREQ(qv::install_app_word(4096, InstallTable::DriverLibrary), "VUD");
  // The two tables give the same number different meanings: 32 is TRV for the driver libraries but
  // JWK in the helper, so a caller must always pass the table it means.
  EXPECT_STREQ(qv::install_app_word(32, InstallTable::DriverLibrary), "TRV");
  EXPECT_STREQ(qv::install_app_word(2048, InstallTable::DriverLibrary), "GRT");
  EXPECT_EQ(qv::install_app_word(4096, InstallTable::Helper), nullptr);
  EXPECT_STREQ(qv::install_app_word(32, InstallTable::Helper), "JWK");

  // The root and the GRT key get the same directory, so the differing answers below come from the
  // tables' library lists and not from where the lookup ended.
  for (const char* key : {"SOFTWARE\\QV", "SOFTWARE\\QV\\GRT"})
    ASSERT_EQ(qv::RegWriteString(HKEY_LOCAL_MACHINE, key, "InstallDir", files.path().c_str(),
                                 qv::kRegView32),
              0);
  Touch(files / "DLL/libgrt.so");
  EXPECT_EQ(qv::install_test_installed(2048, InstallTable::DriverLibrary), 1);
  EXPECT_EQ(qv::install_test_installed(2048, InstallTable::Helper), 0);
  EXPECT_EQ(qv::install_test_installed(8, InstallTable::DriverLibrary), 0);
}

}  // namespace
