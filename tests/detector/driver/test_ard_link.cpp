// The Arduino serial link as conversations with the fake board: frames,
// echoes, tries, the user EEPROM, the board listing and the presence test;
// and end to end on a pseudo-terminal through the termios path.
#include <cstring>

#include "detector/driver/usb_cmd.h"
#include "tests/detector/driver/ard_fixture.h"

namespace qv {
namespace {

using Bytes = std::vector<uint8_t>;

class ArdLinkTest : public ArdTest {
 protected:
  void OpenCom3() {
    Describe(nlohmann::json::array({ArdBoard(3)}));
    ASSERT_EQ(OpenComConfig(3, "", 19200, 0, 8, 1, 512, 512), 0);
    SetComTime(3, 2.0);
  }
};

TEST_F(ArdLinkTest, FramesAsSent) {
  OpenCom3();
  EXPECT_EQ(send_state_cmd_to_ARD(3, 0x11, 0), 0);
  EXPECT_EQ(Tail(3, 3), (Bytes{0x55, 0x11, 0xEF}));
  EXPECT_EQ(send_state_cmd_to_ARD(3, 0x22, 1), 0);
  EXPECT_EQ(Tail(3, 4), (Bytes{0x55, 0x22, 0x01, 0xDD}));
  EXPECT_EQ(send_state_cmd_to_ARD(3, 0x33, 0), 0);  // not a state command: nothing sent
  EXPECT_EQ(Tail(3, 4), (Bytes{0x55, 0x22, 0x01, 0xDD}));
  ASSERT_EQ(send_state_cmd_to_ARD(3, 0x22, 0), 0);
  ASSERT_EQ(send_cmd_to_ARD(3, 'E'), 0);
  const char a[2] = {0x30, 0x00}, b[2] = {0x2B, 0x00};
  EXPECT_EQ(send_param_to_ARD(3, 'E', a, 2, b, 2, nullptr, 0), 0);
  const auto& r = Peer(3).received();
  const Bytes block(r.end() - 8, r.end() - 3);  // the block, then the state query
  EXPECT_EQ(block, (Bytes{0x30, 0x00, 0x2B, 0x00, 0xFA}));
  EXPECT_EQ(ard_state[1] & 0x0F, 2);
  EXPECT_EQ(send_param_to_ARD(3, 'E', nullptr, 2, a, 0, nullptr, 0), 0);  // nothing present
}

TEST_F(ArdLinkTest, EchoesAndTries) {
  OpenCom3();
  struct Row {
    const char* fault;
    int count;
    int expect;
  } rows[] = {
      {"wrong_echo", 2, kArdEchoMismatch},
      {"wrong_echo", 1, kArdEchoMismatch},  // read once more: nothing follows a wrong echo
      {"lost_echo", 1, 0},                  // a time-out, then the repeat is echoed
      {"lost_echo", 2, kArdEchoMismatch},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.fault + std::to_string(row.count));
    Peer(3).ClearFaults();
    FlushInQ(3);
    Peer(3).SetFault(row.fault, row.count);
    EXPECT_EQ(send_byte_to_ARD(3, 0x55), row.expect);
    Peer(3).ClearFaults();
    // Back in step: the board waits for the rest of a frame.
    FlushInQ(3);
    send_byte_to_ARD(3, 0x11);
    send_byte_to_ARD(3, 0xEF);
    FlushInQ(3);
  }
  // A record with an error byte is tried once more.
  const size_t before = Peer(3).received().size();
  Peer(3).SetFault("error_byte", 1);
  ASSERT_EQ(send_cmd_to_ARD(3, 'I'), 0);
  EXPECT_GT(Peer(3).received().size() - before, 12u);
  // A bad record sum twice is the result.
  FlushInQ(3);
  Peer(3).SetFault("bad_sum", 2);
  EXPECT_EQ(send_state_cmd_to_ARD(3, 0x11, 0), kArdBadRecord);
  // A board that never answers: the echo fails.
  Peer(3).SetFault("no_answer", -1);
  EXPECT_EQ(send_state_cmd_to_ARD(3, 0x11, 0), kArdEchoMismatch);
}

TEST_F(ArdLinkTest, ListingIdentifiesLaserUnits) {
  Describe(nlohmann::json::array({
      ArdBoard(4, "FXR4 without the maker"),
      ArdBoard(3, "QV laser unit fxr4"),
      nlohmann::json{{"com", 7}, {"name", "Arduino Uno"}, {"ident", "QV FXR4"}},
      ArdBoard(9, "QV FXR4 second unit"),
  }));
  long n = 0;
  EXPECT_EQ(LocateCom("arduino leonardo", nullptr, 0), 3);  // no list: the first port
  int list[2];
  EXPECT_EQ(LocateCom("Arduino Leonardo", list, 2), 2);
  EXPECT_EQ(GetArduinoDevices(&n), 10);  // the later laser unit wins
  EXPECT_EQ(n, 3);
  EXPECT_EQ(ARD_COM_ports[0], 3);
  EXPECT_EQ(ARD_COM_ports[1], 4);
  EXPECT_EQ(ARD_COM_ports[2], 9);
  EXPECT_EQ(QV_Arduino_Type[0], 3);
  EXPECT_EQ(QV_Arduino_Type[1], 0xFF);
  EXPECT_EQ(QV_Arduino_Type[2], 3);
  EXPECT_STREQ(DeviceDescr[8], "QV laser unit fxr4");
  // Identification closes its ports.
  EXPECT_EQ(GetInQLen(3), kRs232PortNotOpen);
  // A board that cannot be opened is described as a COM error.
  serial::CurrentFakeArduinos()->Unplug(4);
  EXPECT_EQ(get_ard_info(4, DeviceDescr[9]), kRs232CannotOpen);
  EXPECT_STREQ(DeviceDescr[9], " COM error\n");
  EXPECT_EQ(reinstall_port(4, "Arduino Leonardo"), 1);
}

TEST_F(ArdLinkTest, UserEepromReadAndWrite) {
  OneUnit();
  auto& eep = Peer(3).eeprom();
  for (int i = 0; i < 512; ++i) eep[static_cast<size_t>(i)] = static_cast<uint8_t>(i * 7);
  unsigned char buf[64] = {};
  int got = -1;
  const size_t before = Peer(3).received().size();
  EXPECT_EQ(ARD_ReadUserEEP(9, buf, 0, 16, &got), kArdNotWritten);
  EXPECT_EQ(Peer(3).received().size(), before);  // no traffic
  ASSERT_EQ(ARD_ReadUserEEP(8, buf, 100, 32, &got), 0);
  EXPECT_EQ(got, 32);
  EXPECT_EQ(std::memcmp(buf, eep.data() + 100, 32), 0);

  struct Row {
    const char* fault;
    int count;
    int expect;
    int got;
  } rows[] = {
      {"count_above", 1, kArdShortData, 0},
      {"state0", 2, kArdTimeout, 0},
      {"state0", 1, 0, 16},  // the second command and block are taken
      {"incomplete", 1, kArdBadRecord, 8},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.fault);
    Peer(3).SetFault(row.fault, row.count);
    std::memset(buf, 0xEE, sizeof buf);
    EXPECT_EQ(ARD_ReadUserEEP(8, buf, 0, 16, &got), row.expect);
    EXPECT_EQ(got, row.got);
    EXPECT_EQ(buf[16], 0xEE);  // never past what was asked
    Peer(3).ClearFaults();
  }
  // Incomplete data waited the full 5 s on the fake clock.
  const double t0 = Timer();
  Peer(3).SetFault("incomplete", 1);
  ARD_ReadUserEEP(8, buf, 0, 16, &got);
  EXPECT_GT(Timer() - t0, 5.0);

