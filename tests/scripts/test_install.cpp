// An install into a prefix, as the README does it (cmake --install build
// --prefix <dir>): only programs in bin/, each program's shipped files in
// share/qv/<program>/, every installed program runs from there in
// simulation, the desktop entries and file types are valid and name the
// installed programs, and the driver libraries' example clients build with
// pkg-config and with the CMake package and run on simulated modules.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include "platform/rt/rt_registry.h"
#include "scripts/suite_process.h"
#include "support/test_env.h"

namespace fs = std::filesystem;

namespace {

const std::string kBuild = QV_BINARY_DIR;

class Installed : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = new qv_test::TempDir("qv_install");
    // A prefix with a blank: the desktop entries must quote it.
    prefix_ = *root_ / "opt qv";
    install_ = qv_test::RunSuiteProgram(
        QV_CMAKE_COMMAND, {"--install", kBuild, "--prefix", prefix_}, {}, root_->path(), 600);
  }
  static void TearDownTestSuite() {
    delete root_;
    root_ = nullptr;
  }
  void SetUp() override { ASSERT_EQ(install_.status, 0) << install_.all(); }

  static std::string P(const std::string& rel) { return prefix_ + "/" + rel; }

  static inline qv_test::TempDir* root_ = nullptr;
  static inline std::string prefix_;
  static inline qv_test::SuiteRun install_;
};

TEST_F(Installed, OnlyProgramsInBinAndEachProgramsFilesInItsShareFolder) {
  std::set<std::string> bin;
  for (const auto& e : fs::directory_iterator(P("bin"))) bin.insert(e.path().filename());
  EXPECT_EQ(bin, (std::set<std::string>{"grt", "qv_load", "trv", "trv_test"}));
  const std::map<std::string, std::vector<const char*>> shipped = {
      {"trv",
       {"trv_err.dat", "trv_meas.uir", "trv300.ini", "MVR.CFG", "trv_demo.script", "trv_demo.set"}},
      {"grt", {"grt_err.dat", "grt_meas.uir", "grt100.ini"}},
      {"trv_test", {"test_pl.uir", "trv300.ini"}},
  };
  for (const auto& [program, files] : shipped)
    for (const char* f : files)
      EXPECT_TRUE(fs::is_regular_file(P("share/qv/" + program + "/" + f))) << program << " " << f;
}

