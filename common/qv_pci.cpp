/*
 * Gives PCI drivers their access to the kit's kernel device. Every request ends in
 * kernel_driver_ioctl, which records its status in g_last_status. Card scans, configuration reads
 * and port transfers go through the shared handle qv_hWD, so RegisterWinDriver or
 * kernel_handle_acquire has to run before them. A scan fills a WdPciScan record, which the
 * counting functions then filter by ids or subsystem id, leaving a text in P9050_ErrorString when
 * they find no cards.
 */
#include "common/qv_pci.h"

#include <cstdio>
#include <cstring>

#include "platform/kit/kit_backend.h"

namespace qv {

int qv_hWD = -1;
char P9050_ErrorString[kP9050ErrorStringSize] = "";

namespace {

// Overwritten by each request, version checks and scans included, so read it directly after the
// transfer it is meant to judge.
uint32_t g_last_status = kWdSuccess;
// Counts only references taken by kernel_handle_acquire; the library initialisation done in
// RegisterWinDriver adds none.
int g_handle_users = 0;
uint64_t g_handle_generation = 0;

void SetScanError(const char* text) {
  std::snprintf(P9050_ErrorString, sizeof P9050_ErrorString, "%s", text);
}

// Forgets references taken before the kit's state was reset (a new backend).
void SyncGeneration() {
  // A changed generation means the counted references belong to a kit state that is gone. Keeping
  // them would let a later release uninitialise a library that this count no longer describes.
  const uint64_t gen = kit::KitStateGeneration();
  if (gen != g_handle_generation) {
    g_handle_generation = gen;
    g_handle_users = 0;
    if (WDC_GetWDHandle() == -1) qv_hWD = -1;
  }
}

// The same record carries data both ways: a write sends t.data, a read gets its value back in it.
// Reads pass 0, so a request that leaves the record alone yields 0.
uint32_t PortTransfer(uint64_t addr, uint32_t command, uint64_t data, uint64_t* out) {
  WdTransfer t{};
  t.port = addr;
  t.command = command;
  t.data = data;
  uint32_t st = kernel_driver_ioctl(kWdReqTransfer, qv_hWD, &t, sizeof t, 0);
  if (out) *out = t.data;
  return st;
}

}  // namespace

uint32_t kernel_driver_ioctl(uint32_t code, int handle, void* record, uint32_t size,
                             int open_per_call) {
  uint32_t status = kWdRequestFailed;  // preset: stays when the request is not carried out
  int h = handle;
  if (open_per_call) {
    h = KernelDeviceOpen();
    // Opening fails before any request is sent, so it gets its own code, distinct from the preset
    // that marks a request not carried out.
    if (h == -1) {
      g_last_status = 0xFFFFFFFFu;
      return 0xFFFFFFFFu;
    }
  }
  KernelDeviceIoctl(h, code, record, size, &status);
  // Only the handle opened above is closed; one passed in by the caller stays open for its other
  // users.
  if (open_per_call) KernelDeviceClose(h);
  g_last_status = status;
  return status;
}

uint32_t P9050_LastKitStatus() { return g_last_status; }

void RegisterWinDriver() {
  SyncGeneration();
  // Repeated calls initialise the library once, as long as the kit keeps its handle.
  if (WDC_GetWDHandle() == -1) PLX_LibInit();
  qv_hWD = WDC_GetWDHandle();
}

int GetWinDriverVersion() {
  WdVersion v{};
  // The -1 is a placeholder: with open_per_call set the handle is replaced, so this works before
  // any handle is registered.
  uint32_t st = kernel_driver_ioctl(kWdReqVersion, -1, &v, sizeof v, 1);
  if (st == 0xFFFFFFFFu) return -1;
  return static_cast<int>(v.version);
}

namespace {

// Version check and scan through qv_hWD; false with the text set.
bool ScanCards(uint32_t vendor, uint32_t device, WdPciScan* scan, bool check_version) {
  if (check_version) {
    WdVersion v{};
    // The status needs no test: if the request is refused, the zeroed version stays 0 and fails
    // the comparison below. 1230 passes, 1229 does not.
    kernel_driver_ioctl(kWdReqVersion, qv_hWD, &v, sizeof v, 0);
    if (v.version < kQvKitVersion) {
      SetScanError("error - Incorrect WinDriver version\n");
      return false;
    }
  }
  // Clearing the record makes a scan that was not carried out look like one with zero cards, which
  // is what both callers test for.
  std::memset(scan, 0, sizeof *scan);
  scan->search_vendor = vendor;
  scan->search_device = device;
  kernel_driver_ioctl(kWdReqPciScan, qv_hWD, scan, sizeof *scan, 0);
  // The record holds kWdPciCards cards, whatever count the kernel reports.
  if (scan->cards_found > kWdPciCards) scan->cards_found = kWdPciCards;
  return true;
}

}  // namespace

uint32_t P9050_CountCards(uint32_t dwVendorID, uint32_t dwDeviceID) {
  P9050_ErrorString[0] = '\0';
  if (qv_hWD == -1) {
    SetScanError("Cannot open WinDriver device\n");
    return 0;
  }
  WdPciScan scan;
  if (!ScanCards(dwVendorID, dwDeviceID, &scan, true)) return 0;
  if (scan.cards_found == 0) {
    SetScanError("no cards found\n");
    return 0;
  }
  // With both ids zero the result is a yes or no, not a count: 1 if a scanned card itself reports
  // 0/0, even when several do.
  if (dwVendorID == 0 && dwDeviceID == 0) {
    for (uint32_t i = 0; i < scan.cards_found; ++i)
      if (scan.ids[i].vendor == 0 && scan.ids[i].device == 0) return 1;
    return 0;
  }
  return scan.cards_found;
}

bool read_pci_subsystem_id(const WdPciSlot& slot, uint32_t* id) {
  uint32_t value = 0;
  WdPciConfig cfg{};
  cfg.slot = slot;
  // The record holds the address of value as an integer, so value must stay alive until the
  // request returns.
  cfg.buffer = reinterpret_cast<uintptr_t>(&value);
  cfg.offset = kPciSubsystemIdOffset;
  cfg.bytes = 4;
  cfg.is_read = 1;
  if (kernel_driver_ioctl(kWdReqPciConfig, qv_hWD, &cfg, sizeof cfg, 0) != kWdSuccess) return false;
  *id = value;
  return true;
}

uint32_t P9050_CountQVCards(uint32_t VendorID, uint32_t DeviceID, uint32_t subDevVenID,
                            uint32_t* CardNum, WdPciSlot* cardSlot, uint32_t capacity) {
  P9050_ErrorString[0] = '\0';
  if (qv_hWD == -1) {
    SetScanError("Cannot open WinDriver device\n");
    return 0;
  }
  WdPciScan scan;
  // The result can be ignored because ScanCards returns false only from the version check, which
  // is switched off here.
  ScanCards(VendorID, DeviceID, &scan, false);
  if (scan.cards_found == 0) {
    if (VendorID == 0x11E3) {
      SetScanError("no QL5232/QL5130 cards found\n");
    } else {
      // The device id is printed in hexadecimal: 0x9050 gives "no PLX9050 cards found".
      std::snprintf(P9050_ErrorString, sizeof P9050_ErrorString, "no PLX%x cards found\n",
                    DeviceID);
    }
    return 0;
  }
  if (subDevVenID == 0xFFFFFFFFu) return scan.cards_found;
  const bool outputs = CardNum || cardSlot;
  uint32_t count = 0;
  for (uint32_t i = 0; i < scan.cards_found; ++i) {
    if (outputs && count >= capacity) break;  // never past the caller's arrays
    uint32_t value = 0;
    // A card whose subsystem id cannot be read is passed over and the search goes on. CardNum gets
    // the position in the scan, not among the matches: if cards 1 and 2 of three match, it holds
    // 1, 2 and the count is 2.
    if (!read_pci_subsystem_id(scan.slots[i], &value) || value != subDevVenID) continue;
    if (CardNum) CardNum[count] = i;
    if (cardSlot) cardSlot[count] = scan.slots[i];
    ++count;
  }
  return count;
}

// The result is signed: a port value of 0xFF comes back as -1 and 0x80 as -128. Callers that want
// 0 to 255 must convert it to uint8_t.
int8_t P9050_ReadQVByte(uint64_t Addr) {
  uint64_t v = 0;
  PortTransfer(Addr, kWdRPByte, 0, &v);
  return static_cast<int8_t>(static_cast<uint8_t>(v));
}

int16_t P9050_ReadQVWord(uint64_t Addr) {
  uint64_t v = 0;
  PortTransfer(Addr, kWdRPWord, 0, &v);
  return static_cast<int16_t>(static_cast<uint16_t>(v));
}

uint32_t P9050_ReadQVDword(uint64_t Addr) {
  uint64_t v = 0;
  PortTransfer(Addr, kWdRPDword, 0, &v);
  return static_cast<uint32_t>(v);
}

// Nothing is returned, so a failed write shows only in P9050_LastKitStatus.
void P9050_WriteQVByte(uint64_t Addr, uint8_t data) {
  PortTransfer(Addr, kWdWPByte, data, nullptr);
}
void P9050_WriteQVWord(uint64_t Addr, uint16_t data) {
  PortTransfer(Addr, kWdWPWord, data, nullptr);
}
void P9050_WriteQVDword(uint64_t Addr, uint32_t data) {
  PortTransfer(Addr, kWdWPDword, data, nullptr);
}

int kernel_handle_acquire() {
  SyncGeneration();
  // Runs for each acquire, not just the first, so that every counted reference has one PLX_LibInit
  // for kernel_handle_release to balance with PLX_LibUninit. A failed call is not counted.
  if (PLX_LibInit() != kWdSuccess) {
    qv_hWD = WDC_GetWDHandle();
    return qv_hWD;
  }
  ++g_handle_users;
  qv_hWD = WDC_GetWDHandle();
  return qv_hWD;
}

void kernel_handle_release() {
  SyncGeneration();
  // Without this test a surplus release would uninitialise the library without a matching acquire.
  if (g_handle_users == 0) return;
  --g_handle_users;
  PLX_LibUninit();
  // The kit decides when the handle is gone; until then qv_hWD stays valid for the remaining
  // drivers.
  if (WDC_GetWDHandle() == -1) qv_hWD = -1;
}

int kernel_handle_users() {
  SyncGeneration();
  return g_handle_users;
}

}  // namespace qv
