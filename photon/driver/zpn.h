// Public functions of the photon-counting driver built so far: single
// register access of an initialised module, the collection-timer count, the
// forced mode, events and the current address, with their 16-bit twins.
#pragma once

#include <cstdint>
#include <cstdio>

#include "photon/core/zpn_types.h"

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

// ---- Initialisation, parameters, memory and rates -----------------------------
struct _CountingMemInfo {
  int32_t max_block_no;
  int32_t blocks_per_frame;
  int32_t frames_per_page;
  int32_t maxpage;
  int32_t block_length;
};
struct _CountingRates {
  float sync_rate;
  float cfd_rate;
  float tac_rate;
  float adc_rate;
};
inline constexpr int kYrdRateCount = 19;

int16_t ZPN_init(const char* ini_file);
// The default record, then every key of the module section found in the
// file (section_pos < 0: defaults only).
int16_t read_module_ini_parameters(std::FILE* file, const struct _ParSet* key_set, long section_pos,
                                   CountingData* record);
int16_t init_counting_module(int16_t mod_no, int16_t force_use);
int16_t ZPN_get_init_status(int16_t mod_no);
int16_t ZPN_get_module_info(int16_t mod_no, _CountingModInfo* info);
int16_t ZPN_get_parameters(int16_t mod_no, CountingData* data);
int16_t ZPN_set_parameters(int16_t mod_no, const CountingData* data);
int16_t ZPN_get_parameter(int16_t mod_no, int16_t par_id, float* value);
int16_t ZPN_set_parameter(int16_t mod_no, int16_t par_id, float value);
// The writer of one parameter (the module is active; no checks).
int16_t apply_parameter_id(int16_t mod_no, int16_t par_id, float value);
int16_t ZPN_configure_memory(int16_t mod_no, int16_t adc_resolution, int16_t no_of_routing_bits,
                             _CountingMemInfo* mem_info);
int16_t ZPN_set_page(int16_t mod_no, int32_t page);
void write_page_address(int m, int is_word_address, uint32_t value);
void set_mem_bank_bit(int m, int bank);
int16_t ZPN_clear_rates(int16_t mod_no);
int16_t ZPN_read_rates(int16_t mod_no, _CountingRates* rates);
int16_t YRD_read_rates(int16_t mod_no, float* rates);
float decode_rate_code(uint16_t code);

int16_t ZPNstd_init(const char* ini_file);
int16_t ZPNstd_get_init_status(int32_t mod_no);
int16_t ZPNstd_get_module_info(int32_t mod_no, _CountingModInfo* info);
int16_t ZPNstd_get_parameters(int32_t mod_no, CountingData* data);
int16_t ZPNstd_set_parameters(int32_t mod_no, const CountingData* data);
int16_t ZPNstd_get_parameter(int32_t mod_no, int32_t par_id, float* value);
int16_t ZPNstd_set_parameter(int32_t mod_no, int32_t par_id, float value);
int16_t ZPNstd_configure_memory(int32_t mod_no, int32_t adc_resolution, int32_t no_of_routing_bits,
                                _CountingMemInfo* mem_info);
int16_t ZPNstd_set_page(int32_t mod_no, int32_t page);
int16_t ZPNstd_clear_rates(int32_t mod_no);
int16_t ZPNstd_read_rates(int32_t mod_no, _CountingRates* rates);
int16_t YRDstd_read_rates(int32_t mod_no, float* rates);

// ---- FIFO reading ----------------------------------------------------------------
// Up to *count 16-bit words of whole photon records from the module's FIFO
// (32..63: the second half of a two-TDC module); *count becomes the words
// stored (0 after every error).
int16_t ZPN_read_fifo(int16_t mod_no, uint32_t* count, uint16_t* buffer);
int16_t ZPNstd_read_fifo(int32_t mod_no, uint32_t* count, uint16_t* buffer);

// ---- Block, frame and page transfers ------------------------------------------------
// Words from..to (to -1: the last) land at the same indexes of data (32-bit
// words for two-TDC modules in ZPN_read_block).
int16_t ZPN_read_block(int16_t mod_no, int32_t block, int32_t frame, int32_t page, int16_t from,
                       int16_t to, void* data);
// Points of factor words each (the largest power of two not above the
// reduction factor), their mean.
int16_t ZPN_read_data_block(int16_t mod_no, int32_t block, int32_t page, int16_t reduction_factor,
                            int16_t from, int16_t to, uint16_t* data);
// frame -1: all frames of the page.
int16_t ZPN_read_data_frame(int16_t mod_no, int32_t frame, int32_t page, uint16_t* data);
int16_t ZPN_read_data_page(int16_t mod_no, int32_t first_page, int32_t last_page, uint16_t* data);
// -38 when the file write fails.
int16_t ZPN_read_data_page_to_file(int16_t mod_no, int32_t first_page, int32_t last_page,
                                   struct _file_class* file);
int16_t ZPN_write_data_block(int16_t mod_no, int32_t block, int32_t page, int16_t from, int16_t to,
                             const uint16_t* data);
