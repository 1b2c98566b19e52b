// Fuzz entry point over the photon streams. The first 8 bytes choose the
// FIFO type, the stream-type bits, the read mask, the conditions and how the
// data are cut; the rest is taken as a photon file (read by the file reader)
// and as buffered data, added whole and added in pieces. Whole and pieces
// must give the same photons; nothing may crash or read out of bounds.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/fuzz_scratch.h"
#include "photon/core/zpn_state.h"
#include "photon/data/zpn_stream.h"
#include "photon/data/zpn_stream_priv.h"

namespace {

void Prepare() {
  auto& z = qv::g_zpn;
  z.zpn_init_done = 1;
  z.used_zpn[0] = 1;
  if (!z.zpndata[0]) z.zpndata[0] = std::make_unique<qv::CountingData>();
  if (!z.zpn_priv[0]) z.zpn_priv[0] = std::make_unique<qv::_CountingPrivData>();
  z.zpn_priv[0]->marker_capable = 1;
  z.zpn_priv[0]->two_tdc_type = 590;
  z.zpndata[0]->chan_spec_no = 0x2A5A5;
  z.zpndata[0]->sync_freq_div = 2;
}

struct Cut {
  const uint8_t* p;
  size_t n;
  size_t k = 0;
  uint32_t next() { return n ? p[k++ % n] : 7u; }
};

bool SameRecord(const qv::_CountingPhoton& a, const qv::_CountingPhoton& b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

// Photons of a buffered stream as far as the data go.
void Drain(int16_t h, std::vector<qv::_CountingPhoton>* out) {
  std::vector<qv::_CountingPhoton> buf(64);
  for (int guard = 0; guard < 1 << 20; ++guard) {
    int32_t n = int32_t(buf.size());
    const int16_t r = qv::ZPN_get_photons_from_stream(h, buf.data(), &n);
    if (n < 0 || n > int32_t(buf.size())) std::abort();
    out->insert(out->end(), buf.begin(), buf.begin() + n);
    if (r != 0 && r != 1) return;
  }
  std::abort();  // no progress
}

int16_t OpenBuffered(int16_t fifo, int16_t type, int16_t mask, uint32_t clock, const uint8_t* ctl) {
  const int16_t h = qv::ZPN_init_buf_stream(fifo, type, mask, clock, ctl[7] * 131u);
  if (h < 0) return h;
  if (ctl[5] & 1) qv::ZPN_stream_start_condition(h, (ctl[5] >> 1) * 1e-7, ctl[6] & 0x0F, 0);
  if (ctl[5] & 0x80)
    qv::ZPN_stream_stop_condition(h, (ctl[6] >> 4) * 2e-7, 0, (ctl[6] & 0x30) >> 2);
  return h;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 8) return 0;
  Prepare();
  const uint8_t* ctl = data;
  const int16_t fifo = int16_t(2 + ctl[0] % 9);
  const int16_t type = int16_t((ctl[1] | ctl[2] << 8) & 0x279F);
  const int16_t mask = int16_t(ctl[3] & 0x3F);
  const uint32_t clock = ctl[4] & 1 ? 41000u : ctl[4] & 2 ? 90000u : ctl[4] & 4 ? 0u : 250u;
  const uint8_t* body = data + 8;
  const size_t n = size - 8;

  // As a photon file.
  const std::string& dir = qv_fuzz::ScratchDir("stream");
  if (dir.empty()) return 0;
  const std::string file = dir + "/f_001.zpn";
  if (std::FILE* f = std::fopen(file.c_str(), "wb")) {
    if (n) std::fwrite(body, 1, n, f);
    std::fclose(f);
    const int16_t h = qv::ZPN_init_phot_stream(fifo, file.c_str(), 1, type, mask);
    if (h >= 0) {
      qv::_CountingPhoton p{};
      size_t got = 0;
      while (qv::ZPN_get_photon(h, &p) == 0)
        if (++got > n) std::abort();  // more photons than bytes
      qv::ZPN_close_phot_stream(h);
    }
  }

  // Buffered, whole and in pieces into small buffers.
  std::vector<qv::_CountingPhoton> whole, pieces;
  const int16_t a = OpenBuffered(fifo, type & ~0x2000, mask, clock, ctl);
  if (a >= 0) {
    if (n) qv::ZPN_add_data_to_stream(a, body, uint32_t(n));
    Drain(a, &whole);
    qv::ZPN_close_phot_stream(a);
  }
  qv::g_streams.new_buffer_bytes = 5 + ctl[7] % 11;
  const int16_t b = OpenBuffered(fifo, type, mask, clock, ctl);
  if (b >= 0) {
    Cut cut{body, n};
    for (size_t at = 0; at < n;) {
      const size_t k = std::min<size_t>(1 + cut.next() % 13, n - at);
      qv::ZPN_add_data_to_stream(b, body + at, uint32_t(k));
      at += k;
      Drain(b, &pieces);
    }
    Drain(b, &pieces);
    qv::ZPN_close_phot_stream(b);
  }
  qv::g_streams.new_buffer_bytes = qv::kZpnNewBufferBytes;
  if (a >= 0 && b >= 0) {
    if (whole.size() != pieces.size()) std::abort();
    for (size_t k = 0; k < whole.size(); ++k)
      if (!SameRecord(whole[k], pieces[k])) std::abort();
  }
  return 0;
}
