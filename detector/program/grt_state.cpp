/*
 * Holds the one shared record; its reset releases the parameter sets before the assignment
 * overwrites their pointers.
 */
#include "detector/program/grt_state.h"

namespace qv {

GrtProgram g_grt;

void grt_reset_program() {
  for (auto*& s : g_grt.mod) {
    delete_parameter_set(s);
    s = nullptr;
  }
  unlink_qvfile(&g_grt.setup_file);
  g_grt = GrtProgram{};
}

}  // namespace qv
