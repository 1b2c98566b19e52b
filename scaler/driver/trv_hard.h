// Register protocol of the scaler modules: register access, the collection
// timer and macro-time arithmetic, serial DACs, counters, kernel string
// transfers and the DAC and counter/trigger self-tests.
#pragma once

#include <cstdint>

#include "scaler/driver/trv_data.h"

namespace qv {

// ---- Register access (io_base of the module + offset) -------------------------
uint16_t trv_rd(int mod_no, uint32_t offset);
void trv_wr(int mod_no, uint32_t offset, uint16_t value);
// Read-modify-write: only the bits of mask change, to the bits of value.
void trv_rmw(int mod_no, uint32_t offset, uint16_t mask, uint16_t value);
// Clears the in-use bit of a module's control register.
void trv_release_in_use(int mod_no);

// ---- Kernel string transfers of 16-bit words at the data register ---------------
// One transfer request of bytes bytes to or from buffer; false when the
// kernel handle is missing or the kit refused the request.
bool trv_string_read(int mod_no, void* buffer, uint32_t bytes);
bool trv_string_write(int mod_no, const void* buffer, uint32_t bytes);

// ---- Collection timer and macro time ----------------------------------------------
// Timer code for a collection time; returns the time the code really gives.
float calc_time(float time, uint16_t* soft_count, uint16_t* count, uint16_t fpga_version);
// -1 overrun, 0 a whole collection interval completed, 1 otherwise.
int16_t test_col_timer(int mod_no);
// Macro time as a whole number of collection periods (init != 0: the records
// read from the settings file). Returns the rounded macro time.
float calc_macro_time(int mod_no, int init, float mtime, float ctime);
// 0, or -1 on a macro-time counter overflow.
int16_t get_macro_time(int mod_no, double* mtime);

// ---- Ports, DACs, counters -------------------------------------------------------------
void init_ports(int mod_no);
void set_serial_dac(int mod_no, uint16_t dac_adr, uint8_t value);
void send_bit(int mod_no, int val);
void reset_counters(int mod_no);
void read_counter(int mod_no, int count, int read_on_flow, uint32_t* count_val);
// Choice of the on-the-fly counter value from three readings.
uint32_t trv_pick_counter(uint32_t r1, uint32_t r2, uint32_t r3);

// ---- Self-tests -------------------------------------------------------------------------
int16_t TRV_test_dac(int16_t mod_no);
int16_t TRV_test_counter(int16_t mod_no, int16_t* A_active, int16_t* B_active);
int16_t TRV_get_test_error_string(char* error_string);

// ---- Bridge address spaces ---------------------------------------------------------
// Base of the n-th I/O space (0 = first) of an open bridge; false when absent.
bool trv_bridge_io_space(TrvBridge dev, int nth, uint64_t* base);
// First memory space after the bridge's own registers: bus address, mapping
// and size in bytes; false when absent.
bool trv_bridge_mem_space(TrvBridge dev, uint64_t* base, uint8_t** mapping, uint64_t* size);

}  // namespace qv
