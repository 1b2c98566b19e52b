// Step-motor controller driver: configuration file, module scan and
// initialisation, mode switch, identification, error texts, clean-up, the
// controller's port protocol, positioning, limits, status and the EEPROM
// record of the PCI model.
#include "stepper/mvr_fun.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/limits.h"
#include "common/plx_dma.h"
#include "common/plx_eep.h"
#include "common/qv_access.h"
#include "common/qv_ini.h"
#include "common/qv_pci.h"
#include "platform/kit/kit.h"
#include "platform/rt/rt_port.h"
#include "platform/rt/rt_registry.h"
#include "platform/rt/rt_toolbox.h"

namespace qv {

StepMotorData mvrdata{};
StepMotorData orig_mvrdata{};
_StepModInfo mvr_mod[MVR_MAX_MODULES]{};
_StepModInfo orig_mvr_mod[MVR_MAX_MODULES]{};
_StepPrivData mvr_priv{-1, nullptr};
int16_t mvr_error = 0;
int16_t mvr_type = -1;
int16_t data_adr = 0x382;
uint8_t orig_motor_phases[2] = {1, 1};
int16_t step_direction[2] = {1, 1};
int32_t st[2] = {0, 0};

namespace {

// ---- Module-private state ----------------------------------------------------

constexpr uint16_t kDefaultBase = 0x380;
constexpr uint32_t kInUseRegister = 12;  // bridge space 0, bit 0
// Platform code kept for the clean-up rule: on this platform the clean-up
// always closes the bridge device (code 3 would keep it open).
constexpr int kPlatformLinux = 5;

// Serial and date of a simulated PCI controller.
constexpr char kSimSerial[12] = "MV340000001";
constexpr char kSimDate[12] = "01.06.2010";

struct PrivateState {
  std::string cfg_path;      // configuration path of the last MVR_init
  int16_t forced_mode = 0;   // MVR_force_mode, used once by MVR_init
  int use_mot = 0;           // USE_MOT of the last configuration read
  bool config_read = false;  // a configuration has been read in this process
  int16_t bus_list[MVR_MAX_MODULES] = {};
  int bus_count = 0;
  int pci_count = 0;                                    // PCI controller cards found (at most 4)
  int32_t card_no[MVR_MAX_MODULES] = {-1, -1, -1, -1};  // bridge card number per entry
  int owned = -1;                                       // entry this program owns
  int open_entry = -1;                                  // entry whose bridge device is open
  int platform = 0;                                     // platform code at the last MVR_init
  bool kernel_held = false;  // this driver holds a reference of the kernel handle
  // The 25-byte record plus the byte that shares its last EEPROM word.
  uint8_t eep[MVR_EEP_RECORD + 1] = {};
};
PrivateState P;

// ---- Small helpers -------------------------------------------------------------

int16_t fail(int16_t code) {
  mvr_error = code;
  return code;
}

int motor_index(int16_t motor) { return motor > 0 ? 1 : 0; }

bool initialised() { return mvrdata.init == MVR_INIT_MARK; }
bool simulated() { return mvrdata.simulation != 0; }

uint16_t ready_bit(int m) { return m ? MVR_ST_READY1 : MVR_ST_READY0; }
uint16_t error_mask(int m) { return m ? MVR_ST_ERR1 : MVR_ST_ERR0; }
uint16_t limit_code(int m) { return m ? MVR_CTRL_LIMIT_CODE << 4 : MVR_CTRL_LIMIT_CODE; }

bool motor_error(uint16_t status, int m) {
  return (status & MVR_ST_ERROR) && (status & error_mask(m));
}

bool motor_off(const _StepMotorPar& mp) { return mp.phases == 1 || mp.phases == 2; }

// The device record that motor m drives, or null.
_StepDevicePar* device_of(int m) {
  uint8_t d = mvrdata.motor[m].device;
  if (d == 1 || d == 2) return &mvrdata.device[d - 1];
  return nullptr;
}

// Size of one motor step in device units (1 without device).
double step_size(int m) {
  const _StepDevicePar* dev = device_of(m);
  if (!dev) return 1.0;
  double s = static_cast<double>(dev->turn_incr) / mvrdata.motor[m].steps;
  if (!std::isfinite(s) || s <= 0.0) return 1.0;
  return s;
}

// Position after reaching the switch in the last direction of motor m.
float limit_position(int m) {
  const _StepDevicePar* dev = device_of(m);
  if (step_direction[m] < 0) return dev ? dev->min : MVR_POS_LOWER_LIMIT;
  return dev ? dev->max : MVR_POS_UPPER_LIMIT;
}

// Marker and motor checks of every function that names a motor.
int16_t check_motor(int16_t motor, int* m) {
  mvr_error = 0;
  if (!initialised()) return fail(MVR_E_NOT_INIT);
  *m = motor_index(motor);
  if (!(mvrdata.motors_used & (1 << *m))) return fail(MVR_E_MOT_NOT_USED);
  return 0;
}

uint8_t config_byte(const _StepMotorPar& mp) {
  uint8_t cfg = static_cast<uint8_t>(((mp.overlap & 1) << 3) | (mp.phases & 7));
  if (mp.min_lim % 2 != 0) cfg |= MVR_CFG_MIN_SWITCH;
  if (mp.min_lim > 0) cfg |= MVR_CFG_MIN_POSITIVE;
  if (mp.max_lim % 2 != 0) cfg |= MVR_CFG_MAX_SWITCH;
  if (mp.max_lim > 0) cfg |= MVR_CFG_MAX_POSITIVE;
  return cfg;
}

uint16_t port_of(int16_t adr) { return static_cast<uint16_t>(adr); }

uint16_t read_status() { return simulated() ? 0 : inpw(port_of(data_adr)); }

void copy_text(char* dest, size_t dest_size, const char* src) {
  if (!dest || dest_size == 0) return;
  size_t n = src ? std::strlen(src) : 0;
  if (n > dest_size - 1) n = dest_size - 1;
  if (n) std::memcpy(dest, src, n);
  dest[n] = '\0';
}

// ---- Kernel handle, bridge device, in-use mark, EEPROM ---------------------------

void take_kernel() {
  if (P.kernel_held) return;
  if (kernel_handle_acquire() != -1) P.kernel_held = true;
}

void give_kernel() {
  if (!P.kernel_held) return;
  kernel_handle_release();
  P.kernel_held = false;
}

void close_bridge() {
  if (mvr_priv.plx_handle) PLX_DeviceClose(mvr_priv.plx_handle);
  mvr_priv.plx_handle = nullptr;
  P.open_entry = -1;
}

// The controller's ports lie in local space 0 of the bridge (address space 2)
// when that is an I/O space, else in the first active I/O space from space 1.
bool controller_io_base(WDC_DEVICE_HANDLE dev, uint16_t* base) {
  auto io = [&](uint32_t i) {
    return i < dev->num_spaces && i < kWdcMaxSpaces && dev->spaces[i].kind == kAddrIo &&
           dev->spaces[i].active;
  };
  uint32_t chosen = kWdcMaxSpaces;
  if (io(2)) {
    chosen = 2;
  } else {
    for (uint32_t i = 1; i < kWdcMaxSpaces; ++i)
      if (io(i)) {
        chosen = i;
        break;
      }
  }
  if (chosen == kWdcMaxSpaces) return false;
  *base = static_cast<uint16_t>(dev->spaces[chosen].addr & 0xFFFF);
  return true;
}

// Opens the bridge of table entry `entry`; the device stays open.
bool open_bridge(int entry, uint16_t* base) {
  close_bridge();
  take_kernel();
  if (entry < 0 || entry >= MVR_MAX_MODULES || P.card_no[entry] < 0) return false;
  WDC_DEVICE_HANDLE dev = nullptr;
  if (P9050_Open(&dev, MVR_PCI_VENDOR, MVR_PCI_DEVICE, static_cast<uint32_t>(P.card_no[entry]),
                 2) != 1 ||
      !dev)
    return false;
  uint16_t b = 0;
  if (!controller_io_base(dev, &b)) {
    PLX_DeviceClose(dev);
    return false;
  }
  mvr_priv.plx_handle = dev;
  P.open_entry = entry;
  *base = b;
  return true;
}

// In-use mark of the open bridge; false when no bridge is open or the read fails.
bool test_in_use_bit() {
  if (!mvr_priv.plx_handle) return false;
  uint32_t v = 0;
  if (WDC_ReadAddr32(mvr_priv.plx_handle, 0, kInUseRegister, &v) != kWdSuccess) return false;
  return (v & 1) != 0;
}

void write_in_use_bit(bool on) {
  if (!mvr_priv.plx_handle) return;
  uint32_t v = 0;
  if (WDC_ReadAddr32(mvr_priv.plx_handle, 0, kInUseRegister, &v) != kWdSuccess) return;
  v = on ? (v | 1u) : (v & ~1u);
  WDC_WriteAddr32(mvr_priv.plx_handle, 0, kInUseRegister, v);
}

// Clears the in-use mark of entry j when its bridge is the open one.
void clear_in_use_bit_of(int j) {
  if (P.open_entry == j) write_in_use_bit(false);
}

uint8_t sum8(const uint8_t* p, int n) {
  unsigned s = 0;
  for (int i = 0; i < n; ++i) s += p[i];
  return static_cast<uint8_t>(s);
}

uint32_t access_code() { return qv_eeprom_access_code(); }

// Reads the EEPROM record (and the byte after it) into P.eep.
int16_t mvr_read_eeprom() {
  if (simulated()) return 0;
  if (!mvr_priv.plx_handle) return MVR_EEPROM_READ;
  uint8_t buf[MVR_EEP_RECORD + 1] = {};
  if (read_pci_eep(mvr_priv.plx_handle, MVR_PCI_DEVICE, MVR_EEP_SIZE, MVR_EEP_START,
                   MVR_EEP_RECORD + 1, buf) != 0)
    return MVR_EEPROM_READ;
  std::memcpy(P.eep, buf, sizeof buf);
  if (sum8(P.eep, MVR_EEP_RECORD) != MVR_EEP_SUM) return MVR_EEP_CHKSUM;
  return 0;
}

// Writes serial and date of P.eep with a fresh checksum; the byte after the
// record keeps what the EEPROM holds there.
int16_t mvr_write_eeprom() {
  if (simulated()) return 0;
  if (!mvr_priv.plx_handle) return MVR_EEPROM_WRITE;
  uint8_t last[2] = {};
  if (read_pci_eep(mvr_priv.plx_handle, MVR_PCI_DEVICE, MVR_EEP_SIZE,
                   MVR_EEP_START + MVR_EEP_RECORD - 1, 2, last) != 0)
    return MVR_EEPROM_READ;
  P.eep[MVR_EEP_RECORD] = last[1];
  P.eep[MVR_EEP_RECORD - 1] = static_cast<uint8_t>(MVR_EEP_SUM - sum8(P.eep, MVR_EEP_RECORD - 1));
  if (write_pci_eep(mvr_priv.plx_handle, MVR_PCI_DEVICE, MVR_EEP_SIZE, MVR_EEP_START,
                    MVR_EEP_RECORD + 1, P.eep) != 0)
    return MVR_EEPROM_WRITE;
  return mvr_read_eeprom();
}

// ---- Configuration file ------------------------------------------------------------

const char* const kBaseKeys[6] = {"BASEADR",    "USE_MOT",     "USE_DEV",
                                  "SIMULATION", "PCI_CARD_NO", "PCI_BUS_NO"};
enum { kBaseAdr, kUseMot, kUseDev, kSimulation, kPciCardNo, kPciBusNo };
const char* const kMotorKeys[10] = {"TMIN",   "TMAX",    "TDELTA",  "TPEAK",  "OVERLAP",
                                    "PHASES", "MIN_LIM", "MAX_LIM", "DEVICE", "STEPS"};
enum { kTmin, kTmax, kTdelta, kTpeak, kOverlap, kPhases, kMinLim, kMaxLim, kDevice, kSteps };
const char* const kDeviceKeys[5] = {"MIN", "MAX", "TURN_INCR", "UNIT", "SCALE"};
enum { kMin, kMax, kTurnIncr, kUnit, kScale };

struct ConfigFile {
  FILE* f = nullptr;
  _ParSet base{}, motor[2]{}, device[2]{};
  long base_pos = -1;
  ~ConfigFile() {
    if (f) std::fclose(f);
    free_parset(&base);
    for (auto& s : motor) free_parset(&s);
    for (auto& s : device) free_parset(&s);
  }
};

// Signed integer key: true when found (the value is then in *v).
bool read_int(FILE* f, const _ParSet* set, long pos, int pid, int* v) {
  int x = 0;
  if (get_parameter(f, set, pos, pid, &x, 'I', sizeof x) <= 0) return false;
  *v = x;
  return true;
}

// Unsigned integer key, clamped (unsigned compare) into lo..hi.
bool read_u16(FILE* f, const _ParSet* set, long pos, int pid, uint32_t lo, uint32_t hi,
              uint16_t* v) {
  int x = 0;
  if (get_parameter(f, set, pos, pid, &x, 'U', sizeof x) <= 0) return false;
  *v = static_cast<uint16_t>(limlu(static_cast<uint32_t>(x), lo, hi));
  return true;
}

bool read_float(FILE* f, const _ParSet* set, long pos, int pid, float* v) {
  float x = 0;
  if (get_parameter(f, set, pos, pid, &x, 'F', sizeof x) <= 0) return false;
  *v = x;
  return true;
}

int phase_weight(uint8_t phases) {
  if (phases == 0) return 8;
  if (phases == 1 || phases == 2) return 0;
  return phases;
}

// One [MOTORn] section into motor m.
int16_t init_motor_data(ConfigFile& cf, int m) {
  mvr_error = 0;
  _StepMotorPar& mp = mvrdata.motor[m];
  const _StepMotorPar& other = mvrdata.motor[1 - m];
  FILE* f = cf.f;
  const _ParSet* set = &cf.motor[m];
  long pos = get_section_pos(f, set);
  mp.stepping = 0;
  mp.position = MVR_POS_UNKNOWN;
  mp.target = 0.0f;

  // The timing pair is clamped whether it was read or defaulted, so that the
  // controller never gets TPEAK above TMIN or TMAX below TMIN.
  mp.tpeak = 150;
  read_u16(f, set, pos, kTpeak, 1, 65535, &mp.tpeak);
  int x = 0;
  uint32_t t = 250;
  if (get_parameter(f, set, pos, kTmin, &x, 'U', sizeof x) > 0) t = static_cast<uint32_t>(x);
  if (t < 50) t = 50;
  mp.tmin = static_cast<uint16_t>(limlu(t, mp.tpeak, 65535));
  t = 1500;
  if (get_parameter(f, set, pos, kTmax, &x, 'U', sizeof x) > 0) t = static_cast<uint32_t>(x);
  mp.tmax = static_cast<uint16_t>(limlu(t, mp.tmin, 65535));
  mp.tdelta = 250;
  read_u16(f, set, pos, kTdelta, 1, 65535, &mp.tdelta);
  mp.overlap = 0;
  if (read_int(f, set, pos, kOverlap, &x)) mp.overlap = static_cast<uint8_t>(lim(x, 0, 1));
  mp.phases = 1;
  if (read_int(f, set, pos, kPhases, &x)) {
    x = lim(x, 3, 8);
    mp.phases = static_cast<uint8_t>(x == 8 ? 0 : x);
  }
  orig_motor_phases[m] = mp.phases;

  if (phase_weight(other.phases) + phase_weight(mp.phases) > 8) return fail(MVR_E_WRONG_PHASES);

  mp.min_lim = 0;
  if (read_int(f, set, pos, kMinLim, &x)) mp.min_lim = static_cast<int8_t>(lim(x, -2, 2));
  mp.max_lim = 0;
  if (read_int(f, set, pos, kMaxLim, &x)) mp.max_lim = static_cast<int8_t>(lim(x, -2, 2));
  mp.device = 0;
  if (read_int(f, set, pos, kDevice, &x)) mp.device = static_cast<uint8_t>(lim(x, 0, 2));

  if (mp.device != 0 && other.device == mp.device && mp.phases != 1 && other.phases != 1)
    return fail(MVR_E_SAME_DEVICE);

  mp.steps = 200;
  read_u16(f, set, pos, kSteps, 1, 65535, &mp.steps);
  return 0;
}

// One [DEVICEn] section into device d (0 or 1).
void init_device_data(ConfigFile& cf, int d) {
  _StepDevicePar& dev = mvrdata.device[d];
  FILE* f = cf.f;
  const _ParSet* set = &cf.device[d];
  long pos = get_section_pos(f, set);
  std::memset(dev.unit, 0, sizeof dev.unit);
  std::memset(dev.scale, 0, sizeof dev.scale);
  bool ok = read_float(f, set, pos, kMin, &dev.min) && std::isfinite(dev.min);
  ok = read_float(f, set, pos, kMax, &dev.max) && std::isfinite(dev.max) && ok;
  float incr = 0;
  bool have_incr = read_float(f, set, pos, kTurnIncr, &incr) && incr > 0.0f && std::isfinite(incr);
  if (have_incr) dev.turn_incr = incr;
  ok = have_incr && ok;
  char text[kIniMaxLine + 1] = {};
  if (get_parameter(f, set, pos, kUnit, text, 'S', sizeof text) > 0)
    copy_text(dev.unit, sizeof dev.unit, text);
  if (get_parameter(f, set, pos, kScale, text, 'S', sizeof text) > 0)
    copy_text(dev.scale, sizeof dev.scale, text);
  if (!ok) {
    dev.min = 1.0f;
    dev.max = 4096.0f;
    dev.turn_incr = 1024.0f;
    std::memset(dev.unit, 0, sizeof dev.unit);
    std::memset(dev.scale, 0, sizeof dev.scale);
    copy_text(dev.scale, sizeof dev.scale, "Step");
  }
}

// ---- Card scan ------------------------------------------------------------------------

void empty_entry(_StepModInfo& e) {
  e = _StepModInfo{};
  e.module_type = -1;
  e.bus_number = -1;
  e.slot_number = -1;
  e.in_use = 0;
  e.init_status = -1;
  e.base_adr = 0;
}

struct CardSerial {
  char text[12] = {};
  uint32_t number = 0;
  uint16_t base = 0;
  int16_t init_status = -1;
};

uint32_t serial_number_of(const char* text) {
  if (std::strlen(text) < 2) return 0;
  uint64_t n = 0;
  const char* p = text + 2;
  if (*p < '0' || *p > '9') return 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    n = n * 10 + static_cast<uint64_t>(*p - '0');
    if (n > 0xFFFFFFFFu) return 0xFFFFFFFFu;
  }
  return static_cast<uint32_t>(n);
}

void mvr_read_card_serial(int k, uint32_t bridge_card, CardSerial* out) {
  if (simulated()) {
    std::snprintf(out->text, sizeof out->text, "000%u",
                  static_cast<unsigned>(k + 1) % 10u);  // k < 4
    out->number = static_cast<uint32_t>(k + 1);
    return;
  }
  WDC_DEVICE_HANDLE dev = nullptr;
  if (P9050_Open(&dev, MVR_PCI_VENDOR, MVR_PCI_DEVICE, bridge_card, 2) != 1 || !dev) {
    out->init_status = -3;
    return;
  }
  uint16_t base = 0;
  if (controller_io_base(dev, &base)) out->base = base;
  uint8_t buf[12] = {};
  if (read_pci_eep(dev, MVR_PCI_DEVICE, MVR_EEP_SIZE, MVR_EEP_START, 12, buf) == 0) {
    char text[12] = {};
    std::memcpy(text, buf, 11);
    copy_text(out->text, sizeof out->text, text);
    out->number = serial_number_of(out->text);
  }
  PLX_DeviceClose(dev);
}

void mvr_scan_cards() {
  for (int i = 0; i < MVR_MAX_MODULES; ++i) {
    empty_entry(mvr_mod[i]);
    P.card_no[i] = -1;
  }
  P.bus_count = 0;
  P.pci_count = 0;
  uint32_t card_num[MVR_MAX_MODULES] = {};
  WdPciSlot slots[MVR_MAX_MODULES] = {};
  uint32_t found = 0;
  if (qv_hWD != -1)
    found = P9050_CountQVCards(MVR_PCI_VENDOR, MVR_PCI_DEVICE, MVR_PCI_SUBSYSTEM, card_num, slots,
                               MVR_MAX_MODULES);
  P.pci_count = static_cast<int>(found < MVR_MAX_MODULES ? found : MVR_MAX_MODULES);
  std::memcpy(orig_mvr_mod, mvr_mod, sizeof mvr_mod);
  if (P.pci_count == 0) return;

  for (int k = 0; k < P.pci_count; ++k) {
    int16_t bus = static_cast<int16_t>(slots[k].bus);
    bool seen = false;
    for (int b = 0; b < P.bus_count; ++b) seen = seen || P.bus_list[b] == bus;
    if (!seen) P.bus_list[P.bus_count++] = bus;
  }
  InsertionSort(P.bus_list, static_cast<size_t>(P.bus_count), sizeof(int16_t), ShortCompare);

  CardSerial serial[MVR_MAX_MODULES];
  for (int k = 0; k < P.pci_count; ++k) mvr_read_card_serial(k, card_num[k], &serial[k]);

  bool taken[MVR_MAX_MODULES] = {};
  for (int r = 0; r < P.pci_count; ++r) {
    int best = -1;
    for (int k = 0; k < P.pci_count; ++k)
      if (!taken[k] && (best < 0 || serial[k].number < serial[best].number)) best = k;
    taken[best] = true;
    _StepModInfo& e = mvr_mod[r];
    e.module_type = MVR_TYPE_PCI;
    e.bus_number = static_cast<int16_t>(slots[best].bus);
    e.slot_number = static_cast<int16_t>(slots[best].slot);
    e.base_adr = serial[best].base;
    e.init_status = serial[best].init_status;
    copy_text(e.serial_no, sizeof e.serial_no, serial[best].text);
    P.card_no[r] = static_cast<int32_t>(card_num[best]);
  }
  std::memcpy(orig_mvr_mod, mvr_mod, sizeof mvr_mod);
}

// ---- Module initialisation -----------------------------------------------------------------

int16_t write_startup_values(int16_t motor) {
  static const int16_t kStartup[][2] = {
      {MVR_REG_CONFIG, 1},     {MVR_REG_TPEAK_HI, 0},  {MVR_REG_TPEAK_LO, 0},
      {MVR_REG_TDELTA_HI, 0},  {MVR_REG_TDELTA_LO, 1}, {MVR_REG_TMAX_HI, 0xFF},
      {MVR_REG_TMAX_LO, 0xFF}, {MVR_REG_TMIN_LO, 50},  {MVR_REG_TMIN_HI, 0},
  };
  for (const auto& w : kStartup) {
    int16_t r = MVR_set_parameter(motor, w[0], w[1]);
    if (r) return r;
  }
  return 0;
}

int16_t mvr_init_module(int i, int16_t force_use) {
  _StepModInfo& e = mvr_mod[i];
  const bool hw = !simulated();
  int16_t noted = 0;

  // A PCI module whose bridge is not open (after a clean-up) is opened again
  // whatever the base address says.
  const bool pci_closed = mvrdata.pci_card_no == i && e.module_type != -1 && P.open_entry != i;
  if (hw && (mvrdata.base_adr < 0xFFF || pci_closed)) {
    close_bridge();
    if (mvrdata.pci_card_no == i && e.module_type != -1) {
      uint16_t base = 0;
      if (!open_bridge(i, &base)) {
        e.init_status = -3;
        mvrdata.init = MVR_INIT_MARK;
        return MVR_WINDRV_ERR;
      }
      if (e.init_status == -3) e.init_status = -1;
      mvr_type = MVR_TYPE_PCI;
      e.module_type = MVR_TYPE_PCI;
      e.base_adr = mvrdata.base_adr = base;
      data_adr = static_cast<int16_t>(base + MVR_PCI_DATA_OFFSET);
    } else {
      if (mvrdata.pci_card_no < 0) mvrdata.init = MVR_INIT_MARK;
      int16_t r = MVR_test_id();
      if (r) return r;
      mvr_type = MVR_TYPE_ISA;
      e.module_type = MVR_TYPE_ISA;
      e.base_adr = mvrdata.base_adr;
      e.in_use = 1;
      data_adr = static_cast<int16_t>(mvrdata.base_adr + MVR_ISA_DATA_OFFSET);
    }
  }

  if (hw && e.in_use == 0) {
    if (e.module_type == MVR_TYPE_PCI) {
      if (test_in_use_bit()) {
        if (force_use) {
          e.in_use = 1;
          P.owned = i;
        } else {
          e.in_use = -1;
        }
      } else {
        e.in_use = 1;
        write_in_use_bit(true);
        P.owned = i;
      }
    } else {
      e.in_use = 1;
    }
  }

  if (!hw) {
    if (e.in_use == 1 && e.module_type == MVR_TYPE_PCI) clear_in_use_bit_of(i);
    e.base_adr = mvrdata.base_adr = 0;
  }

  if (hw && e.in_use == -1) {
    e.init_status = -4;
    close_bridge();
  }
  if (hw && e.in_use < 1) return MVR_IN_USE;

  if (e.module_type == MVR_TYPE_PCI) {
    if (mvr_read_eeprom() != 0) {
      e.init_status = -2;
      noted = MVR_EEP_CHKSUM;
    } else if (e.init_status == -2) {
      e.init_status = -1;
    }
    mvr_error = 0;
  }

  if (noted == 0 && (e.init_status == -1 || !hw)) e.init_status = 0;
  mvrdata.init = MVR_INIT_MARK;

  if (hw && e.module_type == MVR_TYPE_PCI) {
    if (e.init_status == 0 || force_use) {
      write_in_use_bit(true);
      noted = 0;
    } else if (e.in_use == 1) {
      write_in_use_bit(false);
      e.in_use = 0;
      return noted ? noted : static_cast<int16_t>(MVR_EEP_CHKSUM);
    }
  }

  for (int m = 0; m < 2; ++m)
    if (P.use_mot & (1 << m)) {
      int16_t r = write_startup_values(static_cast<int16_t>(m));
      if (r) return r;
    }
  for (int m = 0; m < 2; ++m)
    if (P.use_mot & (1 << m)) {
      int16_t r = send_motor_data(static_cast<int16_t>(m));
      if (r) return r;
    }
  return 0;
}

void reset_for_first_init() {
  std::memcpy(mvr_mod, orig_mvr_mod, sizeof mvr_mod);
  mvrdata.init = 0;
  mvrdata.motors_used = 0;
  mvrdata.devices_used = 0;
  mvrdata.simulation = 0;
  mvrdata.base_adr = kDefaultBase;
  data_adr = kDefaultBase + MVR_ISA_DATA_OFFSET;
  for (int m = 0; m < 2; ++m) {
    mvrdata.motor[m].phases = 1;
    orig_motor_phases[m] = 1;
    mvrdata.motor[m].device = 0;
  }
  mvrdata.pci_card_no = -1;
  mvr_priv.pci_bus_no = -1;
}

bool valid_mode(int v) { return v == 0 || v == MVR_TYPE_ISA || v == MVR_TYPE_PCI; }

}  // namespace

