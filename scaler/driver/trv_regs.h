// Register map of a scaler module: 16-bit registers at io_base + offset.
#pragma once

#include <cstdint>

namespace qv::trv_reg {

// Offsets.
inline constexpr uint32_t kIdent = 0;       // identification / version (read); 0 by init_ports
inline constexpr uint32_t kSyncHoldoff = 2;  // ISA: sync-port address; type 41: input hold-off
inline constexpr uint32_t kControl = 4;
inline constexpr uint32_t kStatus = 6;
inline constexpr uint32_t kMemAddr = 8;     // address of the next memory access
inline constexpr uint32_t kStartCur = 10;   // start pointer (write) / current address (read)
inline constexpr uint32_t kData = 12;       // memory data, counter or macro-time counter
inline constexpr uint32_t kEndAddr = 14;    // end_ptr + 1
inline constexpr uint32_t kCounterCtl = 16;
inline constexpr uint32_t kTimerCode = 18;
inline constexpr uint32_t kEventThrA = 20;
inline constexpr uint32_t kEventThrB = 22;
inline constexpr uint32_t kSweepsLow = 24;  // sweeps (write) / sweep counter (read)
inline constexpr uint32_t kSweepsHigh = 26;
inline constexpr uint32_t kRegisterWindow = 0x18;  // bytes of registers from io_base
inline constexpr uint32_t kStartPort54 = 0x1C;    // start port of type 41 at io_base + 0x1C

// Register 0 (ISA): identification nibble and comparators of the DAC test.
inline constexpr uint16_t kIdentNibble = 0x000F;
inline constexpr uint16_t kIsaIdent = 9;
inline constexpr uint16_t kIsaComparators = 0x0300;
// Register 2 (PCI): comparators of the DAC test (bit 9 gate A, 8 gate B, 10 trigger).
inline constexpr uint16_t kPciComparators = 0x0700;
inline constexpr uint16_t kHoldoffMask = 0x000F;

// Control register bits.
inline constexpr uint16_t kCtlRun = 0x0001;       // set by init_ports
inline constexpr uint16_t kCtlArm = 0x0002;
inline constexpr uint16_t kCtlAccumulate = 0x0004;
inline constexpr uint16_t kCtlEventMode = 0x0008;
inline constexpr uint16_t kCtlTrig0 = 0x0010;     // trigger mode bits 4-5
inline constexpr uint16_t kCtlTrig1 = 0x0020;
inline constexpr uint16_t kCtlEnable = 0x0080;
inline constexpr uint16_t kCtlDacData = 0x0100;
inline constexpr uint16_t kCtlDacLoad = 0x0200;
inline constexpr uint16_t kCtlDacClock = 0x0400;
inline constexpr uint16_t kCtlDacLines = 0x0700;
inline constexpr uint16_t kCtl12V = 0x0800;
inline constexpr uint16_t kCtlInUse = 0x4000;     // also the EEPROM data line
inline constexpr uint16_t kCtlEepData = 0x4000;
inline constexpr uint16_t kCtlEepClock = 0x8000;

// Status register bits. Writing keeps the low byte and clears each high-byte
// flag written as 1.
inline constexpr uint16_t kStArmed = 0x0001;
inline constexpr uint16_t kStCollecting = 0x0002;
inline constexpr uint16_t kStExtDisable = 0x0040;
inline constexpr uint16_t kStTimerOut = 0x1000;
inline constexpr uint16_t kStTimerOverrun = 0x2000;
inline constexpr uint16_t kStMacroWrap = 0x4000;
inline constexpr uint16_t kStMacroOverflow = 0x8000;
inline constexpr uint16_t kStClearAll = 0xFF00;

// Counter-control bits.
inline constexpr uint16_t kCcLastRun = 0x0004;
inline constexpr uint16_t kCcPeriods = 0x0008;
inline constexpr uint16_t kCcSelMask = 0x0070;    // read-out select bits 4-6
inline constexpr uint16_t kCcSelMacro = 0x0030;   // 4 and 5: macro-time counter
inline constexpr uint16_t kCcSelCounter = 0x0020; // 5: counter (A; with 6: B)
inline constexpr uint16_t kCcSelB = 0x0040;       // 6: channel B
inline constexpr uint16_t kCcCounterReset = 0x0100;
inline constexpr uint16_t kCcCounterClock = 0x0200;
inline constexpr uint16_t kCcMacroReset = 0x0400;
inline constexpr uint16_t kCcSoftTrigger = 0x2000;
inline constexpr uint16_t kCcTestPulse = 0x4000;

}  // namespace qv::trv_reg
