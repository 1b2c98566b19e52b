// Trace processing: operations on measured curves over the point range
// between the two X cursors of the 2D trace window (clear outside, straight
// line, add a constant, shift, smoothing, copy, and adding, subtracting,
// multiplying or dividing by an operand curve), from a source curve into a
// target curve or in place on every curve a display trace shows. A changed
// block counts as processed (origin code 4), not as unsaved results.
#pragma once

#include <cstdint>
#include <vector>

namespace qv {

// The panel's selections, kept from one opening to the next.
struct TrvProc {
  int panel = 0;
  int smod = 0, scurve = 1, sch = 0;  // source
  int omod = 0, ocurve = 1, och = 0;  // operand
  int tmod = 0, tcurve = 1, tch = 0;  // target
  int ltrace1 = 0, ltrace2 = 0, ltrace3 = 0;
  int oper = 0;
  int all_traces = 0;
  int32_t constant = 0;
  int shift = 1;
  float shiftx = 0.0f;
  float factor = 1.0f;
  int passes = 1;
  int fpoint = 0, lpoint = 1;
  double deltax = 0.0;
  int focused = 0;
};

extern TrvProc g_proc;

// What an operation takes besides the curves.
struct TrvOperArgs {
  int32_t constant = 0;
  int shift = 0;
  int passes = 1;
  float factor = 1.0f;
};

// One operation on one curve of n values over the points a..b (0 <= a < b < n).
// S source, O operand (ops 6..9), T target (may be S or O), W a work buffer
// of n doubles (ops 6..9; without it they change nothing).
void oper2d_n(int op, int a, int b, int n, const TrvOperArgs& args, const uint32_t* S,
              const uint32_t* O, uint32_t* T, double* W);
// The same with the panel's values and the memory's curve length.
void oper2d(int op, int a, int b, const uint32_t* S, const uint32_t* O, uint32_t* T, double* W);
// One (1, 2, 1)/4 pass over n values; the end values stay.
void smooth_data(int n, uint32_t* V);
double round_up(double x);
double round_down(double x);
// Marks a changed block used, saved-or-processed, and fills its description.
void fill_block_info(int module, int channel, int block);
// Runs the panel's operation: 1 done, 0 without a work buffer.
int exec_2doper(int op, int all);

int init_2dproc_panel();
void switch_all_tr(int on);
void check_oper(int op);
int set_m_c_ch(int module, int curve, int channel, int mc, int cc, int chc, int tc, int* trace);
int get_next_trace(int value, int previous, int ring);
void set_trace_val(int trace, int* tno, int* module, int* curve, int* channel, int mc, int cc,
                   int chc);
void SetCtrlValLong(int panel, int control, double value);
bool proc_panel_visible();
void hide_proc_panel();

void InitProc2DCallback(int bar, int item, void* data, int panel);
int Proc2DCallback(int panel, int event, void* data, int d1, int d2);
int Proc2DControlCallback(int panel, int control, int event, void* data, int d1, int d2);

void trv_register_proc_callbacks(std::vector<const char*>* names);
void trv_reset_proc_state();

}  // namespace qv