int16_t ZPNstd_read_block(int32_t mod_no, int32_t block, int32_t frame, int32_t page, int32_t from,
                          int32_t to, void* data);
int16_t ZPNstd_read_data_block(int32_t mod_no, int32_t block, int32_t page,
                               int32_t reduction_factor, int32_t from, int32_t to, uint16_t* data);
int16_t ZPNstd_read_data_frame(int32_t mod_no, int32_t frame, int32_t page, uint16_t* data);
int16_t ZPNstd_read_data_page(int32_t mod_no, int32_t first_page, int32_t last_page,
                              uint16_t* data);
int16_t ZPNstd_read_data_page_to_file(int32_t mod_no, int32_t first_page, int32_t last_page,
                                      struct _file_class* file);
int16_t ZPNstd_write_data_block(int32_t mod_no, int32_t block, int32_t page, int32_t from,
                                int32_t to, const uint16_t* data);

// ---- Time gates of the gated family ------------------------------------------------
// gates: per frame no_of_gates pairs {first, last ADC channel}; with
// same_gates only the first frame's pairs are read.
int16_t ZPN_prepare_time_gates(int16_t mod_no, int16_t no_of_gates, int16_t no_of_frames,
                               const int32_t* gates, int16_t same_gates);
int16_t ZPN_clear_mom_memory(int16_t mod_no);
// 13 words per frame with the gate counts, 5 without.
int16_t ZPN_read_mom_data(int16_t mod_no, int16_t with_gate_counts, int16_t first_frame,
                          int16_t last_frame, uint32_t* buffer);
// Bridge register 0x0C bit 4: the card's gate memory in the window.
void set_gate_memory_access(int16_t mod_no, int16_t on);
int16_t ZPNstd_prepare_time_gates(int32_t mod_no, int32_t no_of_gates, int32_t no_of_frames,
                                  const int32_t* gates, int32_t same_gates);
int16_t ZPNstd_clear_mom_memory(int32_t mod_no);
int16_t ZPNstd_read_mom_data(int32_t mod_no, int32_t with_gate_counts, int32_t first_frame,
                             int32_t last_frame, uint32_t* buffer);

// ---- Memory fill, state, timers, measurement control, sequencer ---------------
int16_t ZPN_fill_memory(int16_t mod_no, int32_t block, int32_t page, int16_t fill_value);
int16_t YRD_fill_memory(int16_t mod_no, int16_t page, int16_t half, uint32_t fill_value);
void read_mem_address(int m, uint32_t* address);
void write_block_offset(int m, uint32_t value);
int16_t fill_memory_by_transfer(int m, int32_t block, int32_t page, int16_t fill_value);

int16_t ZPN_test_state(int16_t mod_no, uint16_t* state);
int16_t ZPN_get_sync_state(int16_t mod_no, int16_t* sync_state);
int16_t ZPN_get_fifo_usage(int16_t mod_no, float* usage);
int16_t ZPN_get_scan_clk_state(int16_t mod_no, int16_t* scan_state);
int16_t ZPN_get_time_from_start(int16_t mod_no, float* time);
int16_t ZPN_get_break_time(int16_t mod_no, float* time);
int16_t ZPN_get_actual_coltime(int16_t mod_no, float* time);
int16_t ZPN_pause_measurement(int16_t mod_no);
void empty_fifo_when_armed(int16_t mod_no);
void capture_repeat_timer_state(int m);
void capture_collection_timer_state(int m);

int16_t ZPN_start_measurement(int16_t mod_no);
int16_t ZPN_restart_measurement(int16_t mod_no);
int16_t ZPN_stop_measurement(int16_t mod_no);

int16_t ZPN_enable_sequencer(int16_t mod_no, int16_t enable);
int16_t ZPN_get_sequencer_state(int16_t mod_no, uint16_t* state);
int16_t ZPN_read_gap_time(int16_t mod_no, float* time);
float read_hw_gap_time(int m);

int16_t ZPNstd_fill_memory(int32_t mod_no, int32_t block, int32_t page, int32_t fill_value);
int16_t YRDstd_fill_memory(int32_t mod_no, int32_t page, int32_t half, uint32_t fill_value);
int16_t ZPNstd_test_state(int32_t mod_no, uint16_t* state);
int16_t ZPNstd_get_sync_state(int32_t mod_no, int16_t* sync_state);
int16_t ZPNstd_get_fifo_usage(int32_t mod_no, float* usage);
int16_t ZPNstd_get_scan_clk_state(int32_t mod_no, int16_t* scan_state);
int16_t ZPNstd_get_time_from_start(int32_t mod_no, float* time);
int16_t ZPNstd_get_break_time(int32_t mod_no, float* time);
int16_t ZPNstd_get_actual_coltime(int32_t mod_no, float* time);
int16_t ZPNstd_pause_measurement(int32_t mod_no);
int16_t ZPNstd_start_measurement(int32_t mod_no);
int16_t ZPNstd_restart_measurement(int32_t mod_no);
int16_t ZPNstd_stop_measurement(int32_t mod_no);
int16_t ZPNstd_enable_sequencer(int32_t mod_no, int32_t enable);
int16_t ZPNstd_get_sequencer_state(int32_t mod_no, uint16_t* state);
int16_t ZPNstd_read_gap_time(int32_t mod_no, float* time);

