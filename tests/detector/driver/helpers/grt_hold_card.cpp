// Test helper process: initialises the detector-control driver from the
// settings file given as its argument (on the bus of QV_FAKE_BUS), prints
// "init <result> <init status of module 0>", holds the modules until its
// standard input ends, then closes the driver and prints "close <result>".
#include <cstdio>

#include "detector/driver/grt_fun.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: grt_hold_card <settings file>\n");
    return 2;
  }
  const int16_t r = qv::GRT_init(argv[1]);
  int16_t status = -99;
  qv::GRT_get_init_status(0, &status);
  std::printf("init %d %d\n", r, status);
  std::fflush(stdout);
  char buf[64];
  while (std::fread(buf, 1, sizeof buf, stdin) > 0) {
  }
  std::printf("close %d\n", qv::GRT_close());
  return 0;
}