  const unsigned char data[5] = {1, 2, 3, 4, 5};
  ASSERT_EQ(ARD_WriteUserEEP(8, data, 200, 5), 0);
  EXPECT_EQ(Bytes(eep.begin() + 200, eep.begin() + 205), (Bytes{1, 2, 3, 4, 5}));
  Peer(3).SetFault("no_ready", 1);
  EXPECT_EQ(ARD_WriteUserEEP(8, data, 0, 5), kArdBadRecord);
  EXPECT_EQ(ARD_WriteUserEEP(8, data, 0, 513), kArdShortData);
  // The device layer's user area of the unit goes through the link.
  int size = 16;
  unsigned char user[16] = {};
  EXPECT_EQ(ReadUserEEprom(8, &size, user), 0);
  EXPECT_EQ(size, 16);
  EXPECT_EQ(user[1], eep[1]);
  // The EEPROM of another process's view is the same (state file).
  EXPECT_EQ(CloseDevice(8), 0);
}

TEST_F(ArdLinkTest, PresenceTest) {
  Describe(nlohmann::json::array(
      {ArdBoard(3), nlohmann::json{{"com", 5}, {"ident", "QV FXR4"}, {"plugged", false}}}));
  long n = 0;
  ASSERT_EQ(GetArduinoDevices(&n), 8);
  num_arduino_devs = n;
  EXPECT_EQ(TestIfArduinoPresent(3), 0);
  // A new board counts only after more than 6 s of repeated tests.
  serial::CurrentFakeArduinos()->Plug(5);
  EXPECT_EQ(TestIfArduinoPresent(-1), 0);
  EXPECT_EQ(num_arduino_devs, 1);
  AdvanceFakeClock(5.0);
  TestIfArduinoPresent(-1);
  EXPECT_EQ(num_arduino_devs, 1);
  AdvanceFakeClock(1.5);
  TestIfArduinoPresent(-1);
  EXPECT_EQ(num_arduino_devs, 2);
  // A smaller count is taken at once.
  serial::CurrentFakeArduinos()->Unplug(5);
  TestIfArduinoPresent(-1);
  EXPECT_EQ(num_arduino_devs, 1);
  // An open unit: present while listed; unplugged it is forgotten.
  ASSERT_EQ(OpenDevice(8, 0), 0);
  EXPECT_EQ(TestIfArduinoPresent(8), 1);
  serial::CurrentFakeArduinos()->Unplug(3);
  EXPECT_EQ(TestIfArduinoPresent(8), 0);
  EXPECT_EQ(ard_dev_no, -1);
  EXPECT_EQ(COM_opened[0], 0);
  EXPECT_EQ(num_arduino_devs, 0);
  EXPECT_EQ(GetInQLen(3), kRs232PortNotOpen);  // its port was given up
}

