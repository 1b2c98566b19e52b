// Kernel-driver access and the PCI card scan; the single-port accessors and
// their kernel records; the shared kernel handle.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/common/pci_testutil.h"

namespace qv {
namespace {

using nlohmann::json;
using pcitest::RegFile;
using pcitest::StartBus;

// Checks how PCI cards are found and counted through the kernel driver, how single ports are read
// and written, and how drivers share one kernel handle. The tests describe cards in JSON and start
// a fake bus from them, or select a backend without a kernel driver. Results come back as counts,
// optional output arrays and the global P9050_ErrorString, while qv_hWD holds the shared handle,
// with -1 for none. The port tests hang an observer on the kernel requests and compare the records
// that pass through.
json Card(const std::string& name, uint32_t device, uint32_t bus, uint32_t slot, uint32_t subsystem,
          uint32_t io_base) {
  return fakes::BridgeCardJson(name, device, bus, slot, subsystem, io_base);
}

TEST(PciScan, AbsentKernelDevice) {
  kit::UseNoneBackend();
  RegisterWinDriver();
  EXPECT_EQ(qv_hWD, -1);
  uint32_t nums[8] = {};
  EXPECT_EQ(P9050_CountQVCards(0x10B5, 0x9050, 0x120A10B5, nums, nullptr), 0u);
  EXPECT_STREQ(P9050_ErrorString, "Cannot open WinDriver device\n");
  // Emptied so that the second check cannot pass on the text of the first call.
  P9050_ErrorString[0] = '\0';
  EXPECT_EQ(P9050_CountCards(0x10B5, 0x9050), 0u);
  EXPECT_STREQ(P9050_ErrorString, "Cannot open WinDriver device\n");
  EXPECT_EQ(GetWinDriverVersion(), -1);
  // The same on a fake bus whose kernel device cannot be opened.
  auto bus =
      StartBus(json::array({Card("a", 0x9050, 0, 1, 0, 0xE000)}), json{{"kernel_device", false}});
  ASSERT_TRUE(bus->ok()) << bus->error();
  // The bus itself starts without error; only the kernel handle is missing.
  EXPECT_EQ(qv_hWD, -1);
  EXPECT_EQ(P9050_CountQVCards(0x10B5, 0x9050, 0xFFFFFFFF, nullptr, nullptr), 0u);
  EXPECT_STREQ(P9050_ErrorString, "Cannot open WinDriver device\n");
  EXPECT_EQ(GetWinDriverVersion(), -1);
}

TEST(PciScan, VersionAndOldKitRefused) {
  {
    // The inner block ends this bus before the one with the older kit version starts.
    auto bus = StartBus(json::array({Card("a", 0x9050, 0, 1, 0, 0xE000)}));
    ASSERT_TRUE(bus->ok()) << bus->error();
    EXPECT_EQ(GetWinDriverVersion(), 1230);
    EXPECT_EQ(P9050_CountCards(0x10B5, 0x9050), 1u);
    // A scan that finds cards leaves the error text empty.
    EXPECT_STREQ(P9050_ErrorString, "");
  }
  auto bus =
      StartBus(json::array({Card("a", 0x9050, 0, 1, 0, 0xE000)}), json{{"kit_version", 1200}});
  ASSERT_TRUE(bus->ok()) << bus->error();
  EXPECT_EQ(GetWinDriverVersion(), 1200);
  EXPECT_EQ(P9050_CountCards(0x10B5, 0x9050), 0u);
  EXPECT_STREQ(P9050_ErrorString, "error - Incorrect WinDriver version\n");
  // Only P9050_CountCards looks at the version.
  EXPECT_EQ(P9050_CountQVCards(0x10B5, 0x9050, 0xFFFFFFFF, nullptr, nullptr), 1u);
}

TEST(PciScan, NoCardsTexts) {
  struct Case {
    uint32_t vendor, device;
    // Vendor 0x11E3 has one text for both of its devices, while 0x10B5 has one text per device.
    const char* text;
  } cases[] = {{0x11E3, 0x0012, "no QL5232/QL5130 cards found\n"},
               {0x11E3, 0x001B, "no QL5232/QL5130 cards found\n"},
               {0x10B5, 0x9054, "no PLX9054 cards found\n"},
               {0x10B5, 0x9050, "no PLX9050 cards found\n"}};
  // One unrelated card is present, so the scan itself works and only the match fails.
  auto bus = StartBus(json::array({{{"name", "other"}, {"vendor", 0x1234}, {"device", 0x5678}}}));
  ASSERT_TRUE(bus->ok()) << bus->error();
  for (const Case& c : cases) {
    EXPECT_EQ(P9050_CountQVCards(c.vendor, c.device, 0x12345678, nullptr, nullptr), 0u);
    EXPECT_STREQ(P9050_ErrorString, c.text) << std::hex << c.vendor;
  }
  // P9050_CountCards uses a general text that does not name the chip, unlike the function above.
  EXPECT_EQ(P9050_CountCards(0x10B5, 0x9050), 0u);
  EXPECT_STREQ(P9050_ErrorString, "no cards found\n");
  // Both ids 0: 1 only when a card reports vendor 0 and device 0.
  EXPECT_EQ(P9050_CountCards(0, 0), 0u);
}

TEST(PciScan, BothIdsZeroFindsTheCardWithoutIdentity) {
  auto bus = StartBus(json::array({{{"name", "blank"}, {"vendor", 0}, {"device", 0}, {"slot", 3}},
                                   {{"name", "other"}, {"vendor", 0x1234}, {"device", 0x5678}}}));
  ASSERT_TRUE(bus->ok()) << bus->error();
  EXPECT_EQ(P9050_CountCards(0, 0), 1u);
}

TEST(PciScan, SubsystemFilterKeepsScanPositions) {
  auto bus = StartBus(json::array({Card("first", 0x9054, 2, 1, 0x11111111, 0xD000),
                                   Card("second", 0x9054, 2, 7, 0x120810B5, 0xD100),
                                   Card("target", 0x9050, 1, 1, 0x120810B5, 0xE000)}));
  ASSERT_TRUE(bus->ok()) << bus->error();
  // A successful count must also clear a text left from earlier.
  std::strcpy(P9050_ErrorString, "stale");
  uint32_t nums[8];
  WdPciSlot slots[8];
  // The fill value shows which entries were written: those past the returned count must keep 0xEE.
  std::memset(nums, 0xEE, sizeof nums);
  EXPECT_EQ(P9050_CountQVCards(0x10B5, 0x9054, 0x120810B5, nums, slots), 1u);
  EXPECT_STREQ(P9050_ErrorString, "");
  // The position counts cards with matching vendor and device before the subsystem filter. "first"
  // is 0 and "second" is 1, although only "second" is returned. "target" has the right subsystem
  // but another device ID, so it is left out.
  EXPECT_EQ(nums[0], 1u);
  EXPECT_EQ(nums[1], 0xEEEEEEEEu);
  EXPECT_EQ(slots[0].bus, 2u);
  EXPECT_EQ(slots[0].slot, 7u);
  EXPECT_EQ(slots[0].function, 0u);
  // Null outputs only count.
  EXPECT_EQ(P9050_CountQVCards(0x10B5, 0x9054, 0x120810B5, nullptr, nullptr), 1u);
  // The subsystem id of one card by its slot; a slot with no card is refused.
  uint32_t id = 0;
  EXPECT_TRUE(read_pci_subsystem_id(slots[0], &id));
  EXPECT_EQ(id, 0x120810B5u);
  WdPciSlot empty{};
  empty.bus = 9;
  // 7 is a marker: a refused read must leave the output as it was.
  id = 7;
  EXPECT_FALSE(read_pci_subsystem_id(empty, &id));
  EXPECT_EQ(id, 7u);
}

TEST(PciScan, AllSubsystemsReadsNoConfigurationSpace) {
  auto bus = StartBus(
      json::array({Card("a", 0x9054, 2, 1, 0x1, 0xD000), Card("b", 0x9054, 2, 2, 0x2, 0xD100)}));
  ASSERT_TRUE(bus->ok()) << bus->error();
  uint32_t nums[8];
  std::memset(nums, 0xEE, sizeof nums);
  // 0xFFFFFFFF accepts all subsystems. This path returns only the count and leaves the arrays
  // alone, so callers that need positions must pass a real subsystem ID.
  EXPECT_EQ(P9050_CountQVCards(0x10B5, 0x9054, 0xFFFFFFFF, nums, nullptr), 2u);
  EXPECT_EQ(nums[0], 0xEEEEEEEEu);  // no output either
  EXPECT_EQ(RegFile(*bus, "a")->ConfigReads(), 0);
  EXPECT_EQ(RegFile(*bus, "b")->ConfigReads(), 0);
  EXPECT_EQ(P9050_CountQVCards(0x10B5, 0x9054, 0x2, nums, nullptr), 1u);
  // A real filter has to read the subsystem ID, even from card "a", which then does not match.
  // That costs one configuration read.
  EXPECT_EQ(RegFile(*bus, "a")->ConfigReads(), 1);
}

TEST(PciScan, NineMatchingCardsWithCapacityEight) {
  json cards = json::array();
  // The cards differ only in name, slot and I/O base. Bases are 0x100 apart, so the last one is at
  // 0xE800.
  for (uint32_t i = 0; i < 9; ++i)
    cards.push_back(Card("c" + std::to_string(i), 0x9050, 0, i, 0x120A10B5, 0xE000 + 0x100 * i));
  auto bus = StartBus(cards);
  ASSERT_TRUE(bus->ok()) << bus->error();
  // There is room for more than eight entries, so a write past the capacity lands in entry 8,
  // where the checks below can see it.
  uint32_t nums[10];
  WdPciSlot slots[10];
  std::memset(nums, 0xEE, sizeof nums);
  std::memset(slots, 0xEE, sizeof slots);
  EXPECT_EQ(P9050_CountQVCards(0x10B5, 0x9050, 0x120A10B5, nums, slots, 8), 8u);
  for (uint32_t i = 0; i < 8; ++i) {
    EXPECT_EQ(nums[i], i);
    EXPECT_EQ(slots[i].slot, i);
  }
  EXPECT_EQ(nums[8], 0xEEEEEEEEu);
  EXPECT_EQ(slots[8].bus, 0xEEEEEEEEu);
  // Without outputs the full count.
  EXPECT_EQ(P9050_CountQVCards(0x10B5, 0x9050, 0x120A10B5, nullptr, nullptr, 8), 9u);
}

TEST(PciScan, KernelCountClampedToTheRecord) {
  json cards = json::array();
  // A PCI bus has 32 slots, so the cards spread over four buses: card 100 sits on bus 3, slot 4.
  for (int i = 0; i < 101; ++i)
    cards.push_back({{"name", "c" + std::to_string(i)},
                     {"vendor", 0x10B5},
                     {"device", 0x9050},
                     {"bridge", "none"},
                     {"bus", i / 32},
                     {"slot", i % 32}});
  auto bus = StartBus(cards);
  ASSERT_TRUE(bus->ok()) << bus->error();
  // The kernel's record holds at most 100 cards, so the 101st is dropped without an error.
  EXPECT_EQ(P9050_CountQVCards(0x10B5, 0x9050, 0xFFFFFFFF, nullptr, nullptr), 100u);
  EXPECT_EQ(P9050_CountCards(0x10B5, 0x9050), 100u);
}

// ---- Port accessors ---------------------------------------------------------------------------

struct Seen {
  int handle;
  uint32_t code;
  WdTransfer rec;
};

void Observe(int handle, uint32_t code, const void* record, uint32_t size, void* ctx) {
  auto* seen = static_cast<std::vector<Seen>*>(ctx);
  Seen s{handle, code, {}};
  // A record smaller than WdTransfer is not copied, as that would read past its end. Its entry
  // keeps the handle and code, with rec all zero.
  if (size >= sizeof(WdTransfer)) std::memcpy(&s.rec, record, sizeof s.rec);
  seen->push_back(s);
}

TEST(PciPorts, ExactTransferRecordsAndSignExtension) {
  json card = Card("a", 0x9050, 0, 1, 0, 0xE000);
  // The keys are space and offset: "1:0x10" is offset 0x10 in space 1, reached as port 0xE000 +
  // 0x10 = 0xE010.
  card["options"] = {{"init", {{"1:0x10", "0xFFFFFFFF"}, {"1:0x20", "0x7F7F7F7F"}}}};
  auto bus = StartBus(json::array({card}));
  ASSERT_TRUE(bus->ok()) << bus->error();
  std::vector<Seen> seen;
  kit::SetKernelRequestObserver(&Observe, &seen);

  // Byte and word reads return signed values, so 0xFF and 0xFFFF both become -1. The dword read
  // below is unsigned and keeps 0xFFFFFFFF.
  EXPECT_EQ(P9050_ReadQVByte(0xE010), -1);
  EXPECT_EQ(P9050_ReadQVWord(0xE010), -1);
  EXPECT_EQ(P9050_ReadQVDword(0xE010), 0xFFFFFFFFu);
  // With the top bit clear, sign extension changes nothing.
  EXPECT_EQ(P9050_ReadQVByte(0xE020), 0x7F);
  EXPECT_EQ(P9050_ReadQVWord(0xE020), 0x7F7F);
  P9050_WriteQVByte(0xE030, 0xA5);
  P9050_WriteQVWord(0xE032, 0xBEEF);
  P9050_WriteQVDword(0xE034, 0xDEADBEEF);
  // Removed before the reads further down, so the list holds only the eight calls above.
  kit::SetKernelRequestObserver(nullptr, nullptr);

  struct Expect {
    uint64_t port;
    // Commands 10, 11 and 12 read a byte, word and dword; 13, 14 and 15 write them. Reads show
    // data 0 although the port holds other values, because the observer sees the record before the
    // answer is filled in.
    uint32_t command;
    uint64_t data;
  } expect[] = {{0xE010, 10, 0},      {0xE010, 11, 0},         {0xE010, 12, 0},
                {0xE020, 10, 0},      {0xE020, 11, 0},         {0xE030, 13, 0xA5},
                {0xE032, 14, 0xBEEF}, {0xE034, 15, 0xDEADBEEF}};
  ASSERT_EQ(seen.size(), std::size(expect));
  for (size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].handle, qv_hWD);
    EXPECT_EQ(seen[i].code, kWdReqTransfer);
    EXPECT_EQ(seen[i].rec.port, expect[i].port) << i;
    EXPECT_EQ(seen[i].rec.command, expect[i].command) << i;
    EXPECT_EQ(seen[i].rec.bytes, 0u);
    EXPECT_EQ(seen[i].rec.auto_inc, 0u);
    EXPECT_EQ(seen[i].rec.options, 0u);
    EXPECT_EQ(seen[i].rec.data, expect[i].data) << i;
  }
  EXPECT_EQ(P9050_LastKitStatus(), kWdSuccess);
  auto& log = RegFile(*bus, "a")->Log();
  ASSERT_GE(log.size(), 3u);
  // The last three log entries are the writes, in call order: byte, word, dword.
  EXPECT_EQ(log[log.size() - 3].width, 1u);
  EXPECT_EQ(log[log.size() - 2].value, 0xBEEFu);
  EXPECT_EQ(log.back().offset, 0x34u);
  // A read nobody answers gives 0 and leaves a failure status.
  EXPECT_EQ(P9050_ReadQVWord(0x9000), 0);
  // Since 0 is also a valid port value, only the status tells a failed read from a real zero.
  EXPECT_NE(P9050_LastKitStatus(), kWdSuccess);
}

