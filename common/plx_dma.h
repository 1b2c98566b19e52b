// PCI bridge devices (9050 target, 9054 bus master) and DMA: opening a bridge
// by card number or PCI slot with the bridge context, thin register
// accessors, block reads and writes of the card's local bus by DMA in
// bounded chunks, and the wait for a DMA with abort detection and a
// one-second time-out.
#pragma once

#include <cstdint>

#include "platform/kit/kit.h"
#include "platform/kit/kit_types.h"

namespace qv {

// The 9054 device used by the bridge-EEPROM routines and the FPGA
// configuration's DMA.
extern WDC_DEVICE_HANDLE hndl54;
// Text of the last 9054 failure (filled from PLX_GetLastErr).
constexpr int kP9054ErrorStringSize = 256;
extern char P9054_ErrorString[kP9054ErrorStringSize];
// When not 0 the DMA wait sleeps the expected time before polling.
extern int SleepDMApossible;

// Largest piece of one DMA transfer of the large-block functions.
constexpr uint64_t kDmaChunkBytes = 0x700000;

uint32_t PLX_DeviceOpen(WDC_DEVICE_HANDLE* dev, uint32_t vendor_id, uint32_t device_id,
                        uint32_t card_no, bool master);
uint32_t PLX_DeviceOpenBySlot(WDC_DEVICE_HANDLE* dev, const WdPciSlot& slot, bool master);

// 1 on success, 0 on failure (PLX_GetLastErr tells why). options has no effect.
int P9050_Open(WDC_DEVICE_HANDLE* dev, uint32_t vendor_id, uint32_t device_id, uint32_t card_no,
               uint32_t options);
int P9050_Open_diag(WDC_DEVICE_HANDLE* dev, uint32_t vendor_id, uint32_t device_id,
                    uint32_t card_no, uint32_t options);
int P9054_Open(WDC_DEVICE_HANDLE* dev, uint32_t vendor_id, uint32_t device_id, uint32_t card_no,
               uint32_t options);

int P9050_IsAddrSpaceActive(WDC_DEVICE_HANDLE dev, uint32_t space);
uint32_t P9050_ReadPCIReg(WDC_DEVICE_HANDLE dev, uint32_t offset);
void P9050_WritePCIReg(WDC_DEVICE_HANDLE dev, uint32_t offset, uint32_t value);
uint32_t P9050_ReadReg(WDC_DEVICE_HANDLE dev, uint32_t offset);

// DMA: 1 on success (and for 0 bytes), 0 on failure or time-out.
// local addresses of DMAReadBlock and of RdWrBlock with base_sel != 0 are
// relative to the local-space-1 base, base_sel 0 to the local-space-0 base.
int P9054_DMAReadBlock(WDC_DEVICE_HANDLE dev, uint32_t local_addr, void* buffer, uint32_t bytes);
int P9054_DMAReadLargeBlock(WDC_DEVICE_HANDLE dev, uint32_t local_addr, void* buffer,
                            uint64_t bytes);
int P9054_DMARdWrBlock(WDC_DEVICE_HANDLE dev, uint32_t base_sel, uint32_t local_addr, void* buffer,
                       uint32_t bytes, int read, uint32_t mode, uint32_t channel);
int P9054_DMAReadWriteLargeBlock(WDC_DEVICE_HANDLE dev, uint32_t base_sel, uint32_t local_addr,
                                 void* buffer, uint64_t bytes, int read, uint32_t mode,
                                 uint32_t channel);
int P9054_DMAReadWriteBlock(WDC_DEVICE_HANDLE dev, uint32_t local_addr, void* buffer,
                            uint32_t bytes, int read, uint32_t mode, uint32_t channel);

// 1 when the transfer completed, 0 on abort or time-out (1.0 s, Timer).
int PLX_DMAPollCompletion(WDC_DEVICE_HANDLE dev, PLX_DMA_HANDLE dma, uint32_t expected_ms);

// Expected time of a transfer in milliseconds.
constexpr uint32_t DmaExpectedMs(uint32_t bytes, uint32_t mode) {
  return mode == 2 ? bytes / 70000 : bytes / 140000;
}

}  // namespace qv
