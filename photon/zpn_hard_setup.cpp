// Per-model set-up: defaults of the private record, register layout and
// capabilities by type (and by the version register on a few types), the
// firmware check, and the diagnostic read-out of modules 0 and 1.
#include <climits>

#include "photon/zpn_hard.h"

namespace qv {

using namespace zpnreg;

// Fills a module's private record in two steps, then judges and reports from it.
// set_module_parameter_limits writes start values, and set_module_register_layout overwrites those
// that depend on the module type, using one column of the tables and, on some types, the version
// register. The order matters: a table cell may leave the start value standing, and
// check_firmware_version picks its rule by dma_50k, which the layout step sets. A nonzero
// zpn_hardware means simulation, where no port is touched and some versions are made up from
// forced_variant. A module without a private record is skipped by both set-up steps.
void set_module_parameter_limits(int m) {
  auto& z = g_zpn;
  _CountingPrivData* p = z.zpn_priv[m].get();
  if (!p) return;
  const int type = z.zpn_mod[m].module_type;
  const bool n = zpn_is_new_layout(type);
  p->dac_start[0] = n ? 128 : 64;
  p->dac_start[1] = 128;
  p->dac_start[2] = n ? 128 : 192;
  p->dac_start[3] = 128;
  p->adjust_variant = n || type == 930 ? 1 : 0;
  for (float& f : p->adjust_factors) f = 1.0f;
  p->adjust_extra = 1.0f;
  p->mem_size = 0x20000;
  p->mem_pages = p->routing_channels = p->frames_per_page = 1;
  p->sim_rate_step = 5000;
  p->meas_active = p->paused = 0;
  p->seq_on = 0;
  p->timer_factor = 4.0f;
  // Simulated modules start with plausible rates: 500000 sync, 450000 CFD, 350000 TAC and 245000
  // ADC. The ADC rate is derived from the TAC rate, so it has to be set after it.
  if (z.zpn_hardware) {
    p->rates[3] = 500000.0f;         // sync
    p->rates[0] = 0.9f * 500000.0f;  // CFD
    p->rates[1] = 0.7f * 500000.0f;  // TAC
    p->rates[2] = 0.7f * p->rates[1];  // ADC
  } else {
    for (float& r : p->rates) r = 0.0f;
  }
  p->gap_time = 0.0f;
  p->timer_mode = 2;
  p->dac_kind = p->mem_mapped = p->dma_capable = p->stream_option = 0;
  p->marker_capable = p->fifo_col_timer = 0;
  p->sim_pending = 0;
  p->sim_pending_cap = 30000;
  p->routing_bits = 0;
  for (int16_t& s : p->scan_settings) s = 0;
  p->adc_bits = 12;
  p->adc_mask = 0xFFF;
  p->dac_serial[0] = p->dac_serial[1] = 0;
  p->mem_window = nullptr;
  p->scan_clock_capable = 0;
  p->fifo_rd_ptr = 0;
  p->ring_bus_addr = 0;
  p->fifo_prev_rd_ptr = 0;
  p->fifo_wr_ptr = p->stop_addr = p->stop_rd_ptr = 0xFFFFFFFFu;
  p->new_layout = n ? 1 : 0;
  p->add_on_state = -1;
  p->stream_byte = 0xFF;
  p->layout_gen2 = zpn_is_gen2(type) ? 1 : 0;
  if (type == 161 || type == 181) p->layout_variant = 2;
  if (type == 182) p->layout_variant = 4;
  if (type == 152) p->layout_variant = z.mod_hver[m] == 1 ? 4 : 2;
  p->event_enabled = p->event_state = 0;
}

namespace {

constexpr int L = INT_MIN;      // leave the preset value
constexpr int S = INT_MIN + 1;  // depends on the version (see below)

// Columns: 600/630 700/730 130 131/132 140 150-152 160-162 180-182 185 830 930 230 330 590.
enum Col { c600, c700, c130, c131, c140, c150, c160, c180, c185, c830, c930, c230, c330, c590, kCols };

struct LayoutRow {
  // Cells match Col by position, so a new column needs a value at the same place in every row. A
  // row cut short would be padded with 0, which apply stores as a real value, unlike L.
  int v[kCols];
};
const LayoutRow kRegMemCtrl = {{kMemCtrl, kMemCtrl, kMemCtrl, kMemCtrlNewer, kMemCtrlNewer,
                                 kMemCtrlNewer, kMemCtrlNewer, kMemCtrlNewer, kMemCtrlNewer, kMemCtrl,
                                 kMemCtrlNewer, L, L, L}};
const LayoutRow kReg6Option = {{L, 1, L, L, 1, 1, 1, 1, 1, 1, 1, L, L, L}};
const LayoutRow kMemSizeCode = {{L, 1, L, 1, 1, 1, 1, 1, 1, 4, 4, 2, 2, 1}};
const LayoutRow kHasSequencer = {{1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, L, L, L}};
const LayoutRow kRingFifo = {{L, L, L, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}};
const LayoutRow kDacKind = {{L, L, 1, 1, 1, 1, 1, 1, 1, L, 1, 1, 1, 1}};
const LayoutRow kMemMapped = {{L, L, L, 1, 1, 1, 1, 1, 1, L, 1, 1, 1, 1}};
const LayoutRow kDmaCapable = {{L, L, L, 1, L, 1, 1, 1, 1, 1, 1, 1, 1, 1}};
const LayoutRow kStreamOption = {{1, L, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}};
// Types 140 and 830 both depend on the version here, but with different thresholds; the caller
// picks the threshold by type.
const LayoutRow kMarkerCapable = {{L, L, L, 1, S, 1, 1, 1, 1, S, L, L, L, L}};
const LayoutRow kFifoColTimer = {{S, L, S, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}};
const LayoutRow kDacVariant = {{L, L, L, L, L, L, S, 0, 0, L, L, L, L, L}};
const LayoutRow kScanClock = {{L, S, L, L, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}};
// The 0 for 700 and 730 is stored, so those types end up with a ring size of zero rather than a
// leftover value.
const LayoutRow kFifoRingSize = {{0x80000, 0, 0x40000, 0x400000, 0x400000, 0x400000, 0x400000,
                                  0x400000, 0x400000, 0x1000000, 0x1000000, 0x400000, 0x400000,
                                  0x200000}};
const LayoutRow kNewLayout = {{L, L, L, 1, L, 1, 1, 1, 1, L, L, L, L, L}};
const LayoutRow kDma50k = {{L, L, L, L, L, L, 1, 1, 1, L, L, L, L, L}};
const LayoutRow kDma100k = {{L, L, L, L, L, L, L, 1, 1, L, L, L, L, L}};
const LayoutRow kUsbModule = {{L, L, L, L, L, L, L, L, 1, L, L, L, L, L}};
const LayoutRow kAdcBits = {{12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 11, 12, 12, 12}};
// The cell holds the type number itself, and other code tests it for nonzero: the memory test uses
// 4-byte items when it is set.
const LayoutRow kTwoTdc = {{L, L, L, L, L, L, L, L, L, L, L, 230, 330, 590}};

// A type without a column gives -1, and the layout step then applies none of the tables to it.
int column(int type) {
  switch (type) {
    case 600: case 630: return c600;
    case 700: case 730: return c700;
    case 130: return c130;
    case 131: case 132: return c131;
    case 140: return c140;
    case 150: case 151: case 152: return c150;
    case 160: case 161: case 162: return c160;
    case 180: case 181: case 182: return c180;
    case 185: return c185;
    case 830: return c830;
    case 930: return c930;
    case 230: return c230;
    case 330: return c330;
    case 590: return c590;
    default: return -1;
  }
}

// The special value counts only where the cell is S. Callers that pass 0 use rows without an S
// cell, so putting an S into such a row also needs a real value at the call.
template <typename T>
void apply(T& field, const LayoutRow& row, int col, int special) {
  const int v = row.v[col];
  if (v == L) return;
  field = static_cast<T>(v == S ? special : v);
}

}  // namespace

void set_module_register_layout(int m) {
  auto& z = g_zpn;
  _CountingPrivData* p = z.zpn_priv[m].get();
  if (!p) return;
  const int type = z.zpn_mod[m].module_type;
  const bool sim = z.zpn_hardware != 0;
  p->adc_bits = 12;
  p->layout_gen2 = zpn_is_gen2(type) ? 1 : 0;
  p->layout_variant = 0;
  if (type == 161 || type == 181) p->layout_variant = 2;
  if (type == 182) p->layout_variant = 4;
  if (type == 152) p->layout_variant = z.mod_hver[m] == 1 ? 4 : 2;
  // Cleared before the tables are applied, so that an L cell in these four rows means 0 and not
  // the value of an earlier call.
  p->usb_module = p->dma_100k = p->dma_50k = p->new_layout = 0;

  const bool reads_version = type == 130 || type == 140 || type == 600 || type == 630 ||
                             type == 700 || type == 730 || type == 830 || zpn_is_gen2(type);
  // The port is read only on types whose set-up uses the version; otherwise v is 0 and the tests
  // below see the lowest version.
  const uint16_t v = !sim && reads_version ? INPW(m, kVersion) : 0;
  // The high byte stays in place, so hi moves in steps of 0x100: version 0x2A5 gives 0x200, which
  // passes the test against 0x1FF but not the one against 0x2FF.
  const uint16_t hi = v & 0xFF00;

  const int col = column(type);
  if (col >= 0) {
    apply(p->reg_mem_ctrl, kRegMemCtrl, col, 0);
    apply(p->reg6_option, kReg6Option, col, 0);
    apply(p->mem_size_code, kMemSizeCode, col, 0);
    apply(p->has_sequencer, kHasSequencer, col, 0);
    apply(p->ring_fifo, kRingFifo, col, 0);
    apply(p->dac_kind, kDacKind, col, 0);
    apply(p->mem_mapped, kMemMapped, col, 0);
    apply(p->dma_capable, kDmaCapable, col, 0);
    apply(p->stream_option, kStreamOption, col, 0);
    const int a = sim ? 1 : hi > 0x1FF;
    const int b = sim ? 1 : hi > 0x2FF;
    apply(p->marker_capable, kMarkerCapable, col, type == 140 ? a : b);
    const int c = !sim && v > 0x207;
    // Type 130 needs a version above 0x305, so 0x305 gives 0 and 0x306 gives 1. Types 600 and 630
    // use c instead, where 0x208 is the first version that passes.
    const int d = !sim && hi >= 0x300 && v > 0x305;
    apply(p->fifo_col_timer, kFifoColTimer, col, type == 130 ? d : c);
    apply(p->dac_variant, kDacVariant, col, !sim && hi > 0xFF);
    // Equality, not a minimum: on 700 and 730 only versions 0x300 to 0x3FF have it, and 0x400 does
    // not.
    apply(p->scan_clock_capable, kScanClock, col, sim ? 1 : hi == 0x300);
    apply(p->fifo_ring_size, kFifoRingSize, col, 0);
    apply(p->new_layout, kNewLayout, col, 0);
    apply(p->dma_50k, kDma50k, col, 0);
    apply(p->dma_100k, kDma100k, col, 0);
    apply(p->usb_module, kUsbModule, col, 0);
    apply(p->adc_bits, kAdcBits, col, 0);
    apply(p->two_tdc_type, kTwoTdc, col, 0);
  }

  p->range_kind = type == 600 || type == 700 ? 0 : 1;
  p->wide_routing = 0;
  if (type == 130) {
    if (sim) {
      p->wide_routing = 1;
    } else if (hi >= 0x300) {
      p->wide_routing = 1;
      // Read, then written back with bit 4 added, so that the other control bits keep their state.
      OUTW(m, kControl, static_cast<uint16_t>(INPW(m, kControl) | 0x10));
    }
  }
  if (type == 330 || type == 590) {
    if (sim) {
      // Cleared before add_on_type is derived below, so a simulated module starts without an
      // add-on whatever was stored earlier.
      z.mod_hver[m] = 0;
      z.add_on_hver[m] = 0;
      p->add_on_state = -1;
    }
    p->add_on_type = z.add_on_hver[m] != 0 ? static_cast<int16_t>(type) : 0;
    p->tdc_mem_mode = 0;
    // Variants 1 to 3 simulate the add-on: type 590 with variant 2 gets add_on_type 590, add-on
    // version 1 and state 0. With variant 0 it keeps type 0 and state -1.
    if (sim && z.forced_variant >= 1 && z.forced_variant <= 3) {
      p->add_on_type = static_cast<int16_t>(type);
      z.add_on_hver[m] = 1;
      p->add_on_state = 0;
    }
  }
  if (type == 230) {
    if (sim) {
      if (z.forced_variant == 2) z.FPGA_ver[m] = 0x902;
      else if (z.forced_variant == 1) z.FPGA_ver[m] = 0x901;
      else if (z.forced_variant == 0) z.FPGA_ver[m] = 0x106;
    }
    // Bits 4 to 7 are ignored, so 0x911 counts as 0x901. The two results exclude each other: 0x901
    // sets add_on_type, 0x902 sets tdc_mem_mode, and other versions set neither.
    const uint16_t f = z.FPGA_ver[m] & 0xFF0F;
    p->add_on_type = f == 0x901 ? 230 : 0;
    p->tdc_mem_mode = f == 0x902 ? 230 : 0;
  }
  if (sim && ((type >= 160 && type <= 162) || (type >= 180 && type <= 185))) {
    z.mod_hver[m] = 0;
    z.add_on_hver[m] = 0;
    // These are the lowest versions that check_firmware_version accepts for the two groups, so a
    // simulated module passes it.
    if (z.forced_variant == 0) z.FPGA_ver[m] = type >= 180 ? 0x100 : 0x302;
  }
  // Has to follow the tables, which may change adc_bits: 12 bits give 0xFFF, the 11 bits of type
  // 930 give 0x7FF.
  p->adc_mask = static_cast<int16_t>((1 << p->adc_bits) - 1);
}

// Returns 0 when the firmware is accepted, -1 when the hardware version is neither 0 nor 1, and
// otherwise a nonzero version code.
int check_firmware_version(int m) {
  auto& z = g_zpn;
  if (z.mod_hver[m] < 0 || z.mod_hver[m] > 1) return -1;
  const uint16_t f = z.FPGA_ver[m] & 0xFF0F;
  const int type = z.zpn_mod[m].module_type;
  const _CountingPrivData* p = z.zpn_priv[m].get();
  if (p && p->dma_50k) {
    if (type >= 180 && type <= 185) return f >= 0x100 ? 0 : 0x100;
    return f >= 0x302 ? 0 : 0x302;
  }
  // For example 0x156 is masked to 0x106 and passes, while 0x107 does not; everything from 0x900
  // up passes too.
  if (type == 230) return f == 0x106 || f >= 0x900 ? 0 : 0x106;
  return f == 0x100 || f >= 0x900 ? 0 : 0x106;
}

void get_dll_values(uint16_t* status0, uint16_t* status1, int16_t* event0, int16_t* event1,
                    uint32_t* ptr_a0, uint32_t* rd_ptr0, uint32_t* ptr_a1, uint32_t* rd_ptr1,
                    int16_t use_reg30) {
  uint16_t st[2] = {0, 0};
  int16_t ev[2] = {0, 0};
  uint32_t pa[2] = {0, 0}, rd[2] = {0, 0};
  for (int m = 0; m < 2; ++m) {
    const _CountingPrivData* p = g_zpn.zpn_priv[m].get();
    if (!p) continue;
    const bool hw = g_zpn.zpn_hardware == 0;
    st[m] = hw ? INPW(m, kStatus) : 0;
    ev[m] = p->event_enabled;
    // The register counts in units of 64, so a reading of 0x10 becomes 0x400. Without use_reg30
    // the pointer kept in the record is reported, also in simulation.
    pa[m] = use_reg30 ? (hw ? static_cast<uint32_t>(INPW(m, kAddress48)) << 6 : 0) : p->fifo_wr_ptr;
    rd[m] = p->fifo_rd_ptr;
  }
  // A null pointer means the caller does not want that value. A module without a record reports
  // zeros.
  if (status0) *status0 = st[0];
  if (status1) *status1 = st[1];
  if (event0) *event0 = ev[0];
  if (event1) *event1 = ev[1];
  if (ptr_a0) *ptr_a0 = pa[0];
  if (rd_ptr0) *rd_ptr0 = rd[0];
  if (ptr_a1) *ptr_a1 = pa[1];
  if (rd_ptr1) *rd_ptr1 = rd[1];
}

}  // namespace qv
