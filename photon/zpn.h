// Public functions of the photon-counting driver built so far: single
// register access of an initialised module, the collection-timer count, the
// forced mode, events and the current address, with their 16-bit twins.
#pragma once

#include <cstdint>

#include "photon/zpn_types.h"

namespace qv {

int16_t ZPN_read_reg(int16_t mod_no, int16_t reg_no, uint16_t* value);
int16_t ZPN_write_reg(int16_t mod_no, int16_t reg_no, uint16_t value);
int16_t ZPN_read_yrd_reg(int16_t mod_no, int16_t half, int16_t extended, uint16_t reg_no,
                         uint32_t* value);
int16_t ZPN_write_yrd_reg(int16_t mod_no, int16_t half, int16_t extended, uint16_t reg_no,
                          uint32_t value);
int16_t ZPN_get_col_timer_count(int16_t mod_no, uint16_t* value);

void ZPN_force_mode(int16_t mode, int16_t type_and_variant, int16_t count, int16_t first_card,
                    int16_t raw_fifo);
int16_t ZPN_set_event(int16_t mod_no, int16_t event_type, int16_t par_count, void* par);
uint32_t read_current_address(int16_t mod_no);

// 16-bit twins: integer arguments narrowed to 16 bits.
int16_t ZPNstd_read_reg(int32_t mod_no, int32_t reg_no, uint16_t* value);
int16_t ZPNstd_write_reg(int32_t mod_no, int32_t reg_no, int32_t value);
int16_t ZPNstd_read_yrd_reg(int32_t mod_no, int32_t half, int32_t extended, int32_t reg_no,
                            uint32_t* value);
int16_t ZPNstd_write_yrd_reg(int32_t mod_no, int32_t half, int32_t extended, int32_t reg_no,
                             uint32_t value);
int16_t ZPNstd_get_col_timer_count(int32_t mod_no, uint16_t* value);
int16_t ZPNstd_set_event(int32_t mod_no, int32_t event_type, int32_t par_count, void* par);

}  // namespace qv
