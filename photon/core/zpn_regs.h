// Register map of the photon-counting modules: byte offsets of the 16-bit
// registers from the module's register base, their bits, and the 32-bit
// register arrays of the two-TDC modules inside their memory window.
#pragma once

#include <cstdint>

namespace qv::zpnreg {

// ---- 16-bit registers ----------------------------------------------------------
constexpr uint32_t kVersion = 0;     // FPGA version
constexpr uint32_t kAddress4 = 4;    // current address (130, 600), x4
constexpr uint32_t kSerial = 6;      // serial DAC port, master clock, EEPROM lines
constexpr uint32_t kControl = 8;     // ctrl_reg of every type
constexpr uint32_t kStatus = 12;     // status
constexpr uint32_t kInUse = 14;      // bit 3 in use; high byte count increment
constexpr uint32_t kFill = 16;       // dither and fill control
constexpr uint32_t kColTimer = 24;   // collection-timer counter
constexpr uint32_t kRepTimer = 26;   // repeat-timer counter
constexpr uint32_t kTimerCtl = 28;   // timer control
constexpr uint32_t kAddress48 = 48;  // current address of the newer types
constexpr uint32_t kAddress56 = 56;  // current address of the ZPN-830
constexpr uint32_t kI2c = 0x38;      // I2C lines of the 180 family and the I2C DACs

// Register 6, serial port.
constexpr uint16_t kSerData = 0x0001;
constexpr uint16_t kSerClock = 0x0002;
constexpr uint16_t kSerLoad = 0x0004;
constexpr uint16_t kSerClear = 0x0707;  // bits 0-2 and 8-10 cleared before a transfer
constexpr uint16_t kMasterClk140 = 0x0020;
constexpr uint16_t kMasterClk = 0x2000;
// Register 14.
constexpr uint16_t kInUseBit = 0x0008;
// Register 16.
constexpr uint16_t kFillMode = 0x0800;
constexpr uint16_t kFillBusy = 0x1000;
// Timer control (28) strobes and clear bits, status (12) bits.
constexpr uint16_t kColLoad = 0x0200;
constexpr uint16_t kRepLoad = 0x0800;
constexpr uint16_t kColOvfl = 0x0100, kColExpired = 0x0008, kColClear = 0x3000;
constexpr uint16_t kRepOvfl = 0x0200, kRepExpired = 0x0020, kRepClear = 0xC000;
// Register 0x38 lines.
constexpr uint16_t kI2cClock = 0x0002;
constexpr uint16_t kI2cData = 0x0004;

// ---- Two-TDC window ---------------------------------------------------------
constexpr uint64_t kAregBase = 0x2000000;
constexpr uint64_t kXregBase = 0x2000080;
constexpr uint64_t kSecondHalf = 0x4000000;
constexpr uint64_t kWindowBytes = 0x8000000;
// Extended registers.
constexpr uint32_t kXVersion = 0;  // low 16 bits: FPGA version
constexpr uint32_t kXStatus = 1;   // bit 20: SPI action done
constexpr uint32_t kXControl = 2;  // bit 24 in use; serial word bits 2-4
constexpr uint32_t kXAddress = 4;  // current address in bytes
constexpr uint32_t kXSpi = 9;      // SPI action bits 0-3
constexpr uint32_t kXI2c = 11;     // two-TDC I2C bus
constexpr uint32_t kXInUseBit = 1u << 24;
constexpr uint32_t kXSpiDone = 1u << 20;
// Extended register 2, serial word lines.
constexpr uint32_t kXSerClock = 0x04, kXSerData = 0x08, kXSerLoad = 0x10;
// Extended register 11, I2C lines.
constexpr uint32_t kXI2cClock = 0x1, kXI2cDin = 0x4, kXI2cDout = 0x8;

}  // namespace qv::zpnreg
