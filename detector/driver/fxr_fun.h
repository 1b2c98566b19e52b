// The laser unit (four lasers, DAC channels, twelve relays, three LEDs) on
// the Arduino serial link: the register image kept per unit, the FXR_
// functions that write registers, DAC channels and relays and load or store
// the image, the mapping of a laser's parameters onto the image, and the
// QVUSB_ functions of the accessory layer for the unit (device kind 3).
//
// The tables are process-wide and unlocked: callers use them from one thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qv {

// The register image of a unit; also the layout of its EEPROM copy (words
// low byte first).
struct FXR4RegData {
  uint16_t reg[4];    // control registers 0..3, one per laser
  uint16_t dac[16];   // DAC channel codes (12 bits)
  uint16_t relays;    // bit r: relay r (0..11) set
};
static_assert(sizeof(FXR4RegData) == 42);

struct FxrLaserPar {
  int16_t mode;        // 0, 1, 2
  uint16_t flags;      // bit 0 laser on; bit 3 with mode 0
  int16_t aux_enable;  // 0, 1
  int16_t relay_c;     // 0, 1: relay 8 + laser
  float level;         // 0..100 %: DAC channel laser
  int16_t relay_ab;    // 0..3: bit 0 relay laser, bit 1 relay 4 + laser
  uint8_t carried[4];
};
static_assert(offsetof(FxrLaserPar, level) == 8 && offsetof(FxrLaserPar, relay_ab) == 12);

struct QVUSB_FxrData {
  FxrLaserPar laser[4];
  int16_t selection;  // 0..3
};

struct FXR_EEP_Para {
  char text[4][16];    // one per laser, zero-terminated and padded
  uint8_t carried[31];
  uint8_t checksum;    // makes the 8-bit sum of the 96 bytes 0x55
};
static_assert(sizeof(FXR_EEP_Para) == 96);

// Errors of the laser unit beyond the link's (ard_link.h).
enum : int {
  kFxrNotLaserUnit = -1005,
  kFxrBadChannel = -1006,
  kFxrBadImage = -1007,
};

constexpr int kFxrImageAddress = 48;
constexpr int kFxrEepParaAddress = 96;

extern FXR4RegData fxr_regdata[8];   // per unit: device number - 8
extern QVUSB_FxrData fxr_data[8];    // per laser-unit slot: slot - 8

int FXR_set_register(int dev_num, int reg_no, unsigned short value);
int FXR_get_register(int dev_num, int reg_no, unsigned short* value);
int FXR_set_dac_chan(int dev_num, int chan_no, unsigned short value);
int FXR_get_dac_chan(int dev_num, int chan_no, unsigned short* value);
int FXR_set_dac_voltage(int dev_num, int chan_no, double* value);
int FXR_set_relay(int dev_num, int rel_no, int active);
int FXR_get_relays(int dev_num, unsigned short* value);
int FXR_get_data(int dev_num, int from, FXR4RegData* data);
int FXR_set_data(int dev_num, int to, FXR4RegData data);

// A laser's parameters (record of slot 8 + index) onto the image of the
// slot's unit; the clamped values go back into the record.
void update_fxr_laser_image(int index, int laser);
// The selection value of the slot's record into bits 8..10 of word 0.
void mirror_fxr_selection(int index);

int16_t QVUSB_set_FXR_led(int16_t dev_no, int16_t led_no, int16_t led_on);
int16_t QVUSB_get_FXRparameters(int16_t dev_no, QVUSB_FxrData* data);
int16_t QVUSB_set_FXRparameters(int16_t dev_no, QVUSB_FxrData* data);
int16_t QVUSB_get_FXR_laser_parameters(int16_t dev_no, int16_t laser_no, FxrLaserPar* data);
int16_t QVUSB_set_FXR_laser_parameters(int16_t dev_no, int16_t laser_no, FxrLaserPar* data);
int16_t QVUSB_switch_FXR_laser(int16_t dev_no, int16_t laser_no, int16_t state);
int16_t QVUSB_get_FXR_EEP_parameters(int16_t dev_no, FXR_EEP_Para* eepdata);
int16_t QVUSB_set_FXR_EEP_parameters(int16_t dev_no, FXR_EEP_Para* eepdata);

int16_t QVUSBstd_set_FXR_led(int16_t dev_no, int16_t led_no, int16_t led_on);
int16_t QVUSBstd_get_FXRparameters(int16_t dev_no, QVUSB_FxrData* data);
int16_t QVUSBstd_set_FXRparameters(int16_t dev_no, QVUSB_FxrData* data);
int16_t QVUSBstd_get_FXR_laser_parameters(int16_t dev_no, int16_t laser_no, FxrLaserPar* data);
int16_t QVUSBstd_set_FXR_laser_parameters(int16_t dev_no, int16_t laser_no, FxrLaserPar* data);
int16_t QVUSBstd_switch_FXR_laser(int16_t dev_no, int16_t laser_no, int16_t state);
int16_t QVUSBstd_get_FXR_EEP_parameters(int16_t dev_no, FXR_EEP_Para* eepdata);
int16_t QVUSBstd_set_FXR_EEP_parameters(int16_t dev_no, FXR_EEP_Para* eepdata);

// Clears the images (word 3 0x9C) and the records (as at load).
void ResetLaserUnitTables();

}  // namespace qv
