// Memory geometry and the scan, image and routing registers on fake cards.
#include <gtest/gtest.h>

#include <vector>

#include "tests/photon/zpn_test_util.h"

namespace {

using namespace qv;
using namespace qv::zpnreg;
using namespace qv::fakes;

// Checks how memory layout, scan and image sizes, routing bits and flyback are derived from the
// settings record and written to the registers of a fake card. Tests with a card call Up() first,
// which starts a bus with one card, brings module 0 up and keeps the card in card_. They then fill
// the shared driver state through Priv(0), D() and Scan(), preset registers with recognisable
// bits, call one driver function and compare records and registers. The presets matter as much as
// the results, because they show which bits a write must leave alone. The last test runs the same
// functions without a card.
class ZpnGeometry : public zpntest::ZpnFixture {
 protected:
  void Up(const char* model, int type) {
    StartBus({ZpnCardJson(model, "c", 1, 0)});
    BringUp(0, type);
    card_ = Card("c");
  }
  CountingData& D() { return *g_zpn.zpndata[0]; }
  // All arguments are exponents, not sizes: sx = 3 stands for 8 scan columns. All eight settings
  // are overwritten, so nothing carries over from an earlier row.
  void Scan(int sx, int sy, int srx, int sry, int ix, int iy, int irx, int iry) {
    int16_t* s = Priv(0).scan_settings;
    s[kScanXBits] = static_cast<int16_t>(sx);
    s[kScanYBits] = static_cast<int16_t>(sy);
    s[kScanRoutXBits] = static_cast<int16_t>(srx);
    s[kScanRoutYBits] = static_cast<int16_t>(sry);
    s[kImgXBits] = static_cast<int16_t>(ix);
    s[kImgYBits] = static_cast<int16_t>(iy);
    s[kImgRoutXBits] = static_cast<int16_t>(irx);
    s[kImgRoutYBits] = static_cast<int16_t>(iry);
  }
  // Reads are dropped, so a function may look at registers and still count as having written
  // nothing.
  std::vector<ZpnCard::Access> Writes() const {
    std::vector<ZpnCard::Access> w;
    for (const auto& a : card_->Log())
      if (a.write) w.push_back(a);
    return w;
  }
  ZpnCard* card_ = nullptr;
};

TEST_F(ZpnGeometry, LayoutByModeAndFifoType) {
  Up("zpn150", 150);
  ASSERT_EQ(Priv(0).adc_bits, 12);
  struct Row {
    uint16_t mode;
    int16_t fifo;
    // In the rows with fifo 0 the product per_frame * frames * pages is the 4096 blocks, as in
    // mode 2: 32 * 4 * 32. With fifo 1 there is one page. page_bits is the base-2 logarithm of
    // per_frame * frames: 32 * 4 = 128 gives 7.
    int32_t per_frame, frames, pages, page_bits;
    uint16_t routing_bits;  // afterwards
    uint16_t ctrl;          // what the control register holds
  };
  // 2^20 words, 256-channel blocks: 4096 blocks. Scan bits 3+2, scan routing
  // 1+1, image 2+2 with image routing 1+0, routing bit count 3.
  const Row rows[] = {
      {0, 0, 8, 1, 512, 3, 3, 0x3BCD},  {0, 1, 8, 1, 1, 3, 3, 0x3BCD},
      {1, 0, 32, 1, 128, 5, 3, 0x0BCD}, {1, 1, 16, 1, 1, 4, 4, 0x4BCD},
      {2, 0, 32, 4, 32, 7, 3, 0x2BCD},  {2, 1, 16, 1, 1, 4, 4, 0x2BCD},
      {3, 0, 32, 4, 32, 7, 3, 0x2BCD},  {3, 1, 16, 1, 1, 4, 4, 0x2BCD},
      {4, 0, 16, 2, 128, 5, 3, 0x5BCD}, {4, 1, 16, 2, 1, 5, 3, 0x5BCD},
      {5, 0, 32, 4, 32, 7, 3, 0x2BCD},  {5, 1, 16, 1, 1, 4, 4, 0x2BCD},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << "mode " << r.mode << " fifo " << r.fifo);
    _CountingPrivData& p = Priv(0);
    p.mem_size = 1 << 20;
    p.fifo_type = r.fifo;
    // Must be set again for each row, because the layout call itself changes it: modes 1, 2, 3 and
    // 5 with a FIFO type leave 4 here.
    p.routing_bits = 3;
    D().adc_resolution = 8;
    D().mode = r.mode;
    Scan(3, 2, 1, 1, 2, 2, 1, 0);
    // Only the top four bits may change. The low twelve, 0xBCD, reappear in each expected control
    // value.
    card_->SetReg(kControl, 0xABCD);
    set_mode_memory_layout(0);
    EXPECT_EQ(p.block_length, 256);
    EXPECT_EQ(p.mem_blocks, 4096);
    EXPECT_EQ(p.routing_channels, r.per_frame);
    EXPECT_EQ(p.frames_per_page, r.frames);
    EXPECT_EQ(p.mem_pages, r.pages);
    EXPECT_EQ(p.page_bits, r.page_bits);
    EXPECT_EQ(p.routing_bits, r.routing_bits);
    EXPECT_EQ(card_->Reg(kControl), r.ctrl);
  }
  // Without the memory-layout flag nothing changes.
  Priv(0).reg6_option = 0;
  // 7 is a marker: a layout run would replace it with 4096.
  Priv(0).mem_blocks = 7;
  card_->SetLogging(true);
  set_mode_memory_layout(0);
  EXPECT_EQ(Priv(0).mem_blocks, 7);
  EXPECT_TRUE(Writes().empty());
}

