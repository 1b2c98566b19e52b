// The scaler driver as a shared library (libtrv.so): the exported C entries
// and what the library does when it is loaded and unloaded.
//
// Load: the library's build of the driver is installed and the driver's
// load steps run (globals reset, kernel handle taken, PCI scan), once, on
// first use of the library (common/qv_lib_entry.h says why not at load
// time). Unload, or process exit, runs the clean-up, which releases the
// in-use bits of the modules this process holds, whether or not TRV_close
// was called.
//
// When the load steps fail, every entry returns TRV_NOT_INIT (-30)
// (TRV_get_error_string still answers).
#include <utility>

#include "common/qv_lib_entry.h"
#include "scaler/driver/trv_fun.h"
#include "trv.h"

namespace {

// The scaler library as the entry guard sees it. Memory that cannot be had
// is TRV_MEM_ALLOC; any other failure inside is TRV_WINDRV_ERR with its text
// in the driver's error text.
struct Trv {
  static void Load() { qv::trv_library_load(); }
  // With loaded false the driver's load steps did not complete, so there is nothing to release and
  // the driver is left alone.
  static void Unload(bool loaded) {
    if (loaded) qv::trv_library_unload();
  }
  // Text and code are set separately in the driver; setting one here leaves the other as it was,
  // so a failure that should show both needs both calls.
  static void SetErrorText(const char* text) { qv::trv_set_err_string(text); }
  static void SetError(int16_t code) { qv::trv_err = code; }
  static int16_t LastError() { return qv::trv_err; }
  // Sets the text only. The matching code is kMemAlloc, which the guard has to set or return on
  // its own.
  static void OnMemAlloc() {
    qv::trv_set_err_string("memory allocation failed inside the scaler library");
  }
  // The codes the guard uses for its own failures. They share the int16_t return value with the
  // driver's results, so a caller tells them apart by number alone.
  static constexpr int16_t kNotInit = TRV_NOT_INIT;
  static constexpr int16_t kMemAlloc = TRV_MEM_ALLOC;
  static constexpr int16_t kInternal = TRV_WINDRV_ERR;
  static constexpr const char* kLoadFailed = "the scaler library could not start";
  static constexpr const char* kUnexpected = "unexpected failure inside the scaler library";
};

// Each guarded entry below goes through here. The callables capture their arguments by reference,
// so the call has to run before Entry returns and must not be kept for later. need_driver is true
// unless an entry can answer without a loaded driver.
template <class F>
int16_t Entry(F&& call, bool need_driver = true) {
  return qv::LibraryEntry<Trv>(std::forward<F>(call), need_driver);
}

}  // namespace

