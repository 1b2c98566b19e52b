// The USB detector-control module driver: settings, the module scan and its
// ordering inside RFZ units, module bring-up, modes, reconnection, close and
// clean-up, and the stdcall twins.
#include "detector/driver/grtusb_fun.h"

#include <cstdio>
#include <cstring>

#include "common/limits.h"
#include "common/qv_ini.h"
#include "detector/driver/grt_err.h"
#include "detector/driver/grt_sim.h"
#include "detector/driver/qv_usb_fun.h"

namespace qv {

// Takes up to four modules from a USB scan or from simulated numbering to a configured state, and
// back to released. GRTUSB_init picks the mode, scans in hardware mode, and has ReadSection fill
// the _orig tables from the settings file or from defaults. init_usb_detector_module then copies
// one _orig row over the live row, connects the device, loads its EEPROM block and applies the
// parameters. GRTUSB_set_mode runs the same bring-up again, so a flag or device number meant to
// last must be in the _orig row first. Close and clean-up go through ReleaseModule, which switches
// outputs off before disconnecting.
GRTUSBdata grtusb[kGrtUsbModules] = {};
GRTUSBdata grtusb_orig[kGrtUsbModules] = {};
GRTUSBModInfo grtusb_mod[kGrtUsbModules] = {};
GRTUSBModInfo orig_grtusb_mod[kGrtUsbModules] = {};
_GRTUSBPrivData grtusb_priv[kGrtUsbModules] = {};
_GRTUSBPrivData grtusb_priv_orig[kGrtUsbModules] = {};
_GRTUSBPrivData* grtusb_priv_data = nullptr;
// After a scan this is the number of modules found, capped at 4. In simulation GRTUSB_init counts
// the modules it marks active instead.
uint32_t no_of_grtusb_modules = 0, orig_no_of_grtusb_modules = 0;
// Has two uses: during bring-up it counts the modules tried so far, and afterwards it is recounted
// from the active flags. Calls addressed to module -1 use it to end their loop, so it must match
// the flags.
int32_t grtusb_active_count = 0;
int16_t grtusb_hardware = kGrtUsbHardware;
// The state is 0 before the first successful init, then 1 for hardware or -1 for simulation.
int32_t grtusb_init_state = 0, grtusb_init_called = 0;
// Requests for the next GRTUSB_init, which resets them once it reaches bring-up. A mode or first
// module of -1 and a count of 0 mean that nothing is forced.
int16_t forced_usb_mode = -1, forced_no_of_usb_modules = 0, forced_usb_first_module = -1;
int16_t rfzeep_valid[kGrtUsbModules] = {};
uint8_t grtusb_eep_buffer[kGrtUsbModules][kGrtUsbEepSlot] = {};
int16_t rfzlim_valid[kGrtUsbModules] = {};
uint8_t rfzlim_buffer[kGrtUsbModules][5] = {};

namespace {

const char* const kBaseKeys[] = {"SIMULATION_USB"};
// Module keys; the position is the parameter id.
const char* const kModuleKeys[] = {
    "GRTUSB_ACTIVE", "C1U_P5V",      "C1U_M5V",      "C1U_P12V",     "C1U_GAIN_HV",  "C1U_COOLING",
    "C1U_COOLVOLT",  "C1U_COOLCURR", "C2U_P5V",      "C2U_M5V",      "C2U_P12V",     "C2U_GAIN_HV",
    "C2U_COOLING",   "C2U_COOLVOLT", "C2U_COOLCURR", "C3U_P5V",      "C3U_M5V",      "C3U_P12V",
    "C3U_GAIN_HV",   "C3U_COOLING",  "C3U_COOLVOLT", "C3U_COOLCURR", "C4U_P5V",      "C4U_M5V",
    "C4U_P12V",      "C4U_GAIN_HV",  "C4U_COOLING",  "C4U_COOLVOLT", "C4U_COOLCURR", "C5U_DIGOUT"};
constexpr int kModuleKeyCount = 30;
static_assert(sizeof kModuleKeys / sizeof kModuleKeys[0] == kModuleKeyCount);
const char* const kSectionNames[] = {"GRTUSB_MODULE1", "GRTUSB_MODULE2", "GRTUSB_MODULE3",
                                     "GRTUSB_MODULE4"};

// Any mode other than 0 counts as simulation, not just 200.
bool Sim() { return grtusb_hardware != kGrtUsbHardware; }
bool ModNumber(int m) { return m >= 0 && m < kGrtUsbModules; }

int16_t Err(int16_t code) {
  grt_err = code;
  return code;
}

// A module type of -1 means no module and an init value of -1 means not brought up. Plain zeros
// would not do, because an init value of 0 stands for success.
void ClearInfo(GRTUSBModInfo& info) {
  info = GRTUSBModInfo{};
  info.module_type = -1;
  info.init = -1;
}

// Clears the live tables and leaves the _orig tables alone. Device numbers become -1 because 0 is
// a valid slot.
void ClearModules() {
  for (int m = 0; m < kGrtUsbModules; ++m) {
    ClearInfo(grtusb_mod[m]);
    grtusb[m] = GRTUSBdata{};
    grtusb_priv[m] = _GRTUSBPrivData{};
    grtusb_priv[m].dev_no = grtusb_priv[m].ftdi_dev_no = -1;
  }
}

// The destination must hold 12 bytes. At most 11 characters are copied after zeroing, so the
// result is terminated even when the source is longer.
void CopySerial(char* dest, const char* src) {
  std::memset(dest, 0, 12);
  for (int i = 0; i < 11 && src[i]; ++i) dest[i] = src[i];
}

// Owns both key lists for the length of GRTUSB_init, so its early error returns need no release
// code of their own.
struct KeyLists {
  _ParSet base{};
  _ParSet module{};
  KeyLists() {
    base.name = "GRTUSB_BASE";
    module.name = kSectionNames[0];
  }
  bool Create() {
    return create_parset(&base, 1, kBaseKeys) == 0 &&
           create_parset(&module, kModuleKeyCount, kModuleKeys) == 0;
  }
  ~KeyLists() {
    free_parset(&base);
    free_parset(&module);
  }
};

// Fills the _orig rows of module m, defaults first and then whatever the section holds. Without a
// file, or with a negative position for a missing section, the defaults stay and the module is
// inactive. Active modules are added to grtusb_active_count, which the caller must zero
// beforehand.
void ReadSection(int m, FILE* f, _ParSet* set, long pos) {
  grtusb_orig[m] = GRTUSBdata{};
  _GRTUSBPrivData& po = grtusb_priv_orig[m];
  po = _GRTUSBPrivData{};
  // A gain limit of 0 would force the gain to 0 later, so the default is the full 100.
  for (auto& l : po.gain_hv_limit) l = 100;
  po.dev_no = po.ftdi_dev_no = -1;
  if (Sim()) {
    grtusb_priv[m].dev_no = grtusb_priv[m].ftdi_dev_no = m;
    po.dev_no = po.ftdi_dev_no = m;
  } else if (static_cast<uint32_t>(m) < no_of_grtusb_modules) {
    // The row was just cleared, so the device numbers found by the scan are put back here.
    // Bring-up copies this row over the live one and would otherwise lose them.
    po.dev_no = grtusb_priv[m].dev_no;
    po.ftdi_dev_no = grtusb_priv[m].ftdi_dev_no;
  }
  if (!f || !set || pos < 0) return;
  GRTUSBdata& r = grtusb_orig[m];
  int v = 0;
  int found = get_parameter(f, set, pos, 0, &v, 'I', sizeof v);
  if (found != 1) {
    // The flag is also accepted under the key ACTIVE. The key list serves all four sections, so
    // its usual name is restored right after the second lookup.
    std::snprintf(set->par[0].name, sizeof set->par[0].name, "%s", "ACTIVE");
    found = get_parameter(f, set, pos, 0, &v, 'I', sizeof v);
    std::snprintf(set->par[0].name, sizeof set->par[0].name, "%s", kModuleKeys[0]);
  }
  if (found == 1) {
    r.active = static_cast<int16_t>(lim(v, 0, 1));
    po.active = r.active;
    if (r.active == 1) ++grtusb_active_count;
  }
  // The id is the key's position in kModuleKeys. Ids 1 to 28 form four groups of seven, one for
  // each connector, and 29 is the digital output. A key that is absent leaves its field at 0.
  for (int id = 1; id <= kGrtUsbParameters; ++id) {
    if (id == 29) {
      unsigned int u = 0;
      if (get_parameter(f, set, pos, id, &u, 'U', sizeof u) == 1)
        r.C5U_DIGOUT = static_cast<int16_t>(limlu(u, 0, 255));
    } else if (int16_t* s = grtusb_switch_field(&r, id)) {
      if (get_parameter(f, set, pos, id, &v, 'I', sizeof v) == 1)
        *s = static_cast<int16_t>(lim(v, 0, 1));
    } else if (float* x = grtusb_real_field(&r, id)) {
      // The position in the group selects the upper limit. For C2U_COOLVOLT the id is 13 and (13 -
      // 1) % 7 = 5, which gives 5.0; id 14 gives 6 and so 2.0, and a gain gives 3 and so 100.
      const int w = (id - 1) % 7;
      const float high = w == 3 ? 100.0f : w == 5 ? 5.0f : 2.0f;
      float fv = 0;
      if (get_parameter(f, set, pos, id, &fv, 'F', sizeof fv) == 1) *x = limf(fv, 0.0f, high);
    }
  }
}

}  // namespace

// Finds the modules and fixes which index each one gets. Candidates are first numbered in table
// order so that their serial numbers can be read, then renumbered by unit position and serial
// number. Live settings are cleared at the start, so each module has to be brought up again
// afterwards.
void scan_usb_detector_modules() {
  for (auto& v : rfzeep_valid) v = 0;
  for (auto& v : rfzlim_valid) v = 0;
  ClearModules();
  const int found = QVUSB_find_devices(5);
  // A negative result from the search counts as no modules, and anything above the four table rows
  // is cut to 4.
  no_of_grtusb_modules = static_cast<uint32_t>(found > 0 ? (found > 4 ? 4 : found) : 0);
  orig_no_of_grtusb_modules = no_of_grtusb_modules;
  // With no modules found the function returns just below, so the saved copy has to be cleared
  // here too. Otherwise a later switch to hardware mode would restore old entries.
  std::memcpy(orig_grtusb_mod, grtusb_mod, sizeof grtusb_mod);
  const int n = static_cast<int>(no_of_grtusb_modules);
  if (n == 0) return;

  struct Candidate {
    int slot = -1, dev_num = -1, com_port = 0;
    unsigned int number = 0, order = 0;
    char text[16] = {};
    bool taken = false;
  } cand[kGrtUsbModules];
  int c = 0;
  for (int s = 0; s < 8 && c < n; ++s) {
    if (usb_dev[s].dev_kind != 5) continue;
    cand[c].slot = s;
    cand[c].dev_num = usb_dev[s].dev_num;
    cand[c].com_port = usb_dev[s].com_port;
    // Index c is provisional. The serial number is read by module index in the next loop, so the
    // device numbers must be in place before it.
    grtusb_priv[c].dev_no = grtusb_priv_orig[c].dev_no = s;
    grtusb_priv[c].ftdi_dev_no = grtusb_priv_orig[c].ftdi_dev_no = usb_dev[s].dev_num;
    ++c;
  }
  for (int j = 0; j < c; ++j) {
    char text[16] = {};
    unsigned int number = 0, order = 0;
    if (get_grtusb_serial_number(static_cast<int16_t>(j), &number, text, &order) < 0) {
      // A module whose serial number cannot be read stays in the list with number and position 0.
      // It matches neither unit position and comes first when the rest are sorted by number.
      cand[j].number = cand[j].order = 0;
    } else {
      text[11] = '\0';
      std::memcpy(cand[j].text, text, sizeof text);
      cand[j].number = number;
      cand[j].order = order;
    }
  }
  // The modules of an RFZ unit alternate, position 1 first; the rest by number.
  bool alternating = true;
  for (int k = 0; k < c; ++k) {
    // Positions wanted run 1, 2, 1, 2. With serial 20 at position 2, serial 10 at position 0 and
    // serial 20 at position 1, index 0 gets the third candidate and index 1 the first. Index 2
    // then finds no position 1 left and takes serial 10 by number.
    const unsigned int want = (k % 2) + 1;
    int pick = -1;
    if (alternating) {
      for (int j = 0; j < c; ++j)
        if (!cand[j].taken && cand[j].order == want &&
            (pick < 0 || cand[j].number < cand[pick].number))
          pick = j;
      // Once a position is missing the alternation ends for good, and the candidates that remain
      // are taken by number even if they carry a position.
      if (pick < 0) alternating = false;
    }
    if (!alternating)
      for (int j = 0; j < c; ++j)
        if (!cand[j].taken && (pick < 0 || cand[j].number < cand[pick].number)) pick = j;
    if (pick < 0) break;
    cand[pick].taken = true;
    GRTUSBModInfo& info = grtusb_mod[k];
    CopySerial(info.serial_no, cand[pick].text);
    // A real module gets the value 200 as well. The tests in this driver compare the type with -1
    // to see whether a module exists, so it does not tell the mode.
    info.module_type = kGrtUsbSimulation;
    info.com_port = static_cast<int16_t>(cand[pick].com_port);
    grtusb_priv[k].dev_no = grtusb_priv_orig[k].dev_no = cand[pick].slot;
    grtusb_priv[k].ftdi_dev_no = grtusb_priv_orig[k].ftdi_dev_no = cand[pick].dev_num;
  }
  // The data blocks were read per candidate; the modules read theirs again.
  for (auto& v : rfzeep_valid) v = 0;
  // GRTUSB_set_mode restores this copy when it returns from simulation, because simulation
  // overwrites the live entries.
  std::memcpy(orig_grtusb_mod, grtusb_mod, sizeof grtusb_mod);
}

// Brings up one module from its _orig rows. The index is not checked and must be 0 to 3. Problems
// with the device or its EEPROM are recorded in the init field, while the return value is mostly
// that of the final parameter call, so callers need to look at both.
int16_t init_usb_detector_module(int m) {
  grtusb[m] = grtusb_orig[m];
  grtusb_data[0] = &grtusb[m];
  grtusb_priv[m] = grtusb_priv_orig[m];
  grtusb_priv_data = &grtusb_priv[m];
  GRTUSBModInfo& info = grtusb_mod[m];
  _GRTUSBPrivData& p = grtusb_priv[m];
  int16_t remembered = 0;
  if (!Sim()) {
    // grtusb_active_count holds the modules already tried in this pass, so the caller has to zero
    // it before the first one. A module without a type, or beyond the number found, is made
    // inactive.
    if (info.module_type == -1 ||
        grtusb_active_count >= static_cast<int32_t>(no_of_grtusb_modules)) {
      grtusb[m].active = 0;
      ClearInfo(info);
      return GRT_NOT_INIT;
    }
    if (QVUSB_connect_device(static_cast<int16_t>(p.dev_no)) != 0) {
      info.init = -9;
      remembered = GRT_CONNECT_USB_MOD;
    } else {
      info.module_type = kGrtUsbSimulation;
      info.in_use = usb_dev_info[p.dev_no].connection;
    }
    // Counted before the result is examined, so a module that could not be used still takes its
    // place among those found.
    ++grtusb_active_count;
    // The module cannot be used, so it is made inactive. The call still returns 0, and the -4 in
    // init tells the caller.
    if (info.in_use < 1) {
      info.init = -4;
      grtusb[m].active = 0;
      return 0;
    }
  } else {
    // A simulated module has no connection to make. Its own index serves as device number and so
    // selects its register image.
    info.in_use = 1;
    p.dev_no = p.ftdi_dev_no = m;
  }
  uint8_t* slot = grtusb_eep_buffer[m];
  const int r = load_grtusb_adjust_para_from_eeprom(static_cast<int16_t>(m),
                                                    reinterpret_cast<char*>(slot), 1);
  // A failed EEPROM load does not end the bring-up. It is kept as -2 in init, and the general
  // error is cleared for the steps that follow.
  grt_err = 0;
  if (r < 0) {
    info.init = -2;
    remembered = GRT_EEP_CHKSUM;
  } else if (info.serial_no[0] == '\0') {
    if (!Sim()) {
      char text[16] = {};
      // The serial number starts at byte 16 of the EEPROM block just loaded and takes up to 11
      // characters or ends at a zero byte.
      for (int i = 0; i < 11 && slot[16 + i]; ++i) text[i] = static_cast<char>(slot[16 + i]);
      CopySerial(info.serial_no, text);
    } else {
      // Simulated modules are numbered 0001 to 0004; index 2 gives 0003.
      std::snprintf(info.serial_no, sizeof info.serial_no, "000%d", (m & 3) + 1);
    }
  }
  // On hardware, success is entered only over the untouched -1, so callers repeating a bring-up
  // must first set init back to -1. In simulation an earlier value is overwritten.
  if (remembered == 0 && (info.init == -1 || Sim())) info.init = 0;
  // All outputs and coolers go off before the settings are applied, so a module left running by an
  // earlier session starts from a known state.
  disable_outputs_usb(static_cast<int16_t>(m), -1, 1);
  p.outputs_enabled = 0;
  for (int16_t l = 0; l < 4; ++l) {
    int16_t v = 0;
    // Comes before the parameters because a gain is clamped to the module's limits when it is
    // stored. The value returned in v is not needed here.
    grt_err = GRTUSB_get_gain_HV_limit(static_cast<int16_t>(m), l, &v);
  }
  const int16_t s = GRTUSB_set_parameters(static_cast<int16_t>(m), 0, &grtusb[m]);
  grt_err = s;
  return s;
}

// Takes the first module counted from 1 and stores it from 0, so 3 becomes 2 and 0 becomes -1,
// meaning no choice. Nothing changes until GRTUSB_init runs.
void GRTUSB_force_mode(int16_t mode, int16_t no_of_modules, int16_t first_module) {
  forced_usb_mode = mode;
  forced_no_of_usb_modules = no_of_modules;
  forced_usb_first_module = static_cast<int16_t>(first_module - 1);
}

// The mode is settled first, then the records are read, then the active modules are brought up.
// The result is that of the last module tried, so an earlier module's failure shows in its own
// init status.
int16_t GRTUSB_init(const char* ini_file) {
  KeyLists keys;
  if (!keys.Create()) return Err(GRT_MEM_ALLOC);
  // With nothing forced the value is -1, which differs from both modes, so an ordinary repeated
  // init starts from cleared tables as well.
  if (grtusb_init_state == 0 || forced_usb_mode != grtusb_hardware) {
    for (auto& v : rfzeep_valid) v = 0;
    for (auto& v : rfzlim_valid) v = 0;
    grtusb_hardware = kGrtUsbHardware;
    grtusb_active_count = 0;
    no_of_grtusb_modules = 0;
    for (int m = 0; m < kGrtUsbModules; ++m) sim_ovld_cnt[m] = sim_curr_cnt[m] = 0;
    ClearModules();
  }
  // Applied before the scan, so a first init with simulation forced does not search the USB bus.
  if (grtusb_init_state <= 0 && forced_usb_mode >= 0) grtusb_hardware = forced_usb_mode;
  if (!Sim()) scan_usb_detector_modules();
  grtusb_init_called = 1;
  grtusb_active_count = 0;
  grt_err_string[0] = '\0';

  if (!ini_file || !*ini_file) {
    if (forced_usb_mode >= 0) grtusb_hardware = forced_usb_mode;
    if (!Sim()) no_of_grtusb_modules = orig_no_of_grtusb_modules;
    const int first = forced_usb_first_module < 0 ? 0 : forced_usb_first_module;
    // With a count of 2 and a stored first index of 1, last is 3 and modules 1 and 2 become
    // active. Without a count the loop runs to the end of the table, but only the first module is
    // made active.
    const int last = forced_no_of_usb_modules > 0 ? first + forced_no_of_usb_modules : 4;
    for (int m = first; m < last && m < kGrtUsbModules; ++m) {
      ReadSection(m, nullptr, nullptr, -1);
      if (forced_no_of_usb_modules > 0 || m == first) {
        grtusb_orig[m].active = 1;
        grtusb_priv_orig[m].active = 1;
        ++grtusb_active_count;
      }
    }
  } else {
    const int valid = check_if_valid(ini_file, "GRTUSB");
    if (valid != 0) return static_cast<int16_t>(valid);
    FILE* f = std::fopen(ini_file, "r");
    if (!f) return Err(GRT_OPEN_FILE);
    const long base_pos = get_section_pos(f, &keys.base);
    if (base_pos < 0) {
      std::fclose(f);
      return GRT_OPEN_FILE;
    }
    int sim = 0;
    bool have = get_parameter(f, &keys.base, base_pos, 0, &sim, 'I', sizeof sim) == 1;
    // A forced mode outranks the file and is used up here.
    if (forced_usb_mode >= 0) {
      sim = forced_usb_mode;
      have = true;
      forced_usb_mode = -1;
    }
    // A mode other than 0 or 200 is ignored and the current one stays.
    if (have && (sim == kGrtUsbHardware || sim == kGrtUsbSimulation))
      grtusb_hardware = static_cast<int16_t>(sim);
    for (int m = 0; m < kGrtUsbModules; ++m) {
      // One key list serves all four sections, so just its section name changes from module to
      // module.
      keys.module.name = kSectionNames[m];
      const long pos = get_section_pos(f, &keys.module);
      ReadSection(m, f, &keys.module, pos);
    }
    std::fclose(f);
  }
  if (grtusb_active_count == 0) return Err(GRT_NO_ACT_MOD);
  Set_RFZ_mode(Sim() ? 5 : 0, 0);
  if (Sim()) {
    // No scan supplies a count in simulation, so it is built from the records. A forced range
    // replaces the active flags from the file.
    no_of_grtusb_modules = 0;
    const int first = forced_usb_first_module < 0 ? 0 : forced_usb_first_module;
    if (forced_no_of_usb_modules > 0) {
      for (auto& r : grtusb_orig) r.active = 0;
      for (int m = first; m < kGrtUsbModules &&
                          no_of_grtusb_modules < static_cast<uint32_t>(forced_no_of_usb_modules);
           ++m) {
        grtusb_orig[m].active = 1;
        grtusb_mod[m].module_type = grtusb_hardware;
        // Simulated ports are made up as 10 to 13.
        grtusb_mod[m].com_port = static_cast<int16_t>(m + 10);
        ++no_of_grtusb_modules;
      }
    } else {
      for (int m = 0; m < kGrtUsbModules; ++m)
        if (grtusb_orig[m].active) {
          grtusb_mod[m].module_type = grtusb_hardware;
          grtusb_mod[m].com_port = static_cast<int16_t>(m + 10);
          ++no_of_grtusb_modules;
        }
    }
  }
  grt_err = 0;
  grtusb_init_state = Sim() ? -1 : 1;
  forced_usb_mode = -1;
  forced_usb_first_module = -1;
  forced_no_of_usb_modules = 0;
  // Restarts at 0 because the bring-up now counts modules tried, where ReadSection counted modules
  // named.
  grtusb_active_count = 0;
  uint32_t found = 0;
  // A module the settings no longer name is not left active from before.
  for (int m = 0; m < kGrtUsbModules; ++m)
    if (!grtusb_orig[m].active) grtusb[m].active = 0;
  for (int m = 0; m < kGrtUsbModules; ++m) {
    if (!grtusb_orig[m].active) continue;
    grtusb[m].active = 1;
    grt_err = init_usb_detector_module(m);
    // Keeps the saved copy in step, so the serial number and status survive a stay in simulation.
    orig_grtusb_mod[m] = grtusb_mod[m];
    if (grtusb_mod[m].module_type != -1) ++found;
    if (found >= no_of_grtusb_modules) break;
  }
  // The bring-up may have cleared some active flags, so the count is taken again from the records.
  grtusb_active_count = 0;
  for (const auto& r : grtusb)
    if (r.active) ++grtusb_active_count;
  if (found == 0) return Err(GRT_NO_ACT_MOD);
  return grt_err;
}

// The flag and the error code share the return value, so compare with 1 rather than with non-zero.
int16_t GRTUSB_test_if_active(int16_t mod_no) {
  if (!ModNumber(mod_no)) return Err(GRT_MOD_NO);
  return grtusb[mod_no].active;
}

int16_t GRTUSB_get_init_status(int16_t mod_no, int16_t* ini_status) {
  if (!ModNumber(mod_no)) return Err(GRT_MOD_NO);
  if (ini_status) *ini_status = grtusb_mod[mod_no].init;
  return 0;
}

// A null pointer is accepted and does nothing. Before the first successful init the caller gets a
// cleared entry.
int16_t GRTUSB_get_module_info(int16_t mod_no, GRTUSBModInfo* mod_info) {
  if (!ModNumber(mod_no)) return Err(GRT_MOD_NO);
  if (!mod_info) return 0;
  if (grtusb_init_state == 0) {
    ClearInfo(*mod_info);
    return 0;
  }
  GRTUSBModInfo& info = grtusb_mod[mod_no];
  // A connected module that came up well but has a blank serial number gets another read here. The
  // text is stored in the table, so later calls skip the read.
  if (!Sim() && info.module_type != -1 && info.init == 0 && info.in_use == 1 &&
      info.serial_no[0] == '\0') {
    char text[16] = {};
    unsigned int number = 0;
    if (get_grtusb_serial_number(mod_no, &number, text, nullptr) >= 0)
      CopySerial(info.serial_no, text);
  }
  *mod_info = info;
  return 0;
}

int16_t GRTUSB_get_mode() { return grtusb_hardware; }

namespace {

// Does nothing unless the module is in use, so it can be called twice. Outputs go off first
// because that takes register writes over the connection.
void ReleaseModule(int m) {
  GRTUSBModInfo& info = grtusb_mod[m];
  if (info.in_use != 1) return;
  disable_outputs_usb(static_cast<int16_t>(m), -1, 1);
  grtusb_priv[m].outputs_enabled = 0;
  // A simulated module's number names no slot of the accessory table.
  if (!Sim()) QVUSB_disconnect_device(static_cast<int16_t>(grtusb_priv[m].dev_no));
  info.in_use = 0;
}

}  // namespace

// Switches mode and chooses the modules by their in_use entries; a null list selects none. Success
// returns the mode itself, which is 0 for hardware, so 0 is not an error here.
int16_t GRTUSB_set_mode(int16_t mode, const int16_t* in_use) {
  if (grtusb_init_state == 0) return GRT_NOT_INIT;
  if (mode != kGrtUsbHardware && mode != kGrtUsbSimulation) return Err(GRT_BAD_PAR_VAL);
  const int16_t old = grtusb_hardware;
  if (mode == kGrtUsbHardware) {
    grtusb_active_count = 0;
    // Simulation changed types and ports in the live entries, so the entries saved from the scan
    // are put back before modules are judged by type.
    if (old != kGrtUsbHardware) std::memcpy(grtusb_mod, orig_grtusb_mod, sizeof grtusb_mod);
  }
  grtusb_hardware = mode;
  Set_RFZ_mode(Sim() ? 5 : 0, 0);
  int ok = 0;
  int16_t last = 0;
  for (int m = 0; m < kGrtUsbModules; ++m) {
    GRTUSBModInfo& info = grtusb_mod[m];
    _GRTUSBPrivData& p = grtusb_priv[m];
    const bool listed = in_use && in_use[m];
    if (Sim()) {
      if (old == kGrtUsbHardware && info.in_use == 1) {
        // The real device must be disconnected in hardware mode, so mode 0 is set for just this
        // call. It has to happen before dev_no is replaced by the simulated number below.
        Set_RFZ_mode(0, 0);
        QVUSB_disconnect_device(static_cast<int16_t>(p.dev_no));
        Set_RFZ_mode(5, 0);
        info.in_use = 0;
      }
      if (listed) {
        info.module_type = grtusb_hardware;
        grtusb_orig[m].active = grtusb[m].active = 1;
        info.in_use = 1;
        // The _orig row is changed too, because the bring-up copies it over the live row.
        grtusb_priv_orig[m].dev_no = grtusb_priv_orig[m].ftdi_dev_no = m;
        p.dev_no = p.ftdi_dev_no = m;
        last = init_usb_detector_module(m);
        if (last == 0) ++ok;
      } else {
        info.module_type = -1;
        info.init = -1;
        info.in_use = 0;
        grtusb[m].active = 0;
      }
    } else if (info.module_type == -1) {
      info.in_use = 0;
      grtusb[m].active = 0;
    } else {
      if (old == kGrtUsbHardware && info.in_use == 1) {
        if (!listed) {
          ReleaseModule(m);
        } else {
          // A module already running stays connected with its settings and outputs untouched.
          ++ok;
          continue;
        }
      }
      if (old != kGrtUsbHardware && static_cast<uint32_t>(m) < no_of_grtusb_modules) {
        p.dev_no = grtusb_priv_orig[m].dev_no;
        p.ftdi_dev_no = grtusb_priv_orig[m].ftdi_dev_no;
      }
      if (listed) {
        // The bring-up records success only over -1, so an old status has to be cleared first.
        info.init = -1;
        grtusb_orig[m].active = grtusb[m].active = 1;
        last = init_usb_detector_module(m);
        if (info.in_use == 1) ++ok;
      } else {
        info.in_use = 0;
        grtusb[m].active = 0;
      }
    }
  }
  grtusb_active_count = 0;
  for (const auto& r : grtusb)
    if (r.active) ++grtusb_active_count;
  if (ok == 0) return Err(GRT_NO_ACT_MOD);
  // Other modules may have come up, and the mode has changed even when an error is returned here.
  if (last != 0) return last;
  return mode;
}

// Success leaves the init status as it was, while failure sets it to -9. The settings are not sent
// again.
int16_t GRTUSB_reconnect(int16_t mod_no) {
  if (!ModNumber(mod_no)) return Err(GRT_MOD_NO);
  if (!grtusb[mod_no].active) return Err(GRT_NOT_ACTIVE);
  if (Sim()) return 0;  // nothing to find again
  if (QVUSB_reconnect_device(static_cast<int16_t>(grtusb_priv[mod_no].dev_no)) == 0) return 0;
  grtusb_mod[mod_no].init = -9;
  return Err(GRT_CONNECT_USB_MOD);
}

// Releases what is in use but keeps the settings. The saved entries are reset too, so that a later
// mode change cannot bring back an old in-use mark.
void grtusb_cleanup() {
  for (int m = 0; m < kGrtUsbModules; ++m) {
    ReleaseModule(m);
    orig_grtusb_mod[m].in_use = 0;
    grtusb_mod[m].init = -1;
    orig_grtusb_mod[m].init = -1;
  }
}

// Returns 1 when there was no init to undo and 2 when the modules were closed.
int16_t GRTUSB_close() {
  if (!grtusb_init_called) return 1;
  for (int m = 0; m < kGrtUsbModules; ++m) {
    if (grtusb_mod[m].in_use == 1) {
      ReleaseModule(m);
      grtusb[m].active = 0;
    }
    // Has to follow the release, since clearing the entry also clears the in-use mark that
    // ReleaseModule tests.
    ClearInfo(grtusb_mod[m]);
    orig_grtusb_mod[m].in_use = 0;
    orig_grtusb_mod[m].init = -1;
  }
  // Set after the loop because ReleaseModule asks for the mode. Set earlier, a simulated module's
  // index would be used to disconnect a real slot.
  grtusb_hardware = kGrtUsbHardware;
  grtusb_init_called = 0;
  grtusb_cleanup();
  return 2;
}

// Touches memory alone and does not disconnect anything, so modules in use must be released before
// it is called.
void grtusb_reset_driver_state() {
  ClearModules();
  for (int m = 0; m < kGrtUsbModules; ++m) {
    grtusb_orig[m] = GRTUSBdata{};
    grtusb_priv_orig[m] = _GRTUSBPrivData{};
    orig_grtusb_mod[m] = grtusb_mod[m];
    rfzeep_valid[m] = rfzlim_valid[m] = 0;
  }
  std::memset(grtusb_eep_buffer, 0, sizeof grtusb_eep_buffer);
  std::memset(rfzlim_buffer, 0, sizeof rfzlim_buffer);
  grtusb_priv_data = nullptr;
  no_of_grtusb_modules = orig_no_of_grtusb_modules = 0;
  grtusb_active_count = 0;
  grtusb_hardware = kGrtUsbHardware;
  grtusb_init_state = grtusb_init_called = 0;
  forced_usb_mode = -1;
  forced_no_of_usb_modules = 0;
  forced_usb_first_module = -1;
}

void grtusb_library_load() {
  QVUSB_reset_at_first_search(true);
  grtusb_reset_driver_state();
}

void grtusb_library_unload() { grtusb_cleanup(); }

// The twins pass their arguments on unchanged and widen the 16-bit result to 32 bits, which keeps
// the sign of error codes.
int32_t GRTUSBstd_init(const char* f) { return GRTUSB_init(f); }
int32_t GRTUSBstd_test_if_active(int16_t m) { return GRTUSB_test_if_active(m); }
int32_t GRTUSBstd_get_init_status(int16_t m, int16_t* s) { return GRTUSB_get_init_status(m, s); }
int32_t GRTUSBstd_get_module_info(int16_t m, GRTUSBModInfo* i) {
  return GRTUSB_get_module_info(m, i);
}
int32_t GRTUSBstd_set_parameters(int16_t m, int16_t s, const GRTUSBdata* d) {
  return GRTUSB_set_parameters(m, s, d);
}
int32_t GRTUSBstd_get_parameters(int16_t m, GRTUSBdata* d) { return GRTUSB_get_parameters(m, d); }
int32_t GRTUSBstd_get_parameter(int16_t m, int16_t id, float* v) {
  return GRTUSB_get_parameter(m, id, v);
}
int32_t GRTUSBstd_set_parameter(int16_t m, int16_t id, int16_t s, float v) {
  return GRTUSB_set_parameter(m, id, s, v);
}
int32_t GRTUSBstd_enable_outputs(int16_t m, int16_t c, int16_t e) {
  return GRTUSB_enable_outputs(m, c, e);
}
int32_t GRTUSBstd_clear_overload(int16_t m, int16_t o) { return GRTUSB_clear_overload(m, o); }
int32_t GRTUSBstd_get_overload_state(int16_t m, int16_t* s) {
  return GRTUSB_get_overload_state(m, s);
}
int32_t GRTUSBstd_get_curr_lmt_state(int16_t m, int16_t* s) {
  return GRTUSB_get_curr_lmt_state(m, s);
}
int32_t GRTUSBstd_get_mode() { return GRTUSB_get_mode(); }
int32_t GRTUSBstd_set_mode(int16_t mode, const int16_t* in_use) {
  return GRTUSB_set_mode(mode, in_use);
}
int32_t GRTUSBstd_reconnect(int16_t m) { return GRTUSB_reconnect(m); }
int32_t GRTUSBstd_get_eeprom_data(int16_t m, GRTUSB_EEP_Data* d) {
  return GRTUSB_get_eeprom_data(m, d);
}
int32_t GRTUSBstd_write_eeprom_data(int16_t m, uint16_t w, GRTUSB_EEP_Data* d) {
  return GRTUSB_write_eeprom_data(m, w, d);
}
int32_t GRTUSBstd_get_gain_HV_limit(int16_t m, int16_t l, int16_t* v) {
  return GRTUSB_get_gain_HV_limit(m, l, v);
}
int32_t GRTUSBstd_set_gain_HV_limit(int16_t m, int16_t l, int16_t* v) {
  return GRTUSB_set_gain_HV_limit(m, l, v);
}
int32_t GRTUSBstd_close() { return GRTUSB_close(); }

}  // namespace qv