TEST_F(ZpnGeometry, ScanSizesClampAndWriteOnlyWhenChanged) {
  Up("zpn150", 150);
  _CountingPrivData& p = Priv(0);
  p.mem_blocks = 4096;
  Scan(3, 0, 1, 1, 0, 0, 0, 0);
  D().scan_size_x = 8;
  D().scan_size_y = 100;  // fits: 4096 / 2^(3+1+1) = 128
  card_->SetLogging(true);
  write_scan_size_y(0);
  EXPECT_TRUE(Writes().empty());
  EXPECT_EQ(D().scan_size_y, 100u);

  D().scan_size_y = 1000;
  card_->SetReg(kRouting, 0xFFE0 | 3);
  card_->SetReg(kExtScan, 0xF123);
  // 1000 lines are cut to the limit of 128, which is 7 bits. The low five bits of the routing
  // register then hold X plus Y bits, 3 + 7 = 10, and the bits above them stay.
  write_scan_size_y(0);
  EXPECT_EQ(D().scan_size_y, 128u);
  EXPECT_EQ(p.scan_settings[kScanYBits], 7);
  EXPECT_EQ(card_->Reg(kRouting), 0xFFE0 | 10);
  // The scan word holds the last line number above the X bits and the last column below: 127 << 3
  // | 7 = 1023.
  EXPECT_EQ(card_->Reg(kScanSize), (127 << 3) | 7);
  EXPECT_EQ(card_->Reg(kExtScan), 0xF000);  // bits 16-27 of the scan word are 0

  // X: limit 4096 / 2^(7+1+1) = 8; 0 is raised to 1.
  D().scan_size_x = 0;
  D().mode = 3;
  D().scan_flyback = 0x00110022;
  card_->SetReg(kRouting, 0xFFFF);
  write_scan_size_x(0);
  EXPECT_EQ(D().scan_size_x, 1u);
  EXPECT_EQ(p.scan_settings[kScanXBits], 0);
  // Here bits 8-12 are cleared along with bits 0-4, and the new low field is 0 + 7 = 7.
  EXPECT_EQ(card_->Reg(kRouting), (0xFFFF & 0xE0E0) | 7);
  // With 0 X bits the line number starts at bit 0, so the word is just 128 - 1.
  EXPECT_EQ(card_->Reg(kScanSize), 127);
  EXPECT_EQ(card_->Reg(kFlyback), 0x1122);  // MODE 3: the flyback follows

  // Large scans reach register 50 with bits 16-27 of the word.
  p.mem_blocks = 1 << 30;
  Scan(12, 0, 0, 0, 0, 0, 0, 0);
  D().scan_size_x = 4096;
  D().scan_size_y = 300;
  card_->SetReg(kExtScan, 0xA000);
  write_scan_size_y(0);
  // 300 is no power of two and still stays as it is: a size within the limit is not rounded.
  EXPECT_EQ(D().scan_size_y, 300u);  // fits, nothing written
  D().scan_size_y = 0;
  write_scan_size_y(0);
  EXPECT_EQ(D().scan_size_y, 1u);
  D().scan_size_y = 1u << 20;  // above the limit 2^18
  write_scan_size_y(0);
  EXPECT_EQ(D().scan_size_y, 1u << 18);
  // With both sizes at their maximum the word is 2^30 - 1, so the low register reads 0xFFFF and
  // the extension 0xAFFF. Its top four bits come from the preset 0xA000.
  const uint32_t word = ((D().scan_size_y - 1) << 12) | 4095;
  EXPECT_EQ(card_->Reg(kScanSize), word & 0xFFFF);
  EXPECT_EQ(card_->Reg(kExtScan), 0xA000 | ((word >> 16) & 0xFFF));
}

