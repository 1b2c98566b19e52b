// A stand-in for a program the loader starts: it serves a DDE service as the
// programs do and records how it was started and what it was handed.
//
//   QV_PEER_SERVICE  the service name (required)
//   QV_PEER_LOG      the record: one "start" line per start followed by its
//                    arguments, each as "arg <hex bytes>", and one
//                    "poke <hex bytes>" line per File_Name poke
//   QV_PEER_DELAY    seconds to wait before serving (default 0)
//   QV_PEER_POPUP    when set: once serving, a message popup is shown (a
//                    script's "hold" keeps it open); peers are served
//                    meanwhile, and "Quit" closes it
// It ends on "Quit" or after 30 s (with a popup: 120 s).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/qv_dde.h"
#include "common/qv_prog.h"
#include "platform/rt/headless/ui_init.h"
#include "platform/rt/rt_time.h"
#include "platform/rt/ui/rt_ui.h"

namespace {

std::string g_log;
bool g_done = false;

std::string hex(const char* s) {
  std::string out;
  char b[4];
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(s); *p; ++p) {
    std::snprintf(b, sizeof b, "%02x", *p);
    out += b;
  }
  return out;
}

void append(const std::string& line) {
  if (FILE* f = std::fopen(g_log.c_str(), "ab")) {
    std::fprintf(f, "%s\n", line.c_str());
    std::fclose(f);
  }
}

void UpdateServer(const char* item) {
  if (std::strcmp(item, qv::kDDEItemFileName) == 0) append("poke " + hex(qv::client_fname));
}

void QuitServer() {
  g_done = true;
  qv::RequestProgramEnd();  // a popup that is open closes unanswered
}

}  // namespace

int main(int argc, char** argv) {
  const char* service = std::getenv("QV_PEER_SERVICE");
  const char* log = std::getenv("QV_PEER_LOG");
  if (!service || !log) return 64;
  g_log = log;
  append("start");
  for (int i = 1; i < argc; ++i) append("arg " + hex(argv[i]));
  if (const char* d = std::getenv("QV_PEER_DELAY")) qv::Delay(std::atof(d));
  const bool popup = std::getenv("QV_PEER_POPUP") != nullptr;
  if (popup && qv::InitUserInterface(argc, argv) != 0) return 3;
  qv::set_update_server_hook(UpdateServer);
  qv::set_quit_server_hook(QuitServer);
  if (qv::ActivateServer(service) != 0) {
    append("activate failed");
    return 2;
  }
  append("ready");
  if (popup) qv::MessagePopup("Peer", "a popup held open");
  const double end = qv::Timer() + (popup ? 120.0 : 30.0);
  while (!g_done && qv::Timer() < end) {
    int panel = 0, control = 0;
    qv::GetUserEvent(0, &panel, &control);
  }
  qv::DeactivateServer(service);
  return 0;
}
