// Lists the photon-counting modules of the bus in QV_FAKE_BUS as the
// configuration scan sees them:
//   qv_zpn_probe [type [hardware-version]]
// One line per module: index, type, bus, slot, in-use state, FPGA version,
// serial text; then "match <listed> free <free>" for the asked type (default 150).
//   qv_zpn_probe init <settings file>
// starts the driver from the settings file, prints "init <result> active
// <count>" and leaves the modules marked in use.
// Exit 0, or 2 when no fake bus could be loaded.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "photon/driver/zpn.h"
#include "photon/driver/zpn_hard.h"
#include "platform/kit/kit_backend.h"
#include "tests/fakes/fake_bus_fixture.h"
#include "tests/fakes/zpn_card.h"

int main(int argc, char** argv) {
  using namespace qv;
  fakes::RegisterKitModels();
  fakes::RegisterPhotonModels();
  kit::SelectBackendFromEnvironment();
  if (std::strcmp(kit::BackendName(), "fake") != 0) {
    std::fprintf(stderr, "no fake bus: %s\n", kit::BackendError().c_str());
    return 2;
  }
  if (argc > 2 && std::strcmp(argv[1], "init") == 0) {
    const int r = ZPN_init(argv[2]);
    std::printf("init %d active %d\n", r, g_zpn.active_mod_count);
    return 0;
  }
  const int type = argc > 1 ? std::atoi(argv[1]) : 150;
  const int hver = argc > 2 ? std::atoi(argv[2]) : 0;
  int count = 0;
  int types[kZpnMaxModules];
  const int free_match = check_zpn_configuration(type, hver, &count, types);
  for (int m = 0; m < kZpnMaxModules; ++m) {
    if (types[m] < 0) continue;
    const _CountingModInfo& e = g_zpn.zpn_mod[m];
    std::printf("%d %d %d %d %d 0x%X %s\n", m, e.module_type, e.bus_number, e.slot_number, e.in_use,
                g_zpn.FPGA_ver[m], g_zpn.zpn_serial_no[m].data());
  }
  std::printf("match %d free %d\n", count, free_match);
  zpn_state_reset();
  return 0;
}
