// Initialisation from the settings file, the PCI scan, module bring-up, the
// mode switch, close and clean-up, and the small query functions.
#include "scaler/driver/trv_fun.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "common/limits.h"
#include "common/qv_ini.h"
#include "platform/rt/rt_toolbox.h"
#include "scaler/driver/trv_regs.h"

namespace qv {

using namespace trv_reg;

namespace {

// Platform code taken at TRV_init. On Linux it is not 3: the clean-up then
// closes the bridges, releases card registrations and frees the transfer
// buffers every time, so that a library loaded and unloaded again leaves
// nothing behind; the EEPROM bit delay is 5 dummy reads.
int g_platform_code = kTrvPlatformLinux;

constexpr uint32_t kVendorPlx = 0x10B5;
constexpr uint32_t kDevice9050 = 0x9050;
constexpr uint32_t kDevice9054 = 0x9054;
constexpr uint32_t kScalerSubsystem = 0x117110B5;

const char* const kBaseKeys[] = {"SIMULATION", "TEST_EEPROM", "BASE_SYNC_ADR"};
enum { kKeySimulation, kKeyTestEeprom, kKeyBaseSyncAdr };

// Module keys in parameter-id order (key index = parameter id).
const char* const kModuleKeys[] = {
    "BASE_ADR",          "ACTIVE",        "MEAS_MODE",       "ENABLE_MEAS",     "TRIGGER",
    "GATE_LEVEL_A",      "GATE_LEVEL_B",  "INP_THRESHOLD_A", "INP_THRESHOLD_B", "EVENT_THRESHOLD_A",
    "EVENT_THRESHOLD_B", "COLLECT_TIME",  "START_PTR",       "END_PTR",         "ACCUMULATE",
    "MACRO_TIME",        "PCI_CARD_NO",   "TRIG_THRESHOLD",  "PCI_BUS_NO",      "SWEEPS",
    "INP_HOLDOFF",       "OUT12V",
};
constexpr int kModuleKeyCount = 22;
static_assert(sizeof(kModuleKeys) / sizeof(kModuleKeys[0]) == kModuleKeyCount);

const char* const kSectionNames[kTrvMaxModules] = {"TRV_MODULE0", "TRV_MODULE1", "TRV_MODULE2",
                                                   "TRV_MODULE3", "TRV_MODULE4", "TRV_MODULE5",
                                                   "TRV_MODULE6", "TRV_MODULE7"};

// The settings file's reader: a line too long for it hides the keys and
// sections behind it, so the file counts as damaged and TRV_init fails with
// TRV_READ_STR.
IniReader g_ini;

bool read_int(FILE* f, const _ParSet* set, long pos, int pid, int* out) {
  int v = 0;
  if (!g_ini.key(f, set, pos, pid, &v, 'I', sizeof(v))) return false;
  *out = v;
  return true;
}

bool read_uint(FILE* f, const _ParSet* set, long pos, int pid, unsigned* out) {
  int v = 0;
  if (!g_ini.key(f, set, pos, pid, &v, 'U', sizeof(v))) return false;
  *out = static_cast<unsigned>(v);
  return true;
}

// A real value; a value that is not a number leaves the default.
bool read_float(FILE* f, const _ParSet* set, long pos, int pid, float* out) {
  float v = 0;
  if (!g_ini.key(f, set, pos, pid, &v, 'F', sizeof(v))) return false;
  if (std::isnan(v)) return false;
  *out = v;
  return true;
}

void close_bridges(int m) {
  if (trv_hPlx[m]) PLX_DeviceClose(trv_hPlx[m]);
  if (trv_hPlx54[m]) PLX_DeviceClose(trv_hPlx54[m]);
  trv_hPlx[m] = nullptr;
  trv_hPlx54[m] = nullptr;
}

void take_kernel_handle() {
  if (!trv_state.holds_kernel_handle) {
    if (kernel_handle_acquire() != -1) trv_state.holds_kernel_handle = true;
  }
}

void give_kernel_handle() {
  if (trv_state.holds_kernel_handle) {
    kernel_handle_release();
    trv_state.holds_kernel_handle = false;
  }
}

bool allocate_transfer_buffer(int m) {
  if (!string_transfer_buf[m].empty()) return true;
  try {
    string_transfer_buf[m].assign(kTrvTransferBytes / 4, 0);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

// Opens the bridge of slot m's card (type 40 or 41) and takes its address
// spaces into the records. False with the kit's text on failure.
bool open_bridge(int m, std::string* error) {
  _TRVModInfo& info = trv_mod[m];
  _ScalerPrivData& pr = trv_priv[m];
  TrvBridge dev = nullptr;
  int ok = 0;
  if (info.module_type == TRV_TYPE_PCI) {
    ok = P9050_Open(&dev, kVendorPlx, kDevice9050, static_cast<uint32_t>(cardNum[m]), 2);
  } else {
    ok = P9054_Open(&dev, kVendorPlx, kDevice9054, static_cast<uint32_t>(cardNum[m]), 0);
  }
  if (!ok || !dev) {
    const char* text = PLX_GetLastErr();
    *error = text ? text : "";
    if (info.module_type == TRV_TYPE_PCI) {
      StringCopyMax(P9050_ErrorString, error->c_str(), kP9050ErrorStringSize);
    } else {
      StringCopyMax(P9054_ErrorString, error->c_str(), kP9054ErrorStringSize);
    }
    trv_hPlx[m] = nullptr;
    trv_hPlx54[m] = nullptr;
    return false;
  }
  // The module's registers lie in the bridge's first I/O space (a 9050
  // card also needs its second one for the start port). A bridge that opens
  // without them is refused: every access would go to ports 0..0x1F.
  uint64_t io = 0;
  uint64_t sp = 0;
  if (!trv_bridge_io_space(dev, 0, &io) || io == 0 ||
      (info.module_type == TRV_TYPE_PCI && (!trv_bridge_io_space(dev, 1, &sp) || sp == 0))) {
    PLX_DeviceClose(dev);
    *error = "the card's bridge opened without the module's I/O space";
    trv_hPlx[m] = nullptr;
    trv_hPlx54[m] = nullptr;
    return false;
  }
  if (info.module_type == TRV_TYPE_PCI) {
    trv_hPlx[m] = dev;
  } else {
    trv_hPlx54[m] = dev;
  }
  pr.kernel_handle = dev->kernel_handle;
  pr.bar0 = io;
  pr.io_base = io;
  uint16_t base = static_cast<uint16_t>((io & 0xFFFF) | ((io >> 16) & 0xFFFF));
  info.base_adr = base;
  trv[m].base_adr = base;
  if (info.module_type == TRV_TYPE_PCI) {
    pr.start_port = sp;
    pr.mem_window = nullptr;
    pr.mem_window_words = 0;
  } else {
    pr.start_port = io + kStartPort54;
    uint64_t mb = 0, size = 0;
    uint8_t* map = nullptr;
    if (trv_bridge_mem_space(dev, &mb, &map, &size)) {
      pr.mem_base = mb;
      pr.mem_window = reinterpret_cast<volatile uint32_t*>(map);
      pr.mem_window_words = map ? static_cast<uint32_t>(std::min<uint64_t>(size / 4, kTrvMemWords)) : 0;
      if (pr.mem_window_words == 0) pr.mem_window = nullptr;
    }
  }
  return true;
}

// Gives back the in-use marks of the modules this program holds; they are
// inactive until they are brought up again.
void release_held_modules() {
  for (int m = 0; m < kTrvMaxModules; m++) {
    _TRVModInfo& info = trv_mod[m];
    if (info.in_use != 1) continue;
    if (info.base_adr != 0) trv_release_in_use(m);
    info.in_use = 0;
    trv[m].active = 0;
  }
}

}  // namespace

void trv_set_platform_code(int code) { g_platform_code = code; }

int16_t trv_check_module(int mod_no, bool need_active) {
  if (mod_no < 0 || mod_no >= kTrvMaxModules) {
    trv_err = TRV_MOD_NO;
    return TRV_MOD_NO;
  }
  if (need_active && !trv[mod_no].active) {
    trv_err = TRV_NOT_ACTIVE;
    return TRV_NOT_ACTIVE;
  }
  return 0;
}

bool trv_takes_part(int mod_no) { return trv[mod_no].active && trv[mod_no].enable_meas; }

// ---- Load steps -------------------------------------------------------------------------

void reset_driver_globals() {
  trv_err = 0;
  trv_hardware = 0;
  no_of_active_pci_modules = 0;
  no_of_pci_modules = 0;
  no_of_pci_400modules = 0;
  no_of_pci_400a_modules = 0;
  trv_state.active_count = 0;
  trv_err_string[0] = '\0';
  trv_dma_err_string[0] = '\0';
  orig_hWD = -1;
  take_kernel_handle();
  for (int m = 0; m < kTrvMaxModules; m++) {
    std::vector<uint32_t>().swap(string_transfer_buf[m]);
    serial_no[m][0] = '\0';
    trv_state.scan[m].serial[0] = '\0';
  }
  SleepDMApossible = 0;
}

void scan_scaler_pci_cards() {
  struct Card {
    int32_t num = -1;
    WdPciSlot slot{};
    char serial[kTrvSerialSize] = {};
    uint16_t fver = 0;
    uint16_t base_adr = 0;
    int16_t status = -1;
    int16_t type = -1;
    bool assigned = false;
  };
  Card cards[kTrvScanCards];

  for (int m = 0; m < kTrvMaxModules; m++) {
    trv_clear_mod_info(trv_mod[m]);
    trv[m] = Trvdata{};
    serial_no[m][0] = '\0';
    cardNum[m] = -1;
    fpga_ver[m] = 0;
  }
  trv_state.bus_list.fill(0);
  trv_state.bus_count = 0;

  uint32_t nums[kTrvMaxModules] = {};
  WdPciSlot slots[kTrvMaxModules] = {};
  uint32_t n50 = P9050_CountQVCards(kVendorPlx, kDevice9050, kScalerSubsystem, nums, slots, kTrvMaxModules);
  n50 = std::min<uint32_t>(n50, kTrvMaxModules);
  for (uint32_t i = 0; i < n50; i++) {
    cards[i].num = static_cast<int32_t>(nums[i]);
    cards[i].slot = slots[i];
    cards[i].type = TRV_TYPE_PCI;
  }
  uint32_t n54 = P9050_CountQVCards(kVendorPlx, kDevice9054, kScalerSubsystem, nums, slots, kTrvMaxModules);
  n54 = std::min<uint32_t>(n54, kTrvMaxModules);
  for (uint32_t i = 0; i < n54; i++) {
    cards[8 + i].num = static_cast<int32_t>(nums[i]);
    cards[8 + i].slot = slots[i];
    cards[8 + i].type = TRV_TYPE_PCI54;
  }
  no_of_pci_400modules = static_cast<int16_t>(n50);
  no_of_pci_400a_modules = static_cast<int16_t>(n54);
  const uint32_t total = n50 + n54;
  // Only 8 module slots exist: more cards are scanned but get no slot.
  no_of_pci_modules = static_cast<int16_t>(std::min<uint32_t>(total, kTrvMaxModules));
  orig_trv_mod = trv_mod;

  if (total == 0) {
    if (std::strcmp(P9050_ErrorString, "Cannot open WinDriver device\n") == 0) {
      trv_set_err_string(P9050_ErrorString);
      for (int m = 0; m < kTrvMaxModules; m++) {
        trv_mod[m].init_status = TRV_INIT_NO_CARD;
        orig_trv_mod[m].init_status = TRV_INIT_NO_CARD;
      }
    }
    return;
  }

  // Serial number and version of every card, read through a scratch slot.
  int16_t buses[kTrvScanCards];
  int nbus = 0;
  int j = 0;
  for (int e = 0; e < kTrvScanCards; e++) {
    Card& c = cards[e];
    if (c.num < 0) continue;
    int16_t bus = static_cast<int16_t>(c.slot.bus);
    if (std::find(buses, buses + nbus, bus) == buses + nbus) buses[nbus++] = bus;
    int scratch = std::min(j, kTrvMaxModules - 1);
    trv_mod[scratch].module_type = c.type;
    trv_mod[scratch].init_status = TRV_INIT_NONE;
    cardNum[scratch] = c.num;
    char text[kTrvSerialSize] = {};
    uint16_t fver = 0;
    get_serial_number(scratch, c.num, text, &fver);
    c.status = trv_mod[scratch].init_status;
    c.base_adr = trv_mod[scratch].base_adr;
    trv_priv[scratch] = _ScalerPrivData{};
    text[kTrvSerialSize - 1] = '\0';
    std::memcpy(c.serial, text, kTrvSerialSize);
    c.fver = fver;
    cardNum[scratch] = -1;
    trv_mod[scratch] = _TRVModInfo{};
    trv_clear_mod_info(trv_mod[scratch]);
    j++;
  }
  std::sort(buses, buses + nbus);
  trv_state.bus_count = static_cast<int16_t>(std::min(nbus, kTrvMaxModules));
  for (int b = 0; b < trv_state.bus_count; b++) trv_state.bus_list[b] = buses[b];

  // Slots in ascending bus order, on each bus by ascending serial text.
  int slot = 0;
  for (int b = 0; b < nbus && slot < kTrvMaxModules; b++) {
    for (;;) {
      int best = -1;
      for (int e = 0; e < kTrvScanCards; e++) {
        Card& c = cards[e];
        if (c.num < 0 || c.assigned || static_cast<int16_t>(c.slot.bus) != buses[b]) continue;
        if (best < 0 || std::strcmp(c.serial, cards[best].serial) < 0) best = e;
      }
      if (best < 0 || slot >= kTrvMaxModules) break;
      Card& c = cards[best];
      c.assigned = true;
      _TRVModInfo& info = trv_mod[slot];
      trv_clear_mod_info(info);
      info.module_type = c.type;
      info.bus_number = static_cast<int16_t>(c.slot.bus);
      info.slot_number = static_cast<int16_t>(c.slot.slot);
      info.init_status = c.status;
      info.base_adr = c.base_adr;
      cardNum[slot] = c.num;
      fpga_ver[slot] = c.fver;
      std::memcpy(serial_no[slot], c.serial, kTrvSerialSize);
      slot++;
    }
  }
  orig_trv_mod = trv_mod;
}

// ---- Settings-file records ----------------------------------------------------------------

void init_module_data(int m, FILE* cfile, const _ParSet* set, long start_pos) {
  Trvdata& rec = trv_orig[m];
  _ScalerPrivData& pr = trv_priv_orig[m];
  rec = Trvdata{};
  pr = _ScalerPrivData{};
  std::memset(&cardReg[m], 0, sizeof(cardReg[m]));

  rec.base_adr = static_cast<uint16_t>(m == 0 ? 0x380 : 0x280 + (m - 1) * 0x20);
  rec.init = TRV_INIT_NONE;
  rec.active = 0;
  rec.test_eep = test_eep;
  rec.mode = 0;
  rec.enable_meas = 0;
  rec.trigger = 0;
  rec.gate_level_a = -2.5f;
  rec.gate_level_b = -2.5f;
  rec.inp_threshold_a = -0.1f;
  rec.inp_threshold_b = -0.1f;
  rec.event_threshold_a = 1;
  rec.event_threshold_b = 1;
  rec.collect_time = calc_time(1.0f, &pr.periods_left, &pr.timer_code, fpga_ver[m]);
  pr.periods = pr.periods_left;
  rec.start_ptr = 0;
  rec.end_ptr = 0;
  rec.accumulate = 0;
  pr.macro_setting = calc_macro_time(m, 1, 1000.0f, rec.collect_time);
  rec.trig_threshold = 0.1f;
  rec.sweeps = 0;
  rec.pci_card_no = static_cast<int16_t>(m);
  rec.inp_holdoff = 15;
  rec.out12v = 0;
  pr.pci_bus_no = -1;

  const bool forced_active = trv_state.no_of_sim_mod >= 1;
  if (start_pos >= 0) {
    int i = 0;
    unsigned u = 0;
    float f = 0;
    if (read_uint(cfile, set, start_pos, TRV_ID_BASE_ADR, &u))
      rec.base_adr = static_cast<uint16_t>(lim(static_cast<int>(u), 0, 0x3FC) & ~3);
    if (read_int(cfile, set, start_pos, TRV_ID_PCI_CARD_NO, &i)) rec.pci_card_no = static_cast<int16_t>(lim(i, -1, 7));
    if (read_int(cfile, set, start_pos, TRV_ID_ENABLE_MEAS, &i)) rec.enable_meas = static_cast<int16_t>(lim(i, 0, 1));
    if (!forced_active && read_int(cfile, set, start_pos, TRV_ID_ACTIVE, &i))
      rec.active = static_cast<int16_t>(lim(i, 0, 1));
    if (read_int(cfile, set, start_pos, TRV_ID_TRIGGER, &i)) rec.trigger = static_cast<int16_t>(lim(i, 0, 2));
    if (read_float(cfile, set, start_pos, TRV_ID_GATE_LEVEL_A, &f)) rec.gate_level_a = limf(f, -2.5f, 2.5f);
    if (read_float(cfile, set, start_pos, TRV_ID_GATE_LEVEL_B, &f)) rec.gate_level_b = limf(f, -2.5f, 2.5f);
    if (read_float(cfile, set, start_pos, TRV_ID_INP_THRESHOLD_A, &f)) rec.inp_threshold_a = limf(f, -2.5f, 2.5f);
    if (read_float(cfile, set, start_pos, TRV_ID_INP_THRESHOLD_B, &f)) rec.inp_threshold_b = limf(f, -2.5f, 2.5f);
    if (read_uint(cfile, set, start_pos, TRV_ID_EVENT_THRESHOLD_A, &u))
      rec.event_threshold_a = static_cast<uint16_t>(lim(static_cast<int>(u), 1, 0xFFFF));
    if (read_uint(cfile, set, start_pos, TRV_ID_EVENT_THRESHOLD_B, &u))
      rec.event_threshold_b = static_cast<uint16_t>(lim(static_cast<int>(u), 1, 0xFFFF));
    if (read_float(cfile, set, start_pos, TRV_ID_COLLECT_TIME, &f)) {
      f = limf(f, 2.5e-7f, 100000.0f);
      rec.collect_time = calc_time(f, &pr.periods_left, &pr.timer_code, fpga_ver[m]);
      pr.periods = pr.periods_left;
    }
    if (read_uint(cfile, set, start_pos, TRV_ID_START_PTR, &u))
      rec.start_ptr = static_cast<uint16_t>(lim(static_cast<int>(u), 0, 0xFFFF));
    if (read_uint(cfile, set, start_pos, TRV_ID_END_PTR, &u))
      rec.end_ptr = static_cast<uint16_t>(lim(static_cast<int>(u), rec.start_ptr, 0xFFFF));
    if (rec.end_ptr < rec.start_ptr) rec.end_ptr = rec.start_ptr;
    if (read_float(cfile, set, start_pos, TRV_ID_MACRO_TIME, &f)) {
      f = limf(f, 2.5e-7f, 1e7f);
      pr.macro_setting = calc_macro_time(m, 1, f, rec.collect_time);
    } else {
      pr.macro_setting = calc_macro_time(m, 1, pr.macro_setting, rec.collect_time);
    }
    if (read_float(cfile, set, start_pos, TRV_ID_TRIG_THRESHOLD, &f)) rec.trig_threshold = limf(f, -2.5f, 2.5f);
    if (read_int(cfile, set, start_pos, TRV_ID_PCI_BUS_NO, &i)) pr.pci_bus_no = static_cast<int16_t>(lim(i, -1, 7));
    if (read_uint(cfile, set, start_pos, TRV_ID_SWEEPS, &u)) rec.sweeps = u;
    if (read_uint(cfile, set, start_pos, TRV_ID_INP_HOLDOFF, &u))
      rec.inp_holdoff = static_cast<uint16_t>(lim(static_cast<int>(u), 1, 15));
    if (read_int(cfile, set, start_pos, TRV_ID_OUT12V, &i)) rec.out12v = static_cast<int16_t>(lim(i, 0, 1));
  }
  if (forced_active) rec.active = m < trv_state.no_of_sim_mod ? 1 : 0;
  pr.active = rec.active;
  if (rec.active == 1) trv_state.active_count++;
}

void check_IO_addresses() {
  auto isa = [](int m) { return trv_orig[m].active && trv_orig[m].pci_card_no < 0; };
  for (int a = 0; a < kTrvMaxModules; a++) {
    for (int b = a + 1; b < kTrvMaxModules; b++) {
      if (!isa(a) || !isa(b) || trv_orig[a].base_adr != trv_orig[b].base_adr) continue;
      for (int m : {a, b}) {
        trv_orig[m].active = 0;
        trv_priv_orig[m].active = 0;
        trv_orig[m].init = TRV_INIT_SAME_ADR;
      }
      trv_state.active_count = static_cast<int16_t>(trv_state.active_count - 2);
    }
  }
  for (int m = 0; m < kTrvMaxModules && trv_state.active_count > 0; m++) {
    if (!isa(m)) continue;
    uint32_t base = trv_orig[m].base_adr;
    if (sync_adr >= base && sync_adr <= base + 0x17) {
      trv_orig[m].active = 0;
      trv_priv_orig[m].active = 0;
      trv_orig[m].init = TRV_INIT_SYNC_ADR;
      trv_state.active_count--;
    }
  }
  if (trv_state.active_count < 0) trv_state.active_count = 0;
}

// ---- Module bring-up -----------------------------------------------------------------------

namespace {

// Step 1 of the bring-up: a module whose record is not loaded (base address
// 0) gets the record read from the settings file, and a PCI module in
// hardware has its card's bridge opened. Returns 0 or the error of the open;
// *fault is set when the module cannot be used.
int16_t load_module_record(int m, bool hw, bool* fault) {
  _TRVModInfo& info = trv_mod[m];
  Trvdata& rec = trv[m];
  _ScalerPrivData& pr = trv_priv[m];
  rec = trv_orig[m];
  pr = trv_priv_orig[m];
  trv_data = &rec;
  trv_priv_data = &pr;
  info.base_adr = rec.base_adr;
  if (hw && info.module_type == TRV_TYPE_ISA) {
    pr.io_base = rec.base_adr;  // ISA: registers at the port base
    WDC_IsaPortsRegister(static_cast<uint32_t>(rec.base_adr), 0x20);  // for the kit to reach
    WDC_IsaPortsRegister(sync_adr, 2);
  }
  if (!hw || (info.module_type != TRV_TYPE_PCI && info.module_type != TRV_TYPE_PCI54)) return 0;

  if (no_of_active_pci_modules >= no_of_pci_modules) {
    rec.active = 0;
    info.init_status = TRV_INIT_NO_CARD;
    *fault = true;
    return TRV_PCI_CARD_NO;
  }
  bool taken = false;
  if (no_of_active_pci_modules > 0) {
    for (int j = 0; j < m; j++) {
      if (trv[j].active && trv[j].pci_card_no == rec.pci_card_no) taken = true;
    }
  }
  if (taken) {
    info.init_status = TRV_INIT_IN_USE;
    *fault = true;
    return TRV_PCI_CARD_NO;
  }
  close_bridges(m);
  std::string text;
  if (!open_bridge(m, &text)) {
    trv_set_err_string(text.c_str());
    *fault = true;
    // Held by another program (its VFIO group is busy): in use, and no force
    // can take it while that program runs.
    if (WDC_PciLastOpenStatus() == kWdVfioGroupBusy) {
      info.in_use = -1;
      info.init_status = TRV_INIT_IN_USE;
      return 0;
    }
    if (text.empty() || text.find("Incorrect") == std::string::npos) {
      pr.kernel_handle = -1;
      info.init_status = TRV_INIT_NO_CARD;
      return TRV_WINDRV_ERR;
    }
    info.init_status = TRV_INIT_KIT_VERSION;
    return TRV_WINDRV_VER;
  }
  no_of_active_pci_modules++;
  return 0;
}

// Step 2: the in-use mark. In hardware a free module that opened is marked
// as this program's; a module marked by another program is taken only when
// forced.
// In simulation the module is always this program's.
void claim_module(int m, bool hw, int force_use, bool fault) {
  _TRVModInfo& info = trv_mod[m];
  if (hw && info.in_use != 1 && !fault) {
    uint16_t c = trv_rd(m, kControl);
    if (c & kCtlInUse) {
      info.in_use = force_use ? 1 : -1;
    } else {
      info.in_use = 1;
      trv_wr(m, kControl, static_cast<uint16_t>(c | kCtlInUse));
    }
  }
  if (!hw) {
    if (info.in_use == 1 && info.base_adr != 0) trv_release_in_use(m);
    info.in_use = 1;
    info.base_adr = 0;
    trv[m].base_adr = 0;
  }
  if (info.in_use < 0) {
    info.init_status = TRV_INIT_IN_USE;
    close_bridges(m);
  }
}

// Step 3: the EEPROM calibration and the DAC test; the init status tells
// what failed.
void test_module(int m, bool hw) {
  _TRVModInfo& info = trv_mod[m];
  Trvdata& rec = trv[m];
  bool eep_fault = false;
  if (test_eep) {
    int r = load_adjust_para_from_eeprom(m, eep_buffer, 1);
    if (r < 0) {
      info.init_status = TRV_INIT_EEPROM;
      rec.init = TRV_INIT_EEPROM;
      eep_fault = true;
    }
  }
  trv_err = 0;
  init_ports(m);
  bool dac_fault = false;
  if (TRV_test_dac(static_cast<int16_t>(m)) < 0 && !eep_fault) {
    info.init_status = TRV_INIT_DAC;
    rec.init = TRV_INIT_DAC;
    dac_fault = true;
  }
  trv_err = 0;
  if (!eep_fault && !dac_fault && (rec.init == TRV_INIT_NONE || !hw)) {
    info.init_status = TRV_INIT_OK;
    rec.init = TRV_INIT_OK;
  }
}

// Step 4: ports, the ISA sync port, the simulated memory and the record's
// parameters written to the module.
int16_t start_module(int m, bool hw) {
  _TRVModInfo& info = trv_mod[m];
  _ScalerPrivData& pr = trv_priv[m];
  TRV_get_version(static_cast<int16_t>(m), nullptr);
  if (hw) {
    init_ports(m);
    if (info.module_type == TRV_TYPE_ISA) {
      trv_wr(m, kSyncHoldoff, sync_adr);
      P9050_WriteQVByte(sync_adr, 0);
    }
    trv_rmw(m, kControl, kCtlInUse, kCtlInUse);
  } else if (pr.sim_buffer.size() != kTrvMemWords) {
    try {
      pr.sim_buffer.assign(kTrvMemWords, 0);
    } catch (const std::bad_alloc&) {
      trv_err = TRV_MEM_ALLOC;
      return TRV_MEM_ALLOC;
    }
  }
  trv_err = TRV_set_parameters(static_cast<int16_t>(m), &trv[m]);
  if (hw) pr.status = trv_rd(m, kStatus);
  if (pr.status & kStArmed) system_armed = 1;
  return trv_err;
}

}  // namespace

int16_t init_scaler_module(int m, int force_use) {
  const bool hw = trv_hardware == 0;
  int16_t result = 0;
  bool fault = false;
  if (trv[m].base_adr == 0) result = load_module_record(m, hw, &fault);
  claim_module(m, hw, force_use, fault);
  if (trv_mod[m].in_use != 1) {
    trv[m].active = 0;
    trv[m].init = trv_mod[m].init_status;
    return result;
  }
  test_module(m, hw);
  return start_module(m, hw);
}

// ---- TRV_init -----------------------------------------------------------------------------

namespace {

// The settings file while TRV_init reads it, with the key sets of its
// sections; closed and freed on every way out.
struct SettingsFile {
  FILE* f = nullptr;
  _ParSet base{};
  _ParSet module{};
  long base_pos = -1;
  SettingsFile() = default;
  SettingsFile(const SettingsFile&) = delete;
  SettingsFile& operator=(const SettingsFile&) = delete;
  ~SettingsFile() {
    free_parset(&base);
    free_parset(&module);
    if (f) std::fclose(f);
  }
};

// Step 1: the tables as the previous initialisation (or the scan) left
// them; the library build opens and checks every module anew.
void prepare_tables(bool library) {
  if (!trv_state.initialised && !library) {
    reset_driver_globals();
    scan_scaler_pci_cards();
  }
  // A second TRV_init of the library without TRV_close: the modules this
  // program holds are given back first, since every module is opened anew.
  if (library && trv_state.library_init) release_held_modules();
  if (library) trv_state.library_init = true;

  trv_mod = orig_trv_mod;
  if (!trv_state.initialised) trv_state.active_count = 0;
  sync_adr = 0x398;
  if (library) {
    // What the kept copy says about the in-use marks is out of date.
    no_of_active_pci_modules = 0;
    for (int m = 0; m < kTrvMaxModules; m++) {
      trv_mod[m].base_adr = 0;
      orig_trv_mod[m].base_adr = 0;
      trv[m].base_adr = 0;
      trv_orig[m].base_adr = 0;
      trv_mod[m].in_use = 0;
      orig_trv_mod[m].in_use = 0;
    }
  }
}

// Step 2: the file checked, opened and its base section found. 0 or the
// error code (kept in trv_err except for the identification check).
int16_t open_settings(const char* ini_file, SettingsFile* sf) {
  int r = check_if_valid(ini_file, "TRV300");
  if (r != 0) return static_cast<int16_t>(r);
  sf->f = std::fopen(ini_file, "rb");
  if (!sf->f) {
    trv_err = TRV_OPEN_FILE;
    return TRV_OPEN_FILE;
  }
  if (create_parset(&sf->base, 3, kBaseKeys) != 0 || create_parset(&sf->module, kModuleKeyCount, kModuleKeys) != 0) {
    trv_err = TRV_MEM_ALLOC;
    return TRV_MEM_ALLOC;
  }
  sf->base.name = "TRV_BASE";
  g_ini.damaged = false;
  sf->base_pos = g_ini.section(sf->f, &sf->base);
  if (sf->base_pos < 0) {
    trv_err = g_ini.damaged ? TRV_READ_STR : TRV_OPEN_FILE;
    return trv_err;
  }
  return 0;
}

// Step 3: the kernel handle and the platform's register access.
void take_platform() {
  take_kernel_handle();
  orig_hWD = qv_hWD;
  trv_state.platform = g_platform_code;
  if (trv_state.platform == kPlatformCurrent) {
    eep_delay_count = 1;
    if (orig_hWD != -1) {
      rd_byte_fun = P9050_ReadQVByte;
      rd_word_fun = P9050_ReadQVWord;
      wr_byte_fun = P9050_WriteQVByte;
      wr_word_fun = P9050_WriteQVWord;
    }
  } else {
    eep_delay_count = 5;
  }
}

// Step 4: the base section (mode, EEPROM use, sync address) and, at the
// first initialisation, the module sections.
void read_settings(SettingsFile& sf) {
  system_armed = 0;
  test_eep = 1;
  int value = 0;
  trv_state.mode_taken_forced = trv_state.mode_forced;
  if (trv_state.mode_forced) {
    value = trv_state.forced_mode & 0xFF;
    trv_state.forced_level = static_cast<int16_t>((trv_state.forced_mode >> 8) & 0xFF);
    trv_state.mode_forced = false;
    trv_state.forced_mode = 0;
  } else {
    trv_state.no_of_sim_mod = 0;
    trv_state.forced_level = 0;
    read_int(sf.f, &sf.base, sf.base_pos, kKeySimulation, &value);
  }
  if (value == 0 || value == TRV_TYPE_ISA || value == TRV_TYPE_PCI || value == TRV_TYPE_PCI54)
    trv_hardware = static_cast<int16_t>(value);

  unsigned u = 0;
  if (read_uint(sf.f, &sf.base, sf.base_pos, kKeyTestEeprom, &u)) test_eep = static_cast<int16_t>(u);
  if (read_uint(sf.f, &sf.base, sf.base_pos, kKeyBaseSyncAdr, &u))
    sync_adr = static_cast<uint16_t>(lim(static_cast<int>(u), 0, 0x3FE) & ~1);

  if (!trv_state.initialised) {
    for (int m = 0; m < kTrvMaxModules; m++) {
      sf.module.name = kSectionNames[m];
      long pos = g_ini.section(sf.f, &sf.module);
      init_module_data(m, sf.f, &sf.module, pos);
    }
  }
}

// Step 5: the first initialisation keeps the scan results by scan position.
void keep_scan_results() {
  if (trv_state.initialised || trv_state.scan_kept) return;
    for (int m = 0; m < kTrvMaxModules; m++) {
    TrvScanEntry& e = trv_state.scan[m];
    e.mod = trv_mod[m];
    e.card = cardNum[m];
    e.fpga = fpga_ver[m];
    std::memcpy(e.serial, serial_no[m], kTrvSerialSize);
  }
  trv_state.scan_kept = true;
}

// Step 6a: in hardware each module takes the card its PCI_CARD_NO names
// (ISA modules are never brought up).
void assign_cards() {
  const int last_bus = trv_state.bus_count - 1;
  for (int m = 0; m < kTrvMaxModules; m++) {
    _ScalerPrivData& po = trv_priv_orig[m];
    if (po.pci_bus_no >= 0 && po.pci_bus_no > last_bus) po.pci_bus_no = static_cast<int16_t>(last_bus);
    if (trv_orig[m].pci_card_no < 0) {
      trv_orig[m].active = 0;
      po.active = 0;
    } else if (trv_orig[m].active && trv_orig[m].pci_card_no >= no_of_pci_modules) {
      trv_orig[m].pci_card_no = static_cast<int16_t>(no_of_pci_modules - 1);
    }
  }
  if (trv_state.initialised || no_of_pci_modules <= 0) return;
  for (int m = 0; m < kTrvMaxModules; m++) {
    int k = trv_orig[m].pci_card_no;
    if (k < 0 || k >= kTrvMaxModules) continue;
    const TrvScanEntry& e = trv_state.scan[k];
    trv_mod[m] = e.mod;
    orig_trv_mod[m] = e.mod;
    cardNum[m] = e.card;
    fpga_ver[m] = e.fpga;
    std::memcpy(serial_no[m], e.serial, kTrvSerialSize);
  }
}

// Step 6b: in simulation every active module is a simulated module of the
// chosen type on bus 0. A simulated ISA module of the settings file is not
// brought up; one that the caller asked for by forcing the mode (the
// programs' -s30) is brought up like the PCI types.
void assign_simulated_modules() {
  no_of_pci_modules = 0;
  trv_state.bus_count = 1;
  trv_state.bus_list[0] = 0;
  int count = 0;
  for (int m = 0; m < kTrvMaxModules; m++) {
    Trvdata& ro = trv_orig[m];
    if (!ro.active) continue;
    trv_mod[m].module_type = trv_hardware;
    if (trv_hardware == TRV_TYPE_ISA && !trv_state.mode_taken_forced) {
      ro.pci_card_no = -1;
      trv_priv_orig[m].pci_bus_no = -1;
      ro.active = 0;
      trv_priv_orig[m].active = 0;
    } else {
      count++;
      trv_priv_orig[m].pci_bus_no = 0;
      trv_mod[m].bus_number = 0;
      if (ro.pci_card_no == -1 || ro.pci_card_no >= count) ro.pci_card_no = static_cast<int16_t>(count - 1);
      trv_mod[m].slot_number = static_cast<int16_t>(m + 10);
    }
  }
}

// Step 7: every active module on its bus is brought up. The number of
// modules that have a card (or simulation).
int bring_up_modules() {
  int started = 0;
  for (int m = 0; m < kTrvMaxModules; m++) {
    if (!trv_orig[m].active) continue;
    const int16_t pb = trv_priv_orig[m].pci_bus_no;
    const bool bus_ok = pb < 0 || pb > 6 ||
                        (pb < trv_state.bus_count && trv_state.bus_list[pb] == trv_mod[m].bus_number);
    if (!bus_ok || trv_mod[m].module_type == TRV_TYPE_NONE) continue;
    if (orig_hWD != -1) allocate_transfer_buffer(m);
    trv_err = init_scaler_module(m, 0);
    orig_trv_mod[m] = trv_mod[m];
    if (trv_mod[m].module_type != TRV_TYPE_NONE) started++;
  }
  int16_t active = 0;
  for (int m = 0; m < kTrvMaxModules; m++) {
    if (trv[m].active) active++;
  }
  trv_state.active_count = active;
  return started;
}

int16_t no_active_modules() {
  trv_err = TRV_NO_ACT_MOD;
  return TRV_NO_ACT_MOD;
}

}  // namespace

int16_t TRV_init(const char* ini_file) {
  if (ini_file == nullptr) {
    trv_err = TRV_OPEN_FILE;
    return TRV_OPEN_FILE;
  }
  prepare_tables(trv_get_build() == TrvBuild::library);
  {
    SettingsFile sf;
    if (int16_t r = open_settings(ini_file, &sf)) return r;
    take_platform();
    read_settings(sf);
  }
  if (g_ini.damaged) {
    trv_err = TRV_READ_STR;
    return TRV_READ_STR;
  }
  if (trv_state.active_count == 0) return no_active_modules();

  keep_scan_results();
  if (trv_hardware == 0) {
    assign_cards();
  } else {
    assign_simulated_modules();
  }
  trv_err = 0;
  check_IO_addresses();
  if (trv_state.active_count == 0) return no_active_modules();

  trv_state.initialised = true;
  if (bring_up_modules() == 0) return no_active_modules();
  return trv_err;
}

// ---- Mode switch ----------------------------------------------------------------------------

int16_t TRV_set_mode(int16_t mode, int16_t force_use, const int16_t* in_use) {
  if (!trv_state.initialised) return TRV_NOT_INIT;
  const int16_t old = trv_hardware;
  auto asked = [&](int m) { return in_use != nullptr && in_use[m] != 0; };
  int16_t last = 0;
  int count = 0;

  if (mode == 0) {
    if (old != 0) {
      // Back from simulation: the modules were given back on the way there,
      // so each one is checked for use again (another program may have
      // taken it meanwhile); the kept copy's in-use marks are out of date.
      trv_mod = orig_trv_mod;
      for (auto& info : trv_mod) info.in_use = 0;
    }
    no_of_active_pci_modules = 0;
    for (int m = 0; m < kTrvMaxModules; m++) {
      _TRVModInfo& info = trv_mod[m];
      if (info.module_type == TRV_TYPE_NONE) {
        info.in_use = 0;
        continue;
      }
      if (old == 0) {
        if (info.in_use == 1 && !asked(m) && info.base_adr != 0) trv_release_in_use(m);
        if (force_use && asked(m) && info.in_use == -1) {
          if (info.base_adr == 0) continue;
          info.in_use = 0;
        }
        if (info.in_use == 1 && asked(m)) {
          count++;
          continue;
        }
      }
      if (!asked(m)) {
        info.in_use = 0;
        trv[m].active = 0;
        continue;
      }
      trv_hardware = 0;
      trv[m].base_adr = 0;
      info.init_status = TRV_INIT_NONE;
      trv_orig[m].active = 1;
      int16_t r = init_scaler_module(m, force_use);
      if (r != 0) last = r;
      if (orig_hWD != -1) allocate_transfer_buffer(m);
      if (info.in_use == 1) {
        count++;
        std::vector<uint32_t>().swap(trv_priv[m].sim_buffer);
      }
    }
  } else {
    const bool known = mode == TRV_TYPE_ISA || mode == TRV_TYPE_PCI || mode == TRV_TYPE_PCI54;
    const int16_t type = known ? mode : old;
    trv_hardware = mode;
    for (int m = 0; m < kTrvMaxModules; m++) {
      _TRVModInfo& info = trv_mod[m];
      if (old == 0 && info.in_use == 1 && info.base_adr != 0) {
        trv_release_in_use(m);
        info.in_use = 0;
      }
      // The cards are let go as well, so that another program can open them
      // meanwhile (a VFIO group is open in one process at a time); the way
      // back to the hardware opens them again.
      if (old == 0) close_bridges(m);
      if (!asked(m)) {
        info.module_type = TRV_TYPE_NONE;
        info.slot_number = -1;
        info.init_status = TRV_INIT_NONE;
        info.in_use = 0;
        trv[m].active = 0;
        continue;
      }
      info.module_type = type;
      info.slot_number = static_cast<int16_t>(m + 10);
      trv_orig[m].active = 1;
      trv[m].active = 1;
      int16_t r = init_scaler_module(m, force_use);
      if (r != 0) last = r;
      if (r == 0) {
        count++;
        if (orig_hWD != -1) allocate_transfer_buffer(m);
      }
    }
  }

  int16_t active = 0;
  for (int m = 0; m < kTrvMaxModules; m++) {
    if (trv[m].active) active++;
  }
  trv_state.active_count = active;
  if (count == 0) {
    trv_err = TRV_NO_ACT_MOD;
    return TRV_NO_ACT_MOD;
  }
  trv_hardware = mode;
  return last != 0 ? last : mode;
}

// ---- Close and clean-up -----------------------------------------------------------------------

int16_t TRV_close() {
  if (trv_get_build() == TrvBuild::library) {
    if (!trv_state.library_init) return 1;
    for (int m = 0; m < kTrvMaxModules; m++) {
      if (trv_mod[m].in_use == 1) {
        if (trv_mod[m].base_adr != 0) trv_release_in_use(m);
        trv_mod[m].in_use = 0;
      }
      trv_clear_mod_info(trv_mod[m]);
      trv[m].active = 0;
      serial_no[m][0] = '\0';
    }
    no_of_active_pci_modules = 0;
    trv_state.library_init = false;
    trv_cleanup();
    return 2;
  }
  if (trv_state.initialised) {
    for (int m = 0; m < kTrvMaxModules; m++) {
      if (trv_mod[m].in_use == 1 && trv_mod[m].base_adr != 0) {
        trv_release_in_use(m);
        trv_mod[m].in_use = 0;
      }
      trv_clear_mod_info(trv_mod[m]);
      trv[m].active = 0;
      serial_no[m][0] = '\0';
    }
    trv_state.active_count = 0;
    trv_cleanup();
  }
  return 0;
}

void trv_cleanup() {
  for (int m = 0; m < kTrvMaxModules; m++) {
    if (trv_mod[m].in_use == 1) {
      if (trv_mod[m].base_adr != 0) trv_release_in_use(m);
      trv_mod[m].in_use = 0;
    }
    trv_mod[m].init_status = TRV_INIT_NONE;
  }
  if (trv_state.platform != kPlatformCurrent) {
    for (int m = 0; m < kTrvMaxModules; m++) {
      close_bridges(m);
      if (trv_priv[m].kernel_handle != -1 && cardReg[m].hcard != 0) {
        kernel_driver_ioctl(kWdReqCardUnregister, trv_priv[m].kernel_handle, &cardReg[m], sizeof(cardReg[m]), 0);
        cardReg[m].hcard = 0;
      }
      std::vector<uint32_t>().swap(string_transfer_buf[m]);
    }
  }
  give_kernel_handle();
  orig_hWD = -1;
}

void trv_library_load() {
  trv_set_build(TrvBuild::library);
  reset_driver_globals();
  trv_state.mode_forced = false;
  trv_state.forced_mode = 0;
  trv_state.initialised = false;
  trv_state.scan_kept = false;
  trv_state.library_init = false;
  scan_scaler_pci_cards();
}

void trv_library_unload() { trv_cleanup(); }

void trv_reset_driver_state() {
  for (int m = 0; m < kTrvMaxModules; m++) close_bridges(m);
  give_kernel_handle();
  trv.fill(Trvdata{});
  trv_orig.fill(Trvdata{});
  trv_mod.fill(_TRVModInfo{});
  orig_trv_mod.fill(_TRVModInfo{});
  for (int m = 0; m < kTrvMaxModules; m++) {
    trv_priv[m] = _ScalerPrivData{};
    trv_priv_orig[m] = _ScalerPrivData{};
    std::vector<uint32_t>().swap(string_transfer_buf[m]);
    serial_no[m][0] = '\0';
    std::memset(&cardReg[m], 0, sizeof(cardReg[m]));
  }
  trv_data = nullptr;
  trv_priv_data = nullptr;
  trv_err = 0;
  trv_err_string[0] = '\0';
  trv_dma_err_string[0] = '\0';
  trv_hardware = 0;
  system_armed = 0;
  sync_adr = 0x398;
  test_eep = 1;
  ptr_limit = kTrvLimitMulti;
  read_on_flow = 0;
  no_of_pci_modules = 0;
  no_of_active_pci_modules = 0;
  no_of_pci_400modules = 0;
  no_of_pci_400a_modules = 0;
  cardNum.fill(0);
  fpga_ver.fill(0);
  orig_hWD = -1;
  std::memset(eep_buffer, 0, sizeof(eep_buffer));
  eep_base_adr = 0;
  data_line_state = 0;
  eep_delay_count = 5;
  rd_byte_fun = nullptr;
  rd_word_fun = nullptr;
  wr_byte_fun = nullptr;
  wr_word_fun = nullptr;
  trv_state = TrvDriverState{};
  trv_set_build(TrvBuild::program);
  g_platform_code = kTrvPlatformLinux;
}

// ---- Queries ------------------------------------------------------------------------------------

void TRV_force_mode(int16_t mode, int16_t no_of_mod) {
  trv_state.forced_mode = mode;
  trv_state.mode_forced = true;
  trv_state.no_of_sim_mod = static_cast<int16_t>(no_of_mod >= 1 ? std::min<int>(no_of_mod, kTrvMaxModules) : 0);
}

int16_t TRV_get_mode() { return trv_hardware; }

int16_t TRV_test_if_active(int16_t mod_no) {
  if (!trv_state.initialised) return TRV_NOT_INIT;
  if (mod_no < 0 || mod_no >= kTrvMaxModules) return TRV_MOD_NO;
  return trv[mod_no].active;
}

int16_t TRV_get_init_status(int16_t mod_no, int16_t* ini_status) {
  if (!trv_state.initialised) return TRV_NOT_INIT;
  if (mod_no < 0 || mod_no >= kTrvMaxModules) return TRV_MOD_NO;
  if (ini_status) *ini_status = trv_mod[mod_no].init_status;
  return 0;
}

int16_t TRV_get_module_info(int16_t mod_no, _TRVModInfo* mod_info) {
  if (int16_t r = trv_check_module(mod_no, false)) return r;
  if (mod_info) *mod_info = trv_mod[mod_no];
  return 0;
}

int16_t TRV_test_id(int16_t mod_no) {
  if (int16_t r = trv_check_module(mod_no, true)) return r;
  const int16_t type = trv_mod[mod_no].module_type;
  if (type < TRV_TYPE_PCI) {
    uint16_t v = trv_hardware == 0 ? trv_rd(mod_no, kIdent) : kIsaIdent;
    if ((v & kIdentNibble) != kIsaIdent) {
      trv_err = TRV_WRONG_ID;
      return TRV_WRONG_ID;
    }
  }
  return type;
}

int16_t TRV_get_version(int16_t mod_no, int16_t* version) {
  if (int16_t r = trv_check_module(mod_no, false)) return r;
  _TRVModInfo& info = trv_mod[mod_no];
  _ScalerPrivData& pr = trv_priv[mod_no];
  if (info.in_use == 1) {
    const uint16_t v = trv_hardware == 0 ? trv_rd(mod_no, kIdent) : 1;
    int16_t ver = static_cast<int16_t>(v);
    pr.high_word_first = 0;
    pr.sweep_level = 0;
    if (info.module_type == TRV_TYPE_ISA) {
      ver = static_cast<int16_t>((v >> 4) & 0xF);
      if (ver < 2) pr.high_word_first = 1;
    } else if (info.module_type == TRV_TYPE_PCI54) {
      pr.sweep_level = (v & 0xFFF) == 0x401 ? 2 : 1;
    } else if (info.module_type == TRV_TYPE_PCI) {
      if ((v & 0xF00) > 0x200) pr.sweep_level = 2;
    }
    if (trv_state.forced_level == 1) {
      pr.sweep_level = 0;
    } else if (trv_state.forced_level == 2) {
      pr.sweep_level = info.module_type == TRV_TYPE_PCI54 ? 1 : 2;
    }
    if (version) *version = ver;
    return 0;
  }
  if (info.module_type == TRV_TYPE_NONE) {
    trv_err = TRV_NOT_ACTIVE;
    return TRV_NOT_ACTIVE;
  }
  if (version) *version = trv_hardware == 0 ? static_cast<int16_t>(fpga_ver[mod_no]) : 0;
  return 0;
}

int16_t TRV_get_error_string(int16_t error_id, char* dest_string, int16_t max_length) {
  const int idx = trv_error_index(error_id);
  if (!dest_string || max_length <= 0) return 0;
  if (idx == 28 && trv_err_string[0] != '\0') {
    std::string text = "WinDriver : ";
    text += trv_err_string;
    StringCopyMax(dest_string, text.c_str(), max_length);
  } else if (idx == -TRV_DMA_ERR && trv_dma_err_string[0] != '\0') {
    // The table text and why the transfer failed (a card reached without
    // VFIO, the locked-memory limit ...), with what to do.
    std::string text = trv_error_texts[idx];
    text += " : ";
    text += trv_dma_err_string;
    StringCopyMax(dest_string, text.c_str(), max_length);
  } else {
    StringCopyMax(dest_string, trv_error_texts[idx], max_length);
  }
  return 0;
}

}  // namespace qv
