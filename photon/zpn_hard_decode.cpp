// Out-of-line access to the raw photon record decoders.
#include "photon/zpn_hard_decode.h"

namespace qv {

ZpnRecordDecoder zpn_decoder_for_layout(int bits) {
  switch (bits) {
    case 20: return &decode_raw_photon_20bit;
    case 17: return &decode_raw_photon_17bit;
    case 24: return &decode_raw_photon_24bit;
    default: return nullptr;
  }
}

}  // namespace qv
