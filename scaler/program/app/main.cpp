// trv: the scaler program.
#include "platform/rt/headless/ui_init.h"
#include "scaler/program/trv_main.h"

int main(int argc, char** argv) {
  if (qv::InitUserInterface(argc, argv) < 0) return 1;
  qv::trv_register_callbacks();
  return qv::trv_main(argc, argv);
}
