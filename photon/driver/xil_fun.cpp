/*
 * Moves blocks from a device's data window into the caller's memory with the engine on the card,
 * and writes blocks by plain copies. A block read copies a misaligned head and a tail of under
 * four bytes through the mapped window, then repeats open, start, poll and close until the middle
 * part has arrived. One pass may cover only some of the pages, so the count reported by the open
 * drives the loop. Each open allocates a context that owns the locked buffer until the close. The
 * installed hooks lead into the same block functions.
 */
#include "photon/driver/xil_fun.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "common/plx_dma.h"
#include "platform/kit/kit.h"
#include "platform/rt/rt_time.h"

namespace qv {

namespace {

constexpr uint32_t kRegSpace = 2;   // engine registers
constexpr uint32_t kDataSpace = 1;  // data window
// Bits 11 to 14 of the PCI status register, the abort and system error flags; writing a one clears
// such a flag.
constexpr uint16_t kPciStatusAborts = 0x7800;

bool reg_window(WDC_DEVICE_HANDLE dev) {
  return dev && dev->num_spaces > kRegSpace && dev->spaces[kRegSpace].user_addr;
}

// The access status is dropped: with the register window unmapped the result is 0, which the
// completion test takes as not done.
uint32_t rd32(WDC_DEVICE_HANDLE dev, uint32_t offset) {
  uint32_t v = 0;
  XIL_ReadReg32(dev, offset, &v);
  return v;
}
uint16_t rd16(WDC_DEVICE_HANDLE dev, uint32_t offset) {
  uint16_t v = 0;
  XIL_ReadReg16(dev, offset, &v);
  return v;
}

// The data window of the card and its size; null when not mapped.
uint8_t* data_window(WDC_DEVICE_HANDLE dev, uint64_t* size) {
  // On a null return *size is left as it was, so callers set it to 0 beforehand.
  if (!dev || dev->num_spaces <= kDataSpace || !dev->spaces[kDataSpace].user_addr) return nullptr;
  *size = dev->spaces[kDataSpace].size;
  return dev->spaces[kDataSpace].user_addr;
}

// Programmed copy of bytes from the window by 16-bit (or 32-bit) reads.
void copy_in(uint8_t* dst, const uint8_t* src, uint32_t bytes, unsigned word) {
  // Serves both directions, since the block write passes the window as dst. The fixed-size memcpy
  // calls allow buffer addresses that are not aligned to the word.
  while (bytes >= word) {
    if (word == 2) {
      uint16_t w;
      std::memcpy(&w, src, 2);
      std::memcpy(dst, &w, 2);
    } else {
      uint32_t w;
      std::memcpy(&w, src, 4);
      std::memcpy(dst, &w, 4);
    }
    dst += word;
    src += word;
    bytes -= word;
  }
  if (bytes) {
    // A part word: read it whole, keep the bytes asked for.
    uint8_t w[4] = {};
    std::memcpy(w, src, bytes);
    std::memcpy(dst, w, bytes);
  }
}

// Closes the transfer when it goes out of scope.
struct CloseGuard {
  WDC_DEVICE_HANDLE dev;
  XilDmaContext* ctx;
  // Runs on every way out of a loop pass, early returns included, so the engine is halted and the
  // pages unlocked before the next open.
  ~CloseGuard() {
    if (ctx) XIL_DMAClose(dev, ctx);
  }
};

int hook_read(WdcDevice* dev, uint32_t local, void* buf, uint32_t bytes, void*) {
  // The read hook carries no width argument, so width code 2 is fixed here.
  return XIL_DMAReadBlock(dev, 2, local, buf, bytes);
}
int hook_rdwr(WdcDevice* dev, uint32_t base_sel, uint32_t local, void* buf, uint32_t bytes,
              int read, uint32_t mode, uint32_t channel, void*) {
  return XIL_DMARdWrBlock(dev, base_sel, local, buf, bytes, read, mode, channel);
}

}  // namespace

// Unlocks only what is still set. Code that has already unlocked a buffer must null its pointer
// before deleting the context, or it would be unlocked twice.
XilDmaContext::~XilDmaContext() {
  if (list) WDC_DMABufUnlock(list);
  if (dma) WDC_DMABufUnlock(dma);
}

int XIL_ReadReg16(WDC_DEVICE_HANDLE dev, uint32_t offset, uint16_t* value) {
  if (!value || !reg_window(dev)) return 1;
  // The offset is rounded down to an even address, and bits above 15 are dropped.
  WDC_ReadAddr16(dev, kRegSpace, offset & 0xFFFEu, value);
  return 0;
}
int XIL_ReadReg32(WDC_DEVICE_HANDLE dev, uint32_t offset, uint32_t* value) {
  if (!value || !reg_window(dev)) return 1;
  // Rounded down to a dword: offset 0x2006 reads the register at 0x2004.
  WDC_ReadAddr32(dev, kRegSpace, offset & ~3u, value);
  return 0;
}
int XIL_WriteReg16(WDC_DEVICE_HANDLE dev, uint32_t offset, uint16_t value) {
  if (!reg_window(dev)) return 1;
  WDC_WriteAddr16(dev, kRegSpace, offset & 0xFFFEu, value);
  return 0;
}
int XIL_WriteReg32(WDC_DEVICE_HANDLE dev, uint32_t offset, uint32_t value) {
  if (!reg_window(dev)) return 1;
  WDC_WriteAddr32(dev, kRegSpace, offset & ~3u, value);
  return 0;
}

uint32_t XIL_DMAOpen(WDC_DEVICE_HANDLE dev, uint32_t local_addr, void** buffer, uint32_t options,
                     uint32_t bytes, uint32_t channel, XilDmaContext** ctx, uint32_t* covered) {
  // Both outputs are cleared first, so a caller sees a null context and 0 bytes after any failure.
  if (ctx) *ctx = nullptr;
  if (covered) *covered = 0;
  if (!dev || !ctx) {
    PLX_SetLastErr("PLX_DMAOpen: Error - NULL device handle\n");
    return kWdNoResourcesOnDevice;
  }
  // With a kernel buffer the lock call gets the pointer's address and *buffer may be null on
  // entry; otherwise *buffer must already point to the caller's memory.
  if (!buffer || (!(options & kDmaKernelBuffer) && !*buffer)) {
    PLX_SetLastErr("PLX_DMAOpen: Error - NULL DMA buffer pointer\n");
    return kWdNoResourcesOnDevice;
  }
  if (!(options & kDmaFromDevice)) {
    PLX_SetLastErr("PLX_DMAOpen: Error - only transfers from the device are served\n");
    return kWdNoResourcesOnDevice;
  }
  auto* c = new (std::nothrow) XilDmaContext;
  if (!c) {
    PLX_SetLastErr("PLX_DMAOpen: Failed allocating memory for PLX DMA struct\n");
    return kWdInsufficientResources;
  }
  options += 0x80;
  const uint32_t st = (options & kDmaKernelBuffer)
                          ? WDC_DMAContigBufLock(dev, buffer, options, bytes, &c->dma)
                          : WDC_DMASGBufLock(dev, *buffer, options, bytes, &c->dma);
  if (st != kWdSuccess || !c->dma) {
    PLX_SetLastErr("PLX_DMAOpen: Failed locking a DMA buffer. Error 0x%lX - %s\n",
                   static_cast<unsigned long>(st), Stat2Str(st));
    // A failed lock leaves nothing to release, so the pointer is nulled before the destructor
    // looks at it. A success status without a buffer still counts as a failure.
    c->dma = nullptr;
    delete c;
    return st != kWdSuccess ? st : kWdRequestFailed;
  }
  const bool ch1 = channel == 1;
  // Channel 1 uses bits 1 and 17, channel 0 bits 0 and 16; the same value serves the channel reset
  // and the set-up.
  const uint32_t both = ch1 ? 0x20002 : 0x10001;
  // Pulses reset bits 2 and 4 low, high, low, each time from the one saved value. The mask 0xFFEA
  // clears bit 0 as well, so the engine is left stopped.
  const uint16_t ctl = rd16(dev, xil::kControl);
  XIL_WriteReg16(dev, xil::kControl, static_cast<uint16_t>(ctl & 0xFFEA));
  XIL_WriteReg16(dev, xil::kControl, static_cast<uint16_t>(ctl | 0x14));
  XIL_WriteReg16(dev, xil::kControl, static_cast<uint16_t>(ctl & 0xFFEA));
  XIL_WriteReg32(dev, xil::kChReset, both);
  XIL_WriteReg32(dev, xil::kChReset, 0);
  XIL_WriteReg32(dev, ch1 ? xil::kChCfg0 + 4 : xil::kChCfg0, 0x4000);
  XIL_WriteReg32(dev, xil::kChannel, both);

  const uint32_t desc = ch1 ? xil::kDesc1 : xil::kDesc0;
  const uint32_t capacity = rd32(dev, desc);
  // Pages beyond the engine's capacity are left out. With three pages of 0x1000 bytes and a
  // capacity of 2, total becomes 0x2000 and the caller must open again for the last 0x1000.
  const size_t n = std::min<size_t>(capacity, c->dma->pages.size());
  uint32_t total = 0;
  // Starts at one system page, so the maximum length register never gets less than 0xFFF.
  uint32_t largest = xil::kSystemPage;
  for (size_t i = 0; i < n; ++i) {
    const WdDmaPage& pg = c->dma->pages[i];
    total += pg.bytes;
    rd32(dev, xil::kPageLen);
    // For each page the length goes first, then the high address half, then the low half.
    XIL_WriteReg32(dev, xil::kPageLen, pg.bytes);
    rd32(dev, xil::kPageLen);
    largest = std::max(largest, pg.bytes);
    XIL_WriteReg32(dev, desc + 4, static_cast<uint32_t>(pg.bus_addr >> 32));
    XIL_WriteReg32(dev, desc, static_cast<uint32_t>(pg.bus_addr));
  }
  XIL_WriteReg32(dev, xil::kLocal, local_addr);
  XIL_WriteReg32(dev, xil::kTotal, total);
  XIL_WriteReg32(dev, xil::kMaxLen, largest - 1);
  *ctx = c;
  if (covered) *covered = total;
  return kWdSuccess;
}

// The buffer is synchronised before the engine is set running. The context must come from a
// successful open, which has already loaded the pages and lengths.
void XIL_DMAStart(WDC_DEVICE_HANDLE dev, WdDma* dma) {
  WDC_DMASyncCpu(dma);
  XIL_WriteReg16(dev, xil::kControl, static_cast<uint16_t>(rd16(dev, xil::kControl) | 1));
  XIL_WriteReg32(dev, xil::kRun, (rd32(dev, xil::kRun) & ~3u) | 1);
}

int XIL_DMAIsDone(WDC_DEVICE_HANDLE dev, uint32_t expected_bytes) {
  // All three must hold: enough bytes moved, both done bits set, and the descriptor capacity back
  // to at least 0x200.
  if (rd32(dev, xil::kTotal) < expected_bytes) return 0;
  if ((rd32(dev, xil::kControl) & xil::kDoneBits) != xil::kDoneBits) return 0;
  return rd32(dev, xil::kDesc0) >= xil::kDoneCapacity ? 1 : 0;
}

int XIL_DMAPollCompletion(WDC_DEVICE_HANDLE dev, WdDma* dma, uint32_t expected_bytes,
                          uint32_t expected_ms) {
  // Setting the system timer period has no counterpart here: the sleep is Delay.
  if (SleepDMApossible && expected_ms >= 1) Delay(expected_ms / 1000.0);
  bool clock_started = false;
  double start = 0.0;
  for (;;) {
    for (int i = 0; i < xil::kPollBatch; ++i) {
      if (XIL_DMAIsDone(dev, expected_bytes)) {
        WDC_DMASyncIo(dma);
        return 1;
      }
    }
    uint16_t status = 0;
    WDC_PciReadCfg16(dev, 6, &status);
    // Checked once per batch of polls. The flags found are written back to clear them, and the
    // second read only serves the error text.
    if (status & kPciStatusAborts) {
      WDC_PciWriteCfg16(dev, 6, static_cast<uint16_t>(status & kPciStatusAborts));
      uint16_t second = 0;
      WDC_PciReadCfg16(dev, 6, &second);
      PLX_SetLastErr("Transfer aborted !! - PCI reg. 6 = 0x%04x, 2nd read PCI reg. 6 = 0x%04x\n",
                     status, second);
      WDC_DMASyncIo(dma);
      return 0;
    }
    // The clock starts after the first full batch without completion, so neither the sleep nor
    // that batch counts towards the limit.
    if (!clock_started) {
      start = Timer();
      clock_started = true;
    } else if (Timer() - start > xil::kTimeoutSeconds) {
      PLX_SetLastErr("Timeout ( 1.0 sec ) in DMA Transfer !! - PCI reg. 6 = 0x%04x\n", status);
      WDC_DMASyncIo(dma);
      return 0;
    }
  }
}

void XIL_DMAClose(WDC_DEVICE_HANDLE dev, XilDmaContext* ctx) {
  if (!dev) {
    PLX_SetLastErr("PLX_DMAClose: Error - NULL device handle\n");
    // Without a device no register can be written, but the context's destructor still unlocks its
    // buffers.
    delete ctx;
    return;
  }
  if (!ctx) {
    PLX_SetLastErr("PLX_DMAClose: NULL DMA handle (device handle 0x%p)\n", static_cast<void*>(dev));
    return;
  }
  if (!ctx->dma) {
    PLX_SetLastErr("PLX_DMAClose: DMA is not currently open ... (device handle 0x%p )\n",
                   static_cast<void*>(dev));
    delete ctx;
    return;
  }
  // The run and start bits are cleared before the unlock, so that the engine is told to stop while
  // its target pages are still locked.
  XIL_WriteReg32(dev, xil::kRun, rd32(dev, xil::kRun) & ~3u);
  XIL_WriteReg16(dev, xil::kControl, static_cast<uint16_t>(rd16(dev, xil::kControl) & ~1u));
  uint32_t st = WDC_DMABufUnlock(ctx->dma);
  ctx->dma = nullptr;
  if (st != kWdSuccess)
    PLX_SetLastErr("XIL_DMAClose: Failed unlocking DMA buffer. Error 0x%lX - %s\n",
                   static_cast<unsigned long>(st), Stat2Str(st));
  if (ctx->list) {
    st = WDC_DMABufUnlock(ctx->list);
    ctx->list = nullptr;
    if (st != kWdSuccess)
      PLX_SetLastErr("PLX_DMAClose: Failed unlocking DMA list buffer. Error 0x%lX - %s\n",
                     static_cast<unsigned long>(st), Stat2Str(st));
  }
  delete ctx;
}

int XIL_DMAReadBlock(WDC_DEVICE_HANDLE dev, uint32_t mode, uint32_t offset, void* buffer,
                     uint32_t bytes) {
  if (bytes == 0) return 1;
  if (!dev || !buffer) return 0;
  uint64_t size = 0;
  const uint8_t* win = data_window(dev, &size);
  auto* p = static_cast<uint8_t*>(buffer);
  auto copy = [&](uint8_t* dst, uint32_t from, uint32_t n, unsigned word) {
    copy_in(dst, win + from, n, word);
  };
  const uint32_t mask = mode == 2 ? ~1u : ~3u;
  // Programmed reads must stay inside the window.
  if (win && static_cast<uint64_t>(offset & mask) + bytes > size) return 0;
  const uintptr_t addr = reinterpret_cast<uintptr_t>(p);
  uint32_t head = 0;
  if (mode == 2) {
    // Bytes up to the next 8-byte boundary: an address ending in 6 gives a head of 2, one ending
    // in 2 gives 6, and a short request caps it.
    if (addr % 8) head = std::min<uint32_t>(8 - static_cast<uint32_t>(addr & 6), bytes);
  } else if (addr & 4) {
    head = std::min<uint32_t>(4, bytes);
  }
  if (head) {
    if (!win) return 0;
    copy(p, offset & mask, head, mode == 2 ? 2 : 4);
    offset += head;
    p += head;
    bytes -= head;
  }
  // The engine gets a multiple of four bytes. For example, 21 bytes to an address ending in 6 with
  // width code 2 split into head 2, engine part 16 and tail 3.
  const uint32_t tail = bytes % 4;
  const uint32_t dma_len = bytes - tail;
  if (tail) {
    if (!win) return 0;
    copy(p + dma_len, (offset & mask) + dma_len, tail, mode == 2 ? 2 : 4);
  }
  uint32_t done = 0;
  // Each pass opens at the first byte not yet covered. A failure returns 0 even though head, tail
  // and earlier passes may already have changed the buffer.
  while (done < dma_len) {
    XilDmaContext* ctx = nullptr;
    uint32_t covered = 0;
    void* at = p + done;
    if (XIL_DMAOpen(dev, offset + done, &at, kDmaFromDevice, dma_len - done, 0, &ctx, &covered) !=
            kWdSuccess ||
        !ctx)
      return 0;
    CloseGuard guard{dev, ctx};
    if (covered == 0) return 0;  // the engine takes no page: nothing would ever move
    XIL_DMAStart(dev, ctx->dma);
    // The expected time is taken from all bytes left after the head, not from this pass: 7000000
    // bytes give 100 ms.
    if (!XIL_DMAPollCompletion(dev, ctx->dma, covered, bytes / 70000)) return 0;
    done += covered;
  }
  return 1;
}

int XIL_DMARdWrBlock(WDC_DEVICE_HANDLE dev, uint32_t space, uint32_t offset, void* buffer,
                     uint32_t bytes, int read, uint32_t mode, uint32_t /*channel*/) {
  if (bytes == 0) return 1;
  if (read) {
    if (space != kDataSpace) return 0;
    return XIL_DMAReadBlock(dev, mode, offset, buffer, bytes);
  }
  uint64_t size = 0;
  uint8_t* win = data_window(dev, &size);
  if (!win || !buffer) return 0;
  const auto* src = static_cast<const uint8_t*>(buffer);
  const unsigned word = mode == 2 ? 2 : 4;
  // The target offset is rounded down to the word size, and the range check below uses the rounded
  // values.
  const uint32_t at = offset & ~(word - 1);
  const uint32_t n = bytes / word * word;  // an odd width-2 count drops its last byte
  if (static_cast<uint64_t>(at) + n > size) return 0;
  copy_in(win + at, src, n, word);
  return 1;
}

void xil_install_dma_hook(WDC_DEVICE_HANDLE dev) {
  // Devices with vendor 0x10B5 keep the hook they have.
  if (!dev || dev->id.vendor == 0x10B5) return;
  dev->dma_hook.read_block = hook_read;
  dev->dma_hook.rdwr_block = hook_rdwr;
  dev->dma_hook.ctx = nullptr;
}

}  // namespace qv
