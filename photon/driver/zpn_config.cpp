// Configuration scan: lists the installed photon-counting modules with type,
// bus, slot, serial number, versions and in-use state, sorted by bus and
// serial text, and the in-use test of one module.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "common/plx_dma.h"
#include "photon/core/util_fun_usb.h"
#include "photon/driver/zpn_hard.h"

namespace qv {

using namespace zpnreg;

namespace {

// Size of each kind's block of entries and the capacity handed to the counting calls, so the two
// have to stay equal.
constexpr int kPerKind = 32;

// One card found by the scan. A negative card marks an unfilled entry, and taken is set once the
// placing pass has consumed the card.
struct Entry {
  int32_t card = -1;
  WdPciSlot slot{};
  char serial[kZpnSerialSize] = "";
  uint16_t fpga = 0;
  int16_t in_use = -1;
  int32_t hver = 0;
  int32_t add_on = 0;
  int16_t type = -1;
  bool taken = false;
};

// The relation is read from a's side only, so the order of the arguments matters. The test for w
// >= 0 keeps a model without a partner from matching a negative type.
bool pair_match(int a, int b) {
  const int w = zpn_model_caps(a).counted_with;
  return w >= 0 && w == b;
}

_CountingModInfo empty_info() { return {-1, -1, -1, 0, 0, 0xFFFF}; }

}  // namespace

// Returns how many matching modules are free, while *count receives the matching ones in whatever
// state. When no card is found it returns 0 before count or types is written.
int check_zpn_configuration(int type, int hver, int* count, int* types) {
  auto& z = g_zpn;
  zpn_take_kernel_ref();
  for (int m = 0; m < kZpnMaxModules; ++m) {
    z.zpn_mod[m] = empty_info();
    z.zpndata[m].reset();
    // Modules marked used keep their open devices and private data through a rescan. For the
    // others the devices are closed while zpn_priv still exists.
    if (!z.used_zpn[m]) {
      zpn_close_module_devices(m);
      z.zpn_priv[m].reset();
    }
    z.cardNum[m] = -1;
    z.zpn_serial_no[m].fill('\0');
  }
  // The card kinds in their scan order, each into its block of entries.
  const std::span<const ZpnModelCaps* const> kinds = zpn_scanned_models();
  // Kind k owns entries k * 32 to k * 32 + 31, so the third card of the second kind lands in entry
  // 34. Entries left over keep card at -1 and are skipped by both passes.
  std::vector<Entry> work(kinds.size() * kPerKind);
  int total = 0;
  for (size_t k = 0; k < kinds.size(); ++k) {
    const ZpnModelCaps& c = *kinds[k];
    const ZpnCardIds& id = c.ids;
    uint32_t nums[kPerKind] = {};
    WdPciSlot slots[kPerKind] = {};
    uint32_t n = 0;
    // A negative USB count is raised to 0 before the conversion to unsigned; otherwise the clamp
    // below would turn it into 32 cards.
    if (c.usb)
      n = static_cast<uint32_t>(std::max(0, USB_Count_180_Cards(id.vendor, id.device, nullptr)));
    else if (c.bridge == ZpnBridge::kQl180)
      n = P9050_Count_180_NZW_Cards(id.vendor, id.device, id.subsystem, nums, slots, 0, kPerKind);
    else
      n = P9050_CountQVCards(id.vendor, id.device, id.subsystem, nums, slots, kPerKind);
    n = std::min<uint32_t>(n, kPerKind);
    for (uint32_t i = 0; i < n; ++i) {
      Entry& e = work[k * kPerKind + i];
      e.card = static_cast<int32_t>(nums[i]);
      e.slot = slots[i];
      e.type = c.type;
    }
    total += static_cast<int>(n);
  }
  if (total == 0) return 0;

  // First pass: serial numbers, versions and in-use states.
  std::vector<int16_t> buses;
  int free_count = 0, handled = 0;
  for (Entry& e : work) {
    if (e.card < 0) continue;
    const int16_t bus = static_cast<int16_t>(e.slot.bus);
    if (std::find(buses.begin(), buses.end(), bus) == buses.end()) buses.push_back(bus);
    // The serial number is read through a module slot lent for the moment: the type goes in before
    // the call, is read back afterwards in case the call changed it, and the slot is emptied
    // again. The modulo keeps the index valid when there are more cards than slots.
    const int m = handled % kZpnMaxModules;
    z.zpn_mod[m] = empty_info();
    z.zpn_mod[m].module_type = e.type;
    e.in_use = -1;
    const int16_t r =
        get_zpn_serial_number(m, e.card, e.serial, &e.fpga, &e.in_use, &e.hver, &e.add_on);
    // A failed read leaves an empty text, which sorts ahead of all non-empty serials. The
    // terminator at byte 15 is what the strcmp of the placing pass relies on.
    if (r < 0)
      e.serial[0] = '\0';
    else
      e.serial[15] = '\0';
    if (e.in_use == 0) ++free_count;
    e.type = z.zpn_mod[m].module_type;
    z.zpn_mod[m] = empty_info();
    ++handled;
  }
  std::sort(buses.begin(), buses.end());

  // Placing pass: bus by bus, smallest serial text first.
  int k = 0, passed = 0;
  // k is the next module slot to fill and passed counts the cards skipped for scan_first_card;
  // both run on across the buses.
  for (int16_t bus : buses) {
    if (k >= total || passed >= total || k >= kZpnMaxModules) break;
    while (k < total && k < kZpnMaxModules) {
      Entry* best = nullptr;
      for (Entry& e : work) {
        if (e.card < 0 || e.taken || static_cast<int16_t>(e.slot.bus) != bus) continue;
        const bool held = e.in_use != 0;
        // A card whose state is anything but 0, the unknown -1 included, is held back while free
        // cards remain. Placing a free card lowers free_count, so once it reaches 0 the held cards
        // become eligible again.
        if (held && z.scan_first_card < 0 && z.force_use_count != 0 && total > 4 && free_count > 0)
          continue;
        // The order is that of text, not of numbers: "10" comes before "9". The strict comparison
        // lets the earlier entry win between equal serials.
        if (!best || std::strcmp(e.serial, best->serial) < 0) best = &e;
      }
      if (!best) break;
      best->taken = true;
      // With scan_first_card at 2 the first two cards in bus and serial order are used up without
      // a slot, and the third goes into slot 0.
      if (z.scan_first_card >= 0 && passed < z.scan_first_card) {
        ++passed;
        if (passed >= total) break;
        continue;
      }
      z.cardNum[k] = best->card;
      z.zpn_mod[k].module_type = best->type;
      z.zpn_mod[k].bus_number = static_cast<int16_t>(best->slot.bus);
      z.zpn_mod[k].slot_number = static_cast<int16_t>(best->slot.slot);
      z.zpn_mod[k].in_use = best->in_use;
      std::memcpy(z.zpn_serial_no[k].data(), best->serial, kZpnSerialSize);
      z.FPGA_ver[k] = best->fpga;
      z.mod_hver[k] = best->hver;
      z.add_on_hver[k] = best->add_on;
      if (best->in_use == 0) --free_count;
      ++k;
    }
  }
  // This is the number of cards found, which can be larger than the number of slots filled above.
  z.found_mod_count = static_cast<int16_t>(total);
  z.pci_bus_count = static_cast<int16_t>(std::min<size_t>(buses.size(), kZpnMaxModules));
  for (int i = 0; i < z.pci_bus_count; ++i) z.pci_bus_list[i] = buses[i];
  z.orig_zpn_mod = z.zpn_mod;
  z.orig_hard_zpn_mod = z.zpn_mod;
  z.orig_mod_hver = z.mod_hver;
  z.orig_add_on_hver = z.add_on_hver;
  z.scan_done = true;

  int listed = 0, free_match = 0;
  for (int m = 0; m < kZpnMaxModules; ++m) {
    const int t = z.zpn_mod[m].module_type;
    if (types) types[m] = t;
    if (t < 0) continue;
    // A direct match needs both the type and the hardware version, whereas a paired model counts
    // whatever its version is.
    if ((t == type && z.mod_hver[m] == hver) || pair_match(t, type)) {
      ++listed;
      if (z.zpn_mod[m].in_use == 0) ++free_match;
    }
  }
  if (count) *count = listed;
  return free_match;
}

// The card numbers handed out are positions in the driver's scan result for this vendor and
// device, the same index that P9050_Open takes. WinDriver must already be open in qv_hWD.
uint32_t P9050_Count_180_NZW_Cards(uint32_t vendor, uint32_t device, uint32_t subsystem,
                                   uint32_t* card_num, WdPciSlot* slots, int kind,
                                   uint32_t capacity) {
  P9050_ErrorString[0] = '\0';
  if (qv_hWD == -1) {
    std::snprintf(P9050_ErrorString, sizeof P9050_ErrorString, "Cannot open WinDriver device\n");
    return 0;
  }
  // Only the ids of a card that is told apart by its address spaces.
  const auto& kinds = zpn_scanned_models();
  if (std::none_of(kinds.begin(), kinds.end(), [&](const ZpnModelCaps* c) {
        return c->bridge == ZpnBridge::kQl180 && c->ids.vendor == vendor &&
               c->ids.device == device && c->ids.subsystem == subsystem;
      }))
    return 0;
  WdPciScan scan{};
  scan.search_vendor = vendor;
  scan.search_device = device;
  kernel_driver_ioctl(kWdReqPciScan, qv_hWD, &scan, sizeof scan, 0);
  // The count comes from the driver, so it is limited to the length of the slots array before it
  // bounds the loop.
  const uint32_t found = std::min<uint32_t>(scan.cards_found, kWdPciCards);
  if (found == 0) {
    std::snprintf(P9050_ErrorString, sizeof P9050_ErrorString, "no QL5232/QL5130 cards found\n");
    return 0;
  }
  uint32_t count = 0;
  for (uint32_t i = 0; i < found; ++i) {
    uint32_t value = 0;
    if (!read_pci_subsystem_id(scan.slots[i], &value) || value != subsystem) continue;
    WDC_DEVICE_HANDLE dev = nullptr;
    // Stays -1 when the card cannot be opened or fits neither layout, so it matches neither kind.
    // Three spaces with a second one of 0x800000 bytes give 0; a second one of exactly 0x400000
    // gives 1.
    int card_kind = -1;
    if (P9050_Open(&dev, vendor, device, i, 0) && dev) {
      if (dev->num_spaces == 3 && dev->spaces[1].size > 0x400000)
        card_kind = 0;
      else if (dev->num_spaces > 1 && dev->spaces[1].size == 0x400000)
        card_kind = 1;
      // Opened only to look at its address spaces.
      PLX_DeviceClose(dev);
    }
    if (card_kind != kind) continue;
    // Capacity limits only calls that pass an array; with both pointers null the function just
    // counts.
    if ((card_num || slots) && count >= capacity) break;
    if (card_num) card_num[count] = i;
    if (slots) slots[count] = scan.slots[i];
    ++count;
  }
  return count;
}

// Also returns 0 for a bad index, a module without private data, or registers that are not mapped,
// so 0 alone does not prove that the module is free.
int get_zpn_in_use_bit(int m) {
  auto& z = g_zpn;
  if (m < 0 || m >= kZpnMaxModules) return 0;
  _CountingPrivData* p = z.zpn_priv[m].get();
  if (!p) return 0;
  const ZpnModelCaps& caps = zpn_module_caps(m);
  if (caps.two_tdc) {
    if (!p->mem_window && !p->win_dev) return 0;
    return (INPDW_XREG(m, 0, kXControl) & kXInUseBit) ? 1 : 0;
  }
  if (caps.regs_in_memory) return (INPW(m, kInUse) & kInUseBit) ? 1 : 0;
  if (z.zpn_mod[m].base_adr == 0) return 0;
  // The same register is reached through the mapped window when there is one, else through the I/O
  // base address.
  const uint16_t v = p->io_window_mapped ? INPW(m, kInUse) : INPW1(p->io_base + kInUse);
  return (v & kInUseBit) ? 1 : 0;
}

}  // namespace qv
