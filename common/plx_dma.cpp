/*
 * Opens PCI bridge devices, reads and writes their registers and moves blocks over the card's
 * local bus by DMA. An open goes from a card number through a bus scan to a slot, then fills a
 * device context with the register offsets of the 9050 or 9054. The block functions add a
 * local-space base, or hand the call to a hook set in the device, and otherwise reach OneTransfer,
 * which opens, starts, awaits and closes one DMA. P9054_Open and OneTransfer copy the kit's last
 * error text to P9054_ErrorString, which all devices share.
 */
#include "common/plx_dma.h"

#include <cstdio>
#include <new>

#include "platform/rt/rt_time.h"

namespace qv {

WDC_DEVICE_HANDLE hndl54 = nullptr;
char P9054_ErrorString[kP9054ErrorStringSize] = "";
int SleepDMApossible = 0;

namespace {

// Number of quick status reads between two looks at the abort bits and the clock.
constexpr uint32_t kPollsPerCheck = 50000;
constexpr double kDmaTimeout = 1.0;

// Takes a private copy, so a later kit error does not change the text; snprintf cuts it at 255
// characters and always terminates it.
void KeepLastError() {
  std::snprintf(P9054_ErrorString, sizeof P9054_ErrorString, "%s", PLX_GetLastErr());
}

// The local-space base of bridge register reg, without its enable bit.
uint32_t LocalBase(WDC_DEVICE_HANDLE dev, uint32_t reg) { return P9050_ReadReg(dev, reg) & ~1u; }

// One transfer with the local address used as it is.
int OneTransfer(WDC_DEVICE_HANDLE dev, uint32_t local_addr, void* buffer, uint32_t bytes, int read,
                uint32_t mode, uint32_t channel) {
  if (bytes == 0) return 1;
  PLX_DMA_HANDLE dma = nullptr;
  uint32_t st = PLX_DMAOpen(dev, local_addr, buffer, read ? kDmaFromDevice : kDmaToDevice, bytes,
                            mode, channel, &dma);
  // A null handle counts as a failure even with a success status, because the start and the wait
  // below need it.
  if (st != kWdSuccess || !dma) {
    KeepLastError();
    return 0;
  }
  PLX_DMAStart(dev, dma);
  // The result is held in ok so that the DMA is closed after a failed wait as well as after a good
  // one.
  int ok = PLX_DMAPollCompletion(dev, dma, DmaExpectedMs(bytes, mode));
  PLX_DMAClose(dev, dma);
  if (!ok) KeepLastError();
  return ok;
}

}  // namespace

// ---- Opening ----------------------------------------------------------------------------------

uint32_t PLX_DeviceOpen(WDC_DEVICE_HANDLE* dev, uint32_t vendor_id, uint32_t device_id,
                        uint32_t card_no, bool master) {
  if (!dev) return kWdInvalidParameter;
  *dev = nullptr;
  WdcPciScanResult scan;
  uint32_t st = WDC_PciScanDevices(vendor_id, device_id, &scan);
  if (st != kWdSuccess) {
    PLX_SetLastErr("PLX_DeviceOpen: Failed scanning the PCI bus.\nError: 0x%lx - %s\n",
                   static_cast<unsigned long>(st), Stat2Str(st));
    return st;
  }
  // card_no counts from 0: with two matching cards 0 and 1 pass and 2 ends here. The check also
  // guards the index into slots below.
  if (card_no >= scan.count) {
    PLX_SetLastErr(
        "PLX_DeviceOpen: No matching PLX device was found for search criteria (Vendor ID 0x%lX, "
        "Device ID 0x%lX, "
        "Card Nmuber %ld)\n",
        static_cast<unsigned long>(vendor_id), static_cast<unsigned long>(device_id),
        static_cast<long>(card_no));
    return kWdDeviceNotFound;
  }
  return PLX_DeviceOpenBySlot(dev, scan.slots[card_no], master);
}

uint32_t PLX_DeviceOpenBySlot(WDC_DEVICE_HANDLE* dev, const WdPciSlot& slot, bool master) {
  if (!dev) return kWdInvalidParameter;
  *dev = nullptr;
  WdPciCardInfo info;
  info.slot = slot;
  uint32_t st = WDC_PciGetDeviceInfo(&info);
  if (st != kWdSuccess) {
    PLX_SetLastErr(
        "PLX_DeviceOpenBySlot: Failed retrieving the device's resources information.\nError 0x%lx "
        "- %s\n",
        static_cast<unsigned long>(st), Stat2Str(st));
    return st;
  }
  // The nothrow form turns a memory shortage into a status code, and the braces zero the fields
  // that are not set below.
  auto* ctx = new (std::nothrow) PlxDevContext{};
  if (!ctx) {
    PLX_SetLastErr("PLX_DeviceOpenBySlot: Failed allocating memory for PLX device context\n");
    return kWdInsufficientResources;
  }
  st = WDC_PciDeviceOpen(dev, &info, ctx);
  if (st != kWdSuccess) {
    PLX_SetLastErr("Failed opening a WDC device handle. Error 0x%lx - %s\n",
                   static_cast<unsigned long>(st), Stat2Str(st));
    // After a failed open the context still belongs to this function, which must free it.
    delete ctx;
    *dev = nullptr;
    return st;
  }
  bool any_active = false;
  // The address spaces are known only once the device is open, so this check comes late and a
  // failure has to close the device again. One active space is enough.
  for (uint32_t i = 0; i < (*dev)->num_spaces; ++i)
    if (P9050_IsAddrSpaceActive(*dev, i)) any_active = true;
  if (!any_active) {
    PLX_SetLastErr(
        "PLX_DeviceOpenBySlot: Device does not have any active memory or I/O address spaces\n");
    PLX_DeviceClose(*dev);
    *dev = nullptr;
    return kWdNoResourcesOnDevice;
  }
  // Device initialisation.
  ctx->master = master;
  if (master) {
    // The offsets are chosen once here, so code that holds the context can reach these registers
    // without asking which bridge it has.
    ctx->intcsr = plx::k9054Intcsr;
    ctx->cntrl = plx::k9054Cntrl;
    ctx->prot_area = plx::k9054ProtArea;
    ctx->las0ba = plx::k9054Las0Ba;
    uint32_t v = 0;
    WDC_ReadAddr32(*dev, 0, ctx->intcsr, &v);
    // Read, mask and write back: bit 0x1000 is cleared and the other bits keep the values just
    // read.
    WDC_WriteAddr32(*dev, 0, ctx->intcsr, v & ~0x1000u);
  } else {
    ctx->intcsr = plx::k9050Intcsr;
    ctx->cntrl = plx::k9050Cntrl;
    ctx->prot_area = plx::k9050ProtArea;
    ctx->las0ba = plx::k9050Las0Ba;
  }
  return kWdSuccess;
}

int P9050_Open(WDC_DEVICE_HANDLE* dev, uint32_t vendor_id, uint32_t device_id, uint32_t card_no,
               uint32_t) {
  return PLX_DeviceOpen(dev, vendor_id, device_id, card_no, false) == kWdSuccess ? 1 : 0;
}

int P9050_Open_diag(WDC_DEVICE_HANDLE* dev, uint32_t vendor_id, uint32_t device_id,
                    uint32_t card_no, uint32_t options) {
  return P9050_Open(dev, vendor_id, device_id, card_no, options);
}

int P9054_Open(WDC_DEVICE_HANDLE* dev, uint32_t vendor_id, uint32_t device_id, uint32_t card_no,
               uint32_t) {
  if (PLX_DeviceOpen(dev, vendor_id, device_id, card_no, true) == kWdSuccess) return 1;
  KeepLastError();
  return 0;
}

// ---- Register access
// -----------------------------------------------------------------------------

int P9050_IsAddrSpaceActive(WDC_DEVICE_HANDLE dev, uint32_t space) {
  // The index must lie below both the device's own count and the kit's fixed limit before it is
  // used on the table.
  if (!dev || space >= dev->num_spaces || space >= kWdcMaxSpaces) return 0;
  const WdcAddrDesc& d = dev->spaces[space];
  return (d.user_addr || d.kernel_addr) ? 1 : 0;
}

uint32_t P9050_ReadPCIReg(WDC_DEVICE_HANDLE dev, uint32_t offset) {
  // Starting at 0 gives a defined result when the read stores nothing; the status is dropped, so
  // the caller sees just the value.
  uint32_t v = 0;
  WDC_PciReadCfg32(dev, offset, &v);
  return v;
}

void P9050_WritePCIReg(WDC_DEVICE_HANDLE dev, uint32_t offset, uint32_t value) {
  WDC_PciWriteCfg32(dev, offset, value);
}

uint32_t P9050_ReadReg(WDC_DEVICE_HANDLE dev, uint32_t offset) {
  uint32_t v = 0;
  WDC_ReadAddr32(dev, 0, offset, &v);
  return v;
}

// ---- DMA ---------------------------------------------------------------------------------------

int P9054_DMAReadBlock(WDC_DEVICE_HANDLE dev, uint32_t local_addr, void* buffer, uint32_t bytes) {
  if (bytes == 0) return 1;
  // The hook replaces the whole transfer and receives the address before the base is added, so it
  // must do its own mapping and return 1 or 0.
  if (dev && dev->dma_hook.read_block)
    return dev->dma_hook.read_block(dev, local_addr, buffer, bytes, dev->dma_hook.ctx);
  // With a base register of 0x20000001 the base is 0x20000000, and local_addr 0x100 becomes
  // 0x20000100. The transfer is a read in mode 2 on channel 0.
  return OneTransfer(dev, local_addr + LocalBase(dev, plx::k9054Las1Ba), buffer, bytes, 1, 2, 0);
}

int P9054_DMARdWrBlock(WDC_DEVICE_HANDLE dev, uint32_t base_sel, uint32_t local_addr, void* buffer,
                       uint32_t bytes, int read, uint32_t mode, uint32_t channel) {
  if (bytes == 0) return 1;
  if (dev && dev->dma_hook.rdwr_block)
    return dev->dma_hook.rdwr_block(dev, base_sel, local_addr, buffer, bytes, read, mode, channel,
                                    dev->dma_hook.ctx);
  // Any non-zero base_sel picks local space 1, not just the value 1.
  const uint32_t base = LocalBase(dev, base_sel ? plx::k9054Las1Ba : plx::k9054Las0Ba);
  return OneTransfer(dev, local_addr + base, buffer, bytes, read, mode, channel);
}

int P9054_DMAReadWriteBlock(WDC_DEVICE_HANDLE dev, uint32_t local_addr, void* buffer,
                            uint32_t bytes, int read, uint32_t mode, uint32_t channel) {
  // Neither a base nor a hook is applied here: the caller passes the final local address.
  return OneTransfer(dev, local_addr, buffer, bytes, read, mode, channel);
}

int P9054_DMAReadLargeBlock(WDC_DEVICE_HANDLE dev, uint32_t local_addr, void* buffer,
                            uint64_t bytes) {
  auto* p = static_cast<uint8_t*>(buffer);
  // Also handles 0 bytes, and the narrowing cast loses nothing because the size is at most
  // 0x700000.
  if (bytes <= kDmaChunkBytes)
    return P9054_DMAReadBlock(dev, local_addr, p, static_cast<uint32_t>(bytes));
  // For 0x1000000 bytes the pieces are 0x700000, 0x700000 and 0x200000, at local offsets 0,
  // 0x700000 and 0xE00000.
  while (bytes > 0) {
    const uint32_t n = static_cast<uint32_t>(bytes < kDmaChunkBytes ? bytes : kDmaChunkBytes);
    if (!P9054_DMAReadBlock(dev, local_addr, p, n)) return 0;
    p += n;
    local_addr += n;
    bytes -= n;
  }
  return 1;
}

int P9054_DMAReadWriteLargeBlock(WDC_DEVICE_HANDLE dev, uint32_t base_sel, uint32_t local_addr,
                                 void* buffer, uint64_t bytes, int read, uint32_t mode,
                                 uint32_t channel) {
  auto* p = static_cast<uint8_t*>(buffer);
  if (bytes <= kDmaChunkBytes)
    return P9054_DMARdWrBlock(dev, base_sel, local_addr, p, static_cast<uint32_t>(bytes), read,
                              mode, channel);
  while (bytes > 0) {
    const uint32_t n = static_cast<uint32_t>(bytes < kDmaChunkBytes ? bytes : kDmaChunkBytes);
    // Stops at the first failed piece. Earlier pieces have already been transferred and are not
    // undone.
    if (!P9054_DMARdWrBlock(dev, base_sel, local_addr, p, n, read, mode, channel)) return 0;
    p += n;
    local_addr += n;
    bytes -= n;
  }
  return 1;
}

// Waits for the done bit in the channel's status byte. Once the handle is known to be valid, each
// way out calls PLX_DMASyncIo before returning, on failure too; a new exit must do the same.
int PLX_DMAPollCompletion(WDC_DEVICE_HANDLE dev, PLX_DMA_HANDLE dma, uint32_t expected_ms) {
  if (!dma) {
    PLX_SetLastErr("PLX_DMAPollCompletion: NULL DMA handle\n");
    return 0;
  }
  const uint32_t mask = dma->int_mask;
  // Sleeping first spares the processor the busy polling: 0x700000 bytes in mode 2 give 7340032 /
  // 70000 = 104 ms. Transfers expected to take less than 1 ms are polled at once.
  if (SleepDMApossible && expected_ms >= 1) Delay(expected_ms / 1000.0);
  uint32_t polls = 0;
  bool clock_started = false;
  double start = 0.0;
  for (;;) {
    uint8_t csr = 0;
    if (WDC_ReadAddr8(dev, 0, dma->csr_offset, &csr) != kWdSuccess) {
      PLX_SetLastErr("PLX_DMAPollCompletion: the DMA status cannot be read\n");
      PLX_DMASyncIo(dma);
      return 0;
    }
    if (csr & plx::kDmaCsrDone) break;
    if (++polls < kPollsPerCheck) continue;
    polls = 0;
    uint32_t intcsr = 0;
    uint16_t pci_status = 0;
    WDC_ReadAddr32(dev, 0, plx::k9054Intcsr, &intcsr);
    WDC_PciReadCfg16(dev, 6, &pci_status);
    // An abort is reported only when the channel's interrupt bits are not all set and the PCI
    // status shows an abort flag; either sign alone lets the wait go on.
    if ((intcsr & mask) != mask && (pci_status & plx::kPciStatusAborts)) {
      // Error bits of the PCI status register are cleared by writing 1 to them, so writing back
      // just the abort bits found leaves the others alone. The second read shows in the message
      // whether they went away.
      WDC_PciWriteCfg16(dev, 6, static_cast<uint16_t>(pci_status & plx::kPciStatusAborts));
      uint16_t second = 0;
      WDC_PciReadCfg16(dev, 6, &second);
      PLX_SetLastErr(
          "Transfer aborted !! - PCI reg. 6 = 0x%04x, 2nd read PCI reg. 6 = 0x%04x, PLX reg. 0x68 "
          "= 0x%08x\n",
          pci_status, second, intcsr);
      PLX_DMASyncIo(dma);
      return 0;
    }
    // The clock starts at the first check, after 50000 polls, so short transfers never call Timer
    // and the one second does not include those polls or the sleep.
    if (!clock_started) {
      start = Timer();
      clock_started = true;
    } else if (Timer() - start > kDmaTimeout) {
      PLX_SetLastErr(
          "Timeout ( 1.0 sec ) in DMA Transfer !! - PCI reg. 6 = 0x%04x, PLX reg. 0x68 = 0x%08x\n",
          pci_status, intcsr);
      PLX_DMASyncIo(dma);
      return 0;
    }
  }
  PLX_DMASyncIo(dma);
  return 1;
}

}  // namespace qv
