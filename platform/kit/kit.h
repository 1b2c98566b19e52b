// Kernel-driver kit: the operations the drivers and the common library rely
// on (kernel device, PCI scan and configuration space, address spaces, bridge
// library, DMA). Behind them stands a backend (platform/kit/kit_backend.h).
#pragma once

#include <cstdint>

#include "platform/kit/kit_types.h"

namespace qv {

// ---- Kernel device ------------------------------------------------------------
// Opens the kit's kernel device ("by name"); -1 when there is none.
int KernelDeviceOpen();
void KernelDeviceClose(int handle);
// Sends one request with the record as input and output. False when the
// handle is not open (the status is then left as it was).
bool KernelDeviceIoctl(int handle, uint32_t code, void* record, uint32_t size, uint32_t* status);

// ---- Kit library ----------------------------------------------------------------
// The bridge library is counted: each successful PLX_LibInit adds a user, the
// kernel device opens with the first; the last PLX_LibUninit closes it.
uint32_t PLX_LibInit();
uint32_t PLX_LibUninit();
int PLX_LibUsers();
// The kit's open kernel handle, -1 when none.
int WDC_GetWDHandle();

uint32_t WDC_PciScanDevices(uint32_t vendor, uint32_t device, WdcPciScanResult* result);
uint32_t WDC_PciGetDeviceInfo(WdPciCardInfo* info);
uint32_t WDC_PciDeviceOpen(WDC_DEVICE_HANDLE* dev, const WdPciCardInfo* info, PlxDevContext* ctx);
uint32_t WDC_PciDeviceClose(WDC_DEVICE_HANDLE dev);
// The port window [base, base + size) of a configured ISA card: the ports
// the drivers' port accesses may reach outside the open PCI cards' I/O
// spaces (on Linux also granted by ioperm, exactly). Refused with a status
// and its text when the window is the system's (a range a kernel driver or
// the system board holds) or the ports cannot be granted.
uint32_t WDC_IsaPortsRegister(uint32_t base, uint32_t size);
// The status of the last WDC_PciDeviceOpen of this process (kWdVfioGroupBusy:
// the card is held by another program).
uint32_t WDC_PciLastOpenStatus();

uint32_t WDC_PciReadCfg8(WDC_DEVICE_HANDLE dev, uint32_t offset, uint8_t* value);
uint32_t WDC_PciReadCfg16(WDC_DEVICE_HANDLE dev, uint32_t offset, uint16_t* value);
uint32_t WDC_PciReadCfg32(WDC_DEVICE_HANDLE dev, uint32_t offset, uint32_t* value);
uint32_t WDC_PciWriteCfg8(WDC_DEVICE_HANDLE dev, uint32_t offset, uint8_t value);
uint32_t WDC_PciWriteCfg16(WDC_DEVICE_HANDLE dev, uint32_t offset, uint16_t value);
uint32_t WDC_PciWriteCfg32(WDC_DEVICE_HANDLE dev, uint32_t offset, uint32_t value);

uint32_t WDC_ReadAddr8(WDC_DEVICE_HANDLE dev, uint32_t space, uint64_t offset, uint8_t* value);
uint32_t WDC_ReadAddr16(WDC_DEVICE_HANDLE dev, uint32_t space, uint64_t offset, uint16_t* value);
uint32_t WDC_ReadAddr32(WDC_DEVICE_HANDLE dev, uint32_t space, uint64_t offset, uint32_t* value);
uint32_t WDC_ReadAddr64(WDC_DEVICE_HANDLE dev, uint32_t space, uint64_t offset, uint64_t* value);
uint32_t WDC_WriteAddr8(WDC_DEVICE_HANDLE dev, uint32_t space, uint64_t offset, uint8_t value);
uint32_t WDC_WriteAddr16(WDC_DEVICE_HANDLE dev, uint32_t space, uint64_t offset, uint16_t value);
uint32_t WDC_WriteAddr32(WDC_DEVICE_HANDLE dev, uint32_t space, uint64_t offset, uint32_t value);
uint32_t WDC_WriteAddr64(WDC_DEVICE_HANDLE dev, uint32_t space, uint64_t offset, uint64_t value);

// DMA buffers: a contiguous buffer allocated by the kit (*buf receives it),
// or the caller's buffer locked page by page.
uint32_t WDC_DMAContigBufLock(WDC_DEVICE_HANDLE dev, void** buf, uint32_t options, uint32_t bytes,
                              WdDma** dma);
uint32_t WDC_DMASGBufLock(WDC_DEVICE_HANDLE dev, void* buf, uint32_t options, uint32_t bytes,
                          WdDma** dma);
uint32_t WDC_DMABufUnlock(WdDma* dma);
uint32_t WDC_DMASyncCpu(WdDma* dma);  // before the device reads the buffer
uint32_t WDC_DMASyncIo(WdDma* dma);   // before the processor reads what the device wrote

// ---- Bridge library ---------------------------------------------------------------
// Disables interrupts, closes the device and releases its bridge context.
uint32_t PLX_DeviceClose(WDC_DEVICE_HANDLE dev);
// Text of the kit's last error (at most 255 characters).
const char* PLX_GetLastErr();
void PLX_SetLastErr(const char* format, ...) __attribute__((format(printf, 1, 2)));

// One bridge DMA transfer. options: kDmaFromDevice or kDmaToDevice; mode: the
// local bus width in bytes (1, 2, 4); channel 0 or 1.
uint32_t PLX_DMAOpen(WDC_DEVICE_HANDLE dev, uint32_t local_addr, void* buf, uint32_t options,
                     uint32_t bytes, uint32_t mode, uint32_t channel, PLX_DMA_HANDLE* dma);
void PLX_DMAStart(WDC_DEVICE_HANDLE dev, PLX_DMA_HANDLE dma);
bool PLX_DMAIsDone(WDC_DEVICE_HANDLE dev, PLX_DMA_HANDLE dma);
void PLX_DMASyncIo(PLX_DMA_HANDLE dma);
uint32_t PLX_DMAClose(WDC_DEVICE_HANDLE dev, PLX_DMA_HANDLE dma);

// Text of a kit status value.
const char* Stat2Str(uint32_t status);

// Bridge register map (space 0).
namespace plx {
constexpr uint32_t k9054Las0Ba = 0x04;
constexpr uint32_t k9054Intcsr = 0x68;
constexpr uint32_t k9054Cntrl = 0x6C;
constexpr uint32_t k9054ProtArea = 0x0E;
constexpr uint32_t k9054DmaMode0 = 0x80;
constexpr uint32_t k9054DmaPadr0 = 0x84;
constexpr uint32_t k9054DmaLadr0 = 0x88;
constexpr uint32_t k9054DmaSiz0 = 0x8C;
constexpr uint32_t k9054DmaDpr0 = 0x90;
constexpr uint32_t k9054DmaChannelStride = 0x14;  // channel 1 registers at 0x94..0xA4
constexpr uint32_t k9054DmaCsr0 = 0xA8;           // byte; channel 1 at 0xA9
constexpr uint32_t k9054Las1Ba = 0xF4;
constexpr uint32_t k9050Las0Ba = 0x14;
constexpr uint32_t k9050Intcsr = 0x4C;
constexpr uint32_t k9050ProtArea = 0x4E;
constexpr uint32_t k9050Cntrl = 0x50;
// DMA command/status bits.
constexpr uint8_t kDmaCsrEnable = 0x01;
constexpr uint8_t kDmaCsrStart = 0x02;
constexpr uint8_t kDmaCsrAbort = 0x04;
constexpr uint8_t kDmaCsrClearInt = 0x08;
constexpr uint8_t kDmaCsrDone = 0x10;
// Interrupt control/status: DMA channel interrupt active.
constexpr uint32_t kIntDma0Active = 1u << 21;
constexpr uint32_t kIntDma1Active = 1u << 22;
constexpr uint32_t kIntPciEnable = 1u << 8;      // 9054
constexpr uint32_t kIntPciEnable9050 = 1u << 6;  // 9050
// DMA descriptor register: direction local bus to PCI.
constexpr uint32_t kDprLocalToPci = 1u << 3;
// PCI status bits of abort and system error (write one to clear).
constexpr uint16_t kPciStatusAborts = 0x7800;
}  // namespace plx

}  // namespace qv
