// ZPN_read_data_page on fake cards: a ZPN-150 by bridge DMA and a ZPN-140
// through its window by kernel memory transfers, beside a memcpy of the
// same bytes in the same run.
//
// The summary prints memcpy time / read time (target >= 0.5), the best of
// five rounds each.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "best_seconds.h"
#include "photon/core/zpn_state.h"
#include "photon/driver/zpn.h"
#include "photon/driver/zpn_hard.h"
#include "tests/fakes/fake_bus_fixture.h"
#include "tests/fakes/zpn_card.h"

namespace {

using namespace qv;

std::unique_ptr<fakes::ScopedFakeBus> g_bus;

// Fills slot m of the driver state and opens the card. The data structures must be in place before
// zpn_open_device, and the module is counted as active only once that call has returned 0. card_no
// is 0 for both modules, each being the only card of its type.
bool BringUp(int m, int type, int card_no) {
  auto& z = g_zpn;
  z.zpn_mod[m] = {static_cast<int16_t>(type), 0, 0, 1, 0, 0};
  z.cardNum[m] = card_no;
  z.zpndata[m] = std::make_unique<CountingData>();
  z.zpn_priv[m] = std::make_unique<_CountingPrivData>();
  if (zpn_open_device(m, type) != 0) return false;
  set_module_parameter_limits(m);
  set_module_register_layout(m);
  zpn_set_module_access(m, type);
  z.used_zpn[m] = 1;
  ++z.active_mod_count;
  auto& p = *z.zpn_priv[m];
  p.fifo_type = 0;
  p.meas_active = 0;
  // Block length and routing channels fix the page size: 4096 * 4 values of 2 bytes are 32 KiB, so
  // 256 pages fill the 8 MiB window given to the ZPN-150.
  p.block_length = 4096;
  p.routing_channels = 4;
  p.frames_per_page = 1;
  p.page_bits = 2;
  p.mem_pages = type == 140 ? 128 : 256;  // 4 MiB and 8 MiB of pages of 32 KiB
  // Summary copies straight from this window, so a module without one counts as failed.
  return p.mem_window != nullptr;
}

bool SetUpModules() {
  fakes::RegisterPhotonModels();
  nlohmann::json cards = nlohmann::json::array();
  cards.push_back(fakes::ZpnCardJson("zpn150", "dma", 1, 1, {{"window_size", 0x800000}}));
  cards.push_back(fakes::ZpnCardJson("zpn140", "win", 1, 2));
  g_bus = std::make_unique<fakes::ScopedFakeBus>(nlohmann::json{{"cards", cards}});
  if (!g_bus->ok()) return false;
  zpn_take_kernel_ref();
  // The kernel reference is taken before either card is opened, and module 1 is tried only if
  // module 0 came up.
  return BringUp(0, 150, 0) && BringUp(1, 140, 0);
}

// Must agree with block_length and routing_channels in BringUp, since the buffers and page counts
// are worked out from it.
constexpr uint32_t kPageBytes = 2 * 4 * 4096;

uint32_t Pages(int m, uint32_t bytes) {
  (void)m;
  return bytes / kPageBytes;
}

// The page range includes its last page, hence the -1: 32 KiB reads pages 0 to 0, and 4 MiB reads
// 0 to 127. bytes must be at least one page, or the last page would be -1.
void ReadPages(int m, uint32_t bytes, std::vector<uint16_t>& buf) {
  ZPN_read_data_page(static_cast<int16_t>(m), 0, static_cast<int32_t>(Pages(m, bytes)) - 1,
                     buf.data());
}

void BM_ReadPage(benchmark::State& s) {
  const int m = static_cast<int>(s.range(0));
  const uint32_t bytes = static_cast<uint32_t>(s.range(1));
  std::vector<uint16_t> buf(bytes / 2);
  for (auto _ : s) ReadPages(m, bytes, buf);
  s.SetBytesProcessed(static_cast<int64_t>(s.iterations()) * bytes);
}
// The largest case, 128 pages, is all that module 1 is set up with and half of module 0's pages.
BENCHMARK(BM_ReadPage)
    ->ArgsProduct({{0, 1}, {kPageBytes, 32 * kPageBytes, 128 * kPageBytes}})
    ->Unit(benchmark::kMicrosecond);

using qvbench::BestSeconds;

void Summary() {
  std::printf("\nmemcpy time / ZPN_read_data_page time (target >= 0.5):\n");
  for (int m : {0, 1}) {
    for (uint32_t pages : {1u, 32u, 128u}) {
      const uint32_t bytes = pages * kPageBytes;
      std::vector<uint16_t> buf(bytes / 2);
      std::vector<uint8_t> dst(bytes);
      // The baseline is timed again for each module, from that module's own window, so that copy
      // and read start from the same memory.
      const uint8_t* src = g_zpn.zpn_priv[m]->mem_window;
      const double copy = BestSeconds([&] {
        std::memcpy(dst.data(), src, bytes);
        benchmark::ClobberMemory();
      });
      const double t = BestSeconds([&] { ReadPages(m, bytes, buf); });
      std::printf("  %-22s %4u pages (%5u KiB)  %.3f  %s\n",
                  m == 0 ? "ZPN-150, bridge DMA" : "ZPN-140, kernel transfer", pages, bytes >> 10,
                  copy / t, qvbench::Verdict(copy / t, 0.5));
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (!SetUpModules()) {
    std::fprintf(stderr, "cannot set up the fake cards\n");
    return 2;
  }
  qvbench::RunThenSummary(&argc, argv, Summary);
  // The driver state goes first, while the fake bus still exists.
  zpn_state_reset();
  g_bus.reset();
  return 0;
}
