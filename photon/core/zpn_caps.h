// Capabilities of the photon-counting card models: one row per model
// number, holding everything in which the models differ (the ids by which
// the configuration scan finds the card, how the card is reached, its
// register layout, clock and option codes, optional registers and features,
// FIFO, DMA, markers, the two-TDC variants). The driver asks the row of a
// module's type instead of comparing model numbers, so a new model is one
// more row in zpn_caps.cpp (its name and data-file code are a row of the
// programs' model table, zpn_app in common/qv_apps.cpp).
#pragma once

#include <climits>
#include <cstdint>
#include <span>

namespace qv {

// How the card is opened and its registers are reached.
enum class ZpnBridge : int8_t {
  kNone,     // no such model
  kPlx9050,  // PLX 9050, port I/O through the bridge's spaces (600, 700 and variants)
  kQl130,    // QuickLogic bridge 0x11E3/0x0012 (130)
  kQl140,    // QuickLogic bridge 0x11E3/0x001B, opened as a 9050 card (140)
  kQl180,    // QuickLogic bridge 0x11E3/0x001B with the DMA handle (180-182)
  kPlx9054,  // PLX 9054 (the -EM, 150, 160, 830, 930 and the two-TDC modules)
  kUsb,      // USB module (185)
};

// Register that holds the current memory address and its unit in 16-bit words.
enum class ZpnAddrReg : int8_t {
  kNone,   // no address register (read as 0xFFFFFFFF)
  kReg4,   // register 4
  kReg48,  // register 48
  kReg56,  // register 56 (with the high word in register 54)
  kXreg,   // extended register 4 of the TDC half, in bytes
};

// Where the clock option of the adjust data is set.
enum class ZpnClockSel : int8_t {
  kNone,
  kSerial130,   // register 6, bits 0x8 (option 1) and 0x800 (option 2)
  kTimerCtl,    // timer control register, bits 0x4 (option 1) and 0x8 (option 2)
  kSerialBit3,  // register 6, bit 0x8 for option 2
};

// How the rate counters are read.
enum class ZpnRateKind : int8_t {
  kCounters,  // four counters read together from the module's registers
  kMux,       // one counter, switched through sync, CFD, TAC and ADC in turn
  kTdcRegs,   // sync and CFD from the TDC halves' register 6; no TAC and ADC rates
  kNone,      // only the two-TDC rate read-out
};

// Preset of a field of the private record by the register-layout set-up:
// a value, kKeep (the field keeps its value) or a rule on the version
// register v (hi(v) = v AND 0xFF00; the value a simulated module gets).
enum ZpnPresetRule : int32_t {
  kKeep = INT32_MIN,
  kHiAbove1FF,    // hi(v) above 0x1FF; 1 in simulation
  kHiAbove2FF,    // hi(v) above 0x2FF; 1 in simulation
  kVAbove207,     // v above 0x207; 0 in simulation
  kV300Above305,  // hi(v) at least 0x300 and v above 0x305; 0 in simulation
  kHiAboveFF,     // hi(v) above 0xFF; 0 in simulation
  kHiIs300,       // hi(v) is 0x300; 1 in simulation
};

// The fields the register-layout set-up presets by model (their meaning is
// that of the private record).
struct ZpnLayoutPreset {
  int32_t reg_mem_ctrl = kKeep;
  int32_t reg6_option = kKeep;
  int32_t mem_size_code = kKeep;
  int32_t has_sequencer = kKeep;
  int32_t ring_fifo = kKeep;
  int32_t dac_kind = kKeep;
  int32_t mem_mapped = kKeep;
  int32_t dma_capable = kKeep;
  int32_t stream_option = kKeep;
  int32_t marker_capable = kKeep;
  int32_t fifo_col_timer = kKeep;
  int32_t dac_variant = kKeep;
  int32_t scan_clock_capable = kKeep;
  int32_t fifo_ring_size = kKeep;  // words
};

// The ids by which the configuration scan finds a model's cards: PCI vendor
// and device id and the subsystem id in configuration dword 0x2C (USB: the
// device's vendor and product id, no subsystem id), and the model's place
// in the scan (from 1; the earlier kind wins between equal serial texts). A
// variant that only its EEPROM text names has none (scan_order 0).
struct ZpnCardIds {
  uint16_t vendor = 0;
  uint16_t device = 0;
  uint32_t subsystem = 0;
  int8_t scan_order = 0;
};

// An EEPROM model text that names a variant of the scanned model.
struct ZpnModelRefinement {
  const char* text = nullptr;  // upper case; found anywhere in the model text
  int16_t type = 0;
};

struct ZpnModelCaps {
  // ---- Identity ----
  int16_t type = -1;                  // model number; -1: no model
  ZpnCardIds ids = {};                // how the configuration scan finds the card
  const char* name_hver1 = nullptr;   // model text with hardware version 1, where it differs
  bool sim_eeprom_name = false;       // a simulated EEPROM holds the model text (else "ZPN-<type>")
  int16_t counted_with = -1;          // model the configuration scan counts together with this one
  ZpnModelRefinement refine[2] = {};  // EEPROM texts naming a variant, tried in order
  bool model_in_module_eeprom = false;  // variant text in the module's own EEPROM at open
  bool hver_from_model = false;         // hardware version 1 when the text says 150NX-12 or 150NXX
  bool variant_is_hver = false;         // a simulated module's variant is its hardware version

