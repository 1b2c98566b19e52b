// Backend selection, the "none" backend, description checking and the
// routing of the run-time's port calls.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <string>

#include "platform/kit/fake_bus.h"
#include "platform/kit/kit.h"
#include "platform/kit/kit_backend.h"
#include "platform/rt/rt_port.h"
#include "support/test_env.h"
#include "tests/fakes/fake_bus_fixture.h"

namespace qv {
namespace {

using nlohmann::json;

// Puts the none backend back at the end of a test that selected another.
struct NoneBackendAtEnd {
  // Runs also when an ASSERT leaves the test early, so the selected backend, which outlives a
  // single test, does not carry over into the next one.
  ~NoneBackendAtEnd() { kit::UseNoneBackend(); }
};

// Without a backend the calls still answer: the opens give -1, the scan fails with a count of 0,
// and a port reads as all ones.
TEST(KitNone, NoKernelDriverAndNoPorts) {
  kit::UseNoneBackend();
  EXPECT_STREQ(kit::BackendName(), "none");
  EXPECT_EQ(KernelDeviceOpen(), -1);
  EXPECT_NE(PLX_LibInit(), kWdSuccess);
  EXPECT_EQ(WDC_GetWDHandle(), -1);
  WdcPciScanResult scan;
  EXPECT_EQ(WDC_PciScanDevices(0x10B5, 0x9050, &scan), kWdInvalidHandle);
  EXPECT_EQ(scan.count, 0u);
  // 0xFFFF is also a word that a working port can hold, so the refusal has to be read from
  // LastPortAccessRefused, directly after the access it belongs to.
  EXPECT_EQ(inpw(0x300), 0xFFFF);
  EXPECT_TRUE(LastPortAccessRefused());
  outpw(0x300, 1);
  EXPECT_TRUE(LastPortAccessRefused());
  uint32_t status = 0;
  // KernelDeviceOpen gave out no handle above, so 3 is just a number that has to be refused.
  EXPECT_FALSE(KernelDeviceIoctl(3, kWdReqVersion, &status, sizeof status, &status));
}

// Takes one process through three selections: no variable gives linux, a loadable description
// gives fake, a broken one gives none. none_at_end is declared first and so destroyed last, after
// the environment and directory objects.
TEST(KitSelection, FromEnvironment) {
  NoneBackendAtEnd none_at_end;
  qv_test::ScopedEnv env("QV_FAKE_BUS", nullptr);
  qv_test::ScopedEnv no_vfio("QV_FAKE_VFIO", nullptr);
  // A real machine gets the Linux backend whatever its PCI side holds: ISA
  // ports need no PCI card.
  kit::SelectBackendFromEnvironment();
  EXPECT_STREQ(kit::BackendName(), "linux");

  qv_test::TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string good = dir / "bus.json";
  // The stream is a temporary: it is flushed and closed at the end of this statement, so the whole
  // text is on disk before the selection reads it.
  std::ofstream(good) << R"({"cards": []})";
  ::setenv("QV_FAKE_BUS", good.c_str(), 1);
  kit::SelectBackendFromEnvironment();
  EXPECT_STREQ(kit::BackendName(), "fake");
  // This use of the library gets no matching uninit here, so the later switch to none finds an
  // open handle to close.
  EXPECT_EQ(PLX_LibInit(), kWdSuccess);
  EXPECT_NE(WDC_GetWDHandle(), -1);

  const std::string bad = dir / "broken.json";
  std::ofstream(bad) << "{ not json";
  ::setenv("QV_FAKE_BUS", bad.c_str(), 1);
  testing::internal::CaptureStderr();
  // A set variable with an unreadable description ends in none and not in linux, so a mistake in
  // the file does not turn into access to the real machine.
  kit::SelectBackendFromEnvironment();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_STREQ(kit::BackendName(), "none");
  EXPECT_NE(kit::BackendError().find("not valid JSON"), std::string::npos) << kit::BackendError();
  EXPECT_NE(err.find("no kernel driver"), std::string::npos);
  // The switch closed what the old backend had open.
  EXPECT_EQ(WDC_GetWDHandle(), -1);
}

// One refused description: what labels the case in failure messages, text is the whole file, and
// expect is a part of the error that must come back.
struct BadDescription {
  const char* what;
  const char* text;
  const char* expect;
};

// The card models are registered first, so that the unknown model case fails for its name "nope"
// and not because the registry is empty.
TEST(KitDescription, RefusedWithClearText) {
  fakes::RegisterKitModels();
  // JSON has no hex numbers, so ids are decimal: 4277 is 0x10B5, 36948 is 0x9054 and 36944 is
  // 0x9050. Several cases sit just past a limit: vendor 65536 needs 17 bits, slot 32 follows the
  // last slot 31, and I/O address 65530 plus 16 gives 65546, above 65536. In the overlap case
  // ports 776 to 779 lie inside 768 to 783. A case should break one rule, or another check may
  // answer first.
  const BadDescription cases[] = {
      {"not an object", R"([1, 2])", "\"cards\" array"},
      {"no name", R"({"cards": [{"vendor": 1}]})", "\"name\""},
      {"bad name", R"({"cards": [{"name": "a/b", "vendor": 1}]})", "\"name\""},
      {"duplicate name",
       R"({"cards": [{"name": "a", "vendor": 1, "slot": 1}, {"name": "a", "vendor": 1, "slot": 2}]})",
       "two cards are named"},
      {"same slot", R"({"cards": [{"name": "a", "vendor": 1}, {"name": "b", "vendor": 2}]})",
       "share bus, slot"},
      {"bad number", R"({"cards": [{"name": "a", "vendor": "0xZZ"}]})",
       "\"vendor\" must be a number"},
      {"vendor too big", R"({"cards": [{"name": "a", "vendor": 65536}]})",
       "\"vendor\" must be a number"},
      {"slot too big", R"({"cards": [{"name": "a", "vendor": 1, "slot": 32}]})", "\"slot\""},
      {"unknown model", R"({"cards": [{"name": "a", "vendor": 1, "model": "nope"}]})",
       "is not registered"},
      {"bad kind", R"({"cards": [{"name": "a", "vendor": 1, "spaces": [{"kind": "rom"}]}]})",
       "\"kind\""},
      {"io beyond 64K",
       R"({"cards": [{"name": "a", "vendor": 1, "spaces": [{"kind": "io", "addr": 65530, "size": 16}]}]})",
       "fits the address range"},
      {"bridge space too small",
       R"({"cards": [{"name": "a", "vendor": 4277, "device": 36948, "spaces": [{"kind": "mem", "addr": 4096, "size": 64}]}]})",
       "space 0 holds the bridge"},
      {"bridge without spaces", R"({"cards": [{"name": "a", "vendor": 4277, "device": 36944}]})",
       "space 0 holds"},
      {"overlapping ports",
       R"({"cards": [{"name": "a", "isa": [{"base": 768, "size": 16}]}, {"name": "b", "isa": [{"base": 776, "size": 4}]}]})",
       "overlap in ports"},
      {"isa card without ports", R"({"cards": [{"name": "a"}]})", "needs ISA port windows"},
      {"eeprom too big",
       R"({"cards": [{"name": "a", "vendor": 4277, "device": 36944, "spaces": [{"kind": "mem", "addr": 4096, "size": 256}],
           "eeprom": {"size": 512}}]})",
       "\"size\""},
      {"eeprom without bridge",
       R"({"cards": [{"name": "a", "vendor": 1, "eeprom": {"size": 128}}]})", "belong to a bridge"},
      {"bad dma completion",
       R"({"cards": [{"name": "a", "vendor": 4277, "device": 36948, "spaces": [{"kind": "mem", "addr": 4096, "size": 256}],
           "dma": {"completion": "later"}}]})",
       "completion"},
      {"open fault without status",
       R"({"cards": [{"name": "a", "vendor": 1, "open_fault": {"text": "x"}}]})",
       "open_fault: needs a PCI card and a \"status\""},
      {"open fault status 0",
       R"({"cards": [{"name": "a", "vendor": 1, "open_fault": {"status": 0}}]})",
       "must not be 0"},
      {"open fault on an ISA card",
       R"({"cards": [{"name": "a", "isa": [{"base": 768, "size": 16}], "open_fault": {"status": 1}}]})",
       "needs a PCI card"},
  };
  // The checks in the loop are EXPECTs, so one wrong message does not hide the results of the
  // cases after it.
  for (const BadDescription& c : cases) {
    qv_test::TempDir dir;
    const std::string path = dir / "bus.json";
    std::ofstream(path) << c.text;
    std::string error;
    EXPECT_EQ(kit::FakeBus::Load(path, &error), nullptr) << c.what;
    EXPECT_NE(error.find(c.expect), std::string::npos) << c.what << ": " << error;
  }
  std::string error;
  // A missing file is told apart from a bad one, and here the full text is compared, not a part of
  // it.
  EXPECT_EQ(kit::FakeBus::Load("/nonexistent/bus.json", &error), nullptr);
  EXPECT_EQ(error, "cannot open the description");
}

