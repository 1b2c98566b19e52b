// The detector-control drivers as a shared library (libgrt.so): the exported
// C entries of the PCI card driver (GRT_) and of the USB module driver
// (GRTUSB_), and what the library does when it is loaded and unloaded.
//
// Load: the library builds of both drivers are installed and the PCI
// driver's load steps run (init state and preset mode cleared, globals reset
// with the kernel handle taken, PCI scan; GRT_init works from this scan),
// and the USB accessory layer resets its tables at its first device search.
// The steps run once, at the first call of any entry (common/qv_lib_entry.h
// says why not at load time). At unload or process exit the library releases
// every module still in use (outputs and coolers off, in-use marks cleared,
// USB modules disconnected), then closes the FTDI handles, the laser units'
// serial ports and the USB contexts explicitly, whether or not the caller
// closed the drivers.
//
// When a load step fails, every entry returns GRT_NOT_INIT (-7);
// GRT_get_error_string still answers.
#include <cstring>
#include <utility>

#include "common/qv_lib_entry.h"
#include "detector/driver/ftdi_func.h"
#include "detector/driver/grt_err.h"
#include "detector/driver/grt_fun.h"
#include "detector/driver/grtusb_fun.h"
#include "grt.h"
#include "platform/ftdi/ftdi_backend.h"

namespace {

// Identification of the build (what a version resource says elsewhere).
[[gnu::used]] const char kLibraryIdent[] = "@(#) libgrt.so detector-control driver library 2.5.0.0";

void SetErrorText(const char* text) {
  if (!text) text = "";
  std::size_t n = std::strlen(text);
  if (n > qv::kGrtErrStringSize - 1) n = qv::kGrtErrStringSize - 1;
  std::memcpy(qv::grt_err_string, text, n);
  qv::grt_err_string[n] = '\0';
}

// Closes what the FTDI layer still holds: the device handles (and with them
// their USB contexts) and the laser units' serial ports.
void CloseUsbLayer() {
  qv::ResetFtdiLayer();
  qv::ftdi::InstallBackend(nullptr);
}

// The detector-control library as the entry guard sees it. Memory that
// cannot be had is GRT_MEM_ALLOC; any other failure inside is GRT_WINDRV_ERR
// with its text in the driver's error text.
struct Grt {
  static void Load() {
    qv::grt_library_load();
    qv::grtusb_library_load();
  }
  // Nothing may escape a destructor that runs at unload. Also after a
  // failed load: what the load steps opened before they failed (a bridge,
  // the kernel handle) is given back.
  static void Unload(bool) {
    try {
      qv::grtusb_library_unload();
    } catch (...) {
    }
    try {
      CloseUsbLayer();
    } catch (...) {
    }
    try {
      qv::grt_library_unload();
    } catch (...) {
    }
  }
  static void SetErrorText(const char* text) { ::SetErrorText(text); }
  static void SetError(int16_t code) { qv::grt_err = code; }
  static int16_t LastError() { return qv::grt_err; }
  static void OnMemAlloc() {}
  static constexpr int16_t kNotInit = GRT_NOT_INIT;
  static constexpr int16_t kMemAlloc = GRT_MEM_ALLOC;
  static constexpr int16_t kInternal = GRT_WINDRV_ERR;
  static constexpr const char* kLoadFailed = "the detector-control library could not start";
  static constexpr const char* kUnexpected =
      "unexpected failure inside the detector-control library";
};

template <class F>
int16_t Entry(F&& call, bool need_driver = true) {
  return qv::LibraryEntry<Grt>(std::forward<F>(call), need_driver);
}

}  // namespace