// ---- Configuration and initialisation ---------------------------------------------------------

int16_t MVR_init(const char* cfg_path) {
  P.cfg_path = cfg_path ? cfg_path : "";
  mvr_error = 0;

  if (initialised()) {
    if (mvrdata.motor[0].stepping || mvrdata.motor[1].stepping) return fail(MVR_E_STEP_ON);
  } else {
    if (!P.config_read) {
      mvr_error = 0;
      mvr_type = -1;
      P.pci_count = 0;
      take_kernel();
      mvr_scan_cards();
    }
    reset_for_first_init();
  }

  if (!cfg_path) return fail(MVR_OPEN_FILE);
  int v = check_if_valid(cfg_path, "MVR240");
  if (v != 0) return fail(static_cast<int16_t>(v));

  ConfigFile cf;
  cf.f = std::fopen(cfg_path, "rb");
  if (!cf.f) return fail(MVR_OPEN_FILE);
  P.platform = kPlatformLinux;

  static const char* const kMotorSections[2] = {"MOTOR1", "MOTOR2"};
  static const char* const kDeviceSections[2] = {"DEVICE1", "DEVICE2"};
  if (create_parset(&cf.base, 6, kBaseKeys) != 0) return fail(MVR_MEM_ALLOC);
  cf.base.name = "BASE";
  for (int n = 0; n < 2; ++n) {
    if (create_parset(&cf.motor[n], 10, kMotorKeys) != 0) return fail(MVR_MEM_ALLOC);
    cf.motor[n].name = kMotorSections[n];
    if (create_parset(&cf.device[n], 5, kDeviceKeys) != 0) return fail(MVR_MEM_ALLOC);
    cf.device[n].name = kDeviceSections[n];
  }
  cf.base_pos = get_section_pos(cf.f, &cf.base);
  FILE* f = cf.f;
  const long bp = cf.base_pos;

  int x = 0;
  if (read_int(f, &cf.base, bp, kBaseAdr, &x))
    mvrdata.base_adr = static_cast<uint16_t>(lim(x, 0, 1020) & ~3);
  int sim = -1;
  if (P.forced_mode != 0) {
    sim = P.forced_mode;
    P.forced_mode = 0;
  } else if (read_int(f, &cf.base, bp, kSimulation, &x)) {
    sim = x;
  }
  if (valid_mode(sim)) mvrdata.simulation = static_cast<uint16_t>(sim);
  if (read_int(f, &cf.base, bp, kPciCardNo, &x)) mvrdata.pci_card_no = lim(x, -1, 3);
  if (read_int(f, &cf.base, bp, kPciBusNo, &x))
    mvr_priv.pci_bus_no = static_cast<int16_t>(lim(x, -1, 3));
  int use_mot = 0;
  if (read_int(f, &cf.base, bp, kUseMot, &x)) use_mot = lim(x, 0, 3);
  P.use_mot = use_mot;
  mvrdata.motors_used = static_cast<uint8_t>(mvrdata.motors_used | use_mot);

  for (int m = 0; m < 2; ++m)
    if (use_mot & (1 << m)) {
      if (init_motor_data(cf, m) != 0) break;
    }
  if (mvr_error != 0) return mvr_error;

  if (use_mot != 0) {
    mvrdata.devices_used = (use_mot & 1) ? mvrdata.motor[0].device : mvrdata.motor[1].device;
  } else if (!initialised()) {
    int use_dev = 0;
    if (read_int(f, &cf.base, bp, kUseDev, &x)) use_dev = lim(x, 0, 3);
    mvrdata.devices_used = static_cast<uint8_t>(use_dev);
    for (int n = 0; n < 2; ++n)
      if (use_dev & (1 << n)) {
        init_motor_data(cf, n);
        init_device_data(cf, n);
      }
    mvr_error = 0;
  }

  for (int m = 0; m < 2; ++m)
    if (use_mot & (1 << m)) {
      uint8_t d = mvrdata.motor[m].device;
      if (d == 1 || d == 2) init_device_data(cf, d - 1);
    }

  std::fclose(cf.f);
  cf.f = nullptr;
  orig_mvrdata = mvrdata;
  P.config_read = true;

  if (mvrdata.simulation == 0) {
    if (mvr_priv.pci_bus_no >= P.bus_count)
      mvr_priv.pci_bus_no = static_cast<int16_t>(P.bus_count - 1);
    if (mvrdata.pci_card_no >= P.pci_count) mvrdata.pci_card_no = P.pci_count - 1;
  } else if (mvrdata.simulation == MVR_TYPE_ISA) {
    mvr_mod[0].module_type = MVR_TYPE_ISA;
    mvrdata.pci_card_no = -1;
    mvr_priv.pci_bus_no = -1;
    mvr_type = MVR_TYPE_ISA;
  } else {
    mvr_mod[0].module_type = MVR_TYPE_PCI;
    mvr_mod[0].slot_number = 10;
    if (mvrdata.pci_card_no >= P.pci_count) mvrdata.pci_card_no = P.pci_count - 1;
    mvr_type = MVR_TYPE_PCI;
  }

  int tried = 0;
  const int bus_no = mvr_priv.pci_bus_no;
  for (int i = 0; i < MVR_MAX_MODULES; ++i) {
    bool bus_ok = bus_no < 0 || bus_no > 3 ||
                  (bus_no < P.bus_count && mvr_mod[i].bus_number == P.bus_list[bus_no]);
    bool card_ok = mvrdata.pci_card_no < 0 || mvrdata.pci_card_no == i;
    if (!bus_ok || !card_ok) continue;
    ++tried;
    mvr_error = mvr_init_module(i, 0);
    if (mvr_error == 0 || tried == P.pci_count) break;
  }
  if (tried == 0) return fail(MVR_E_NOT_INIT);
  return mvr_error;
}

