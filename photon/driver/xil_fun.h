// DMA of the boards that carry their own PCIe DMA engine instead of a 9054
// bridge: the engine's registers in address space 2, reads of address space 1
// by scatter-gather DMA straight into the caller's buffer (unaligned head and
// tail words copied by programmed reads), writes by programmed copies.
// zpn_open_module installs XIL_DMAReadBlock / XIL_DMARdWrBlock as the DMA
// hook of every such device, so the common block functions and their
// large-block splitters reach them.
#pragma once

#include <cstdint>

#include "platform/kit/kit_types.h"

namespace qv {

namespace xil {
constexpr uint32_t kRun = 0x800;       // bits 0-1 run control
constexpr uint32_t kChannel = 0x804;   // channel set-up
constexpr uint32_t kMaxLen = 0x810;    // largest page length - 1
constexpr uint32_t kChReset = 0x828;   // channel reset
constexpr uint32_t kDesc0 = 0x900;     // capacity / page address low (0x904 high)
constexpr uint32_t kDesc1 = 0x908;     // the same for channel 1
constexpr uint32_t kChCfg0 = 0xA00;    // channel 0 / 1 (0xA04)
constexpr uint32_t kLocal = 0x2000;    // local address
constexpr uint32_t kPageLen = 0x2004;  // one page length per write
constexpr uint32_t kTotal = 0x2008;    // total bytes; read: bytes moved
constexpr uint32_t kControl = 0x200C;  // bit 0 start, bits 2 and 4 reset; 24+25 done
constexpr uint32_t kDoneBits = (1u << 24) | (1u << 25);
constexpr uint32_t kDoneCapacity = 0x200;
constexpr uint32_t kSystemPage = 0x1000;
constexpr double kTimeoutSeconds = 1.0;
constexpr int kPollBatch = 10000;
}  // namespace xil

// One engine transfer: the locked buffer (and an optional second lock).
// Destroying it releases whatever it still holds.
struct XilDmaContext {
  WdDma* dma = nullptr;
  WdDma* list = nullptr;
  XilDmaContext() = default;
  XilDmaContext(const XilDmaContext&) = delete;
  XilDmaContext& operator=(const XilDmaContext&) = delete;
  ~XilDmaContext();
};

// 0, or 1 when the value pointer is null or the register window is not mapped.
int XIL_ReadReg16(WDC_DEVICE_HANDLE dev, uint32_t offset, uint16_t* value);
int XIL_ReadReg32(WDC_DEVICE_HANDLE dev, uint32_t offset, uint32_t* value);
int XIL_WriteReg16(WDC_DEVICE_HANDLE dev, uint32_t offset, uint16_t value);
int XIL_WriteReg32(WDC_DEVICE_HANDLE dev, uint32_t offset, uint32_t value);

// 1 on success (and for 0 bytes), 0 on failure. A read that would leave the
// data window gives 0. Width code 2 writes move count / 2 words: an odd
// count leaves its last byte unwritten; other widths move count / 4 dwords.
int XIL_DMAReadBlock(WDC_DEVICE_HANDLE dev, uint32_t mode, uint32_t offset, void* buffer,
                     uint32_t bytes);
int XIL_DMARdWrBlock(WDC_DEVICE_HANDLE dev, uint32_t space, uint32_t offset, void* buffer,
                     uint32_t bytes, int read, uint32_t mode, uint32_t channel);

// The kit's status: 0; 0x2000001B for an invalid device, a null buffer
// pointer or options without kDmaFromDevice; 0x20000005 without memory; or
// the lock's status. *covered: bytes the engine was set up for (less than
// bytes when its descriptor capacity is below the page count).
uint32_t XIL_DMAOpen(WDC_DEVICE_HANDLE dev, uint32_t local_addr, void** buffer, uint32_t options,
                     uint32_t bytes, uint32_t channel, XilDmaContext** ctx, uint32_t* covered);
void XIL_DMAStart(WDC_DEVICE_HANDLE dev, WdDma* dma);
int XIL_DMAIsDone(WDC_DEVICE_HANDLE dev, uint32_t expected_bytes);
// 1 done; 0 on abort (PCI status bits cleared) or after 1.0 s.
int XIL_DMAPollCompletion(WDC_DEVICE_HANDLE dev, WdDma* dma, uint32_t expected_bytes,
                          uint32_t expected_ms);
void XIL_DMAClose(WDC_DEVICE_HANDLE dev, XilDmaContext* ctx);

// Installs the functions above as the DMA hook of dev (vendor not 0x10B5).
void xil_install_dma_hook(WDC_DEVICE_HANDLE dev);

}  // namespace qv
