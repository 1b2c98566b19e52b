// qv_load: hands the data or setup file named on its command line to the
// program that owns it (see loader/qv_load.h).
#include "common/qv_usage.h"
#include "loader/qv_load.h"
#include "photon/driver/zpn_hard.h"

namespace {

const char kUsage[] =
    "Usage: qv_load [file.sdt | file.set]\n"
    "Hands a data or setup file to the program of the suite that owns it (found by\n"
    "the file's identification and the program's registered \"FilePath\"): to a\n"
    "running instance over DDE, or to one it starts in the right configuration.\n"
    "Without a file it asks for one with a file dialog.\n"
    "\n"
    "  -h, --help  this text\n"
    "\n"
    "Exit status: 0 handed over, 1 no file chosen, 2 file not recognised or its\n"
    "path too long, 3 the program is not registered, 4 the file could not be\n"
    "analysed, 5 the program could not be started, 6 no DDE conversation came\n"
    "about, 7 the hand-over failed.\n";

}  // namespace

int main(int argc, char** argv) {
  if (qv::print_usage_if_asked(argc, argv, kUsage)) return 0;
  // The installed photon-counting modules come from the driver's scan.
  qv::loader_module_scan = [](int model, int variant, int* matching, int types[32]) {
    return qv::check_zpn_configuration(model, variant, matching, types);
  };
  qv::LoaderEnv env;
  return qv::run_loader(argc, argv, env);
}
