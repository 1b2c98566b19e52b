// qv_load: hands the data or setup file named on its command line to the
// program that owns it (see loader/qv_load.h).
#include "loader/qv_load.h"

int main(int argc, char** argv) {
  qv::LoaderEnv env;
  return qv::run_loader(argc, argv, env);
}
