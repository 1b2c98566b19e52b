// Register map of the step-motor controller: ports, status word, command
// words, motor registers, CONFIG bits, the EEPROM record of the PCI model
// and the BUSY wait.
#pragma once

#include <cstdint>

namespace qv {

// MVR_write waits for BUSY to clear at most MVR_BUSY_TIMEOUT seconds (on
// the Timer clock) and never more than MVR_BUSY_POLLS status reads.
constexpr double MVR_BUSY_TIMEOUT = 1.0;
constexpr int32_t MVR_BUSY_POLLS = 5000000;
// Status reads taken back to back before the wait pauses between reads.
constexpr int32_t MVR_BUSY_FAST_POLLS = 2000;
// Pause between the later status reads (seconds).
constexpr double MVR_BUSY_PAUSE = 1e-5;

// Identification of the controller in the low byte of the id port.
constexpr int16_t MVR_ID = 2;

// PCI identity of the 340 model.
constexpr uint32_t MVR_PCI_VENDOR = 0x10B5;
constexpr uint32_t MVR_PCI_DEVICE = 0x9050;
constexpr uint32_t MVR_PCI_SUBSYSTEM = 0x120A10B5;

// Port offsets from the base address.
constexpr uint16_t MVR_ISA_DATA_OFFSET = 2;
constexpr uint16_t MVR_PCI_DATA_OFFSET = 8;

// Status word of the data/status port.
constexpr uint16_t MVR_ST_BUSY = 0x8000;
constexpr uint16_t MVR_ST_READY0 = 0x4000;  // motor 1 move ended
constexpr uint16_t MVR_ST_ERROR = 0x2000;
constexpr uint16_t MVR_ST_READY1 = 0x1000;    // motor 2 move ended
constexpr uint16_t MVR_ST_ERR0 = 0x000F;      // motor 1 error code
constexpr uint16_t MVR_ST_ERR1 = 0x00F0;      // motor 2 error code
constexpr uint16_t MVR_CTRL_LIMIT_CODE = 10;  // switch reached before the end

// Command words; the motor index goes into bit 4 (+ 0x10).
constexpr uint16_t MVR_CMD_CANCEL = 0x00;
constexpr uint16_t MVR_CMD_SELECT = 0x20;  // + r reads register r
constexpr uint16_t MVR_CMD_DOWN = 0x40;    // + n moves n (1..15) steps
constexpr uint16_t MVR_CMD_UP = 0x60;
constexpr uint16_t MVR_CMD_TO_LOWER = 0x80;
constexpr uint16_t MVR_CMD_OFF_LOWER = 0x81;
constexpr uint16_t MVR_CMD_TO_UPPER = 0xA0;
constexpr uint16_t MVR_CMD_OFF_UPPER = 0xA1;
constexpr uint16_t MVR_CMD_MOTOR = 0x10;

// Motor registers.
enum : int16_t {
  MVR_REG_CONFIG = 1,
  MVR_REG_COUNT_HI = 2,
  MVR_REG_COUNT_LO = 3,
  MVR_REG_TMAX_HI = 4,
  MVR_REG_TMAX_LO = 5,
  MVR_REG_TMIN_HI = 6,
  MVR_REG_TMIN_LO = 7,
  MVR_REG_TDELTA_HI = 8,
  MVR_REG_TDELTA_LO = 9,
  MVR_REG_TPEAK_HI = 10,
  MVR_REG_TPEAK_LO = 11,
  MVR_REG_SWITCH = 15,  // read only: bit 0 lower switch, bit 1 upper switch
};
constexpr int16_t MVR_LAST_WRITE_REG = 11;
constexpr int16_t MVR_LAST_READ_REG = 15;

// CONFIG register bits above the phase code (bits 0..2).
constexpr uint8_t MVR_CFG_OVERLAP = 0x08;
constexpr uint8_t MVR_CFG_MIN_SWITCH = 0x10;
constexpr uint8_t MVR_CFG_MIN_POSITIVE = 0x20;
constexpr uint8_t MVR_CFG_MAX_SWITCH = 0x40;
constexpr uint8_t MVR_CFG_MAX_POSITIVE = 0x80;

// EEPROM record of the PCI model in the bridge's serial EEPROM.
constexpr uint16_t MVR_EEP_SIZE = 128;
constexpr int16_t MVR_EEP_START = 102;
constexpr int16_t MVR_EEP_RECORD = 25;
constexpr uint8_t MVR_EEP_SUM = 0x55;

}  // namespace qv
