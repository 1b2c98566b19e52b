// trv: the scaler program.
#include "common/qv_usage.h"
#include "platform/rt/headless/ui_init.h"
#include "scaler/program/trv_main.h"

namespace {

// Adjacent literals join into one string, so each text line needs its own \n. Keep the options
// here in step with what the program accepts.
const char kUsage[] =
    "Usage: trv [options]\n"
    "The scaler program: runs multichannel-scaler modules (or simulates them),\n"
    "measures, shows and stores their curves.\n"
    "\n"
    "Options (in either case; the last of a repeated option wins):\n"
    "  -s<n>       force the driver's mode: n = 30, 40 or 41 simulates that model\n"
    "              (the high byte of n: 1 no hardware accumulation, 2 always);\n"
    "              the information panel preselects it; -s0 does nothing\n"
    "  -m<n>       with -s: simulate n modules (1..4; other values: the driver's\n"
    "              default)\n"
    "  -info       no start-up information panel\n"
    "  -f<file>    the driver's settings file (\".ini\" added without extension; a\n"
    "              name without folder is looked for in the data directory, then\n"
    "              in the program directory)\n"
    "  -l<file>    a \".set\" file: the start-up setup instead of auto.set; a \".sdt\"\n"
    "              file (the default extension): handed to the load panel\n"
    "  -start      start a measurement at once\n"
    "  -reg        rewrite the program's registry entries\n"
    "  -h, --help  this text\n"
    "\n"
    "Without a display: QV_UI_BACKEND=headless, with QV_UI_SCRIPT=<script> to play\n"
    "the user. The data directory is $XDG_DATA_HOME/qv/trv/.\n";

}  // namespace

int main(int argc, char** argv) {
  // Answered before the user interface starts, so the help text needs no display.
  if (qv::print_usage_if_asked(argc, argv, kUsage)) return 0;
  // A negative result means there is no user interface to work with; the process ends with exit
  // code 1 before any callback is registered.
  if (qv::InitUserInterface(argc, argv) < 0) return 1;
  // Registered before trv_main runs, because panels find their callbacks by name, as the
  // registrations in trv_2d.cpp show.
  qv::trv_register_callbacks();
  return qv::trv_main(argc, argv);
}
