// ZPN_read_fifo on a fake ZPN-150's DMA ring: chunk limits of 0x600000,
// 100000 and 50000 words, merged and raw records, capacities from 64 KiB to
// 12 MiB, each beside a memcpy of the same bytes in the same run.
//
// The summary prints memcpy time / read time per case (target >= 0.25 for
// merged records), the best of five rounds each.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "best_seconds.h"
#include "photon/core/zpn_state.h"
#include "photon/driver/zpn.h"
#include "photon/driver/zpn_hard.h"
#include "tests/fakes/fake_bus_fixture.h"
#include "tests/fakes/zpn_card.h"

namespace {

using namespace qv;

constexpr uint32_t kRingWords = 0x1000000;  // 32 MiB
// Both are set by SetUpModule and used until main ends. g_bus owns the fake bus; g_card is a plain
// pointer that nothing here frees.
std::unique_ptr<fakes::ScopedFakeBus> g_bus;
fakes::ZpnCard* g_card = nullptr;

// Builds module 0 by hand: the fake models are registered before the bus is made from its JSON,
// and the module's type, card number and data structures are filled in before zpn_open_device. A
// false return at any step makes main stop before a benchmark runs.
bool SetUpModule() {
  fakes::RegisterPhotonModels();
  nlohmann::json cards = nlohmann::json::array();
  cards.push_back(fakes::ZpnCardJson("zpn150", "ring", 1, 1, {{"window_size", 2 * kRingWords}}));
  g_bus = std::make_unique<fakes::ScopedFakeBus>(nlohmann::json{{"cards", cards}});
  if (!g_bus->ok()) return false;
  zpn_take_kernel_ref();
  auto& z = g_zpn;
  z.zpn_mod[0] = {150, 0, 0, 1, 0, 0};
  z.cardNum[0] = 0;
  z.zpndata[0] = std::make_unique<CountingData>();
  z.zpn_priv[0] = std::make_unique<_CountingPrivData>();
  if (zpn_open_device(0, 150) != 0) return false;
  set_module_parameter_limits(0);
  set_module_register_layout(0);
  zpn_set_module_access(0, 150);
  z.used_zpn[0] = 1;
  z.active_mod_count = 1;
  // Twice the largest chunk limit: 2 * 0x600000 is 12,582,912, the same number as the 12 MiB of
  // the largest read, with 64 elements to spare.
  z.string_transfer_buf[0].assign(2 * 0x600000 + 64, 0);
  auto& p = *z.zpn_priv[0];
  p.fifo_type = 5;
  p.fifo_ring_size = kRingWords;
  p.stop_addr = p.stop_rd_ptr = 0xFFFFFFFFu;
  g_card = fakes::FindZpnCard("ring");
  // The window must exist because the memcpy baselines read straight from it.
  if (!g_card || !p.mem_window) return false;
  // Photons with an overflow record in about every hundred.
  std::mt19937 rng(3);
  // A record is two ring words, so these 8,387,584 records take 16,775,168 words and stop 2048
  // words short of the ring's size. The largest read, 12 MiB, needs only 3,145,728 of them.
  std::vector<uint32_t> recs(kRingWords / 2 - 1024);
  // The mask clears the top four bits of a photon, so a random value can't pass for the overflow
  // record, which has its top two bits set.
  for (auto& r : recs) r = rng() % 100 == 0 ? 0xC0000001u : (rng() & 0x0FFFFFFF);
  g_card->RingSetup(kRingWords);
  g_card->RingPush(recs);
  return true;
}

// One read of `bytes` bytes from the start of the ring.
uint32_t ReadOnce(uint32_t bytes, int16_t raw, int limit, std::vector<uint16_t>& buf) {
  auto& p = *g_zpn.zpn_priv[0];
  // The read position and the state fields are put back before each call, so every round starts at
  // the same data whatever the last read left behind.
  p.fifo_rd_ptr = 0;
  p.fifo_end_state = 0;
  p.meas_active = 1;
  // The two flags choose the chunk limit: 100000 sets only the first, 50000 only the second, and
  // 0x600000 leaves both clear.
  p.dma_100k = limit == 100000;
  p.dma_50k = limit == 50000;
  g_zpn.fifo_raw_mode = raw;
  // The count is in 16-bit words and goes in by pointer: 64 KiB is passed as 32768, and what the
  // call leaves in n is returned.
  uint32_t n = bytes / 2;
  ZPN_read_fifo(0, &n, buf.data());
  return n;
}

void BM_ReadFifo(benchmark::State& s) {
  const uint32_t bytes = static_cast<uint32_t>(s.range(0));
  const int limit = static_cast<int>(s.range(1));
  const int16_t raw = static_cast<int16_t>(s.range(2));
  std::vector<uint16_t> buf(bytes / 2);
  for (auto _ : s) benchmark::DoNotOptimize(ReadOnce(bytes, raw, limit, buf));
  s.SetBytesProcessed(static_cast<int64_t>(s.iterations()) * bytes);
}
void BM_Memcpy(benchmark::State& s) {
  const uint32_t bytes = static_cast<uint32_t>(s.range(0));
  std::vector<uint8_t> dst(bytes);
  for (auto _ : s) {
    std::memcpy(dst.data(), g_zpn.zpn_priv[0]->mem_window, bytes);
    benchmark::ClobberMemory();
  }
  s.SetBytesProcessed(static_cast<int64_t>(s.iterations()) * bytes);
}
// The order of the lists must match range(0) to range(2) in BM_ReadFifo: bytes, chunk limit, raw
// flag. Their product is 18 cases.
BENCHMARK(BM_ReadFifo)
    ->ArgsProduct({{64 << 10, 1 << 20, 12 << 20}, {0x600000, 100000, 50000}, {0, 1}})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Memcpy)->Arg(64 << 10)->Arg(1 << 20)->Arg(12 << 20)->Unit(benchmark::kMicrosecond);

using qvbench::BestSeconds;

void Summary() {
  std::printf("\nmemcpy time / ZPN_read_fifo time (target >= 0.25 merged):\n");
  for (uint32_t bytes : {64u << 10, 1u << 20, 12u << 20}) {
    std::vector<uint16_t> buf(bytes / 2);
    std::vector<uint8_t> dst(bytes);
    // One copy time per size serves as the baseline for all six combinations of limit and mode
    // below.
    const double copy = BestSeconds([&] {
      std::memcpy(dst.data(), g_zpn.zpn_priv[0]->mem_window, bytes);
      benchmark::ClobberMemory();
    });
    for (int limit : {0x600000, 100000, 50000}) {
      for (int16_t raw : {0, 1}) {
        const double t =
            BestSeconds([&] { benchmark::DoNotOptimize(ReadOnce(bytes, raw, limit, buf)); });
        if (raw) {
          std::printf("  %6u KiB  chunk %7d  %-6s  %.3f\n", bytes >> 10, limit, "raw", copy / t);
        } else {
          // A ratio of 0.25 means the read took four times as long as the memcpy. Only merged
          // reads get a verdict, as raw ones have no target.
          std::printf("  %6u KiB  chunk %7d  %-6s  %.3f  %s\n", bytes >> 10, limit, "merged",
                      copy / t, qvbench::Verdict(copy / t, 0.25));
        }
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (!SetUpModule()) {
    std::fprintf(stderr, "cannot set up the fake card\n");
    return 2;
  }
  qvbench::RunThenSummary(&argc, argv, Summary);
  // The driver state is reset while the bus its module was opened on still exists; only then is
  // the bus destroyed.
  zpn_state_reset();
  g_bus.reset();
  return 0;
}
