// The sleep levels of the scaler program's main loop: idle and measuring
// levels kept in PR_SLEEP, and the one in force.
#pragma once

namespace qv {

// Idle and measuring sleep levels from PR_SLEEP: a level outside 1..3 keeps
// the previous one.
void sleep_levels_from(int pr_sleep, int* norm, int* meas);
int pr_sleep_from(int norm, int meas);
// The longest sleep of a quiet main-loop poll between runs (seconds).
inline constexpr double kTrvIdleWait = 0.05;

// Takes the levels from PR_SLEEP and sets the one of the program's state
// (measuring or idle).
void apply_sleep_policy();

}  // namespace qv
