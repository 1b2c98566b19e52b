// The test observers of the modules' stream state (see zpn_links.h).
#include "photon/zpn_err.h"
#include "photon/zpn_hard.h"
#include "photon/zpn_links.h"

namespace qv {

ZpnStandins zpn_standins;

}  // namespace qv
