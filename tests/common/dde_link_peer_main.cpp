// Helper process of the DDE link tests: a program that serves a DDE service
// the way the scaler program does, from its event loop.
//
//   qv_dde_link_peer <service> <out file>
//       ActivateServer(service); every update_server call for "File_Name"
//       writes client_fname to <out file> (replacing it) and appends the
//       item name to <out file>.items; quit_server ends the loop, and the
//       program then deactivates the service and ends with status 0 (4 when
//       no "Quit" came within 60 s). Prints "ready" once the service runs.
#include <cstdio>
#include <cstring>
#include <string>

#include "common/qv_dde.h"
#include "common/qv_prog.h"
#include "platform/rt/rt_dde.h"
#include "platform/rt/rt_time.h"
#if QV_HAVE_RT_UI
#include "platform/rt/ui/rt_ui.h"
#endif

namespace {

const char* g_out = nullptr;
bool g_done = false;

void UpdateServer(const char* item) {
  std::string items = std::string(g_out) + ".items";
  if (FILE* f = std::fopen(items.c_str(), "ab")) {
    std::fprintf(f, "%s\n", item);
    std::fclose(f);
  }
  if (std::strcmp(item, qv::kDDEItemFileName) != 0) return;
  std::string tmp = std::string(g_out) + ".tmp";
  if (FILE* f = std::fopen(tmp.c_str(), "wb")) {
    std::fwrite(qv::client_fname, 1, std::strlen(qv::client_fname), f);
    std::fclose(f);
    std::rename(tmp.c_str(), g_out);
  }
}

void QuitServer() { g_done = true; }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: qv_dde_link_peer <service> <out file>\n");
    return 64;
  }
  g_out = argv[2];
  qv::set_update_server_hook(UpdateServer);
  qv::set_quit_server_hook(QuitServer);
  int rc = qv::ActivateServer(argv[1]);
  if (rc != 0) {
    std::printf("activate %d\n", rc);
    return 2;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  const double end = qv::Timer() + 60.0;
  while (!g_done && qv::Timer() < end) {
#if QV_HAVE_RT_UI
    // The program's own loop: the DDE socket is served inside the poll.
    int panel = 0, control = 0;
    qv::GetUserEvent(0, &panel, &control);
#else
    qv::ProcessDDEEvents(0.01);
#endif
  }
  qv::DeactivateServer(argv[1]);
  return g_done ? 0 : 4;
}
