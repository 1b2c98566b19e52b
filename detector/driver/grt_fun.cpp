// Initialisation from the settings file, the PCI scan, module bring-up, the
// mode switch, close and clean-up, and the small query functions.
#include "detector/driver/grt_fun.h"

#include <algorithm>
#include <cstring>

#include "common/limits.h"
#include "common/plx_dma.h"
#include "common/qv_ini.h"
#include "detector/driver/grt_regs.h"
#include "detector/driver/grt_sim.h"
#include "platform/rt/rt_toolbox.h"

namespace qv {

using namespace grt_reg;

namespace {

// State of this file that outlives a call. The build decides whether GRT_init resets and scans by
// itself; the flag keeps acquiring and releasing the kernel handle in balance.
struct GrtDriverState {
  GrtBuild build = GrtBuild::program;
  bool holds_kernel_handle = false;
};
GrtDriverState g_state;

// The position is the key number passed to the reader in GRT_init: 0 for SIMULATION, 1 for
// PLX_OPEN.
const char* const kBaseKeys[] = {"SIMULATION", "PLX_OPEN"};
constexpr int kBaseKeyCount = 2;

// Module keys in parameter-id order (key position = parameter id).
const char* const kModuleKeys[] = {
    "GRT_ACTIVE", "PCI_BUS_NO",  "C1_P5V",      "C1_M5V",     "C1_P12V", "C1_GAIN_HV",
    "C2_P5V",     "C2_M5V",      "C2_P12V",     "C2_DIGOUT",  "C3_COOLING", "C3_COOLVOLT",
    "C3_COOLCURR", "C3_GAIN_HV", "C3_P5V",      "C3_M5V",     "C3_P12V",
};
constexpr int kModuleKeyCount = 17;
// A key added or dropped without changing the count stops the build; otherwise the loops over
// parameter ids would miss a key or run past the list.
static_assert(sizeof(kModuleKeys) / sizeof(kModuleKeys[0]) == kModuleKeyCount);

// Sections count from 1, module indexes from 0: module 0 is read from GRT_MODULE1.
const char* const kSectionNames[kGrtMaxModules] = {"GRT_MODULE1", "GRT_MODULE2", "GRT_MODULE3",
                                                   "GRT_MODULE4", "GRT_MODULE5", "GRT_MODULE6",
                                                   "GRT_MODULE7", "GRT_MODULE8"};

// Switch fields by parameter id (null for the real-valued ones).
int16_t Grtdata::*switch_field(int id) {
  switch (id) {
    case 2: return &Grtdata::C1_P5V;
    case 3: return &Grtdata::C1_M5V;
    case 4: return &Grtdata::C1_P12V;
    case 6: return &Grtdata::C2_P5V;
    case 7: return &Grtdata::C2_M5V;
    case 8: return &Grtdata::C2_P12V;
    case 10: return &Grtdata::C3_COOLING;
    case 14: return &Grtdata::C3_P5V;
    case 15: return &Grtdata::C3_M5V;
    case 16: return &Grtdata::C3_P12V;
    // Ids 0, 1 and 9 end here too; read_detector_module_section reads them separately because
    // their ranges or types differ from a plain switch.
    default: return nullptr;
  }
}

// A real-valued setting with the upper end of its range; the lower end is 0 for each. A
// C3_COOLVOLT of 7.5 in the file becomes 5.
struct RealKey {
  int id;
  float Grtdata::*field;
  float high;
};
constexpr RealKey kRealKeys[] = {{5, &Grtdata::C1_GAIN_HV, 100.0f},
                                 {11, &Grtdata::C3_COOLVOLT, 5.0f},
                                 {12, &Grtdata::C3_COOLCURR, 2.0f},
                                 {13, &Grtdata::C3_GAIN_HV, 100.0f}};

// Takes at most one reference, however often it is called. If acquiring fails with -1 the flag
// stays clear, so the next call tries again.
void take_kernel_handle() {
  if (!g_state.holds_kernel_handle && kernel_handle_acquire() != -1) g_state.holds_kernel_handle = true;
}

// Releases only what take_kernel_handle obtained; a second call does nothing.
void give_kernel_handle() {
  if (g_state.holds_kernel_handle) {
    kernel_handle_release();
    g_state.holds_kernel_handle = false;
  }
}

// Closes the bridge without touching the in-use mark or the outputs; callers that hold the module
// must deal with those first, while the handle is still open. Clearing the handle prevents a
// second close.
void close_bridge(int m) {
  if (grt_priv[m].plx_handle) PLX_DeviceClose(grt_priv[m].plx_handle);
  grt_priv[m].plx_handle = nullptr;
}

// A module this process holds gives up its in-use mark before its bridge is
// dropped, so that a new scan does not find its own module held.
void release_bridge(int m) {
  if (!grt_priv[m].plx_handle) return;
  if (grt_mod[m].in_use == 1 && grt_hardware == kGrtHardware) set_bridge_ctrl_bit(m, 0);
  close_bridge(m);
}

// A module given up while the driver runs the hardware: like a close, its
// outputs and cooler go off before the in-use mark is cleared, so that no
// card is left powered without an owner.
void release_in_hardware(int m) {
  if (grt_mod[m].base_adr > 0) disable_outputs(m, 1);
  set_bridge_ctrl_bit(m, 0);
}

// Reads at most 11 characters, so the source needs no terminator if it has that many bytes; the
// EEPROM buffer is passed this way.
void copy_serial(char* dest, const char* src) {
  std::memset(dest, 0, kEepTextLen);
  for (int i = 0; i < kEepTextLen - 1 && src[i]; i++) dest[i] = src[i];
}

// Owns the two key lists for the length of one GRT_init call; the destructor frees them on each of
// its many return paths.
struct KeyLists {
  _ParSet base{};
  _ParSet module{};
  KeyLists() {
    base.name = "GRT_BASE";
    // Only a starting value: GRT_init puts in the section name of each module before searching for
    // it.
    module.name = kSectionNames[0];
  }
  bool Create() {
    return create_parset(&base, kBaseKeyCount, kBaseKeys) == 0 &&
           create_parset(&module, kModuleKeyCount, kModuleKeys) == 0;
  }
  ~KeyLists() {
    free_parset(&base);
    free_parset(&module);
  }
};

}  // namespace

// Must run before GRT_init, which scans on its own only in the program build.
void grt_set_build(GrtBuild build) { g_state.build = build; }
bool grt_holds_kernel_handle() { return g_state.holds_kernel_handle; }

// ---- Initialisation steps ----------------------------------------------------------------

void reset_detector_globals() {
  grt_err = 0;
  // Hardware mode has to be set before the scan, because get_grt_serial_number reads real EEPROMs
  // only in that mode.
  grt_hardware = kGrtHardware;
  grt_active_count = 0;
  no_of_grt_modules = 0;
  grt_sim_reset_counters();
  take_kernel_handle();
  // Default for opening a bridge; the PLX_OPEN key of the settings file can replace it.
  plx_open_options = 16;
}

// Finds the cards, reads their serial numbers and assigns module indexes by them, so that a module
// keeps its index when the bus order changes but the set of cards does not. The result is kept
// twice, in grt_mod and as an untouched copy in orig_grt_mod.
void scan_detector_pci_cards() {
  for (int m = 0; m < kGrtMaxModules; m++) {
    // Must come before the records are wiped: it needs the handle, the in-use state and the
    // current mode to give the module up.
    release_bridge(m);
    grt_clear_mod_info(grt_mod[m]);
    grt[m] = Grtdata{};
    grt_priv[m] = _GRTPrivData{};
  }
  uint32_t nums[kGrtMaxModules] = {};
  WdPciSlot slots[kGrtMaxModules] = {};
  // The count is capped at the array size, so the loops below stay within nums, slots and found.
  const uint32_t n = std::min<uint32_t>(
      P9050_CountQVCards(kVendor, kDevice, kSubsystem, nums, slots, kGrtMaxModules), kGrtMaxModules);
  no_of_grt_modules = n;
  // Simulation changes no_of_grt_modules; this copy lets GRT_init return to the number of real
  // cards.
  orig_no_of_grt_modules = n;
  orig_grt_mod = grt_mod;
  grt_bus_count = 0;
  grt_bus_list.fill(0);
  if (n == 0) return;

  for (uint32_t i = 0; i < n; i++) {
    const int32_t bus = static_cast<int32_t>(slots[i].bus);
    // Each bus is listed once, and the list is then sorted. Cards on buses 5, 3 and 5 give 3, 5,
    // so a PCI_BUS_NO of 1 in the settings file means bus 5.
    if (std::find(grt_bus_list.begin(), grt_bus_list.begin() + grt_bus_count, bus) ==
        grt_bus_list.begin() + grt_bus_count)
      grt_bus_list[grt_bus_count++] = bus;
  }
  InsertionSort(grt_bus_list.data(), static_cast<size_t>(grt_bus_count), sizeof(int32_t), IntCompare);

  // Serial numbers in scan order.
  struct Found {
    char serial[kEepTextLen];
    uint32_t number;
    uint16_t base_adr;
    int16_t init;
    bool placed;
  };
  // Results are collected here because grt_mod and cardNum are rewritten in a new order below
  // while the values in scan order are still needed.
  Found found[kGrtMaxModules] = {};
  for (uint32_t i = 0; i < n; i++) {
    // Needed before the next call, which opens the card by cardNum.
    cardNum[i] = nums[i];
    char text[kEepTextLen] = {};
    uint32_t number = 0;
    const int16_t r = get_grt_serial_number(static_cast<int>(i), &number, text);
    // A card whose number could not be read keeps an empty serial and the number 0, and so sorts
    // to the front.
    if (r > 0) {
      copy_serial(found[i].serial, text);
      found[i].number = number;
    }
    // The address was stored by get_grt_serial_number while the bridge was open; init is -3 if it
    // could not be opened.
    found[i].base_adr = orig_grt_mod[i].base_adr;
    found[i].init = grt_mod[i].init;
  }

  // Module indexes follow ascending serial numbers; ties keep scan order.
  for (uint32_t k = 0; k < n; k++) {
    int sel = -1;
    for (uint32_t i = 0; i < n; i++) {
      if (found[i].placed) continue;
      // Numbers 30, 10, 20 in scan order become modules 2, 0, 1. The strict comparison is what
      // keeps the earlier card first on a tie.
      if (sel < 0 || found[i].number < found[sel].number) sel = static_cast<int>(i);
    }
    found[sel].placed = true;
    _GRTModInfo& info = grt_mod[k];
    grt_clear_mod_info(info);
    // The card number moves along with the record, or init_detector_module would open another card
    // than the one described.
    cardNum[k] = nums[sel];
    copy_serial(info.serial_no, found[sel].serial);
    info.slot_number = static_cast<int16_t>(slots[sel].slot);
    info.bus_number = static_cast<int16_t>(slots[sel].bus);
    info.module_type = kModuleType;
    info.base_adr = found[sel].base_adr;
    info.init = found[sel].init;
  }
  orig_grt_mod = grt_mod;
}

// The settings file's reader: a line too long for it hides what lies behind
// it, so GRT_init reports the file as damaged (GRT_READ_STR).
IniReader g_ini;

void read_detector_module_section(int m, FILE* f, _ParSet* set, long pos) {
  // Defaults first: a missing section, a missing file or a missing key leaves them in place, so
  // such a module stays inactive unless a caller activates it.
  grt_orig[m] = Grtdata{};
  grt_priv_orig[m] = _GRTPrivData{};
  if (!f || !set || pos < 0) return;
  Grtdata& r = grt_orig[m];
  _GRTPrivData& pr = grt_priv_orig[m];
  int v = 0;
  // -1 means no choice of bus; GRT_init compares the bus only for 0..7.
  if (g_ini.key(f, set, pos, 1, &v, 'I', sizeof v)) pr.bus_index = static_cast<int16_t>(lim(v, -1, 7));
  bool found = g_ini.key(f, set, pos, 0, &v, 'I', sizeof v);
  if (!found) {
    // The key is also accepted under the name ACTIVE. The list is shared by all modules, so the
    // usual name is put back at once for the next section.
    std::snprintf(set->par[0].name, sizeof set->par[0].name, "%s", "ACTIVE");
    found = g_ini.key(f, set, pos, 0, &v, 'I', sizeof v);
    std::snprintf(set->par[0].name, sizeof set->par[0].name, "%s", kModuleKeys[0]);
  }
  if (found) {
    // Other values are pulled into range, so 5 counts as active.
    r.active = static_cast<int16_t>(lim(v, 0, 1));
    pr.active = r.active;
    // GRT_init uses this count to tell whether the file activates any module at all.
    if (r.active == 1) grt_active_count++;
  }
  for (int id = 2; id < kModuleKeyCount; id++) {
    if (int16_t Grtdata::*sw = switch_field(id)) {
      if (g_ini.key(f, set, pos, id, &v, 'I', sizeof v)) r.*sw = static_cast<int16_t>(lim(v, 0, 1));
    } else if (id == 9) {
      // Read as unsigned and limited to 8 bits: 300 becomes 255, and a bit pattern that would be
      // negative as an int also ends at 255.
      if (g_ini.key(f, set, pos, id, &v, 'U', sizeof v))
        r.C2_DIGOUT = static_cast<int16_t>(limlu(static_cast<uint32_t>(v), 0, 255));
    }
  }
  for (const RealKey& k : kRealKeys) {
    float fv = 0;
    if (g_ini.key(f, set, pos, k.id, &fv, 'F', sizeof fv)) r.*k.field = limf(fv, 0.0f, k.high);
  }
}

// Brings one module up: open the bridge, settle ownership, check the EEPROM, switch the outputs
// off, load the limits and pass on the parameters. Problems on the way are recorded in info.init,
// while the return value comes from the last step or an early exit, so callers must look at both.
int16_t init_detector_module(int m, int16_t force_use) {
  _GRTModInfo& info = grt_mod[m];
  const bool hw = grt_hardware == kGrtHardware;
  int16_t failure = 0;
  // A nonzero address means that the module is already open and keeps its present settings.
  // Callers set grt[m].base_adr to 0 first when they want the full bring-up.
  if (grt[m].base_adr != 0) {
    grt_orig[m].active = 1;
    grt[m].active = 1;
  } else {
    close_bridge(m);  // a bridge left open by a clean-up is not lost
    grt[m] = grt_orig[m];
    grt_data = &grt[m];
    info.base_adr = grt[m].base_adr;
    // This overwrites plx_handle, which is why the bridge had to be closed above.
    grt_priv[m] = grt_priv_orig[m];
    grt_priv_data = &grt_priv[m];
    if (hw) {
      _GRTPrivData& pr = grt_priv[m];
      // There is no card for this index, or as many opens were tried as cards were found. The
      // count works only because callers reset it to 0 before their loop.
      if (info.module_type == -1 || grt_active_count >= static_cast<int32_t>(no_of_grt_modules)) {
        grt[m].active = 0;
        grt_clear_mod_info(info);
        return GRT_NOT_INIT;
      }
      WDC_DEVICE_HANDLE h = nullptr;
      if (!P9050_Open(&h, kVendor, kDevice, cardNum[m], static_cast<uint32_t>(plx_open_options)) || !h) {
        info.init = -3;
        StringCopyMax(P9050_ErrorString, PLX_GetLastErr(), kP9050ErrorStringSize);
        // Kept for GRT_get_error_string, which appends it to the text of this error.
        StringCopyMax(grt_err_string, P9050_ErrorString, kGrtErrStringSize);
        pr.kernel_handle = -1;
        failure = GRT_WINDRV_ERR;
        // Held by another program (its VFIO group is busy): in use; no force
        // can take it while that program runs.
        if (WDC_PciLastOpenStatus() == kWdVfioGroupBusy) info.in_use = -1;
      } else {
        pr.plx_handle = h;
        pr.bridge_regs_addr = h->spaces[kSpaceBridge].addr;
        pr.ctrl_reg_addr = h->spaces[kSpaceControl].addr;
        pr.dac_b_reg_addr = h->spaces[kSpaceDacB].addr;
        pr.dac_c_reg_addr = h->spaces[kSpaceDacC].addr;
        info.base_adr = static_cast<uint16_t>(pr.ctrl_reg_addr & 0xFFFF);
        // From here on the module counts as brought up for the test at the top.
        grt[m].base_adr = info.base_adr;
        pr.kernel_handle = orig_hWD;
        info.module_type = kModuleType;
      }
      // Failed opens are counted as well, since they use up one of the cards found.
      grt_active_count++;
    }
  }
  _GRTPrivData& pr = grt_priv[m];
  if (qv_hWD == -1) qv_hWD = pr.kernel_handle;

  if (hw && info.in_use == 0 && pr.plx_handle) {
    // A mark that is already set means that the module is held elsewhere; it is taken only with
    // force_use, otherwise in_use becomes -1. A free module is marked at once.
    if (test_bridge_ctrl_bit(m)) {
      info.in_use = static_cast<int16_t>(force_use ? 1 : -1);
    } else {
      info.in_use = 1;
      set_bridge_ctrl_bit(m, 1);
    }
  }
  if (!hw) {
    // The mark is given up while the address is still known; after that the address is 0, and code
    // that tests base_adr > 0 leaves the card alone.
    if (info.in_use == 1 && grt[m].base_adr != 0) set_bridge_ctrl_bit(m, 0);
    info.in_use = 1;
    info.base_adr = 0;
    grt[m].base_adr = 0;
  }
  // The module is held elsewhere: init reports -4 and the bridge is closed again.
  if (info.in_use == -1) {
    info.init = -4;
    close_bridge(m);
  }
  // Returns 0 although the module was not obtained, so callers must check in_use or active. This
  // also covers a failed open, where in_use is still 0.
  if (info.in_use < 1) {
    grt[m].active = 0;
    return 0;
  }

  const int r = load_grt_adjust_para_from_eeprom(m, grt_eep_buffer);
  // The load stores its own error in grt_err; the outcome is reported through info.init instead.
  grt_err = 0;
  // A failed read and a wrong checksum both end as -2; bring-up goes on in either case.
  if (r < 0) {
    info.init = -2;
    failure = GRT_EEP_CHKSUM;
  } else if (hw && info.serial_no[0] == '\0') {
    // The serial number is the first field of the block, so copying starts at the beginning of the
    // buffer.
    copy_serial(info.serial_no, reinterpret_cast<const char*>(grt_eep_buffer));
  }
  // Only an init still at -1 is turned into 0 on hardware, so an earlier -3 or the -2 above is not
  // hidden.
  if (failure == 0 && (info.init == -1 || !hw)) info.init = 0;

  // The module starts with its outputs off, whatever state the card was left in, and
  // outputs_enabled is set to match.
  disable_outputs(m, 1);
  pr.outputs_enabled = 0;
  // Also covers a module that entered with in_use already 1 and so skipped the marking step above.
  if (hw) set_bridge_ctrl_bit(m, 1);

  int16_t v = 0;
  // The values themselves are dropped; the calls fill gain_hv_limit in grt_priv before the
  // parameters are set, and set_limit later relies on both entries.
  grt_err = GRT_get_gain_HV_limit(static_cast<int16_t>(m), 0, &v);
  grt_err = GRT_get_gain_HV_limit(static_cast<int16_t>(m), 1, &v);

  const int16_t rs = GRT_set_parameters(static_cast<int16_t>(m), 0, &grt[m]);
  grt_err = rs;
  return rs;
}

// ---- Entry functions -----------------------------------------------------------------------

void GRT_force_mode(int16_t mode, int16_t no_of_modules, int16_t first_module) {
  // Stored until the next GRT_init, which consumes it; a negative mode leaves the choice to the
  // settings file.
  forced_mode = mode;
  forced_no_of_modules = no_of_modules > 0 ? no_of_modules : 0;
  // Callers count modules from 1: 3 is stored as index 2. A value of 0 or less becomes -1, which
  // GRT_init takes as module 0.
  forced_first_module = first_module > 0 ? static_cast<int16_t>(first_module - 1) : -1;
}

// Runs in a fixed order: scan the cards if needed, restore the scan's records, read the settings
// into grt_orig and grt_priv_orig, choose the mode, then bring up the active modules one by one.
// An early return for bad settings comes before any module is brought up.
int16_t GRT_init(const char* ini_file) {
  KeyLists keys;
  if (!keys.Create()) {
    grt_err = GRT_MEM_ALLOC;
    return GRT_MEM_ALLOC;
  }
  // Without a forced mode forced_mode is -1 and differs from both modes, so the program build
  // scans on each such call. The library build was scanned when it was loaded.
  if (grt_init_state == 0 || forced_mode != grt_hardware) {
    if (g_state.build == GrtBuild::program) {
      reset_detector_globals();
      scan_detector_pci_cards();
    }
  }
  grt_init_called = 1;
  // The last initialisation was a simulation, so the records describe simulated modules and the
  // scan has to be repeated.
  if (grt_init_state == -1) {
    if (forced_mode >= 0) grt_hardware = forced_mode;
    scan_detector_pci_cards();
  }
  for (int m = 0; m < kGrtMaxModules; m++) {
    // Starts from the scan's records; the addresses are cleared because they are filled in again
    // when a bridge is opened.
    grt_mod[m] = orig_grt_mod[m];
    grt_mod[m].base_adr = 0;
    orig_grt_mod[m].base_adr = 0;
    grt_orig[m].base_adr = 0;
  }
  grt_active_count = 0;

  grt_platform = GetCurrentPlatform();
  take_kernel_handle();
  // init_detector_module hands this value to each module whose bridge it opens.
  orig_hWD = qv_hWD;
  // Register access is routed to the bridge functions only with a matching platform and a kernel
  // handle; otherwise the present functions stay.
  if (grt_platform == kPlatformCurrent && qv_hWD != -1) {
    rd_byte_fun = P9050_ReadQVByte;
    rd_word_fun = P9050_ReadQVWord;
    wr_byte_fun = P9050_WriteQVByte;
    wr_word_fun = P9050_WriteQVWord;
  }
  grt_err_string[0] = '\0';

  const int first = forced_first_module < 0 ? 0 : forced_first_module;
  if (!ini_file || !ini_file[0]) {
    if (forced_mode >= 0) grt_hardware = forced_mode;
    if (grt_hardware == kGrtHardware) no_of_grt_modules = orig_no_of_grt_modules;
    // Only the modules of this call are active.
    for (int m = 0; m < kGrtMaxModules; m++) {
      grt_orig[m].active = 0;
      grt_priv_orig[m].active = 0;
    }
    // With first 2 and a forced number of 3 the loop covers modules 2, 3 and 4; the second
    // condition stops it at the last module.
    const int last = forced_no_of_modules > 0 ? first + forced_no_of_modules : kGrtMaxModules;
    for (int m = first; m < last && m < kGrtMaxModules; m++) {
      read_detector_module_section(m, nullptr, nullptr, -1);
      // Without a forced number only the first module becomes active, though all from there on get
      // defaults.
      if (forced_no_of_modules > 0 || m == first) {
        grt_orig[m].active = 1;
        grt_priv_orig[m].active = 1;
        grt_active_count++;
      }
    }
  } else {
    const int valid = check_if_valid(ini_file, "GRT100");
    if (valid != 0) return static_cast<int16_t>(valid);
    FILE* f = std::fopen(ini_file, "r");
    if (!f) {
      grt_err = GRT_OPEN_FILE;
      return GRT_OPEN_FILE;
    }
    // The reader is shared between calls, so a mark from an earlier file must not count against
    // this one.
    g_ini.damaged = false;
    const long base_pos = g_ini.section(f, &keys.base);
    if (base_pos < 0) {
      std::fclose(f);
      // A missing GRT_BASE section may only be hidden behind an overlong line; the damaged flag
      // tells the two cases apart.
      grt_err = g_ini.damaged ? GRT_READ_STR : GRT_OPEN_FILE;
      return grt_err;
    }
    int sim = 0;
    bool have_sim = g_ini.key(f, &keys.base, base_pos, 0, &sim, 'I', sizeof sim);
    // A forced mode wins over the SIMULATION key.
    if (forced_mode >= 0) {
      sim = forced_mode;
      have_sim = true;
      forced_mode = -1;
    }
    // Any other value leaves the mode as it was.
    if (have_sim && (sim == kGrtHardware || sim == kGrtSimulation)) grt_hardware = static_cast<int16_t>(sim);
    int plx = 0;
    if (g_ini.key(f, &keys.base, base_pos, 1, &plx, 'I', sizeof plx)) plx_open_options = plx;
    for (int m = 0; m < kGrtMaxModules; m++) {
      keys.module.name = kSectionNames[m];
      // A section that is not found gives a negative position, and the module gets its defaults.
      const long pos = g_ini.section(f, &keys.module);
      read_detector_module_section(m, f, &keys.module, pos);
    }
    std::fclose(f);
    if (g_ini.damaged) {
      // The reader could not see the whole file: no module of it is brought up.
      for (int m = 0; m < kGrtMaxModules; m++) {
        grt_orig[m] = Grtdata{};
        grt_priv_orig[m] = _GRTPrivData{};
      }
      grt_active_count = 0;
      grt_err = GRT_READ_STR;
      return GRT_READ_STR;
    }
  }

  if (grt_active_count == 0) {
    grt_err = GRT_NO_ACT_MOD;
    return GRT_NO_ACT_MOD;
  }

  if (grt_hardware != kGrtHardware) {
    no_of_grt_modules = 0;
    if (forced_no_of_modules > 0) {
      // The forced range replaces the activity flags of the settings file.
      for (int m = 0; m < kGrtMaxModules; m++) grt_orig[m].active = 0;
      for (int m = first; m < kGrtMaxModules && no_of_grt_modules < static_cast<uint32_t>(forced_no_of_modules);
           m++) {
        grt_orig[m].active = 1;
        grt_mod[m].module_type = grt_hardware;
        // Simulated slots start at 10: module 0 is shown in slot 10, module 3 in slot 13.
        grt_mod[m].slot_number = static_cast<int16_t>(m + 10);
        no_of_grt_modules++;
      }
    } else {
      for (int m = 0; m < kGrtMaxModules; m++) {
        if (!grt_orig[m].active) continue;
        grt_mod[m].module_type = grt_hardware;
        grt_mod[m].slot_number = static_cast<int16_t>(m + 10);
        no_of_grt_modules++;
      }
    }
  }

  grt_err = 0;
  // The sign records the mode: after -1 the next GRT_init scans again.
  grt_init_state = grt_hardware == kGrtHardware ? 1 : -1;
  // A forced choice holds for one initialisation only.
  forced_mode = -1;
  forced_first_module = -1;
  forced_no_of_modules = 0;
  // Back to 0, because init_detector_module now uses it to count the opens.
  grt_active_count = 0;

  uint32_t found = 0;
  for (int m = 0; m < kGrtMaxModules; m++) {
    const int b = grt_priv_orig[m].bus_index;
    // With the bus list 3, 5 and a PCI_BUS_NO of 1, a module on bus 3 is dropped. An index beyond
    // the list drops the module too, while -1 skips the test.
    if (b >= 0 && b <= 7 && (b >= grt_bus_count || grt_mod[m].bus_number != grt_bus_list[b]))
      grt_orig[m].active = 0;
    if (!grt_orig[m].active) continue;
    grt[m].active = grt_orig[m].active;
    // Forces the full bring-up with the settings just read.
    grt[m].base_adr = 0;
    grt_err = init_detector_module(m, 0);
    orig_grt_mod[m] = grt_mod[m];
    if (grt_mod[m].module_type != -1) found++;
    // Stops once as many modules as exist have been brought up; a module whose record was cleared
    // has type -1 and does not count.
    if (found >= no_of_grt_modules) break;
  }
  grt_active_count = 0;
  // Counted afresh, as the loop above counted attempts and not active modules.
  for (int m = 0; m < kGrtMaxModules; m++) {
    if (grt[m].active) grt_active_count++;
  }
  if (found == 0) {
    grt_err = GRT_NO_ACT_MOD;
    return GRT_NO_ACT_MOD;
  }
  // The result of the module brought up last; GRT_get_init_status tells about each of the others.
  return grt_err;
}

int16_t GRT_test_if_active(int16_t mod_no) {
  if (int16_t r = grt_check_module(mod_no, false)) return r;
  return grt[mod_no].active;
}

int16_t GRT_get_init_status(int16_t mod_no, int16_t* ini_status) {
  if (int16_t r = grt_check_module(mod_no, false)) return r;
  if (ini_status) *ini_status = grt_mod[mod_no].init;
  return 0;
}

int16_t GRT_get_module_info(int16_t mod_no, _GRTModInfo* mod_info) {
  if (int16_t r = grt_check_module(mod_no, false)) return r;
  if (!mod_info) return 0;
  // Before the first initialisation the caller gets an empty record rather than leftovers.
  if (grt_init_state == 0) {
    grt_clear_mod_info(*mod_info);
    return 0;
  }
  _GRTModInfo& info = grt_mod[mod_no];
  // A serial number missing from the record is read now and kept, so later calls need no EEPROM
  // access.
  if (grt_hardware == kGrtHardware && info.module_type != -1 && info.serial_no[0] == '\0' &&
      info.base_adr != 0) {
    char text[kEepTextLen] = {};
    uint32_t number = 0;
    if (get_grt_serial_number(mod_no, &number, text) >= 0) copy_serial(info.serial_no, text);
  }
  *mod_info = info;
  return 0;
}

int16_t GRT_get_mode() { return grt_hardware; }

// Switches all modules to hardware or simulation; in_use has one entry per module, nonzero to use
// it. On success the mode itself is returned, not 0, and otherwise the last error of a bring-up or
// GRT_NO_ACT_MOD.
int16_t GRT_set_mode(int16_t mode, int16_t force_use, const int16_t* in_use) {
  if (grt_init_state == 0) return GRT_NOT_INIT;
  if (mode != kGrtHardware && mode != kGrtSimulation) {
    grt_err = GRT_BAD_PAR_VAL;
    return GRT_BAD_PAR_VAL;
  }
  // A null list selects no module, so those held are given up and the call ends with
  // GRT_NO_ACT_MOD.
  auto listed = [in_use](int m) { return in_use && in_use[m] != 0; };
  const int16_t old = grt_hardware;
  if (mode == kGrtHardware) {
    grt_active_count = 0;
    if (old != kGrtHardware) {
      // Back from simulation: the scan's records; the marks were given up
      // when simulation began, so each module is tested again.
      grt_mod = orig_grt_mod;
      for (_GRTModInfo& info : grt_mod) {
        info.in_use = 0;
        info.init = -1;
      }
      grt_hardware = kGrtHardware;
    }
  }
  if (mode != kGrtHardware && old == kGrtHardware) {
    // Every module held in hardware is given up before the first one is
    // simulated (while the driver still reaches the cards).
    for (int m = 0; m < kGrtMaxModules; m++) {
      if (grt_mod[m].in_use == 1) release_in_hardware(m);
    }
  }
  int ok = 0;
  int16_t last = 0;
  for (int m = 0; m < kGrtMaxModules; m++) {
    _GRTModInfo& info = grt_mod[m];
    if (mode == kGrtHardware) {
      // No card stands behind this index.
      if (info.module_type == -1) {
        info.in_use = 0;
        grt[m].active = 0;
        continue;
      }
      if (old == kGrtHardware) {
        if (info.in_use == 1 && !listed(m)) release_in_hardware(m);
        if (listed(m) && info.in_use == -1 && force_use) {
          // Without an address the bridge was not opened, so there is nothing that force could
          // take over.
          if (info.base_adr == 0) continue;
          // Makes init_detector_module test the in-use mark again, this time with force_use.
          info.in_use = 0;
        }
        // A module already held keeps running with its present settings instead of being brought
        // up again.
        if (listed(m) && info.in_use == 1) {
          ok++;
          continue;
        }
      }
      if (!listed(m)) {
        info.in_use = 0;
        grt[m].active = 0;
        continue;
      }
      grt[m].base_adr = 0;
      info.init = -1;
      grt_orig[m].active = 1;
      grt[m].active = 1;
      last = init_detector_module(m, force_use);
      // Ownership is what counts here, because init_detector_module also returns 0 for a module it
      // could not get.
      if (info.in_use == 1) ok++;
    } else {
      // Set before the bring-up below, so that it takes the simulated path; the cards were given
      // up in the loop above.
      grt_hardware = mode;
      if (!listed(m)) {
        // The module disappears from the simulation. Its real record survives in orig_grt_mod and
        // returns with the switch to hardware.
        info.module_type = -1;
        info.slot_number = -1;
        info.init = -1;
        info.in_use = 0;
        grt[m].active = 0;
        continue;
      }
      info.module_type = grt_hardware;
      info.slot_number = static_cast<int16_t>(m + 10);
      grt_orig[m].active = 1;
      grt[m].active = 1;
      last = init_detector_module(m, force_use);
      if (last == 0) ok++;
    }
  }
  grt_active_count = 0;
  for (int m = 0; m < kGrtMaxModules; m++) {
    if (grt[m].active) grt_active_count++;
  }
  if (ok == 0) {
    grt_err = GRT_NO_ACT_MOD;
    return GRT_NO_ACT_MOD;
  }
  return last == 0 ? mode : last;
}

// Returns 1 if nothing was initialised and 2 after closing; neither is an error code.
int16_t GRT_close() {
  if (!grt_init_called) return 1;
  for (int m = 0; m < kGrtMaxModules; m++) {
    if (grt_mod[m].in_use == 1 && grt_mod[m].base_adr > 0) {
      // Outputs go off while the module is still marked, so no other program can take it over in
      // between.
      disable_outputs(m, 1);
      set_bridge_ctrl_bit(m, 0);
    }
    grt_clear_mod_info(grt_mod[m]);
    orig_grt_mod[m].in_use = 0;
    orig_grt_mod[m].init = -1;
    grt[m].active = 0;  // nothing reaches a released card any more
  }
  grt_hardware = kGrtHardware;
  grt_init_called = 0;
  grt_cleanup();
  return 2;
}

// Can run without a GRT_close before it: modules still held are switched off and unmarked here.
void grt_cleanup() {
  for (int m = 0; m < kGrtMaxModules; m++) {
    if (grt_mod[m].in_use == 1) {
      if (grt_mod[m].base_adr > 0) {
        disable_outputs(m, 1);
        set_bridge_ctrl_bit(m, 0);
      }
      grt_mod[m].in_use = 0;
      orig_grt_mod[m].in_use = 0;
    }
    grt_mod[m].init = -1;
    orig_grt_mod[m].init = -1;
  }
  const bool library = g_state.build == GrtBuild::library;
  // In the program build on the current platform the bridges stay open; the next scan or bring-up
  // closes them.
  if (grt_platform != kPlatformCurrent || library) {
    for (int m = 0; m < kGrtMaxModules; m++) close_bridge(m);
  }
  if (library) give_kernel_handle();
}

void grt_library_load() {
  // The build is set first, so that a later GRT_init uses the scan made here and does not start
  // its own for the first call.
  grt_set_build(GrtBuild::library);
  grt_init_state = 0;
  forced_mode = -1;
  reset_detector_globals();
  scan_detector_pci_cards();
}

void grt_library_unload() { grt_cleanup(); }

void grt_reset_driver_state() {
  // Must come before grt_priv is filled with defaults, which would lose the open handles. Outputs
  // and in-use marks on the cards are not touched.
  for (int m = 0; m < kGrtMaxModules; m++) close_bridge(m);
  // Needs the flag in g_state, which is reset at the very end.
  give_kernel_handle();
  grt.fill(Grtdata{});
  grt_orig.fill(Grtdata{});
  grt_data = nullptr;
  for (auto& i : grt_mod) grt_clear_mod_info(i);
  orig_grt_mod = grt_mod;
  grt_priv.fill(_GRTPrivData{});
  grt_priv_orig.fill(_GRTPrivData{});
  grt_priv_data = nullptr;
  no_of_grt_modules = 0;
  orig_no_of_grt_modules = 0;
  grt_active_count = 0;
  cardNum.fill(0);
  grt_bus_list.fill(0);
  grt_bus_count = 0;
  grt_hardware = kGrtHardware;
  grt_init_state = 0;
  grt_init_called = 0;
  forced_mode = -1;
  forced_first_module = -1;
  forced_no_of_modules = 0;
  plx_open_options = 16;
  orig_hWD = -1;
  grt_platform = 0;
  std::memset(grt_eep_buffer, 0, sizeof grt_eep_buffer);
  grt_err = 0;
  grt_err_string[0] = '\0';
  grt_sim_reset_counters();
  grt_set_random_source(nullptr);
  grt_reset_register_access();
  // Also sets the build back to program, so the library build has to be chosen again.
  g_state = GrtDriverState{};
}

// ---- Twins -----------------------------------------------------------------------------------

int32_t GRTstd_init(const char* ini_file) { return GRT_init(ini_file); }
// These forms pass their arguments on unchanged and only widen the result to 32 bits; the sign is
// kept, so -15 stays -15.
int32_t GRTstd_test_if_active(int16_t mod_no) { return GRT_test_if_active(mod_no); }
int32_t GRTstd_get_init_status(int16_t mod_no, int16_t* s) { return GRT_get_init_status(mod_no, s); }
int32_t GRTstd_get_module_info(int16_t mod_no, _GRTModInfo* i) { return GRT_get_module_info(mod_no, i); }
int32_t GRTstd_set_parameters(int16_t mod_no, int16_t send, const Grtdata* d) {
  return GRT_set_parameters(mod_no, send, d);
}
int32_t GRTstd_get_parameters(int16_t mod_no, Grtdata* d) { return GRT_get_parameters(mod_no, d); }
int32_t GRTstd_get_parameter(int16_t mod_no, int16_t id, float* v) { return GRT_get_parameter(mod_no, id, v); }
int32_t GRTstd_set_parameter(int16_t mod_no, int16_t id, int16_t send, float v) {
  return GRT_set_parameter(mod_no, id, send, v);
}
int32_t GRTstd_enable_outputs(int16_t mod_no, int16_t enable) { return GRT_enable_outputs(mod_no, enable); }
int32_t GRTstd_clear_overload(int16_t mod_no) { return GRT_clear_overload(mod_no); }
int32_t GRTstd_get_overload_state(int16_t mod_no, int16_t* s) { return GRT_get_overload_state(mod_no, s); }
int32_t GRTstd_get_curr_lmt_state(int16_t mod_no, int16_t* s) { return GRT_get_curr_lmt_state(mod_no, s); }
int32_t GRTstd_get_mode() { return GRT_get_mode(); }
// As in GRT_set_mode, success is the mode itself.
int32_t GRTstd_set_mode(int16_t mode, int16_t force_use, const int16_t* in_use) {
  return GRT_set_mode(mode, force_use, in_use);
}
int32_t GRTstd_get_error_string(int16_t id, char* dest, int16_t max_length) {
  return GRT_get_error_string(id, dest, max_length);
}
int32_t GRTstd_get_eeprom_data(int16_t mod_no, _GRT_EEP_Data* d) { return GRT_get_eeprom_data(mod_no, d); }
int32_t GRTstd_write_eeprom_data(int16_t mod_no, uint16_t code, _GRT_EEP_Data* d) {
  return GRT_write_eeprom_data(mod_no, code, d);
}
int32_t GRTstd_get_gain_HV_limit(int16_t mod_no, int16_t id, int16_t* v) {
  return GRT_get_gain_HV_limit(mod_no, id, v);
}
int32_t GRTstd_set_gain_HV_limit(int16_t mod_no, int16_t id, int16_t* v) {
  return GRT_set_gain_HV_limit(mod_no, id, v);
}
// Gives 1 or 2, as GRT_close does.
int32_t GRTstd_close() { return GRT_close(); }

}  // namespace qv