  // ---- Bridge, register access and layout groups ----
  ZpnBridge bridge = ZpnBridge::kNone;
  bool usb = false;             // USB module: USB EEPROM, no bus ports, no bus slot
  bool regs_in_memory = false;  // registers 6 and 14 and start/stop only through the register space
  bool two_tdc = false;         // two-TDC module (32-bit register arrays in a memory window)
  bool new_layout = false;      // newer-layout group (32-bit address register 20, ctrl_reg bits)
  bool layout_gen2 = false;     // its second generation (TAC offset and range halved)
  // Outside the newer-layout group, the control and memory bits where the newer layout
  // has them: trigger bits 0x3003 of the control register, memory control in register
  // 10, four fill-segment bits in register 14, the master clock in register 6; the scan
  // routing bit in the control register.
  bool newer_ctrl_bits = false;
  // Memory address written as one 32-bit word to register 20, with a 15-bit status
  // word and at most 16 routing blocks (the newer-layout group has all of these too).
  bool mem_address_32bit = false;
  bool older_regs = false;  // 130: TAC limits in register 36, gap time in 38, FIFO type 4
  // Memory address split over two 16-bit registers (low word 22, high word 54; the
  // FIFO ring's write address in 56, words still in the FIFO in 54), and with it:
  // command and analog registers at 36 and 38, the flyback high bytes in 52, the
  // block offset in bits 0-11 of register 18 (ADC zoom above it), the sync bits of
  // the status cleared by writing them back, FIFO type 9 through the DMA ring, and
  // the register test's list of this register set.
  bool split_mem_address = false;
  bool big_memory = false;       // 830, 930: word addresses, own FIFO types
  bool wide_bank = false;        // 0x40000-word banks without size code (600 to 930)
  bool sim_stop_at_start = false;  // a simulated module's stop register is the start register
  ZpnAddrReg addr_reg = ZpnAddrReg::kNone;
  uint16_t addr_unit = 0;         // words per count of addr_reg (bytes per word for kXreg)
  uint16_t ring_addr_unit = 64;   // words per count of the FIFO ring's write address
  bool reads_version = false;     // the layout set-up reads the version register
  uint16_t sim_version = 0;       // version register of a simulated module (not two-TDC)
  bool i2c_eeprom = false;        // EEPROM on the I2C lines of register 0x38
  bool eep_clock_serial = false;  // EEPROM clock in register 6 (else in the in-use register)
  bool eep_din_serial = false;    // EEPROM data in from register 6 (else from the status)
  bool bridge_eeprom = false;     // model text and serial number in the bridge's EEPROM

  // ---- Layout set-up ----
  ZpnLayoutPreset preset = {};
  bool dac_start_new = false;            // DAC start values 128 for all four
  int16_t adjust_variant = 0;            // EEPROM clock option preset
  int16_t layout_variant = 0;            // TAC range variant (0: none)
  int16_t layout_variant_hver1 = 0;      // the variant with hardware version 1, where it differs
  int16_t range_kind = 1;                // 0: the plain 600 and 700
  bool wide_routing_by_version = false;  // wide routing from version 0x300 on
  bool dma_50k = false;                  // gated family, DMA engine of the 160 and 180 cards
  bool dma_100k = false;                 // the 180 family's faster DMA
  uint16_t min_fpga_ver = 0;             // firmware the DMA engine needs; a simulated module has it
  int16_t adc_bits = 12;
  bool fixed_clock_option = false;  // clock option always 1

