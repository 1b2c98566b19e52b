/*
 * Holds the driver's state record and returns it to its start values. The reset closes the devices
 * and gives back the kernel reference before it overwrites the record, since the handles and the
 * reference flag live there.
 */
#include "photon/core/zpn_state.h"

#include "common/plx_dma.h"
#include "common/qv_pci.h"
#include "photon/core/util_fun_usb.h"
#include "photon/core/zpn_random.h"

namespace qv {

ZpnState g_zpn;

ZpnState::ZpnState() {
  for (auto& e : zpn_mod) e = {-1, -1, -1, 0, -1, 0};
  orig_zpn_mod = zpn_mod;
  orig_hard_zpn_mod = zpn_mod;
  cardNum.fill(-1);
}

void zpn_take_kernel_ref() {
  if (g_zpn.holds_kernel_ref) return;
  // A failed acquire leaves the flag clear, so a later call tries again.
  if (kernel_handle_acquire() != -1) g_zpn.holds_kernel_ref = true;
}

void zpn_give_kernel_ref() {
  if (!g_zpn.holds_kernel_ref) return;
  g_zpn.holds_kernel_ref = false;
  kernel_handle_release();
}

void zpn_close_module_devices(int m) {
  if (m < 0 || m >= kZpnMaxModules) return;
  if (g_zpn.zpn_hPlx[m]) {
    // hndl54 may alias this handle; cleared first, it never names a closed device.
    if (hndl54 == g_zpn.zpn_hPlx[m]) hndl54 = nullptr;
    PLX_DeviceClose(g_zpn.zpn_hPlx[m]);
    g_zpn.zpn_hPlx[m] = nullptr;
  }
  if (g_zpn.zpn_hPlx54[m]) {
    if (hndl54 == g_zpn.zpn_hPlx54[m]) hndl54 = nullptr;
    PLX_DeviceClose(g_zpn.zpn_hPlx54[m]);
    g_zpn.zpn_hPlx54[m] = nullptr;
  }
  if (g_zpn.zpn_hDevUSB[m])
    USB_Close(&g_zpn.zpn_hDevUSB[m], &g_zpn.zpn_hMmUSB[m], &g_zpn.zpn_hStreamUSB[m]);
  g_zpn.zpn_hDevUSB[m] = g_zpn.zpn_hMmUSB[m] = g_zpn.zpn_hStreamUSB[m] = nullptr;
  g_zpn.yrd_mem_ptr[m] = nullptr;
  if (auto& p = g_zpn.zpn_priv[m]) {
    p->reg_dev = nullptr;
    p->win_dev = nullptr;
    p->io_window = nullptr;
    p->io_window_mapped = 0;
    p->mem_window = nullptr;
  }
}

void zpn_state_reset() {
  for (int m = 0; m < kZpnMaxModules; ++m) zpn_close_module_devices(m);
  zpn_give_kernel_ref();
  // Assigned in place, so the references such as zpn_mod stay bound to the same tables.
  g_zpn = ZpnState{};
  zpn_random_seed();
}

}  // namespace qv
