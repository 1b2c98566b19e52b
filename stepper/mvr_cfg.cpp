// Step-motor driver: the configuration file ([BASE], [MOTORn], [DEVICEn]
// sections) read into the driver's records.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "common/limits.h"
#include "common/qv_ini.h"
#include "stepper/mvr_priv.h"

namespace qv {
namespace mvr_detail {
namespace {

// The enum below each key table gives the keys' positions in it, and those positions are passed to
// the reader. A new key needs the same place in both, and the count given to create_parset in
// read_config_file must match.
const char* const kBaseKeys[6] = {"BASEADR",    "USE_MOT",     "USE_DEV",
                                  "SIMULATION", "PCI_CARD_NO", "PCI_BUS_NO"};
enum { kBaseAdr, kUseMot, kUseDev, kSimulation, kPciCardNo, kPciBusNo };
const char* const kMotorKeys[10] = {"TMIN",   "TMAX",    "TDELTA",  "TPEAK",  "OVERLAP",
                                    "PHASES", "MIN_LIM", "MAX_LIM", "DEVICE", "STEPS"};
enum { kTmin, kTmax, kTdelta, kTpeak, kOverlap, kPhases, kMinLim, kMaxLim, kDevice, kSteps };
const char* const kDeviceKeys[5] = {"MIN", "MAX", "TURN_INCR", "UNIT", "SCALE"};
enum { kMin, kMax, kTurnIncr, kUnit, kScale };

// Owns the open file and the parameter sets, so each early return in read_config_file closes and
// frees them. The empty initialisers matter, because some sets may not have been created yet when
// the destructor runs.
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

// The configuration file's reader: a line too long for it hides what lies
// behind it, so MVR_init reports the file as damaged (MVR_READ_STR) instead
// of running with defaults.
IniReader g_ini;

// Signed integer key: true when found (the value is then in *v).
bool read_int(FILE* f, const _ParSet* set, long pos, int pid, int* v) {
  // Reads into a local, so *v keeps its old value when the key is missing. Callers rely on this by
  // storing the default first; the other number readers work the same way.
  int x = 0;
  if (!g_ini.key(f, set, pos, pid, &x, 'I', sizeof x)) return false;
  *v = x;
  return true;
}

// Unsigned integer key: true when found.
bool read_uint(FILE* f, const _ParSet* set, long pos, int pid, uint32_t* v) {
  int x = 0;
  if (!g_ini.key(f, set, pos, pid, &x, 'U', sizeof x)) return false;
  *v = static_cast<uint32_t>(x);
  return true;
}

// Unsigned integer key, clamped (unsigned compare) into lo..hi.
bool read_u16(FILE* f, const _ParSet* set, long pos, int pid, uint32_t lo, uint32_t hi,
              uint16_t* v) {
  uint32_t x = 0;
  if (!read_uint(f, set, pos, pid, &x)) return false;
  *v = static_cast<uint16_t>(limlu(x, lo, hi));
  return true;
}

bool read_float(FILE* f, const _ParSet* set, long pos, int pid, float* v) {
  float x = 0;
  if (!g_ini.key(f, set, pos, pid, &x, 'F', sizeof x)) return false;
  *v = x;
  return true;
}

bool read_text(FILE* f, const _ParSet* set, long pos, int pid, char* text, size_t size) {
  return g_ini.key(f, set, pos, pid, text, 'S', size);
}

// Number of phase outputs a motor takes from the shared eight. The stored value 0 stands for 8
// phases, and 1 or 2 take none.
int phase_weight(uint8_t phases) {
  if (phases == 0) return 8;
  if (phases == 1 || phases == 2) return 0;
  return phases;
}

// One [MOTORn] section into motor m.
int16_t init_motor_data(ConfigFile& cf, int m) {
  mvr_error = 0;
  _StepMotorPar& mp = mvrdata.motor[m];
  // For motor 0 this record still holds what it had before this read, while for motor 1 it may
  // already hold the new motor 0.
  const _StepMotorPar& other = mvrdata.motor[1 - m];
  FILE* f = cf.f;
  const _ParSet* set = &cf.motor[m];
  long pos = g_ini.section(f, set);
  mp.stepping = 0;
  mp.position = MVR_POS_UNKNOWN;
  mp.target = 0.0f;

  // The timing pair is clamped whether it was read or defaulted, so that the
  // controller never gets TPEAK above TMIN or TMAX below TMIN.
  mp.tpeak = 150;
  read_u16(f, set, pos, kTpeak, 1, 65535, &mp.tpeak);
  int x = 0;
  uint32_t t = 250;
  read_uint(f, set, pos, kTmin, &t);
  // TMIN is first raised to 50, then to TPEAK. With TPEAK=300 and TMIN missing, the default 250
  // becomes 300, and TMAX=200 is then raised to 300 as well.
  if (t < 50) t = 50;
  mp.tmin = static_cast<uint16_t>(limlu(t, mp.tpeak, 65535));
  t = 1500;
  read_uint(f, set, pos, kTmax, &t);
  mp.tmax = static_cast<uint16_t>(limlu(t, mp.tmin, 65535));
  mp.tdelta = 250;
  read_u16(f, set, pos, kTdelta, 1, 65535, &mp.tdelta);
  mp.overlap = 0;
  if (read_int(f, set, pos, kOverlap, &x)) mp.overlap = static_cast<uint8_t>(lim(x, 0, 1));
  // The default 1 stays only when PHASES is missing. A value that is present is clamped to 3..8,
  // so 2 becomes 3, and 8 is stored as 0.
  mp.phases = 1;
  if (read_int(f, set, pos, kPhases, &x)) {
    x = lim(x, 3, 8);
    mp.phases = static_cast<uint8_t>(x == 8 ? 0 : x);
  }
  orig_motor_phases[m] = mp.phases;

  // Both motors together may use at most 8 phases: 4 + 4 passes, 5 + 4 is refused, and 8 goes only
  // with a motor of weight 0.
  if (phase_weight(other.phases) + phase_weight(mp.phases) > 8) return fail(MVR_E_WRONG_PHASES);

  mp.min_lim = 0;
  if (read_int(f, set, pos, kMinLim, &x)) mp.min_lim = static_cast<int8_t>(lim(x, -2, 2));
  mp.max_lim = 0;
  if (read_int(f, set, pos, kMaxLim, &x)) mp.max_lim = static_cast<int8_t>(lim(x, -2, 2));
  mp.device = 0;
  if (read_int(f, set, pos, kDevice, &x)) mp.device = static_cast<uint8_t>(lim(x, 0, 2));

  // Two motors may name the same device only if at least one of them has phases 1. Device 0 means
  // none and is not compared.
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
  long pos = g_ini.section(f, set);
  std::memset(dev.unit, 0, sizeof dev.unit);
  std::memset(dev.scale, 0, sizeof dev.scale);
  // MIN, MAX and TURN_INCR count only as a set. ok stands last in the next line so that MAX is
  // read even if MIN failed.
  bool ok = read_float(f, set, pos, kMin, &dev.min) && std::isfinite(dev.min);
  ok = read_float(f, set, pos, kMax, &dev.max) && std::isfinite(dev.max) && ok;
  float incr = 0;
  bool have_incr = read_float(f, set, pos, kTurnIncr, &incr) && incr > 0.0f && std::isfinite(incr);
  if (have_incr) dev.turn_incr = incr;
  ok = have_incr && ok;
  // Large enough for a whole line of the file; copy_text then gets the size of the smaller field.
  char text[kIniMaxLine + 1] = {};
  if (read_text(f, set, pos, kUnit, text, sizeof text)) copy_text(dev.unit, sizeof dev.unit, text);
  if (read_text(f, set, pos, kScale, text, sizeof text)) copy_text(dev.scale, sizeof dev.scale, text);
  // One missing or unusable number replaces the whole section, unit and scale included. MIN=0,
  // MAX=100, TURN_INCR=0 therefore gives 1 to 4096 with 1024 per turn and the scale "Step".
  if (!ok) {
    dev.min = 1.0f;
    dev.max = 4096.0f;
    dev.turn_incr = 1024.0f;
    std::memset(dev.unit, 0, sizeof dev.unit);
    std::memset(dev.scale, 0, sizeof dev.scale);
    copy_text(dev.scale, sizeof dev.scale, "Step");
  }
}

bool valid_mode(int v) { return v == 0 || v == MVR_TYPE_ISA || v == MVR_TYPE_PCI; }

}  // namespace

int16_t read_config_file(const char* cfg_path) {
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
  // The flag collects damage over all later reads, so it is cleared once here and checked after
  // the motor and the device sections.
  g_ini.damaged = false;
  // Put back if the file proves damaged, so that half-read values do not stay in mvrdata.
  const StepMotorData before = mvrdata;
  cf.base_pos = g_ini.section(cf.f, &cf.base);
  FILE* f = cf.f;
  const long bp = cf.base_pos;

  int x = 0;
  if (read_int(f, &cf.base, bp, kBaseAdr, &x))
    mvrdata.base_adr = static_cast<uint16_t>(lim(x, 0, 1020) & ~3);
  // -1 is not a valid mode, so a missing SIMULATION key leaves the present setting unchanged.
  int sim = -1;
  // A forced mode overrides the file for this one read and is then used up.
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
  // Bit mask: 1 is the first motor, 2 the second, 3 both.
  if (read_int(f, &cf.base, bp, kUseMot, &x)) use_mot = lim(x, 0, 3);
  P.use_mot = use_mot;
  mvrdata.motors_used = static_cast<uint8_t>(mvrdata.motors_used | use_mot);

  for (int m = 0; m < 2; ++m)
    if (use_mot & (1 << m)) {
      // Stops at the first error, because a further call would clear mvr_error on entry and lose
      // it.
      if (init_motor_data(cf, m) != 0) break;
    }
  // Checked before mvr_error, so a damaged file is reported as such even if it also caused a motor
  // error.
  if (g_ini.damaged) {
    mvrdata = before;
    return fail(MVR_READ_STR);
  }
  if (mvr_error != 0) return mvr_error;

  if (use_mot != 0) {
    mvrdata.devices_used = (use_mot & 1) ? mvrdata.motor[0].device : mvrdata.motor[1].device;
  } else if (!initialised()) {
    // Use of the devices alone, without motors. The motor sections are still read for their
    // settings, but an error in them does not count and is cleared below.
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
      // Device numbers start at 1 and the records at 0; device 0 means the motor has none.
      if (d == 1 || d == 2) init_device_data(cf, d - 1);
    }

  std::fclose(cf.f);
  // Keeps the destructor from closing the file a second time.
  cf.f = nullptr;
  if (g_ini.damaged) {
    mvrdata = before;
    return fail(MVR_READ_STR);
  }
  // Copied only after both damage checks, so this copy holds a completely read configuration.
  orig_mvrdata = mvrdata;
  P.config_read = true;
  return 0;
}

}  // namespace mvr_detail
}  // namespace qv
