/*
 * Derives decimals, increments and hold-off steps from the size of a number, and applies them to
 * controls. The functions keep no state between calls.
 */
#include "scaler/program/trv_format.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "platform/rt/ui/rt_ui.h"

namespace qv {

// The sign is ignored, and a bound belongs to the band above it: 9.5 gets three decimals, 10 gets
// two.
void value_format(double v, int* format, int* precision) {
  const double a = std::fabs(v);
  *format = VAL_FLOATING_PT_FORMAT;
  if (a == 0.0)
    *precision = 1;
  else if (a < 0.0001) {
    *format = VAL_SCIENTIFIC_FORMAT;
    *precision = 3;
  } else if (a < 0.01)
    *precision = 5;
  else if (a < 0.1)
    *precision = 4;
  else if (a < 10)
    *precision = 3;
  else if (a < 100)
    *precision = 2;
  else if (a < 1000)
    *precision = 1;
  else if (a < 10000)
    *precision = 0;
  else {
    *format = VAL_SCIENTIFIC_FORMAT;
    *precision = 3;
  }
}

double time_increment(double x) {
  if (x < 0.0001) return 0.000001;
  if (x < 0.01) return 0.0001;
  if (x < 1) return 0.01;
  if (x < 10) return 0.1;
  if (x < 100) return 1;
  return 10;
}

int holdoff_step(double f, int s) {
  if (!(f > 0.0) || !std::isfinite(f)) return 15;
  long n = std::lround(10.0 / f);
  n = std::clamp(n, 1L, 15L);
  // An entry that rounds to the stored step still moves one step in its direction. With s = 12 the
  // shown value is about 0.833; an entry of 0.82 rounds to 12 again and therefore gives 13.
  if (n == s && s > 0) {
    const double shown = 10.0 / s;
    if (f < shown)
      n = s + 1;
    else if (f > shown)
      n = s - 1;
    n = std::clamp(n, 1L, 15L);
  }
  return static_cast<int>(n);
}

void SetCtrlValPrec(int panel, int control, float value) {
  int format = 0, prec = 0;
  value_format(value, &format, &prec);
  SetCtrlAttribute(panel, control, ATTR_FORMAT, format);
  SetCtrlAttribute(panel, control, ATTR_PRECISION, prec);
  SetCtrlVal(panel, control, static_cast<double>(value));
}

void set_time_incr(int panel, int control, float time) {
  SetCtrlAttribute(panel, control, ATTR_INCR_VALUE, time_increment(time));
}

void keep_label_plain(int panel, int control) {
  std::string label;
  if (GetCtrlAttribute(panel, control, ATTR_LABEL_TEXT, &label) < 0 || label.empty()) return;
  int top = 0, left = 0;
  GetCtrlAttribute(panel, control, ATTR_LABEL_TOP, &top);
  GetCtrlAttribute(panel, control, ATTR_LABEL_LEFT, &left);
  const int text = NewCtrl(panel, CTRL_TEXT_MSG, "", top, left);
  // Without the replacement text the control keeps its own label visible.
  if (text <= 0) return;
  SetCtrlVal(panel, text, label.c_str());
  SetCtrlAttribute(panel, control, ATTR_LABEL_VISIBLE, 0);
}

int get_precision(double x) {
  auto split = [](double v, double* ip) {
    double fr = std::modf(v, ip);
    // A fraction this close to 1 is taken as rounding error: 2.9999999 becomes 3 with no fraction
    // left.
    if (std::fabs(fr) > 0.99) fr = std::modf(std::round(v * 1e6) / 1e6, ip);
    return fr;
  };
  double ip = 0;
  double fr = split(x, &ip);
  // 12.005 counts as whole. The test for 0 also keeps x = 0 out of the loop, which would run to
  // its limit.
  if ((ip != 0 && std::fabs(fr) < 0.01) || fr == 0) return 0;
  int n = 0;
  double step_int = 0;
  while (n < 15 && step_int == 0) {
    fr = split(fr * 10, &step_int);
    ++n;
  }
  double next = 0;
  // One more decimal is counted if the digit after the first nonzero one is not 0: 0.25 gives 2,
  // and so does 0.05.
  split(fr * 10, &next);
  if (next != 0) ++n;
  return n;
}

}  // namespace qv
