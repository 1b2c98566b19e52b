// trv_test: the scaler hardware test program.
#include "common/qv_usage.h"
#include "scaler/test/trv_test.h"

namespace {

// The option list has to stay in step with what parse_test_command_line accepts, since the text is
// not derived from it.
const char kUsage[] =
    "Usage: trv_test [options]\n"
    "The scaler hardware test program: a memory test (and a transfer-speed test)\n"
    "of one scaler module at a time.\n"
    "\n"
    "Options (in either case):\n"
    "  -f<file>    the settings file (a bare name is taken in the program\n"
    "              directory, \".ini\" is added when the name has none; default:\n"
    "              trv300.ini of the program directory)\n"
    "  -s<n>       simulated modules of type 30 or 40 (other values: 30); nothing\n"
    "              is tested in simulation\n"
    "  -qv         offer the speed test too\n"
    "  -h, --help  this text\n"
    "\n"
    "Without a display: QV_UI_BACKEND=headless, with QV_UI_SCRIPT=<script> to play\n"
    "the user. QV_FAKE_BUS=<bus.json> runs it against virtual cards.\n";

}  // namespace

// A request for help ends here with status 0, before the driver or a panel is touched; otherwise
// the exit status is that of trv_test_main.
int main(int argc, char** argv) {
  if (qv::print_usage_if_asked(argc, argv, kUsage)) return 0;
  return qv::trv_test_main(argc, argv);
}
