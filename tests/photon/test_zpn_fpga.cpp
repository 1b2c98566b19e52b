// Detector FPGA configuration port on a fake ZPN-930: the register protocol,
// configuration by bytes and by bridge DMA, bitstream files and error texts.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "common/plx_dma.h"
#include "platform/kit/fake_bridge.h"
#include "support/test_env.h"
#include "tests/fakes/zpn_bitstream.h"
#include "tests/photon/zpn_test_util.h"

namespace {

using namespace qv;
using namespace qv::zpnreg;
using namespace qv::fakes;

// Runs the FPGA configuration and register calls against one fake ZPN-930 and checks their
// results, the words written to the port and the state the card ends in. Start builds the bus,
// brings up module 0 and only then fetches the card, port and bridge handle, so a test can call it
// again with fault options and go on with fresh values. The last argument of the configure calls
// selects the path: 0 sends single bytes through the port, 1 uses the bridge DMA.
class ZpnFpga : public zpntest::ZpnFixture {
 protected:
  void SetUp() override {
    ZpnFixture::SetUp();
    Start(nlohmann::json::object());
  }
  void Start(const nlohmann::json& options) {
    // The old bus and the driver state go first, because SetUp has already started a card when a
    // test calls Start again.
    bus_.reset();
    zpn_state_reset();
    StartBus({ZpnCardJson("zpn930", "c", 1, 0, options)});
    BringUp(0, 930);
    card_ = Card("c");
    port_ = zpn_fpga_port(0);
    hndl54 = g_zpn.zpn_hPlx54[0];
  }
  // Reads the bridge's local base register at 0xF4, which the DMA path changes for its transfer
  // and has to put back.
  uint32_t Las1() {
    uint32_t v = 0;
    WDC_ReadAddr32(hndl54, 0, 0xF4, &v);
    return v;
  }
  ZpnCard* card_ = nullptr;
  uint16_t port_ = 0;
};

TEST_F(ZpnFpga, ByteConfigurationThenRegisterProtocol) {
  const std::vector<uint8_t> data = BitConfigData(0x3C, 0x17);
  // Logging starts after the bring-up, so the log holds only the writes of the calls under test.
  card_->log_port = true;
  ASSERT_EQ(Xconfigure_from_buffer(port_, data.data(), static_cast<uint32_t>(data.size()), 0), 0);
  ASSERT_EQ(card_->FpgaConfigs().size(), 1u);
  EXPECT_EQ(card_->FpgaConfigs()[0].bytes, kBitConfigBytes);
  EXPECT_FALSE(card_->FpgaConfigs()[0].dma);
  EXPECT_TRUE(card_->FpgaConfigs()[0].done);
  // Reset, clear (busy was seen), open, then each byte without and with its strobe.
  const std::vector<uint16_t>& w = card_->port_writes;
  // Four words of preparation, two for each data byte and a final 0: 130012 bytes make 260029
  // writes.
  ASSERT_EQ(w.size(), 4 + 2 * data.size() + 1);
  EXPECT_EQ(std::vector<uint16_t>(w.begin(), w.begin() + 8),
            (std::vector<uint16_t>{0x2000, 0, 0, 0xA00, 0xAFF, 0xBFF, 0xAFF, 0xBFF}));
  // Byte n is at index 4 + 2n, so byte 5 is at 14 without the strobe (0x100) and at 15 with it.
  EXPECT_EQ(w[4 + 2 * 5], 0xA00 | data[5]);
  EXPECT_EQ(w[4 + 2 * 5 + 1], 0xB00 | data[5]);
  EXPECT_EQ(w.back(), 0);

  card_->port_writes.clear();
  EXPECT_EQ(Xread_reg(port_, 0), 0x3C);
  // The register number goes out with 0xC00 and is pulsed by 0x200; 0x800 then turns to the data
  // phase, and 0 releases the port.
  EXPECT_EQ(card_->port_writes, (std::vector<uint16_t>{0xC00, 0xE00, 0xC00, 0x800, 0}));
  card_->port_writes.clear();
  EXPECT_EQ(Xwrite_reg(port_, 3, 0x5A), 0);
  // A write pulses twice, first the number 3 (0xC03, 0xE03, 0xC03), then the value 0x5A (0x85A,
  // 0xA5A, 0x85A).
  EXPECT_EQ(card_->port_writes,
            (std::vector<uint16_t>{0xC03, 0xE03, 0xC03, 0x85A, 0xA5A, 0x85A, 0}));
  EXPECT_EQ(card_->FpgaReg(kFpgaAxis), 0x5A);
  EXPECT_EQ(Xread_reg(port_, 3), 0x5A);
  EXPECT_EQ(Xread_reg(port_, 1), 0x17);
}

TEST_F(ZpnFpga, RegistersRefusedWhileNotConfigured) {
  card_->log_port = true;
  EXPECT_EQ(Xtest_if_configured(port_), 0);
  EXPECT_EQ(Xread_reg(port_, 0), -105);
  EXPECT_EQ(Xwrite_reg(port_, 2, 1), -105);
  // The refusal comes before any port access, and the configured test itself writes nothing
  // either.
  EXPECT_TRUE(card_->port_writes.empty());
}

TEST_F(ZpnFpga, NoDoneGives109) {
  const std::vector<uint8_t> data = BitConfigData(1, 2);
  for (const char* fault : {"crc_error", "never_done"}) {
    SCOPED_TRACE(fault);
    card_->SetFpgaFault(fault);
    // All bytes are delivered here; the failure shows only because the FPGA does not report done
    // afterwards.
    EXPECT_EQ(Xconfigure_from_buffer(port_, data.data(), static_cast<uint32_t>(data.size()), 1),
              -109);
    EXPECT_EQ(Xtest_if_configured(port_), 0);
  }
}

TEST_F(ZpnFpga, WrongCountTouchesNoPort) {
  const std::vector<uint8_t> data = BitConfigData(1, 2);
  card_->log_port = true;
  // Only exactly 130012 bytes are accepted, so one less and one more are both refused.
  for (uint32_t n : {0u, 130011u, 130013u}) {
    EXPECT_EQ(Xconfigure_from_buffer(port_, data.data(), n, 0), -108) << n;
  }
  // A null buffer gives the same code even with the right count.
  EXPECT_EQ(Xconfigure_from_buffer(port_, nullptr, 130012, 0), -108);
  EXPECT_TRUE(card_->port_writes.empty());
  EXPECT_TRUE(card_->FpgaConfigs().empty());
}

TEST_F(ZpnFpga, StuckBusyTimesOutAfterFiveSeconds) {
  Start({{"stuck_busy", true}});
  const std::vector<uint8_t> data = BitConfigData(1, 2);
  const double t0 = Timer();
  EXPECT_EQ(Xconfigure_from_buffer(port_, data.data(), static_cast<uint32_t>(data.size()), 1),
            -107);
  const double spent = Timer() - t0;
  EXPECT_GE(spent, 5.0);
  // The upper limit catches a wait that starts again or is run more than once.
  EXPECT_LT(spent, 5.1);
  EXPECT_TRUE(card_->FpgaConfigs().empty());
}

TEST_F(ZpnFpga, DmaPathRestoresTheLocalBaseOnBothOutcomes) {
  const std::vector<uint8_t> data = BitConfigData(9, 4);
  // A value set by the test, so the checks below can tell a restored register from one left as the
  // transfer needed it.
  WDC_WriteAddr32(hndl54, 0, 0xF4, 0x120001);
  ASSERT_EQ(Xconfigure_from_buffer(port_, data.data(), static_cast<uint32_t>(data.size()), 1), 0);
  ASSERT_EQ(card_->FpgaConfigs().size(), 1u);
  EXPECT_TRUE(card_->FpgaConfigs()[0].dma);
  EXPECT_TRUE(card_->FpgaConfigs()[0].done);
  EXPECT_EQ(Las1(), 0x120001u);
  ASSERT_FALSE(bus_->bridge("c")->DmaStarts().empty());
  // The data goes to local address 0x8000000, from host to card.
  EXPECT_EQ(bus_->bridge("c")->DmaStarts().back().local_addr, 0x8000000u);
  EXPECT_FALSE(bus_->bridge("c")->DmaStarts().back().from_device);

  // A transfer that aborts: -110, the port written 0, the base put back.
  bus_->bridge("c")->SetDmaCompletion(kit::DmaCompletion::kAbort);
  card_->log_port = true;
  EXPECT_EQ(Xconfigure_from_buffer(port_, data.data(), static_cast<uint32_t>(data.size()), 1),
            -110);
  EXPECT_EQ(card_->port_writes.back(), 0);
  EXPECT_EQ(Las1(), 0x120001u);
  // The FPGA was configured by the first call; the failed second attempt must not leave it looking
  // configured.
  EXPECT_EQ(Xtest_if_configured(port_), 0);
}

TEST_F(ZpnFpga, SinkRefusesWhileTheLocalBaseIsUnset) {
  const std::vector<uint8_t> data = BitConfigData(9, 4);
  P9050_WriteQVWord(port_, 0xA00);  // configuration open
  WDC_WriteAddr32(hndl54, 0, 0xF4, 0);
  std::vector<uint8_t> copy = data;
  // The transfer itself reports success, yet nothing reaches the FPGA. The driver therefore has to
  // set the local base before its DMA, and a good DMA result alone does not prove a configuration.
  EXPECT_EQ(P9054_DMAReadWriteBlock(hndl54, 0x8000000, copy.data(),
                                    static_cast<uint32_t>(copy.size()), 0, 2, 0),
            0);
  EXPECT_EQ(Xtest_if_configured(port_), 0);
}

TEST_F(ZpnFpga, ConfigurationFromFiles) {
  qv_test::TempDir dir("zpn_bit");
  auto path = [&](const std::string& n) { return dir.path() + "/" + n; };
  const std::vector<uint8_t> cfg = BitConfigData(5, 6);

  struct Row {
    const char* name;
    std::vector<uint8_t> bytes;
    int result;
  };
  std::vector<Row> rows;
  rows.push_back({"no_header", BitFileImage({}, 5, 6), 0});
  // The sync sequence is still found after 999 header bytes but no longer after 1000.
  rows.push_back({"header_999", BitFileImage(BitHeader(999), 5, 6), 0});
  rows.push_back({"header_1000", BitFileImage(BitHeader(1000), 5, 6), -102});
  {  // odd size: the first byte is dropped, the sync word then starts the data
    std::vector<uint8_t> b = BitFileImage(BitHeader(1), 5, 6);
    rows.push_back({"odd_dropped_byte", b, 0});
  }
  {  // 130013 bytes: one dropped, sync at 20 of the rest, 129992 bytes from there
    std::vector<uint8_t> b = BitHeader(21);
    // 129992 bytes are 20 short of the required 130012, so the sync is found and the count check
    // refuses the file.
    b.insert(b.end(), cfg.begin(), cfg.begin() + 129992);
    ASSERT_EQ(b.size(), 130013u);
    rows.push_back({"odd_130013", b, -108});
  }
  {  // two 0xFF bytes before the sync word hide it
    std::vector<uint8_t> b = BitHeader(10);
    // The run of 0xFF now covers offsets 8..13. Stepping over four from 8 lands on 12, inside the
    // four that belong to the sync sequence, and the match is lost.
    b[8] = b[9] = 0xFF;
    b.insert(b.end(), cfg.begin(), cfg.end());
    rows.push_back({"ff_run_of_6", b, -102});
  }
  {  // four 0xFF bytes are stepped over whole
    std::vector<uint8_t> b = BitHeader(12);
    // With offsets 8..15 the same step from 8 lands on 12, exactly where the real sequence begins.
    b[8] = b[9] = b[10] = b[11] = 0xFF;
    b.insert(b.end(), cfg.begin(), cfg.end());
    rows.push_back({"ff_run_of_8", b, 0});
  }
  rows.push_back({"truncated", BitFileImage(BitHeader(40), 5, 6, BitFault::kTruncated), -108});
  rows.push_back({"wrong_crc", BitFileImage(BitHeader(40), 5, 6, BitFault::kWrongCrc), -109});
  rows.push_back({"no_sync", BitHeader(200000), -102});
  // An empty file can be opened, so it fails in the search for the sync and not with -101.
  rows.push_back({"empty", {}, -102});
  {
    std::vector<uint8_t> big = BitFileImage({}, 5, 6);
    // The start of the file is a valid image and its size is even, so only the size limit can
    // refuse it.
    big.resize((1u << 20) + 2, 0);
    rows.push_back({"over_1MiB", big, -101});
  }
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    ASSERT_TRUE(WriteBytes(path(r.name), r.bytes));
    EXPECT_EQ(Xconfigure_from_file(port_, path(r.name).c_str(), 1), r.result);
    if (r.result == 0) {
      // Register 0 returns the first value built into the image, which shows that the data was cut
      // at the right byte.
      EXPECT_EQ(Xread_reg(port_, 0), 5);
    }
  }
  // A missing file, a directory and a null name all count as a file that cannot be opened.
  EXPECT_EQ(Xconfigure_from_file(port_, path("missing").c_str(), 1), -101);
  EXPECT_EQ(Xconfigure_from_file(port_, dir.path().c_str(), 1), -101);
  EXPECT_EQ(Xconfigure_from_file(port_, nullptr, 1), -101);
}