// ---- Module identity, modes and close --------------------------------------------
int16_t ZPN_test_id(int16_t mod_no);
int16_t ZPN_get_version(int16_t mod_no, uint16_t* version);
int16_t ZPN_get_hard_version(int16_t mod_no, int16_t* hver, int16_t* add_on);
int16_t ZPN_clear_status_flags(int16_t mod_no, uint16_t flags);
int16_t ZPN_close();
void zpn_cleanup();
// in_use: 32 entries (nonzero: the caller wants that module), or null.
int16_t ZPN_set_mode(int16_t mode, int16_t force_use, const int32_t* in_use);
int16_t ZPN_get_mode();

int16_t ZPNstd_test_id(int32_t mod_no);
int16_t ZPNstd_get_version(int32_t mod_no, uint16_t* version);
int16_t ZPNstd_get_hard_version(int32_t mod_no, int16_t* hver, int16_t* add_on);
int16_t ZPNstd_clear_status_flags(int32_t mod_no, uint32_t flags);
int16_t ZPNstd_close();
int16_t ZPNstd_set_mode(int32_t mode, int32_t force_use, const int32_t* in_use);
int16_t ZPNstd_get_mode();

// ---- Error texts ----------------------------------------------------------------
// max_length is the size of dest_string; 0 or less (or a null dest_string)
// copies nothing. 0; 29 for codes 56 to 100 (and those without a text);
// the FPGA configuration's result above 100.
int16_t ZPN_get_error_string(int16_t error_id, char* dest_string, int16_t max_length);
int16_t ZPNstd_get_error_string(int32_t error_id, char* dest_string, int32_t max_length);

// ---- EEPROM data and adjust values ----------------------------------------------
#pragma pack(push, 1)
struct _CountingAdjustPara {
  int16_t dac_1;
  int16_t dac_2;
  int16_t dac_3;
  int16_t dac_4;
  float gain_factor[4];
  float range_factor[5];
  int16_t clock_option;
};
struct _CountingEEPData {
  char module_type[16];
  char serial_no[16];
  char date[16];
  _CountingAdjustPara adjust;
};
#pragma pack(pop)
static_assert(sizeof(_CountingAdjustPara) == 46);
static_assert(sizeof(_CountingEEPData) == 94);

int16_t ZPN_get_eeprom_data(int16_t mod_no, _CountingEEPData* eep_data);
// Each text destination receives at most 16 bytes: up to 15 characters and
// a terminator; adjust receives 46 bytes. Null destinations are skipped.
int16_t ZPN_LV_get_eeprom_data(int16_t mod_no, char* module_type, char* serial_no, char* date,
                               _CountingAdjustPara* adjust);
int16_t ZPN_get_adjust_parameters(int16_t mod_no, _CountingAdjustPara* adjpara);
int16_t ZPN_set_adjust_parameters(int16_t mod_no, _CountingAdjustPara* adjpara);
int16_t ZPN_write_eeprom_data(int16_t mod_no, uint16_t write_enable, _CountingEEPData* eep_data);

int16_t ZPNstd_get_eeprom_data(int32_t mod_no, _CountingEEPData* eep_data);
int16_t ZPNstd_get_adjust_parameters(int32_t mod_no, _CountingAdjustPara* adjpara);
int16_t ZPNstd_set_adjust_parameters(int32_t mod_no, _CountingAdjustPara* adjpara);
int16_t ZPNstd_write_eeprom_data(int32_t mod_no, uint32_t write_enable, _CountingEEPData* eep_data);

// The 4-character decimal text of an adjust factor, as the EEPROM keeps it
// (locale-free; integer digits beyond four are lost: 12345 is "1234").
void zpn_eep_factor_text(float value, char out[4]);

// ---- Settings-file records ------------------------------------------------------
int16_t ZPN_read_parameters_from_inifile(CountingData* data, const char* inifile);
int16_t ZPN_save_parameters_to_inifile(const CountingData* data, const char* dest_inifile,
                                       const char* source_inifile, int16_t with_comments);
int16_t ZPNstd_read_parameters_from_inifile(CountingData* data, const char* inifile);
int16_t ZPNstd_save_parameters_to_inifile(const CountingData* data, const char* dest_inifile,
                                          const char* source_inifile, int32_t with_comments);

// ---- Measurement data file ------------------------------------------------------
// mod_no 0..31, or -1 for all active modules.
int16_t ZPN_save_data_to_sdtfile(int16_t mod_no, const uint16_t* data_buf, uint32_t bytes_no,
                                 const char* sdt_file);
int16_t ZPNstd_save_data_to_sdtfile(int32_t mod_no, const uint16_t* data_buf, uint32_t bytes_no,
                                    const char* sdt_file);

}  // namespace qv
