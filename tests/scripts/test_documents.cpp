// The documents a new user follows: the README builds everything before its
// first command that needs more than trv, and tells what an install into a
// prefix needs for the desktop; the fake bus description's example runs trv
// on a virtual scaler card.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "scripts/suite_process.h"
#include "support/test_env.h"

namespace {

const std::string kSource = QV_SOURCE_DIR;
const std::string kBuild = QV_BINARY_DIR;

// The README's commands: its indented lines, in order.
std::vector<std::string> ReadmeCommands(const std::string& readme) {
  std::vector<std::string> out;
  std::istringstream in(readme);
  for (std::string line; std::getline(in, line);)
    if (line.rfind("    ", 0) == 0 && line.find_first_not_of(' ') != std::string::npos) out.push_back(line);
  return out;
}

TEST(Readme, BuildsEverythingBeforeItsFirstCommandThatNeedsIt) {
  const std::string readme = qv_test::ReadFile(kSource + "/README.md");
  const std::vector<std::string> commands = ReadmeCommands(readme);
  auto first = [&](const std::string& what) {
    for (size_t i = 0; i < commands.size(); ++i)
      if (commands[i].find(what) != std::string::npos) return i;
    return commands.size();
  };
  const size_t build_all = first("scripts/build.sh");
  ASSERT_LT(build_all, commands.size()) << "no command builds everything";
  for (const char* needs_all :
       {"build/bin/ui_demo", "build/bin/grt", "build/bin/trv_test", "build/bin/qv_load", "cmake --install"}) {
    const size_t at = first(needs_all);
    ASSERT_LT(at, commands.size()) << needs_all;
    EXPECT_LT(build_all, at) << commands[at] << " comes before " << commands[build_all];
  }
  for (const char* desktop : {"XDG_DATA_DIRS", "update-mime-database", "update-desktop-database"})
    EXPECT_NE(readme.find(desktop), std::string::npos) << desktop;
}

// The JSON of the document's "## Example" section.
std::string BusFormatExample() {
  const std::string doc = qv_test::ReadFile(kSource + "/tests/fakes/BUS_FORMAT.md");
  const size_t section = doc.find("## Example");
  if (section == std::string::npos) return {};
  const size_t begin = doc.find("```json\n", section);
  if (begin == std::string::npos) return {};
  const size_t end = doc.find("```", begin + 8);
  return end == std::string::npos ? std::string() : doc.substr(begin + 8, end - begin - 8);
}

TEST(BusFormat, TheExampleRunsTrvOnItsScalerCard) {
  const std::string example = BusFormatExample();
  ASSERT_FALSE(example.empty());
  qv_test::TempDir dir("qv_busdoc");
  ::mkdir((dir / "run").c_str(), 0700);
  std::ofstream(dir / "bus.json") << example;
  // The card's module is active and in use by this program: the main window
  // shows no emulation, and the program leaves through its exit dialog.
  std::ofstream(dir / "script") << "popup 2 auto.set\npopup 2 auto.set\ntimeout 60\n"
                                   "wait MAIN visible\n"
                                   "assert MAIN ATTR_TITLE \"TRV-400\"\n"
                                   "menu MEASBAR_EXIT_EXIT\ncommit EXIT_EXIT\n";
  auto env = qv_test::HeadlessEnv(dir.path(), dir / "script");
  env["QV_FAKE_BUS"] = dir / "bus.json";
  env["QV_FAKE_MODELS"] = kBuild + "/lib/libqv_fake_cards.so";
  const qv_test::SuiteRun r = qv_test::RunSuiteProgram(kBuild + "/bin/trv", {"-info"}, env, dir.path());
  EXPECT_EQ(r.status, 0) << r.all();
  EXPECT_EQ(r.all().find("No active modules"), std::string::npos) << r.all();
}

}  // namespace