extern "C" {

int16_t GRT_init(const char* ini_file) {
  return Entry([&] { return qv::GRT_init(ini_file); });
}

int16_t GRT_close(void) {
  return Entry([&] { return qv::GRT_close(); });
}

int16_t GRT_get_mode(void) {
  return Entry([&] { return qv::GRT_get_mode(); });
}

int16_t GRT_set_mode(int16_t mode, int16_t force_use, const int16_t* in_use) {
  return Entry([&] { return qv::GRT_set_mode(mode, force_use, in_use); });
}

int16_t GRT_test_if_active(int16_t mod_no) {
  return Entry([&] { return qv::GRT_test_if_active(mod_no); });
}

int16_t GRT_get_init_status(int16_t mod_no, int16_t* ini_status) {
  return Entry([&] { return qv::GRT_get_init_status(mod_no, ini_status); });
}

int16_t GRT_get_module_info(int16_t mod_no, _GRTModInfo* mod_info) {
  return Entry([&] { return qv::GRT_get_module_info(mod_no, mod_info); });
}

int16_t GRT_get_error_string(int16_t error_id, char* dest_string, int16_t max_length) {
  return Entry([&] { return qv::GRT_get_error_string(error_id, dest_string, max_length); }, false);
}

int16_t GRT_set_parameters(int16_t mod_no, int16_t send_to_hard, const Grtdata* grtdata) {
  return Entry([&] { return qv::GRT_set_parameters(mod_no, send_to_hard, grtdata); });
}

int16_t GRT_get_parameters(int16_t mod_no, Grtdata* grtdata) {
  return Entry([&] { return qv::GRT_get_parameters(mod_no, grtdata); });
}

int16_t GRT_set_parameter(int16_t mod_no, int16_t par_id, int16_t send_to_hard, float value) {
  return Entry([&] { return qv::GRT_set_parameter(mod_no, par_id, send_to_hard, value); });
}

int16_t GRT_get_parameter(int16_t mod_no, int16_t par_id, float* value) {
  return Entry([&] { return qv::GRT_get_parameter(mod_no, par_id, value); });
}

int16_t GRT_enable_outputs(int16_t mod_no, int16_t enable) {
  return Entry([&] { return qv::GRT_enable_outputs(mod_no, enable); });
}

int16_t GRT_clear_overload(int16_t mod_no) {
  return Entry([&] { return qv::GRT_clear_overload(mod_no); });
}

int16_t GRT_get_overload_state(int16_t mod_no, int16_t* state) {
  return Entry([&] { return qv::GRT_get_overload_state(mod_no, state); });
}

int16_t GRT_get_curr_lmt_state(int16_t mod_no, int16_t* state) {
  return Entry([&] { return qv::GRT_get_curr_lmt_state(mod_no, state); });
}

int16_t GRT_get_eeprom_data(int16_t mod_no, _GRT_EEP_Data* eep_data) {
  return Entry([&] { return qv::GRT_get_eeprom_data(mod_no, eep_data); });
}

int16_t GRT_write_eeprom_data(int16_t mod_no, uint16_t write_enable, _GRT_EEP_Data* eep_data) {
  return Entry([&] { return qv::GRT_write_eeprom_data(mod_no, write_enable, eep_data); });
}

int16_t GRT_get_gain_HV_limit(int16_t mod_no, int16_t lim_id, int16_t* value) {
  return Entry([&] { return qv::GRT_get_gain_HV_limit(mod_no, lim_id, value); });
}

int16_t GRT_set_gain_HV_limit(int16_t mod_no, int16_t lim_id, int16_t* value) {
  return Entry([&] { return qv::GRT_set_gain_HV_limit(mod_no, lim_id, value); });
}

int16_t GRTUSB_init(const char* ini_file) {
  return Entry([&] { return qv::GRTUSB_init(ini_file); });
}

int16_t GRTUSB_close(void) {
  return Entry([&] { return qv::GRTUSB_close(); });
}

int16_t GRTUSB_get_mode(void) {
  return Entry([&] { return qv::GRTUSB_get_mode(); });
}

int16_t GRTUSB_set_mode(int16_t mode, const int16_t* in_use) {
  return Entry([&] { return qv::GRTUSB_set_mode(mode, in_use); });
}

int16_t GRTUSB_reconnect(int16_t mod_no) {
  return Entry([&] { return qv::GRTUSB_reconnect(mod_no); });
}

int16_t GRTUSB_test_if_active(int16_t mod_no) {
  return Entry([&] { return qv::GRTUSB_test_if_active(mod_no); });
}

int16_t GRTUSB_get_init_status(int16_t mod_no, int16_t* ini_status) {
  return Entry([&] { return qv::GRTUSB_get_init_status(mod_no, ini_status); });
}

int16_t GRTUSB_get_module_info(int16_t mod_no, GRTUSBModInfo* mod_info) {
  return Entry([&] { return qv::GRTUSB_get_module_info(mod_no, mod_info); });
}

int16_t GRTUSB_set_parameters(int16_t mod_no, int16_t send_to_hard, const GRTUSBdata* grtdata) {
  return Entry([&] { return qv::GRTUSB_set_parameters(mod_no, send_to_hard, grtdata); });
}

int16_t GRTUSB_get_parameters(int16_t mod_no, GRTUSBdata* grtdata) {
  return Entry([&] { return qv::GRTUSB_get_parameters(mod_no, grtdata); });
}

int16_t GRTUSB_set_parameter(int16_t mod_no, int16_t par_id, int16_t send_to_hard, float value) {
  return Entry([&] { return qv::GRTUSB_set_parameter(mod_no, par_id, send_to_hard, value); });
}

int16_t GRTUSB_get_parameter(int16_t mod_no, int16_t par_id, float* value) {
  return Entry([&] { return qv::GRTUSB_get_parameter(mod_no, par_id, value); });
}

int16_t GRTUSB_enable_outputs(int16_t mod_no, int16_t con_no, int16_t enable) {
  return Entry([&] { return qv::GRTUSB_enable_outputs(mod_no, con_no, enable); });
}

int16_t GRTUSB_clear_overload(int16_t mod_no, int16_t ov_no) {
  return Entry([&] { return qv::GRTUSB_clear_overload(mod_no, ov_no); });
}

int16_t GRTUSB_get_overload_state(int16_t mod_no, int16_t* state) {
  return Entry([&] { return qv::GRTUSB_get_overload_state(mod_no, state); });
}

int16_t GRTUSB_get_curr_lmt_state(int16_t mod_no, int16_t* state) {
  return Entry([&] { return qv::GRTUSB_get_curr_lmt_state(mod_no, state); });
}

int16_t GRTUSB_get_eeprom_data(int16_t mod_no, GRTUSB_EEP_Data* eep_data) {
  return Entry([&] { return qv::GRTUSB_get_eeprom_data(mod_no, eep_data); });
}

int16_t GRTUSB_write_eeprom_data(int16_t mod_no, uint16_t write_enable, GRTUSB_EEP_Data* eep_data) {
  return Entry([&] { return qv::GRTUSB_write_eeprom_data(mod_no, write_enable, eep_data); });
}

int16_t GRTUSB_get_gain_HV_limit(int16_t mod_no, int16_t lim_id, int16_t* value) {
  return Entry([&] { return qv::GRTUSB_get_gain_HV_limit(mod_no, lim_id, value); });
}

int16_t GRTUSB_set_gain_HV_limit(int16_t mod_no, int16_t lim_id, int16_t* value) {
  return Entry([&] { return qv::GRTUSB_set_gain_HV_limit(mod_no, lim_id, value); });
}

// Forwarding twins.

int32_t GRTstd_init(const char* ini_file) { return GRT_init(ini_file); }

int32_t GRTstd_close(void) { return GRT_close(); }

int32_t GRTstd_get_mode(void) { return GRT_get_mode(); }

int32_t GRTstd_set_mode(int16_t mode, int16_t force_use, const int16_t* in_use) {
  return GRT_set_mode(mode, force_use, in_use);
}

int32_t GRTstd_test_if_active(int16_t mod_no) { return GRT_test_if_active(mod_no); }

int32_t GRTstd_get_init_status(int16_t mod_no, int16_t* ini_status) {
  return GRT_get_init_status(mod_no, ini_status);
}

int32_t GRTstd_get_module_info(int16_t mod_no, _GRTModInfo* mod_info) {
  return GRT_get_module_info(mod_no, mod_info);
}

int32_t GRTstd_get_error_string(int16_t error_id, char* dest_string, int16_t max_length) {
  return GRT_get_error_string(error_id, dest_string, max_length);
}

int32_t GRTstd_set_parameters(int16_t mod_no, int16_t send_to_hard, const Grtdata* grtdata) {
  return GRT_set_parameters(mod_no, send_to_hard, grtdata);
}

int32_t GRTstd_get_parameters(int16_t mod_no, Grtdata* grtdata) {
  return GRT_get_parameters(mod_no, grtdata);
}

int32_t GRTstd_set_parameter(int16_t mod_no, int16_t par_id, int16_t send_to_hard, float value) {
  return GRT_set_parameter(mod_no, par_id, send_to_hard, value);
}

int32_t GRTstd_get_parameter(int16_t mod_no, int16_t par_id, float* value) {
  return GRT_get_parameter(mod_no, par_id, value);
}

int32_t GRTstd_enable_outputs(int16_t mod_no, int16_t enable) {
  return GRT_enable_outputs(mod_no, enable);
}

int32_t GRTstd_clear_overload(int16_t mod_no) { return GRT_clear_overload(mod_no); }

int32_t GRTstd_get_overload_state(int16_t mod_no, int16_t* state) {
  return GRT_get_overload_state(mod_no, state);
}

int32_t GRTstd_get_curr_lmt_state(int16_t mod_no, int16_t* state) {
  return GRT_get_curr_lmt_state(mod_no, state);
}

int32_t GRTstd_get_eeprom_data(int16_t mod_no, _GRT_EEP_Data* eep_data) {
  return GRT_get_eeprom_data(mod_no, eep_data);
}

int32_t GRTstd_write_eeprom_data(int16_t mod_no, uint16_t write_enable, _GRT_EEP_Data* eep_data) {
  return GRT_write_eeprom_data(mod_no, write_enable, eep_data);
}

int32_t GRTstd_get_gain_HV_limit(int16_t mod_no, int16_t lim_id, int16_t* value) {
  return GRT_get_gain_HV_limit(mod_no, lim_id, value);
}

int32_t GRTstd_set_gain_HV_limit(int16_t mod_no, int16_t lim_id, int16_t* value) {
  return GRT_set_gain_HV_limit(mod_no, lim_id, value);
}

int32_t GRTUSBstd_init(const char* ini_file) { return GRTUSB_init(ini_file); }

int32_t GRTUSBstd_close(void) { return GRTUSB_close(); }

int32_t GRTUSBstd_get_mode(void) { return GRTUSB_get_mode(); }

int32_t GRTUSBstd_set_mode(int16_t mode, const int16_t* in_use) {
  return GRTUSB_set_mode(mode, in_use);
}

int32_t GRTUSBstd_reconnect(int16_t mod_no) { return GRTUSB_reconnect(mod_no); }

int32_t GRTUSBstd_test_if_active(int16_t mod_no) { return GRTUSB_test_if_active(mod_no); }

int32_t GRTUSBstd_get_init_status(int16_t mod_no, int16_t* ini_status) {
  return GRTUSB_get_init_status(mod_no, ini_status);
}

int32_t GRTUSBstd_get_module_info(int16_t mod_no, GRTUSBModInfo* mod_info) {
  return GRTUSB_get_module_info(mod_no, mod_info);
}

int32_t GRTUSBstd_set_parameters(int16_t mod_no, int16_t send_to_hard, const GRTUSBdata* grtdata) {
  return GRTUSB_set_parameters(mod_no, send_to_hard, grtdata);
}

int32_t GRTUSBstd_get_parameters(int16_t mod_no, GRTUSBdata* grtdata) {
  return GRTUSB_get_parameters(mod_no, grtdata);
}

int32_t GRTUSBstd_set_parameter(int16_t mod_no, int16_t par_id, int16_t send_to_hard, float value) {
  return GRTUSB_set_parameter(mod_no, par_id, send_to_hard, value);
}

int32_t GRTUSBstd_get_parameter(int16_t mod_no, int16_t par_id, float* value) {
  return GRTUSB_get_parameter(mod_no, par_id, value);
}

int32_t GRTUSBstd_enable_outputs(int16_t mod_no, int16_t con_no, int16_t enable) {
  return GRTUSB_enable_outputs(mod_no, con_no, enable);
}

int32_t GRTUSBstd_clear_overload(int16_t mod_no, int16_t ov_no) {
  return GRTUSB_clear_overload(mod_no, ov_no);
}

int32_t GRTUSBstd_get_overload_state(int16_t mod_no, int16_t* state) {
  return GRTUSB_get_overload_state(mod_no, state);
}

int32_t GRTUSBstd_get_curr_lmt_state(int16_t mod_no, int16_t* state) {
  return GRTUSB_get_curr_lmt_state(mod_no, state);
}

int32_t GRTUSBstd_get_eeprom_data(int16_t mod_no, GRTUSB_EEP_Data* eep_data) {
  return GRTUSB_get_eeprom_data(mod_no, eep_data);
}

int32_t GRTUSBstd_write_eeprom_data(int16_t mod_no, uint16_t write_enable,
                                    GRTUSB_EEP_Data* eep_data) {
  return GRTUSB_write_eeprom_data(mod_no, write_enable, eep_data);
}

int32_t GRTUSBstd_get_gain_HV_limit(int16_t mod_no, int16_t lim_id, int16_t* value) {
  return GRTUSB_get_gain_HV_limit(mod_no, lim_id, value);
}

int32_t GRTUSBstd_set_gain_HV_limit(int16_t mod_no, int16_t lim_id, int16_t* value) {
  return GRTUSB_set_gain_HV_limit(mod_no, lim_id, value);
}

}  // extern "C"
