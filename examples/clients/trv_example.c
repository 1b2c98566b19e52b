/* A client of the scaler driver library (libtrv.so): one simulated module
 * measures ten points of 1 ms each, and the counts of both channels are
 * printed.
 *
 *   trv_example <settings file>
 *
 * The settings file is the driver's "TRV300" file, e.g. the one the suite
 * installs as <prefix>/share/qv/trv/trv300.ini. TRV_init reads it and brings
 * up its active modules; without cards that finds nothing (TRV_NO_ACT_MOD),
 * but the driver is initialised, and TRV_set_mode(TRV_TYPE_PCI, ...) then
 * runs the chosen modules simulated. Leave TRV_set_mode out to measure with
 * real cards.
 *
 * Build: cc trv_example.c $(pkg-config --cflags --libs qv-trv)
 */
#include <stdio.h>
#include <time.h>
#include <trv.h>

static int fail(const char* what, int16_t rc) {
  char text[256];
  TRV_get_error_string(rc, text, (int16_t)sizeof text);
  fprintf(stderr, "trv_example: %s: %d (%s)\n", what, rc, text);
  TRV_close();
  return 1;
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: trv_example <trv300.ini>\n");
    return 2;
  }
  int16_t rc = TRV_init(argv[1]);
  if (rc != TRV_NONE && rc != TRV_NO_ACT_MOD) return fail("TRV_init", rc);

  /* Module 0, simulated as a PCI module. */
  const int16_t in_use[8] = {1, 0, 0, 0, 0, 0, 0, 0};
  rc = TRV_set_mode(TRV_TYPE_PCI, 0, in_use);
  if (rc != TRV_TYPE_PCI) return fail("TRV_set_mode", rc);

  if ((rc = TRV_set_parameter(0, TRV_ID_MEAS_MODE, 0)) != TRV_NONE ||
      (rc = TRV_set_parameter(0, TRV_ID_ENABLE_MEAS, 1)) != TRV_NONE ||
      (rc = TRV_set_parameter(0, TRV_ID_COLLECT_TIME, 0.001f)) != TRV_NONE ||
      (rc = TRV_set_parameter(0, TRV_ID_START_PTR, 0)) != TRV_NONE ||
      (rc = TRV_set_parameter(0, TRV_ID_END_PTR, 9)) != TRV_NONE)
    return fail("TRV_set_parameter", rc);

  if ((rc = TRV_start_measure()) != TRV_NONE) return fail("TRV_start_measure", rc);
  int16_t busy = 1;
  for (int i = 0; busy != 0 && i < 5000; i++) {
    if ((rc = TRV_test_if_busy(&busy)) != TRV_NONE) return fail("TRV_test_if_busy", rc);
    const struct timespec ms = {0, 1000000};
    nanosleep(&ms, NULL);
  }
  if (busy != 0) {
    TRV_stop_measure();
    fprintf(stderr, "trv_example: the measurement did not end\n");
    TRV_close();
    return 1;
  }

  uint32_t a[10], b[10], points = 0;
  if ((rc = TRV_read_data(0, &points, 0, 9, a, b)) != TRV_NONE) return fail("TRV_read_data", rc);
  printf("module 0 (mode %d): %u points\n", TRV_get_mode(), (unsigned)points);
  for (uint32_t i = 0; i < points; i++)
    printf("%2u  A %10u  B %10u\n", (unsigned)i, (unsigned)a[i], (unsigned)b[i]);
  TRV_close();
  return 0;
}
