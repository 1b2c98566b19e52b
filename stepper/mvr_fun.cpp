// Step-motor controller driver: initialisation, mode switch,
// identification, error texts, clean-up and the EEPROM record of the PCI
// model. The register protocol is in mvr_hard.cpp, the configuration file
// in mvr_cfg.cpp, positioning in mvr_move.cpp.
#include "stepper/mvr_fun.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/limits.h"
#include "platform/kit/kit.h"
#include "platform/rt/rt_port.h"
#include "platform/rt/rt_toolbox.h"
#include "stepper/mvr_priv.h"

namespace qv {

// The orig_ records are the saved state: MVR_set_mode copies them back when it leaves simulation,
// and reset_for_first_init restores the module table from orig_mvr_mod.
StepMotorData mvrdata{};
StepMotorData orig_mvrdata{};
_StepModInfo mvr_mod[MVR_MAX_MODULES]{};
_StepModInfo orig_mvr_mod[MVR_MAX_MODULES]{};
_StepPrivData mvr_priv{-1, nullptr};
int16_t mvr_error = 0;
int16_t mvr_type = -1;
// Has to follow base_adr: mvr_init_module recomputes it whenever it takes a new hardware base,
// with a different offset for each model.
int16_t data_adr = 0x382;
uint8_t orig_motor_phases[2] = {1, 1};
int16_t step_direction[2] = {1, 1};
int32_t st[2] = {0, 0};

namespace mvr_detail {
// Holds what must outlast one call, such as the configuration path, the card counts, the open
// bridge's entry and the module whose in-use bit this program claimed.
PrivateState P;
}  // namespace mvr_detail

using namespace mvr_detail;

namespace {

// ---- Module initialisation -----------------------------------------------------------------

int16_t write_startup_values(int16_t motor) {
  // Timing values are split into high and low bytes: TMAX becomes 0xFFFF = 65535, TDELTA 1 and
  // TMIN 50, the smallest value that does not meet the controller's "TSTEP min < 50" error.
  static const int16_t kStartup[][2] = {
      {MVR_REG_CONFIG, 1},     {MVR_REG_TPEAK_HI, 0},  {MVR_REG_TPEAK_LO, 0},
      {MVR_REG_TDELTA_HI, 0},  {MVR_REG_TDELTA_LO, 1}, {MVR_REG_TMAX_HI, 0xFF},
      {MVR_REG_TMAX_LO, 0xFF}, {MVR_REG_TMIN_LO, 50},  {MVR_REG_TMIN_HI, 0},
  };
  // The first failed write ends the sequence, leaving the later registers as they were.
  for (const auto& w : kStartup) {
    int16_t r = MVR_set_parameter(motor, w[0], w[1]);
    if (r) return r;
  }
  return 0;
}

// Brings up table entry i in a fixed order: open the hardware, claim it, check the EEPROM record,
// then load the motors. A simulated module skips the opening and claiming. force_use takes over a
// set in-use bit and accepts a bad EEPROM record.
int16_t mvr_init_module(int i, int16_t force_use) {
  _StepModInfo& e = mvr_mod[i];
  const bool hw = !simulated();
  int16_t noted = 0;

  // A PCI module whose bridge is not open (after a clean-up) is opened again
  // whatever the base address says.
  const bool pci_closed = mvrdata.pci_card_no == i && e.module_type != MVR_TYPE_NONE && P.open_entry != i;
  // A base of 0xFFF or above on an open bridge skips reopening. MVR_set_mode sets the base to 0
  // beforehand to get into this block.
  if (hw && (mvrdata.base_adr < 0xFFF || pci_closed)) {
    close_bridge();
    if (mvrdata.pci_card_no == i && e.module_type != MVR_TYPE_NONE) {
      uint16_t base = 0;
      if (!open_bridge(i, &base)) {
        // Held by another program (its VFIO group is busy): in use; no force
        // can take it while that program runs.
        if (WDC_PciLastOpenStatus() == kWdVfioGroupBusy) {
          e.in_use = -1;
          e.init_status = MVR_INIT_IN_USE;
          mvrdata.init = MVR_INIT_MARK;
          return MVR_IN_USE;
        }
        // Unlike the busy case, in_use stays untouched here, since a failed open does not show
        // that another program has the card.
        e.init_status = MVR_INIT_NO_OPEN;
        mvrdata.init = MVR_INIT_MARK;
        return MVR_WINDRV_ERR;
      }
      // A successful open cancels just an earlier open failure. An EEPROM failure stays noted
      // until the record reads correctly below.
      if (e.init_status == MVR_INIT_NO_OPEN) e.init_status = MVR_INIT_NONE;
      mvr_type = MVR_TYPE_PCI;
      e.module_type = MVR_TYPE_PCI;
      e.base_adr = mvrdata.base_adr = base;
      data_adr = static_cast<int16_t>(base + MVR_PCI_DATA_OFFSET);
    } else {
      // MVR_test_id goes through MVR_get_id, which refuses an uninitialised driver, so the mark
      // has to be set before the test.
      if (mvrdata.pci_card_no < 0) mvrdata.init = MVR_INIT_MARK;
      WDC_IsaPortsRegister(mvrdata.base_adr, 4);  // the card's ports, for the kit to reach
      // A wrong id returns before the entry's type, base and in_use are set, so the entry does not
      // count as claimed.
      int16_t r = MVR_test_id();
      if (r) return r;
      mvr_type = MVR_TYPE_ISA;
      e.module_type = MVR_TYPE_ISA;
      e.base_adr = mvrdata.base_adr;
      e.in_use = 1;
      data_adr = static_cast<int16_t>(mvrdata.base_adr + MVR_ISA_DATA_OFFSET);
    }
  }

  // Runs for an unclaimed entry and turns in_use into 1 or -1. The PCI card carries a bit that
  // tells other programs it is taken; the ISA model is claimed in the table alone.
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
        // Set before the EEPROM is checked; if that check fails without force_use, the bit is
        // cleared again further down.
        write_in_use_bit(true);
        P.owned = i;
      }
    } else {
      e.in_use = 1;
    }
  }

  if (!hw) {
    // Going into simulation gives the real card back, so other programs can use it while this one
    // simulates.
    if (e.in_use == 1 && e.module_type == MVR_TYPE_PCI) clear_in_use_bit_of(i);
    e.base_adr = mvrdata.base_adr = 0;
  }

  if (hw && e.in_use == -1) {
    // The bridge is closed because another program has the card, and the next line then returns
    // MVR_IN_USE.
    e.init_status = MVR_INIT_IN_USE;
    close_bridge();
  }
  if (hw && e.in_use < 1) return MVR_IN_USE;

  if (e.module_type == MVR_TYPE_PCI) {
    // A bad record does not end the initialisation at once: the code is kept in noted, because
    // force_use may still accept the module.
    if (mvr_read_eeprom() != 0) {
      e.init_status = MVR_INIT_EEPROM;
      noted = MVR_EEP_CHKSUM;
    } else if (e.init_status == MVR_INIT_EEPROM) {
      e.init_status = MVR_INIT_NONE;
    }
    mvr_error = 0;
  }

  // A simulated module without a noted error becomes ready whatever its earlier status, whereas
  // hardware does so just from MVR_INIT_NONE, so an older failure is not hidden.
  if (noted == 0 && (e.init_status == MVR_INIT_NONE || !hw)) e.init_status = MVR_INIT_OK;
  mvrdata.init = MVR_INIT_MARK;

  if (hw && e.module_type == MVR_TYPE_PCI) {
    // With force_use the call can go on and return 0 although init_status still reads
    // MVR_INIT_EEPROM.
    if (e.init_status == MVR_INIT_OK || force_use) {
      write_in_use_bit(true);
      noted = 0;
    } else if (e.in_use == 1) {
      // Without force the claim is undone on the card and in the table, so the module is free for
      // a later attempt.
      write_in_use_bit(false);
      e.in_use = 0;
      return noted ? noted : static_cast<int16_t>(MVR_EEP_CHKSUM);
    }
  }

  // Two passes: every used motor gets its startup values before either gets its real data, so no
  // motor is set up while the other still has old register contents. With use_mot = 2, just index
  // 1 is handled.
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