// The link over the real termios path: the board at the master side of a
// pseudo-terminal listed as an Arduino port; the unit's EEPROM read back.
TEST(ArdLinkPty, ReadsTheUnitsEepromThroughTermios) {
  ResetFtdiLayer();
  ResetSerialLayer();
  serial::InstallBackend(nullptr);
  fakes::ArduinoBoardDesc desc;
  for (int i = 0; i < 64; ++i) desc.eeprom[static_cast<size_t>(i)] = static_cast<uint8_t>(0xA0 + i);
  fakes::PtyArduinoPeer peer(desc);
  ASSERT_TRUE(peer.ok());
  SetComPortPath(201, peer.slave_path(), "Arduino Leonardo");
  long n = 0;
  ASSERT_EQ(GetArduinoDevices(&n), 8);
  EXPECT_NE(std::strstr(DeviceDescr[8], "FXR4"), nullptr);
  ASSERT_EQ(OpenDevice(8, 0), 0);
  unsigned char buf[24] = {};
  int got = 0;
  ASSERT_EQ(ARD_ReadUserEEP(8, buf, 8, 24, &got), 0);
  EXPECT_EQ(got, 24);
  EXPECT_EQ(buf[0], 0xA8);
  EXPECT_EQ(buf[23], 0xA0 + 31);
  EXPECT_EQ(peer.With([](fakes::ArduinoPeer& p) { return p.refused(); }), 0);
  CloseDevice(8);
  ResetFtdiLayer();
  ResetSerialLayer();
  serial::InstallBackend(serial::MakeFakeArduinoBackend("", nullptr));
}

}  // namespace
}  // namespace qv