TEST_F(ZpnGeometry, ImageSizeIsReducedToTheMemory) {
  Up("zpn150", 150);
  struct Row {
    int32_t blocks;
    int irx, iry;
    uint32_t size, expect;
    int16_t bits;
  };
  // X and Y share the blocks equally after routing is taken off. 2^16 blocks give 8 + 8 bits, so
  // 512 becomes 256; with routing 1 + 1 only 14 bits remain, hence 128. No blocks at all still
  // gives size 1 with 0 bits.
  const Row rows[] = {
      {1 << 16, 0, 0, 512, 256, 8}, {1 << 16, 0, 0, 256, 256, -1},
      {1 << 16, 1, 1, 256, 128, 7}, {1 << 30, 0, 0, 65536, 1024, 10},  // b is at most 20
      {0, 0, 0, 4, 1, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.size);
    Priv(0).mem_blocks = r.blocks;
    // The image bits start at -1 so that a size that already fits, the 256 row, shows that they
    // were not touched.
    Scan(0, 0, 0, 0, -1, -1, r.irx, r.iry);
    D().img_size_x = D().img_size_y = r.size;
    write_image_size(0);
    EXPECT_EQ(D().img_size_x, r.expect);
    EXPECT_EQ(D().img_size_y, r.expect);
    EXPECT_EQ(Priv(0).scan_settings[kImgXBits], r.bits);
  }
}

TEST_F(ZpnGeometry, RoutingControlInFifoModes) {
  Up("zpn150", 150);
  struct Row {
    uint16_t mode;
    uint16_t routing, polarity, pixel_clock;
    uint16_t high;  // bits 12-15 of register 50
    int16_t markers;
  };
  // Routing bits 8-11 land in register bits 12-15. In mode 5 they are combined with bits chosen by
  // routing bits 6-7, the polarity and the pixel clock: 0x080 alone gives 0xA000, and 0x480 adds
  // 0x4000 to make 0xE000. In mode 2 the low routing byte and the pixel clock have no effect.
  const Row rows[] = {
      {5, 0x000, 0x000, 0, 0x6000, 1}, {5, 0x800, 0x000, 0, 0xE000, 1},
      {5, 0x080, 0x000, 0, 0xA000, 1}, {5, 0x480, 0x000, 0, 0xE000, 1},
      {5, 0x040, 0x100, 0, 0xC000, 1}, {5, 0x000, 0x100, 1, 0x5000, 1},
      {5, 0x0C0, 0x100, 0, 0x8000, 1}, {2, 0xA00, 0x000, 1, 0xA000, 1},
      {2, 0x0FF, 0x000, 0, 0x0000, 0}, {1, 0xF00, 0x000, 0, 0xF000, 1},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << "mode " << r.mode << " routing " << r.routing);
    Priv(0).fifo_type = 1;
    // A value the function never stores in these rows, so a skipped update would show.
    Priv(0).fifo_markers = 7;
    D().mode = r.mode;
    D().routing_mode = r.routing;
    D().scan_polarity = r.polarity;
    D().pixel_clock = r.pixel_clock;
    card_->SetReg(kExtScan, 0xFABC);
    write_routing_control(0);
    EXPECT_EQ(card_->Reg(kExtScan), 0x0ABC | r.high);
    EXPECT_EQ(Priv(0).fifo_markers, r.markers);
  }
  // Without a FIFO type only bits 0-11 stay.
  Priv(0).fifo_type = 0;
  card_->SetReg(kExtScan, 0xFABC);
  write_routing_control(0);
  EXPECT_EQ(card_->Reg(kExtScan), 0x0ABC);
  EXPECT_EQ(Priv(0).fifo_markers, 0);
}

