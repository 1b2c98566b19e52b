/* The public header is plain C: this file only has to compile. */
#include "grt.h"

int grt_header_check(void) {
  Grtdata d;
  _GRTModInfo m;
  _GRT_EEP_Data e;
  GrtErrorCode c = GRT_ERR_USB;
  int16_t (*f)(int16_t, int16_t, int16_t, float) = GRT_set_parameter;
  GRTUSBdata ud;
  GRTUSBModInfo um;
  GRTUSB_EEP_Data ue;
  int16_t (*g)(int16_t, int16_t, int16_t) = GRTUSB_enable_outputs;
  return (int)sizeof d + (int)sizeof m + (int)sizeof e + (int)c + (f != 0) + (int)sizeof ud +
         (int)sizeof um + (int)sizeof ue + (g != 0);
}
