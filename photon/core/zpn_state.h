// State of the photon-counting driver: every module-indexed table and every
// driver-wide value lives in one record (g_zpn), so a test can put the whole
// driver back to its start state with zpn_state_reset(). The tables keep
// their own names as references into that record.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "photon/core/zpn_caps.h"
#include "photon/core/zpn_priv.h"
#include "photon/core/zpn_types.h"
#include "platform/kit/kit_types.h"

namespace qv {

inline constexpr int kZpnMaxModules = 32;
inline constexpr int kZpnSerialSize = 17;
inline constexpr int kZpnPathSize = 260;
inline constexpr int kZpnKitErrorSize = 256;
inline constexpr uint32_t kZpnTransferBytes = 8200;

// Memory in whole pages, as a DMA or kernel-transfer buffer is: the copies
// from a page-aligned memory window then meet the buffer at the same offset
// within a page.
template <class T>
struct ZpnPageAllocator {
  using value_type = T;
  static constexpr std::align_val_t kAlign{4096};
  ZpnPageAllocator() = default;
  template <class U>
  ZpnPageAllocator(const ZpnPageAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return static_cast<T*>(::operator new(n * sizeof(T), kAlign)); }
  void deallocate(T* p, std::size_t) noexcept { ::operator delete(p, kAlign); }
  template <class U>
  bool operator==(const ZpnPageAllocator<U>&) const noexcept {
    return true;
  }
};
using ZpnTransferBuf = std::vector<uint8_t, ZpnPageAllocator<uint8_t>>;
inline constexpr int kZpnDetectorSlots = 2;

// A detector-file slot of the ZPN-930: detector id (-1 none) and its file.
struct ZpnDetectorSlot {
  int32_t id = -1;
  char file[kZpnPathSize] = "";
};

template <typename T>
using ZpnTable = std::array<T, kZpnMaxModules>;

struct ZpnState {
  ZpnState();

