// Helpers the parameter writer shares between its files.
#pragma once

#include <cstdint>

namespace qv {

int zpn_round(double v);
// Read-modify-write of a 16-bit register; the value written.
uint16_t zpn_rmw16(int m, uint32_t reg, uint16_t clear, uint16_t set);
// Gives module m's transfer buffer the size asked for; false (old buffer
// and size kept) when the memory cannot be had.
bool zpn_resize_transfer_buf(int m, uint32_t bytes);
// Loads the repeat timer as the timer ids do.
void zpn_load_repeat_timer(int m, bool ignore_seq);
int16_t zpn_write_single(int m, int id, float value);
int16_t zpn_write_single_b(int m, int id, float value);
int16_t zpn_write_single_collect(int m, float value);
int16_t zpn_write_yrd(int m, int id, float value);

}  // namespace qv
