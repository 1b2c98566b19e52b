// Block, frame and page transfers on fake cards: every path (data port,
// window and kernel transfer, window and bridge DMA, the DMA engine, the
// two-TDC block mapping) gives the memory's pattern, leaves the words
// outside the range alone and puts the address registers back.
#include <cstring>

#include "common/qv_file.h"
#include "support/test_env.h"
#include "zpn_test_util.h"

namespace {

using namespace qv;
using namespace qv::zpnreg;
using qv::fakes::ZpnCardJson;

// Keeps bits 13 to 28 of the product, so neighbouring words look unrelated and a copy shifted by a
// word is noticed. Pattern(0) is 0 and Pattern(1) is 0xF1BB. The 64-bit argument keeps the product
// from wrapping for the indexes used here.
uint16_t Pattern(uint64_t w) { return static_cast<uint16_t>((w * 2654435761u) >> 13); }

struct CardCase {
  const char* model;
  int type;
  const char* path;
};
// The tests pick cards by position (0 is the data port card, 2 the bridge DMA card), so new rows
// belong at the end.
const CardCase kCards[] = {
    {"zpn130", 130, "data port"},
    {"zpn140", 140, "window / kernel transfer"},
    {"zpn150", 150, "window / bridge DMA"},
    {"zpn180", 180, "DMA engine"},
};

class ZpnRead : public zpntest::ZpnFixture {
 protected:
  // Starts a bus with one card and gives module 0 a small fixed geometry: 256 words a block, 4
  // blocks a page, 64 pages. Block b of page p therefore starts at word p * 1024 + b * 256, and
  // the 65536 words filled with Pattern cover the whole memory. The tests work out their expected
  // offsets from these numbers, so a change here has to be carried into them.
  void SetUpCard(const CardCase& c) {
    StartBus({ZpnCardJson(c.model, "c", 1, 1)});
    BringUp(0, c.type);
    zpn_set_module_access(0, c.type);
    card_ = Card0();
    auto& p = Priv(0);
    p.fifo_type = 0;
    p.meas_active = 0;
    p.block_length = 256;
    p.routing_channels = 4;
    p.frames_per_page = 1;
    p.mem_pages = 64;
    p.mem_blocks = 256;
    p.page_bits = 2;
    g_zpn.zpndata[0]->adc_resolution = 8;
    g_zpn.string_transfer_buf[0].assign(8200, 0);
    if (c.type == 130) card_->SetReg(kFill, 0x30);  // the port memory's block length: 256
    for (uint64_t w = 0; w < 64 * 1024; ++w) card_->SetMemWord(w, Pattern(w));
  }
  qv::fakes::ZpnCard* Card0() { return Card("c"); }
  // Reads the address through the driver, so that a test can compare the value before and after a
  // transfer.
  uint32_t Address() {
    uint32_t a = 0;
    read_mem_address(0, &a);
    return a;
  }
  // Looked up again by each SetUpCard. Between a TearDown and the next SetUpCard it must not be
  // used.
  qv::fakes::ZpnCard* card_ = nullptr;
};

TEST_F(ZpnRead, PathsAgree) {
  for (const auto& c : kCards) {
    SCOPED_TRACE(c.path);
    SetUpCard(c);
    // A fatal assertion inside a helper leaves only that helper, so the test has to stop here
    // itself.
    if (HasFatalFailure()) return;
    // A start value other than zero tells a restored register from one that was merely cleared.
    card_->SetReg(kPageAddress, 0x15);
    const uint32_t addr = Address();
    const uint16_t reg16 = card_->Reg(kFill);
    // Blocks: below and above every direct-copy limit.
    struct Piece {
      // Both ends are inclusive and count words inside the block; -1 as the end means the last
      // word, so 10 to -1 covers words 10 to 255.
      int32_t block, page;
      int16_t from, to;
    } pieces[] = {
        {0, 0, 10, -1}, {1, 3, 0, 5}, {3, 63, 100, 163}, {2, 7, 0, 255}, {0, 1, 255, 255}};
    for (const auto& pc : pieces) {
      std::vector<uint16_t> buf(256, 0xEEEE);
      ASSERT_EQ(ZPN_read_block(0, pc.block, 0, pc.page, pc.from, pc.to, buf.data()), 0);
      const int last = pc.to == -1 ? 255 : pc.to;
      for (int w = 0; w < 256; ++w) {
        // The buffer is indexed by the word's place in the block, not by its distance from the
        // start of the range. For block 3 of page 63, buf[100] must hold memory word 64512 + 768 +
        // 100 = 65380, and buf[0] to buf[99] keep their filler.
        const uint64_t o = pc.page * 1024ull + pc.block * 256ull + w;
        if (w < pc.from || w > last)
          EXPECT_EQ(buf[w], 0xEEEE) << w;
        else
          ASSERT_EQ(buf[w], Pattern(o)) << "block " << pc.block << " word " << w;
      }
      EXPECT_EQ(Address(), addr);
      EXPECT_EQ(card_->Reg(kFill), reg16);
    }
    // Frames and pages.
    std::vector<uint16_t> frame(1024 + 8, 0xEEEE);
    ASSERT_EQ(ZPN_read_data_frame(0, -1, 5, frame.data()), 0);
    for (int w = 0; w < 1024; ++w) ASSERT_EQ(frame[w], Pattern(5 * 1024 + w)) << w;
    EXPECT_EQ(frame[1024], 0xEEEE);
    std::vector<uint16_t> one(1024);
    // With one frame per page, frame 0 has to give the same 1024 words as frame -1 did.
    ASSERT_EQ(ZPN_read_data_frame(0, 0, 5, one.data()), 0);
    EXPECT_TRUE(std::equal(one.begin(), one.end(), frame.begin()));
    std::vector<uint16_t> pages(20 * 1024 + 8, 0xEEEE);
    // The last page is included: 10 to 29 is 20 pages, or 20480 words, and the word after them
    // must keep its filler.
    ASSERT_EQ(ZPN_read_data_page(0, 10, 29, pages.data()), 0);
    for (int w = 0; w < 20 * 1024; ++w) ASSERT_EQ(pages[w], Pattern(10 * 1024 + w)) << w;
    EXPECT_EQ(pages[20 * 1024], 0xEEEE);
    EXPECT_EQ(Address(), addr);
    // Runs the fixture's cycle by hand so that the next card starts fresh. SetUp has to come last,
    // because gtest calls TearDown once more after the test body.
    TearDown();
    SetUp();
  }
}

// Six blocks lie in two halves of three: block n is number n % 3 in half n / 3. Halves are
// 0x4000000 bytes apart and blocks 0x10000 words of 4 bytes, so block 5 starts at byte 0x4000000 +
// 0x80000 = 0x4080000.
TEST_F(ZpnRead, TwoTdcBlockMapping) {
  StartBus({ZpnCardJson("yrd330", "y", 1, 1)});
  BringUp(0, 330);
  zpn_set_module_access(0, 330);
  auto& p = Priv(0);
  p.fifo_type = 0;
  p.block_length = 4096;
  p.routing_channels = 6;
  p.frames_per_page = 1;
  p.mem_pages = 1;
  uint8_t* win = p.mem_window;
  ASSERT_NE(win, nullptr);
  auto word_at = [&](int half, int b, int w) {
    uint32_t v;
    std::memcpy(&v, win + half * 0x4000000ull + 4ull * (b * 0x10000ull + w), 4);
    return v;
  };
  for (int half = 0; half < 2; ++half)
    for (int b = 0; b < 3; ++b)
      for (int w = 0; w < 4096; ++w) {
        // The top byte holds the block number plus one and the rest the word index, so a wrong
        // block and a wrong word both show. Word 8 of block 4 is 0x05000008.
        const uint32_t v = 0x01000000u * (half * 3 + b + 1) + w;
        std::memcpy(win + half * 0x4000000ull + 4ull * (b * 0x10000ull + w), &v, 4);
      }
  for (int block : {0, 2, 4, 5}) {
    SCOPED_TRACE(block);
    std::vector<uint32_t> buf(4096, 0xEEEEEEEE);
    ASSERT_EQ(ZPN_read_block(0, block, 0, 0, 8, 2000, buf.data()), 0);
    EXPECT_EQ(buf[7], 0xEEEEEEEEu);
    EXPECT_EQ(buf[8], word_at(block / 3, block % 3, 8));
    EXPECT_EQ(buf[2000], word_at(block / 3, block % 3, 2000));
    EXPECT_EQ(buf[2001], 0xEEEEEEEEu);
    // Below the direct-copy limit as well.
    ASSERT_EQ(ZPN_read_block(0, block, 0, 0, 3000, 3004, buf.data()), 0);
    EXPECT_EQ(buf[3004], word_at(block / 3, block % 3, 3004));
  }
  std::vector<uint16_t> b16(16);
  // The block read with a reduction factor is refused on this card even at factor 1.
  EXPECT_EQ(ZPN_read_data_block(0, 0, 0, 1, 0, 3, b16.data()), -26);
}

TEST_F(ZpnRead, ReductionKeepsTheGuardWords) {
  for (int ci : {0, 2}) {
    SCOPED_TRACE(kCards[ci].path);
    SetUpCard(kCards[ci]);
    std::vector<uint16_t> buf(256 + 16, 0xEEEE);
    // Factor 3 acts as 2: 128 points of the 256-word block.
    ASSERT_EQ(ZPN_read_data_block(0, 1, 2, 3, 0, -1, buf.data()), 0);
    for (int k = 0; k < 128; ++k) {
      // Point k is the mean of words 2k and 2k + 1 of block 1 in page 2, with the fraction
      // dropped. Point 0 comes from memory words 2304 and 2305.
      const uint64_t o = 2 * 1024 + 256 + 2 * k;
      ASSERT_EQ(buf[k], static_cast<uint16_t>((uint32_t{Pattern(o)} + Pattern(o + 1)) >> 1)) << k;
    }
    for (int k = 128; k < 256 + 16; ++k) ASSERT_EQ(buf[k], 0xEEEE) << k;
    // A part of the points, reduced by 8.
    std::vector<uint16_t> part(64, 0xEEEE);
    // The range counts points after the reduction, and the buffer is indexed by point. Points 4 to
    // 9 at factor 8 use words 32 to 79, and part[4] is the mean of words 32 to 39.
    ASSERT_EQ(ZPN_read_data_block(0, 0, 0, 8, 4, 9, part.data()), 0);
    EXPECT_EQ(part[3], 0xEEEE);
    uint32_t s = 0;
    for (int i = 0; i < 8; ++i) s += Pattern(4 * 8 + i);
    EXPECT_EQ(part[4], s >> 3);
    EXPECT_EQ(part[10], 0xEEEE);
    TearDown();
    SetUp();
  }
}

TEST_F(ZpnRead, ArgumentsAndIdleModules) {
  SetUpCard(kCards[2]);
  std::vector<uint16_t> buf(2048, 0xEEEE);
  // Each row breaks one argument. The codes are counted per function, so a number means little
  // without the call: -16 is the page in ZPN_read_block but the factor in ZPN_read_data_block.
  struct Row {
    const char* what;
    int16_t result;
    // A plain function pointer is enough because the lambdas capture nothing.
    int16_t (*call)(uint16_t*);
  } rows[] = {
      {"block 4", -14, [](uint16_t* b) { return ZPN_read_block(0, 4, 0, 0, 0, 3, b); }},
      {"frame 1", -15, [](uint16_t* b) { return ZPN_read_block(0, 0, 1, 0, 0, 3, b); }},
      {"page 64", -16, [](uint16_t* b) { return ZPN_read_block(0, 0, 0, 64, 0, 3, b); }},
      {"from 256", -17, [](uint16_t* b) { return ZPN_read_block(0, 0, 0, 0, 256, 3, b); }},
      {"to before from", -18, [](uint16_t* b) { return ZPN_read_block(0, 0, 0, 0, 5, 3, b); }},
      {"null data", -19, [](uint16_t*) { return ZPN_read_block(0, 0, 0, 0, 0, 3, nullptr); }},
      {"factor above the length", -16,
       [](uint16_t* b) { return ZPN_read_data_block(0, 0, 0, 257, 0, 3, b); }},
      {"point 128 at factor 2", -17,
       [](uint16_t* b) { return ZPN_read_data_block(0, 0, 0, 2, 128, -1, b); }},
      {"frame -2", -14, [](uint16_t* b) { return ZPN_read_data_frame(0, -2, 0, b); }},
      {"last page below first", -15, [](uint16_t* b) { return ZPN_read_data_page(0, 3, 2, b); }},
      {"write: to 256", -17, [](uint16_t* b) { return ZPN_write_data_block(0, 0, 0, 0, 256, b); }},
      {"module 40", -32, [](uint16_t* b) { return ZPN_read_data_page(40, 0, 0, b); }},
      {"inactive", -33, [](uint16_t* b) { return ZPN_read_data_page(3, 0, 0, b); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(row.call(buf.data()), row.result);
    EXPECT_EQ(buf[0], 0xEEEE);
  }
  // A FIFO mode refuses; a measuring module moves nothing.
  Priv(0).fifo_type = 5;
  EXPECT_EQ(ZPN_read_data_page(0, 0, 0, buf.data()), -26);
  Priv(0).fifo_type = 0;
  Priv(0).meas_active = 1;
  // The result is 0 although no data arrived, so callers cannot tell an idle read from a real one
  // by the result.
  EXPECT_EQ(ZPN_read_block(0, 0, 0, 0, 0, -1, buf.data()), 0);
  EXPECT_EQ(buf[0], 0xEEEE);
}

TEST_F(ZpnRead, FailuresPutTheRegistersBack) {
  // Bridge DMA failing.
  SetUpCard(kCards[2]);
  card_->SetReg(kPageAddress, 0x33);
  const uint32_t addr = Address();
  card_->FailDmaAt(1);
  std::vector<uint16_t> buf(4096);
  // The error must come back as the result and also stay in the module's own error slot.
  EXPECT_EQ(ZPN_read_data_page(0, 0, 1, buf.data()), -36);
  EXPECT_EQ(g_zpn.zpn_mod_error[0], -36);
  EXPECT_EQ(Address(), addr);
  TearDown();
  SetUp();
  // A kernel memory transfer that the kernel driver refuses (its bus
  // address decodes to no card).
  SetUpCard(kCards[1]);
  card_->SetReg(kMemAddress, 0x40);
  const uint32_t addr2 = Address();
  // Only the bus address is moved, so the arguments still pass their checks and the failure comes
  // from the transfer itself.
  Priv(0).ring_bus_addr += 0x40000000;
  buf.assign(4096, 0xEEEE);
  EXPECT_EQ(ZPN_read_data_page(0, 1, 1, buf.data()), -27);
  EXPECT_EQ(g_zpn.zpn_mod_error[0], -27);
  EXPECT_EQ(Address(), addr2);
  // A range outside the mapped window is refused before anything moves.
  Priv(0).mem_pages = 4096;
  EXPECT_EQ(ZPN_read_data_page(0, 4000, 4000, buf.data()), -26);
  EXPECT_EQ(Address(), addr2);
}

TEST_F(ZpnRead, WritesAndPagesToFile) {
  SetUpCard(kCards[2]);
  std::vector<uint16_t> src(256);
  for (int i = 0; i < 256; ++i) src[i] = static_cast<uint16_t>(0x7000 + i);
  // The source is indexed like the block: src[10] goes to word 10 of block 2 in page 1, which is
  // memory word 1024 + 512 + 10. The words at 9 and 21 must stay as they were.
  ASSERT_EQ(ZPN_write_data_block(0, 2, 1, 10, 20, src.data()), 0);
  EXPECT_EQ(card_->MemWord(1024 + 512 + 9), Pattern(1024 + 512 + 9));
  EXPECT_EQ(card_->MemWord(1024 + 512 + 10), 0x7000 + 10);
  EXPECT_EQ(card_->MemWord(1024 + 512 + 20), 0x7000 + 20);
  EXPECT_EQ(card_->MemWord(1024 + 512 + 21), Pattern(1024 + 512 + 21));

  qv_test::TempDir dir;
  const std::string path = dir / "pages.bin";
  _file_class f{};
  ASSERT_GE(create_file(&f, path.c_str()), 0);
  ASSERT_EQ(ZPN_read_data_page_to_file(0, 2, 4, &f), 0);
  // Closed before the file is opened again for reading, so that all written data is there.
  close_and_free(&f);
  std::FILE* in = std::fopen(path.c_str(), "rb");
  ASSERT_NE(in, nullptr);
  // Room for one page more than was written, so a count of exactly 3 * 1024 words also shows that
  // the file ends there.
  std::vector<uint16_t> back(4 * 1024);
  EXPECT_EQ(std::fread(back.data(), 2, back.size(), in), 3u * 1024);
  std::fclose(in);
  for (int w = 0; w < 3 * 1024; ++w) ASSERT_EQ(back[w], Pattern(2 * 1024 + w)) << w;
  // A failing write is reported (an object without an open file).
  _file_class closed{};
  EXPECT_EQ(ZPN_read_data_page_to_file(0, 0, 0, &closed), -38);
  EXPECT_EQ(g_zpn.zpn_mod_error[0], -38);
}

// Kernel memory transfers of a card's window move as one copy; what they
// give must be what reading item by item gives, a flipped memory bit
// included, and every item still counts as a bus access.
TEST_F(ZpnRead, KernelTransfersOfTheWindowMatchItemReads) {
  StartBus({ZpnCardJson("zpn140", "c", 1, 1,
                        {{"memory_flip", {{"offset", 0x1006}, {"mask", 0x00FF0180}}}})});
  zpn_take_kernel_ref();
  kit::FakeCard* fc = bus_->card("c");
  ASSERT_NE(fc, nullptr);
  const uint64_t base = fc->Spaces()[1].addr;
  uint8_t* win = fc->Mapping(1);
  ASSERT_NE(win, nullptr);
  // The card open, as a driver has it before its kernel transfers.
  WdPciCardInfo info;
  info.slot = fc->Slot();
  ASSERT_EQ(WDC_PciGetDeviceInfo(&info), kWdSuccess);
  WDC_DEVICE_HANDLE dev = nullptr;
  ASSERT_EQ(WDC_PciDeviceOpen(&dev, &info, nullptr), kWdSuccess);
  // Sets the memory behind the window directly. The step of 7 makes neighbouring bytes differ, and
  // the values repeat only every 256 bytes.
  for (uint32_t i = 0; i < 0x2000; ++i) win[i] = static_cast<uint8_t>(i * 7 + 3);
  struct Case {
    uint32_t command;
    unsigned width;
    uint32_t offset, bytes;
  };
  const Case cases[] = {
      {kWdRMSDword, 4, 0x1000, 64},  // the flipped word inside
      {kWdRMSDword, 4, 0x1004, 4},   // just that word
      {kWdRMSWord, 2, 0x1006, 2},    // its upper half
      {kWdRMSWord, 2, 0x0FF0, 40},      {kWdRMSByte, 1, 0x1005, 3},
      {kWdRMSDword, 4, 0x1002, 16},  // not aligned to the items: item by item
      {kWdRMSDword, 4, 0x0000, 0x1000},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> got(c.bytes, 0), want(c.bytes, 0);
    for (uint32_t i = 0; i < c.bytes; i += c.width) {
      uint64_t v = 0;
      // The expected bytes come from the card's own item reads and not from win, so they include
      // the flipped bits.
      fc->ReadSpace(1, c.offset + i, c.width, &v);
      std::memcpy(want.data() + i, &v, c.width);
    }
    // Taken after the reference reads, so that these do not count in the difference. A transfer of
    // 64 bytes in items of 4 must then add 16 accesses.
    const uint64_t before = bus_->bus()->Accesses();
    WdTransfer t{};
    t.port = base + c.offset;
    t.command = c.command;
    t.bytes = c.bytes;
    t.auto_inc = 1;
    t.data = reinterpret_cast<uintptr_t>(got.data());
    ASSERT_EQ(kernel_driver_ioctl(kWdReqTransfer, qv_hWD, &t, sizeof t, 0), kWdSuccess);
    EXPECT_EQ(got, want) << std::hex << c.offset << " width " << c.width;
    EXPECT_EQ(bus_->bus()->Accesses() - before, c.bytes / c.width);
  }
  // Writes land in the memory; a string past the window is refused whole.
  std::vector<uint32_t> words = {0x11111111, 0x22222222, 0x33333333};
  WdTransfer t{};
  t.port = base + 0x200;
  t.command = kWdWMSDword;
  t.bytes = 12;
  t.auto_inc = 1;
  t.data = reinterpret_cast<uintptr_t>(words.data());
  ASSERT_EQ(kernel_driver_ioctl(kWdReqTransfer, qv_hWD, &t, sizeof t, 0), kWdSuccess);
  uint32_t back = 0;
  std::memcpy(&back, win + 0x208, 4);
  EXPECT_EQ(back, 0x33333333u);
  // The length is still 12 bytes, so the string starts inside the window and runs 4 bytes past its
  // end.
  t.port = base + 0x400000 - 8;
  EXPECT_EQ(kernel_driver_ioctl(kWdReqTransfer, qv_hWD, &t, sizeof t, 0), kWdInvalidParameter);
  WDC_PciDeviceClose(dev);
}

}  // namespace