void MVR_force_mode(int16_t type) {
  if (type != 0) P.forced_mode = type;
}

int16_t MVR_get_module_info(int16_t module_no, _StepModInfo* info) {
  if (module_no < 0 || module_no >= MVR_MAX_MODULES) return fail(MVR_MOD_NO);
  if (info) *info = mvr_mod[module_no];
  return 0;
}

int16_t MVR_get_parameters(StepMotorData* data) {
  if (data) *data = mvrdata;
  return fail(initialised() ? 0 : MVR_E_NOT_INIT);
}

int16_t MVR_get_id(int16_t* id) {
  mvr_error = 0;
  if (!initialised()) return fail(MVR_E_NOT_INIT);
  int16_t v = MVR_ID;
  if (!simulated()) v = static_cast<int16_t>(inpw(mvrdata.base_adr) & 0xFF);
  if (id) *id = v;
  return 0;
}

int16_t MVR_test_id() {
  int16_t id = 0;
  int16_t r = MVR_get_id(&id);
  if (r) return r;
  if (id != MVR_ID) return fail(MVR_E_WRONG_ID);
  return 0;
}

int16_t MVR_set_mode(int16_t mode, int16_t force_use, int16_t module_no) {
  mvr_error = 0;
  if (!P.config_read) return fail(MVR_E_NOT_INIT);
  if (!valid_mode(mode)) return fail(MVR_BAD_PAR_VAL);
  const uint16_t old = mvrdata.simulation;

  if (mode == 0) {
    if (old != 0) {
      std::memcpy(mvr_mod, orig_mvr_mod, sizeof mvr_mod);
      mvrdata = orig_mvrdata;
      module_no = static_cast<int16_t>(mvrdata.pci_card_no);
    }
    if (P.pci_count == 0) {
      // The ISA model: bring it up as the first initialisation does.
      mvrdata.simulation = 0;
      mvrdata.pci_card_no = -1;
      mvrdata.base_adr = orig_mvrdata.base_adr;
      int16_t r = mvr_init_module(0, force_use);
      if (r != 0) mvrdata.simulation = old;
      return fail(r);
    }
    mvrdata.simulation = 0;
  }

  int counted = 0;
  int16_t last = 0;
  for (int j = 0; j < MVR_MAX_MODULES; ++j) {
    _StepModInfo& e = mvr_mod[j];
    const bool chosen = j == module_no;
    if (mode != 0) {
      mvr_type = mode;
      mvrdata.simulation = static_cast<uint16_t>(mode);
      if (old == 0 && e.in_use == 1 && e.module_type == MVR_TYPE_PCI) clear_in_use_bit_of(j);
      if (chosen) {
        last = mvr_init_module(j, force_use);
        if (last == 0) ++counted;
      } else {
        e.module_type = -1;
        e.slot_number = -1;
        e.init_status = -1;
        e.in_use = 0;
      }
      continue;
    }
    if (e.module_type == -1) {
      e.in_use = 0;
      continue;
    }
    if (old == 0) {
      if (e.in_use == 1 && !chosen && e.module_type == MVR_TYPE_PCI) clear_in_use_bit_of(j);
      if (chosen && e.in_use == -1) {
        if (e.base_adr == 0) continue;
        if (force_use) e.in_use = 0;
      } else if (chosen && e.in_use == 1) {
        ++counted;
        continue;
      }
    }
    if (chosen || e.in_use == -1) {
      mvrdata.base_adr = 0;
      e.init_status = -1;
      last = mvr_init_module(j, force_use);
      ++counted;
    } else {
      e.in_use = 0;
    }
  }
  if (counted == 0) return fail(MVR_E_NOT_INIT);
  mvr_error = last;
  return last != 0 ? last : mode;
}