// Sets defaults for a first initialisation. It must run before the configuration file is read, or
// it would overwrite the values from the file. One phase means switched off, and card number -1
// selects the ISA model.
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
  // Kept for MVR_get_error_string, which adds the path to file errors; a null path is stored as an
  // empty string.
  P.cfg_path = cfg_path ? cfg_path : "";
  mvr_error = 0;

  // A repeated call skips the reset, so the file is read over the current record. It is refused
  // while either stepping field is nonzero, which includes the controller error in bit 7.
  if (initialised()) {
    if (mvrdata.motor[0].stepping || mvrdata.motor[1].stepping) return fail(MVR_E_STEP_ON);
  } else {
    // The card scan is repeated on each call until a configuration has been read, so pci_count
    // restarts from 0.
    if (!P.config_read) {
      mvr_error = 0;
      mvr_type = -1;
      P.pci_count = 0;
      take_kernel();
      mvr_scan_cards();
    }
    reset_for_first_init();
  }

  // A failed read returns before any module is touched.
  if (int16_t r = read_config_file(cfg_path)) return r;

  // Indices past the end fall back to the last bus or card: card 2 with one card present becomes
  // 0. With no cards it becomes -1, which selects the ISA model.
  if (mvrdata.simulation == 0) {
    if (mvr_priv.pci_bus_no >= P.bus_count)
      mvr_priv.pci_bus_no = static_cast<int16_t>(P.bus_count - 1);
    if (mvrdata.pci_card_no >= P.pci_count) mvrdata.pci_card_no = P.pci_count - 1;
  } else if (mvrdata.simulation == MVR_TYPE_ISA) {
    // Simulation needs no card, so entry 0 is given the model type by hand and both filters below
    // are opened.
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

  // Tries the entries that pass the bus and card filters until one succeeds or as many were tried
  // as there are PCI cards. With two cards, a failure on the first leads to the second, and the
  // last result is returned.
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
  // Reached when the filters exclude everything, for example when the chosen card sits on a bus
  // other than the chosen one.
  if (tried == 0) return fail(MVR_E_NOT_INIT);
  return mvr_error;
}

