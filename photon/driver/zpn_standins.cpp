// The test observers of the modules' stream state (see zpn_links.h).
#include "photon/core/zpn_err.h"
#include "photon/driver/zpn_hard.h"
#include "photon/driver/zpn_links.h"

namespace qv {

ZpnStandins zpn_standins;

}  // namespace qv
