// Helper process of the settings-store tests. The store is the one that
// QV_REGISTRY_DIR names (inherited from the test).
//
//   qv_rt_store_writer write <sub key> <value name> <text> <rounds>
//       writes "<text>-<i>" for i = 1 .. rounds - 1, then "<text>";
//       exit status 0 when every write succeeded.
//   qv_rt_store_writer die <stage> <sub key> <value name> <text>
//       writes <text> and kills itself (SIGKILL) when the update reaches
//       the given stage (1 locked, 2 temporary file half written, 3 renamed).
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/rt/rt_registry.h"

namespace {

int g_die_stage = 0;

void die_at(int stage) {
  if (stage == g_die_stage) ::raise(SIGKILL);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && std::strcmp(argv[1], "write") == 0) {
    const int rounds = std::atoi(argv[5]);
    int failures = 0;
    for (int i = 1; i <= rounds; ++i) {
      const std::string text =
          i < rounds ? std::string(argv[4]) + "-" + std::to_string(i) : argv[4];
      const int rc = qv::RegWriteString(qv::HKEY_CURRENT_USER, argv[2], argv[3], text.c_str());
      if (rc != 0) {
        std::fprintf(stderr, "write %d failed: %d\n", i, rc);
        ++failures;
      }
    }
    return failures ? 1 : 0;
  }
  if (argc == 6 && std::strcmp(argv[1], "die") == 0) {
    g_die_stage = std::atoi(argv[2]);
    qv::RegSetUpdateHook(die_at);
    const int rc = qv::RegWriteString(qv::HKEY_CURRENT_USER, argv[3], argv[4], argv[5]);
    std::fprintf(stderr, "survived the update (%d)\n", rc);
    return 3;
  }
  std::fprintf(stderr, "usage: qv_rt_store_writer write|die ...\n");
  return 2;
}
