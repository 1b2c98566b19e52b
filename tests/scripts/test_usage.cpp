// The programs' command lines: --help and -h print the usage with every
// option and end with 0 before anything starts (no display needed);
// arguments a program does not know stay ignored with one line on stderr;
// qv_load without a display says only its own message.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "scripts/suite_process.h"
#include "support/test_env.h"

namespace {

const std::string kBin = std::string(QV_BINARY_DIR) + "/bin/";

struct Usage {
  const char* program;
  std::vector<const char*> options;
};

const Usage kUsages[] = {
    {"trv", {"-s<n>", "-m<n>", "-info", "-f<file>", "-l<file>", "-start", "-reg", "--help"}},
    {"grt", {"-s<n>", "-m<n>", "-f<n>", "-f<file>", "-l<file>", "-info", "-silent", "-reg", "-qv", "--help"}},
    {"trv_test", {"-f<file>", "-s<n>", "-qv", "--help"}},
    {"qv_load", {"file.sdt", "file.set", "--help", "Exit status"}},
};

TEST(ProgramUsage, HelpAndHPrintTheOptionsAndEndWithZero) {
  qv_test::TempDir dir("qv_usage");
  for (const Usage& u : kUsages) {
    for (const char* ask : {"--help", "-h"}) {
      SCOPED_TRACE(std::string(u.program) + " " + ask);
      // No display and no script: the usage comes before the user interface.
      const qv_test::SuiteRun r = qv_test::RunSuiteProgram(kBin + u.program, {ask}, {}, dir.path(), 60);
      EXPECT_EQ(r.status, 0) << r.all();
      EXPECT_EQ(r.out.rfind(std::string("Usage: ") + u.program, 0), 0u) << r.out;
      for (const char* o : u.options) EXPECT_NE(r.out.find(o), std::string::npos) << o << " missing:\n" << r.out;
      EXPECT_EQ(r.err, "");
    }
  }
}

// trv, grt and trv_test go on without an argument they do not know and say
// so in one line each; the known ones keep working (-info: straight to the
// main window).
TEST(ProgramUsage, UnknownArgumentsAreIgnoredWithOneLineEach) {
  struct Case {
    const char* program;
    std::vector<std::string> args;
    std::string script;
  };
  const Case cases[] = {
      {"trv", {"-s40", "-m1", "-x", "-info", "-rx", "stray"},
       "popup 2 auto.set\npopup 2 auto.set\ntimeout 60\nwait MAIN visible\nmenu MEASBAR_EXIT_EXIT\ncommit EXIT_EXIT\n"},
      {"grt", {"-s1", "-m1", "-x", "-info", "-rx", "stray"},
       "popup 1 auto.set\ntimeout 60\nwait MAIN visible\nmenu MEASBAR_FILE_EXIT\ncommit EXIT_CONFIRM\n"},
      {"trv_test", {"-s40", "-x", "-rx", "stray"}, "timeout 60\nwait TEST visible\ncommit TEST_EXIT\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    qv_test::TempDir dir("qv_usage");
    ::mkdir((dir / "run").c_str(), 0700);
    std::ofstream(dir / "script") << c.script;
    const qv_test::SuiteRun r =
        qv_test::RunSuiteProgram(kBin + c.program, c.args, qv_test::HeadlessEnv(dir.path(), dir / "script"),
                                 dir.path());
    EXPECT_EQ(r.status, 0) << r.all();
    for (const char* a : {"-x", "-rx", "stray"}) {
      const std::string line = std::string(c.program) + ": ignoring \"" + a + "\"";
      const size_t at = r.err.find(line);
      EXPECT_NE(at, std::string::npos) << line << "\n" << r.err;
      if (at != std::string::npos) {
        EXPECT_EQ(r.err.find(line, at + 1), std::string::npos) << r.err;
      }
    }
  }
}

// "--help" is no file name for the loader, and without a display it says
// what went wrong in its own words only.
TEST(ProgramUsage, LoaderWithoutADisplaySaysOnlyItsOwnMessage) {
  qv_test::TempDir dir("qv_usage");
  ::mkdir((dir / "run").c_str(), 0700);
  std::map<std::string, std::string> env = {{"QV_REGISTRY_DIR", dir / "reg"},
                                            {"XDG_RUNTIME_DIR", dir / "run"}};
  const qv_test::SuiteRun missing = qv_test::RunSuiteProgram(kBin + "qv_load", {dir / "none.sdt"}, env, dir.path());
  EXPECT_EQ(missing.status, 2) << missing.all();
  EXPECT_EQ(missing.err.find("QV_UI_BACKEND"), std::string::npos) << missing.err;
  EXPECT_EQ(missing.err.rfind("qv_load: ", 0), 0u) << missing.err;
  for (const std::string& line : {std::string("qv_load: Load QV File: Cannot load the file")})
    EXPECT_NE(missing.err.find(line), std::string::npos) << missing.err;

  const qv_test::SuiteRun help = qv_test::RunSuiteProgram(kBin + "qv_load", {"--help"}, env, dir.path());
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.all().find("not a regular file"), std::string::npos) << help.all();
}

}  // namespace
