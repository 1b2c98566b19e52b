// Command strings byte for byte, the port and line functions on a command
// board and on a UM232H, the sync-delay unit's elements, LED 2 of a module,
// the user EEPROM area and the date texts.
#include "detector/driver/usb_cmd.h"
#include "support/test_env.h"
#include "tests/detector/driver/usb_fixture.h"

namespace qv {
namespace {

using nlohmann::json;

// A frame is the payload length, the payload and the XOR of both. The payload A7 becomes 01 A7 A6,
// and an empty one becomes 00 00. The result is hex text because that is how the scripted device
// states what it expects.
std::string Frame(const Bytes& payload) {
  Bytes f(payload.size() + 2);
  f[0] = static_cast<uint8_t>(payload.size());
  uint8_t x = f[0];
  // The inner assignment stores the byte and hands it on to the checksum in one step.
  for (size_t i = 0; i < payload.size(); ++i) x ^= f[i + 1] = payload[i];
  f.back() = x;
  return Hex(f);
}

class UsbCmd : public UsbLayerTest {
 protected:
  // The device goes through the steps in order, so the calls of a test must follow the same order
  // as its script.
  void OpenScript(const json& steps) {
    OpenOnly({{"serial", "P1"},
              {"description", "DLP-245SY Q&V2"},
              {"model", "scripted"},
              {"script", steps}},
             1, 1);
  }
  void OpenUnit(json extra = json::object()) {
    json d = {{"serial", "S1"}, {"description", "UM232H Q&V1"}, {"model", "sync_delay"}};
    for (auto& [k, v] : extra.items()) d[k] = v;
    OpenOnly(d, 1);
    // The cast gives null if the device is of another model. The ASSERT below then leaves only
    // this helper, not the test that called it.
    unit_ = dynamic_cast<fakes::SyncDelayUnit*>(fake().Model("S1"));
    ASSERT_NE(unit_, nullptr);
    rec_.dev_num = 0;
  }
  // Bit i of the code belongs to element i + 1, and element 1 is worth 0.5. The code 0x21 thus
  // means elements 1 and 6, 0.5 + 16 = 16.5.
  void ExpectElements(const fakes::UnitElements& e, int code) {
    for (int i = 0; i < 6; ++i)
      EXPECT_EQ(e.on[i + 1], ((code >> i) & 1) != 0) << "element " << i + 1;
  }
  fakes::SyncDelayUnit* unit_ = nullptr;
  QVUsbDevice rec_{};
};

// The first byte of an answer decides the result: 55 accepts, AA refuses (-2), silence gives -1,
// and any other value is taken as accepted. Data bytes follow it, such as the 3C read from port 0.
TEST_F(UsbCmd, CommandFramesAndTheirAnswers) {
  OpenScript(json::array({
      {{"expect", "00 00"}, {"answer", "55"}},
      {{"expect", "01 55 54"}, {"answer", "55 3C"}},
      {{"expect", Frame({0xA7})}, {"answer", "55 41 42 43 44 45"}},
      {{"expect", Frame({0xA7})}, {"answer", "55 41 42"}},
      {{"expect", Frame({0x5E, 0x07})}, {"answer", "AA"}},
      {{"expect", Frame({0xA6, 0xB3, 0x01})}, {"silent", true}},
      {{"expect", Frame({0xA5, 0xE7})}, {"answer", "12 01"}},
      {{"expect", Frame(Bytes(48, 0x33))}, {"answer", "55"}},
  }));
  EXPECT_EQ(USB_SendCommandString(0, nullptr, 0), 0);
  unsigned char v = 0;
  EXPECT_EQ(USB_PortRead(0, 0, &v), 0);
  EXPECT_EQ(v, 0x3C);
  unsigned char id[6] = {};
  EXPECT_EQ(USB_GetBoardId(0, id), 0);
  EXPECT_STREQ(reinterpret_cast<char*>(id), "ABCDE");
  EXPECT_EQ(USB_GetBoardId(0, id), -3) << "two of the five id bytes";
  EXPECT_EQ(USB_PortWrite(0, 4, 7), -2);
  EXPECT_EQ(USB_PinWrite(0, 1, 3, 5), -1) << "no acknowledgement";
  EXPECT_EQ(USB_PinRead(0, 4, 7, &v), 0) << "an unknown answer counts as accepted";
  EXPECT_EQ(v, 1);
  // 48 payload bytes are the most a command may carry. The script has no step for the 49-byte
  // call, so Finished() together with an empty mismatch list also shows that nothing was sent for
  // it.
  const Bytes big(49, 0x33);
  EXPECT_EQ(USB_SendCommandString(0, big.data(), 49), static_cast<int>(FT_INVALID_PARAMETER));
  EXPECT_EQ(USB_SendCommandString(0, big.data(), 48), 0);
  // Bad ports and lines are refused without traffic.
  EXPECT_EQ(USB_PortRead(0, 5, &v), -4);
  EXPECT_EQ(USB_PortWrite(0, -1, 0), -4);
  EXPECT_EQ(USB_PinRead(0, 0, 8, &v), -5);
  EXPECT_EQ(USB_PinWrite(0, 5, 0, 1), -4);
  EXPECT_TRUE(fake().Script("P1")->Finished());
  for (const auto& m : fake().Script("P1")->Mismatches()) ADD_FAILURE() << m;
  CloseDevice(0);
  EXPECT_EQ(USB_SendCommandString(0, nullptr, 0), 1) << "not open";
}

TEST_F(UsbCmd, Um232hPortsAreTwoSevenBitPortsWithReadBack) {
  OpenUnit();
  unsigned char v = 0;
  EXPECT_EQ(USB_PortRead(0, 2, &v), -4);
  EXPECT_EQ(USB_PortRead(0, 1, &v), 0);
  EXPECT_EQ(v, 0x80);
  EXPECT_EQ(USB_PortWrite(0, 1, 0x08), 0);
  EXPECT_EQ(UM232PortVal[1], 0x88);
  EXPECT_EQ(USB_PinRead(0, 1, 3, &v), 0);
  EXPECT_EQ(v, 8) << "the bit in place";
  EXPECT_EQ(USB_PinRead(0, 1, 7, &v), -5);
  EXPECT_EQ(USB_PortWrite(0, 0, 0xFF), 0);
  EXPECT_EQ(UM232PortVal[0], 0x7F) << "bit 7 selects the port";
  EXPECT_EQ(USB_PinWrite(0, 0, 2, 0), 0);
  EXPECT_EQ(UM232PortVal[0], 0x7B);
  EXPECT_EQ(unit_->Log().back().second, 0x7B);
  // A byte that does not pass is not remembered.
  fake().SetCallFault("S1", "FT_Write", {FT_OK, 0, false});
  // The faulty write reports FT_OK with zero bytes passed, so the driver has to check the count as
  // well as the status.
  EXPECT_EQ(USB_PortWrite(0, 1, 0x01), -1);
  EXPECT_EQ(USB_PinWrite(0, 1, 0, 1), -1);
  EXPECT_EQ(UM232PortVal[1], 0x88);
}

TEST_F(UsbCmd, ReadBackMismatchKeepsTheRememberedValue) {
  OpenUnit();
  // The fault hits only the read-back after the write. A value that could not be confirmed is not
  // remembered, because later line writes change single bits of the remembered value.
  fake().SetCallFault("S1", "FT_GetBitMode", {FT_IO_ERROR, -1, false});
  EXPECT_EQ(USB_PortWrite(0, 0, 0x11), -1);
  EXPECT_EQ(UM232PortVal[0], 0x00);
}

TEST_F(UsbCmd, SyncDelayRoundsAndSwitchesEveryElement) {
  OpenUnit();
  // Bit 7 belongs to the input switch. It is set beforehand to show that setting the delay changes
  // only the six element bits.
  rec_.switch_state = 0x80;
  struct Case {
    double wanted, previous, applied;
    int code;
  } cases[] = {
      {100.0, 0.0, 31.5, 0x3F}, {3.3, 0.0, 3.5, 0x07},  {3.3, 5.0, 3.0, 0x06},
      {3.02, 0.0, 3.0, 0x06},   {0.0, 3.0, 0.0, 0x00},  {31.4, 0.0, 31.5, 0x3F},
      {31.4, 31.5, 31.0, 0x3E}, {-2.0, 1.0, 0.0, 0x00}, {16.5, 0.0, 16.5, 0x21},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wanted);
    // Delays come in steps of 0.5 up to 31.5 and are rounded in the direction of the change: 3.3
    // becomes 3.5 when coming from 0 but 3.0 when coming from 5. A value very close to a step,
    // such as 3.02, takes that step.
    rec_.applied_delay = c.previous;
    double d = c.wanted;
    EXPECT_EQ(SetSyncDelay(&d, &rec_), 0);
    EXPECT_DOUBLE_EQ(d, c.applied);
    EXPECT_DOUBLE_EQ(static_cast<double>(rec_.applied_delay), c.applied);
    EXPECT_EQ(static_cast<int>(rec_.switch_state), 0x80 | c.code);
    ExpectElements(unit_->Elements(), c.code);
  }
  // Each element gets its pulse whatever it was before: six pulses of 20 ms.
  const size_t writes = unit_->Log().size();
  double d = 0.0;
  EXPECT_EQ(SetSyncDelay(&d, &rec_), 0);
  // Three writes make up one pulse, and all six elements are pulsed even though only two of them
  // were on.
  EXPECT_EQ(unit_->Log().size() - writes, 6u * 3u);
}

TEST_F(UsbCmd, FailingPulseStopsTheSetting) {
  OpenUnit();
  fake().SetCallFault("S1", "FT_Write", {FT_IO_ERROR, -1, false});
  // The elements are set from 1 upwards and the first failure ends the loop. A delay of 0.5 needs
  // element 1, which is counted although its pulse failed; 1.0 needs only element 2, which is not
  // reached, so 0 is reported.
  double d = 0.5;
  EXPECT_EQ(SetSyncDelay(&d, &rec_), static_cast<int>(FT_IO_ERROR));
  EXPECT_DOUBLE_EQ(d, 0.5) << "the failing element counts when it was to be on";
  d = 1.0;
  EXPECT_EQ(SetSyncDelay(&d, &rec_), static_cast<int>(FT_IO_ERROR));
  EXPECT_DOUBLE_EQ(d, 0.0);
  EXPECT_DOUBLE_EQ(static_cast<double>(rec_.applied_delay), 0.0);
}

TEST_F(UsbCmd, InputSwitchAndElementNumbers) {
  OpenUnit();
  const size_t writes = unit_->Log().size();
  // Only 1 to 6 are delay elements. Number 8 is the input switch, which has its own function and
  // is recorded as bit 7 of switch_state.
  for (int bad : {0, 7, 9}) EXPECT_EQ(ActivateDelay(0, bad, 1), -1);
  EXPECT_EQ(unit_->Log().size(), writes);
  EXPECT_EQ(SetActiveInput(1, &rec_), 0);
  EXPECT_TRUE(unit_->Elements().on[8]);
  EXPECT_EQ(static_cast<int>(rec_.switch_state), 0x80);
  EXPECT_EQ(SetActiveInput(0, &rec_), 0);
  EXPECT_FALSE(unit_->Elements().on[8]);
  EXPECT_EQ(static_cast<int>(rec_.switch_state), 0);
}

TEST_F(UsbCmd, CommandBoardElementsFollowTheSyncDelay) {
  OpenOnly({{"serial", "B1"}, {"description", "DLP-245SY Q&V1"}, {"model", "command_board"}}, 1);
  auto* board = dynamic_cast<fakes::CommandBoard*>(fake().Model("B1"));
  ASSERT_NE(board, nullptr);
  rec_.dev_num = 0;
  double d = 5.5;
  EXPECT_EQ(SetSyncDelay(&d, &rec_), 0);
  EXPECT_DOUBLE_EQ(d, 5.5);
  // 5.5 is eleven steps of 0.5, code 0x0B: elements 1, 2 and 4, or 0.5 + 1 + 4.
  ExpectElements(board->Elements(), 0x0B);
  EXPECT_EQ(SetActiveInput(1, &rec_), 0);
  EXPECT_TRUE(board->Elements().on[8]);
  d = 0.0;
  EXPECT_EQ(SetSyncDelay(&d, &rec_), 0);
  ExpectElements(board->Elements(), 0);
  EXPECT_EQ(board->Refused(), 0);
}

TEST_F(UsbCmd, Led2OfAModule) {
  OpenOnly({{"serial", "G1"}, {"description", "UM232H Q&V5"}, {"model", "mpsse_i2c"}}, 5);
  EXPECT_EQ(SetGrtLed2(0, 1), 0);
  // The LED is on bit 0 of the high port byte and active low, so switching it on clears the bit.
  EXPECT_EQ(fake().Mpsse("G1")->HighValue() & 1, 0);
  EXPECT_EQ(SetGrtLed2(0, 0), 0);
  EXPECT_EQ(fake().Mpsse("G1")->HighValue() & 1, 1);
  fake().SetCallFault("G1", "FT_GetQueueStatus", {FT_OK, -1, true});
  const double t0 = Timer();
  EXPECT_EQ(SetGrtLed2(0, 1), 1);
  EXPECT_LE(Timer() - t0, 1.51) << "a dead device is given up after about 1.5 s";
  // The function refuses a device whose type is not that of a detector module, and also a device
  // number with nothing behind it.
  QV_FTDI_Type[0] = 1;
  EXPECT_EQ(SetGrtLed2(0, 1), -1);
  EXPECT_EQ(SetGrtLed2(9, 1), -1);
}

TEST_F(UsbCmd, UserAreaReadsAndWritesUpToItsSize) {
  OpenOnly({{"serial", "F1"}, {"description", "FT245R Q&V2"}, {"user_area", 128}}, 1, 1);
  Bytes data(300);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i ^ 0x5A);
  // A write beyond the area is cut without an error, so the caller learns the real size only from
  // a read, which sets size to 128.
  EXPECT_EQ(WriteUserEEprom(0, 300, data.data()), 0);
  Bytes back(300, 0);
  int size = 300;
  EXPECT_EQ(ReadUserEEprom(0, &size, back.data()), 0);
  EXPECT_EQ(size, 128);
  EXPECT_EQ(Bytes(back.begin(), back.begin() + 128), Bytes(data.begin(), data.begin() + 128));
  size = 16;
  EXPECT_EQ(ReadUserEEprom(0, &size, back.data()), 0);
  EXPECT_EQ(size, 16);
  size = 0;
  EXPECT_EQ(ReadUserEEprom(0, &size, back.data()), -1);
  size = 8;
  // Without a buffer nothing is read, and success is reported with size 0. The closed device and
  // the laser unit below give the same answer, whereas a write there fails with -1.
  EXPECT_EQ(ReadUserEEprom(0, &size, nullptr), 0);
  EXPECT_EQ(size, 0);
  EXPECT_EQ(WriteUserEEprom(0, 0, data.data()), -1);
  // No area: a closed device, a laser unit without its link.
  CloseDevice(0);
  size = 8;
  EXPECT_EQ(ReadUserEEprom(0, &size, back.data()), 0);
  EXPECT_EQ(size, 0);
  EXPECT_EQ(WriteUserEEprom(0, 8, data.data()), -1);
  size = 8;
  EXPECT_EQ(ReadUserEEprom(8, &size, back.data()), 0);
  EXPECT_EQ(size, 0);
  EXPECT_EQ(WriteUserEEprom(8, 8, data.data()), -1);
}