extern "C" {

// The qv:: prefix matters in each of these entries: without it the name would resolve to the
// exported function itself and the call would recurse without end.
int16_t TRV_close(void) {
  return Entry([&] { return qv::TRV_close(); });
}

// channel, from, to and fill_value go on unchanged; no range is checked at this level, so the
// driver's answer is what the caller gets.
int16_t TRV_fill_memory(int16_t mod_no, int16_t channel, uint16_t from, uint16_t to,
                        uint32_t fill_value) {
  return Entry([&] { return qv::TRV_fill_memory(mod_no, channel, from, to, fill_value); });
}

int16_t TRV_get_adjust_parameters(int16_t mod_no, _TRV_Adjust_Para* adjpara) {
  return Entry([&] { return qv::TRV_get_adjust_parameters(mod_no, adjpara); });
}

int16_t TRV_get_eeprom_data(int16_t mod_no, _TRV_EEP_Data* eep_data) {
  return Entry([&] { return qv::TRV_get_eeprom_data(mod_no, eep_data); });
}

// The false lets this entry run without a loaded driver, so that a caller can still turn the code
// of a failed start into text.
int16_t TRV_get_error_string(int16_t error_id, char* dest_string, int16_t max_length) {
  return Entry([&] { return qv::TRV_get_error_string(error_id, dest_string, max_length); }, false);
}

int16_t TRV_get_init_status(int16_t mod_no, int16_t* ini_status) {
  return Entry([&] { return qv::TRV_get_init_status(mod_no, ini_status); });
}

int16_t TRV_get_macro_time(int16_t mod_no, double* time) {
  return Entry([&] { return qv::TRV_get_macro_time(mod_no, time); });
}

// The mode comes back as the return value itself, so a caller must test for the error codes before
// using it as a mode.
int16_t TRV_get_mode(void) {
  return Entry([&] { return qv::TRV_get_mode(); });
}

int16_t TRV_get_module_info(int16_t mod_no, _TRVModInfo* mod_info) {
  return Entry([&] { return qv::TRV_get_module_info(mod_no, mod_info); });
}

// The value travels as a float whatever the parameter's own type. Whole numbers above 16777216
// (2^24) can be rounded on the way, which matters for large counts.
int16_t TRV_get_parameter(int16_t mod_no, int16_t par_id, float* value) {
  return Entry([&] { return qv::TRV_get_parameter(mod_no, par_id, value); });
}

int16_t TRV_get_parameters(int16_t mod_no, Trvdata* trvdata) {
  return Entry([&] { return qv::TRV_get_parameters(mod_no, trvdata); });
}

int16_t TRV_get_points_no(int16_t mod_no, uint32_t* points_no) {
  return Entry([&] { return qv::TRV_get_points_no(mod_no, points_no); });
}

int16_t TRV_get_sweep(int16_t mod_no, uint32_t* sweep) {
  return Entry([&] { return qv::TRV_get_sweep(mod_no, sweep); });
}

// The address is unsigned here but signed in TRV_set_sync_adr, so compare the two after converting
// to one type.
int16_t TRV_get_sync_adr(uint16_t* adr) {
  return Entry([&] { return qv::TRV_get_sync_adr(adr); });
}

// Unlike TRV_get_error_string this takes no length, so the caller has to supply a buffer with room
// for the whole text.
int16_t TRV_get_test_error_string(char* error_string) {
  return Entry([&] { return qv::TRV_get_test_error_string(error_string); });
}

int16_t TRV_get_version(int16_t mod_no, int16_t* version) {
  return Entry([&] { return qv::TRV_get_version(mod_no, version); });
}

int16_t TRV_init(const char* ini_file) {
  return Entry([&] { return qv::TRV_init(ini_file); });
}

// points_read, A_buf and B_buf have the same pointer type, and from and to the same integer type.
// A swapped pair compiles without a warning, so keep the order when changing this call.
int16_t TRV_read_data(int16_t mod_no, uint32_t* points_read, uint16_t from, uint16_t to,
                      uint32_t* A_buf, uint32_t* B_buf) {
  return Entry([&] { return qv::TRV_read_data(mod_no, points_read, from, to, A_buf, B_buf); });
}

// The two count lists come first and the two time lists after them, A before B in each pair.
// Swapping A and B still compiles.
int16_t TRV_read_events(int16_t mod_no, uint32_t* events_read, uint16_t from, uint16_t to,
                        uint32_t* A_data, uint32_t* B_data, float* A_time, float* B_time) {
  return Entry([&] {
    return qv::TRV_read_events(mod_no, events_read, from, to, A_data, B_data, A_time, B_time);
  });
}

int16_t TRV_read_status(int16_t mod_no, uint16_t* status) {
  return Entry([&] { return qv::TRV_read_status(mod_no, status); });
}

// The structure is const here, while TRV_get_adjust_parameters fills one in; the same split holds
// for TRV_set_parameters and TRV_get_parameters.
int16_t TRV_set_adjust_parameters(int16_t mod_no, const _TRV_Adjust_Para* adjpara) {
  return Entry([&] { return qv::TRV_set_adjust_parameters(mod_no, adjpara); });
}

int16_t TRV_set_mode(int16_t mode, int16_t force_use, const int16_t* in_use) {
  return Entry([&] { return qv::TRV_set_mode(mode, force_use, in_use); });
}

// The same float limit as in TRV_get_parameter applies: 16777217 arrives as 16777216.
int16_t TRV_set_parameter(int16_t mod_no, int16_t par_id, float value) {
  return Entry([&] { return qv::TRV_set_parameter(mod_no, par_id, value); });
}

int16_t TRV_set_parameters(int16_t mod_no, const Trvdata* trvdata) {
  return Entry([&] { return qv::TRV_set_parameters(mod_no, trvdata); });
}

int16_t TRV_set_sync_adr(int16_t adr) {
  return Entry([&] { return qv::TRV_set_sync_adr(adr); });
}

// Starting and stopping take no module number, so which modules take part depends on state held in
// the driver, not on an argument.
int16_t TRV_start_measure(void) {
  return Entry([&] { return qv::TRV_start_measure(); });
}

int16_t TRV_stop_measure(void) {
  return Entry([&] { return qv::TRV_stop_measure(); });
}

int16_t TRV_test_counter(int16_t mod_no, int16_t* A_active, int16_t* B_active) {
  return Entry([&] { return qv::TRV_test_counter(mod_no, A_active, B_active); });
}

int16_t TRV_test_id(int16_t mod_no) {
  return Entry([&] { return qv::TRV_test_id(mod_no); });
}

// The answer is the return value, which also carries the guard's error codes; a plain non-zero
// test would take a failed start for an active module.
int16_t TRV_test_if_active(int16_t mod_no) {
  return Entry([&] { return qv::TRV_test_if_active(mod_no); });
}

// The flag comes back through busy and the return value is the error code. For simulated modules
// the points are made inside this call, so a caller has to keep polling for the measurement to
// move on.
int16_t TRV_test_if_busy(int16_t* busy) {
  return Entry([&] { return qv::TRV_test_if_busy(busy); });
}

int16_t TRV_write_eeprom_data(int16_t mod_no, uint16_t write_enable, _TRV_EEP_Data* eep_data) {
  return Entry([&] { return qv::TRV_write_eeprom_data(mod_no, write_enable, eep_data); });
}

// Forwarding twins.

int16_t TRVstd_close(void) { return TRV_close(); }

// The twins call the exported TRV_ entry and not the qv:: function, so they pass the load guard
// exactly once and follow a change made to that entry.
int16_t TRVstd_fill_memory(int16_t mod_no, int16_t channel, uint16_t from, uint16_t to,
                           uint32_t fill_value) {
  return TRV_fill_memory(mod_no, channel, from, to, fill_value);
}

int16_t TRVstd_get_adjust_parameters(int16_t mod_no, _TRV_Adjust_Para* adjpara) {
  return TRV_get_adjust_parameters(mod_no, adjpara);
}

int16_t TRVstd_get_eeprom_data(int16_t mod_no, _TRV_EEP_Data* eep_data) {
  return TRV_get_eeprom_data(mod_no, eep_data);
}

// Inherits the exception of TRV_get_error_string and so answers without a loaded driver too.
int16_t TRVstd_get_error_string(int16_t error_id, char* dest_string, int16_t max_length) {
  return TRV_get_error_string(error_id, dest_string, max_length);
}

int16_t TRVstd_get_init_status(int16_t mod_no, int16_t* ini_status) {
  return TRV_get_init_status(mod_no, ini_status);
}

int16_t TRVstd_get_macro_time(int16_t mod_no, double* time) {
  return TRV_get_macro_time(mod_no, time);
}

int16_t TRVstd_get_mode(void) { return TRV_get_mode(); }

int16_t TRVstd_get_module_info(int16_t mod_no, _TRVModInfo* mod_info) {
  return TRV_get_module_info(mod_no, mod_info);
}

int16_t TRVstd_get_parameter(int16_t mod_no, int16_t par_id, float* value) {
  return TRV_get_parameter(mod_no, par_id, value);
}

int16_t TRVstd_get_parameters(int16_t mod_no, Trvdata* trvdata) {
  return TRV_get_parameters(mod_no, trvdata);
}

int16_t TRVstd_get_points_no(int16_t mod_no, uint32_t* points_no) {
  return TRV_get_points_no(mod_no, points_no);
}

int16_t TRVstd_get_sweep(int16_t mod_no, uint32_t* sweep) { return TRV_get_sweep(mod_no, sweep); }

int16_t TRVstd_get_sync_adr(uint16_t* adr) { return TRV_get_sync_adr(adr); }

int16_t TRVstd_get_test_error_string(char* error_string) {
  return TRV_get_test_error_string(error_string);
}

int16_t TRVstd_get_version(int16_t mod_no, int16_t* version) {
  return TRV_get_version(mod_no, version);
}

int16_t TRVstd_init(const char* ini_file) { return TRV_init(ini_file); }

int16_t TRVstd_read_data(int16_t mod_no, uint32_t* points_read, uint16_t from, uint16_t to,
                         uint32_t* A_buf, uint32_t* B_buf) {
  return TRV_read_data(mod_no, points_read, from, to, A_buf, B_buf);
}

// The eight arguments must stay in the order of TRV_read_events, as several share a type and a
// mix-up would not be caught by the compiler.
int16_t TRVstd_read_events(int16_t mod_no, uint32_t* events_read, uint16_t from, uint16_t to,
                           uint32_t* A_data, uint32_t* B_data, float* A_time, float* B_time) {
  return TRV_read_events(mod_no, events_read, from, to, A_data, B_data, A_time, B_time);
}

int16_t TRVstd_read_status(int16_t mod_no, uint16_t* status) {
  return TRV_read_status(mod_no, status);
}

int16_t TRVstd_set_adjust_parameters(int16_t mod_no, const _TRV_Adjust_Para* adjpara) {
  return TRV_set_adjust_parameters(mod_no, adjpara);
}

int16_t TRVstd_set_mode(int16_t mode, int16_t force_use, const int16_t* in_use) {
  return TRV_set_mode(mode, force_use, in_use);
}

int16_t TRVstd_set_parameter(int16_t mod_no, int16_t par_id, float value) {
  return TRV_set_parameter(mod_no, par_id, value);
}

int16_t TRVstd_set_parameters(int16_t mod_no, const Trvdata* trvdata) {
  return TRV_set_parameters(mod_no, trvdata);
}

int16_t TRVstd_set_sync_adr(int16_t adr) { return TRV_set_sync_adr(adr); }

int16_t TRVstd_start_measure(void) { return TRV_start_measure(); }

int16_t TRVstd_stop_measure(void) { return TRV_stop_measure(); }

int16_t TRVstd_test_counter(int16_t mod_no, int16_t* A_active, int16_t* B_active) {
  return TRV_test_counter(mod_no, A_active, B_active);
}

int16_t TRVstd_test_id(int16_t mod_no) { return TRV_test_id(mod_no); }

int16_t TRVstd_test_if_active(int16_t mod_no) { return TRV_test_if_active(mod_no); }

// Polling through this twin drives a simulated measurement just as TRV_test_if_busy does.
int16_t TRVstd_test_if_busy(int16_t* busy) { return TRV_test_if_busy(busy); }

int16_t TRVstd_write_eeprom_data(int16_t mod_no, uint16_t write_enable, _TRV_EEP_Data* eep_data) {
  return TRV_write_eeprom_data(mod_no, write_enable, eep_data);
}

}  // extern "C"
