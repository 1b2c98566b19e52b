// Photon-stream test helpers: a driver with one module that fits every FIFO
// type, and an encoder that writes records of each format from known photons
// (the ground truth the readers must give back).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "photon/core/zpn_state.h"
#include "photon/data/zpn_stream.h"
#include "photon/data/zpn_stream_priv.h"
#include "support/test_env.h"

namespace zpnstream {

class StreamFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    qv::zpn_streams_reset();
    qv::zpn_state_reset();
    auto& z = qv::g_zpn;
    z.zpn_init_done = 1;
    z.used_zpn[0] = 1;
    z.zpn_mod[0].module_type = 150;
    z.zpndata[0] = std::make_unique<qv::CountingData>();
    z.zpn_priv[0] = std::make_unique<qv::_CountingPrivData>();
    z.zpn_priv[0]->marker_capable = 1;
    z.zpn_priv[0]->two_tdc_type = 590;
  }
  void TearDown() override {
    qv::zpn_streams_reset();
    qv::zpn_state_reset();
  }
  std::string Path(const std::string& name) const { return dir_.path() + "/" + name; }
  void Write(const std::string& name, const std::vector<uint8_t>& bytes) const {
    std::FILE* f = std::fopen(Path(name).c_str(), "wb");
    ASSERT_TRUE(f);
    if (!bytes.empty()) {
      ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
    }
    std::fclose(f);
  }
  qv::_CountingStreamInfo Info(int16_t h) const {
    qv::_CountingStreamInfo i{};
    EXPECT_EQ(qv::ZPN_get_phot_stream_info(h, &i), 0);
    return i;
  }
  // Every photon of a file stream.
  std::vector<qv::_CountingPhoton> ReadAll(int16_t h, int16_t* last = nullptr) const {
    std::vector<qv::_CountingPhoton> out;
    qv::_CountingPhoton p{};
    int16_t r;
    while ((r = qv::ZPN_get_photon(h, &p)) == 0) out.push_back(p);
    if (last) *last = r;
    return out;
  }

  qv_test::TempDir dir_{"zpn_stream"};
};

inline void put32(std::vector<uint8_t>& b, uint32_t w) {
  for (int i = 0; i < 4; ++i) b.push_back(uint8_t(w >> (8 * i)));
}
inline void put16(std::vector<uint8_t>& b, uint32_t w) {
  b.push_back(uint8_t(w));
  b.push_back(uint8_t(w >> 8));
}

// A photon of the ground truth.
struct Truth {
  uint64_t mtime;
  uint16_t micro;
  uint16_t chan;
  uint16_t flags;
  bool operator==(const Truth&) const = default;
};

inline Truth T(const qv::_CountingPhoton& p) {
  return {p.mtime, p.micro_time, p.rout_chan, p.flags};
}

// Known photons (and markers when with_markers) in rising macro time, with
// the records that carry them, for FIFO types 2, 3, 4 (to 9) and converted
// two-TDC data (8). Overflow gaps of every size the format can express.
struct Encoded {
  std::vector<uint8_t> bytes;
  std::vector<Truth> truth;
  uint64_t photons = 0, markers = 0;
};

inline Encoded Encode(int fifo_type, size_t n, uint32_t seed, bool with_markers = false) {
  std::mt19937 rng(seed);
  Encoded e;
  const uint64_t range = fifo_type == 2   ? (1u << 24)
                         : fifo_type == 3 ? (1u << 17)
                         : fifo_type == 8 ? (1u << 24)
                                          : 4096;
  uint64_t t = 0, n_cur = 0;
  for (size_t k = 0; k < n; ++k) {
    // Mostly small steps, sometimes one or several overflows.
    const uint32_t pick = rng() % 16;
    uint64_t step = rng() % (range / 3);
    if (pick == 0) step += range * (1 + rng() % 5);
    if (fifo_type == 2 && step >= range) step = (range - t % range) + rng() % (range / 2);
    t += step;
    const uint64_t need = t / range;
    const uint32_t m = uint32_t(t % range);
    const bool marker =
        with_markers && fifo_type != 2 && fifo_type != 8 && fifo_type != 3 && pick == 5;
    uint32_t mtov = 0;
    if (need > n_cur) {
      if (need == n_cur + 1 && fifo_type != 8) {
        mtov = 1;
      } else if (fifo_type == 8) {
        put32(e.bytes, 0x40000000u | uint32_t(need));
      } else if (fifo_type == 2) {
        mtov = 1;  // steps above keep it to one overflow
      } else {
        put32(e.bytes, 0xC0000000u | uint32_t(need - n_cur));
      }
      n_cur = need;
    }
    const uint32_t chan = rng() % (fifo_type == 3 ? 8 : fifo_type == 8 ? 20 : 16);
    const uint32_t adc = rng() % (fifo_type == 3 ? 256 : 4096);
    if (fifo_type == 2) {
      put16(e.bytes, (mtov << 13) | adc);
      put16(e.bytes, (chan << 8) | (m >> 16));
      put16(e.bytes, m & 0xFFFF);
      e.truth.push_back({t, uint16_t(4095 - adc), uint16_t(chan), 0});
    } else if (fifo_type == 3) {
      put32(e.bytes, (mtov << 30) | (chan << 25) | (m << 8) | adc);
      e.truth.push_back({t, uint16_t(255 - adc), uint16_t(chan), 0});
    } else if (fifo_type == 8) {
      put32(e.bytes, (chan << 24) | m);
      e.truth.push_back({t, 0, uint16_t(chan), 0});
    } else if (marker) {
      const uint32_t mb = 1 + rng() % 15;
      put32(e.bytes, 0x90000000u | (mtov << 30) | (mb << 12) | m);
      e.truth.push_back({t, 0, 0, uint16_t(mb << 12)});
      ++e.markers;
      continue;
    } else {
      put32(e.bytes, (mtov << 30) | (adc << 16) | (chan << 12) | m);
      e.truth.push_back({t, uint16_t(4095 - adc), uint16_t(chan), 0});
    }
    ++e.photons;
  }
  return e;
}

}  // namespace zpnstream
