// scripts/deps.sh on a machine whose package manager is busy (a freshly
// booted one running its unattended upgrades): apt-get, dpkg-query and sudo
// are stand-ins on PATH that answer as Debian's do, the first apt-get runs
// finding the lock held by another process.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "scripts/suite_process.h"
#include "support/test_env.h"

namespace {

const std::string kSource = QV_SOURCE_DIR;

void WriteScript(const std::string& path, const std::string& body) {
  std::ofstream(path) << "#!/bin/sh\n" << body;
  ::chmod(path.c_str(), 0755);
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A fake bin folder: every package is installed but ninja-build; apt-get
// logs its calls, and its installs fail with the lock message while `busy`
// of them remain.
struct BusyPackageManager {
  qv_test::TempDir dir{"qv_deps"};
  std::string bin = dir / "bin";

  explicit BusyPackageManager(int busy) {
    ::mkdir(bin.c_str(), 0755);
    std::ofstream(dir / "busy") << busy;
    WriteScript(bin + "/dpkg-query",
                "for a; do p=$a; done\n"
                "[ \"$p\" = ninja-build ] && exit 1\n"
                "printf 'install ok installed'\n");
    WriteScript(bin + "/sudo", "exec \"$@\"\n");
    WriteScript(bin + "/apt-get",
                "echo \"$*\" >> '" + dir / "calls" + "'\n"
                "[ \"$1\" = update ] && exit 0\n"
                "n=$(cat '" + dir / "busy" + "')\n"
                "if [ \"$n\" -gt 0 ]; then\n"
                "  echo $((n - 1)) > '" + dir / "busy" + "'\n"
                "  echo 'E: Could not get lock /var/lib/dpkg/lock-frontend. It is held by process "
                "4321 (apt-get)' >&2\n"
                "  echo 'E: Unable to acquire the dpkg frontend lock (/var/lib/dpkg/lock-frontend), "
                "is another process using it?' >&2\n"
                "  exit 100\n"
                "fi\n"
                "echo 'Setting up ninja-build ...'\n");
  }

  qv_test::SuiteRun Run(const std::string& wait_s) {
    return qv_test::RunSuiteProgram(
        "bash", {kSource + "/scripts/deps.sh"},
        {{"PATH", bin + ":" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin")},
         {"QV_APT_LOCK_STEP", "1"},
         {"QV_APT_LOCK_WAIT", wait_s}},
        dir.path(), 120);
  }
  std::string calls() const { return ReadAll(dir / "calls"); }
};

TEST(DepsScript, WaitsForABusyPackageManagerSayingSoOnceAndGoesOn) {
  BusyPackageManager apt(2);
  const qv_test::SuiteRun r = apt.Run("60");
  ASSERT_EQ(r.status, 0) << r.all();
  EXPECT_EQ(Count(r.out, "waiting for the package manager"), 1u) << r.all();
  EXPECT_NE(r.out.find("process 4321 (apt-get) holds /var/lib/dpkg/lock-frontend"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("Setting up ninja-build"), std::string::npos) << r.out;
  // The lock's messages of the tries that waited are not shown as errors.
  EXPECT_EQ(r.err.find("Could not get lock"), std::string::npos) << r.err;
  EXPECT_EQ(Count(apt.calls(), "install -y -q --no-install-recommends ninja-build"), 3u) << apt.calls();
}

TEST(DepsScript, ALockHeldPastTheWaitEndsWithAptsOwnMessageAndStatus) {
  BusyPackageManager apt(1000);
  const qv_test::SuiteRun r = apt.Run("2");
  EXPECT_EQ(r.status, 100) << r.all();
  EXPECT_EQ(Count(r.out, "waiting for the package manager"), 1u) << r.all();
  EXPECT_NE(r.err.find("Could not get lock /var/lib/dpkg/lock-frontend"), std::string::npos) << r.err;
}

}  // namespace