void MVR_force_mode(int16_t type) {
  // Zero is ignored, so a mode forced earlier stays in effect.
  if (type != 0) P.forced_mode = type;
}

int16_t MVR_get_module_info(int16_t module_no, _StepModInfo* info) {
  if (module_no < 0 || module_no >= MVR_MAX_MODULES) return fail(MVR_MOD_NO);
  // A null info turns the call into a plain range check of module_no.
  if (info) *info = mvr_mod[module_no];
  return 0;
}

int16_t MVR_get_parameters(StepMotorData* data) {
  // The record is copied even before initialisation, so a caller can receive data together with
  // MVR_E_NOT_INIT.
  if (data) *data = mvrdata;
  return fail(initialised() ? 0 : MVR_E_NOT_INIT);
}

int16_t MVR_get_id(int16_t* id) {
  mvr_error = 0;
  if (!initialised()) return fail(MVR_E_NOT_INIT);
  // Simulation reports the expected id, so MVR_test_id passes. On hardware just the low byte
  // counts: 0x1234 read from the base port gives 0x34.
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

// Switches between hardware and simulation, or to another module. Success returns the mode itself,
// so 340 is a good result and failures are negative.
int16_t MVR_set_mode(int16_t mode, int16_t force_use, int16_t module_no) {
  mvr_error = 0;
  if (!P.config_read) return fail(MVR_E_NOT_INIT);
  if (!valid_mode(mode)) return fail(MVR_BAD_PAR_VAL);
  const uint16_t old = mvrdata.simulation;

  if (mode == 0) {
    // Leaving simulation restores the saved records, and the saved card number replaces the
    // caller's module_no.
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
    // Cleared before the loop so that mvr_init_module works on the hardware.
    mvrdata.simulation = 0;
  }

  int counted = 0;
  int16_t last = 0;
  // For simulation, the chosen entry is initialised and the others are emptied. For hardware, the
  // chosen entry is claimed and the others are let go. A module_no outside 0..3 matches no entry.
  for (int j = 0; j < MVR_MAX_MODULES; ++j) {
    _StepModInfo& e = mvr_mod[j];
    const bool chosen = j == module_no;
    if (mode != 0) {
      mvr_type = mode;
      mvrdata.simulation = static_cast<uint16_t>(mode);
      // Coming from hardware, each claimed card is released first, including those that are not
      // chosen.
      if (old == 0 && e.in_use == 1 && e.module_type == MVR_TYPE_PCI) clear_in_use_bit_of(j);
      if (chosen) {
        last = mvr_init_module(j, force_use);
        if (last == 0) ++counted;
      } else {
        e.module_type = MVR_TYPE_NONE;
        e.slot_number = -1;
        e.init_status = MVR_INIT_NONE;
        e.in_use = 0;
      }
      continue;
    }
    if (e.module_type == MVR_TYPE_NONE) {
      e.in_use = 0;
      continue;
    }
    if (old == 0) {
      if (e.in_use == 1 && !chosen && e.module_type == MVR_TYPE_PCI) clear_in_use_bit_of(j);
      // Another program has the chosen module. Setting in_use to 0 makes mvr_init_module repeat
      // its claim step, where force_use takes the card over; without force it stays -1 and ends in
      // MVR_IN_USE.
      if (chosen && e.in_use == -1) {
        if (e.base_adr == 0) continue;
        if (force_use) e.in_use = 0;
      } else if (chosen && e.in_use == 1) {
        // Already claimed by this program: it counts as a success and is not initialised again.
        ++counted;
        continue;
      }
    }
    if (chosen || e.in_use == -1) {
      // The zero base makes mvr_init_module open the hardware anew. The attempt is counted even if
      // it fails, so its own error is returned instead of MVR_E_NOT_INIT.
      mvrdata.base_adr = 0;
      e.init_status = MVR_INIT_NONE;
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

// Returns the mode, not a status, and leaves mvr_error alone.
int16_t MVR_get_mode() { return static_cast<int16_t>(mvrdata.simulation); }

int16_t MVR_get_error_string(int16_t error_id, char* dest, int16_t max_len) {
  const int idx = mvr_error_index(error_id);
  // Reports whether the id was known: -31 gives 30 and the text of MVR_ERR_ID, -8 gives 0.
  // Widening to 32 bits keeps abs valid for -32768.
  const int16_t result = std::abs(static_cast<int32_t>(error_id)) > MVR_MAX_ERR ? MVR_MAX_ERR : 0;
  char text[1001] = {};
  const char* row = mvr_error_text(idx);
  // Rows 8 and 15 are the errors reported by the controller, so its current status is added.
  // mvr_error is saved around the read so that asking for a text does not replace the error being
  // looked up.
  if (idx == 8 || idx == 15) {
    const int16_t saved = mvr_error;
    uint16_t status = 0;
    if (MVR_get_status(&status) != 0) status = 0;
    mvr_error = saved;
    // Status 0x20A3 has ERROR set (bit 13), motor 1 code 3 (wrong command code) and motor 2 code
    // 10 (limit switch reached).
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
    // These rows concern the configuration file, so the path given to MVR_init is added.
    std::snprintf(text, sizeof text, "%s%s", row, P.cfg_path.c_str());
  } else {
    std::snprintf(text, sizeof text, "%s", row);
  }
  // A null dest or a max_len of 0 or less skips the copy, but the result is still returned.
  if (dest && max_len > 0) copy_text(dest, static_cast<size_t>(max_len), text);
  return result;
}

void mvr_cleanup() {
  // Releases just the module claimed through P.owned. The in-use bit needs an open bridge, so it
  // is cleared before close_bridge.
  if (P.owned >= 0 && P.owned < MVR_MAX_MODULES) {
    _StepModInfo& e = mvr_mod[P.owned];
    if (e.in_use == 1) {
      if (e.base_adr != 0 && e.module_type == MVR_TYPE_PCI && mvr_priv.plx_handle)
        write_in_use_bit(false);
      e.in_use = 0;
    }
    e.init_status = MVR_INIT_NONE;
  }
  // On kPlatformCurrent the bridge stays open, and the kernel handle is given back just when no
  // bridge device remains open.
  if (P.platform != kPlatformCurrent) close_bridge();
  if (!mvr_priv.plx_handle) give_kernel();
}

void mvr_reset_driver_state() {
  // Closing comes first because the assignments below erase the handle and state that it needs.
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

// ---- EEPROM record
// ---------------------------------------------------------------------------------

int16_t MVR_get_eeprom_data(char* buffer) {
  mvr_error = 0;
  if (!initialised()) return fail(MVR_E_NOT_INIT);
  if (mvr_type == MVR_TYPE_ISA) return fail(MVR_FUNC_NSUP);
  if (!buffer) return fail(MVR_BAD_PAR_VAL);
  // Simulation fills in fixed texts. The read below still supplies the status, but does not change
  // the buffer.
  if (simulated()) {
    std::memcpy(buffer, kSimSerial, 12);
    std::memcpy(buffer + 12, kSimDate, 12);
  }
  int16_t r = mvr_read_eeprom();
  if (r == 0 && !simulated()) {
    // The buffer needs 24 bytes: serial text, then date text, with no terminator added. A failed
    // hardware read leaves it unchanged.
    std::memcpy(buffer, P.eep, 12);
    std::memcpy(buffer + 12, P.eep + 12, 12);
  }
  return fail(r);
}

// The parameter cannot be called access_code, since that name would hide the function it is
// compared with. All checks come before P.eep is changed, so a refused call leaves the record
// alone.
int16_t MVR_write_eeprom_data(uint16_t access_code_given, char* buffer) {
  mvr_error = 0;
  if (!initialised()) return fail(MVR_E_NOT_INIT);
  if (mvr_type == MVR_TYPE_ISA) return fail(MVR_FUNC_NSUP);
  if (!buffer) return fail(MVR_BAD_PAR_VAL);
  if (access_code_given != access_code()) return fail(MVR_EEP_WR_DIS);
  // The checksum byte is not taken from the caller, who supplies just the two texts. If the write
  // fails, P.eep still holds the new texts.
  std::memcpy(P.eep, buffer, 12);
  std::memcpy(P.eep + 12, buffer + 12, 12);
  int16_t r = mvr_write_eeprom();
  // After a successful hardware write the caller gets back the texts as they now stand in P.eep.
  if (r == 0 && !simulated()) {
    std::memcpy(buffer, P.eep, 12);
    std::memcpy(buffer + 12, P.eep + 12, 12);
  }
  return fail(r);
}

// ---- Twins
// -------------------------------------------------------------------------------------------

int16_t MVRstd_init(const char* cfg_path) { return MVR_init(cfg_path); }
// The twins keep no state of their own, so calls with either prefix act on the same module and can
// be mixed.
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
// Like its twin, returns the mode on success, so a nonzero result is not by itself an error.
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
