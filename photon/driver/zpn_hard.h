// Register protocol of the photon-counting modules: the register wrappers on
// which every hardware access rests, the opening of a module's card with its
// register addresses, the per-model set-up, counters and timers, DACs and
// analog settings, the I2C buses and EEPROMs, and serial numbers.
#pragma once

#include <cstdint>

#include "common/qv_pci.h"
#include "photon/core/zpn_regs.h"
#include "photon/core/zpn_state.h"
#include "photon/driver/zpn_eep_parse.h"
#include "platform/kit/kit.h"

namespace qv {

// ---- Register wrappers (no checks: the module's private record must exist) ----
// 16/32-bit registers go to the mapped register space through the kit's
// address access when io_window_mapped is set, else to the ports at io_base.
inline uint16_t INPW(int m, uint32_t offset) {
  _CountingPrivData* p = g_zpn.zpn_priv[m].get();
  if (p->io_window_mapped) {
    uint16_t v = 0;
    WDC_ReadAddr16(p->reg_dev, p->reg_space, offset & ~1u, &v);
    return v;
  }
  return static_cast<uint16_t>(P9050_ReadQVWord(p->io_base + offset));
}
inline void OUTW(int m, uint32_t offset, uint16_t value) {
  _CountingPrivData* p = g_zpn.zpn_priv[m].get();
  if (p->io_window_mapped) {
    WDC_WriteAddr16(p->reg_dev, p->reg_space, offset & ~1u, value);
    return;
  }
  P9050_WriteQVWord(p->io_base + offset, value);
}
uint32_t INPDW(int m, uint32_t offset);
uint32_t OUTDW(int m, uint32_t offset, uint32_t value);
uint8_t INPB(int m, uint16_t offset);
void OUTB(int m, uint16_t offset, uint8_t value);
uint8_t INPB1(uint64_t port);
void OUTB1(uint64_t port, uint8_t value);
uint16_t INPW1(uint64_t port);
void OUTW1(uint64_t port, uint16_t value);
uint16_t INPW2(const volatile uint16_t* p);
void OUTW2(volatile uint16_t* p, uint16_t value);
// Two-TDC register arrays (half 0 first TDC, non-zero second). Without a
// window reads give 0 and writes are dropped.
uint32_t INPDW_XREG(int m, int half, uint16_t n);
uint32_t INPDW_AREG(int m, int half, uint16_t n);
void OUTDW_XREG(int m, int half, uint16_t n, uint32_t value);
void OUTDW_AREG(int m, int half, uint16_t n, uint32_t value);
// Byte offsets of the arrays inside the window.
constexpr uint64_t zpn_areg_offset(int half, uint16_t n) {
  return zpnreg::kAregBase + 4ull * n + (half ? zpnreg::kSecondHalf : 0);
}
constexpr uint64_t zpn_xreg_offset(int half, uint16_t n) {
  return zpnreg::kXregBase + 4ull * n + (half ? zpnreg::kSecondHalf : 0);
}

// ---- Opening a module's card -----------------------------------------------------
// Opens the card of module m (card number cardNum[m]) as its type asks and
// sets its register addresses and offsets from the kit's description of the
// address spaces. The kit's error text goes to P9050_ErrorString or
// P9054_ErrorString. 0; -27 (the text is kept in kit_error_text) or -35 when
// the kit's text names an incorrect version; -55 for the USB module.
int16_t zpn_open_module(int m, int type);
// Sets the register addresses of module m from its open device (or the
// simulation offsets when zpn_hardware is not 0).
void zpn_set_module_access(int m, int type);
// Both: opens the card of module m by its type and, when it opened, sets
// its register addresses and offsets (the module's records must exist).
// The result of zpn_open_module.
int16_t zpn_open_device(int m, int type);

// ---- Per-model set-up ------------------------------------------------------------
void set_module_parameter_limits(int m);
void set_module_register_layout(int m);
int check_firmware_version(int m);
void get_dll_values(uint16_t* status0, uint16_t* status1, int16_t* event0, int16_t* event1,
                    uint32_t* ptr_a0, uint32_t* rd_ptr0, uint32_t* ptr_a1, uint32_t* rd_ptr1,
                    int16_t use_reg30);

// ---- Timers ----------------------------------------------------------------------
float calc_time(float time, uint16_t* periods, uint16_t* count);
// Counter ids of set_counter: the repeat timer (the pixel timer in scan
// mode); any other id loads the collection timer.
constexpr int kColCounter = 29;
constexpr int kRepCounter = 30;
void set_counter(int m, int counter_id, uint16_t count);
void init_all_counters(int m);
int test_timer(int m, int timer);
void enable_stopt(int m, int on);
void enable_overflow(int m, int on);

// ---- DACs and analog settings -----------------------------------------------
int set_dac(int m, uint16_t address, uint8_t value);
void send_serial_value(int m);
void set_yrd_dac(int m, uint16_t dac, uint8_t value);
void set_yrd_ctrl_bits(int m, uint8_t bits);
void set_freq_divider(int m, int divider);
void set_tac_range(int m, int range, int value);
void set_tac_gain(int m, int gain);
void set_tac_offset(int m, int offset);
void set_xy_gain(int m, int gain);
void set_dither(int m, int range);
void set_extern_latch_delay(int m, int delay);
void set_count_incr(int m, int increment);
void init_ports(int m);
int TDC_SPI_action(int m, int action);
void init_yrd(int m, int half);
int16_t hard_fill(int m, int mode, int count);
void start_hard_fill(int m, int mode);
// 8-bit reversal of the lowest n bits.
uint32_t zpn_reverse_bits(uint32_t value, int n);

// ---- I2C buses and EEPROMs --------------------------------------------------------
// Bus line table of the module EEPROM by type (module m).
void set_eep_lines(int m);
// Bus line table on the I2C lines of register 0x38 (module m).
void set_i2c_lines(int m);
// Module bus steps on the line table.
void set_clock(int level);
void set_dat(int level);
void del5us();
int get_ack();
uint8_t get_byte();
// Start condition: clock low, data high, clock high, data low, clock low.
void send_start_condition();
void send_start_sequence(int read, uint16_t address, int with_address);
int send_byte(uint8_t value);
void send_ack();
void send_stop_sequence();
int read_eeprom_bytes(uint16_t address, uint16_t count, uint8_t* buffer);
int write_eeprom_bytes(uint16_t address, uint16_t count, const uint8_t* data);
int eeprom_read(int m, uint16_t address, uint16_t count, uint8_t* buffer);
int eeprom_write(int m, uint16_t address, uint16_t count, const uint8_t* buffer);
// Two-TDC bus (extended register 11 of half 0).
void yrd_select_device(int m, int device);
int read_i2c_eep(int m, int device, uint16_t address, uint16_t count, uint8_t* buffer);
int write_i2c_eep(int m, int device, uint16_t address, uint16_t count, const uint8_t* buffer);
int test_YRD_DITH_access(int m);

int16_t load_adjust_para_from_eeprom(int m, uint8_t* buffer, int apply);
int16_t save_adjust_para_in_eeprom(int m, uint8_t* buffer);
int16_t YRD_load_adjust_para_from_eeprom(int m, uint8_t* buffer, int part);
int16_t YRD_save_adjust_para_in_eeprom(int m, uint8_t* buffer, int part);
int16_t get_zpn_serial_number(int m, int card_no, char* serial, uint16_t* fpga_ver, int16_t* in_use,
                              int32_t* hver, int32_t* add_on);

// ---- Configuration scan ------------------------------------------------------------
int check_zpn_configuration(int type, int hver, int* count, int* types);
uint32_t P9050_Count_180_NZW_Cards(uint32_t vendor, uint32_t device, uint32_t subsystem,
                                   uint32_t* card_num, WdPciSlot* slots, int kind,
                                   uint32_t capacity = kZpnMaxModules);
int get_zpn_in_use_bit(int m);

// ---- Detector FPGA configuration port ---------------------------------------------
// One 16-bit port (module base address + 0x38): configuration by bytes or
// by bridge DMA, then a byte-wide register file once DONE is set.
namespace xport {
constexpr uint32_t kPortOffset = zpnreg::kFpgaPort;
constexpr uint16_t kByteStrobe = 0x0100;
constexpr uint16_t kRegStrobe = 0x0200;
constexpr uint16_t kAddrPhase = 0x0400;
constexpr uint16_t kSelect = 0x0800;
constexpr uint16_t kBusy = 0x1000;
constexpr uint16_t kReset = 0x2000;
constexpr uint16_t kDone = 0x4000;
constexpr uint16_t kDmaPath = 0x8000;
constexpr uint32_t kBridgeLas1Ba = 0xF4;      // bridge register: local space 1 base
constexpr uint32_t kXilDmaLocal = 0x8000000;  // local address of the configuration sink
}  // namespace xport
inline constexpr int64_t kXilMaxFileBytes = 1 << 20;  // a valid file is about 131 KB
inline constexpr double kXilClearSeconds = 5.0;

enum XilError : int {
  XIL_NO_ERROR = -100,
  XIL_OPEN_FILE = -101,
  XIL_NO_SYNC = -102,
  XIL_NO_FINAL_CRC = -103,
  XIL_IN_PROGRESS = -104,
  XIL_NOT_CONFIGURED = -105,
  XIL_CANT_RESET = -106,
  XIL_CLEAR_TIMEOUT = -107,
  XIL_WRONG_COUNT = -108,
  XIL_NO_DONE = -109,
  XIL_DMA_ERROR = -110,
  XIL_BAD_ERROR_ID = -111,
};

// 1 when DONE reads set.
int Xtest_if_configured(uint16_t port);
// Register value (0..255), or -105 while the chip is not configured.
int Xread_reg(uint16_t port, uint8_t reg);
int Xwrite_reg(uint16_t port, uint8_t reg, uint8_t value);
// 0 or a negative configuration error. Files above 1 MiB are refused (-101);
// an odd file loses its first byte. The DMA path goes through the bridge of
// hndl54 and puts its local space 1 base back on every outcome.
int Xconfigure_from_file(uint16_t port, const char* path, int use_dma);
int Xconfigure_from_buffer(uint16_t port, const uint8_t* bytes, uint32_t count, int use_dma);
// Text of a configuration error (either sign); 0, or -111 with the text
// "Error ID is out of range". The text is cut to length - 1 characters and
// terminated; a null text gets nothing.
int Xget_error_string(int code, char* text, int length);

// ---- Memory geometry, scan, image and routing registers --------------------------
void set_mode_memory_layout(int m);
void write_scan_size_x(int m);
void write_scan_size_y(int m);
void write_image_size(int m);
void write_routing_control(int m);
void write_routing_bits(int m);
void write_scan_flyback_borders(int m, uint32_t value);

// ---- Detector FPGA files ------------------------------------------------------------
// Lists the ".bit" files of ini_dir into bit_list / fname_list (from 1).
void list_bit_files();
// List position of the file for *id (a family number below 100 takes the
// highest id of its hundred), with *id set to the file's id and its name
// copied to name (kZpnPathSize bytes); -1 when none or the file is gone.
int16_t find_detector_bit_file(int16_t* id, char* name);
// Loads the detector FPGA of module m (when its id is not already there)
// and sets the module and FPGA registers; the FPGA version, or -100..-111.
int16_t load_detector_fpga(int m);
// The detector FPGA port of module m.
uint16_t zpn_fpga_port(int m);

}  // namespace qv