// Each installed program, started from the prefix in simulation and played
// by a script, finds its files and its modules and ends normally; qv_load
// hands the saved data file to the scaler program it finds registered.
TEST_F(Installed, EveryProgramRunsInSimulationFromThePrefix) {
  qv_test::TempDir dir("qv_inst_run");
  ::mkdir((dir / "run").c_str(), 0700);
  // The programs start in a folder of their own, as from a desktop menu: the
  // demo setup's auto-save name has no folder, and its data file must land
  // in trv's data directory, not where the program was started.
  const std::string foreign = dir / "launched-here";
  fs::create_directories(foreign);
  auto run = [&](const std::string& program, const std::vector<std::string>& args,
                 const std::string& script) {
    // Popups that come at once are answered by the first steps.
    std::ofstream(dir / "script") << script;
    return qv_test::RunSuiteProgram(P("bin/" + program), args,
                                    qv_test::HeadlessEnv(dir.path(), dir / "script"), foreign);
  };
  // trv: the shipped demo measures and saves one curve.
  qv_test::SuiteRun r =
      run("trv", {"-s40", "-m1", "-info", "-l" + P("share/qv/trv/trv_demo.set"), "-start"},
          qv_test::ReadFile(P("share/qv/trv/trv_demo.script")));
  EXPECT_EQ(r.status, 0) << r.all();
  const std::string data = dir / "data/qv/trv/demo1.sdt";
  EXPECT_TRUE(fs::is_regular_file(data)) << r.all();
  EXPECT_TRUE(fs::is_empty(foreign))
      << "the installed trv wrote into the folder it was started from";

  r = run("grt", {"-s1", "-m2", "-info"},
          "popup 1 auto.set\ntimeout 60\nwait MAIN visible\nassert MAIN_MODULE visible 1\n"
          "menu MEASBAR_FILE_EXIT\ncommit EXIT_CONFIRM\n");
  EXPECT_EQ(r.status, 0) << r.all();

  // The simulated modules are listed (the line of module 0 names the model).
  r = run("trv_test", {"-s40"},
          "timeout 60\nwait TEST visible\nassert TEST_USE0 dimmed 0\ncommit TEST_EXIT\n");
  EXPECT_EQ(r.status, 0) << r.all();

  // The data file of the demo goes to the installed trv (registered by the
  // run above), which qv_load starts in the file's configuration.
  if (fs::is_regular_file(data)) {
    // Without auto.set the new instance says so twice; its exit dialog
    // writes it again, which tells that it has ended.
    const std::string auto_set = dir / "data/qv/trv/auto.set";
    fs::remove(auto_set);
    r = run("qv_load", {data},
            "popup 2 auto.set\npopup 2 auto.set\ntimeout 60\n"
            "popup 1 simulated\n"  // the demo's curve was simulated
            "wait MAIN_STATUS \"Displaying data from file " +
                data +
                "\"\n"
                "menu MEASBAR_EXIT_EXIT\ncommit EXIT_EXIT\n");
    EXPECT_EQ(r.status, 0) << r.all();
    for (int i = 0; i < 1200 && !fs::exists(auto_set); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(fs::exists(auto_set)) << "the started trv did not show the file and leave";
  }
}

// The set-up for real cards comes with the install: bind-vfio.sh and
// install-udev.sh in libexec/qv beside the card table and the rules made
// from it; both run from there without the source tree.
TEST_F(Installed, SetUpScriptsCardTableAndRulesInLibexec) {
  const std::string libexec = P("libexec/qv");
  for (const char* f : {"bind-vfio.sh", "install-udev.sh"})
    EXPECT_EQ(::access((libexec + "/" + f).c_str(), X_OK), 0) << f;
  for (const char* f : {"suite_cards.txt", "70-qv.rules"})
    EXPECT_TRUE(fs::is_regular_file(libexec + "/" + f)) << f;
  EXPECT_TRUE(fs::is_regular_file(P("lib/udev/rules.d/70-qv.rules")));
  qv_test::TempDir dir("qv_inst_udev");
  qv_test::SuiteRun r = qv_test::RunSuiteProgram(
      "/bin/sh", {libexec + "/install-udev.sh", "--no-reload", "--dest", dir / "rules"}, {},
      dir.path());
  EXPECT_EQ(r.status, 0) << r.all();
  EXPECT_EQ(qv_test::ReadFile(dir / "rules/70-qv.rules"),
            qv_test::ReadFile(libexec + "/70-qv.rules"));
  fs::create_directories(dir / "sys/bus/pci/devices");
  r = qv_test::RunSuiteProgram("/bin/sh", {libexec + "/bind-vfio.sh"},
                               {{"QV_SYSFS_ROOT", dir / "sys"}}, dir.path());
  EXPECT_EQ(r.status, 0) << r.all();
  EXPECT_NE(r.out.find("No card of the suite"), std::string::npos) << r.all();
}

// Every entry passes desktop-file-validate and runs the installed program;
// trv and grt appear in the application menu with their icons; qv_load opens
// the suite's two file types.
TEST_F(Installed, DesktopEntriesAreValidAndRunTheInstalledPrograms) {
  const std::string quoted_bin = "\"" + P("bin/");
  struct Entry {
    const char* file;
    const char* program;
    bool menu;
  };
  for (const Entry& e : {Entry{"trv.desktop", "trv", true}, Entry{"grt.desktop", "grt", true},
                         Entry{"qv_load.desktop", "qv_load", false}}) {
    SCOPED_TRACE(e.file);
    const std::string path = P(std::string("share/applications/") + e.file);
    ASSERT_TRUE(fs::is_regular_file(path));
    const qv_test::SuiteRun v =
        qv_test::RunSuiteProgram("desktop-file-validate", {path}, {}, root_->path());
    EXPECT_EQ(v.status, 0) << v.all();
    EXPECT_EQ(v.all(), "");
    const std::string text = qv_test::ReadFile(path);
    EXPECT_NE(text.find("\nExec=" + quoted_bin + e.program + "\""), std::string::npos) << text;
    const size_t icon = text.find("\nIcon=");
    ASSERT_NE(icon, std::string::npos) << text;
    const std::string icon_path = text.substr(icon + 6, text.find('\n', icon + 6) - icon - 6);
    EXPECT_TRUE(fs::is_regular_file(icon_path)) << icon_path;
    EXPECT_EQ(text.find("NoDisplay=true") == std::string::npos, e.menu) << text;
    if (e.menu) {
      EXPECT_NE(text.find("\nCategories="), std::string::npos) << text;
    }
  }
  EXPECT_NE(qv_test::ReadFile(P("share/applications/qv_load.desktop"))
                .find("MimeType=application/x-qv-data;application/x-qv-setup;"),
            std::string::npos);
}

// The file types are well-formed, compile into a MIME database, and know the
// suite's files by their content: a data and a setup file are recognised
// under any name; the extensions are weak hints only.
TEST_F(Installed, FileTypesKnowTheFilesByTheirContent) {
  const std::string xml = P("share/mime/packages/qv.xml");
  qv_test::SuiteRun r = qv_test::RunSuiteProgram("xmllint", {"--noout", xml}, {}, root_->path());
  EXPECT_EQ(r.status, 0) << r.all();
  // As the README says: the prefix's share folder in XDG_DATA_DIRS.
  const std::map<std::string, std::string> env = {
      {"XDG_DATA_DIRS", P("share") + ":/usr/local/share:/usr/share"},
      {"XDG_DATA_HOME", *root_ / "no-user-data"}};
  r = qv_test::RunSuiteProgram("update-mime-database", {P("share/mime")}, env, root_->path());
  ASSERT_EQ(r.status, 0) << r.all();
  EXPECT_EQ(r.err, "");
  const std::string globs = qv_test::ReadFile(P("share/mime/globs2"));
  EXPECT_EQ(globs.find("application/x-qv-setup"), std::string::npos) << globs;  // by content only
  EXPECT_NE(globs.find("20:application/x-qv-data:*.sdt"), std::string::npos) << globs;

  // What the desktop makes of files (GIO reads the database as a file
  // manager does).
  const std::string files = *root_ / "files";
  fs::create_directories(files);
  fs::copy_file(P("share/qv/trv/trv_demo.set"), files + "/setup_without_extension");
  fs::copy_file(QV_SOURCE_DIR "/tests/fuzz/corpus/data_file/two_modules.sdt",
                files + "/measured.bin");
  std::ofstream(files + "/notes.txt") << "*IDENTIFICATION is not at its place here\n";
  fs::copy_file(P("share/qv/trv/trv_demo.set"), files + "/ours.set");
  // Another program's ".set" files: an INI file and random bytes are not ours.
  std::ofstream(files + "/other.set") << "[Window]\nWidth=640\n";
  std::ofstream(files + "/noise.set", std::ios::binary)
      << std::string("\x01\x9c\xfe\x00\x7f\x13\x88\x00", 8);
  const std::map<std::string, std::string> expected = {
      {"setup_without_extension", "application/x-qv-setup"},
      {"ours.set", "application/x-qv-setup"},
      {"measured.bin", "application/x-qv-data"},
      {"notes.txt", "text/plain"},
      {"other.set", "text/plain"},
      {"noise.set", "application/octet-stream"}};
  for (const auto& [name, type] : expected) {
    r = qv_test::RunSuiteProgram(
        "gio", {"info", "-a", "standard::content-type", files + "/" + name}, env, root_->path());
    EXPECT_EQ(r.status, 0) << r.all();
    EXPECT_NE(r.out.find("standard::content-type: " + type + "\n"), std::string::npos)
        << name << ": " << r.out;
  }
}

// The driver libraries as a C programmer on Linux finds them: versioned
// sonames with the unversioned names beside them (the installation helper
// looks for "libtrv.so" and "libgrt.so"), the headers, a pkg-config file and
// the CMake package for each, and the example clients, which build both ways
// without a warning and run on simulated modules.
TEST_F(Installed, LibrariesBuildTheExampleClientsWithPkgConfigAndCMake) {
  struct Library {
    const char* name;
    const char* pkg;
    std::vector<const char*> headers;
  };
  const std::vector<Library> libraries = {{"trv", "qv-trv", {"trv.h", "trv_types.h"}},
                                          {"grt", "qv-grt", {"grt.h", "grt_types.h"}},
                                          {"qvinst", "qv-inst", {"qvinst.h"}}};
  for (const Library& l : libraries) {
    SCOPED_TRACE(l.name);
    const std::string base = P("lib/lib" + std::string(l.name) + ".so");
    EXPECT_TRUE(fs::is_regular_file(base + ".1.0.0"));
    ASSERT_TRUE(fs::is_symlink(base + ".1"));
    EXPECT_EQ(fs::read_symlink(base + ".1"), "lib" + std::string(l.name) + ".so.1.0.0");
    ASSERT_TRUE(fs::is_symlink(base));
    EXPECT_EQ(fs::read_symlink(base), "lib" + std::string(l.name) + ".so.1");
    const qv_test::SuiteRun elf =
        qv_test::RunSuiteProgram("readelf", {"-d", base}, {}, root_->path());
    EXPECT_NE(elf.out.find("Library soname: [lib" + std::string(l.name) + ".so.1]"),
              std::string::npos)
        << elf.all();
    for (const char* h : l.headers)
      EXPECT_TRUE(fs::is_regular_file(P(std::string("include/") + h))) << h;
    EXPECT_TRUE(fs::is_regular_file(P("lib/pkgconfig/" + std::string(l.pkg) + ".pc")));
  }
  EXPECT_TRUE(fs::is_regular_file(P("lib/cmake/QvSuite/QvSuiteConfig.cmake")));
  const std::string examples = P("share/doc/qv/examples");
  for (const char* f :
       {"trv_example.c", "grt_example.c", "qvinst_example.c", "CMakeLists.txt", "Makefile"})
    EXPECT_TRUE(fs::is_regular_file(examples + "/" + f)) << f;

  qv_test::TempDir dir("qv_inst_clients");
  // The settings store of the installation helper, with the scaler package
  // registered where its library folder is the install's lib/.
  const std::string store = dir / "reg";
  fs::create_directories(dir / "pkg");
  fs::create_directory_symlink(P("lib"), dir / "pkg/DLL");
  {
    qv_test::ScopedEnv env("QV_REGISTRY_DIR", store);
    ASSERT_EQ(qv::RegWriteString(qv::HKEY_LOCAL_MACHINE, "SOFTWARE\\QV\\TRV", "InstallDir",
                                 (dir / "pkg").c_str(), qv::kRegView32),
              0);
  }
  // What each client prints when it ran on its simulated modules.
  struct Client {
    const char* name;
    const char* pkg;
    std::vector<std::string> args;
    std::vector<std::string> said;
  };
  const std::vector<Client> clients = {
      {"trv_example",
       "qv-trv",
       {P("share/qv/trv/trv300.ini")},
       {"module 0 (mode 40): 10 points\n", " 9  A "}},
      {"grt_example",
       "qv-grt",
       {},
       {"PCI module 0 (mode 100): +5 V 1, gain 40.0 %",
        "USB module 0 (mode 200, serial number 0001): gain 25.0 %"}},
      {"qvinst_example",
       "qv-inst",
       {},
       {"install directory: " + (dir / "pkg") + "\n", "driver library: found (position 1"}},
  };
  auto run_all = [&](const std::string& bin, const std::map<std::string, std::string>& env) {
    std::map<std::string, std::string> with_store = env;
    with_store["QV_REGISTRY_DIR"] = store;
    for (const Client& c : clients) {
      SCOPED_TRACE(bin + "/" + c.name);
      const qv_test::SuiteRun r =
          qv_test::RunSuiteProgram(bin + "/" + c.name, c.args, with_store, dir.path());
      EXPECT_EQ(r.status, 0) << r.all();
      for (const std::string& s : c.said) EXPECT_NE(r.out.find(s), std::string::npos) << r.all();
    }
  };

  // No warning; a sanitizer build's libraries want their run-time in the
  // client too.
  const std::string flags = std::string("-Wall -Wextra -Werror ") + QV_CLIENT_FLAGS;

  // pkg-config, as the clients' comments say (eval: the prefix has a blank,
  // which pkg-config escapes).
  const std::string pc_bin = dir / "pc";
  fs::create_directories(pc_bin);
  for (const Client& c : clients) {
    SCOPED_TRACE(c.name);
    const std::string cmd = "eval \"cc " + flags + " -o '" + pc_bin + "/" + c.name + "' '" +
                            examples + "/" + c.name + ".c' $(pkg-config --cflags --libs " + c.pkg +
                            ")\"";
    const qv_test::SuiteRun r = qv_test::RunSuiteProgram(
        "/bin/sh", {"-c", cmd}, {{"PKG_CONFIG_PATH", P("lib/pkgconfig")}}, dir.path(), 120);
    EXPECT_EQ(r.status, 0) << r.all();
  }
  run_all(pc_bin, {{"LD_LIBRARY_PATH", P("lib")}});

  // The CMake package, from the installed example folder; the clients find
  // the libraries by their run path.
  const std::string cm_bin = dir / "cmake";
  qv_test::SuiteRun r =
      qv_test::RunSuiteProgram(QV_CMAKE_COMMAND,
                               {"-S", examples, "-B", cm_bin, "-G", "Ninja",
                                "-DCMAKE_PREFIX_PATH=" + prefix_, "-DCMAKE_C_FLAGS=" + flags},
                               {}, dir.path(), 120);
  ASSERT_EQ(r.status, 0) << r.all();
  r = qv_test::RunSuiteProgram(QV_CMAKE_COMMAND, {"--build", cm_bin}, {}, dir.path(), 120);
  ASSERT_EQ(r.status, 0) << r.all();
  run_all(cm_bin, {});
}

}  // namespace
