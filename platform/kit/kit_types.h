// Kernel-driver kit: status values, request codes, transfer commands and the
// records exchanged with the kit's kernel device (64-bit layouts), and the
// device record of an opened PCI card.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qv {

// ---- Status values of the kit -------------------------------------------
constexpr uint32_t kWdSuccess = 0;
constexpr uint32_t kWdRequestFailed =
    0x20000000;  // request not carried out (also the preset status)
constexpr uint32_t kWdInvalidHandle = 0x20000001;
constexpr uint32_t kWdInvalidParameter = 0x20000002;
constexpr uint32_t kWdInsufficientResources = 0x20000005;
constexpr uint32_t kWdNotImplemented = 0x2000000A;
constexpr uint32_t kWdDeviceNotFound = 0x2000000F;
constexpr uint32_t kWdNoResourcesOnDevice = 0x2000001B;
// Statuses of the Linux backend (VFIO, sysfs, I/O ports): each names a cause
// the user can fix.
constexpr uint32_t kWdNotBoundToVfio = 0x20000100;
constexpr uint32_t kWdVfioGroupAccess = 0x20000101;
constexpr uint32_t kWdNoIommuGroup = 0x20000102;
constexpr uint32_t kWdBarNotMappable = 0x20000103;
constexpr uint32_t kWdVfioGroupBusy = 0x20000104;
constexpr uint32_t kWdConfigRestricted = 0x20000105;
constexpr uint32_t kWdNoOpenDevice = 0x20000106;
constexpr uint32_t kWdPortAccessDenied = 0x20000107;
constexpr uint32_t kWdDmaNoIommu = 0x20000108;
constexpr uint32_t kWdVfioFailed = 0x20000109;
constexpr uint32_t kWdVfioGroupNotViable = 0x2000010A;
constexpr uint32_t kWdDmaNeedsVfio = 0x2000010B;
constexpr uint32_t kWdPortNotRegistered = 0x2000010C;
constexpr uint32_t kWdPortsOfTheSystem = 0x2000010D;

// ---- Requests of the kernel device (64-bit builds) ------------------------
constexpr uint32_t kWdReqVersion = 0x95383443;
constexpr uint32_t kWdReqPciScan = 0x9538368F;
constexpr uint32_t kWdReqPciConfig = 0x9538346B;
constexpr uint32_t kWdReqTransfer = 0x95383633;
constexpr uint32_t kWdReqMultiTransfer = 0x95383637;
constexpr uint32_t kWdReqCardUnregister = 0x9538379F;

// Transfer commands: port single (10-15), port strings (20-25),
// memory strings (40-45). Strings: the data field holds the buffer address.
enum : uint32_t {
  kWdRPByte = 10,
  kWdRPWord = 11,
  kWdRPDword = 12,
  kWdWPByte = 13,
  kWdWPWord = 14,
  kWdWPDword = 15,
  kWdRPSByte = 20,
  kWdRPSWord = 21,
  kWdRPSDword = 22,
  kWdWPSByte = 23,
  kWdWPSWord = 24,
  kWdWPSDword = 25,
  kWdRMSByte = 40,
  kWdRMSWord = 41,
  kWdRMSDword = 42,
  kWdWMSByte = 43,
  kWdWMSWord = 44,
  kWdWMSDword = 45,
};

// ---- Kernel records ---------------------------------------------------------
struct WdVersion {   // 132 bytes
  uint32_t version;  // e.g. 1230 for 12.3.0
  char text[128];
};
static_assert(sizeof(WdVersion) == 132);

struct WdPciId {
  uint32_t vendor;
  uint32_t device;
};

struct WdPciSlot {
  uint32_t bus;
  uint32_t slot;
  uint32_t function;
};
static_assert(sizeof(WdPciSlot) == 12);

constexpr uint32_t kWdPciCards = 100;

struct WdPciScan {         // 2016 bytes
  uint32_t search_vendor;  // 0 = any
  uint32_t search_device;  // 0 = any
  uint32_t cards_found;
  WdPciId ids[kWdPciCards];
  WdPciSlot slots[kWdPciCards];
  uint32_t options;
};
static_assert(sizeof(WdPciScan) == 2016);
static_assert(offsetof(WdPciScan, ids) == 12 && offsetof(WdPciScan, slots) == 812 &&
              offsetof(WdPciScan, options) == 2012);

// Configuration read/write. The buffer pointer needs 8 bytes in a 64-bit
// process, so the record is 40 bytes here (the 32-byte form holds a 4-byte pointer).
struct WdPciConfig {
  WdPciSlot slot;
  uint32_t reserved;
  uint64_t buffer;  // address of the caller's data buffer
  uint32_t offset;
  uint32_t bytes;
  uint32_t is_read;  // 1 = read
  uint32_t result;
};
static_assert(sizeof(WdPciConfig) == 40);

