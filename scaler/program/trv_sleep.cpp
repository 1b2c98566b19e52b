/*
 * Packs the two sleep levels into PR_SLEEP, unpacks them and puts the one for the current state in
 * force.
 */
#include "scaler/program/trv_sleep.h"

#include "platform/rt/ui/rt_ui.h"
#include "scaler/program/trv_glob.h"
#include "scaler/program/trv_tpar.h"

namespace qv {

void sleep_levels_from(int pr_sleep, int* norm, int* meas) {
  // 9 gives idle level 2 (9 >> 2) and measuring level 1 (9 & 3).
  const int a = pr_sleep >> 2, b = pr_sleep & 3;
  if (a >= 1 && a <= 3) *norm = a;
  if (b >= 1 && b <= 3) *meas = b;
}

int pr_sleep_from(int norm, int meas) { return (norm << 2) | meas; }

void apply_sleep_policy() {
  sleep_levels_from(prog_int(PR_SLEEP), &g_prog.norm_sleep_policy, &g_prog.meas_sleep_policy);
  SetSleepPolicy(g_prog.measure_in_progress ? g_prog.meas_sleep_policy : g_prog.norm_sleep_policy);
}

}  // namespace qv
