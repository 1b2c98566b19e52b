/*
 * Makes up the counts of simulated modules from a pseudo-random generator and a curve shape that
 * depends on how far the measurement has come. trv_sim_point stores one point or event pair in the
 * module's sim_buffer once a collection time has passed, and clears the status bits after the last
 * curve point. trv_sim_live_counts grows sim_count_a and sim_count_b between points, and the next
 * stored point takes them over and zeroes them. Neither function moves trv_state.st_time, so the
 * caller has to.
 */
#include "scaler/driver/trv_sim.h"

#include <cmath>

#include "common/limits.h"
#include "scaler/driver/trv_data.h"
#include "scaler/driver/trv_regs.h"

namespace qv {

using namespace trv_reg;

namespace {

uint32_t g_rand_state = 1;

struct Shape {
  double h;  // mean counts of a point
  int64_t s;  // spread
  int64_t l;  // scale
  double fa, fb;
};

// With x = sim_point_count / sim_max_point, fa and fb are differences of exponentials that are
// zero at x = 0 and negative after it, which is why callers negate them. A mean of 50000 gives s =
// 501 and l = 2.
Shape shape_of(int m, double mean) {
  Shape sh{};
  sh.h = std::trunc(mean);
  sh.s = saturate_cast<int64_t>(sh.h * 0.01 + 1);
  if (sh.s < 1) sh.s = 1;
  sh.l = sh.h < 0x8000 ? 1 : saturate_cast<int64_t>(sh.h / 0x7FFF) + 1;
  const double p = trv_priv[m].sim_point_count;
  const double big_p = trv_priv[m].sim_max_point ? trv_priv[m].sim_max_point : 1;
  const double e = std::exp(-50.0 * p / big_p);
  sh.fa = e - std::exp(-50.0 * p / (24.0 * big_p));
  sh.fb = e - std::exp(-50.0 * p / (10.0 * big_p));
  return sh;
}

uint32_t to_count(double v) { return saturate_cast<uint32_t>(v); }

// An index past the buffer is dropped, and adding wraps at 32 bits.
void store(std::vector<uint32_t>& buf, uint32_t index, uint32_t value, bool add) {
  if (index >= buf.size()) return;
  buf[index] = add ? buf[index] + value : value;
}

}  // namespace

int trv_sim_rand() {
  // The result lies in 0..32767; from the initial state 1 the first number is 16838.
  g_rand_state = g_rand_state * 1103515245u + 12345u;
  return static_cast<int>((g_rand_state / 65536u) % 32768u);
}

void trv_sim_point(int m, double now, bool* advanced, bool* synthesised) {
  Trvdata& rec = trv[m];
  _ScalerPrivData& pr = trv_priv[m];
  const double ct = rec.collect_time;
  if (now - trv_state.st_time < ct) return;
  *advanced = true;
  pr.status |= kStTimerOut;
  // The timer flag and advanced are set even when the module is not collecting.
  if (!(pr.status & kStCollecting)) return;
  *synthesised = true;
  if (pr.sim_buffer.size() != kTrvMemWords) return;

  const Shape sh = shape_of(m, ct * (m + 1) * 500000.0);
  const double gain = 100.0 * (m + 2);
  uint32_t ca, cb;
  if (!read_on_flow) {
    ca = to_count(std::trunc(-sh.fa * (sh.h + sh.l * (trv_sim_rand() % sh.s)) * gain));
    cb = to_count(std::trunc(-sh.fb * (sh.h + sh.l * (trv_sim_rand() % sh.s)) * gain));
  } else {
    // The live counts already hold the point's growth, so only a random share is added here.
    ca = pr.sim_count_a + to_count(std::trunc(-sh.fa * (sh.l * (trv_sim_rand() % sh.s)) * gain));
    cb = pr.sim_count_b + to_count(std::trunc(-sh.fb * (sh.l * (trv_sim_rand() % sh.s)) * gain));
  }

  if (rec.mode == 0) {
    const bool add = rec.accumulate != 0;
    store(pr.sim_buffer, pr.sim_adr_a, ca, add);
    store(pr.sim_buffer, kTrvChannelB + pr.sim_adr_a, cb, add);
    // end_ptr is inclusive: its point is stored before the measurement ends.
    if (pr.sim_adr_a >= rec.end_ptr) {
      pr.status &= static_cast<uint16_t>(~(kStArmed | kStCollecting));
    } else {
      trv_priv[m].sim_point_count += 1.0f;
      pr.sim_adr_a++;
    }
  } else {
    trv_priv[m].sim_point_count += 1.0f;
    // Starting over at 0 repeats the curve shape for as long as events are collected.
    if (trv_priv[m].sim_point_count > static_cast<float>(trv_priv[m].sim_max_point)) trv_priv[m].sim_point_count = 0;
    const double elapsed = now - trv_state.macro_st_time;
    // Time in whole collection times: 0.25 s elapsed at 0.1 s each gives 2.
    const uint32_t tw = to_count(std::trunc(ct > 0 ? elapsed / ct : 0));
    const bool ev_a = ca >= rec.event_threshold_a;
    const bool ev_b = cb >= rec.event_threshold_b;
    if (ev_a || ev_b) {
      // Both lists stay aligned: a channel without an event gets the time
      // at its next index without a count.
      if (pr.sim_adr_a <= rec.end_ptr && pr.sim_adr_a < kTrvLimitEvent) {
        store(pr.sim_buffer, 2u * pr.sim_adr_a, ev_a ? ca : 0, false);
        store(pr.sim_buffer, 2u * pr.sim_adr_a + 1, tw, false);
        pr.sim_adr_a++;
      } else {
        trv_priv[m].sim_point_count = 0;
      }
      if (pr.sim_adr_b <= rec.end_ptr && pr.sim_adr_b < kTrvLimitEvent) {
        store(pr.sim_buffer, kTrvChannelB + 2u * pr.sim_adr_b, ev_b ? cb : 0, false);
        store(pr.sim_buffer, kTrvChannelB + 2u * pr.sim_adr_b + 1, tw, false);
        pr.sim_adr_b++;
      }
    }
  }
  pr.sim_count_a = 0;
  pr.sim_count_b = 0;
}

void trv_sim_live_counts(int m, double now, uint32_t* count_a, uint32_t* count_b) {
  Trvdata& rec = trv[m];
  _ScalerPrivData& pr = trv_priv[m];
  const double ct = rec.collect_time;
  const double h = std::trunc(ct * (m + 1) * 500000.0);
  const double el = now - trv_state.st_time;
  // The mean grows with the elapsed share of the point: 0.04 s of 0.1 s on module 0 gives 20000 of
  // 50000.
  const double mean = (el > 0 && ct > 0) ? h * el / ct : h * 0.0001;
  const Shape sh = shape_of(m, mean);
  const double gain = 100.0 * (m + 2);
  pr.sim_count_a += to_count(std::trunc(-sh.fa * sh.l * (trv_sim_rand() % sh.s) * gain));
  pr.sim_count_b += to_count(std::trunc(-sh.fb * sh.l * (trv_sim_rand() % sh.s) * gain));
  if (count_a) *count_a = pr.sim_count_a;
  if (count_b) *count_b = pr.sim_count_b;
}

}  // namespace qv
