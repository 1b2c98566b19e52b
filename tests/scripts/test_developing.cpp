// The tree as the developer's guide describes it: every folder the top
// CMakeLists.txt names must have its CMakeLists.txt (a missing one stops the
// configure step), and every file the guide names exists.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>

#include "scripts/suite_process.h"
#include "support/test_env.h"

namespace {

namespace fs = std::filesystem;

const std::string kSource = QV_SOURCE_DIR;

TEST(TopLevelBuild, AFolderWithoutItsCMakeListsStopsTheConfigure) {
  // The source tree again, of links, with platform/rt an empty folder.
  qv_test::TempDir tmp{"qv-tree"};
  const fs::path src = fs::path(tmp.path()) / "src";
  fs::create_directories(src / "platform" / "rt");
  for (const auto& e : fs::directory_iterator(kSource)) {
    const std::string name = e.path().filename().string();
    if (name == "platform" || name == ".git" || name.rfind("build", 0) == 0) continue;
    fs::create_directory_symlink(e.path(), src / name);
  }
  for (const auto& e : fs::directory_iterator(fs::path(kSource) / "platform"))
    if (e.path().filename() != "rt")
      fs::create_directory_symlink(e.path(), src / "platform" / e.path().filename());
  const qv_test::SuiteRun r = qv_test::RunSuiteProgram(
      QV_CMAKE_COMMAND,
      {"-S", src.string(), "-B", (fs::path(tmp.path()) / "b").string(), "-DQV_BUILD_BENCH=OFF"}, {},
      tmp.path());
  EXPECT_NE(r.status, 0) << r.all();
  EXPECT_NE(r.all().find("The source folder platform/rt has no CMakeLists.txt"), std::string::npos)
      << r.all();
}

TEST(DevelopersGuide, EveryFileItNamesExists) {
  const std::string guide = qv_test::ReadFile(kSource + "/DEVELOPING.md");
  ASSERT_FALSE(guide.empty());
  // `folder/file.ext` and `folder/`: paths of the tree (patterns with <...> or * are not).
  const std::regex path(
      R"(`((?:platform|common|scaler|stepper|photon|loader|detector|installer|include|resources|tests|bench|scripts)/[A-Za-z0-9_./]*)`)");
  int named = 0;
  for (auto it = std::sregex_iterator(guide.begin(), guide.end(), path);
       it != std::sregex_iterator(); ++it) {
    const std::string p = (*it)[1].str();
    EXPECT_TRUE(fs::exists(kSource + "/" + p)) << p;
    ++named;
  }
  EXPECT_GT(named, 0);
}

}  // namespace
