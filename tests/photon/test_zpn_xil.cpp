// DMA of the boards with their own PCIe DMA engine (fake ZPN-180), and the
// bridge DMA of the 9054 cards onto their memory window.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/plx_dma.h"
#include "photon/driver/xil_fun.h"
#include "tests/photon/zpn_test_util.h"

namespace {

using namespace qv;
using namespace qv::fakes;

// Checks block transfers on a fake board with its own DMA engine, and at the end on a bridge card.
// Up builds a fresh board, finds its device and memory window and fills the start of the window
// with a pattern. A test then calls a P9054 or XIL function and compares the buffer with window_,
// while EngineRuns and Moved tell how many bytes the engine carried and how many were plain
// copies. Up may be called again within a test; it replaces the board, so card_, dev_ and window_
// change with it and run counts start afresh.
class ZpnXil : public zpntest::ZpnFixture {
 protected:
  void Up(const nlohmann::json& options = nlohmann::json::object(), double access = 1e-6) {
    bus_.reset();
    zpn_state_reset();
    StartBus({ZpnCardJson("zpn180", "c", 1, 0, options)}, access);
    BringUp(0, 180);
    card_ = Card("c");
    dev_ = g_zpn.zpn_hPlx54[0];
    ASSERT_NE(dev_, nullptr);
    window_ = dev_->spaces[1].user_addr;
    ASSERT_NE(window_, nullptr);
    // The i >> 8 term makes neighbouring 256-byte blocks differ: byte 0 is 0 and byte 0x100 is 1.
    // Without it a read from an offset wrong by 256 would still match. The pattern covers the
    // first 0x40000 bytes.
    for (uint32_t i = 0; i < 0x40000; ++i) window_[i] = static_cast<uint8_t>(i * 7 + (i >> 8));
  }
  // Bytes carried by the engine since the board was started; a test with several transfers takes
  // the difference of two calls.
  uint32_t Moved() const {
    uint32_t n = 0;
    for (const auto& r : card_->EngineRuns()) n += r.total;
    return n;
  }
  ZpnCard* card_ = nullptr;
  WDC_DEVICE_HANDLE dev_ = nullptr;
  uint8_t* window_ = nullptr;
};

TEST_F(ZpnXil, ZeroBytesTouchNothing) {
  Up();
  uint8_t b[4] = {1, 2, 3, 4};
  // A count of zero succeeds with 1, for reads and writes and at both entry levels, without
  // starting the engine or changing the buffer.
  EXPECT_EQ(P9054_DMAReadBlock(dev_, 0, b, 0), 1);
  EXPECT_EQ(P9054_DMARdWrBlock(dev_, 1, 0, b, 0, 1, 2, 0), 1);
  EXPECT_EQ(XIL_DMAReadBlock(dev_, 2, 0, b, 0), 1);
  EXPECT_EQ(XIL_DMARdWrBlock(dev_, 1, 0, b, 0, 0, 2, 0), 1);
  EXPECT_TRUE(card_->EngineRuns().empty());
  EXPECT_EQ(b[0], 1);
}

TEST_F(ZpnXil, AlignmentSplitsCopiesAndDma) {
  Up();
  const uint32_t offset = 0x1100;
  for (uint32_t mode : {2u, 4u}) {
    for (uint32_t mis : {0u, 2u, 4u, 6u}) {
      for (uint32_t count : {2u, 4u, 10u, 14u, 4102u}) {
        SCOPED_TRACE(testing::Message()
                     << "mode " << mode << " addr%8 " << mis << " count " << count);
        // The 0xEE filling surrounds the destination, so a byte written before or behind it is
        // noticed.
        std::vector<uint8_t> raw(count + 64, 0xEE);
        // Rounds up to a multiple of 8 and leaves at least 16 guard bytes in front. With
        // raw.data() at 3 mod 8 the step is 5 + 16 = 21.
        uint8_t* base = raw.data() + (8 - reinterpret_cast<uintptr_t>(raw.data()) % 8) % 8 + 16;
        uint8_t* dst = base + mis;
        const size_t runs_before = card_->EngineRuns().size();
        const uint32_t moved_before = Moved();
        ASSERT_EQ(P9054_DMARdWrBlock(dev_, 1, offset, dst, count, 1, mode, 0), 1)
            << PLX_GetLastErr();
        EXPECT_EQ(std::memcmp(dst, window_ + offset, count), 0);
        for (uint8_t* q = raw.data(); q < dst; ++q) ASSERT_EQ(*q, 0xEE);
        for (uint8_t* q = dst + count; q < raw.data() + raw.size(); ++q) ASSERT_EQ(*q, 0xEE);
        // Expected share of the engine: head bytes are copied until the address suits the DMA,
        // whole groups of 4 follow by DMA, and the rest is copied. In mode 2, 4102 bytes at 2 mod
        // 8 split into 6 copied and 4096 by DMA; at 0 mod 8 it is 4100 by DMA and 2 copied.
        uint32_t head = 0;
        if (mode == 2 && mis) head = std::min(8 - mis, count);
        // Mode 4 copies at most one group of 4 and does not correct an offset of 2, so at 2 mod 8
        // the DMA starts at once.
        if (mode != 2 && (mis & 4)) head = std::min(4u, count);
        const uint32_t dma = (count - head) / 4 * 4;
        EXPECT_EQ(Moved() - moved_before, dma);
        if (dma) {
          ASSERT_GT(card_->EngineRuns().size(), runs_before);
          // The card address must advance with the copied head, or the data would be shifted
          // against the buffer.
          EXPECT_EQ(card_->EngineRuns()[runs_before].local, offset + head);
        } else {
          EXPECT_EQ(card_->EngineRuns().size(), runs_before);
        }
      }
    }
  }
  EXPECT_EQ(card_->PagesStillLocked(), 0);
}

TEST_F(ZpnXil, TheListedCasesOfTheSplit) {
  Up();
  // The alignment fixes the address modulo 8 that the split depends on; buf + 2 is then really at
  // 2 mod 8.
  alignas(8) uint8_t buf[32];
  // 10 bytes at 2 mod 8: 6 copied, 4 by DMA; 14 bytes aligned: 12 by DMA.
  ASSERT_EQ(XIL_DMAReadBlock(dev_, 2, 0x200, buf + 2, 10), 1);
  ASSERT_EQ(card_->EngineRuns().size(), 1u);
  EXPECT_EQ(card_->EngineRuns()[0].local, 0x206u);
  EXPECT_EQ(card_->EngineRuns()[0].total, 4u);
  ASSERT_EQ(XIL_DMAReadBlock(dev_, 2, 0x200, buf + 8, 14), 1);
  EXPECT_EQ(card_->EngineRuns()[1].local, 0x200u);
  EXPECT_EQ(card_->EngineRuns()[1].total, 12u);
  // Compares 14 bytes although the engine moved 12, so the two copied at the end are covered as
  // well.
  EXPECT_EQ(std::memcmp(buf + 8, window_ + 0x200, 14), 0);
}

TEST_F(ZpnXil, SmallCapacityTakesSeveralRounds) {
  Up({{"descriptors", 2}});
  std::vector<uint8_t> raw(5 * 4096 + 4096);
  // Page alignment makes the block cover exactly five pages; otherwise it would touch a sixth.
  uint8_t* dst = raw.data() + (4096 - reinterpret_cast<uintptr_t>(raw.data()) % 4096) % 4096;
  ASSERT_EQ(P9054_DMAReadBlock(dev_, 0x3000, dst, 5 * 4096), 1);
  // Two descriptors carry two pages a round, so five pages take rounds of 2, 2 and 1. The second
  // starts at 0x3000 + 0x2000 = 0x5000.
  EXPECT_EQ(card_->EngineRuns().size(), 3u);
  EXPECT_EQ(card_->EngineRuns()[0].pages.size(), 2u);
  EXPECT_EQ(card_->EngineRuns()[1].local, 0x3000u + 2 * 4096);
  EXPECT_EQ(std::memcmp(dst, window_ + 0x3000, 5 * 4096), 0);
  EXPECT_EQ(card_->PagesStillLocked(), 0);

  // With no descriptors a round could never move anything, so the read must fail instead of
  // looping.
  Up({{"descriptors", 0}});
  std::vector<uint8_t> b(64);
  EXPECT_EQ(P9054_DMAReadBlock(dev_, 0, b.data(), 64), 0);
  EXPECT_TRUE(card_->EngineRuns().empty());
}

TEST_F(ZpnXil, FailuresEndTheTransfer) {
  struct Row {
    const char* fault;
    bool timeout;
    const char* text;
  };
  const Row rows[] = {
      {"never_done", true, "Timeout ( 1.0 sec ) in DMA Transfer"},
      {"short", true, "Timeout ( 1.0 sec ) in DMA Transfer"},
      {"abort", false, "Transfer aborted !! - PCI reg. 6 = 0x1"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.fault);
    Up({{"engine_fault", r.fault}}, 1e-4);
    std::vector<uint8_t> b(4096);
    const double t0 = Timer();
    EXPECT_EQ(P9054_DMAReadBlock(dev_, 0, b.data(), 4096), 0);
    const double spent = Timer() - t0;
    if (r.timeout) {
      // The lower bound shows that the full second was waited for, the upper one that the wait
      // ends.
      EXPECT_GT(spent, 1.0);
      EXPECT_LT(spent, 10.0);
    }
    EXPECT_NE(std::string(PLX_GetLastErr()).find(r.text), std::string::npos) << PLX_GetLastErr();
    uint16_t status = 0;
    // Offset 6 is the PCI status register. Its abort and system error bits, 11-14, must not stay
    // set after a failure, or the next transfer could be blamed for them.
    WDC_PciReadCfg16(dev_, 6, &status);
    EXPECT_EQ(status & 0x7800, 0);
    EXPECT_EQ(card_->PagesStillLocked(), 0);
    // Closed: run bits and start bit cleared.
    EXPECT_EQ(card_->EngineReg(xil::kRun) & 3, 0u);
    EXPECT_EQ(card_->EngineReg(xil::kControl) & 1, 0u);
  }
}

TEST_F(ZpnXil, OpenRefusals) {
  Up();
  std::vector<uint8_t> b(64);
  void* p = b.data();
  // Non-null and non-zero start values show that a refused open resets both outputs.
  XilDmaContext* ctx = reinterpret_cast<XilDmaContext*>(1);
  uint32_t covered = 7;
  // The other arguments are valid, so the refusal comes from the 0x40 alone; the accepted call
  // below passes 0x20 in its place.
  EXPECT_EQ(XIL_DMAOpen(dev_, 0, &p, 0x40, 64, 0, &ctx, &covered), 0x2000001Bu);
  EXPECT_EQ(ctx, nullptr);
  EXPECT_EQ(covered, 0u);
  void* null_buf = nullptr;
  EXPECT_EQ(XIL_DMAOpen(dev_, 0, &null_buf, 0x20, 64, 0, &ctx, &covered), 0x2000001Bu);
  EXPECT_EQ(XIL_DMAOpen(nullptr, 0, &p, 0x20, 64, 0, &ctx, &covered), 0x2000001Bu);
  EXPECT_TRUE(card_->EngineRuns().empty());
  // A successful open is closed, and the lock goes with it.
  ASSERT_EQ(XIL_DMAOpen(dev_, 0x40, &p, 0x20, 64, 0, &ctx, &covered), 0u);
  EXPECT_EQ(covered, 64u);
  EXPECT_EQ(card_->EngineReg(xil::kLocal), 0x40u);
  EXPECT_EQ(card_->EngineReg(xil::kTotal), 64u);
  EXPECT_EQ(card_->EngineReg(xil::kChannel), 0x10001u);
  EXPECT_EQ(card_->EngineReg(xil::kChCfg0), 0x4000u);
  EXPECT_EQ(card_->EngineReg(xil::kMaxLen), 0xFFFu);
  XIL_DMAClose(dev_, ctx);
  // Closing a null context does no harm beyond leaving the message checked below.
  XIL_DMAClose(dev_, nullptr);
  EXPECT_EQ(card_->PagesStillLocked(), 0);
  EXPECT_NE(std::string(PLX_GetLastErr()).find("NULL DMA handle"), std::string::npos);
}

TEST_F(ZpnXil, RegisterAccessNeedsTheMappedWindow) {
  Up();
  uint32_t v32 = 0;
  uint16_t v16 = 0;
  EXPECT_EQ(XIL_WriteReg32(dev_, 0x2003, 0x12345678), 0);  // rounded down to 0x2000
  EXPECT_EQ(card_->EngineReg(xil::kLocal), 0x12345678u);
  EXPECT_EQ(XIL_ReadReg32(dev_, 0x2002, &v32), 0);
  EXPECT_EQ(v32, 0x12345678u);
  // The address is cut to 0x2003 and then to the even 0x2002, the upper half of the register at
  // 0x2000. In little-endian order that half of 0x12345678 is 0x1234.
  EXPECT_EQ(XIL_ReadReg16(dev_, 0x12003, &v16), 0);  // low 16 bits, even: 0x2002
  EXPECT_EQ(v16, 0x1234);
  // A null output pointer is answered with 1, the failure result of these functions.
  EXPECT_EQ(XIL_ReadReg32(dev_, 0x900, nullptr), 1);
  EXPECT_EQ(XIL_ReadReg16(dev_, 0x900, nullptr), 1);
  // A bridge card has no engine window.
  bus_.reset();
  zpn_state_reset();
  StartBus({ZpnCardJson("zpn150", "b", 1, 1)});
  BringUp(0, 150);
  WDC_DEVICE_HANDLE other = g_zpn.zpn_hPlx54[0];
  EXPECT_EQ(XIL_ReadReg32(other, 0x900, &v32), 1);
  EXPECT_EQ(XIL_WriteReg32(other, 0x900, 1), 1);
  EXPECT_EQ(XIL_WriteReg16(other, 0x900, 1), 1);
  EXPECT_EQ(XIL_ReadReg32(nullptr, 0x900, &v32), 1);
}

TEST_F(ZpnXil, WritesAreProgrammedCopies) {
  Up();
  uint8_t src[11] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
  std::memset(window_ + 0x500, 0xCC, 16);
  // Width 2, odd count: the last byte stays unwritten.
  EXPECT_EQ(P9054_DMARdWrBlock(dev_, 1, 0x501, src, 11, 0, 2, 0), 1);
  EXPECT_EQ(std::memcmp(window_ + 0x500, src, 10), 0);
  EXPECT_EQ(window_[0x50A], 0xCC);
  std::memset(window_ + 0x600, 0xCC, 16);
  EXPECT_EQ(P9054_DMARdWrBlock(dev_, 1, 0x603, src, 11, 0, 4, 0), 1);
  EXPECT_EQ(std::memcmp(window_ + 0x600, src, 8), 0);
  EXPECT_EQ(window_[0x608], 0xCC);
  // Writes beyond the window are refused, reads from space 0 give 0.
  const uint32_t size = static_cast<uint32_t>(dev_->spaces[1].size);
  // Eight bytes from size - 4 would run 4 bytes past the end, so the whole call is refused.
  EXPECT_EQ(P9054_DMARdWrBlock(dev_, 1, size - 4, src, 8, 0, 4, 0), 0);
  uint8_t b[8];
  EXPECT_EQ(P9054_DMARdWrBlock(dev_, 0, 0, b, 8, 1, 2, 0), 0);
  EXPECT_EQ(P9054_DMARdWrBlock(dev_, 1, size - 4, b, 8, 1, 2, 0), 0);
  EXPECT_TRUE(card_->EngineRuns().empty());
  EXPECT_TRUE(bus_->bridge("c") == nullptr || bus_->bridge("c")->DmaStarts().empty());
}

TEST_F(ZpnXil, LargeBlocksSplitIntoEngineTransfers) {
  Up();
  // The board has no bridge: its block functions go to the engine.
  EXPECT_NE(dev_->dma_hook.read_block, nullptr);
  EXPECT_EQ(bus_->bridge("c"), nullptr);
  const uint32_t n = 0x700000 + 0x2000;
  std::vector<uint8_t> b(n);
  ASSERT_EQ(P9054_DMAReadLargeBlock(dev_, 0, b.data(), n), 1);
  // The block is larger than the pattern from Up, so the comparison uses the window itself.
  EXPECT_EQ(std::memcmp(b.data(), window_, n), 0);
  EXPECT_GE(card_->EngineRuns().size(), 2u);
  // The sizes of the parts must add up to n, with no byte moved twice or left to a copy.
  EXPECT_EQ(Moved(), n);
  EXPECT_EQ(card_->PagesStillLocked(), 0);
}

TEST_F(ZpnXil, BridgeCardsReadTheirWindowByBridgeDma) {
  StartBus({ZpnCardJson("zpn150", "c", 1, 0)});
  BringUp(0, 150);
  WDC_DEVICE_HANDLE dev = g_zpn.zpn_hPlx54[0];
  // Without a block hook the P9054 functions use the bridge's own DMA.
  ASSERT_EQ(dev->dma_hook.read_block, nullptr);
  uint8_t* win = dev->spaces[3].user_addr;
  ASSERT_NE(win, nullptr);
  // Falling values differ from the pattern used for the engine board and from the zeros in b.
  for (int i = 0; i < 256; ++i) win[0x800 + i] = static_cast<uint8_t>(255 - i);
  std::vector<uint8_t> b(256);
  ASSERT_EQ(P9054_DMAReadBlock(dev, 0x800, b.data(), 256), 1) << PLX_GetLastErr();
  EXPECT_EQ(std::memcmp(b.data(), win + 0x800, 256), 0);
  std::vector<uint8_t> w(64, 0x5A);
  // The call names space 1, yet the bytes must arrive in the window of spaces[3]. The 64 bytes
  // fill 0x40 to 0x7F, whose two ends are checked.
  ASSERT_EQ(P9054_DMARdWrBlock(dev, 1, 0x40, w.data(), 64, 0, 4, 0), 1);
  EXPECT_EQ(win[0x40], 0x5A);
  EXPECT_EQ(win[0x7F], 0x5A);
  ASSERT_FALSE(bus_->bridge("c")->DmaStarts().empty());
}

}  // namespace