TEST(KitPorts, RuntimePortsReachIsaWindowsAndOpenDevicesOnly) {
  // The ISA window covers ports 0x300 to 0x307. The bridge card sits on bus 1, slot 2, with its
  // I/O window starting at 0xE000.
  json d = {{"cards",
             {{{"name", "isa"}, {"model", "regfile"}, {"isa", {{{"base", 0x300}, {"size", 8}}}}},
              fakes::BridgeCardJson("pci", 0x9050, 1, 2, 0x120A10B5, 0xE000)}}};
  fakes::ScopedFakeBus bus(d);
  ASSERT_TRUE(bus.ok()) << bus.error();

  outpw(0x302, 0x1234);
  EXPECT_FALSE(LastPortAccessRefused());
  EXPECT_EQ(inpw(0x302), 0x1234);
  EXPECT_FALSE(LastPortAccessRefused());
  EXPECT_EQ(inpw(0x308), 0xFFFF);  // past the window
  EXPECT_TRUE(LastPortAccessRefused());
  // The word takes ports 0x307 and 0x308. The first is inside the window, but the access is
  // refused as a whole instead of being cut to one byte.
  EXPECT_EQ(inpw(0x307), 0xFFFF);  // a word that would cross the window's end
  EXPECT_TRUE(LastPortAccessRefused());

  // The PCI card's I/O window answers only while this process has it open.
  EXPECT_EQ(inpw(0xE008), 0xFFFF);
  EXPECT_TRUE(LastPortAccessRefused());
  ASSERT_EQ(PLX_LibInit(), kWdSuccess);
  WdPciCardInfo info;
  // The location is filled in by hand, without a scan, and has to match the bus and slot in the
  // description.
  info.slot = {1, 2, 0};
  ASSERT_EQ(WDC_PciGetDeviceInfo(&info), kWdSuccess);
  WDC_DEVICE_HANDLE dev = nullptr;
  ASSERT_EQ(WDC_PciDeviceOpen(&dev, &info, nullptr), kWdSuccess);
  outpw(0xE008, 0xBEEF);
  EXPECT_FALSE(LastPortAccessRefused());
  EXPECT_EQ(inpw(0xE008), 0xBEEF);
  EXPECT_EQ(WDC_PciDeviceClose(dev), kWdSuccess);
  // The same port that just returned 0xBEEF is refused again, so closing the device also takes its
  // window away from the port calls.
  EXPECT_EQ(inpw(0xE008), 0xFFFF);
  EXPECT_TRUE(LastPortAccessRefused());
  EXPECT_EQ(WDC_PciDeviceClose(dev),
            kWdInvalidHandle);  // closed twice: refused, nothing freed twice
}