TEST(ZpnFpgaText, ErrorStrings) {
  struct Row {
    int code;
    int status;
    const char* text;
  };
  const Row rows[] = {
      {100, 0, "no error"},
      {-100, 0, "no error"},
      {102, 0, "cannot find synchronization sequence in the file"},
      {-102, 0, "cannot find synchronization sequence in the file"},
      {-103, 0, "cannot find Final CRC and start sequence at the end of thefile"},
      {-107, 0, "timeout during clearing"},
      {-110, 0, "error during DMA transfer"},
      {-111, 0, "Error ID is out of range"},
      {0, -111, "Error ID is out of range"},
      {-99, -111, "Error ID is out of range"},
      {112, -111, "Error ID is out of range"},
      {INT_MIN, -111, "Error ID is out of range"},
  };
  // The sign of the code is ignored and 100 to 111 are valid. INT_MIN has no positive counterpart,
  // so a plain negation would overflow; it has to end as out of range.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.code);
    char buf[128];
    // The filler makes a missing terminator show up in the string comparison.
    std::memset(buf, 'x', sizeof buf);
    EXPECT_EQ(Xget_error_string(r.code, buf, sizeof buf), r.status);
    EXPECT_STREQ(buf, r.text);
  }
  // A 10-byte buffer gets 9 characters and the terminator, nothing beyond.
  char small[16];
  std::memset(small, '#', sizeof small);
  EXPECT_EQ(Xget_error_string(-101, small, 10), 0);
  EXPECT_STREQ(small, "cannot op");
  for (int i = 10; i < 16; ++i) EXPECT_EQ(small[i], '#');
  // A null buffer is allowed: no text is written, but the status still tells whether the code is
  // known.
  EXPECT_EQ(Xget_error_string(-101, nullptr, 10), 0);
  EXPECT_EQ(Xget_error_string(5, nullptr, 0), -111);
}

}  // namespace
