// Functions of the driver's second half that this half calls: the in-use
// mark, the self-test, the detector-file lookup and the photon-stream state.
// Until the second half builds them, zpn_standins.cpp serves them.
#pragma once

#include <cstdint>

namespace qv {

// Sets (nonzero) or clears (0) the in-use mark of module m in its hardware.
void set_zpn_in_use_bit(int16_t mod_no, int16_t on);
// Hardware self-test of one module (zpn_test.h); 0 when it passes.
int16_t test_hardware(int16_t mod_no, int16_t do_test, int16_t standalone);
// Detector FPGA file of a detector id: 0, -28 before initialisation, -13 for
// an id outside 0..9999.
int16_t ZPN_get_detector_info(int16_t det_id, int16_t* id_found, char* file_name);

// ---- Photon streams ------------------------------------------------------------
// Holds the thread-safe variable of module m's stream and returns its data
// (it begins with the 32-bit start counter); null when the module has no
// stream. Every successful hold is followed by zpn_stream_release.
void* zpn_stream_hold(int mod_no);
void zpn_stream_release(int mod_no);
// Clears the event fields of module m's stream (no stream: nothing).
void zpn_stream_clear_events(int mod_no);
// Zeroes the table of the photon-stream functions (every measurement start).
void zpn_stream_fill_zero();

// Holds a module's stream for the life of the guard.
class ZpnStreamGuard {
 public:
  explicit ZpnStreamGuard(int mod_no) : mod_no_(mod_no), data_(zpn_stream_hold(mod_no)) {}
  ~ZpnStreamGuard() {
    if (data_) zpn_stream_release(mod_no_);
  }
  ZpnStreamGuard(const ZpnStreamGuard&) = delete;
  ZpnStreamGuard& operator=(const ZpnStreamGuard&) = delete;
  void* data() const { return data_; }

 private:
  int mod_no_;
  void* data_;
};

// Test controls of the stand-ins (removed with them), and observers of the
// module's stream state.
struct ZpnStandins {
  // When set, the stream functions call these in place of the module's
  // stream state (a recording observer).
  void* (*stream_hold)(int) = nullptr;
  void (*stream_release)(int) = nullptr;
  void (*stream_clear_events)(int) = nullptr;
  int stream_fill_zeroed = 0;
  int events_cleared = 0;
};
extern ZpnStandins zpn_standins;

}  // namespace qv
