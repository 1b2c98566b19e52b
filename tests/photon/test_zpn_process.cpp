// Two processes on one fake bus: the scan in a second process lists the
// modules and sees which ones this process holds.
#include <sys/wait.h>

#include <cstdio>
#include <fstream>

#include "support/test_env.h"

#include "tests/photon/zpn_test_util.h"

namespace {

using namespace qv;

// Returns the probe's output and puts its exit code in *rc, which must not be null. The code is -1
// if the probe could not be started or did not end normally.
std::string RunProbe(const std::string& bus_path, const std::string& args, int* rc) {
  const std::string cmd = "QV_FAKE_BUS='" + bus_path + "' '" QV_ZPN_PROBE "' " + args;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) {
    *rc = -1;
    return {};
  }
  std::string out;
  char buf[256];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  // pclose() waits for the child, so its work on the bus is over when this returns. The exit code
  // is valid only after a normal exit, hence the check first.
  const int status = ::pclose(p);
  *rc = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return out;
}

class ZpnTwoProcesses : public zpntest::ZpnFixture {};

TEST_F(ZpnTwoProcesses, ProbeListsTheCardsAndSeesWhatThisProcessHolds) {
  using qv::fakes::ZpnEepromImage;
  using qv::fakes::ZpnEepromKind;
  qv::fakes::ZpnEepromText a, b;
  a.model = "ZPN-150";
  a.serial = "A1";
  b.model = "YRD-330 v.1";
  b.serial = "B2";
  StartBus({qv::fakes::ZpnCardJsonBridgeEeprom("zpn150", "a", 1, 4, ZpnEepromImage(ZpnEepromKind::kLong, a)),
            qv::fakes::ZpnCardJsonBridgeEeprom("yrd330", "b", 2, 1, ZpnEepromImage(ZpnEepromKind::kTwoTdc, b))});
  int rc = -1;
  // A line holds index, type, bus, slot, in-use flag, version and serial number. The cards of
  // other types are listed too, but the last line counts only the type asked for.
  EXPECT_EQ(RunProbe(bus_->path(), "150", &rc),
            "0 150 1 4 0 0x200 A1\n"
            "1 330 2 1 0 0x100 B2\n"
            "match 1 free 1\n");
  EXPECT_EQ(rc, 0);

  BringUp(0, 150, 0);
  BringUp(1, 330, 1);  // the second 9054 card in scan order
  set_zpn_in_use_bit(0, 1);
  set_zpn_in_use_bit(1, 1);
  EXPECT_EQ(RunProbe(bus_->path(), "330 1", &rc),
            "0 150 1 4 -1 0x200 A1\n"
            "1 330 2 1 -1 0x100 B2\n"
            "match 1 free 0\n");
  // Releases module 0 alone; the 330 line has to keep its -1, which shows that the marks are
  // independent.
  set_zpn_in_use_bit(0, 0);
  EXPECT_EQ(RunProbe(bus_->path(), "150", &rc), 
            "0 150 1 4 0 0x200 A1\n"
            "1 330 2 1 -1 0x100 B2\n"
            "match 1 free 1\n");
}

TEST_F(ZpnTwoProcesses, PeerStartsTheDriverAndHoldsBothCards) {
  using qv::fakes::ZpnEepromImage;
  using qv::fakes::ZpnEepromKind;
  qv::fakes::ZpnEepromText a;
  a.model = "ZPN-150";
  a.serial = "A1";
  StartBus({qv::fakes::ZpnCardJsonBridgeEeprom("zpn150", "a", 1, 4, ZpnEepromImage(ZpnEepromKind::kLong, a)),
            qv::fakes::ZpnCardJson("zpn600", "b", 1, 5)});
  qv_test::TempDir dir("zpn_peer");
  const std::string ini = dir / "zpn.ini";
  std::ofstream(ini) << "KVOZ\n[ZPN_BASE]\nsimulation = 0\ntest_eeprom = 0\n[ZPN_MODULE]\n";
  int rc = -1;
  // The child starts the driver, holds both cards and ends without freeing them, so the marks
  // outlast it on the bus.
  EXPECT_EQ(RunProbe(bus_->path(), "init '" + ini + "'", &rc), "init 0 active 2\n");
  EXPECT_EQ(rc, 0);
  int count = 0;
  int types[kZpnMaxModules];
  EXPECT_EQ(check_zpn_configuration(150, 0, &count, types), 0);
  // The count covers type 150 only, while the scan itself records both cards along with their
  // in-use state.
  EXPECT_EQ(count, 1);
  EXPECT_EQ(g_zpn.found_mod_count, 2);
  EXPECT_EQ(g_zpn.zpn_mod[0].in_use, -1);
  EXPECT_EQ(g_zpn.zpn_mod[1].in_use, -1);
}

TEST_F(ZpnTwoProcesses, ProbeWithoutBusFails) {
  // Starts at 0 so that the expected 2 has to come from the child.
  int rc = 0;
  RunProbe("/nonexistent/bus.json", "", &rc);
  EXPECT_EQ(rc, 2);
}

}  // namespace
