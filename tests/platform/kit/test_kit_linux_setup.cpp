// The set-up scripts for real cards, run over a fake sysfs tree as the build
// tree has them (<build>/libexec/qv, beside the card table and the rules made
// from it): the card list of bind-vfio.sh with exactly the drivers' cards,
// binding to vfio-pci or to no driver and giving back through
// driver_override, refusals, a dry run that stays in its tree;
// install-udev.sh puts the rule file in place.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "platform/kit/fake_vfio.h"
#include "platform/kit/linux_backend.h"
#include "platform/kit/suite_cards.h"
#include "support/test_env.h"
#include "tests/fakes/fake_bus_fixture.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string RunShell(const std::string& cmd, int* status) {
  std::string out;
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  const int st = ::pclose(p);
  *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

// The line of out that starts with card ("" when there is none).
std::string LineOf(const std::string& out, const std::string& card) {
  size_t at = 0;
  while (at < out.size()) {
    size_t eol = out.find('\n', at);
    if (eol == std::string::npos) eol = out.size();
    if (out.compare(at, card.size(), card) == 0) return out.substr(at, eol - at);
    at = eol + 1;
  }
  return "";
}

std::string Slurp(const std::string& path) {
  return fs::exists(path) ? qv_test::ReadFile(path) : "<none>";
}

class BindScript : public testing::Test {
 protected:
  void SetUp() override {
    fakes::RegisterKitModels();
    json cards = json::array();
    cards.push_back(fakes::BridgeCardJson("scaler", 0x9054, 2, 3, 0x117110B5, 0xD000));
    cards.push_back(fakes::BridgeCardJson("motor", 0x9050, 2, 5, 0x120A10B5, 0xD100));
    cards.push_back(fakes::BridgeCardJson("other", 0x9050, 4, 1, 0x905010B5, 0xD200));
    // Another maker's PLX-bridged cards with subsystems of the 0x12xx range,
    // and the motor's subsystem on the wrong bridge: none of the suite's.
    cards.push_back(fakes::BridgeCardJson("maker", 0x9050, 4, 2, 0x12FF1234, 0xD300));
    cards.push_back(fakes::BridgeCardJson("maker2", 0x9054, 4, 3, 0x120A10B5, 0xD400));
    std::string error;
    const std::string desc = dir_ / "bus.json";
    std::ofstream(desc) << json{{"cards", cards}}.dump();
    auto bus = kit::FakeBus::Load(desc, &error);
    ASSERT_NE(bus, nullptr) << error;
    root_ = dir_ / "sys";
    ASSERT_TRUE(kit::WriteFakeSysfs(*bus, root_, &error)) << error;
    for (const char* n : {"scaler", "motor", "other", "maker", "maker2"}) {
      const std::string d = root_ + "/bus/pci/devices/" + kit::FakeSysfsName(*bus->Card(n));
      std::ofstream(d + "/driver_override") << "(null)\n";
      names_[n] = kit::FakeSysfsName(*bus->Card(n));
    }
    // The motor card sits on another driver, as a fresh machine has it.
    const fs::path other_driver = fs::path(root_) / "bus/pci/drivers/plx_pci";
    fs::create_directories(other_driver);
    std::ofstream(other_driver / "unbind");
    const fs::path motor = fs::path(root_) / "bus/pci/devices" / names_["motor"];
    fs::remove(motor / "driver");
    fs::create_directory_symlink("../../../../bus/pci/drivers/plx_pci", motor / "driver");
    std::ofstream(root_ + "/bus/pci/drivers_probe");
    kit::SetCurrentFakeBus(nullptr);
  }
  std::string Script(const std::string& args, int* status) {
    return RunShell(
        "QV_SYSFS_ROOT='" + root_ + "' sh '" QV_BINARY_DIR "/libexec/qv/bind-vfio.sh' " + args,
        status);
  }
  std::string Dev(const std::string& name) { return root_ + "/bus/pci/devices/" + names_[name]; }

  qv_test::TempDir dir_{"qv-bindvfio"};
  std::string root_;
  std::map<std::string, std::string> names_;
};

TEST_F(BindScript, ListsTheSuiteCardsWithDriverAndGroup) {
  int status = -1;
  const std::string out = Script("", &status);
  EXPECT_EQ(status, 0) << out;
  const std::string scaler = LineOf(out, names_["scaler"]);
  EXPECT_NE(scaler.find("scaler"), std::string::npos) << out;
  EXPECT_NE(scaler.find("0x1171:0x10b5"), std::string::npos) << out;
  EXPECT_NE(scaler.find("vfio-pci"), std::string::npos) << out;
  const std::string motor = LineOf(out, names_["motor"]);
  EXPECT_NE(motor.find("step-motor"), std::string::npos) << out;
  EXPECT_NE(motor.find("plx_pci"), std::string::npos) << out;
  for (const char* n : {"other", "maker", "maker2"})  // not the suite's
    EXPECT_EQ(out.find(names_[n]), std::string::npos) << n << "\n" << out;

  fs::remove(Dev("motor") + "/iommu_group");
  const std::string off = Script("", &status);
  EXPECT_NE(off.find("intel_iommu=on"), std::string::npos) << off;
}

