// Number formats of the scaler program's controls: the format and decimals a
// value is shown with, the increment of a time control, the hold-off step of
// an entry, and a label drawn as plain text. No panel state: each takes the
// panel and control it works on.
#pragma once

namespace qv {

// Format and precision SetCtrlValPrec chooses for a value.
void value_format(double v, int* format, int* precision);
// Increment of a time control for a time.
double time_increment(double x);
// Hold-off step for an entry f (seconds x 10 / n) with the stored step s.
int holdoff_step(double f, int stored);

// Shows value in the control with the format and decimals value_format gives.
void SetCtrlValPrec(int panel, int control, float value);
// Sets the control's increment to time_increment(time).
void set_time_incr(int panel, int control, float time);
// A control that shows a colour patch (text and background in the colour)
// gets its label as a text of its own, so that the label keeps the panel's
// text colour.
void keep_label_plain(int panel, int control);

// Decimals to show x with.
int get_precision(double x);

}  // namespace qv