int16_t MVR_get_mode() { return static_cast<int16_t>(mvrdata.simulation); }

int16_t MVR_get_error_string(int16_t error_id, char* dest, int16_t max_len) {
  int32_t idx = std::abs(static_cast<int32_t>(error_id));
  int16_t result = 0;
  if (idx > MVR_MAX_ERR) {
    idx = MVR_MAX_ERR;
    result = MVR_MAX_ERR;
  }
  char text[1001] = {};
  const char* row = mvr_error_texts[idx];
  if (idx == 8 || idx == 15) {
    const int16_t saved = mvr_error;
    uint16_t status = 0;
    if (MVR_get_status(&status) != 0) status = 0;
    mvr_error = saved;
    unsigned e1 = status & 0x0F, e2 = (status >> 4) & 0x0F;
    std::snprintf(text, sizeof text,
                  " %s - MVR status = 0x%x"
                  "\n\n   BUSY = %d, READY0 = %d, READY1 = %d, ERROR = %d"
                  "\n   Motor 1 error code = %u - \n   - %s"
                  "\n   Motor 2 error code = %u - \n   - %s",
                  row, static_cast<unsigned>(status), (status >> 15) & 1, (status >> 14) & 1,
                  (status >> 12) & 1, (status >> 13) & 1, e1, mvr_ctrl_error_texts[e1], e2,
                  mvr_ctrl_error_texts[e2]);
  } else if (idx == 1 || idx == 2 || idx == 4) {
    std::snprintf(text, sizeof text, "%s%s", row, P.cfg_path.c_str());
  } else {
    std::snprintf(text, sizeof text, "%s", row);
  }
  if (dest && max_len > 0) copy_text(dest, static_cast<size_t>(max_len), text);
  return result;
}

