// The photon-counting driver's hot path: INPW and OUTW on a ZPN-130 of the
// fake bus, through ports (kernel transfers) and through its memory-mapped
// register space (the kit's address access), each beside the bare kit call
// it wraps in the same run.
//
// The summary at the end prints kit time / wrapper time for each pair; the
// wrappers add one branch on the mapped flag, so the target is >= 0.9.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>

#include "best_seconds.h"
#include "photon/driver/zpn_hard.h"
#include "tests/fakes/fake_bus_fixture.h"
#include "tests/fakes/zpn_card.h"

namespace {

using namespace qv;

std::unique_ptr<fakes::ScopedFakeBus> g_bus;

// Module 0: the card on ports; module 1: the card with mapped registers.
bool SetUpModules() {
  fakes::RegisterPhotonModels();
  nlohmann::json cards = nlohmann::json::array();
  cards.push_back(fakes::ZpnCardJson("zpn130", "port", 1, 1));
  cards.push_back(fakes::ZpnCardJson("zpn130", "mapped", 1, 2, {{"reg_space", "mem"}}));
  g_bus = std::make_unique<fakes::ScopedFakeBus>(nlohmann::json{{"cards", cards}});
  if (!g_bus->ok()) return false;
  zpn_take_kernel_ref();
  for (int m = 0; m < 2; ++m) {
    g_zpn.zpn_mod[m].module_type = 130;
    g_zpn.cardNum[m] = m;
    g_zpn.zpndata[m] = std::make_unique<CountingData>();
    g_zpn.zpn_priv[m] = std::make_unique<_CountingPrivData>();
    if (zpn_open_module(m, 130) != 0) return false;
    zpn_set_module_access(m, 130);
  }
  return g_zpn.zpn_priv[1]->io_window_mapped == 1 && g_zpn.zpn_priv[0]->io_window_mapped == 0;
}

void BM_InpwPort(benchmark::State& s) {
  for (auto _ : s) benchmark::DoNotOptimize(INPW(0, 12));
}
void BM_KitPortRead(benchmark::State& s) {
  const uint64_t port = g_zpn.zpn_priv[0]->io_base + 12;
  for (auto _ : s) benchmark::DoNotOptimize(P9050_ReadQVWord(port));
}
void BM_OutwPort(benchmark::State& s) {
  for (auto _ : s) OUTW(0, 20, 0x1234);
}
void BM_KitPortWrite(benchmark::State& s) {
  const uint64_t port = g_zpn.zpn_priv[0]->io_base + 20;
  for (auto _ : s) P9050_WriteQVWord(port, 0x1234);
}
void BM_InpwMapped(benchmark::State& s) {
  for (auto _ : s) benchmark::DoNotOptimize(INPW(1, 12));
}
void BM_KitAddrRead(benchmark::State& s) {
  WDC_DEVICE_HANDLE dev = g_zpn.zpn_priv[1]->reg_dev;
  uint16_t v = 0;
  for (auto _ : s) {
    WDC_ReadAddr16(dev, 0, 12, &v);
    benchmark::DoNotOptimize(v);
  }
}
void BM_OutwMapped(benchmark::State& s) {
  for (auto _ : s) OUTW(1, 20, 0x1234);
}
void BM_KitAddrWrite(benchmark::State& s) {
  WDC_DEVICE_HANDLE dev = g_zpn.zpn_priv[1]->reg_dev;
  for (auto _ : s) WDC_WriteAddr16(dev, 0, 20, 0x1234);
}

BENCHMARK(BM_InpwPort);
BENCHMARK(BM_KitPortRead);
BENCHMARK(BM_OutwPort);
BENCHMARK(BM_KitPortWrite);
BENCHMARK(BM_InpwMapped);
BENCHMARK(BM_KitAddrRead);
BENCHMARK(BM_OutwMapped);
BENCHMARK(BM_KitAddrWrite);

// Seconds for n calls of f, the best of five rounds.
template <typename F>
double Best(F f, int n) {
  return qvbench::BestSeconds([&] {
    for (int i = 0; i < n; ++i) f();
  });
}

void Summary() {
  const int n = 200000;
  volatile uint16_t sink = 0;
  const uint64_t port = g_zpn.zpn_priv[0]->io_base;
  WDC_DEVICE_HANDLE dev = g_zpn.zpn_priv[1]->reg_dev;
  struct Pair {
    const char* name;
    double wrapper, kit;
  } pairs[] = {
      {"INPW ports ", Best([&] { sink = INPW(0, 12); }, n),
       Best([&] { sink = static_cast<uint16_t>(P9050_ReadQVWord(port + 12)); }, n)},
      {"OUTW ports ", Best([&] { OUTW(0, 20, 1); }, n),
       Best([&] { P9050_WriteQVWord(port + 20, 1); }, n)},
      {"INPW mapped", Best([&] { sink = INPW(1, 12); }, n),
       Best(
           [&] {
             uint16_t v;
             WDC_ReadAddr16(dev, 0, 12, &v);
             sink = v;
           },
           n)},
      {"OUTW mapped", Best([&] { OUTW(1, 20, 1); }, n),
       Best([&] { WDC_WriteAddr16(dev, 0, 20, 1); }, n)},
  };
  std::printf("\nkit time / wrapper time (target >= 0.9):\n");
  for (const Pair& p : pairs) std::printf("  %s  %.3f\n", p.name, p.kit / p.wrapper);
}

}  // namespace

int main(int argc, char** argv) {
  if (!SetUpModules()) {
    std::fprintf(stderr, "cannot set up the fake cards\n");
    return 2;
  }
  qvbench::RunThenSummary(&argc, argv, Summary);
  zpn_state_reset();
  g_bus.reset();
  return 0;
}