TEST_F(BindScript, BindsAndGivesBack) {
  int status = -1;
  std::string out = Script(names_["motor"], &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("bound to vfio-pci"), std::string::npos) << out;
  EXPECT_EQ(Slurp(Dev("motor") + "/driver_override"), "vfio-pci\n");
  EXPECT_EQ(Slurp(root_ + "/bus/pci/drivers/plx_pci/unbind"), names_["motor"] + "\n");
  EXPECT_EQ(Slurp(root_ + "/bus/pci/drivers_probe"), names_["motor"] + "\n");

  out = Script("--undo " + names_["scaler"], &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(Slurp(Dev("scaler") + "/driver_override"), "\n");
  EXPECT_EQ(Slurp(root_ + "/bus/pci/drivers/vfio-pci/unbind"), names_["scaler"] + "\n");

  // A card of no family, an unknown card, --undo without cards: refused, nothing written.
  out = Script(names_["other"], &status);
  EXPECT_EQ(status, 1) << out;
  EXPECT_NE(out.find("not a card of the suite"), std::string::npos) << out;
  EXPECT_EQ(Slurp(Dev("other") + "/driver_override"), "(null)\n");
  out = Script("--undo", &status);
  EXPECT_EQ(status, 2) << out;
  // --all takes the suite's cards only.
  out = Script("--all", &status);
  EXPECT_EQ(status, 0) << out;
  for (const char* n : {"other", "maker", "maker2"})
    EXPECT_EQ(Slurp(Dev(n) + "/driver_override"), "(null)\n") << n;
  out = Script(names_["maker"], &status);
  EXPECT_EQ(status, 1) << out;
}

TEST_F(BindScript, BindsToNoDriverForTheSysfsWay) {
  int status = -1;
  const std::string out = Script("--sysfs " + names_["motor"], &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("bound to no driver"), std::string::npos) << out;
  EXPECT_EQ(Slurp(Dev("motor") + "/driver_override"), "none\n");
  EXPECT_EQ(Slurp(root_ + "/bus/pci/drivers/plx_pci/unbind"), names_["motor"] + "\n");
}

// vfio-pci takes no card without an IOMMU group: refused, nothing written.
TEST_F(BindScript, RefusesACardWithoutAnIommuGroup) {
  fs::remove(Dev("motor") + "/iommu_group");
  int status = -1;
  const std::string out = Script(names_["motor"], &status);
  EXPECT_EQ(status, 1) << out;
  EXPECT_NE(out.find("has no IOMMU group"), std::string::npos) << out;
  EXPECT_NE(out.find("intel_iommu=on"), std::string::npos) << out;
  EXPECT_EQ(out.find("bound to vfio-pci"), std::string::npos) << out;
  EXPECT_EQ(Slurp(Dev("motor") + "/driver_override"), "(null)\n");
  EXPECT_EQ(Slurp(root_ + "/bus/pci/drivers/plx_pci/unbind"), "");
}

// A dry run (QV_SYSFS_ROOT) loads no module and writes nothing outside its
// tree, whatever a link in the tree points at.
TEST_F(BindScript, DryRunStaysInsideItsTree) {
  const fs::path bin = dir_ / "bin";
  const fs::path outside = dir_ / "outside";
  fs::create_directories(bin);
  fs::create_directories(outside);
  std::ofstream(bin / "modprobe") << "#!/bin/sh\necho \"$@\" >>'" << (dir_ / "modprobe.log")
                                  << "'\n";
  fs::permissions(bin / "modprobe", fs::perms::owner_all);
  fs::remove_all(root_ + "/bus/pci/drivers/vfio-pci");  // not loaded: the real run would load it
  std::ofstream(outside / "unbind");
  fs::remove(Dev("motor") + "/driver");
  fs::create_directory_symlink(outside, Dev("motor") + "/driver");
  int status = -1;
  std::string out =
      RunShell("PATH='" + bin.string() + ":'\"$PATH\" QV_SYSFS_ROOT='" + root_ +
                   "' sh '" QV_BINARY_DIR "/libexec/qv/bind-vfio.sh' " + names_["motor"],
               &status);
  EXPECT_EQ(status, 1) << out;
  EXPECT_NE(out.find("leads out of"), std::string::npos) << out;
  EXPECT_EQ(Slurp(outside / "unbind"), "");
  EXPECT_EQ(Slurp(Dev("motor") + "/driver_override"), "(null)\n");
  // With its links inside the tree the card binds, and no module is loaded.
  fs::remove(Dev("motor") + "/driver");
  fs::create_directory_symlink("../../../../bus/pci/drivers/plx_pci", Dev("motor") + "/driver");
  out = RunShell("PATH='" + bin.string() + ":'\"$PATH\" QV_SYSFS_ROOT='" + root_ +
                     "' sh '" QV_BINARY_DIR "/libexec/qv/bind-vfio.sh' " + names_["motor"],
                 &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(Slurp(Dev("motor") + "/driver_override"), "vfio-pci\n");
  EXPECT_FALSE(fs::exists(dir_ / "modprobe.log")) << Slurp(dir_ / "modprobe.log");
}

TEST(UdevScript, InstallsTheRuleFile) {
  qv_test::TempDir dir{"qv-udev"};
  int status = -1;
  const std::string out = RunShell(
      "sh '" QV_BINARY_DIR "/libexec/qv/install-udev.sh' --no-reload --dest '" + dir.path() + "'",
      &status);
  ASSERT_EQ(status, 0) << out;
  const std::string rules = Slurp(dir / "70-qv.rules");
  EXPECT_NE(rules.find("SUBSYSTEM==\"vfio\""), std::string::npos);
  // Exactly the drivers' cards, each with its four ids, for the group files
  // and the resource files; no wildcard of a subsystem range.
  for (const kit::SuiteCardId& c : kit::kSuiteCards) {
    char ids[64];
    std::snprintf(ids, sizeof ids, "0x%04x:0x%04x:0x%04x:0x%04x", c.vendor, c.device,
                  c.subsystem_vendor, c.subsystem_device);
    EXPECT_NE(rules.find(ids), std::string::npos) << ids;
    std::snprintf(ids, sizeof ids, "ATTR{subsystem_device}==\"0x%04x\"", c.subsystem_device);
    EXPECT_NE(rules.find(ids), std::string::npos) << ids;
  }
  EXPECT_EQ(rules.find("0x12??"), std::string::npos);
  EXPECT_NE(rules.find("chgrp qv /sys%p/resource[0-5]"), std::string::npos);
  // The FTDI accessories by their ids and descriptions, not every vendor-0403 device.
  EXPECT_EQ(rules.find("ATTR{idVendor}==\"0403\", GROUP=\"qv\""), std::string::npos) << rules;
  EXPECT_NE(rules.find("ATTR{idVendor}==\"0403\", ATTR{idProduct}==\"6001|6014\", ATTR{product}=="),
            std::string::npos)
      << rules;
  // The copy of the source tree has no rules of its own: it says where to look.
  const std::string src = RunShell(
      "sh '" QV_SOURCE_DIR "/scripts/install-udev.sh' --no-reload --dest '" + dir.path() + "'",
      &status);
  EXPECT_EQ(status, 1) << src;
  EXPECT_NE(src.find("libexec/qv"), std::string::npos) << src;
}

// The messages name the set-up scripts of this suite's own libexec/qv (a
// program of the build tree: <build>/libexec/qv; installed: <prefix>/libexec/qv).
TEST(SetupScripts, MessagesNameTheCopyBesideThePrograms) {
  kit::SysCalls& real = kit::RealSysCalls();
  const std::string bind = kit::SetupScript(real, "bind-vfio.sh");
  EXPECT_EQ(bind, fs::canonical(QV_BINARY_DIR "/libexec/qv/bind-vfio.sh").string());
  EXPECT_EQ(kit::SetupScript(real, "no-such-script.sh"), "scripts/no-such-script.sh");

  // The program's own path, the script's presence and its resolved path
  // all come through the backend's calls.
  struct Installed : kit::SysCalls {
    std::vector<std::string> asked;
    bool ReadLink(const std::string& path, std::string* target) override {
      asked.push_back("readlink " + path);
      *target = "/opt/qv/bin/trv";
      return true;
    }
    int Access(const char* path, int) override {
      asked.push_back(std::string("access ") + path);
      return std::string(path).find("bind-vfio.sh") != std::string::npos ? 0 : -1;
    }
    bool RealPath(const std::string& path, std::string* out) override {
      asked.push_back("realpath " + path);
      *out = "/opt/qv/libexec/qv/bind-vfio.sh";
      return true;
    }
  } planted;
  EXPECT_EQ(kit::SetupScript(planted, "bind-vfio.sh"), "/opt/qv/libexec/qv/bind-vfio.sh");
  EXPECT_EQ(planted.asked,
            (std::vector<std::string>{"readlink /proc/self/exe",
                                      "access /opt/qv/bin/../libexec/qv/bind-vfio.sh",
                                      "realpath /opt/qv/bin/../libexec/qv/bind-vfio.sh"}));
  EXPECT_EQ(kit::SetupScript(planted, "install-udev.sh"), "scripts/install-udev.sh");
}

}  // namespace
}  // namespace qv
