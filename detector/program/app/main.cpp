// grt: the detector-control program.
#include "common/qv_usage.h"
#include "detector/program/grt_main.h"
#include "platform/rt/headless/ui_init.h"

namespace {

const char kUsage[] =
    "Usage: grt [options]\n"
    "The detector-control program: sets and watches the supplies, gains, coolers\n"
    "and digital outputs of detectors on detector-control PCI cards (or simulated\n"
    "ones).\n"
    "\n"
    "Options (in either case):\n"
    "  -s<n>       simulate the GRT-100 (any number)\n"
    "  -m<n>       simulated modules, 1..8 (-m alone: 1)\n"
    "  -f<n>       first simulated module (a digit: 0..8)\n"
    "  -f<file>    the driver's settings file (\".ini\" added without extension; a\n"
    "              name without '/' lies in the program directory)\n"
    "  -l<file>    a \".set\" setup to load at start instead of auto.set (\".set\"\n"
    "              added without extension; never overwritten)\n"
    "  -info       no start-up information panel\n"
    "  -silent     no start-up error messages\n"
    "  -reg        rewrite the program's registry entries\n"
    "  -qv         production mode of the adjust panel\n"
    "  -h, --help  this text\n"
    "\n"
    "Without a display: QV_UI_BACKEND=headless, with QV_UI_SCRIPT=<script> to play\n"
    "the user. The data directory is $XDG_DATA_HOME/qv/grt/.\n";

}  // namespace

int main(int argc, char** argv) {
  // The help check runs before the user interface is started, so the text can be had on a machine
  // where no display can be opened. The exit status is then 0.
  if (qv::print_usage_if_asked(argc, argv, kUsage)) return 0;
  // A negative result ends the program with status 1, so grt_main is entered only once the user
  // interface has been set up.
  if (qv::InitUserInterface(argc, argv) < 0) return 1;
  // From here on the exit status is whatever grt_main returns.
  return qv::grt_main(argc, argv);
}
