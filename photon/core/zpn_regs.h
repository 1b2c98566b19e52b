// Register map of the photon-counting modules: byte offsets of the 16-bit
// registers from the module's register base, their bits, and the 32-bit
// register arrays of the two-TDC modules inside their memory window.
//
// Every offset is named once here. Several registers serve other purposes on
// other models; those purposes get a second name defined by the first, so
// that an access reads as what it does and the offset still has one home.
#pragma once

#include <cstdint>

namespace qv::zpnreg {

// ---- 16-bit registers ----------------------------------------------------------
constexpr uint32_t kVersion = 0;       // FPGA version
constexpr uint32_t kScanSize = 2;      // scan size word, low 16 bits
constexpr uint32_t kAddress4 = 4;      // current address (130, 600), x4
constexpr uint32_t kSerial = 6;        // serial DAC port, master clock, EEPROM lines
constexpr uint32_t kControl = 8;       // ctrl_reg of every type
constexpr uint32_t kDataPort = 10;     // memory data port (600, 700, 130, 830)
constexpr uint32_t kStatus = 12;       // status (also read and written 32 bits wide on the 140)
constexpr uint32_t kInUse = 14;        // bit 3 in use; high byte count increment
constexpr uint32_t kFill = 16;         // dither and fill control
constexpr uint32_t kBlockOffset = 18;  // word inside the block of the memory address
constexpr uint32_t kMemAddress = 20;   // memory address, 32 bits wide where the memory is mapped
constexpr uint32_t kPageAddress = 22;  // block (page) number; low word of the 830's address
constexpr uint32_t kColTimer = 24;     // collection-timer counter
constexpr uint32_t kRepTimer = 26;     // repeat-timer counter
constexpr uint32_t kTimerCtl = 28;     // timer control
constexpr uint32_t kCounterData = 30;  // rate counters or gap timer, as timer control selects
constexpr uint32_t kStart = 32;        // written to arm (on the older types to stop as well)
constexpr uint32_t kStop = 34;         // written to stop
constexpr uint32_t kTac830 = 36;       // command register of the 830 (TAC, offset, latch delay)
constexpr uint32_t kAnalog830 = 38;    // analog register of the 830
constexpr uint32_t kAddress48 = 48;    // current address of the newer types
constexpr uint32_t kExtScan = 50;      // scan size bits 16-27, routing control, marker bits
constexpr uint32_t kFlyback830 = 52;   // flyback / borders, high bytes (830)
constexpr uint32_t kAddressHigh = 54;  // high word of the 830's memory address, FIFO words left
constexpr uint32_t kAddress56 = 56;    // current address of the ZPN-830

// Second purposes of the registers above.
constexpr uint32_t kTacCmd = kScanSize;         // command register of the types but the 830
constexpr uint32_t kReadAddress4 = kScanSize;   // FIFO read address (130, 600, 630), x4
constexpr uint32_t kFlyback = kAddress4;        // flyback / borders, low bytes (scan modes)
constexpr uint32_t kAnalog = kAddress4;         // analog register, in-use and EEPROM clock lines
constexpr uint32_t kRouting = kDataPort;        // routing field and scan polarity (newer layout)
constexpr uint32_t kTacLimits = kBlockOffset;   // TAC limits of the newer DAC set
constexpr uint32_t kAdcZoom830 = kBlockOffset;  // bits 12-15 ADC zoom (830)
constexpr uint32_t kMemCtrl = kMemAddress;      // memory control of the 600, 700, 130, 830
constexpr uint32_t kMemCtrlNewer = kDataPort;   // memory control of the 131 to 185 and the 930
constexpr uint32_t kAdcZoom930 = kPageAddress;  // bits 12-15 ADC zoom (930)
constexpr uint32_t kTacLimits130 = kTac830;     // TAC limits of the 130
constexpr uint32_t kGap130 = kAnalog830;        // gap timer of the 130
constexpr uint32_t kDetControl = kAddressHigh;  // detector FPGA mode bits and version (930)
constexpr uint32_t kGap = kAddressHigh;         // gap timer (newer layout)
constexpr uint32_t kFifoPort32 = kAddress48;    // FIFO data, read 32 bits wide by the kernel
constexpr uint32_t kI2c = kAddress56;           // I2C lines of the 180 family and the I2C DACs
constexpr uint32_t kFpgaPort = kAddress56;      // detector FPGA configuration port (930)
constexpr uint32_t kMacroClk = kAddress56;      // bit 8 macro-time clock (50k DMA modules)

// Memory of the USB module, reached through 32-bit register reads from here
// on (two offsets per word).
constexpr uint32_t kUsbMemory = 0x10000000;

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

// ---- Bridge registers (9054 bridge, space 0) the driver sets besides DMA ----
constexpr uint32_t kBridgeGateMem = 0x0C;  // bit 4 gives the gate memory to the bus
constexpr uint32_t kBridgeLocal1 = 0xF8;   // bit 1 set while the FIFO runs as type 7 or 9

// ---- Detector FPGA (930): byte registers behind the configuration port ------
constexpr uint8_t kFpgaId = 0;       // id code of the loaded design
constexpr uint8_t kFpgaVersion = 1;  // version of the loaded design
constexpr uint8_t kFpgaImage = 2;    // image size bits 0-3, ADC sample delay bits 4-6
constexpr uint8_t kFpgaAxis = 3;     // x-axis type

// ---- Two-TDC window ---------------------------------------------------------
constexpr uint64_t kAregBase = 0x2000000;
constexpr uint64_t kXregBase = 0x2000080;
constexpr uint64_t kSecondHalf = 0x4000000;
constexpr uint64_t kWindowBytes = 0x8000000;
// Extended registers.
constexpr uint32_t kXVersion = 0;       // low 16 bits: FPGA version
constexpr uint32_t kXStatus = 1;        // bit 20: SPI action done
constexpr uint32_t kXControl = 2;       // bit 0 run, bit 24 in use; serial word bits 2-4
constexpr uint32_t kXSpare = 3;         // cleared when a half is set up
constexpr uint32_t kXAddress = 4;       // current address in bytes
constexpr uint32_t kXRateCount = 6;     // rate count of the half (230)
constexpr uint32_t kXColTimer = 7;      // collection timer, 0.1 ms steps
constexpr uint32_t kXChannels = 8;      // start offset of the stream; channel enable (590)
constexpr uint32_t kXMode = 9;          // SPI action bits 0-3, fill start, mode bits, offset word
constexpr uint32_t kXFillValue = 10;    // fill word (330, 590)
constexpr uint32_t kXI2c = 11;          // two-TDC I2C bus; sync divider word (590)
constexpr uint32_t kXRates = 12;        // 12 + c: rate counter c of the half
constexpr uint32_t kXSyncRates = 0x15;  // two sync-rate counters (590)
constexpr uint32_t kXTimerLeft = 20;    // collection timer as it counts (330, 590)
constexpr uint32_t kXSpi = kXMode;
constexpr uint32_t kXInUseBit = 1u << 24;
constexpr uint32_t kXSpiDone = 1u << 20;
// Extended register 2, serial word lines.
constexpr uint32_t kXSerClock = 0x04, kXSerData = 0x08, kXSerLoad = 0x10;
// Extended register 11, I2C lines.
constexpr uint32_t kXI2cClock = 0x1, kXI2cDin = 0x4, kXI2cDout = 0x8;
// Auxiliary registers: the TDC of each half.
constexpr uint32_t kASlopes = 0;  // channel slopes, bits 11-27
constexpr uint32_t kATdc1 = 1;    // set-up registers written once when a half is set up
constexpr uint32_t kAInputs = 2;  // channel inputs, bits 4-11
constexpr uint32_t kATdc3 = 3;
constexpr uint32_t kAConfig = 4;  // bin width; bit 22 restarts the counters
constexpr uint32_t kATdc5 = 5;
constexpr uint32_t kASwitch = 6;  // input switch; its low byte reads inverted
constexpr uint32_t kATdc7 = 7;
constexpr uint32_t kATdc11 = 11;
constexpr uint32_t kATdc12 = 12;
constexpr uint32_t kATdc14 = 14;

}  // namespace qv::zpnreg
