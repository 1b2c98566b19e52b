/* A client of the detector-control driver library (libgrt.so): one
 * simulated PCI module gets its connector 1 supplies and gain, its outputs
 * are enabled, and its states are printed; then the same for one simulated
 * USB module.
 *
 *   grt_example [settings file]
 *
 * Without a settings file (or with the suite's grt100.ini, installed as
 * <prefix>/share/qv/grt/grt100.ini) GRT_init finds no card here
 * (GRT_NO_ACT_MOD), but the driver is initialised, and
 * GRT_set_mode(GRT_MODE_SIMULATION, ...) then runs the chosen modules
 * simulated; GRTUSB_init and GRTUSB_set_mode(GRTUSB_MODE_SIMULATION, ...)
 * do the same for the USB modules.
 *
 * Build: cc grt_example.c $(pkg-config --cflags --libs qv-grt)
 */
#include <grt.h>
#include <stdio.h>

static int fail(const char* what, int16_t rc) {
  char text[256];
  GRT_get_error_string(rc, text, (int16_t)sizeof text);
  fprintf(stderr, "grt_example: %s: %d (%s)\n", what, rc, text);
  GRT_close();
  GRTUSB_close();
  return 1;
}

int main(int argc, char** argv) {
  const char* ini = argc > 1 ? argv[1] : NULL;

  int16_t rc = GRT_init(ini);
  if (rc != GRT_NONE && rc != GRT_NO_ACT_MOD) return fail("GRT_init", rc);
  const int16_t pci_in_use[GRT_MAX_MODULES] = {1, 0, 0, 0, 0, 0, 0, 0};
  rc = GRT_set_mode(GRT_MODE_SIMULATION, 0, pci_in_use);
  if (rc != GRT_MODE_SIMULATION) return fail("GRT_set_mode", rc);
  if ((rc = GRT_set_parameter(0, GRT_ID_C1_P5V, 0, 1)) != GRT_NONE ||
      (rc = GRT_set_parameter(0, GRT_ID_C1_GAIN_HV, 0, 40.0f)) != GRT_NONE)
    return fail("GRT_set_parameter", rc);
  if ((rc = GRT_enable_outputs(0, 1)) != GRT_NONE) return fail("GRT_enable_outputs", rc);
  Grtdata pci;
  int16_t overload = 0, limit = 0;
  if ((rc = GRT_get_parameters(0, &pci)) != GRT_NONE) return fail("GRT_get_parameters", rc);
  if ((rc = GRT_get_overload_state(0, &overload)) != GRT_NONE)
    return fail("GRT_get_overload_state", rc);
  if ((rc = GRT_get_curr_lmt_state(0, &limit)) != GRT_NONE)
    return fail("GRT_get_curr_lmt_state", rc);
  printf("PCI module 0 (mode %d): +5 V %d, gain %.1f %%, overload %d, current limit %d\n",
         GRT_get_mode(), pci.C1_P5V, pci.C1_GAIN_HV, overload, limit);
  GRT_enable_outputs(0, 0);
  GRT_close();

  rc = GRTUSB_init(NULL);
  if (rc != GRT_NONE && rc != GRT_NO_ACT_MOD) return fail("GRTUSB_init", rc);
  const int16_t usb_in_use[GRTUSB_MAX_MODULES] = {1, 0, 0, 0};
  rc = GRTUSB_set_mode(GRTUSB_MODE_SIMULATION, usb_in_use);
  if (rc != GRTUSB_MODE_SIMULATION) return fail("GRTUSB_set_mode", rc);
  GRTUSBModInfo info;
  if ((rc = GRTUSB_get_module_info(0, &info)) != GRT_NONE)
    return fail("GRTUSB_get_module_info", rc);
  /* Connector 1: gain/HV (parameter id 4), then all outputs on. */
  if ((rc = GRTUSB_set_parameter(0, 4, 0, 25.0f)) != GRT_NONE)
    return fail("GRTUSB_set_parameter", rc);
  if ((rc = GRTUSB_enable_outputs(0, -1, 1)) != GRT_NONE) return fail("GRTUSB_enable_outputs", rc);
  float gain = 0;
  if ((rc = GRTUSB_get_parameter(0, 4, &gain)) != GRT_NONE) return fail("GRTUSB_get_parameter", rc);
  printf("USB module 0 (mode %d, serial number %s): gain %.1f %%\n", GRTUSB_get_mode(),
         info.serial_no, gain);
  GRTUSB_enable_outputs(0, -1, 0);
  GRTUSB_close();
  return 0;
}
