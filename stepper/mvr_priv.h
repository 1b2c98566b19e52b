// Internal state and helpers shared by the files of the step-motor driver.
// Not for callers: the driver's interface is stepper/mvr_fun.h.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/rt/rt_port.h"
#include "stepper/mvr_fun.h"

namespace qv {
struct _ParSet;

namespace mvr_detail {

constexpr uint16_t kDefaultBase = 0x380;
constexpr uint32_t kInUseRegister = 12;  // bridge space 0, bit 0
// Platform code kept for the clean-up rule: on this platform the clean-up
// always closes the bridge device (code 3 would keep it open).
constexpr int kPlatformLinux = 5;

// Serial and date of a simulated PCI controller.
constexpr char kSimSerial[12] = "MV340000001";
constexpr char kSimDate[12] = "01.06.2010";

// What the driver keeps of one entry of the module table besides the
// caller's _StepModInfo.
struct MvrModule {
  int32_t card_no = -1;  // bridge card number, -1 none
};

struct PrivateState {
  std::string cfg_path;      // configuration path of the last MVR_init
  int16_t forced_mode = 0;   // MVR_force_mode, used once by MVR_init
  int use_mot = 0;           // USE_MOT of the last configuration read
  bool config_read = false;  // a configuration has been read in this process
  int16_t bus_list[MVR_MAX_MODULES] = {};
  int bus_count = 0;
  int pci_count = 0;                                    // PCI controller cards found (at most 4)
  MvrModule module[MVR_MAX_MODULES];                    // per entry of the module table
  int owned = -1;                                       // entry this program owns
  int open_entry = -1;                                  // entry whose bridge device is open
  int platform = 0;                                     // platform code at the last MVR_init
  bool kernel_held = false;  // this driver holds a reference of the kernel handle
  // The 25-byte record plus the byte that shares its last EEPROM word.
  uint8_t eep[MVR_EEP_RECORD + 1] = {};
};
extern PrivateState P;


// ---- Small helpers ---------------------------------------------------------------------

inline int16_t fail(int16_t code) {
  mvr_error = code;
  return code;
}

inline int motor_index(int16_t motor) { return motor > 0 ? 1 : 0; }

inline bool initialised() { return mvrdata.init == MVR_INIT_MARK; }
inline bool simulated() { return mvrdata.simulation != 0; }

inline uint16_t ready_bit(int m) { return m ? MVR_ST_READY1 : MVR_ST_READY0; }
inline uint16_t error_mask(int m) { return m ? MVR_ST_ERR1 : MVR_ST_ERR0; }
inline uint16_t limit_code(int m) { return m ? MVR_CTRL_LIMIT_CODE << 4 : MVR_CTRL_LIMIT_CODE; }

inline bool motor_error(uint16_t status, int m) {
  return (status & MVR_ST_ERROR) && (status & error_mask(m));
}

inline bool motor_off(const _StepMotorPar& mp) { return mp.phases == 1 || mp.phases == 2; }

// The device record that motor m drives, or null.
inline _StepDevicePar* device_of(int m) {
  uint8_t d = mvrdata.motor[m].device;
  if (d == 1 || d == 2) return &mvrdata.device[d - 1];
  return nullptr;
}

// Size of one motor step in device units (1 without device).
inline double step_size(int m) {
  const _StepDevicePar* dev = device_of(m);
  if (!dev) return 1.0;
  double s = static_cast<double>(dev->turn_incr) / mvrdata.motor[m].steps;
  if (!std::isfinite(s) || s <= 0.0) return 1.0;
  return s;
}

// Position after reaching the switch in the last direction of motor m.
inline float limit_position(int m) {
  const _StepDevicePar* dev = device_of(m);
  if (step_direction[m] < 0) return dev ? dev->min : MVR_POS_LOWER_LIMIT;
  return dev ? dev->max : MVR_POS_UPPER_LIMIT;
}

// Marker and motor checks of every function that names a motor.
inline int16_t check_motor(int16_t motor, int* m) {
  mvr_error = 0;
  if (!initialised()) return fail(MVR_E_NOT_INIT);
  *m = motor_index(motor);
  if (!(mvrdata.motors_used & (1 << *m))) return fail(MVR_E_MOT_NOT_USED);
  return 0;
}

inline uint8_t config_byte(const _StepMotorPar& mp) {
  uint8_t cfg = static_cast<uint8_t>(((mp.overlap & 1) << 3) | (mp.phases & 7));
  if (mp.min_lim % 2 != 0) cfg |= MVR_CFG_MIN_SWITCH;
  if (mp.min_lim > 0) cfg |= MVR_CFG_MIN_POSITIVE;
  if (mp.max_lim % 2 != 0) cfg |= MVR_CFG_MAX_SWITCH;
  if (mp.max_lim > 0) cfg |= MVR_CFG_MAX_POSITIVE;
  return cfg;
}

inline uint16_t port_of(int16_t adr) { return static_cast<uint16_t>(adr); }

inline uint16_t read_status() { return simulated() ? 0 : inpw(port_of(data_adr)); }

inline void copy_text(char* dest, size_t dest_size, const char* src) {
  if (!dest || dest_size == 0) return;
  size_t n = src ? std::strlen(src) : 0;
  if (n > dest_size - 1) n = dest_size - 1;
  if (n) std::memcpy(dest, src, n);
  dest[n] = '\0';
}

// ---- Kernel handle, bridge device, in-use mark, EEPROM, card scan (mvr_hard.cpp) ----------

void take_kernel();
void give_kernel();
void close_bridge();
// Opens the bridge of table entry `entry` (the device stays open) and gives
// the controller's port base.
bool open_bridge(int entry, uint16_t* base);
// In-use mark of the open bridge; false when no bridge is open or the read fails.
bool test_in_use_bit();
void write_in_use_bit(bool on);
// Clears the in-use mark of entry j when its bridge is the open one.
void clear_in_use_bit_of(int j);
// The EEPROM access code of the settings store.
uint32_t access_code();
// Reads the EEPROM record (and the byte after it) into P.eep.
int16_t mvr_read_eeprom();
// Writes serial and date of P.eep with a fresh checksum.
int16_t mvr_write_eeprom();
// Fills the module table from the PCI scan.
void mvr_scan_cards();

// ---- Configuration file (mvr_cfg.cpp) ------------------------------------------------------

// Reads the configuration file into mvrdata (and orig_mvrdata); 0 or the
// error code, which is also kept in mvr_error.
int16_t read_config_file(const char* cfg_path);

}  // namespace mvr_detail
}  // namespace qv