struct WdTransfer {  // 32 bytes
  uint64_t port;     // port or memory (kernel) address
  uint32_t command;
  uint32_t bytes;     // strings: byte count
  uint32_t auto_inc;  // strings: advance the address per item
  uint32_t options;
  uint64_t data;  // single: the value (low 1, 2 or 4 bytes); strings: buffer address
};
static_assert(sizeof(WdTransfer) == 32);
static_assert(offsetof(WdTransfer, command) == 8 && offsetof(WdTransfer, data) == 24);

// Card registration record (1272 bytes). Only hcard is examined: non-zero
// means the record holds a registered card.
struct WdCardRegister {
  uint8_t card[1128];
  uint32_t check_lock_only;
  uint32_t hcard;
  uint32_t options;
  char name[32];
  char description[100];
};
static_assert(sizeof(WdCardRegister) == 1272);

// ---- Kit library records ----------------------------------------------------
constexpr uint32_t kWdcMaxSpaces = 6;

enum : uint32_t { kAddrNone = 0, kAddrMem = 1, kAddrIo = 2 };

struct WdcAddrDesc {
  uint32_t kind = kAddrNone;  // kAddrMem, kAddrIo or kAddrNone
  bool active = false;
  uint64_t addr = 0;             // bus address (memory) or port base (I/O)
  uint64_t kernel_addr = 0;      // address for kernel memory transfers (memory spaces)
  uint8_t* user_addr = nullptr;  // mapping into this process, null when not mapped
  uint64_t size = 0;
};

// Resources of a card (WDC_PciGetDeviceInfo); slot is the input.
struct WdPciCardInfo {
  WdPciSlot slot{};
  WdPciId id{};
  uint32_t subsystem = 0;  // configuration dword 0x2C
  uint32_t num_spaces = 0;
  WdcAddrDesc spaces[kWdcMaxSpaces]{};
};

// Result of WDC_PciScanDevices.
struct WdcPciScanResult {
  uint32_t count = 0;
  WdPciId ids[kWdPciCards]{};
  WdPciSlot slots[kWdPciCards]{};
};

// Bridge context of an opened 9050/9054 device (owned by the device record,
// released by PLX_DeviceClose).
struct PlxDevContext {
  bool master = false;
  uint32_t intcsr = 0;     // interrupt control/status register
  uint32_t cntrl = 0;      // control register
  uint32_t prot_area = 0;  // protected area register
  uint32_t las0ba = 0;     // local space 0 base
};

struct WdcDevice;

// DMA of a board without a bridge (newer cards with their own engine): when
// set, the bridge block functions call these instead of the bridge DMA.
struct DmaHook {
  int (*read_block)(WdcDevice* dev, uint32_t local, void* buf, uint32_t bytes, void* ctx) = nullptr;
  int (*rdwr_block)(WdcDevice* dev, uint32_t base_sel, uint32_t local, void* buf, uint32_t bytes,
                    int read, uint32_t mode, uint32_t channel, void* ctx) = nullptr;
  void* ctx = nullptr;
};

struct WdcDevice {
  WdPciSlot slot{};
  WdPciId id{};
  uint32_t subsystem = 0;
  uint32_t num_spaces = 0;
  WdcAddrDesc spaces[kWdcMaxSpaces]{};
  int kernel_handle = -1;        // kit handle the device was opened through
  PlxDevContext* ctx = nullptr;  // bridge context
  DmaHook dma_hook{};
  uint64_t backend_token = 0;  // the backend's own identification of the device
};
using WDC_DEVICE_HANDLE = WdcDevice*;

// A locked DMA buffer: its pages as the device sees them.
struct WdDmaPage {
  uint64_t bus_addr = 0;
  uint32_t bytes = 0;
};

struct WdDma {
  void* user_addr = nullptr;
  uint32_t bytes = 0;
  uint32_t options = 0;
  bool contiguous_alloc = false;  // buffer allocated by the kit
  std::vector<WdDmaPage> pages;
  uint64_t backend_token = 0;
  WdcDevice* dev = nullptr;
};

// DMA options.
constexpr uint32_t kDmaKernelBuffer = 0x01;  // contiguous buffer allocated by the kit
constexpr uint32_t kDmaFromDevice = 0x20;
constexpr uint32_t kDmaToDevice = 0x40;

// One bridge DMA transfer (PLX_DMAOpen .. PLX_DMAClose).
struct PlxDma {
  uint32_t channel = 0;
  uint32_t csr_offset = 0;  // channel's DMA command/status byte in space 0
  uint32_t int_mask = 0;    // channel's bits in the interrupt control/status register
  uint32_t local_addr = 0;
  uint32_t bytes = 0;
  bool from_device = true;
  WdDma* dma = nullptr;
};
using PLX_DMA_HANDLE = PlxDma*;

}  // namespace qv
