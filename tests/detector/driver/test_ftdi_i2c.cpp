// I2C over MPSSE: the set-up and the line primitives byte for byte on a
// scripted device, and the module's registers, DAC channels, user EEPROM
// and data block on the fake's I2C slaves.
#include "tests/detector/driver/usb_fixture.h"

namespace qv {
namespace {

using nlohmann::json;

// Flattens the groups into one script, in argument order. Each group has to be an array of steps,
// even a single one, because the inner loop walks its elements.
json Steps(std::initializer_list<json> groups) {
  json all = json::array();
  for (const json& g : groups)
    for (const json& s : g) all.push_back(s);
  return all;
}
// Wraps a single step in an array so that it can stand beside SetupSteps() in Steps(). Without an
// answer the key is left out altogether, rather than sent as an empty text.
json Expect(const Bytes& bytes, const std::string& answer = "") {
  json s = {{"expect", Hex(bytes)}};
  if (!answer.empty()) s["answer"] = answer;
  return json::array({s});
}

// Tests open either a scripted device, which checks the exact bytes, or the fake with I2C slaves,
// which checks the effect. slaves_ and bus_ are set by OpenGrt() alone and stay null in the
// scripted tests.
class GrtI2c : public UsbLayerTest {
 protected:
  // The open itself runs the MPSSE set-up, so a script has to account for those steps before any
  // operation of the test. A nonzero expect is for opens meant to fail.
  void OpenScripted(const json& script, int expect = 0) {
    OpenOnly({{"serial", "P1"},
              {"description", "UM232H Q&V5"},
              {"model", "scripted"},
              {"script", script}},
             5, 0, expect);
  }
  // Keys in extra replace the defaults of the same name or add new ones. The pointers belong to
  // the fake and are fetched after the open, so they must not be deleted here.
  void OpenGrt(json extra = json::object()) {
    json d = {{"serial", "G1"}, {"description", "UM232H Q&V5"}, {"model", "mpsse_i2c"}};
    for (auto& [k, v] : extra.items()) d[k] = v;
    OpenOnly(d, 5);
    slaves_ = fake().Slaves("G1");
    bus_ = &fake().Mpsse("G1")->Bus();
    ASSERT_NE(slaves_, nullptr);
  }
  fakes::ScriptedModel& Script() { return *fake().Script("P1"); }
  void ExpectScriptDone() {
    EXPECT_TRUE(Script().Finished()) << "steps done: " << Script().StepsDone();
    for (const auto& m : Script().Mismatches()) ADD_FAILURE() << m;
  }
  fakes::GrtSlaves* slaves_ = nullptr;
  fakes::I2cBus* bus_ = nullptr;
};

// The script fixes the whole transaction. The byte 0x4E is slave address 0x27 shifted left with
// the write bit clear; register 0 at 0x24 gives 0x48 in the next tests. An answer of 00 is the
// acknowledge bit read back low.
TEST_F(GrtI2c, SetUpAndARegisterWriteByteForByte) {
  OpenScripted(Steps({SetupSteps(), Expect(i2c::Idle()), Expect(i2c::Start()),
                      Expect(i2c::SendByte(0x4E), "00"), Expect(i2c::SendByte(0xFF), "00"),
                      Expect(i2c::SendByte(0xFF), "00"), Expect(i2c::Stop())}));
  // Register 3 is all inputs: 0xFFFF goes out, the image keeps the value.
  EXPECT_EQ(GRT_set_register(0, 3, 0x1234), 0);
  EXPECT_EQ(grt_regdata[0].reg[3], 0x1234);
  ExpectScriptDone();
}

// The answer 01 is the acknowledge bit left high. The script ends at that step, so a stop sent
// afterwards would show up as a mismatch. The image starts at 0x0101, different from the value
// written, to show that a refused write does not reach it.
TEST_F(GrtI2c, NackEndsTheOperationWithoutAStop) {
  OpenScripted(Steps({SetupSteps(), Expect(i2c::Idle()), Expect(i2c::Start()),
                      Expect(i2c::SendByte(0x48), "01")}));
  grt_regdata[0].reg[0] = 0x0101;
  EXPECT_EQ(GRT_set_register(0, 0, 0x2222), -1);
  EXPECT_EQ(grt_regdata[0].reg[0], 0x0101);
  ExpectScriptDone();  // nothing after the refused address
}

// One acknowledge byte is due, but 1100 arrive. The operation has to fail and also empty the
// queue: bytes left behind would be taken as the answers of later operations.
TEST_F(GrtI2c, AnswerLongerThanTheInputBufferIsRefusedAndPurged) {
  std::string flood;
  for (int i = 0; i < 1100; ++i) flood += "00 ";
  OpenScripted(Steps({SetupSteps(), Expect(i2c::Idle()), Expect(i2c::Start()),
                      Expect(i2c::SendByte(0x48), flood)}));
  EXPECT_EQ(GRT_set_register(0, 0, 0x0001), -1);
  // Starts at a value the call must overwrite, so the 0 below really comes from the queue status.
  DWORD waiting = 99;
  EXPECT_EQ(FT_GetQueueStatus(FTDIHandle[0], &waiting), FT_OK);
  EXPECT_EQ(waiting, 0u);
  ExpectScriptDone();
}

// A silent step takes the probe byte 0xAA and answers nothing, which costs one try. Two of them
// still leave the third try to run the full set-up; three make the open fail with 1. The second
// half resets the layer first, so that the new script is met by a fresh open.
TEST_F(GrtI2c, SetUpIsTriedThreeTimesAtOpen) {
  const json silent = json::array({{{"expect", "AA"}, {"silent", true}}});
  OpenScripted(Steps({silent, silent, SetupSteps()}));
  ExpectScriptDone();

  ResetLayer();
  const double t0 = Timer();
  OpenScripted(Steps({silent, silent, silent}), 1);
  ExpectScriptDone();
  EXPECT_GE(Timer() - t0, 1.5) << "500 polls of 1 ms per try";
}

// MPSSE answers an unknown opcode with 0xFA and that opcode. Here AB comes back for AA, so the
// set-up fails with 1. The device is opened with FT_Open directly, since OpenDevice would run the
// set-up itself. The result -1 is kept for a type digit that does not fit and for a number out of
// range.
TEST_F(GrtI2c, SetUpWithoutTheEchoFails) {
  Describe(json::array({{{"serial", "P1"},
                         {"description", "UM232H Q&V6"},
                         {"model", "scripted"},
                         {"script", json::array({{{"expect", "AA"}, {"answer", "FA AB"}}})}}}));
  long n = 0;
  GetFtdiDevices(6, &n);
  ASSERT_EQ(FT_Open(0, &FTDIHandle[0]), FT_OK);
  EXPECT_EQ(Configure_MPSSE_for_I2C(0), 1);
  QV_FTDI_Type[0] = 1;
  EXPECT_EQ(Configure_MPSSE_for_I2C(0), -1);
  EXPECT_EQ(Configure_MPSSE_for_I2C(8), -1);
}

// Input bits are written as ones but keep their own value in the image: 0x1230 goes out to
// register 1 as 0x123F. On reading, the image supplies the output bits and the device the input
// bits.
TEST_F(GrtI2c, RegistersKeepTheImageAndReadOnlyTheirInputBits) {
  OpenGrt();
  EXPECT_EQ(GRT_set_register(0, 3, 0x1234), 0);
  EXPECT_EQ(slaves_->Latch(3), 0xFFFF);
  EXPECT_EQ(GRT_set_register(0, 1, 0x1230), 0);
  EXPECT_EQ(slaves_->Latch(1), 0x123F) << "the input nibble is written as ones";
  EXPECT_EQ(GRT_set_register(0, 0, 0xA5A5), 0);
  EXPECT_EQ(GRT_set_register(0, 2, 0x0F0F), 0);
  EXPECT_EQ(slaves_->Latch(0), 0xA5A5);

  // Cleared after the writes, so that an empty log proves the two reads below caused no traffic.
  bus_->ClearLog();
  unsigned short v = 0;
  EXPECT_EQ(GRT_get_register(0, 0, &v), 0);
  EXPECT_EQ(v, 0xA5A5);
  EXPECT_EQ(GRT_get_register(0, 2, &v), 0);
  EXPECT_EQ(v, 0x0F0F);
  EXPECT_TRUE(bus_->Log().empty()) << "registers without inputs come from the image";

  // Image 0x1230 with input nibble 5 reads as 0x1235. The image must stay 0x1230, or later bit
  // changes would carry old pin states along.
  slaves_->SetInputs(1, 0x0005);
  EXPECT_EQ(GRT_get_register(0, 1, &v), 0);
  EXPECT_EQ(v, 0x1235);
  EXPECT_EQ(grt_regdata[0].reg[1], 0x1230);
  ASSERT_GE(bus_->Log().size(), 2u);
  EXPECT_TRUE(bus_->Log()[0].read);
  EXPECT_EQ(bus_->Log()[0].addr, 0x25);
  EXPECT_GE(bus_->Log()[0].bytes.size(), 2u);  // the stop clocks one more bit in
  EXPECT_TRUE(bus_->Log().back().stopped);
  slaves_->SetInputs(3, 0xBEEF);
  EXPECT_EQ(GRT_get_register(0, 3, &v), 0);
  EXPECT_EQ(v, 0xBEEF);
  EXPECT_EQ(grt_regdata[0].reg[3], 0x1234);

  // Bits go through the image.
  EXPECT_EQ(GRT_set_bit_in_register(0, 2, 4, 1), 0);
  EXPECT_EQ(GRT_set_bit_in_register(0, 2, 32 + 0, 0), 0) << "the bit number is taken modulo 32";
  EXPECT_EQ(slaves_->Latch(2), 0x0F1E);
  EXPECT_EQ(grt_regdata[0].reg[2], 0x0F1E);

  for (int reg : {-1, 4}) {
    EXPECT_EQ(GRT_set_register(0, reg, 0), -1);
    EXPECT_EQ(GRT_get_register(0, reg, &v), -1);
  }
  EXPECT_EQ(GRT_set_register(8, 0, 0), -1);
  CloseDevice(0);
  EXPECT_EQ(GRT_set_register(0, 0, 0), -1);
  EXPECT_EQ(GRT_get_register(0, 1, &v), -1);
}

// With RFZ_mode at 5 the calls report success but the bus stays silent. Register writes and
// GRT_set_data() still change the image, and reads return it, even for input bits: the inputs set
// on the slave are not seen. An EEPROM read leaves both the buffer and the count as they were.
TEST_F(GrtI2c, SimulationWorksOnTheImageWithoutTraffic) {
  OpenGrt();
  RFZ_mode = 5;
  bus_->ClearLog();
  const uint16_t latch0 = slaves_->Latch(0);
  unsigned short v = 0;
  EXPECT_EQ(GRT_set_register(0, 0, 0x1111), 0);
  slaves_->SetInputs(1, 0x000F);
  EXPECT_EQ(GRT_get_register(0, 1, &v), 0);
  EXPECT_EQ(v, grt_regdata[0].reg[1]);
  EXPECT_EQ(GRT_set_dac_chan(0, 2, 100), 0);
  EXPECT_EQ(GRT_clear_all_dacs(0), 0);
  unsigned char buf[4] = {9, 9, 9, 9};
  int got = 7;
  EXPECT_EQ(GRT_ReadUserEEP(0, buf, 0, 4, &got, 0), 0);
  EXPECT_EQ(got, 7);
  EXPECT_EQ(buf[0], 9);
  EXPECT_EQ(GRT_WriteUserEEP(0, buf, 0, 4), 0);
  GRTRegData d{};
  d.reg[0] = 0x4242;
  EXPECT_EQ(GRT_set_data(0, 0, d), 0);
  EXPECT_EQ(grt_regdata[0].reg[0], 0x4242);
  EXPECT_TRUE(bus_->Log().empty());
  EXPECT_EQ(slaves_->Latch(0), latch0);
  // Simulation needs no open device.
  CloseDevice(0);
  EXPECT_EQ(GRT_set_register(0, 3, 5), 0);
}

// Voltages are clamped, turned into a 12-bit code and handed back as the voltage that code stands
// for. Channel 0 spans 10 V, so 12 V gives 4095. Channel 5 spans 5 V: 2.5 / 5 * 4095 = 2047.5,
// rounded to 2048, and v returns slightly above 2.5.
TEST_F(GrtI2c, DacChannelsLoadOnThePulseAndClearAllZeroesThem) {
  OpenGrt();
  double v = 12.0;
  EXPECT_EQ(GRT_set_dac_voltage(0, 0, &v), 0);
  EXPECT_DOUBLE_EQ(v, 10.0);
  EXPECT_EQ(grt_regdata[0].dac[0], 4095);
  EXPECT_EQ(slaves_->DacOutput(0), 4095);
  v = 2.5;
  EXPECT_EQ(GRT_set_dac_voltage(0, 5, &v), 0);
  EXPECT_EQ(grt_regdata[0].dac[5], 2048);
  EXPECT_DOUBLE_EQ(v, 2048 * 5.0 / 4095);
  v = -1.0;
  EXPECT_EQ(GRT_set_dac_voltage(0, 6, &v), 0);
  EXPECT_EQ(grt_regdata[0].dac[6], 0);
  EXPECT_DOUBLE_EQ(v, 0.0);
  EXPECT_EQ(GRT_set_dac_chan(0, 7, 0x1ABC), 0);
  EXPECT_EQ(grt_regdata[0].dac[7], 0x1ABC) << "the image keeps the code as given";
  EXPECT_EQ(slaves_->DacOutput(7), 0xABC);
  // The top three bits of register 1 are set in the image of a full open (0xEF00) and have to be
  // set again after the channel writes.
  EXPECT_EQ(grt_regdata[0].reg[1] & 0xE000, 0xE000);
  EXPECT_EQ(GRT_set_dac_chan(0, 16, 1), -1);
  EXPECT_EQ(GRT_set_dac_voltage(0, 16, &v), -1);
  unsigned short code = 0;
  EXPECT_EQ(GRT_get_dac_chan(0, 5, &code), 0);
  EXPECT_EQ(code, 2048);

  EXPECT_EQ(GRT_clear_all_dacs(0), 0);
  for (int ch = 0; ch < 16; ++ch) {
    EXPECT_EQ(grt_regdata[0].dac[ch], 0) << ch;
    EXPECT_EQ(slaves_->DacOutput(ch), 0) << ch;
  }
}

// A refused address ends the operation without a stop, so the bus is left in the middle of a
// transaction. The next operation has to bring it back to idle before its own start; a contention
// or a missing stop would show that it did not.
TEST_F(GrtI2c, NackFromTheDacLeavesTheImageAndTheNextOperationStartsClean) {
  OpenGrt({{"kind", 6}});  // no DAC on this bus
  grt_regdata[0].dac[3] = 0x100;
  EXPECT_EQ(GRT_set_dac_chan(0, 3, 0x200), -1);
  EXPECT_EQ(grt_regdata[0].dac[3], 0x100);
  ASSERT_FALSE(bus_->Log().empty());
  EXPECT_EQ(bus_->Log().back().addr, 0x54);
  EXPECT_FALSE(bus_->Log().back().acked);
  EXPECT_FALSE(bus_->Log().back().stopped);
  EXPECT_EQ(GRT_set_register(0, 0, 0x0001), 0);
  EXPECT_EQ(slaves_->Latch(0), 0x0001);
  EXPECT_TRUE(bus_->Log().back().stopped);
  EXPECT_EQ(bus_->Contentions(), 0);
}

// The status call succeeds but never reports data, so the 500 polls of 1 ms run out and the result
// is -1. An error from the call itself is passed on as its own code instead.
TEST_F(GrtI2c, SilentDeviceFailsAfterHalfASecondOfPolls) {
  OpenGrt();
  fake().SetCallFault("G1", "FT_GetQueueStatus", {FT_OK, -1, true});
  const double t0 = Timer();
  EXPECT_EQ(GRT_set_register(0, 0, 0x0F0F), -1);
  EXPECT_NEAR(Timer() - t0, 0.5, 0.05);
  EXPECT_EQ(grt_regdata[0].reg[0], 0);
  fake().SetCallFault("G1", "FT_GetQueueStatus", {FT_IO_ERROR, -1, false});
  EXPECT_EQ(GRT_set_register(0, 0, 0x0F0F), static_cast<int>(FT_IO_ERROR));
}

TEST_F(GrtI2c, DeviceGoneInTheMiddleOfAnEepromWrite) {
  // The device vanishes on the first data byte, after the control byte 0xA0 and the word address
  // 0x00 were acknowledged. The write has to end there: waiting out half a second for each
  // remaining step would break the 1 s limit.
  json gone = Expect(i2c::SendByte(0x11));
  gone[0]["disappear"] = true;
  OpenScripted(Steps({SetupSteps(), Expect(i2c::Idle()), Expect(i2c::Start()),
                      Expect(i2c::SendByte(0xA0), "00"), Expect(i2c::SendByte(0x00), "00"), gone}));
  unsigned char data[3] = {0x11, 0x22, 0x33};
  const double t0 = Timer();
  EXPECT_NE(GRT_WriteUserEEP(0, data, 0, 3), 0);
  EXPECT_LT(Timer() - t0, 1.0);
  EXPECT_NE(GRT_set_register(0, 0, 1), 0);
}

// The 512 bytes lie behind two slave addresses of 256 each. Reading 10 bytes from 250 takes 6 from
// 0x50 (250 to 255) and 4 from 0x51 (0 to 3), each part as an address write followed by a read,
// hence four log entries.
TEST_F(GrtI2c, EepromReadsSplitAtTheBlockBoundary) {
  OpenGrt();
  Bytes image(512);
  for (int i = 0; i < 512; ++i) image[i] = static_cast<uint8_t>(i * 7 + 3);
  slaves_->SetEeprom(image);
  bus_->ClearLog();
  unsigned char buf[10] = {};
  int got = 0;
  EXPECT_EQ(GRT_ReadUserEEP(0, buf, 250, 10, &got, 0), 0);
  EXPECT_EQ(got, 10);
  EXPECT_EQ(Bytes(buf, buf + 10), Bytes(image.begin() + 250, image.begin() + 260));
  const auto& log = bus_->Log();
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[0].addr, 0x50);
  EXPECT_EQ(log[0].bytes, Bytes{250});
  EXPECT_TRUE(log[1].read);
  EXPECT_EQ(log[1].bytes.size(), 6u);
  EXPECT_EQ(log[2].addr, 0x51);
  EXPECT_EQ(log[2].bytes, Bytes{0});
  EXPECT_EQ(log[3].bytes.size(), 4u);
  EXPECT_TRUE(log[3].stopped);
  EXPECT_EQ(bus_->Contentions(), 0);

