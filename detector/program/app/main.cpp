// grt: the detector-control program.
#include "detector/program/grt_main.h"
#include "platform/rt/headless/ui_init.h"

int main(int argc, char** argv) {
  if (qv::InitUserInterface(argc, argv) < 0) return 1;
  return qv::grt_main(argc, argv);
}
