// Helper process of the DDE transport tests. The socket folder is the one
// that XDG_RUNTIME_DIR (inherited from the test) names.
//
//   qv_dde_peer server <service> <out file>
//       registers the service and serves it; the data of every poke to any
//       item are written to <out file> (replacing it), a request of "Echo"
//       is answered with the data of the last poke, the command "Quit" ends
//       the program with status 0. Prints "ready" once registered.
//   qv_dde_peer hang <service>
//       registers the service, prints "ready" and never serves it.
//   qv_dde_peer crash <service>
//       registers the service, prints "ready" and ends at once without
//       unregistering it (its socket stays behind).
//   qv_dde_peer client <service> <item> <data>
//       connects, pokes the data and prints "result <code>"; status 0 when
//       the poke was accepted.
// Every mode ends by itself after 60 s at the latest.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/rt/rt_dde.h"
#include "platform/rt/rt_time.h"

namespace {

const char* g_out = nullptr;
std::string g_last;
bool g_quit = false;

int ServerCallback(unsigned handle, char* topic, char* item, int type, int fmt, int size,
                   void* data, void* cb_data) {
  (void)topic;
  (void)fmt;
  (void)cb_data;
  switch (type) {
    case qv::DDE_CONNECT:
    case qv::DDE_DISCONNECT:
      return 1;
    case qv::DDE_DATAREADY: {
      g_last.assign(static_cast<const char*>(data), static_cast<size_t>(size));
      std::string tmp = std::string(g_out) + ".tmp";
      FILE* f = std::fopen(tmp.c_str(), "wb");
      if (!f) return 0;
      std::fwrite(g_last.data(), 1, g_last.size(), f);
      std::fclose(f);
      std::rename(tmp.c_str(), g_out);
      return 1;
    }
    case qv::DDE_REQUESTDATA:
      if (std::strcmp(item, "Echo") != 0) return 0;
      qv::ServerDDEWrite(handle, item, qv::CF_TEXT, g_last.data(),
                         static_cast<unsigned>(g_last.size()), 1000);
      return 1;
    case qv::DDE_EXECUTE:
      if (std::strcmp(static_cast<const char*>(data), "Quit") == 0) g_quit = true;
      return 1;
    default:
      return 0;
  }
}

void ready() {
  std::printf("ready\n");
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const double end = qv::Timer() + 60.0;
  if (argc == 4 && std::strcmp(argv[1], "server") == 0) {
    g_out = argv[3];
    int rc = qv::RegisterDDEServer(argv[2], ServerCallback, nullptr);
    if (rc != 0) {
      std::printf("register %d\n", rc);
      return 2;
    }
    ready();
    while (!g_quit && qv::Timer() < end) qv::ProcessDDEEvents(0.05);
    qv::UnregisterDDEServer(argv[2]);
    return g_quit ? 0 : 4;
  }
  if (argc == 3 && (std::strcmp(argv[1], "hang") == 0 || std::strcmp(argv[1], "crash") == 0)) {
    int rc = qv::RegisterDDEServer(argv[2], ServerCallback, nullptr);
    if (rc != 0) {
      std::printf("register %d\n", rc);
      return 2;
    }
    ready();
    if (argv[1][0] == 'c') _exit(0);  // leaves the socket behind
    while (qv::Timer() < end) ::usleep(50 * 1000);
    return 4;
  }
  if (argc == 5 && std::strcmp(argv[1], "client") == 0) {
    unsigned conv = 0;
    int rc = qv::ConnectToDDEServer(&conv, argv[2], "DDE Data Exchange", nullptr, nullptr);
    if (rc == 0) {
      rc = qv::ClientDDEWrite(conv, argv[3], qv::CF_TEXT, argv[4],
                              static_cast<unsigned>(std::strlen(argv[4]) + 1), 5000);
      qv::DisconnectFromDDEServer(conv);
    }
    std::printf("result %d\n", rc);
    std::fflush(stdout);
    return rc == 0 ? 0 : 1;
  }
  std::fprintf(stderr, "usage: qv_dde_peer server|hang|crash|client ...\n");
  return 64;
}