void mvr_cleanup() {
  if (P.owned >= 0 && P.owned < MVR_MAX_MODULES) {
    _StepModInfo& e = mvr_mod[P.owned];
    if (e.in_use == 1) {
      if (e.base_adr != 0 && e.module_type == MVR_TYPE_PCI && mvr_priv.plx_handle)
        write_in_use_bit(false);
      e.in_use = 0;
    }
    e.init_status = -1;
  }
  if (P.platform != kPlatformCurrent) close_bridge();
  if (!mvr_priv.plx_handle) give_kernel();
}

void mvr_reset_driver_state() {
  close_bridge();
  give_kernel();
  mvrdata = StepMotorData{};
  orig_mvrdata = StepMotorData{};
  for (int i = 0; i < MVR_MAX_MODULES; ++i) {
    mvr_mod[i] = _StepModInfo{};
    orig_mvr_mod[i] = _StepModInfo{};
  }
  mvr_priv = {-1, nullptr};
  mvr_error = 0;
  mvr_type = -1;
  data_adr = kDefaultBase + MVR_ISA_DATA_OFFSET;
  orig_motor_phases[0] = orig_motor_phases[1] = 1;
  step_direction[0] = step_direction[1] = 1;
  st[0] = st[1] = 0;
  P = PrivateState{};
}

