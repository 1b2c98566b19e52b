// The laser unit: register, DAC and relay writes as the fake board sees
// them, the image of a laser's parameters, the accessory functions and their
// failures, the EEPROM parameters, and the device manager's laser-unit slots.
#include <cmath>
#include <cstring>

#include "tests/detector/driver/ard_fixture.h"

namespace qv {
namespace {

using W = std::vector<std::pair<int, unsigned>>;

class FxrTest : public ArdTest {
 protected:
  // The unit found by a class-2 search and connected in slot 8.
  void Connected() {
    Describe(nlohmann::json::array({ArdBoard(3)}));
    ASSERT_EQ(QVUSB_find_devices(2), 1);
    ASSERT_EQ(QVUSB_connect_device(8), 0);
  }
};

TEST_F(FxrTest, RegisterMaskingAndRelayPulses) {
  OneUnit();
  ASSERT_EQ(FXR_set_register(8, 2, 0x1234), 0);
  ASSERT_EQ(FXR_set_register(8, 3, 0x0000), 0);
  ASSERT_EQ(FXR_set_register(8, 0, 0xFFFF), 0);
  EXPECT_EQ(Writes(3, 'P'), (W{{2, 0x0034}, {3, 0x009C}, {0, 0xFFFF}}));
  unsigned short v = 0;
  EXPECT_EQ(FXR_get_register(8, 3, &v), 0);
  EXPECT_EQ(v, 0x009C);
  // Out of the image: refused without traffic.
  const size_t before = Peer(3).received().size();
  EXPECT_EQ(FXR_set_register(8, 4, 1), -1);
  EXPECT_EQ(FXR_get_register(8, -1, &v), -1);
  EXPECT_EQ(FXR_set_dac_chan(8, 16, 1), kFxrBadChannel);
  EXPECT_EQ(FXR_get_dac_chan(8, 16, &v), kFxrBadChannel);
  EXPECT_EQ(FXR_set_relay(8, 12, 1), -1);
  EXPECT_EQ(Peer(3).received().size(), before);
  EXPECT_EQ(FXR_set_register(9, 0, 1), -1);  // not open
  // Relay 5 set: register 1 bit 11 pulsed, 10 ms then 20 ms.
  Peer(3).ClearFaults();
  const size_t first = Peer(3).writes().size();
  ASSERT_EQ(FXR_set_relay(8, 5, 1), 0);
  ASSERT_EQ(FXR_set_relay(8, 8, 0), 0);
  const auto& all = Peer(3).writes();
  ASSERT_EQ(all.size() - first, 6u);
  const auto* w = &all[first];
  EXPECT_EQ(w[0].number, 1);
  EXPECT_EQ(w[0].value, 0x0000u);
  EXPECT_EQ(w[1].value, 0x0800u);
  EXPECT_EQ(w[2].value, 0x0000u);
  EXPECT_GE(w[1].at - w[0].at, 0.010);
  EXPECT_GE(w[2].at - w[1].at, 0.020);
  EXPECT_EQ(w[3].number, 3);
  EXPECT_EQ(w[4].value, 0x009Cu | 0x0100u);  // relay 8 reset coil, bits 0x9C kept
  EXPECT_EQ(FXR_get_relays(8, &v), 0);
  EXPECT_EQ(v, 1u << 5);
}

TEST_F(FxrTest, DacVoltages) {
  OneUnit();
  struct Row {
    int chan;
    double volts;
    int code;
    double back;
  } rows[] = {{2, 12.0, 4095, 10.0}, {0, 1.23, 504, 1.2308}, {5, 2.5, 2048, 2.5006}, {1, -3.0, 0, 0.0}};
  for (const Row& r : rows) {
    double v = r.volts;
    ASSERT_EQ(FXR_set_dac_voltage(8, r.chan, &v), 0);
    EXPECT_EQ(Peer(3).Dac(r.chan), r.code);
    EXPECT_NEAR(v, r.back, 5e-5);
    unsigned short code = 0;
    FXR_get_dac_chan(8, r.chan, &code);
    EXPECT_EQ(code, r.code);
  }
  double v = 1.0;
  EXPECT_EQ(FXR_set_dac_voltage(8, 12, &v), kFxrBadChannel);
  ASSERT_EQ(FXR_set_dac_chan(8, 7, 0xF123), 0);
  EXPECT_EQ(Peer(3).Dac(7), 0x123);
  // A failed write keeps the image.
  Peer(3).SetFault("no_ready", -1);
  EXPECT_EQ(FXR_set_dac_chan(8, 7, 0x456), kArdBadRecord);
  unsigned short code = 0;
  FXR_get_dac_chan(8, 7, &code);
  EXPECT_EQ(code, 0x123);
}

TEST_F(FxrTest, LaserImage) {
  usb_dev[8].dev_num = 8;
  struct Row {
    int16_t mode;
    uint16_t flags;
    unsigned bits;
    int16_t mode_after;
  } rows[] = {{0, 0x0008, 3, 0}, {0, 0x0000, 2, 0}, {1, 0x0008, 0, 1}, {2, 0, 1, 2}, {7, 0, 1, 2}, {-4, 0, 2, 0}};
  for (const Row& r : rows) {
    FxrLaserPar& p = fxr_data[0].laser[1];
    p = FxrLaserPar{};
    p.mode = r.mode;
    p.flags = static_cast<uint16_t>(r.flags | 0xFFF0 | 1);
    p.level = 25.0f;
    p.aux_enable = 5;
    p.relay_ab = 9;
    p.relay_c = 1;
    update_fxr_laser_image(0, 1);
    const uint16_t reg = fxr_regdata[0].reg[1];
    EXPECT_EQ(reg & 3u, r.bits) << r.mode;
    EXPECT_EQ(p.mode, r.mode_after);
    EXPECT_EQ(p.flags, (r.flags & 8u) | 1u);
    EXPECT_TRUE(reg & 0x80u);
    EXPECT_TRUE(reg & 0x40u);  // on
    EXPECT_TRUE(reg & 0x20u);  // aux, clamped to 1
    EXPECT_EQ(p.aux_enable, 1);
    EXPECT_EQ(p.relay_ab, 3);
    EXPECT_EQ(fxr_regdata[0].relays, (1u << 1) | (1u << 5) | (1u << 9));
    EXPECT_EQ(fxr_regdata[0].dac[1], 1024);
    EXPECT_NEAR(p.level, 25.0061, 5e-5);
  }
  fxr_data[0].laser[3].level = 1e9f;
  update_fxr_laser_image(0, 3);
  EXPECT_EQ(fxr_regdata[0].dac[3], 4095);
  EXPECT_EQ(fxr_regdata[0].reg[3] & 0x9Cu, 0x9Cu);
  fxr_data[0].selection = 7;
  mirror_fxr_selection(0);
  EXPECT_EQ(fxr_data[0].selection, 3);
  EXPECT_EQ(fxr_regdata[0].reg[0] & 0x0700u, 0x0700u);
  fxr_data[0].selection = 1;
  mirror_fxr_selection(0);
  EXPECT_EQ(fxr_regdata[0].reg[0] & 0x0700u, 0x0200u);
}

TEST_F(FxrTest, AccessoryFunctionsAndFailures) {
  Connected();
  EXPECT_EQ(QVUSB_set_FXR_led(16, 0, 1), -2);
  EXPECT_EQ(QVUSB_set_FXR_led(9, 0, 1), -5);
  EXPECT_EQ(QVUSB_set_FXR_led(8, 3, 1), -11);
  EXPECT_EQ(QVUSB_switch_FXR_laser(8, 4, 1), -11);
  EXPECT_EQ(usb_err, -11);
  FxrLaserPar p{};
  EXPECT_EQ(QVUSB_set_FXR_laser_parameters(8, 4, &p), -11);
  EXPECT_EQ(QVUSB_set_FXR_laser_parameters(8, 0, nullptr), -11);

  // LED 1 stays lit after a failed laser write (the LED write passes, the
  // register write fails twice).
  p.mode = 1;
  p.flags = 1;
  Peer(3).SetFault("no_ready", 2, 1);
  EXPECT_EQ(QVUSB_set_FXR_laser_parameters(8, 0, &p), kArdBadRecord);
  auto reg0 = Writes(3, 'P');
  ASSERT_FALSE(reg0.empty());
  EXPECT_EQ(reg0.back().second & (1u << 14), 0u);  // lit
  Peer(3).ClearFaults();
  // Written whole: register, DAC, relays; then LED 1 off.
  p.level = 50.0f;
  p.relay_ab = 1;
  const size_t before = Peer(3).writes().size();
  ASSERT_EQ(QVUSB_set_FXR_laser_parameters(8, 0, &p), 0);
  EXPECT_GT(Peer(3).writes().size() - before, 4u);
  EXPECT_EQ(Peer(3).Dac(0), 2048);
  EXPECT_NE(Writes(3, 'P').back().second & (1u << 14), 0u);  // dark
  FxrLaserPar back{};
  ASSERT_EQ(QVUSB_get_FXR_laser_parameters(8, 0, &back), 0);
  EXPECT_NEAR(back.level, 50.0, 0.02);

  // All lasers switched, stopping at the first failure.
  Peer(3).SetFault("no_ready", 2, 2);  // LED on, laser 0 pass; laser 1 fails
  const size_t w0 = Writes(3, 'P').size();
  EXPECT_EQ(QVUSB_switch_FXR_laser(8, -1, 1), kArdBadRecord);
  EXPECT_EQ(Writes(3, 'P').size() - w0, 3u);  // LED, laser 0, laser 1 (refused); no laser 2
  Peer(3).ClearFaults();
  ASSERT_EQ(QVUSB_switch_FXR_laser(8, -1, 1), 0);
  for (int l = 0; l < 4; ++l) EXPECT_NE(Peer(3).Register(l) & 0x40, 0) << l;

  QVUSB_FxrData all{};
  ASSERT_EQ(QVUSB_get_FXRparameters(8, &all), 0);
  all.selection = 2;
  ASSERT_EQ(QVUSB_set_FXRparameters(8, &all), 0);
  EXPECT_EQ(Peer(3).Register(0) & 0x0700, 0x0400);
}

TEST_F(FxrTest, EepromParameters) {
  Connected();
  FXR_EEP_Para e{};
  std::memcpy(e.text[0], "0123456789ABCDEF", 16);  // no terminator
  std::strcpy(e.text[1], "laser 2");
  std::memset(e.text[1] + 8, 'x', 8);               // garbage after the text
  e.carried[30] = 0x77;
  ASSERT_EQ(QVUSB_set_FXR_EEP_parameters(8, &e), 0);
  EXPECT_EQ(e.text[0][15], '\0');
  EXPECT_EQ(e.text[1][12], '\0');
  const auto& eep = Peer(3).eeprom();
  uint8_t sum = 0;
  for (int i = 96; i < 192; ++i) sum = static_cast<uint8_t>(sum + eep[static_cast<size_t>(i)]);
  EXPECT_EQ(sum, 0x55);
  FXR_EEP_Para r{};
  ASSERT_EQ(QVUSB_get_FXR_EEP_parameters(8, &r), 0);
  EXPECT_STREQ(r.text[0], "0123456789ABCDE");
  EXPECT_EQ(r.carried[30], 0x77);
  Peer(3).SetFault("short", 1);
  EXPECT_EQ(QVUSB_get_FXR_EEP_parameters(8, &r), kArdShortData);
  EXPECT_EQ(usb_err, kArdShortData);
  Peer(3).eeprom()[100] ^= 1;
  EXPECT_EQ(QVUSB_get_FXR_EEP_parameters(8, &r), kFxrBadImage);
  Peer(3).SetFault("no_ready", 1);
  EXPECT_EQ(QVUSB_set_FXR_EEP_parameters(8, &e), kArdBadRecord);
  EXPECT_EQ(usb_err, kArdBadRecord);
}

TEST_F(FxrTest, DeviceManagerSlots) {
  // A board of another kind before the laser unit: the unit is device 9 in slot 8.
  Describe(nlohmann::json::array({ArdBoard(2, "QV timer box"), ArdBoard(3)}));
  ASSERT_EQ(QVUSB_find_devices(2), 1);
  EXPECT_EQ(usb_dev[8].dev_kind, 3);
  const int unit = usb_dev[8].dev_num;
  EXPECT_EQ(unit, 9);
  EXPECT_EQ(usb_dev_info[8].connection, 0);
  EXPECT_EQ(usb_dev[9].dev_kind, 0);
  EXPECT_EQ(DeviceOpened(9), 0);  // closed again by the search
  ASSERT_EQ(QVUSB_connect_device(8), 0);
  // Selection: bits 8..10 of register 0 between the LED writes.
  const size_t w0 = Writes(3, 'P').size();
  ASSERT_EQ(QVUSB_set_parameter(8, 2, 1.7f), 0);
  const auto w = Writes(3, 'P');
  ASSERT_EQ(w.size() - w0, 3u);
  EXPECT_EQ(w[w0].second & 0x4700u, 0x0200u);       // LED 1 lit, selection 1
  EXPECT_EQ(w[w0 + 1].second & 0x0700u, 0x0200u);
  EXPECT_EQ(w[w0 + 2].second & 0x4700u, 0x4200u);   // LED 1 dark
  float sel = 0;
  ASSERT_EQ(QVUSB_get_parameter(8, 2, &sel), 0);
  EXPECT_EQ(sel, 1.0f);
  // A new search keeps the connected unit's record with it.
  fxr_data[0].laser[2].level = 33.0f;
  ASSERT_EQ(QVUSB_find_devices(2), 1);
  EXPECT_EQ(fxr_data[0].laser[2].level, 33.0f);
  EXPECT_EQ(usb_dev_info[8].connection, 1);
  // Disconnect stores the image at EEPROM 48 with a valid sum.
  fxr_regdata[1].dac[3] = 0x0ABC;
  ASSERT_EQ(QVUSB_disconnect_device(8), 0);
  const auto& eep = Peer(3).eeprom();
  uint8_t sum = 0;
  for (int i = 48; i < 91; ++i) sum = static_cast<uint8_t>(sum + eep[static_cast<size_t>(i)]);
  EXPECT_EQ(sum, 0x55);
  EXPECT_EQ(eep[48 + 2 * 7], 0xBC);
  EXPECT_EQ(eep[48 + 2 * 7 + 1], 0x0A);
  // Presence: connected and listed, then unplugged.
  ASSERT_EQ(QVUSB_connect_device(8), 0);
  int16_t count = -1;
  EXPECT_EQ(QVUSB_test_if_active(8, &count), 1);
  serial::CurrentFakeArduinos()->Unplug(3);
  EXPECT_EQ(QVUSB_test_if_active(8, &count), 0);
  EXPECT_EQ(usb_dev_info[8].connection, 0);
  const int opened = usb_dev[8].opened;
  EXPECT_EQ(opened, 0);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(QVUSB_test_if_active(16, nullptr), -2);
}

TEST_F(FxrTest, ImageFromAndToTheUnit) {
  OneUnit();
  FXR4RegData d{};
  d.reg[0] = 0x00C1;
  d.dac[2] = 0xF800;  // the high bits are not the unit's
  d.relays = 0x0801;
  ASSERT_EQ(FXR_set_data(8, 1, d), 0);
  FXR4RegData back{};
  ASSERT_EQ(FXR_get_data(8, 1, &back), 0);
  EXPECT_EQ(back.reg[0], 0x00C1);
  EXPECT_EQ(back.dac[2], 0x0800);
  EXPECT_EQ(back.relays, 0x0801);
  Peer(3).eeprom()[60] ^= 0x10;
  EXPECT_EQ(FXR_get_data(8, 1, &back), kFxrBadImage);
  // Written to the unit: registers, DAC channels 0..3, relays 0..11.
  const size_t w0 = Peer(3).writes().size();
  ASSERT_EQ(FXR_set_data(8, 0, d), 0);
  size_t regs = 0, dacs = 0;
  for (size_t i = w0; i < Peer(3).writes().size(); ++i) (Peer(3).writes()[i].cmd == 'P' ? regs : dacs)++;
  EXPECT_EQ(dacs, 4u);
  EXPECT_EQ(regs, 4u + 12u * 3u);
  unsigned short rel = 0;
  FXR_get_relays(8, &rel);
  EXPECT_EQ(rel, 0x0801);
  // Simulation writes the image only.
  QVUSB_mode = 1;
  const size_t w1 = Peer(3).writes().size();
  ASSERT_EQ(FXR_set_register(8, 1, 0x1234), 0);
  ASSERT_EQ(FXR_set_relay(8, 2, 1), 0);
  EXPECT_EQ(Peer(3).writes().size(), w1);
  unsigned short v = 0;
  FXR_get_register(8, 1, &v);
  EXPECT_EQ(v, 0x34);
  QVUSB_mode = 0;
}

}  // namespace
}  // namespace qv
