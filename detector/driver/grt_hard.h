// Parameters and hardware control of the detector-control PCI card: the
// parameter worker that turns values into register writes, outputs on and
// off, the overload reset and the overload and current-limit states, and the
// in-use mark in the bridge control register.
#pragma once

#include <cstdint>

#include "detector/driver/grt_data.h"

namespace qv {

int16_t GRT_set_parameter(int16_t mod_no, int16_t par_id, int16_t send_to_hard, float value);
int16_t GRT_set_parameters(int16_t mod_no, int16_t send_to_hard, const Grtdata* grtdata);
int16_t GRT_get_parameters(int16_t mod_no, Grtdata* grtdata);
int16_t GRT_get_parameter(int16_t mod_no, int16_t par_id, float* value);
int16_t GRT_enable_outputs(int16_t mod_no, int16_t enable);
int16_t GRT_clear_overload(int16_t mod_no);
int16_t GRT_get_overload_state(int16_t mod_no, int16_t* state);
int16_t GRT_get_curr_lmt_state(int16_t mod_no, int16_t* state);

// Module checks of the entry functions: -6 for a number outside 0..7, -8 for
// an inactive module (need_active), both kept in grt_err; else 0.
int16_t grt_check_module(int mod_no, bool need_active);
// Makes mod_no the module of the worker (grt_data, grt_priv_data) and lends
// the shared kernel handle the module's when there is none.
void grt_select_module(int mod_no);

// The worker: clamps the value into the module's current record and, in
// hardware mode, writes the card (switches and gains only with
// send_to_hard; the cooler parameters always). 0 or -14.
int16_t write_detector_parameter(int mod_no, int16_t par_id, int16_t send_to_hard, float value);
// A parameter of a record as a float; false for an id outside 2..16.
bool grt_record_value(const Grtdata& rec, int par_id, float* value);

// Every output off, the cooler too with with_cooling.
void disable_outputs(int mod_no, int16_t with_cooling);
// The in-use mark (bit 7 of the bridge control register).
int test_bridge_ctrl_bit(int mod_no);
void set_bridge_ctrl_bit(int mod_no, int set);

// DAC codes of the three kinds of output (0..4095).
int grt_gain_code(float percent);
int grt_cool_volt_code(float volts);
int grt_cool_curr_code(float amperes);

}  // namespace qv
