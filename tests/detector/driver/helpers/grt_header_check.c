/* The public header is plain C: this file only has to compile. */
#include "grt.h"

int grt_header_check(void) {
  Grtdata d;
  _GRTModInfo m;
  _GRT_EEP_Data e;
  GrtErrorCode c = GRT_ERR_USB;
  int16_t (*f)(int16_t, int16_t, int16_t, float) = GRT_set_parameter;
  return (int)sizeof d + (int)sizeof m + (int)sizeof e + (int)c + (f != 0);
}
