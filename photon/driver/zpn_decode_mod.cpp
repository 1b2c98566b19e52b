// Module queries used with photon streams: the header word and stream type
// of a module's FIFO data, the start offset of two-TDC data, and the
// detector configuration file of a detector id.
#include <cmath>
#include <cstring>

#include "photon/core/zpn_err.h"
#include "photon/core/zpn_state.h"
#include "photon/data/zpn_stream_priv.h"
#include "photon/driver/zpn_hard.h"
#include "photon/driver/zpn_links.h"

namespace qv {

// A module number of 32 or more selects the second TDC: 33 means module 1, second TDC. Errors are
// returned without touching zpn_error, and the outputs, each of which may be null, are written
// only after every check has passed.
int16_t ZPN_get_fifo_init_vars(int16_t mod_no, int16_t* fifo_type, int16_t* stream_type,
                               int32_t* mt_clock, uint32_t* header) {
  if (!g_zpn.zpn_init_done) return ZPN_NOT_INIT;
  int m = mod_no;
  const bool second = m >= 32;
  if (second) m -= 32;
  if (m < 0 || m >= kZpnMaxModules) return ZPN_MOD_NO;
  const _CountingPrivData* p = g_zpn.zpn_priv[m].get();
  const CountingData* d = g_zpn.zpndata[m].get();
  if (second && (!p || p->two_tdc_type == 0)) return ZPN_MOD_NO;
  if (g_zpn.zpn_mod[m].in_use != 1 || !p || !d) return ZPN_NOT_ACTIVE;
  uint16_t st;
  uint32_t clk, head;
  // Two-TDC modules take their clock value from tac_enable_hold, the others from the macro time
  // clock.
  if (p->two_tdc_type != 0) {
    // The base type differs per TDC, and a set detector_type bit, 0x2 for the first and 0x4 for
    // the second, adds 0x8 to it: 0x103 becomes 0x10B, 0x105 becomes 0x10D.
    if (!second)
      st = (d->detector_type & 0x2) ? 0x10B : 0x103;
    else
      st = (d->detector_type & 0x4) ? 0x10D : 0x105;
    // Mode 6 sets only the first flag, mode 9 only the marker flag, and mode 7 both.
    const bool with4 = d->mode == 6 || d->mode == 7, with_marks = d->mode == 9 || d->mode == 7;
    if (with4) st |= kStSpecial4;
    if (with_marks) st |= kStMarkers;
    st |= kStRaw;
    const double c = std::nearbyint(double(d->tac_enable_hold) * 1000.0);
    // The value must fit in 24 bits because it is merged below the flag bits of the header. The
    // negated comparison also rejects a NaN. A hold of 12.5 gives 12500, and without markers the
    // header is 0xC50030D4.
    if (!(c >= 0) || c > double(0xFFFFFF)) return ZPN_WRONG_PAR_VAL;
    clk = uint32_t(c);
    head = (with_marks ? 0xC2000000u : 0xC0000000u) | 0x5000000u | clk;
  } else {
    st = kStHeader;
    if (g_zpn.fifo_raw_mode) st |= kStRaw;
    if (p->fifo_markers) st |= kStMarkers;
    if (d->macro_time_clk == 0) {
      clk = (p->new_layout || p->layout_gen2) ? 250 : 500;
    } else {
      double f = p->rates[3];
      if (!(f > 0)) return ZPN_RATES_NOT_RDY;
      // Setting 1 uses the full rate and each further step halves it: with a rate of 80e6, setting
      // 1 gives 125 and setting 2 gives 250.
      for (int k = 1; k < d->macro_time_clk; ++k) f /= 2;
      const double c = std::nearbyint(1e10 / f);
      if (!(c >= 0) || c > double(0xFFFFFF)) return ZPN_WRONG_PAR_VAL;
      clk = uint32_t(c);
    }
    // With clk 250 and routing bits 3, FIFO type 2 gives 0x00FA1300, while the other layout gives
    // 0x980000FA before the marker and raw flags are added.
    const uint32_t bits = p->routing_bits & 15u;
    if (p->fifo_type == 2) {
      head = clk << 16 | bits << 8 | 0x1000;
    } else {
      head = clk | 0x80000000u | bits << 27;
      if (p->fifo_markers) head |= 0x2000000;
      if (g_zpn.fifo_raw_mode) head |= 0x4000000;
    }
  }
  if (fifo_type) *fifo_type = p->fifo_type;
  if (stream_type) *stream_type = int16_t(st);
  if (mt_clock) *mt_clock = int32_t(clk);
  if (header) *header = head;
  return 0;
}

// The offset is read from the hardware once per TDC and then served from g_streams. Until the
// status register shows 0x200 the call fails with ZPN_RATES_NOT_RDY, and the caller can try again.
int16_t ZPN_get_start_offset(int16_t mod_no, int16_t tdc, uint32_t* offset) {
  auto fail = [](int16_t e) {
    g_zpn.zpn_error = e;
    return e;
  };
  if (mod_no < 0 || mod_no >= kZpnMaxModules) return fail(ZPN_MOD_NO);
  const _CountingPrivData* p = g_zpn.zpn_priv[mod_no].get();
  if (g_zpn.zpn_mod[mod_no].in_use != 1 || !p) return fail(ZPN_NOT_ACTIVE);
  if (!zpn_model_caps(p->two_tdc_type).start_offset) return fail(ZPN_NOT_AVAIL);
  if (tdc != 0 && tdc != 1) return fail(ZPN_WRONG_PAR2);
  ZpnStartOffset& so = g_streams.start_offset[mod_no];
  // Without hardware the offset is a known 0 and no register is read.
  if (g_zpn.zpn_hardware != 0) {
    so.known[tdc] = 1;
    so.value[tdc] = 0;
  } else if (!so.known[tdc]) {
    if (INPDW_XREG(mod_no, tdc, zpnreg::kXStatus) & 0x200) {
      so.value[tdc] = INPDW_XREG(mod_no, tdc, zpnreg::kXChannels) & 0x1FFFF;
      so.known[tdc] = 1;
    }
  }
  if (!so.known[tdc]) return fail(ZPN_RATES_NOT_RDY);
  if (offset) *offset = so.value[tdc];
  return 0;
}

// Ids below 100 are matched against the hundreds of the listed numbers, larger ones against the
// whole number. file_name needs room for kZpnPathSize bytes.
int16_t ZPN_get_detector_info(int16_t det_id, int16_t* id_found, char* file_name) {
  if (!g_zpn.zpn_init_done) return ZPN_NOT_INIT;
  if (det_id < 0 || det_id > 9999) {
    g_zpn.zpn_error = ZPN_WRONG_PAR1;
    return ZPN_WRONG_PAR1;
  }
  g_zpn.zpn_error = 0;
  const int id = det_id == 0 ? 1 : det_id;
  // Items count from 1, so the last usable index is one below the size; an empty list gives -1 and
  // the loops do not run.
  const int n = std::min<int>(g_zpn.NoOfBitFiles, int(g_zpn.bit_list.size()) - 1);
  int found = 0;  // item of the list, from 1
  if (id < 100) {
    const int last = id == 99 ? 99 : 98;
    // The highest last two digits win: id 3 with 301 and 305 listed picks 305. If nothing is
    // listed for 3, the search goes on with 4 and up to 98, while 99 is looked up only for itself.
    for (int h = id; h <= last && !found; ++h) {
      int best = -1;
      for (int k = 1; k <= n; ++k) {
        const int f = g_zpn.bit_list[size_t(k)];
        if (f / 100 == h && f % 100 > best) {
          best = f % 100;
          found = k;
        }
      }
    }
  } else {
    int best = 0;
    for (int k = 1; k <= n; ++k) {
      const int f = g_zpn.bit_list[size_t(k)];
      // Takes the smallest listed number strictly above id, so passing 301 with 301, 305 and 402
      // listed gives 305.
      if (f > id && f < 9899 && (!found || f < best)) {
        best = f;
        found = k;
      }
    }
  }
  // Finding no file is not an error: the result is 0, *id_found tells it by -1, and file_name is
  // left as it was.
  if (!found) {
    if (id_found) *id_found = -1;
    return 0;
  }
  if (id_found) *id_found = int16_t(g_zpn.bit_list[size_t(found)]);
  if (file_name && size_t(found) < g_zpn.fname_list.size()) {
    const std::string& s = g_zpn.fname_list[size_t(found)];
    const size_t len = std::min(s.size(), size_t(kZpnPathSize - 1));
    std::memcpy(file_name, s.data(), len);
    file_name[len] = '\0';
  }
  return 0;
}

int16_t ZPNstd_get_fifo_init_vars(int32_t mod_no, int16_t* fifo_type, int16_t* stream_type,
                                  int32_t* mt_clock, uint32_t* header) {
  return ZPN_get_fifo_init_vars(int16_t(mod_no), fifo_type, stream_type, mt_clock, header);
}
int16_t ZPNstd_get_start_offset(int32_t mod_no, int32_t tdc, uint32_t* offset) {
  return ZPN_get_start_offset(int16_t(mod_no), int16_t(tdc), offset);
}
int16_t ZPNstd_get_detector_info(int32_t det_id, int16_t* id_found, char* file_name) {
  return ZPN_get_detector_info(int16_t(det_id), id_found, file_name);
}

}  // namespace qv
