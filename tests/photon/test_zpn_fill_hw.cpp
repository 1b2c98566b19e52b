// Memory fill on fake cards: the module's own fill watched by the state
// function, the software fill by kernel string writes, the segment mask of
// a page fill, time-outs and refusals.
#include "photon/driver/zpn_meas_priv.h"
#include "tests/photon/zpn_meas_util.h"

namespace {

using namespace qv;
using namespace qv::zpnreg;
using qv::fakes::ZpnCard;

class ZpnFillHw : public zpntest::ZpnMeasFixture {};

TEST_F(ZpnFillHw, TwoModulesFillByThemselvesWhileThePollWatches) {
  StartBus({CardJson("zpn150", "a", 1, {{"fill_polls", 2}}),
            CardJson("zpn150", "b", 2, {{"fill_polls", 5}})});
  Hw(0, 150, 0);
  Hw(1, 150, 1);
  ZpnCard* a = Card("a");
  ZpnCard* b = Card("b");
  for (ZpnCard* c : {a, b}) {
    for (uint64_t w = 0; w < c->MemWords(); w += 4099) c->SetMemWord(w, 0x5A5A);
    c->SetMemWord(0, 0x1234);
  }
  OUTDW(0, kMemAddress, 0x2468);  // the address a transfer left
  OUTDW(1, kMemAddress, 0x1357);
  const uint16_t r14a = a->Reg(kInUse), r14b = b->Reg(kInUse);
  ASSERT_EQ(ZPN_fill_memory(-1, -1, -1, 0), 2);
  EXPECT_EQ(a->Reg(kInUse) & 0xF, 0xF);  // every segment selected
  EXPECT_EQ(State(0) & 0x8000, 0x8000);
  EXPECT_EQ(State(1) & 0x8000, 0x8000);
  uint16_t s0 = State(0);
  while (s0 & 0x8000) s0 = State(0);
  EXPECT_EQ(State(1) & 0x8000, 0x8000);  // the second still fills
  EXPECT_EQ(g_zpn.fill_not_ready[0], 0);
  EXPECT_EQ(INPDW(0, kMemAddress), 0x2468u);
  EXPECT_EQ(a->Reg(kInUse), r14a);
  while (State(1) & 0x8000) {
  }
  EXPECT_EQ(INPDW(1, kMemAddress), 0x1357u);
  EXPECT_EQ(b->Reg(kInUse), r14b);
  for (ZpnCard* c : {a, b}) EXPECT_EQ(c->MemSum(), 0u);
}

TEST_F(ZpnFillHw, ArgumentTable) {
  ZpnCard* c = HwOne(150, "zpn150");
  for (uint64_t w = 0; w < c->MemWords(); w += 977) c->SetMemWord(w, 3);
  const uint64_t sum = c->MemSum();
  struct Row {
    int32_t block, page;
    int16_t result;
  };
  const int32_t pages = Priv(0).mem_pages;
  const Row rows[] = {
      {1, -1, ZPN_WRONG_PAR2},  // one routing channel only
      {-1, pages, -15},         // page out of range
      {-2, 0, ZPN_WRONG_PAR2},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(::testing::Message() << r.block << " " << r.page);
    EXPECT_EQ(ZPN_fill_memory(0, r.block, r.page, 0), r.result);
  }
  ASSERT_EQ(Set(27, 1), 0);
  ASSERT_NE(Priv(0).fifo_type, 0);
  EXPECT_EQ(ZPN_fill_memory(0, -1, -1, 0), ZPN_NOT_AVAIL);
  EXPECT_EQ(c->Fills(), 0);
  EXPECT_EQ(c->MemSum(), sum);
}

TEST_F(ZpnFillHw, SeveralPagesButOneBlockIsRefused) {
  StartBus({CardJson("zpn700", "c", 1)});
  Hw(0, 700);
  _CountingMemInfo info{};
  ASSERT_EQ(ZPN_configure_memory(0, 10, 2, &info), 0);
  ASSERT_GT(Priv(0).mem_pages, 1);
  EXPECT_EQ(ZPN_fill_memory(0, 3, -1, 0), ZPN_WRONG_PAR2);
  EXPECT_EQ(g_zpn.fill_not_ready[0], 0);
  EXPECT_EQ(Card("c")->Fills(), 0);
}

TEST_F(ZpnFillHw, Zpn130OneBlockByTransferChangesThatBlockOnly) {
  ZpnCard* c = HwOne(130, "zpn130");
  _CountingMemInfo info{};
  ASSERT_EQ(ZPN_configure_memory(0, 8, 2, &info), 0);
  const int bl = Priv(0).block_length;
  ASSERT_EQ(bl, 256);
  for (uint64_t w = 0; w < c->MemWords(); ++w) c->SetMemWord(w, 0x7777);
  OUTW(0, kPageAddress, 5);
  ASSERT_EQ(ZPN_fill_memory(0, 2, 1, 0x0042), 0);
  const uint64_t first = (1ull << Priv(0).page_bits | 2) * bl;
  for (uint64_t w = 0; w < c->MemWords(); ++w) {
    const bool in = w >= first && w < first + bl;
    if (c->MemWord(w) != (in ? 0x0042 : 0x7777)) {
      ADD_FAILURE() << "word " << w;
      break;
    }
  }
  EXPECT_EQ(c->Reg(kPageAddress), 5);  // the address is put back
  EXPECT_EQ(c->Fills(), 0);
}

TEST_F(ZpnFillHw, TransferWithoutBufferOrWithAFailingWrite) {
  ZpnCard* c = HwOne(130, "zpn130", {{"data_port_fault", true}});
  OUTW(0, kPageAddress, 9);
  EXPECT_EQ(fill_memory_by_transfer(0, 0, 0, 1), ZPN_WINDRV_ERR);
  EXPECT_EQ(c->Reg(kPageAddress), 9);
  g_zpn.string_transfer_buf[0].clear();
  EXPECT_EQ(fill_memory_by_transfer(0, 0, 0, 1), ZPN_MEM_ALLOC);
}

TEST_F(ZpnFillHw, PageFillSelectsItsSegments) {
  // A 700: 4M words in 8 segments of 512K words; with 4 routing bits at
  // resolution 12 one page is 64K words: smaller than a segment, so the
  // driver fills the page block by block.
  ZpnCard* c = HwOne(700, "zpn700");
  _CountingMemInfo info{};
  ASSERT_EQ(ZPN_configure_memory(0, 12, 4, &info), 0);
  const uint64_t page_words = 16ull * 4096;
  c->SetMemWord(3 * page_words + 100, 9);
  c->ClearLog();
  c->SetLogging(true);
  ASSERT_EQ(ZPN_fill_memory(0, -1, 3, 0), 0);
  EXPECT_EQ(c->Fills(), 16);
  EXPECT_EQ(c->MemWord(3 * page_words + 100), 0);
  // 7 routing bits: a page of 512K words is one segment; page 3 sets mask
  // bit 3 alone and the module fills it by itself.
  ASSERT_EQ(ZPN_configure_memory(0, 12, 7, &info), 0);
  const uint64_t seg = 0x80000;
  for (uint64_t w = 0; w < c->MemWords(); w += 1001) c->SetMemWord(w, 5);
  const uint64_t before = c->MemSum();
  uint64_t in_page = 0;
  for (uint64_t w = 3 * seg; w < 4 * seg; ++w) in_page += c->MemWord(w);
  const uint16_t r14 = c->Reg(kInUse);
  c->SetFillPolls(-1);
  ASSERT_EQ(ZPN_fill_memory(0, -1, 3, 0), 1);
  EXPECT_EQ(c->Reg(kInUse) & 0xFF, 0x08);
  EXPECT_EQ(State() & 0x8000, 0x8000);
  c->SetFillPolls(2);
  uint16_t s = State();
  for (int i = 0; i < 10 && (s & 0x8000); ++i) s = State();
  EXPECT_EQ(s & 0x8000, 0);
  EXPECT_EQ(c->Reg(kInUse), r14);
  EXPECT_EQ(c->MemSum(), before - in_page);
}

TEST_F(ZpnFillHw, StuckZpn130PageFillTimesOut) {
  StartBus({CardJson("zpn130", "c", 1, {{"fill_polls", -1}, {"fpga", 0x302}})}, 0.01);
  Hw(0, 130);
  g_zpn.FPGA_ver[0] = 0x302;
  _CountingMemInfo info{};
  ASSERT_EQ(ZPN_configure_memory(0, 6, 4, &info), 0);
  ASSERT_GT(Priv(0).routing_channels, 8);
  ZpnCard* c = Card("c");
  const uint16_t r16 = c->Reg(kFill);
  const double t0 = Timer();
  EXPECT_EQ(ZPN_fill_memory(0, -1, 0, 0), ZPN_FILL_TOUT);
  EXPECT_GE(Timer() - t0, 2.5);
  EXPECT_EQ(c->Reg(kFill) & ~0x1u, r16 & ~0x1u);
  EXPECT_EQ(g_zpn.zpn_error, ZPN_FILL_TOUT);
}

TEST_F(ZpnFillHw, TwoTdcFillRefusedWhileTheFirmwareUsesTheBank) {
  ZpnCard* c = HwOne(330, "yrd330");
  D().mem_bank = 2;
  c->SetXreg(0, kXStatus, 0x40000);
  c->ClearLog();
  c->SetLogging(true);
  EXPECT_EQ(YRD_fill_memory(0, 0, -1, 5), -49);
  for (const auto& w : c->WinLog()) EXPECT_FALSE(w.xreg && (w.n == 9 || w.n == 10)) << w.n;
  // Bank 1 is free: its fill starts and the poll sees it end.
  EXPECT_EQ(YRD_fill_memory(0, 1, -1, 5), 1);
  EXPECT_EQ(c->Xreg(0, kXFillValue), 5u);
  EXPECT_EQ(c->Xreg(0, kXMode) & 0x180, 0x100u);
  c->SetXreg(0, kXStatus, c->Xreg(0, kXStatus) & ~0x40000u);
  EXPECT_EQ(State() & 0x8000, 0x8000);
  uint16_t s = State();
  for (int i = 0; i < 10 && (s & 0x8000); ++i) s = State();
  EXPECT_EQ(s & 0x8000, 0);
  EXPECT_EQ(c->Xreg(0, kXMode) & 0x180, 0u);
  EXPECT_EQ(YRD_fill_memory(0, static_cast<int16_t>(Priv(0).mem_pages), -1, 5), ZPN_WRONG_PAR2);
  EXPECT_EQ(YRD_fill_memory(0, 0, 2, 5), -15);
}

}  // namespace
