// Kernel-driver access and PCI card scan: the kit's kernel device, the card
// scan by vendor, device and subsystem identity, the single-port transfers
// on which every driver's register access rests, and the kernel handle that
// all PCI drivers of a process share.
#pragma once

#include <cstdint>

#include "platform/kit/kit.h"
#include "platform/kit/kit_types.h"

namespace qv {

// Handle of the kit's kernel device; -1 when it could not be opened.
extern int qv_hWD;
// Text of the last card-scan failure (emptied at the start of each scan).
constexpr int kP9050ErrorStringSize = 256;
extern char P9050_ErrorString[kP9050ErrorStringSize];

// Kit versions accepted by the scan.
constexpr uint32_t kQvKitVersion = 1230;

// Sends one request to the kernel device and returns the status word it
// wrote (preset 0x20000000), or 0xFFFFFFFF when the device cannot be opened.
// With open_per_call set the device is opened by name for this request and
// closed again; otherwise handle is used.
uint32_t kernel_driver_ioctl(uint32_t code, int handle, void* record, uint32_t size,
                             int open_per_call);

// Initialises the kit's library when it holds no kernel handle yet and keeps
// the handle in qv_hWD (-1 when there is no kernel driver).
void RegisterWinDriver();
// Version number of the kernel device (1230 for 12.3.0), -1 when absent.
int GetWinDriverVersion();

// Number of cards with the ids (see the scan rules); 0 with a text in
// P9050_ErrorString when there is none.
uint32_t P9050_CountCards(uint32_t dwVendorID, uint32_t dwDeviceID);

// Offset in a card's configuration space of its 32-bit subsystem id
// (subsystem device id in the high word, subsystem vendor id in the low).
constexpr uint32_t kPciSubsystemIdOffset = 0x2C;

// Reads the subsystem id of the card in slot through qv_hWD into *id; false
// when the kernel device refuses the request (*id is then left alone).
bool read_pci_subsystem_id(const WdPciSlot& slot, uint32_t* id);

// Cards of the vendor and device id whose subsystem id equals
// subDevVenID (0xFFFFFFFF: every card of the ids). Each card's scan position
// goes to CardNum and its slot to cardSlot (either may be null), at most
// capacity entries; the count returned is never more than capacity.
uint32_t P9050_CountQVCards(uint32_t VendorID, uint32_t DeviceID, uint32_t subDevVenID,
                            uint32_t* CardNum, WdPciSlot* cardSlot, uint32_t capacity = 8);

// Single port transfers through qv_hWD. A failed read returns 0; the status
// of the last request is kept (P9050_LastKitStatus).
int8_t P9050_ReadQVByte(uint64_t Addr);
int16_t P9050_ReadQVWord(uint64_t Addr);
uint32_t P9050_ReadQVDword(uint64_t Addr);
void P9050_WriteQVByte(uint64_t Addr, uint8_t data);
void P9050_WriteQVWord(uint64_t Addr, uint16_t data);
void P9050_WriteQVDword(uint64_t Addr, uint32_t data);

// Status of the last kernel request sent by this process through
// kernel_driver_ioctl (0 success).
uint32_t P9050_LastKitStatus();

// ---- Shared kernel handle ---------------------------------------------------
// Each PCI driver takes the handle at its initialisation and gives it back at
// its clean-up; the last one to give it back closes the kernel device.
// acquire returns qv_hWD (-1: no kernel driver, and no reference is taken).
int kernel_handle_acquire();
// Gives back one reference taken by kernel_handle_acquire (none held: nothing
// happens). When the kit then holds no handle, qv_hWD becomes -1.
void kernel_handle_release();
// References taken and not yet given back.
int kernel_handle_users();

}  // namespace qv