TEST(UsbDates, DayCountsAndTextsInLocalCalendar) {
  qv_test::ScopedEnv tz("TZ", "CET-1CEST,M3.5.0,M10.5.0/3");
  // The C library keeps the old zone until tzset is called. The zone needs daylight saving, since
  // days of 23 and 25 hours would upset a count made by dividing seconds by 24 hours.
  tzset();
  char text[11] = {};
  prepare_date_str(text, 0);
  EXPECT_STREQ(text, "01.01.2011");
  short d = 0;
  prepare_date_val("5.3.12", &d);
  // Day 0 is 1 January 2011. 5 March 2012 is 365 days for 2011, 31 and 29 for the two months and 4
  // more, 429 in all. Empty and impossible dates give 0, the same as day 0.
  EXPECT_EQ(d, 429);
  prepare_date_str(text, 429);
  EXPECT_STREQ(text, "05.03.2012");
  const std::pair<const char*, short> texts[] = {
      {"", 0},
      {"31.12.2010", -1},
      {"40.13.2011", 0},
      {"27.03.2011", 85},
      {"28.03.2011", 86},
      {"30.10.2011", 302},
      {"31.10.2011", 303},
      {"29.02.2012", 424},
  };
  for (auto [t, want] : texts) {
    prepare_date_val(t, &d);
    EXPECT_EQ(d, want) << t;
  }
  // Every day of ten years, daylight-saving changes included, goes back and forth.
  for (int day = -400; day < 3653; ++day) {
    // The range runs from 27 November 2009 to 31 December 2020, so negative day counts and three
    // leap days are included.
    prepare_date_str(text, static_cast<short>(day));
    prepare_date_val(text, &d);
    ASSERT_EQ(d, day) << text;
  }
}

}  // namespace
}  // namespace qv