  ZpnTable<_CountingModInfo> zpn_mod{};
  ZpnTable<_CountingModInfo> orig_zpn_mod{};
  ZpnTable<_CountingModInfo> orig_hard_zpn_mod{};
  ZpnTable<int16_t> used_zpn{};
  int16_t active_mod_count = 0;
  ZpnTable<std::unique_ptr<CountingData>> zpndata;
  CountingData zpn_data1{};
  ZpnTable<std::unique_ptr<_CountingPrivData>> zpn_priv;
  int16_t zpn_hardware = 0;  // 0 hardware, else the simulated module type
  int16_t zpn_error = 0;
  ZpnTable<int16_t> zpn_mod_error{};
  int32_t zpn_init_done = 0;
  int32_t zpn_opened = 0;
  ZpnTable<WDC_DEVICE_HANDLE> zpn_hPlx{};
  ZpnTable<WDC_DEVICE_HANDLE> zpn_hPlx54{};
  ZpnTable<void*> zpn_hDevUSB{};
  ZpnTable<void*> zpn_hMmUSB{};
  ZpnTable<void*> zpn_hStreamUSB{};
  ZpnTable<int32_t> cardNum{};
  int32_t plx_open_options = 0;
  int orig_hWD = -1;
  // The driver holds at most one counted reference to the kernel handle.
  bool holds_kernel_ref = false;
  ZpnTable<int32_t> mod_hver{};
  ZpnTable<int32_t> add_on_hver{};
  ZpnTable<int32_t> orig_mod_hver{};  // hardware versions of the scan
  ZpnTable<int32_t> orig_add_on_hver{};
  ZpnTable<uint16_t> FPGA_ver{};
  ZpnTable<uint8_t*> yrd_mem_ptr{};
  ZpnTable<ZpnTransferBuf> string_transfer_buf;  // kernel string transfers
  int16_t found_mod_count = 0;
  int16_t pci_bus_count = 0;
  ZpnTable<int16_t> pci_bus_list{};
  int16_t pci_bus_no = -1;
  // Presets of ZPN_force_mode.
  int16_t forced_type = 0;
  int16_t forced_variant = 0;
  int16_t force_use_count = 0;
  int16_t sim_module_count = 0;
  int16_t scan_first_card = -1;
  int16_t fifo_raw_mode = 0;
  char ini_file_name[kZpnPathSize] = "";
  char ini_dir[kZpnPathSize] = "";
  char kit_error_text[kZpnKitErrorSize] = "";
  ZpnTable<int16_t> fill_not_ready{};
  ZpnTable<uint32_t> bli_copy{};    // memory address saved before a fill
  ZpnTable<uint16_t> asval_copy{};  // register 14 saved before a fill
  ZpnTable<double> meas_start_time{}, stop_time{}, seq_start_time{}, seq_break_time{},
      sim_mem_start_time{};
  std::array<double, 2 * kZpnMaxModules> last_fifo_usage{}, last_usage_time{};
  ZpnTable<double> sim_rate_time{};
  // Set by the measurement start: leading FIFO records the reader examines
  // for discarding, and the simulated macro-time origin per module and half
  // (index + 32: the second half of a two-TDC module).
  ZpnTable<int16_t> fifo_skip_count{};
  std::array<double, 2 * kZpnMaxModules> sim_time_origin{};
  std::array<std::array<char, kZpnSerialSize>, kZpnMaxModules> zpn_serial_no{};
  int16_t master_clk_m_no = -1;
  int16_t master_clk_disabled = 0;
  // Detector-file slots of the ZPN-930: [0] the detector outside image
  // mode (id 99 and ids above 9899), [1] the image-mode detector.
  std::array<ZpnDetectorSlot, kZpnDetectorSlots> det_slots{};
  // Bit files of ini_dir (list_bit_files): ids and full names, addressed
  // from 1 (item 0 is unused); NoOfBitFiles items.
  std::vector<int32_t> bit_list = std::vector<int32_t>(1, 0);
  std::vector<std::string> fname_list = std::vector<std::string>(1);
  int32_t NoOfBitFiles = 0;
  // TDC half that carries the two-TDC serial word, and the I2C bus of the
  // module EEPROM (line table, module worked on, last data-out level).
  int16_t yrd_serial_half = 0;
  uint16_t eep_clk_adr = 0, eep_clk_mask = 0;
  uint16_t eep_din_adr = 0, eep_din_mask = 0;
  uint16_t eep_dout_adr = 0, eep_dout_mask = 0;
  uint16_t eep_delay_count = 0;
  int16_t eep_mod_no = 0;
  uint16_t eep_dout_level = 0;
  // Two-TDC bus: selected device (0: the one-byte device 0x40, 1: DITH EEPROM).
  int16_t yrd_i2c_device = 1;
  uint32_t yrd_dout_level = 0;
  // Set when the driver is loaded; the first CHAN_ENABLE write of a
  // two-TDC module refreshes its channels and clears it.
  bool chan_refresh = true;
  // Test hook: when set, the writer appends each id it is called with.
  std::vector<int16_t>* writer_log = nullptr;
  // Test hook: when set, a transfer-buffer resize fails.
  bool fail_next_buffer_alloc = false;
  // The scan's result is known in this process.
  bool scan_done = false;
};

extern ZpnState g_zpn;

// Back to the start state: records freed, handles closed, the kernel
// reference given back, the random engine at its seed.
void zpn_state_reset();

// The tables under their own names.
inline auto& zpn_mod = g_zpn.zpn_mod;
inline auto& orig_zpn_mod = g_zpn.orig_zpn_mod;
inline auto& orig_hard_zpn_mod = g_zpn.orig_hard_zpn_mod;
inline auto& used_zpn = g_zpn.used_zpn;
inline auto& zpndata = g_zpn.zpndata;
inline auto& zpn_priv = g_zpn.zpn_priv;
inline auto& zpn_hPlx = g_zpn.zpn_hPlx;
inline auto& zpn_hPlx54 = g_zpn.zpn_hPlx54;
inline auto& cardNum = g_zpn.cardNum;
inline auto& mod_hver = g_zpn.mod_hver;
inline auto& add_on_hver = g_zpn.add_on_hver;
inline auto& FPGA_ver = g_zpn.FPGA_ver;
inline auto& yrd_mem_ptr = g_zpn.yrd_mem_ptr;
inline auto& zpn_serial_no = g_zpn.zpn_serial_no;
inline auto& bit_list = g_zpn.bit_list;
inline auto& fname_list = g_zpn.fname_list;
inline auto& NoOfBitFiles = g_zpn.NoOfBitFiles;

// The capability row of module m's type.
inline const ZpnModelCaps& zpn_module_caps(int m) {
  return zpn_model_caps(g_zpn.zpn_mod[m].module_type);
}

// Kernel handle: the driver's single counted reference.
void zpn_take_kernel_ref();
void zpn_give_kernel_ref();

// Closes the bridge devices of a module and clears its handles.
void zpn_close_module_devices(int m);

}  // namespace qv
