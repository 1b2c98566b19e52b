// Opening the driver from its settings file: the base settings, the default
// module record, the module table in hardware or simulation, and the
// bring-up of each chosen module.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "common/limits.h"
#include "common/plx_dma.h"
#include "common/qv_ini.h"
#include "common/qv_pci.h"
#include "photon/core/zpn_err.h"
#include "photon/driver/zpn.h"
#include "photon/driver/zpn_hard.h"
#include "photon/driver/zpn_links.h"
#include "photon/driver/zpn_par_table.h"
#include "photon/driver/zpn_write_priv.h"
#include "platform/kit/kit.h"

namespace qv {

using namespace zpnreg;

namespace {

// The position of a key here is the id passed to read_int in ZPN_init, e.g. 1 for SIMULATION and 5
// for PLX_OPEN. Reordering the list would make settings land in the wrong variables.
const char* const kBaseKeys[] = {"BASEADR",     "SIMULATION", "TEST_EEPROM",
                                 "PCI_CARD_NO", "PCI_BUS_NO", "PLX_OPEN"};
constexpr int kBaseKeyCount = 6;

bool valid_type(int t) { return zpn_model_known(t); }

int pair_of(int t) { return zpn_model_caps(t).counted_with; }

void copy_text(char* dst, size_t size, const char* src) {
  if (!dst || size == 0) return;
  // A null source gives an empty string, and snprintf ends the text with a zero even when it has
  // to cut it.
  std::snprintf(dst, size, "%s", src ? src : "");
}

// Frees the records of module m and closes its devices.
void drop_module(int m) {
  // The devices are closed while the records still exist; the records go afterwards.
  zpn_close_module_devices(m);
  g_zpn.zpndata[m].reset();
  g_zpn.zpn_priv[m].reset();
}

// Reads an 'I' or 'U' key of [ZPN_BASE]; false when absent.
bool read_int(FILE* f, const _ParSet* set, long pos, int id, int* out) {
  int v = 0;
  const char letter = id == 2 ? 'U' : 'I';
  if (get_parameter(f, set, pos, id, &v, letter, sizeof v) > 0) {
    *out = v;
    return true;
  }
  return false;
}

}  // namespace

// Lays the defaults down first and then overwrites the fields whose keys are present, so a missing
// key, or a missing file or section, leaves the default. Because of this reset, the caller must
// save values it wants to keep across the call.
int16_t read_module_ini_parameters(FILE* file, const _ParSet* key_set, long section_pos,
                                   CountingData* record) {
  if (!record) return 0;
  zpn_par_defaults(*record);
  // Marks the record as not yet initialised; init_counting_module turns -1 into 0 when the
  // bring-up succeeds.
  record->init = -1;
  if (!file || !key_set || section_pos < 0) return 0;
  for (int id = 0; id < kZpnParCount; ++id) {
    const ZpnParDescr* d = &zpn_par_table[id];
    if (d->letter == 'F') {
      float v = 0;
      if (get_parameter(file, key_set, section_pos, id, &v, 'F', sizeof v) > 0)
        zpn_par_store(*record, id, v);
      continue;
    }
    int v = 0;
    if (get_parameter(file, key_set, section_pos, id, &v, d->letter, sizeof v) <= 0) continue;
    // Integer fields take the low bits of the value as written.
    auto* base = reinterpret_cast<uint8_t*>(record) + d->offset;
    if (d->field == ZpnField::kU32) {
      const uint32_t u = static_cast<uint32_t>(v);
      std::memcpy(base, &u, 4);
    } else {
      // The value is cut, not limited: 70000 ends up as 70000 - 65536 = 4464.
      const uint16_t u = static_cast<uint16_t>(v);
      std::memcpy(base, &u, 2);
    }
  }
  return 0;
}

// Opens the module if needed, settles who uses it, brings it up and writes its parameters. A
// module that cannot be opened or is in use elsewhere returns 0 here; the reason stands in
// zpn_mod[m].init, and used_zpn[m] is 0. Callers must look at those and not at the result alone.
int16_t init_counting_module(int16_t mod_no, int16_t force_use) {
  auto& z = g_zpn;
  const int m = mod_no;
  if (m < 0 || m >= kZpnMaxModules) return ZPN_MOD_NO;
  const bool hw = z.zpn_hardware == 0;
  int16_t result = 0;
  const int type = z.zpn_mod[m].module_type;
  // The status is kept in two places, the module table and the module's record, and both must
  // agree.
  auto set_status = [&](int16_t s) {
    z.zpn_mod[m].init = s;
    if (z.zpndata[m]) z.zpndata[m]->init = s;
  };
  if (!z.zpndata[m]) {
    z.zpndata[m] = std::make_unique<CountingData>();
    z.zpn_priv[m] = std::make_unique<_CountingPrivData>();
  }
  if (!z.zpn_priv[m]) z.zpn_priv[m] = std::make_unique<_CountingPrivData>();
  _CountingPrivData& p = *z.zpn_priv[m];
  // A base address of 0 means the module has not been opened. One that is still open keeps its
  // record and devices and goes straight on to the in-use check.
  if (z.zpndata[m]->base_adr == 0) {
    *z.zpndata[m] = z.zpn_data1;
    set_module_parameter_limits(m);
    if (hw) {
      zpn_close_module_devices(m);
      const int16_t r = zpn_open_device(m, type);
      // The default record carries base address 0x380: a module that did
      // not open must not look opened to the next start.
      if (r != 0) z.zpndata[m]->base_adr = 0;
      if (r == ZPN_USB_ERR) {
        set_status(-13);
        z.zpn_error = ZPN_USB_ERR;
        z.used_zpn[m] = 0;
        return 0;
      }
      if (r != 0 && WDC_PciLastOpenStatus() == kWdVfioGroupBusy) {
        // Held by another program (its VFIO group is busy): in use; no force
        // can take it while that program runs.
        z.zpn_mod[m].in_use = -1;
        z.zpn_mod[m].init = -6;
        drop_module(m);
        z.used_zpn[m] = 0;
        return 0;
      }
      if (r != 0) {
        // The kernel handle stays as it is: other modules keep using it.
        set_status(r == ZPN_WINDRV_VER ? -7 : -5);
        z.used_zpn[m] = 0;
        return 0;
      }
      // If the global kernel handle has ended up at -1, the one ZPN_init saved before the bring-up
      // takes its place.
      if (qv_hWD == -1) qv_hWD = z.orig_hWD;
      uint16_t base = 1;
      if (!zpn_model_caps(type).usb) {
        uint64_t io = p.io_base;
        // The field has 16 bits, and a base such as 0xF7D00000 would leave 0 in them. Folding the
        // upper half in gives 0xF7D0.
        if (zpn_model_caps(type).two_tdc) io = io | (io >> 16);
        base = static_cast<uint16_t>(io);
        if (base == 0) base = 1;  // a record of an opened module is never 0
      }
      z.zpn_mod[m].base_adr = base;
      z.zpndata[m]->base_adr = base;
      // Also kept in the original table, because the next ZPN_init rebuilds zpn_mod from it.
      z.orig_zpn_mod[m].base_adr = base;
    } else {
      zpn_set_module_access(m, type);
    }
  }
  if (hw && z.zpn_mod[m].in_use == 0) {
    // Runs only while the use is still undecided (0). If the in-use bit is already set, the module
    // counts as held by someone else (-1) unless force_use is given; a free module is taken.
    z.zpn_mod[m].in_use = get_zpn_in_use_bit(m) ? (force_use ? 1 : -1) : 1;
  }
  if (!hw) {
    // Moving to simulation releases a module held so far. The base address goes back to 0, so a
    // later call copies the default record afresh and opens the hardware again.
    if (z.zpn_mod[m].in_use == 1) set_zpn_in_use_bit(static_cast<int16_t>(m), 0);
    z.zpn_mod[m].in_use = 1;
    z.zpn_mod[m].base_adr = 0;
    z.zpndata[m]->base_adr = 0;
  }
  if (z.zpn_mod[m].in_use < 0) {
    z.zpn_mod[m].init = -6;
    drop_module(m);
    z.used_zpn[m] = 0;
    return 0;
  }
  if (z.zpn_mod[m].in_use < 1) {
    z.used_zpn[m] = 0;
    return 0;
  }
  // Bring-up proper.
  p.two_tdc_type = p.reg6_option = p.mem_size_code = p.fifo_type = p.range_kind = 0;
  p.has_sequencer = p.ring_fifo = p.dac_kind = p.fifo_col_timer = p.new_layout = p.tdc_mem_mode = 0;
  p.fifo_rd_ptr = p.fifo_prev_rd_ptr = 0;
  // All ones means that no position is set yet; 0 would be a valid one.
  p.fifo_wr_ptr = p.stop_addr = p.stop_rd_ptr = 0xFFFFFFFFu;
  set_module_register_layout(m);
  const ZpnModelCaps& caps = zpn_model_caps(type);
  if (z.NoOfBitFiles == 0 && caps.has_detector_fpga) list_bit_files();
  p.mem_size =
      p.mem_size_code == 0 ? (caps.wide_bank ? 0x40000 : 0x20000) : p.mem_size_code * 0x400000;
  CountingData& d = *z.zpndata[m];
  if (!p.two_tdc_type) {
    if (p.dma_50k && check_firmware_version(m)) {
      set_status(-9);
      result = ZPN_YRD_FW_VER;
    }
  } else {
    if (zpn_model_caps(p.tdc_mem_mode).yrd_gen1) p.mem_size = 0x20000;
    if (hw && check_firmware_version(m)) {
      set_status(-9);
      result = ZPN_YRD_FW_VER;
    }
    if (hw) {
      init_yrd(m, 0);
      init_yrd(m, 1);
    }
    // A module that stayed open keeps its record from before, but takes these two fields from the
    // settings just read.
    d.chan_enable = z.zpn_data1.chan_enable;
    d.chan_slope = z.zpn_data1.chan_slope;
  }
  if (hw && !p.two_tdc_type) {
    // A failed self-test does not end the bring-up. The status is noted, the remaining steps still
    // run, and the error is returned at the end.
    if (test_hardware(static_cast<int16_t>(m), 1, 0) != 0) {
      set_status(-4);
      result = ZPN_HARD_TEST;
    }
    OUTW(m, kVersion, 0);
    init_all_counters(m);
    if (p.dac_kind == 0) {
      const uint16_t sel[] = {0x8000, 0x4000, 0xC000, 0x2000};
      for (int i = 0; i < 4; ++i) set_dac(m, sel[i], static_cast<uint8_t>(p.dac_start[i]));
    } else {
      set_dac(m, 2, static_cast<uint8_t>(p.dac_start[3]));
    }
    init_ports(m);
  }
  if (d.test_eeprom) {
    uint8_t image[512] = {};
    const int16_t r = load_adjust_para_from_eeprom(m, image, 1);
    // An EEPROM error is reported only when nothing failed before it, so the earlier status is not
    // overwritten.
    if (r == 0 || result != 0) {
      // The serial number is read from the image once; a number already known is kept.
      if (z.zpn_serial_no[m][0] == '\0' && hw) {
        ZpnEepromInfo info{};
        if (zpn_parse_eeprom(image, p.two_tdc_type ? kEepYrdBlock : kEepLongBlock,
                             p.two_tdc_type != 0, &info) == 0)
          std::memcpy(z.zpn_serial_no[m].data(), info.serial, kZpnSerialSize);
        z.zpn_serial_no[m][kZpnSerialSize - 1] = '\0';
      }
    } else {
      set_status(-2);
      result = ZPN_EEP_CHKSUM;
    }
  }
  // Set even after a failed firmware, self-test or EEPROM check: the module stays reachable, and
  // its init value tells what went wrong.
  z.used_zpn[m] = 1;
  if (caps.has_detector_fpga) {
    for (int s = 0; s < kZpnDetectorSlots; ++s) {
      // A slot that already has a detector is not looked up again.
      if (z.det_slots[s].id >= 0) continue;
      int16_t found = -1;
      ZPN_get_detector_info(static_cast<int16_t>(s == 0 ? 99 : 1), &found, z.det_slots[s].file);
      if (found >= 0) z.det_slots[s].id = found;
    }
    // Leaves before the parameters are written, as one of the first two detector slots is still
    // empty.
    if ((z.det_slots[0].id < 0 || z.det_slots[1].id < 0) && hw) return 41;
  }
  if (hw && !p.two_tdc_type) {
    init_ports(m);
    ZPN_clear_rates(static_cast<int16_t>(m));
    zpn_rmw16(m, zpnreg::kInUse, 0, zpnreg::kInUseBit);
    if (caps.has_detector_fpga) {
      const int16_t r = ZPN_set_parameter(static_cast<int16_t>(m), kParMode, d.mode);
      if (r < -100 && result == 0) {
        set_status(r);
        result = -40;
      }
    }
  }
  if ((result == 0 && d.init == -1) || !hw) d.init = 0;
  z.zpn_mod[m].init = d.init;
  // An error of the bring-up itself that marked the module (failed
  // self-test, old firmware, bad adjust data, unconfigured detector FPGA) is
  // the answer; the record write below must not hide it. A simulated module
  // always counts as initialised and keeps the record write's answer.
  const int16_t own_error = d.init != 0 ? result : 0;
  set_module_register_layout(m);
  if (p.range_kind == 0) {
    p.par_limits[0] = 10;
    p.par_limits[1] = 5;
    p.par_limits[2] = 80;
  } else {
    p.par_limits[0] = 96;
    p.par_limits[1] = p.two_tdc_type ? -510.0f : -500.0f;
    p.par_limits[2] = 0;
  }
  p.par_limits[3] = 1e-7f;
  const int16_t r = ZPN_set_parameters(static_cast<int16_t>(m), z.zpndata[m].get());
  // The memory is configured after a clean record write and also after errors below -99; errors
  // from -1 to -99 skip it and become the answer unless the bring-up has one of its own.
  if (r == 0 || r < -99) {
    // A two-TDC module must not be left with a rate counting time of 0, so it gets 1.0 and its
    // rates are started afresh.
    if (p.two_tdc_type && hw && d.rate_count_time == 0) {
      ZPN_set_parameter(static_cast<int16_t>(m), kParRateCountTime, 1.0f);
      ZPN_clear_rates(static_cast<int16_t>(m));
    }
    _CountingMemInfo info{};
    if (ZPN_configure_memory(static_cast<int16_t>(m), d.adc_resolution, 0, &info) < 0)
      return own_error;
  }
  return own_error != 0 ? own_error : r;
}

// Reads the settings, builds the module table from the bus scan or for simulation, then runs
// init_counting_module on each module the settings select. The returned value is the answer of the
// last module brought up, so the state of the others must be read from zpn_mod[i].init.
int16_t ZPN_init(const char* ini_file) {
  auto& z = g_zpn;
  z.ini_file_name[0] = '\0';
  z.kit_error_text[0] = '\0';
  z.zpn_opened = 1;
  z.master_clk_disabled = 0;
  for (int i = 0; i < kZpnMaxModules; ++i) {
    z.zpn_mod[i] = z.orig_zpn_mod[i];
    z.used_zpn[i] = z.zpn_mod[i].in_use > 0 ? 1 : 0;
  }
  z.active_mod_count = 0;
  if (!ini_file) return z.zpn_error = ZPN_OPEN_FILE;
  // Either of two identifiers is accepted. The second is tried only when the first fails, and its
  // result is the one reported.
  int ck = check_if_valid(ini_file, "KVOZ");
  if (ck != 0) ck = check_if_valid(ini_file, "ZPN400");
  if (ck != 0) {
    // A line too long to read is a damaged settings file.
    if (ck == -4) ck = ZPN_FILE_NVALID;
    return z.zpn_error = static_cast<int16_t>(ck);
  }
  copy_text(z.ini_file_name, sizeof z.ini_file_name, ini_file);
  {
    const char* slash = std::strrchr(ini_file, '/');
    const size_t n = slash ? static_cast<size_t>(slash - ini_file) : 0;
    // "/a/b/x.ini" gives "/a/b"; a name without a slash gives an empty directory. Longer paths are
    // cut to fit the field.
    const size_t k = std::min(n, sizeof z.ini_dir - 1);
    std::memcpy(z.ini_dir, ini_file, k);
    z.ini_dir[k] = '\0';
  }
  FILE* f = std::fopen(ini_file, "rb");
  if (!f) return z.zpn_error = ZPN_OPEN_FILE;
  _ParSet base{}, mod{};
  base.name = "[ZPN_BASE]";
  mod.name = "[ZPN_MODULE]";
  // Copied in table order, so a key's id equals its index in zpn_par_table, as
  // read_module_ini_parameters expects.
  const char* mod_keys[kZpnParCount];
  for (int i = 0; i < kZpnParCount; ++i) mod_keys[i] = zpn_par_table[i].key;
  if (create_parset(&base, kBaseKeyCount, kBaseKeys) != 0 ||
      create_parset(&mod, kZpnParCount, mod_keys) != 0) {
    free_parset(&base);
    free_parset(&mod);
    std::fclose(f);
    return z.zpn_error = ZPN_MEM_ALLOC;
  }
  const long bpos = get_section_pos(f, &base);
  if (bpos < 0) {
    std::fclose(f);
    free_parset(&base);
    free_parset(&mod);
    // A line too long to read before the section: a damaged file.
    if (bpos == -4) return z.zpn_error = ZPN_FILE_NVALID;
    return ZPN_OPEN_FILE;
  }
  // Saved before the driver takes its own reference, so it shows whether a handle existed
  // beforehand; init_counting_module falls back on it.
  z.orig_hWD = qv_hWD;
  // The driver's counted reference to the kernel handle; bridge handles of
  // modules that stay open are kept (the bring-up closes before it reopens).
  zpn_take_kernel_ref();
  z.zpn_data1.test_eeprom = 1;
  z.zpn_data1.base_adr = 0x380;
  int v = 0;
  // A type set from outside wins over the SIMULATION key. With no force_use_count it is used once
  // and cleared; with a count, hardware mode (0) is chosen and the type stays as a filter for the
  // module loop below.
  if (z.forced_type == 0) {
    // An unknown type in the file is ignored, and zpn_hardware keeps its value.
    if (read_int(f, &base, bpos, 1, &v) && (v == 0 || valid_type(v)))
      z.zpn_hardware = static_cast<int16_t>(v);
  } else {
    if (z.force_use_count == 0) {
      v = z.forced_type;
      z.forced_type = 0;
    } else {
      v = 0;
    }
    if (v == 0 || valid_type(v)) z.zpn_hardware = static_cast<int16_t>(v);
  }
  if (read_int(f, &base, bpos, 5, &v)) z.plx_open_options = v;
  if (read_int(f, &base, bpos, 2, &v)) z.zpn_data1.test_eeprom = static_cast<int16_t>(v);
  int card_no = -1;
  if (read_int(f, &base, bpos, 3, &v)) card_no = lim(v, -1, 31);
  // Simulating 4 modules gives card_no 3, the highest index to take, whatever the file says.
  if (z.sim_module_count > 0 && z.zpn_hardware) card_no = z.sim_module_count - 1;
  // A forced search looks at the modules of each card, so the card number from the file is
  // dropped.
  if (z.force_use_count > 0 && z.forced_type) card_no = -1;
  z.zpn_data1.pci_card_no = static_cast<int16_t>(card_no);
  int bus_no = -1;
  if (read_int(f, &base, bpos, 4, &v)) bus_no = lim(v, -1, 31);
  z.pci_bus_no = static_cast<int16_t>(bus_no);
  const long mpos = get_section_pos(f, &mod);
  if (mpos == -4) {
    // A line too long to read hides the module section: a damaged file.
    std::fclose(f);
    free_parset(&base);
    free_parset(&mod);
    return z.zpn_error = ZPN_FILE_NVALID;
  }
  // read_module_ini_parameters resets the whole record to defaults, which would lose the values
  // just taken from the base section. They are set aside here and put back after the call,
  // together with the base address.
  const int16_t te = z.zpn_data1.test_eeprom;
  const int16_t cn = z.zpn_data1.pci_card_no;
  read_module_ini_parameters(f, &mod, mpos, &z.zpn_data1);
  z.zpn_data1.test_eeprom = te;
  z.zpn_data1.pci_card_no = cn;
  z.zpn_data1.base_adr = 0x380;
  std::fclose(f);
  free_parset(&base);
  free_parset(&mod);
  z.zpn_init_done = 1;

  const bool hw = z.zpn_hardware == 0;
  if (hw) {
    // The bus is scanned only if no scan has been done yet. The working table is then copied
    // again, since the scan fills the original one.
    if (!z.scan_done) {
      int count = 0;
      check_zpn_configuration(0, 0, &count, nullptr);
      for (int i = 0; i < kZpnMaxModules; ++i) {
        z.zpn_mod[i] = z.orig_zpn_mod[i];
        z.used_zpn[i] = z.zpn_mod[i].in_use > 0 ? 1 : 0;
      }
    }
    if (z.pci_bus_no >= 0) {
      if (z.pci_bus_count <= 0) {
        // No bus carries a module: every bus is taken.
        z.pci_bus_no = -1;
      } else {
        // The setting is an index into the list of buses that carry modules, not a bus number. Too
        // high an index takes the last bus.
        if (z.pci_bus_no >= z.pci_bus_count)
          z.pci_bus_no = static_cast<int16_t>(z.pci_bus_count - 1);
        const int bus = z.pci_bus_list[z.pci_bus_no];
        ZpnTable<_CountingModInfo> mods{};
        ZpnTable<int32_t> cards{};
        int k = 0;
        // Sorts the table in two passes that keep the order within each group: first the modules
        // on the chosen bus, then the rest. Modules on buses 1, 2, 1 with bus 2 chosen come out as
        // old numbers 1, 0, 2. cardNum has to move along with them.
        for (int pass = 0; pass < 2; ++pass)
          for (int i = 0; i < kZpnMaxModules; ++i) {
            const bool on = z.zpn_mod[i].module_type != -1 && z.zpn_mod[i].bus_number == bus;
            const bool empty = z.zpn_mod[i].module_type == -1;
            if ((pass == 0 && on) || (pass == 1 && !on && !empty)) {
              mods[k] = z.zpn_mod[i];
              cards[k] = z.cardNum[i];
              ++k;
            }
          }
        for (; k < kZpnMaxModules; ++k) {
          mods[k] = {-1, -1, -1, 0, -1, 0};
          cards[k] = -1;
        }
        z.zpn_mod = mods;
        z.cardNum = cards;
        // The original table takes the new order too, or the next ZPN_init would number the
        // modules differently.
        z.orig_zpn_mod = mods;
        for (int i = 0; i < kZpnMaxModules; ++i) z.used_zpn[i] = z.zpn_mod[i].in_use > 0 ? 1 : 0;
      }
    }
    // A card number beyond the last module found selects the last one.
    if (card_no >= z.found_mod_count) card_no = z.found_mod_count - 1;
  } else {
    z.pci_bus_count = static_cast<int16_t>(z.pci_bus_no >= 0 ? z.pci_bus_no + 1 : 1);
    // In simulation each bus index maps to itself, so the lookup in pci_bus_list gives back the
    // number from the settings.
    for (int i = 0; i < kZpnMaxModules; ++i) z.pci_bus_list[i] = static_cast<int16_t>(i);
    // card_no 3 gives 4 simulated modules, -1 gives 32.
    z.found_mod_count = static_cast<int16_t>(card_no < 0 ? 32 : std::min(card_no + 1, 32));
    for (int i = 0; i < z.found_mod_count; ++i) {
      z.zpn_mod[i].module_type = z.zpn_hardware;
      z.zpn_mod[i].bus_number = static_cast<int16_t>(std::max<int>(z.pci_bus_no, 0));
      z.zpn_mod[i].slot_number = static_cast<int16_t>(i + 10);
      if (zpn_model_caps(z.zpn_hardware).variant_is_hver) z.mod_hver[i] = z.forced_variant;
    }
  }

  int taken = 0;
  const int bus =
      (z.pci_bus_no >= 0 && z.pci_bus_no < z.pci_bus_count) ? z.pci_bus_list[z.pci_bus_no] : -1;
  const bool forced = z.force_use_count > 0 && z.forced_type != 0;
  for (int i = 0; i < kZpnMaxModules; ++i) {
    const int t = z.zpn_mod[i].module_type;
    if (t == -1) continue;
    // USB modules pass whatever bus is chosen, as they sit on none.
    if (!(z.pci_bus_no < 0 || z.zpn_mod[i].bus_number == bus || zpn_model_caps(t).usb)) continue;
    if (!(card_no < 0 || i >= card_no || !hw)) continue;
    if (forced) {
      // A forced search takes modules whose use is still undecided, of the forced type or of the
      // type it is counted with.
      if (z.zpn_mod[i].in_use != 0) continue;
      if (t != z.forced_type && t != pair_of(z.forced_type)) continue;
    } else if (card_no >= 0) {
      // With a simulated count, modules 0 to card_no are taken. Otherwise card_no selects exactly
      // one module.
      if (!hw && z.sim_module_count > 0) {
        if (i > card_no) continue;
      } else if (i != card_no) {
        continue;
      }
    }
    if (hw || z.orig_hWD != -1) {
      // Every module taken gets its transfer buffer.
      if (z.string_transfer_buf[i].empty()) zpn_resize_transfer_buf(i, kZpnTransferBytes);
    }
    z.zpn_error = init_counting_module(static_cast<int16_t>(i), 0);
    // The outcome goes into the original table, from which the next ZPN_init starts.
    z.orig_zpn_mod[i].module_type = z.zpn_mod[i].module_type;
    z.orig_zpn_mod[i].in_use = z.zpn_mod[i].in_use;
    z.orig_zpn_mod[i].init = z.zpn_mod[i].init;
    ++taken;
    if (taken >= z.found_mod_count || (z.force_use_count > 0 && taken >= z.force_use_count)) break;
  }
  // Counted from used_zpn and not from taken, because taken also includes modules that failed to
  // open or were in use elsewhere.
  z.active_mod_count = 0;
  for (int i = 0; i < kZpnMaxModules; ++i)
    if (z.used_zpn[i]) ++z.active_mod_count;
  if (taken == 0) z.zpn_error = ZPN_NO_ACT_MOD;
  return z.zpn_error;
}

int16_t ZPNstd_init(const char* ini_file) { return ZPN_init(ini_file); }

}  // namespace qv