  // A closed device is refused, or opened and closed around the read.
  CloseDevice(0);
  grt_regdata[0].reg[2] = 0x7777;
  EXPECT_EQ(GRT_ReadUserEEP(0, buf, 0, 4, &got, 0), -1);
  EXPECT_EQ(GRT_ReadUserEEP(0, buf, 508, 4, &got, 1), 0);
  EXPECT_EQ(Bytes(buf, buf + 4), Bytes(image.begin() + 508, image.end()));
  EXPECT_EQ(DeviceOpened(0), 0);
  EXPECT_EQ(grt_regdata[0].reg[2], 0x7777) << "a fast open keeps the image";
}

// Only a full page of 16 bytes from an aligned start goes out in one transaction; the rest goes
// byte by byte. So 41 bytes from 128 make 16 + 16 + 9 single ones, while 20 bytes from 10 are all
// sent singly.
TEST_F(GrtI2c, EepromWritesGoInPagesAndSingleBytes) {
  OpenGrt();
  struct Case {
    unsigned short start;
    int size;
    std::vector<size_t> transactions;  // data bytes of each
  } cases[] = {
      {10, 20, std::vector<size_t>(20, 1)},
      {128, 41, {16, 16, 1, 1, 1, 1, 1, 1, 1, 1, 1}},
      {496, 16, {16}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.start);
    Bytes data(static_cast<size_t>(c.size));
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(c.start + 31 * i);
    bus_->ClearLog();
    EXPECT_EQ(GRT_WriteUserEEP(0, data.data(), c.start, c.size), 0);
    std::vector<size_t> seen;
    for (const auto& r : bus_->Log()) {
      EXPECT_EQ(r.addr, c.start + c.size > 256 && c.start >= 256 ? 0x51 : 0x50);
      EXPECT_TRUE(r.acked);
      // The first byte of each transaction is the word address, not data.
      seen.push_back(r.bytes.size() - 1);
    }
    EXPECT_EQ(seen, c.transactions);
    const Bytes eeprom = slaves_->Eeprom();
    EXPECT_EQ(Bytes(eeprom.begin() + c.start, eeprom.begin() + c.start + c.size), data);
  }
  EXPECT_EQ(slaves_->PageCrossings(), 0);
  CloseDevice(0);
  unsigned char b = 0;
  EXPECT_EQ(GRT_WriteUserEEP(0, &b, 0, 1), -1) << "never opened for a write";
}

// Sums are checked against 512 without wrapping: 500 + 13 is one too many, 500 + 12 just fits. In
// 16 bits 65535 + 2 would become 1, and a size of -65535 would become 1 too, so both must be
// judged at full width. A refused read leaves the count alone.
TEST_F(GrtI2c, EepromRangesAreRefusedBeforeAnyTraffic) {
  OpenGrt();
  bus_->ClearLog();
  unsigned char buf[600] = {};
  const std::pair<unsigned short, int> bad[] = {{500, 13},  {0, 0},   {0, -1}, {0, -65535},
                                                {65535, 2}, {0, 513}, {511, 2}};
  for (auto [start, size] : bad) {
    SCOPED_TRACE(std::to_string(start) + " " + std::to_string(size));
    int got = 77;
    EXPECT_EQ(GRT_ReadUserEEP(0, buf, start, size, &got, 1), -4);
    EXPECT_EQ(got, 77);
    EXPECT_EQ(GRT_WriteUserEEP(0, buf, start, size), -4);
  }
  EXPECT_TRUE(bus_->Log().empty());
  int got = 0;
  EXPECT_EQ(GRT_ReadUserEEP(0, buf, 500, 12, &got, 0), 0);
  EXPECT_EQ(got, 12);
}

// The second argument 1 selects the block in the EEPROM, 0 the image. The block starts at 128 and
// takes 41 bytes: 4 registers and 16 channels of two bytes each, and a check byte that brings the
// sum to 0x55.
TEST_F(GrtI2c, DataBlockRoundTripAndItsChecks) {
  OpenGrt();
  GRTRegData d{};
  for (int i = 0; i < 4; ++i) d.reg[i] = static_cast<uint16_t>(0x1111 * (i + 1));
  for (int i = 0; i < 16; ++i) d.dac[i] = static_cast<uint16_t>(i * 200 + 1);
  // Channel codes come back with 12 bits, so 0xF123 returns as 0x123.
  d.dac[15] = 0xF123;
  EXPECT_EQ(GRT_set_data(0, 1, d), 0);
  Bytes eeprom = slaves_->Eeprom();
  uint8_t sum = 0;
  for (int i = 128; i < 169; ++i) sum = static_cast<uint8_t>(sum + eeprom[i]);
  EXPECT_EQ(sum, 0x55);
  EXPECT_EQ(eeprom[128], 0x11);
  EXPECT_EQ(eeprom[129], 0x11);

  GRTRegData out{};
  EXPECT_EQ(GRT_get_data(0, 1, &out), 0);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(out.reg[i], d.reg[i]);
  for (int i = 0; i < 15; ++i) EXPECT_EQ(out.dac[i], d.dac[i]);
  EXPECT_EQ(out.dac[15], 0x123);
  EXPECT_EQ(grt_regdata[0].reg[1], 0xEF00) << "reading the block leaves the image alone";

  // One flipped bit changes the sum, so the block is refused with -1007. The image has no part in
  // this and can still be read.
  eeprom[140] ^= 0x01;
  slaves_->SetEeprom(eeprom);
  EXPECT_EQ(GRT_get_data(0, 1, &out), -1007);
  EXPECT_EQ(GRT_get_data(0, 0, &out), 0);
  EXPECT_EQ(out.reg[1], 0xEF00);
}

// All 16 channels go into the image, but only channels 0 to 11 are sent to the DAC; 12 to 15 stay
// at 0 there. Code that needs the upper four has to set them separately.
TEST_F(GrtI2c, ApplyingARecordWritesRegistersAndTwelveChannels) {
  OpenGrt();
  GRTRegData d{};
  d.reg[0] = 0x0102;
  d.reg[1] = 0x0300;
  d.reg[2] = 0x0405;
  d.reg[3] = 0x0607;
  for (int i = 0; i < 16; ++i) d.dac[i] = static_cast<uint16_t>(100 + i);
  slaves_->SetInputs(3, 0x0AAA);
  EXPECT_EQ(GRT_set_data(0, 0, d), 0);
  EXPECT_EQ(slaves_->Latch(0), 0x0102);
  EXPECT_EQ(slaves_->Latch(2), 0x0405);
  for (int ch = 0; ch < 12; ++ch) EXPECT_EQ(slaves_->DacOutput(ch), 100 + ch) << ch;
  for (int ch = 12; ch < 16; ++ch) EXPECT_EQ(slaves_->DacOutput(ch), 0) << ch;
  EXPECT_EQ(grt_regdata[0].dac[15], 115) << "the whole record went to the image";
  CloseDevice(0);
  EXPECT_EQ(GRT_set_data(0, 0, d), -1);
  GRTRegData out{};
  EXPECT_EQ(GRT_get_data(0, 0, &out), -1);
}

// The last byte is the one that completes the sum: 1 + 2 + 3 + 4 = 10, so it becomes 0x55 - 10.
// Sums are taken modulo 256: 0xF0 + 0xF0 leaves 0xE0, and 0x75 brings it to 0x155, that is 0x55.
TEST(QvChecksum, SumOfTheBytesIs0x55) {
  char buf[5] = {1, 2, 3, 4, 0};
  prepare_QV_checksum(5, buf);
  EXPECT_EQ(static_cast<uint8_t>(buf[4]), 0x55 - 10);
  EXPECT_EQ(test_QV_checksum(5, buf), 0);
  buf[0] = 2;
  EXPECT_EQ(test_QV_checksum(5, buf), 1);
  char wrap[3] = {static_cast<char>(0xF0), static_cast<char>(0xF0), 0};
  prepare_QV_checksum(3, wrap);
  EXPECT_EQ(test_QV_checksum(3, wrap), 0);
}

}  // namespace
}  // namespace qv
