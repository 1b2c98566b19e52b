// Two processes on one fake bus: what one sets in a persistent register (an
// in-use bit) the other sees, through QV_FAKE_BUS like any program.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>

#include "platform/kit/kit.h"
#include "tests/fakes/fake_bus_fixture.h"

namespace qv {
namespace {

using nlohmann::json;

// Runs the peer with QV_FAKE_BUS set; returns its output, exit code in *rc.
std::string RunPeer(const std::string& bus_path, const std::string& args, int* rc) {
  const std::string cmd = "QV_FAKE_BUS='" + bus_path + "' '" QV_KIT_BUS_PEER "' " + args;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) {
    *rc = -1;
    return {};
  }
  std::string out;
  char buf[128];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  int status = ::pclose(p);
  *rc = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return out;
}

TEST(KitTwoProcesses, InUseBitSeenByTheOther) {
  json card = fakes::BridgeCardJson("mvr", 0x9050, 2, 5, 0x120A10B5, 0xE000);
  card["persist"] = {12};
  card["options"] = {{"persist", {"1:0x0c"}}};
  fakes::ScopedFakeBus bus(json{{"cards", {card}}});
  ASSERT_TRUE(bus.ok()) << bus.error();
  ASSERT_EQ(PLX_LibInit(), kWdSuccess);
  WdPciCardInfo info;
  info.slot = {2, 5, 0};
  ASSERT_EQ(WDC_PciGetDeviceInfo(&info), kWdSuccess);
  WDC_DEVICE_HANDLE dev = nullptr;
  ASSERT_EQ(WDC_PciDeviceOpen(&dev, &info, nullptr), kWdSuccess);

  // This process marks the card in use (bridge register 12, bit 0) ...
  WDC_WriteAddr32(dev, 0, 12, 1);
  int rc = 0;
  EXPECT_EQ(RunPeer(bus.path(), "read 0x10B5 0x9050 0 12", &rc), "00000001\n");
  EXPECT_EQ(rc, 0);
  // ... the other process clears it, and this one sees it cleared.
  EXPECT_EQ(RunPeer(bus.path(), "write 0x10B5 0x9050 0 12 0", &rc), "00000000\n");
  EXPECT_EQ(rc, 0);
  uint32_t v = 99;
  EXPECT_EQ(WDC_ReadAddr32(dev, 0, 12, &v), kWdSuccess);
  EXPECT_EQ(v, 0u);
  // A card model's own persistent register (space 1) travels the same way.
  EXPECT_EQ(RunPeer(bus.path(), "write 0x10B5 0x9050 1 12 0x4000", &rc), "00004000\n");
  EXPECT_EQ(WDC_ReadAddr32(dev, 1, 12, &v), kWdSuccess);
  EXPECT_EQ(v, 0x4000u);
  WDC_PciDeviceClose(dev);
  PLX_LibUninit();
}

TEST(KitTwoProcesses, PeerWithoutBusFails) {
  int rc = 0;
  RunPeer("/nonexistent/bus.json", "read 0x10B5 0x9050 0 12", &rc);
  EXPECT_EQ(rc, 2);
}

}  // namespace
}  // namespace qv