TEST_F(ZpnGeometry, RoutingBitsNewLayoutAndOlder) {
  struct Row {
    int16_t fifo;
    uint16_t mode, routing, polarity;
    uint16_t field;
    bool enable;
  };
  // In mode 0 the field is the low three polarity bits, with bit 1 flipped when routing bit 7 is
  // set: 5 becomes 7. In mode 2 it comes from routing bits 12, 13 and 14, which count 4, 1 and 2,
  // so 0x9000 gives 4 whatever the polarity. In mode 5 the polarity is used without the flip.
  const Row rows[] = {
      {0, 0, 0x8000, 0x5, 5, true},  {0, 0, 0x0080, 0x2, 0, true},  {0, 0, 0x4080, 0x5, 7, false},
      {0, 0, 0x0080, 0x7, 5, true},  {1, 2, 0x7000, 0x0, 7, false}, {1, 2, 0x9000, 0x7, 4, true},
      {1, 2, 0x2000, 0x0, 1, false}, {1, 2, 0x4000, 0x0, 2, false}, {1, 5, 0x8000, 0x3, 3, true},
      {1, 5, 0x8080, 0x1, 1, false},
  };
  for (const char* model : {"zpn150", "zpn930"}) {
    SCOPED_TRACE(model);
    // Each model needs its own bus and a fresh driver state. Up() then fetches card_ again, since
    // the old pointer belongs to the previous bus.
    bus_.reset();
    zpn_state_reset();
    Up(model, std::string(model) == "zpn150" ? 150 : 930);
    const bool newer = Priv(0).new_layout != 0;
    ASSERT_EQ(newer, std::string(model) == "zpn150");
    ASSERT_TRUE(Priv(0).ring_fifo);
    for (const Row& r : rows) {
      SCOPED_TRACE(testing::Message() << "routing " << r.routing << " polarity " << r.polarity);
      Priv(0).fifo_type = r.fifo;
      D().mode = r.mode;
      D().routing_mode = r.routing;
      D().scan_polarity = r.polarity;
      card_->SetReg(kControl, 0x5555);
      card_->SetReg(kRouting, 0x5555);
      // The preset is the opposite of the expected bit 11, so both setting and clearing it need a
      // real write, and the other bits must survive.
      card_->SetReg(kExtScan, r.enable ? 0 : 0xFFFF);
      write_routing_bits(0);
      EXPECT_EQ(card_->Reg(kExtScan), r.enable ? 0x0800 : 0xF7FF);
      // The same field goes to bits 13-15 of the routing register in the new layout and to bits
      // 8-10 of the control register in the older one. Field 4 turns 0x5555 into 0x9555 or 0x5455;
      // the other register must keep 0x5555.
      if (newer) {
        EXPECT_EQ(card_->Reg(kRouting), (0x5555 & 0x1FFF) | (r.field << 13));
        EXPECT_EQ(card_->Reg(kControl), 0x5555);
      } else {
        EXPECT_EQ(card_->Reg(kControl), (0x5555 & ~0x0700) | (r.field << 8));
        EXPECT_EQ(card_->Reg(kRouting), 0x5555);
      }
    }
  }
}

TEST_F(ZpnGeometry, FlybackAndBordersSplit) {
  for (const char* model : {"zpn830", "zpn150"}) {
    SCOPED_TRACE(model);
    bus_.reset();
    zpn_state_reset();
    const bool is830 = std::string(model) == "zpn830";
    Up(model, is830 ? 830 : 150);
    card_->SetReg(kFlyback830, 0x7777);
    // Bytes 0 and 2 of the value go to the common register, 0x44 and 0x22. Bytes 1 and 3 go to the
    // second register, which is written on the 830 only.
    write_scan_flyback_borders(0, 0x11223344);
    EXPECT_EQ(card_->Reg(kFlyback), 0x2244);
    EXPECT_EQ(card_->Reg(kFlyback830), is830 ? 0x1133 : 0x7777);
  }
}

TEST_F(ZpnGeometry, SimulationChangesOnlyTheRecords) {
  // No bus is started here, so card_ stays null and the results can be seen in the records alone.
  g_zpn.zpn_hardware = 150;
  BringUp(0, 150);
  _CountingPrivData& p = Priv(0);
  p.mem_size = 1 << 20;
  D().adc_resolution = 8;
  D().mode = 0;
  p.routing_bits = 2;
  set_mode_memory_layout(0);
  // 2 routing bits take 4 blocks a page, and 4096 / 4 = 1024.
  EXPECT_EQ(p.mem_pages, 1024);
  p.fifo_type = 1;
  D().mode = 5;
  write_routing_control(0);
  EXPECT_EQ(p.fifo_markers, 1);
  // Nothing is compared after this call; it only has to return without a card.
  write_routing_bits(0);
  D().scan_size_y = 1u << 30;
  write_scan_size_y(0);
  EXPECT_LT(D().scan_size_y, 1u << 30);
}

}  // namespace
