// The build files name their sources outright: a copy of the tree that lost
// one benchmark, test source, resource or fuzz corpus (a merge that dropped
// it) fails to configure, naming what is missing, instead of building
// without it.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "scripts/suite_process.h"
#include "support/test_env.h"

namespace fs = std::filesystem;

namespace {

// The source tree without its build folders and its history.
void CopySources(const fs::path& from, const fs::path& to) {
  fs::create_directories(to);
  for (const fs::directory_entry& e : fs::directory_iterator(from)) {
    const std::string name = e.path().filename().string();
    if (name == ".git" || name.rfind("build", 0) == 0) continue;
    fs::copy(e.path(), to / name, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  }
}

struct Lost {
  const char* path;  // relative to the source root
  const char* named;  // what the configure step's message names
};

TEST(BuildFiles, ATreeThatLostASourceFailsToConfigure) {
  const std::vector<Lost> cases = {
      {"bench/bench_container.cpp", "bench_container.cpp"},
      {"bench/bench_zpn_page.cpp", "bench_zpn_page.cpp"},
      {"tests/common/test_qv_dde.cpp", "test_qv_dde.cpp"},
      {"tests/common/test_util_fun.cpp", "test_util_fun.cpp"},
      {"resources/ui/trv_meas.uir", "trv_meas.uir"},
      {"tests/fuzz/corpus/registry", "corpus/registry"},
  };
  qv_test::TempDir dir("qv_buildfiles");
  std::vector<std::future<qv_test::SuiteRun>> runs;
  for (size_t i = 0; i < cases.size(); ++i) {
    const fs::path src = fs::path(dir.path()) / ("src" + std::to_string(i));
    CopySources(QV_SOURCE_DIR, src);
    fs::remove_all(src / cases[i].path);
    const std::string bin = dir / ("build" + std::to_string(i));
    runs.push_back(std::async(std::launch::async, [src, bin] {
      return qv_test::RunSuiteProgram(QV_CMAKE_COMMAND,
                                      {"-S", src.string(), "-B", bin, "-G", "Ninja"}, {}, src.string(),
                                      300);
    }));
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    const qv_test::SuiteRun r = runs[i].get();
    EXPECT_NE(r.status, 0) << cases[i].path << " lost, yet the tree configured:\n" << r.all();
    EXPECT_NE(r.all().find(cases[i].named), std::string::npos) << cases[i].path << "\n" << r.all();
  }
}

}  // namespace
