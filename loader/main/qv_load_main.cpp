// qv_load: hands the data or setup file named on its command line to the
// program that owns it (see loader/qv_load.h).
#include "loader/qv_load.h"
#include "photon/zpn_hard.h"

int main(int argc, char** argv) {
  // The installed photon-counting modules come from the driver's scan.
  qv::loader_module_scan = [](int model, int variant, int* matching, int types[32]) {
    return qv::check_zpn_configuration(model, variant, matching, types);
  };
  qv::LoaderEnv env;
  return qv::run_loader(argc, argv, env);
}
