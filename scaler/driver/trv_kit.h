// What the scaler driver takes from the kernel-driver kit layer and the
// common library's card access.
#pragma once

#include "common/plx_dma.h"
#include "common/qv_pci.h"
#include "platform/kit/kit.h"

namespace qv {

// Bridge device handle of a scaler card (9050 or 9054 bridge).
using TrvBridge = WDC_DEVICE_HANDLE;

}  // namespace qv