// The user count goes 1, 2, 1, 0. The second init shares the handle of the first, and the handle
// lasts until the count reaches 0.
TEST(KitLibrary, CountedUsersCloseWithTheLast) {
  fakes::ScopedFakeBus bus(json{{"cards", json::array()}});
  ASSERT_TRUE(bus.ok()) << bus.error();
  EXPECT_EQ(WDC_GetWDHandle(), -1);
  ASSERT_EQ(PLX_LibInit(), kWdSuccess);
  const int h = WDC_GetWDHandle();
  EXPECT_NE(h, -1);
  ASSERT_EQ(PLX_LibInit(), kWdSuccess);
  EXPECT_EQ(WDC_GetWDHandle(), h);
  EXPECT_EQ(PLX_LibUsers(), 2);
  EXPECT_EQ(PLX_LibUninit(), kWdSuccess);
  EXPECT_EQ(WDC_GetWDHandle(), h);
  EXPECT_EQ(PLX_LibUninit(), kWdSuccess);
  EXPECT_EQ(WDC_GetWDHandle(), -1);
  // One uninit too many is refused, so the count cannot drop below zero and upset a later init.
  EXPECT_EQ(PLX_LibUninit(), kWdInvalidHandle);
  uint32_t st = 0;
  WdVersion v{};
  EXPECT_FALSE(KernelDeviceIoctl(h, kWdReqVersion, &v, sizeof v, &st));  // the old handle is closed
}

// The description itself loads without error; the failure shows up when the kernel device is
// opened, and PLX_LibInit passes it on with a text in the last error.
TEST(KitLibrary, AbsentKernelDeviceOnTheFakeBus) {
  fakes::ScopedFakeBus bus(json{{"kernel_device", false}, {"cards", json::array()}});
  ASSERT_TRUE(bus.ok()) << bus.error();
  EXPECT_EQ(KernelDeviceOpen(), -1);
  EXPECT_NE(PLX_LibInit(), kWdSuccess);
  EXPECT_NE(std::string(PLX_GetLastErr()).find("kernel device"), std::string::npos);
}

// The fallback text serves as the marker for a missing entry. 0xFFFFFFFF has a text of its own,
// while 0x12345 must get the fallback, which proves that the comparison in the loop can fail.
TEST(KitStatus, EveryStatusHasAText) {
  const uint32_t codes[] = {kWdSuccess,          kWdRequestFailed,         kWdInvalidHandle,
                            kWdInvalidParameter, kWdInsufficientResources, kWdNotImplemented,
                            kWdDeviceNotFound,   kWdNoResourcesOnDevice,   0xFFFFFFFFu};
  for (uint32_t c : codes) EXPECT_STRNE(Stat2Str(c), "Unrecognized error code") << std::hex << c;
  EXPECT_STREQ(Stat2Str(0x12345), "Unrecognized error code");
}

// Of the 1000 characters 255 are kept and 745 dropped.
TEST(KitLastError, BoundedTo255Characters) {
  std::string longtext(1000, 'x');
  PLX_SetLastErr("%s", longtext.c_str());
  EXPECT_EQ(std::string(PLX_GetLastErr()).size(), 255u);
}

}  // namespace
}  // namespace qv