// ---- Register protocol --------------------------------------------------------------------------

int16_t MVR_write(int16_t motor, uint16_t port, uint16_t value) {
  mvr_error = 0;
  if (!initialised()) return fail(MVR_E_NOT_INIT);
  const int m = motor_index(motor);
  uint16_t status = read_status();
  if (status & MVR_ST_BUSY) return fail(MVR_E_MOD_BUSY);

  _StepMotorPar& mp = mvrdata.motor[m];
  if (mp.stepping & 0x7F) {
    const bool err = motor_error(status, m);
    if (status & ready_bit(m)) {
      mp.position = mp.target;
      mp.stepping = 0;
      if (err) {
        mp.stepping = 0x80;
        if ((status & error_mask(m)) == limit_code(m)) mp.position = limit_position(m);
      }
    } else if (err) {
      mp.stepping |= 0x80;
    }
  }

  if (!simulated()) outpw(port, value);

  int32_t polls = 0;
  do {
    status = read_status();
  } while ((status & MVR_ST_BUSY) && ++polls < MVR_BUSY_POLLS);
  if (status & MVR_ST_BUSY) return fail(MVR_E_MOD_BUSY);
  if (motor_error(status, m)) return fail(MVR_E_MOD_ERR);
  return mvr_error;
}

int16_t MVR_set_parameter(int16_t motor, int16_t reg, int16_t value) {
  int m = 0;
  if (int16_t r = check_motor(motor, &m)) return r;
  if (reg < 1 || reg > MVR_LAST_WRITE_REG) return fail(MVR_E_WRONG_REG);
  if (mvrdata.motor[m].stepping) return fail(MVR_E_STEP_ON);
  const uint16_t port = port_of(data_adr);
  if (int16_t r = MVR_write(motor, port, static_cast<uint16_t>(MVR_CMD_SELECT + MVR_CMD_MOTOR * m)))
    return r;
  return MVR_write(motor, port, static_cast<uint16_t>((reg << 8) + (value & 0xFF)));
}

int16_t MVR_get_parameter(int16_t motor, int16_t reg, int16_t* value) {
  int m = 0;
  if (int16_t r = check_motor(motor, &m)) return r;
  if (reg < 1 || reg > MVR_LAST_READ_REG) return fail(MVR_E_WRONG_REG);
  if (mvrdata.motor[m].stepping) return fail(MVR_E_STEP_ON);
  if (int16_t r = MVR_write(motor, port_of(data_adr),
                            static_cast<uint16_t>(MVR_CMD_SELECT + MVR_CMD_MOTOR * m + reg)))
    return r;
  int16_t v = simulated() ? 0 : static_cast<int16_t>(inpw(port_of(data_adr)));
  if (value) *value = v;
  return 0;
}

// CONFIG first, then TMIN before TMAX, so that from the start-up values
// (TMAX 0xFFFF, TMIN 50, TPEAK 0) every byte written leaves a valid pair:
// TPEAK <= TMIN <= TMAX and TMIN >= 50.
int16_t send_motor_data(int16_t m) {
  const int idx = m > 0 ? 1 : 0;
  const _StepMotorPar& mp = mvrdata.motor[idx];
  const int16_t writes[][2] = {
      {MVR_REG_CONFIG, config_byte(mp)},
      {MVR_REG_TMIN_HI, static_cast<int16_t>(mp.tmin >> 8)},
      {MVR_REG_TMIN_LO, static_cast<int16_t>(mp.tmin & 0xFF)},
      {MVR_REG_TMAX_HI, static_cast<int16_t>(mp.tmax >> 8)},
      {MVR_REG_TMAX_LO, static_cast<int16_t>(mp.tmax & 0xFF)},
      {MVR_REG_TDELTA_HI, static_cast<int16_t>(mp.tdelta >> 8)},
      {MVR_REG_TDELTA_LO, static_cast<int16_t>(mp.tdelta & 0xFF)},
      {MVR_REG_TPEAK_HI, static_cast<int16_t>(mp.tpeak >> 8)},
      {MVR_REG_TPEAK_LO, static_cast<int16_t>(mp.tpeak & 0xFF)},
  };
  for (const auto& w : writes) {
    int16_t r = MVR_set_parameter(m, w[0], w[1]);
    if (r) return r;
  }
  return 0;
}

