// Register map of the detector-control PCI card: its identity on the bus,
// the address spaces of its three 16-bit registers, the bits of the control
// register and of the two DAC registers, the bridge control register's input
// pins and in-use mark, and the driver's part of the bridge EEPROM.
#pragma once

#include <cstdint>

namespace qv::grt_reg {

// ---- Identity ------------------------------------------------------------------
inline constexpr uint32_t kVendor = 0x10B5;
inline constexpr uint32_t kDevice = 0x9050;
inline constexpr uint32_t kSubsystem = 0x120610B5;
inline constexpr uint16_t kBridgeChip = 0x9050;
inline constexpr int16_t kModuleType = 100;

// Address spaces of the opened bridge device.
inline constexpr uint32_t kSpaceBridge = 0;
inline constexpr uint32_t kSpaceControl = 2;
inline constexpr uint32_t kSpaceDacB = 3;
inline constexpr uint32_t kSpaceDacC = 4;

// ---- Control register (space 2) ---------------------------------------------------
inline constexpr uint16_t kCtlC1P12Off = 1u << 0;  // connector 1 +12 V, 1 = off
inline constexpr uint16_t kCtlC1P5Off = 1u << 1;   // connector 1 +5 V, 1 = off
inline constexpr uint16_t kCtlC1M5On = 1u << 2;    // connector 1 -5 V, 1 = on
inline constexpr uint16_t kCtlC2P12Off = 1u << 3;
inline constexpr uint16_t kCtlC2P5Off = 1u << 4;
inline constexpr uint16_t kCtlC2M5On = 1u << 5;
inline constexpr uint16_t kCtlCooler = 1u << 6;     // 1 = on
inline constexpr uint16_t kCtlOvlReset = 1u << 7;   // pulse 0 -> 1 -> 0 clears the overload latches
inline constexpr uint16_t kCtlDigOutMask = 0xFF00;  // digital output of connector 2 (readable)
inline constexpr unsigned kCtlDigOutShift = 8;
// Outputs off: +5 V and +12 V of connectors 1 and 2 off, -5 V off, digital output 0.
inline constexpr uint16_t kCtlAllOff = kCtlC1P12Off | kCtlC1P5Off | kCtlC2P12Off | kCtlC2P5Off;

// ---- DAC registers B (space 3) and C (space 4) -------------------------------------
inline constexpr uint16_t kDacData = 0x0FFF;
inline constexpr uint16_t kDacStrobe12 = 1u << 12;  // B: connector 3 gain; C: connector 1 gain (active low)
inline constexpr uint16_t kDacStrobe13 = 1u << 13;  // B: cooler voltage; C: cooler current limit
inline constexpr uint16_t kDacStrobes = kDacStrobe12 | kDacStrobe13;
inline constexpr uint16_t kDacSwitches = 0xC000;
inline constexpr uint16_t kBC3P12Off = 1u << 14;  // B: connector 3 +12 V, 1 = off
inline constexpr uint16_t kBC3P5Off = 1u << 15;   // B: connector 3 +5 V, 1 = off
inline constexpr uint16_t kCC3M5On = 1u << 14;    // C: connector 3 -5 V, 1 = on
inline constexpr uint16_t kCBit15 = 1u << 15;     // C: kept, written 0 when the outputs go off
inline constexpr int kDacMax = 4095;
inline constexpr double kDacFullScale = 4095.1;

// ---- Bridge control register (space 0, offset 0x50) -----------------------------------
inline constexpr uint32_t kBridgeCntrl = 0x50;
inline constexpr uint32_t kBrCurrLimitN = 1u << 2;  // 0 = cooler current limit reached
inline constexpr uint32_t kBrOvl1N = 1u << 5;       // 0 = connector 1 overload
inline constexpr uint32_t kBrInUse = 1u << 7;       // in-use mark of the module
inline constexpr uint32_t kBrOvl3N = 1u << 11;      // 0 = connector 3 overload

// ---- Bridge EEPROM (128 bytes) ---------------------------------------------------------
inline constexpr uint16_t kEepSize = 128;
inline constexpr int kEepLimitC1 = 100;  // signed byte, percent
inline constexpr int kEepLimitC3 = 101;
inline constexpr int kEepBlock = 102;      // serial (12), date (12), block checksum
inline constexpr int kEepBlockLen = 25;
inline constexpr int kEepBlockSum = 126;   // checksum of bytes 102..126
inline constexpr int kEepLimitSum = 127;   // checksum of bytes 100, 101, 127
inline constexpr int kEepTextLen = 12;
inline constexpr uint8_t kEepSumTarget = 0x55;

}  // namespace qv::grt_reg
