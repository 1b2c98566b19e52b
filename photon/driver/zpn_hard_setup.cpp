// Per-model set-up: defaults of the private record, register layout and
// capabilities by type (and by the version register on a few types), the
// firmware check, and the diagnostic read-out of modules 0 and 1.
#include <climits>

#include "photon/driver/zpn_hard.h"

namespace qv {

using namespace zpnreg;

// Fills a module's private record in two steps, defaults first and the model's presets over them,
// and reads it back for checks and diagnostics. The order matters: a preset of kKeep leaves the
// field as it was, and the defaults zero several capability fields that the presets set. The
// firmware check needs the layout step too, since it looks at dma_50k. The record is reached
// through g_zpn, where a nonzero zpn_hardware means simulation and no register is touched.
void set_module_parameter_limits(int m) {
  auto& z = g_zpn;
  _CountingPrivData* p = z.zpn_priv[m].get();
  if (!p) return;
  const ZpnModelCaps& caps = zpn_module_caps(m);
  const bool n = caps.dac_start_new;
  p->dac_start[0] = n ? 128 : 64;
  p->dac_start[1] = 128;
  p->dac_start[2] = n ? 128 : 192;
  p->dac_start[3] = 128;
  p->adjust_variant = caps.adjust_variant;
  for (float& f : p->adjust_factors) f = 1.0f;
  p->adjust_extra = 1.0f;
  p->mem_size = 0x20000;
  p->mem_pages = p->routing_channels = p->frames_per_page = 1;
  p->sim_rate_step = 5000;
  p->meas_active = p->paused = 0;
  p->seq_on = 0;
  p->timer_factor = 4.0f;
  // A simulated module starts with fixed rates: 500000, then 450000 for CFD, 350000 for TAC and
  // 245000 for ADC. The last is computed from rates[1], which must be set before it.
  if (z.zpn_hardware) {
    p->rates[3] = 500000.0f;           // sync
    p->rates[0] = 0.9f * 500000.0f;    // CFD
    p->rates[1] = 0.7f * 500000.0f;    // TAC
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
  p->new_layout = caps.new_layout ? 1 : 0;
  p->add_on_state = -1;
  p->stream_byte = 0xFF;
  p->layout_gen2 = caps.layout_gen2 ? 1 : 0;
  if (caps.layout_variant) p->layout_variant = zpn_layout_variant(caps, z.mod_hver[m]);
  p->event_enabled = p->event_state = 0;
}

namespace {

// The value of a preset, or of its rule on the version register v.
int preset_value(int32_t preset, bool sim, uint16_t v) {
  // Dropping the low byte makes the high-byte rules work in steps of 0x100: 0x0207 becomes 0x0200
  // and passes kHiAbove1FF, while 0x01FF becomes 0x0100 and fails.
  const uint16_t hi = v & 0xFF00;
  switch (preset) {
    case kHiAbove1FF:
      return sim ? 1 : hi > 0x1FF;
    case kHiAbove2FF:
      return sim ? 1 : hi > 0x2FF;
    // This rule and the next two give 0 in simulation, whereas the others give 1. It uses the full
    // value, so 0x208 is the first version to pass.
    case kVAbove207:
      return !sim && v > 0x207;
    case kV300Above305:
      return !sim && hi >= 0x300 && v > 0x305;
    case kHiAboveFF:
      return !sim && hi > 0xFF;
    case kHiIs300:
      return sim ? 1 : hi == 0x300;
    default:
      return preset;
  }
}

template <typename T>
void apply(T& field, int32_t preset, bool sim, uint16_t v) {
  // The field keeps what the record held, so for kKeep the outcome depends on what ran before.
  if (preset == kKeep) return;
  field = static_cast<T>(preset_value(preset, sim, v));
}

}  // namespace

void set_module_register_layout(int m) {
  auto& z = g_zpn;
  _CountingPrivData* p = z.zpn_priv[m].get();
  if (!p) return;
  const int type = z.zpn_mod[m].module_type;
  const ZpnModelCaps& caps = zpn_model_caps(type);
  const bool sim = z.zpn_hardware != 0;
  p->adc_bits = 12;
  p->layout_gen2 = caps.layout_gen2 ? 1 : 0;
  p->layout_variant = zpn_layout_variant(caps, z.mod_hver[m]);
  p->usb_module = p->dma_100k = p->dma_50k = p->new_layout = 0;

  // Without reads_version v stays 0, and the version rules then come out as 0 on real hardware.
  const uint16_t v = !sim && caps.reads_version ? INPW(m, kVersion) : 0;
  const uint16_t hi = v & 0xFF00;

  const ZpnLayoutPreset& l = caps.preset;
  apply(p->reg_mem_ctrl, l.reg_mem_ctrl, sim, v);
  apply(p->reg6_option, l.reg6_option, sim, v);
  apply(p->mem_size_code, l.mem_size_code, sim, v);
  apply(p->has_sequencer, l.has_sequencer, sim, v);
  apply(p->ring_fifo, l.ring_fifo, sim, v);
  apply(p->dac_kind, l.dac_kind, sim, v);
  apply(p->mem_mapped, l.mem_mapped, sim, v);
  apply(p->dma_capable, l.dma_capable, sim, v);
  apply(p->stream_option, l.stream_option, sim, v);
  apply(p->marker_capable, l.marker_capable, sim, v);
  apply(p->fifo_col_timer, l.fifo_col_timer, sim, v);
  apply(p->dac_variant, l.dac_variant, sim, v);
  apply(p->scan_clock_capable, l.scan_clock_capable, sim, v);
  apply(p->fifo_ring_size, l.fifo_ring_size, sim, v);
  if (caps.new_layout) p->new_layout = 1;
  if (caps.dma_50k) p->dma_50k = 1;
  if (caps.dma_100k) p->dma_100k = 1;
  if (caps.usb) p->usb_module = 1;
  p->adc_bits = caps.adc_bits;
  // Holds the type number, but serves as a nonzero flag in the memory tests; it is not cleared
  // here for other types.
  if (caps.two_tdc) p->two_tdc_type = caps.type;

  p->range_kind = caps.range_kind;
  p->wide_routing = 0;
  if (caps.wide_routing_by_version) {
    if (sim) {
      p->wide_routing = 1;
    } else if (hi >= 0x300) {
      p->wide_routing = 1;
      OUTW(m, kControl, static_cast<uint16_t>(INPW(m, kControl) | 0x10));
    }
  }
  if (caps.tdc_addon) {
    if (sim) {
      z.mod_hver[m] = 0;
      z.add_on_hver[m] = 0;
      p->add_on_state = -1;
    }
    // In simulation the add-on version was just cleared, so this gives 0. The forced variants 1 to
    // 3 below must therefore come after this line to switch the add-on on.
    p->add_on_type = z.add_on_hver[m] != 0 ? static_cast<int16_t>(type) : 0;
    p->tdc_mem_mode = 0;
    if (sim && z.forced_variant >= 1 && z.forced_variant <= 3) {
      p->add_on_type = static_cast<int16_t>(type);
      z.add_on_hver[m] = 1;
      p->add_on_state = 0;
    }
  }
  if (caps.add_on_by_firmware) {
    if (sim) {
      if (z.forced_variant == 2)
        z.FPGA_ver[m] = 0x902;
      else if (z.forced_variant == 1)
        z.FPGA_ver[m] = 0x901;
      else if (z.forced_variant == 0)
        z.FPGA_ver[m] = 0x106;
    }
    // Bits 4 to 7 are ignored: 0x0931 becomes 0x0901 and sets add_on_type, 0x0932 becomes 0x0902
    // and sets tdc_mem_mode.
    const uint16_t f = z.FPGA_ver[m] & 0xFF0F;
    p->add_on_type = f == 0x901 ? static_cast<int16_t>(type) : 0;
    p->tdc_mem_mode = f == 0x902 ? static_cast<int16_t>(type) : 0;
  }
  // Version 0 lies in the range 0 to 1 that check_firmware_version demands; a value outside it
  // would make that function return -1.
  if (sim && caps.min_fpga_ver) {
    z.mod_hver[m] = 0;
    z.add_on_hver[m] = 0;
    if (z.forced_variant == 0) z.FPGA_ver[m] = caps.min_fpga_ver;
  }
  p->adc_mask = static_cast<int16_t>((1 << p->adc_bits) - 1);
}

// Returns 0 when the FPGA version is accepted, -1 when the hardware version is outside 0 to 1, and
// otherwise the FPGA version that is asked for.
int check_firmware_version(int m) {
  auto& z = g_zpn;
  if (z.mod_hver[m] < 0 || z.mod_hver[m] > 1) return -1;
  const uint16_t f = z.FPGA_ver[m] & 0xFF0F;
  const ZpnModelCaps& caps = zpn_module_caps(m);
  const _CountingPrivData* p = z.zpn_priv[m].get();
  if (p && p->dma_50k) {
    const uint16_t need = caps.min_fpga_ver ? caps.min_fpga_ver : 0x302;
    return f >= need ? 0 : need;
  }
  if (caps.yrd_fw_106) return f == 0x106 || f >= 0x900 ? 0 : 0x106;
  return f == 0x100 || f >= 0x900 ? 0 : 0x106;
}

// Values are gathered in zeroed locals first, so a module without a record reports zeros. An
// output pointer may be null when its value is not wanted.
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
    // The register value is scaled by 64, so 0x10 becomes 0x400; in simulation this choice gives
    // 0.
    pa[m] = use_reg30 ? (hw ? static_cast<uint32_t>(INPW(m, kAddress48)) << 6 : 0) : p->fifo_wr_ptr;
    rd[m] = p->fifo_rd_ptr;
  }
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