// ---- Positioning, limits, status ---------------------------------------------------------------

int16_t MVR_calibrate(int16_t motor, float* value) {
  int m = 0;
  if (int16_t r = check_motor(motor, &m)) return r;
  _StepMotorPar& mp = mvrdata.motor[m];
  if (mp.stepping) return fail(MVR_E_STEP_ON);
  if (!value) return fail(MVR_BAD_PAR_VAL);
  float v = *value;
  if (const _StepDevicePar* dev = device_of(m)) {
    v = limf(v, dev->min, dev->max);
    const double s = step_size(m);
    const double n = std::trunc(round_dwn((static_cast<double>(v) - dev->min) / s));
    v = static_cast<float>(dev->min + s * n);
  }
  mp.position = v;
  *value = v;
  return 0;
}

int16_t MVR_get_position(int16_t motor, float* position) {
  int m = 0;
  if (int16_t r = check_motor(motor, &m)) return r;
  if (position) *position = mvrdata.motor[m].position;
  return 0;
}

int16_t MVR_set_position(int16_t motor, float position) {
  int m = 0;
  if (int16_t r = check_motor(motor, &m)) return r;
  const _StepMotorPar& mp = mvrdata.motor[m];
  if (mp.position == MVR_POS_UNKNOWN) return fail(MVR_E_NOT_CAL);
  double n = 0;
  if (const _StepDevicePar* dev = device_of(m)) {
    if (position < dev->min || position > dev->max) return fail(MVR_E_WRONG_WL);
    n = round_dwn((static_cast<double>(position) - mp.position) / step_size(m));
  } else {
    n = round_dwn(static_cast<double>(position) - mp.position);
  }
  return MVR_step(motor, saturate_cast<int32_t>(n));
}

int16_t MVR_step(int16_t motor, int32_t steps) {
  mvr_error = 0;
  if (!initialised()) return fail(MVR_E_NOT_INIT);
  if (steps == 0) return 0;
  int m = 0;
  if (int16_t r = check_motor(motor, &m)) return r;
  _StepMotorPar& mp = mvrdata.motor[m];
  const double s = step_size(m);
  if (mp.position == MVR_POS_UNKNOWN) return fail(MVR_E_NOT_CAL);
  if (mp.stepping) return fail(MVR_E_STEP_ON);
  if (motor_off(mp)) return fail(MVR_E_MOT_OFF);
  const int64_t count = steps < 0 ? -static_cast<int64_t>(steps) : steps;
  if (count > MVR_MAX_STEPS) return fail(MVR_E_WRONG_ST);
  const double h = mp.position + s * static_cast<double>(steps);
  if (const _StepDevicePar* dev = device_of(m)) {
    if (h - dev->min < -s / 10 || h - dev->max > s / 10) return fail(MVR_E_WRONG_ST);
  }
  st[m] = static_cast<int32_t>(count);
  step_direction[m] = steps < 0 ? -1 : 1;
  uint16_t cmd = static_cast<uint16_t>((steps < 0 ? MVR_CMD_DOWN : MVR_CMD_UP) + MVR_CMD_MOTOR * m);
  if (count > 15) {
    if (int16_t r = MVR_set_parameter(motor, MVR_REG_COUNT_HI, static_cast<int16_t>(count >> 8)))
      return r;
    if (int16_t r = MVR_set_parameter(motor, MVR_REG_COUNT_LO, static_cast<int16_t>(count & 0xFF)))
      return r;
  } else {
    cmd = static_cast<uint16_t>(cmd + count);
  }
  if (simulated()) st[m] = static_cast<int32_t>(8 * count);
  if (int16_t r = MVR_write(motor, port_of(data_adr), cmd)) return r;
  mp.stepping = 1;
  mp.target = static_cast<float>(h);
  return 0;
}

namespace {

int16_t limit_move(int16_t motor, int16_t upper, bool off) {
  int m = 0;
  if (int16_t r = check_motor(motor, &m)) return r;
  _StepMotorPar& mp = mvrdata.motor[m];
  if (mp.stepping) return fail(MVR_E_STEP_ON);
  if (motor_off(mp)) return fail(MVR_E_MOT_OFF);
  const bool up = upper != 0;
  if ((up ? mp.max_lim : mp.min_lim) % 2 == 0) return fail(MVR_E_MOT_NO_SWITCH);
  const _StepDevicePar* dev = device_of(m);
  float target = 0;
  uint16_t cmd = 0;
  if (!up) {
    step_direction[m] = -1;
    target = dev ? dev->min : MVR_POS_LOWER_LIMIT;
    cmd = off ? MVR_CMD_OFF_LOWER : MVR_CMD_TO_LOWER;
  } else {
    step_direction[m] = 1;
    target = dev ? dev->max : MVR_POS_UPPER_LIMIT;
    cmd = off ? MVR_CMD_OFF_UPPER : MVR_CMD_TO_UPPER;
  }
  cmd = static_cast<uint16_t>(cmd + MVR_CMD_MOTOR * m);
  if (int16_t r = MVR_write(motor, port_of(data_adr), cmd)) return r;
  mp.stepping = 1;
  mp.target = target;
  if (simulated()) st[m] = off ? 40 : 80;
  return 0;
}

}  // namespace

int16_t MVR_step_to_limit(int16_t motor, int16_t upper) { return limit_move(motor, upper, false); }

int16_t MVR_step_off_limit(int16_t motor, int16_t upper) { return limit_move(motor, upper, true); }

int16_t MVR_test_if_stepping(int16_t motor, float* position) {
  int m = 0;
  if (int16_t r = check_motor(motor, &m)) return r;
  _StepMotorPar& mp = mvrdata.motor[m];
  auto out = [&](int16_t result) {
    if (position) *position = mp.position;
    return result ? fail(result) : result;
  };
  if (mp.stepping == 0) return out(0);
  if (mp.stepping & 0x80) {
    mp.position = MVR_POS_UNKNOWN;
    mp.stepping = 0;
    return out(MVR_E_STEP_ERR);
  }
  uint16_t status = 0;
  if (simulated()) {
    if (st[m] > 0) {
      --st[m];
      status = 0;
    } else {
      status = ready_bit(m);
    }
  } else {
    status = inpw(port_of(data_adr));
  }
  if (status & MVR_ST_BUSY) {
    mp.stepping = 0;
    mp.position = MVR_POS_UNKNOWN;
    return out(MVR_E_MOD_BUSY);
  }
  const bool err = motor_error(status, m);
  if (status & ready_bit(m)) {
    mp.position = mp.target;
    mp.stepping = 0;
    if (err) {
      if ((status & error_mask(m)) == limit_code(m)) mp.position = limit_position(m);
      return out(MVR_E_STEP_ERR);
    }
    return out(0);
  }
  if (err) {
    mp.position = MVR_POS_UNKNOWN;
    mp.stepping = 0;
    return out(MVR_E_STEP_ERR);
  }
  if (position) *position = mp.position;
  return 1;
}