  // ---- Clock, rates, timers ----
  ZpnClockSel clock_sel = ZpnClockSel::kNone;
  bool master_clock = false;  // master-clock line in register 6 (dropped with the in-use mark)
  uint16_t master_clock_bit = 0;
  ZpnRateKind rates = ZpnRateKind::kCounters;
  bool fixed_rate_time = false;         // RATE_COUNT_TIME is always 1 s
  bool no_macro_clock = false;          // MACRO_TIME_CLK has no choice (always 0)
  int16_t macro_clock_max = 0;          // its highest code (0: by the DMA engine, 2 or 4)
  bool status_dword_below_105 = false;  // firmware below 0x105: status cleared by a 32-bit write
  bool timer_counts_over = false;       // a timer overflow does not end the collection count
  bool sync_in_bit15 = false;           // sync state in status bit 15 (else bits 14-15)
  bool old_sequencer = false;  // sequencer without the newer layout: gap time, memory bank bit

  // ---- Measurement set-up ----
  int16_t max_mode = 3;     // highest MODE without markers (930: image mode 4)
  bool image_mode = false;  // MODE 4, the imaging mode with the detector FPGA
  bool has_xy_gain = false;
  bool has_detector_fpga = false;  // detector FPGA: bit files, detector slots, sample delay, X axis
  bool tac_offset_12bit = false;   // TAC offset through the 12-bit DAC with the latch delay
  bool latch_delay_in_ctrl = false;  // external latch delay in 10 ns steps in ctrl_reg
  float latch_delay_max = 50;        // its highest value (ns)
  uint16_t zoom_reg = 0;             // register of the ADC zoom nibble (14: bits 4-7, else 12-15)
  bool init_ctrl_bit4 = false;       // ctrl_reg bits 4-5 set to 1 when the ports are set up
  bool kernel_fifo = false;          // marker FIFO read through the kernel ring
  bool fifo_skip_one = false;        // one FIFO record skipped at the start (else 2 or 3)
  bool mem_access_bit16 = false;     // register 16 bit 0 gives the memory to the bus
  bool no_fill = false;              // no memory fill

  // ---- Two-TDC variants ----
  bool yrd_gen1 = false;            // 230: memory written by transfer, timer in register 7,
                                    // serial word through the second half, modes up to 9
  bool single_tdc = false;          // 590: one TDC half, its own rate and status bits
  bool tdc_spi = false;             // TDCs prepared and stopped by SPI actions
  bool tdc_addon = false;           // add-on board (found by the dither access)
  bool detector_addon = false;      // 330: the add-on switched by the detector type
  bool add_on_by_firmware = false;  // add-on and memory mode by the FPGA version
  bool yrd_fw_106 = false;          // firmware 0x106 passes
  bool yrd_rates = false;           // the two-TDC rate read-out
  bool start_offset = false;        // start offset of the photon streams
  bool tdc_28bit = false;           // 28-bit memory words
  bool timer_stops_half = false;    // a half stops itself when its timer expires
  float tdc_hold_fixed = 0;         // fixed TAC enable hold (ns; 0: by the add-on)
  int16_t tdc_max_mode = 12;        // highest MODE
  int16_t tdc_fifo_channels = 20;   // routing channels in the FIFO modes
  int16_t tdc_mem_channels = 9;     // routing channels in the memory modes
  int16_t tdc_blocks_per_half = 9;  // memory blocks per TDC half
};

// The row of a model number; a number that is no model gets a row with no
// capabilities (type -1).
const ZpnModelCaps& zpn_model_caps(int type);

// Whether a number is a known model.
bool zpn_model_known(int type);

// The model text of a model with a hardware version ("ZPN-130", the name in
// the programs' model table); null for no model.
const char* zpn_model_name(int type, int hver);

// The rows of the models the configuration scan looks for, in scan order.
std::span<const ZpnModelCaps* const> zpn_scanned_models();

// The TAC range variant of a model with a hardware version.
int16_t zpn_layout_variant(const ZpnModelCaps& caps, int hver);

// The variant an EEPROM model text names for a scanned model, or the model
// itself. With fold_case the text is matched without regard to case.
// *matched (when given) tells whether a rule of the row matched.
int zpn_refined_type(int type, const char* model, bool fold_case, bool* matched);

}  // namespace qv
