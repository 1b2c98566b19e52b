// Stand-ins for the second half's functions (see zpn_links.h); each goes
// when the real function is built.
#include "photon/zpn_err.h"
#include "photon/zpn_hard.h"
#include "photon/zpn_links.h"

namespace qv {

ZpnStandins zpn_standins;

int16_t ZPN_get_detector_info(int16_t det_id, int16_t* id_found, char* file_name) {
  if (!g_zpn.zpn_init_done) return ZPN_NOT_INIT;
  if (det_id < 0 || det_id > 9999) return ZPN_WRONG_PAR1;
  if (id_found) *id_found = -1;
  if (file_name) file_name[0] = '\0';
  return 0;
}

void* zpn_stream_hold(int mod_no) {
  return zpn_standins.stream_hold ? zpn_standins.stream_hold(mod_no) : nullptr;
}
void zpn_stream_release(int mod_no) {
  if (zpn_standins.stream_release) zpn_standins.stream_release(mod_no);
}
void zpn_stream_clear_events(int mod_no) {
  ++zpn_standins.events_cleared;
  if (zpn_standins.stream_clear_events) zpn_standins.stream_clear_events(mod_no);
}
void zpn_stream_fill_zero() { ++zpn_standins.stream_fill_zeroed; }

}  // namespace qv
