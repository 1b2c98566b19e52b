// The KJD device: two output ports through the image, its user EEPROM and
// data block, and simulation.
#include "tests/detector/driver/usb_fixture.h"

namespace qv {
namespace {

using nlohmann::json;

// Opens one kind 6 device at number 0 before each test; both pointers belong to that fake and go
// stale if a test calls Describe again.
class Kjd : public UsbLayerTest {
 protected:
  void SetUp() override {
    UsbLayerTest::SetUp();
    OpenOnly(
        {{"serial", "K1"}, {"description", "UM232H Q&V6"}, {"model", "mpsse_i2c"}, {"kind", 6}}, 6);
    slaves_ = fake().Slaves("K1");
    bus_ = &fake().Mpsse("K1")->Bus();
  }
  fakes::GrtSlaves* slaves_ = nullptr;
  fakes::I2cBus* bus_ = nullptr;
};

TEST_F(Kjd, RegistersAreWrittenAsGivenAndReadFromTheImage) {
  EXPECT_EQ(KJD_set_register(0, 0, 0x1234), 0);
  EXPECT_EQ(KJD_set_register(0, 1, 0x000F), 0);
  EXPECT_EQ(slaves_->Latch(0), 0x1234);
  EXPECT_EQ(slaves_->Latch(1), 0x000F) << "no bit is forced";
  // Only the image changes here; the latch keeps 0x1234, so the value returned below tells which
  // of the two the call uses.
  kjd_regdata[0].reg[0] = 0x5555;  // the port now reads otherwise
  bus_->ClearLog();
  unsigned short v = 0;
  EXPECT_EQ(KJD_get_register(0, 0, &v), 0);
  EXPECT_EQ(v, 0x5555);
  ASSERT_FALSE(bus_->Log().empty());
  EXPECT_TRUE(bus_->Log()[0].read) << "the port is still read";
  // Bit 15 is set on the image value: 0x5555 | 0x8000 = 0xD555. Working from the latch would have
  // given 0x9234.
  EXPECT_EQ(KJD_set_bit_in_register(0, 0, 15, 1), 0);
  EXPECT_EQ(slaves_->Latch(0), 0xD555);
  EXPECT_EQ(KJD_set_bit_in_register(0, 1, 0, 0), 0);
  EXPECT_EQ(kjd_regdata[0].reg[1], 0x000E);
  EXPECT_EQ(KJD_set_register(0, 2, 0), -1);
  EXPECT_EQ(KJD_get_register(0, 2, &v), -1);
  EXPECT_EQ(GRT_set_register(0, 0, 1), -1) << "a kind-5 function refuses the device";
  CloseDevice(0);
  EXPECT_EQ(KJD_set_register(0, 0, 1), -1);
}

TEST_F(Kjd, EepromReadOpensAClosedDeviceAndClosesItAgain) {
  Bytes image(512);
  for (int i = 0; i < 512; ++i) image[i] = static_cast<uint8_t>(255 - i);
  slaves_->SetEeprom(image);
  CloseDevice(0);
  // A marker in the image: the temporary open inside the EEPROM read must leave the register image
  // as it was.
  kjd_regdata[0].reg[1] = 0x4321;
  unsigned char buf[20] = {};
  int got = 0;
  // Bytes 250 to 269 cross offset 256, where the pattern steps from 0 to 255.
  EXPECT_EQ(KJD_ReadUserEEP(0, buf, 250, 20, &got), 0);
  EXPECT_EQ(got, 20);
  EXPECT_EQ(Bytes(buf, buf + 20), Bytes(image.begin() + 250, image.begin() + 270));
  EXPECT_EQ(DeviceOpened(0), 0);
  EXPECT_EQ(kjd_regdata[0].reg[1], 0x4321);
  EXPECT_EQ(KJD_WriteUserEEP(0, buf, 0, 4), -1) << "a write needs the device open";
  // 510 + 3 = 513 runs past the 512 bytes, so the range is refused.
  EXPECT_EQ(KJD_ReadUserEEP(0, buf, 510, 3, &got), -4);
}

TEST_F(Kjd, DataBlockRoundTripAndApplyWithoutReadBack) {
  KJDRegData d{{0xBEEF, 0x0102}};
  // Block 1 lies at EEPROM offset 128, each register stored low byte first: 0xBEEF becomes EF BE.
  EXPECT_EQ(KJD_set_data(0, 1, d), 0);
  const Bytes eeprom = slaves_->Eeprom();
  EXPECT_EQ(Bytes(eeprom.begin() + 128, eeprom.begin() + 132), (Bytes{0xEF, 0xBE, 0x02, 0x01}));
  KJDRegData out{};
  EXPECT_EQ(KJD_get_data(0, 1, &out), 0);
  EXPECT_EQ(out.reg[0], 0xBEEF);
  EXPECT_EQ(out.reg[1], 0x0102);
  Bytes bad = eeprom;
  bad[131] ^= 0x80;
  slaves_->SetEeprom(bad);
  EXPECT_EQ(KJD_get_data(0, 1, &out), -1007);

  bus_->ClearLog();
  // Index 0 means the ports themselves: both latches are written and, as the log shows, nothing is
  // read back.
  EXPECT_EQ(KJD_set_data(0, 0, KJDRegData{{0x0A0B, 0x0C0D}}), 0);
  EXPECT_EQ(slaves_->Latch(0), 0x0A0B);
  EXPECT_EQ(slaves_->Latch(1), 0x0C0D);
  for (const auto& r : bus_->Log()) EXPECT_FALSE(r.read);
  EXPECT_EQ(KJD_get_data(0, 0, &out), 0);
  EXPECT_EQ(out.reg[1], 0x0C0D);
}

TEST_F(Kjd, SimulationTransfersNothing) {
  KJD_mode = 1;
  CloseDevice(0);
  bus_->ClearLog();
  EXPECT_EQ(KJD_set_register(0, 1, 0x7777), 0);
  unsigned short v = 0;
  EXPECT_EQ(KJD_get_register(0, 1, &v), 0);
  EXPECT_EQ(v, 0x7777);
  unsigned char buf[4] = {1, 2, 3, 4};
  // The 9 is a marker: a simulated read reports success but changes neither the count nor the
  // buffer.
  int got = 9;
  EXPECT_EQ(KJD_ReadUserEEP(0, buf, 0, 4, &got), 0);
  EXPECT_EQ(got, 9);
  EXPECT_EQ(buf[0], 1);
  EXPECT_EQ(KJD_WriteUserEEP(0, buf, 0, 4), 0);
  EXPECT_EQ(KJD_set_data(0, 1, KJDRegData{{1, 2}}), 0);
  KJDRegData out{};
  // Returns the register image (0x7777), not the {1, 2} just passed for block 1.
  EXPECT_EQ(KJD_get_data(0, 1, &out), 0);
  EXPECT_EQ(out.reg[1], 0x7777);
  EXPECT_TRUE(bus_->Log().empty());
  EXPECT_EQ(DeviceOpened(0), 0);
  // Device number 8 is refused even in simulation.
  EXPECT_EQ(KJD_set_register(8, 0, 0), -1);
}

}  // namespace
}  // namespace qv