TEST(PciPorts, KernelRequestsWithoutDevice) {
  kit::UseNoneBackend();
  RegisterWinDriver();
  WdVersion v{};
  // The last argument selects the result for a missing device: 0xFFFFFFFF when it is 1,
  // kWdRequestFailed when it is 0.
  EXPECT_EQ(kernel_driver_ioctl(kWdReqVersion, -1, &v, sizeof v, 1), 0xFFFFFFFFu);
  EXPECT_EQ(kernel_driver_ioctl(kWdReqVersion, -1, &v, sizeof v, 0), kWdRequestFailed);
  EXPECT_EQ(P9050_ReadQVWord(0xE000), 0);
  EXPECT_EQ(P9050_LastKitStatus(), kWdRequestFailed);
}

// ---- Shared kernel handle -----------------------------------------------------------------------

TEST(KernelHandle, CountedAcrossDrivers) {
  fakes::ScopedFakeBus bus(json{{"cards", json::array()}});
  ASSERT_TRUE(bus.ok()) << bus.error();
  EXPECT_EQ(kernel_handle_users(), 0);
  const int a = kernel_handle_acquire();  // scaler driver
  ASSERT_NE(a, -1);
  EXPECT_EQ(qv_hWD, a);
  // The second user gets the same handle; only the count goes up.
  const int b = kernel_handle_acquire();  // step-motor driver
  EXPECT_EQ(b, a);
  EXPECT_EQ(kernel_handle_users(), 2);
  kernel_handle_release();  // the scaler's clean-up runs first
  EXPECT_EQ(qv_hWD, a);
  WdVersion v{};
  // A real request proves that the handle is still open after the first release, not merely still
  // stored.
  EXPECT_EQ(kernel_driver_ioctl(kWdReqVersion, qv_hWD, &v, sizeof v, 0), kWdSuccess);
  kernel_handle_release();
  // The last release closes the handle, and both places that report it return to -1.
  EXPECT_EQ(qv_hWD, -1);
  EXPECT_EQ(WDC_GetWDHandle(), -1);
  kernel_handle_release();  // one too many: nothing happens
  EXPECT_EQ(kernel_handle_users(), 0);
  // RegisterWinDriver opens once; a second call takes no further reference.
  RegisterWinDriver();
  RegisterWinDriver();
  EXPECT_NE(qv_hWD, -1);
  // One library user after two calls: the second registration added none.
  EXPECT_EQ(PLX_LibUsers(), 1);
  EXPECT_EQ(kernel_handle_acquire(), qv_hWD);
  kernel_handle_release();
  EXPECT_NE(qv_hWD, -1);  // the registration's own reference stays
}

TEST(KernelHandle, NoKernelDriverTakesNoReference) {
  kit::UseNoneBackend();
  EXPECT_EQ(kernel_handle_acquire(), -1);
  EXPECT_EQ(qv_hWD, -1);
  EXPECT_EQ(kernel_handle_users(), 0);
  // A failed acquire needs no release. An extra one must not push the count below zero.
  kernel_handle_release();
  EXPECT_EQ(kernel_handle_users(), 0);
}

TEST(KernelHandle, ForgottenWhenTheBackendChanges) {
  {
    fakes::ScopedFakeBus bus(json{{"cards", json::array()}});
    ASSERT_TRUE(bus.ok());
    // The reference is deliberately not released. Ending the bus must drop both the count and the
    // handle, or the next backend would inherit a handle that belongs to the old one.
    ASSERT_NE(kernel_handle_acquire(), -1);
  }
  EXPECT_EQ(kernel_handle_users(), 0);
  EXPECT_EQ(qv_hWD, -1);
}

}  // namespace
}  // namespace qv