int16_t MVR_cancel_stepping(int16_t motor, float* position) {
  int m = 0;
  if (int16_t r = check_motor(motor, &m)) return r;
  _StepMotorPar& mp = mvrdata.motor[m];
  int16_t r = MVR_write(motor, port_of(data_adr),
                        static_cast<uint16_t>(MVR_CMD_CANCEL + MVR_CMD_MOTOR * m));
  if (r == 0 && mp.stepping) {
    mp.position = MVR_POS_UNKNOWN;
    mp.stepping = 0;
  }
  if (simulated()) st[m] = 0;
  if (position) *position = mp.position;
  return r;
}

int16_t MVR_activate_motor(int16_t motor, int16_t on) {
  int m = 0;
  if (int16_t r = check_motor(motor, &m)) return r;
  _StepMotorPar& mp = mvrdata.motor[m];
  if (mp.stepping) return fail(MVR_E_STEP_ON);
  mp.phases = on ? orig_motor_phases[m] : 1;
  mp.position = MVR_POS_UNKNOWN;
  return MVR_set_parameter(motor, MVR_REG_CONFIG, config_byte(mp));
}

int16_t MVR_test_if_motor_active(int16_t motor, int16_t* active) {
  int m = 0;
  if (int16_t r = check_motor(motor, &m)) return r;
  const _StepMotorPar& mp = mvrdata.motor[m];
  int16_t a = 1;
  if (!mp.stepping) {
    int code = mp.phases;
    if (!simulated()) {
      int16_t v = 0;
      if (int16_t r = MVR_get_parameter(motor, MVR_REG_CONFIG, &v)) return r;
      code = v;
    }
    code &= 7;
    a = (code == 1 || code == 2) ? 0 : 1;
  }
  if (active) *active = a;
  return 0;
}

int16_t MVR_get_switch_state(int16_t motor, int16_t* state) {
  int m = 0;
  if (int16_t r = check_motor(motor, &m)) return r;
  const _StepMotorPar& mp = mvrdata.motor[m];
  if (mp.stepping) return fail(MVR_E_STEP_ON);
  if (mp.min_lim == 0 && mp.max_lim == 0) return fail(MVR_E_MOT_NO_SWITCH);
  int16_t v = 0;
  if (int16_t r = MVR_get_parameter(motor, MVR_REG_SWITCH, &v)) return r;
  if (state) *state = static_cast<int16_t>(v & 3);
  return 0;
}

int16_t MVR_get_status(uint16_t* status) {
  mvr_error = 0;
  if (!initialised()) return fail(MVR_E_NOT_INIT);
  uint16_t s = read_status();
  if (status) *status = s;
  return 0;
}

// ---- EEPROM record
// ---------------------------------------------------------------------------------

int16_t MVR_get_eeprom_data(char* buffer) {
  mvr_error = 0;
  if (!initialised()) return fail(MVR_E_NOT_INIT);
  if (mvr_type == MVR_TYPE_ISA) return fail(MVR_FUNC_NSUP);
  if (!buffer) return fail(MVR_BAD_PAR_VAL);
  if (simulated()) {
    std::memcpy(buffer, kSimSerial, 12);
    std::memcpy(buffer + 12, kSimDate, 12);
  }
  int16_t r = mvr_read_eeprom();
  if (r == 0 && !simulated()) {
    std::memcpy(buffer, P.eep, 12);
    std::memcpy(buffer + 12, P.eep + 12, 12);
  }
  return fail(r);
}

int16_t MVR_write_eeprom_data(uint16_t access_code_given, char* buffer) {
  mvr_error = 0;
  if (!initialised()) return fail(MVR_E_NOT_INIT);
  if (mvr_type == MVR_TYPE_ISA) return fail(MVR_FUNC_NSUP);
  if (!buffer) return fail(MVR_BAD_PAR_VAL);
  if (access_code_given != access_code()) return fail(MVR_EEP_WR_DIS);
  std::memcpy(P.eep, buffer, 12);
  std::memcpy(P.eep + 12, buffer + 12, 12);
  int16_t r = mvr_write_eeprom();
  if (r == 0 && !simulated()) {
    std::memcpy(buffer, P.eep, 12);
    std::memcpy(buffer + 12, P.eep + 12, 12);
  }
  return fail(r);
}

// ---- Twins
// -------------------------------------------------------------------------------------------

int16_t MVRstd_init(const char* cfg_path) { return MVR_init(cfg_path); }
int16_t MVRstd_get_module_info(int16_t module_no, _StepModInfo* info) {
  return MVR_get_module_info(module_no, info);
}
int16_t MVRstd_calibrate(int16_t motor, float* value) { return MVR_calibrate(motor, value); }
int16_t MVRstd_get_position(int16_t motor, float* position) {
  return MVR_get_position(motor, position);
}
int16_t MVRstd_set_position(int16_t motor, float position) {
  return MVR_set_position(motor, position);
}
int16_t MVRstd_step(int16_t motor, int32_t steps) { return MVR_step(motor, steps); }
int16_t MVRstd_step_to_limit(int16_t motor, int16_t upper) {
  return MVR_step_to_limit(motor, upper);
}
int16_t MVRstd_step_off_limit(int16_t motor, int16_t upper) {
  return MVR_step_off_limit(motor, upper);
}
int16_t MVRstd_test_if_stepping(int16_t motor, float* position) {
  return MVR_test_if_stepping(motor, position);
}
int16_t MVRstd_cancel_stepping(int16_t motor, float* position) {
  return MVR_cancel_stepping(motor, position);
}
int16_t MVRstd_get_parameters(StepMotorData* data) { return MVR_get_parameters(data); }
int16_t MVRstd_activate_motor(int16_t motor, int16_t on) { return MVR_activate_motor(motor, on); }
int16_t MVRstd_test_if_motor_active(int16_t motor, int16_t* active) {
  return MVR_test_if_motor_active(motor, active);
}
int16_t MVRstd_get_switch_state(int16_t motor, int16_t* state) {
  return MVR_get_switch_state(motor, state);
}
int16_t MVRstd_get_id(int16_t* id) { return MVR_get_id(id); }
int16_t MVRstd_test_id() { return MVR_test_id(); }
int16_t MVRstd_set_parameter(int16_t motor, int16_t reg, int16_t value) {
  return MVR_set_parameter(motor, reg, value);
}
int16_t MVRstd_get_parameter(int16_t motor, int16_t reg, int16_t* value) {
  return MVR_get_parameter(motor, reg, value);
}
int16_t MVRstd_get_status(uint16_t* status) { return MVR_get_status(status); }
int16_t MVRstd_set_mode(int16_t mode, int16_t force_use, int16_t module_no) {
  return MVR_set_mode(mode, force_use, module_no);
}
int16_t MVRstd_get_mode() { return MVR_get_mode(); }
int16_t MVRstd_get_error_string(int16_t error_id, char* dest, int16_t max_len) {
  return MVR_get_error_string(error_id, dest, max_len);
}
int16_t MVRstd_get_eeprom_data(char* buffer) { return MVR_get_eeprom_data(buffer); }
int16_t MVRstd_write_eeprom_data(uint16_t access_code, char* buffer) {
  return MVR_write_eeprom_data(access_code, buffer);
}

}  // namespace qv
