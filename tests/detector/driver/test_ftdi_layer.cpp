// The FTDI device layer on the fake backend: listing and typing of the
// devices, the start-up of each device type at open, re-enumeration after a
// failed board id, device information, bit lines and the description change.
#include "detector/driver/usb_cmd.h"
#include "platform/serial/serial.h"
#include "tests/detector/driver/usb_fixture.h"

namespace qv {
namespace {

using nlohmann::json;

// Keys in extra are set last, so they can replace the serial or description as well as add a model
// or a fault.
json Dev(const std::string& serial, const std::string& descr, json extra = json::object()) {
  json d = {{"serial", serial}, {"description", descr}};
  for (auto& [k, v] : extra.items()) d[k] = v;
  return d;
}

class FtdiLayer : public UsbLayerTest {};

// The result is the position of the first device of the class, or -1 without one, and the count
// comes back through the pointer. Positions include devices that are not counted: the one board of
// class 6 is the eighth in the list and gives 7.
TEST_F(FtdiLayer, ListingCountsEachClassAndIgnoresUnknownChips) {
  Describe(json::array({
      Dev("X0", "Board Q&V5"),  // no chip text: invisible
      Dev("G1", "UM232H Q&V5"),
      Dev("A2", "FT232R USB UART", {{"type", "232R"}}),
      Dev("U3", "UM232H"),
      Dev("C4", "DLP-245SY Q&V2"),
      Dev("S5", "um232h Q&V1"),
      Dev("A6", "FT232R USB UART", {{"type", "232R"}, {"open_elsewhere", true}}),
      Dev("K7", "UM232H Q&V6"),
  }));
  struct Case {
    int dev_class;
    int position;
    long count;
  } cases[] = {
      {1, 1, 4},              // every UM232H, tagged or not
      {5, 1, 1},              // the tagged board without a chip text is not counted
      {6, 7, 1},  {3, 2, 1},  // FT232R only here; the one that does not open is not counted
      {0, -1, 0},             // no FT232R outside class 3
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dev_class);
    // A negative start value shows that the count is written even when it is 0.
    long n = -7;
    EXPECT_EQ(GetFtdiDevices(c.dev_class, &n), c.position);
    EXPECT_EQ(n, c.count);
  }
  // Without a chip text the device gets no type digit either, although its description carries
  // Q&V5.
  EXPECT_EQ(FTDI_Type[0], kChipNone);
  EXPECT_EQ(QV_FTDI_Type[0], 0);
  EXPECT_EQ(QV_FTDI_Type[2], 4);
  EXPECT_EQ(QV_FTDI_Type[7], 6);
  EXPECT_EQ(FTDI_Type[4], kChipDLP245SY);
  EXPECT_STREQ(DeviceDescr[5], "um232h Q&V1");
  EXPECT_EQ(Prior_port_no, 0) << "class 0 resets the serial adapter's port";
  // The FT232R was closed again after the listing.
  FT_HANDLE h = nullptr;
  EXPECT_EQ(FT_OpenBySerialNumber("A2", &h), FT_OK);
  FT_Close(h);

  // An unknown class is refused before anything is written, so both the count and num_grt_devs
  // keep their values.
  long n = 99;
  num_grt_devs = 3;
  EXPECT_EQ(GetFtdiDevices(2, &n), -1);
  EXPECT_EQ(n, 99);
  EXPECT_EQ(num_grt_devs, 3);

  // The count of the extended listing leaves the tables alone.
  std::memset(QV_FTDI_Type, 0, sizeof QV_FTDI_Type);
  char serial[kFtSerialSize] = {};
  EXPECT_EQ(GetFtdiDevicesExt(1, &n, serial), 0);
  EXPECT_EQ(n, 4);
  EXPECT_STREQ(serial, "K7");
  EXPECT_EQ(GetFtdiDevicesExt(3, &n, nullptr), 0);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(QV_FTDI_Type[1], 0);
}

// The digit table goes by position, not by serial. After the reorder the untagged U2 stands where
// G1 was and inherits its 5.
TEST_F(FtdiLayer, TypeDigitsOutliveAReorderAndOnlyEightDevicesAreListed) {
  Describe(json::array({Dev("G1", "UM232H Q&V5"), Dev("U2", "UM232H")}));
  long n = 0;
  EXPECT_EQ(GetFtdiDevices(5, &n), 0);
  ASSERT_TRUE(fake().Reorder({"U2", "G1"}));
  EXPECT_EQ(GetFtdiDevices(1, &n), 0);
  EXPECT_EQ(n, 2);
  EXPECT_EQ(QV_FTDI_Type[0], 5) << "an untagged device keeps the digit read at its position";
  EXPECT_EQ(QV_FTDI_Type[1], 5);

  // Numbers from 8 up belong to the laser units, so a ninth FTDI device must be neither counted
  // nor described.
  json nine = json::array();
  for (int i = 0; i < 9; ++i) nine.push_back(Dev("S" + std::to_string(i), "UM232H Q&V1"));
  Describe(nine);
  EXPECT_EQ(GetFtdiDevices(1, &n), 0);
  EXPECT_EQ(n, 8);
  EXPECT_STREQ(DeviceDescr[8], "") << "the laser units' texts are not overwritten";
  EXPECT_EQ(GetFtdiDevicesExt(1, &n, nullptr), 0);
  EXPECT_EQ(n, 8);
}

TEST_F(FtdiLayer, FullOpenOfACommandBoardReadsItsId) {
  OpenOnly(Dev("C1", "DLP-245SY Q&V2", {{"model", "command_board"}, {"board_id", "AB123"}}), 1);
  EXPECT_STREQ(Board_ID, "AB123");
  EXPECT_EQ(DeviceOpened(0), 1);
}

// The board at position 0 gives no id, is cycled and returns at position 1, where C2 was before.
// Re-opening by position would pick the wrong board, so the serial decides, and number 0 stays
// with C1. The open succeeds even though the id stays empty.
TEST_F(FtdiLayer, FailedBoardIdReEnumeratesAndReopensTheSameBoardBySerial) {
  Describe(json::array({Dev("C1", "DLP-245SY Q&V2", {{"model", "command_board"}, {"silent", true}}),
                        Dev("C2", "DLP-245SY Q&V2", {{"model", "command_board"}})}));
  long n = 0;
  GetFtdiDevices(1, &n);
  // After the port cycle the silent board comes back at the other position.
  fake().SetCyclePosition("C1", 1);
  const double t0 = Timer();
  EXPECT_EQ(OpenDevice(0, 0), 0);
  ASSERT_EQ(DeviceOpened(0), 1);
  EXPECT_EQ(SerialAt(0), "C1");
  EXPECT_STREQ(Board_ID, "");
  EXPECT_GE(Timer() - t0, 1.0) << "a re-open waits 1 s first";

  // A fast open asks nothing.
  ASSERT_EQ(CloseDevice(0), 0);
  // Listed again because the boards have changed places: C1 is now number 1. The refused count of
  // 0 shows that the fast open sent it nothing the model rejects.
  GetFtdiDevices(1, &n);
  auto* board = dynamic_cast<fakes::CommandBoard*>(fake().Model("C1"));
  ASSERT_NE(board, nullptr);
  EXPECT_EQ(OpenDevice(1, 1), 0);
  EXPECT_EQ(SerialAt(1), "C1");
  EXPECT_EQ(board->Refused(), 0);
}

// The fault is set after the first open, so only the re-opens that follow the description change
// run into it. Once they are used up, the number has to be left closed.
TEST_F(FtdiLayer, DeviceThatDoesNotOpenAfterItsCycleGivesDeviceNotFound) {
  OpenOnly(Dev("C1", "DLP-245SY Q&V2", {{"model", "command_board"}}), 1, 1);
  fake().SetOpenFault("C1", FT_DEVICE_NOT_OPENED);
  const double t0 = Timer();
  EXPECT_EQ(Change_Device_Description(0, " Q&V1"), static_cast<int>(FT_DEVICE_NOT_FOUND));
  EXPECT_EQ(DeviceOpened(0), 0);
  EXPECT_NEAR(Timer() - t0, 10.0, 0.5) << "ten re-opens 1 s apart";
}

// The rest values are 0x00 for port 0 and 0x80 for port 1, and the kept port values have to agree
// with the pins. The log checks the order of the start-up bytes as well as their values.
TEST_F(FtdiLayer, SyncDelayUnitStartUpLeavesPortsAtTheirRestValues) {
  OpenOnly(Dev("S1", "UM232H Q&V1", {{"model", "sync_delay"}}), 1);
  EXPECT_EQ(UM232PortVal[0], 0x00);
  EXPECT_EQ(UM232PortVal[1], 0x80);
  unsigned char v = 0;
  EXPECT_EQ(USB_PortRead(0, 1, &v), 0);
  EXPECT_EQ(v, 0x80);
  auto* unit = dynamic_cast<fakes::SyncDelayUnit*>(fake().Model("S1"));
  ASSERT_NE(unit, nullptr);
  Bytes written;
  for (auto& [t, b] : unit->Log()) written.push_back(b);
  EXPECT_EQ(Hex(written), "FF 80 7F 00");
}

// With bit 4 held low a written 0xFF cannot read back as 0xFF, so the start-up fails and the open
// returns that error.
TEST_F(FtdiLayer, SyncDelayUnitWithAStuckLineFailsToOpen) {
  OpenOnly(Dev("S1", "UM232H Q&V1", {{"model", "sync_delay"}, {"stuck_low", 0x10}}), 1, 0,
           static_cast<int>(FT_FAILED_TO_WRITE_DEVICE));
}

TEST_F(FtdiLayer, FullOpenOfAModuleResetsItsRegisterImageAndAFastOpenKeepsIt) {
  Describe(json::array({Dev("G1", "UM232H Q&V5", {{"model", "mpsse_i2c"}})}));
  long n = 0;
  GetFtdiDevices(5, &n);
  // Recognisable values in every field tell a kept image from a reset one. After the full open
  // everything is 0 except register 1, which starts at 0xEF00.
  GRTRegData junk{};
  for (auto& r : junk.reg) r = 0x1234;
  for (auto& d : junk.dac) d = 0x0777;
  grt_regdata[0] = junk;
  ASSERT_EQ(OpenDevice(0, 1), 0);
  EXPECT_EQ(std::memcmp(&grt_regdata[0], &junk, sizeof junk), 0);
  ASSERT_EQ(OpenDevice(0, 0), 0) << "an open number is closed and opened again";
  GRTRegData want{};
  want.reg[1] = 0xEF00;
  EXPECT_EQ(std::memcmp(&grt_regdata[0], &want, sizeof want), 0);
  fakes::MpsseModel* m = fake().Mpsse("G1");
  ASSERT_NE(m, nullptr);
  EXPECT_TRUE(m->Enabled());
  EXPECT_EQ(m->Refused(), 0u);
  EXPECT_EQ(m->Divisor(), 0x0095);
  EXPECT_FALSE(m->Loopback());
}

// Numbers out of range count as not open. Closing what is not open gives -1, also after a failed
// open, so a failure must not leave the number marked as open.
TEST_F(FtdiLayer, OpenAndCloseEdges) {
  Describe(json::array({Dev("F1", "FT245R USB FIFO")}));
  long n = 0;
  GetFtdiDevices(1, &n);
  EXPECT_EQ(CloseDevice(0), -1);
  EXPECT_EQ(DeviceOpened(16), 0);
  EXPECT_EQ(DeviceOpened(-1), 0);
  EXPECT_EQ(GetComPortNumber(0), 0) << "closed";
  // A laser unit whose board was never listed has no port to open.
  EXPECT_EQ(OpenDevice(8, 0), kRs232InvalidPort);
  EXPECT_EQ(DeviceOpened(8), 0);
  EXPECT_EQ(CloseDevice(8), -1);
  EXPECT_EQ(OpenDevice(3, 1), static_cast<int>(FT_DEVICE_NOT_FOUND));
  EXPECT_EQ(DeviceOpened(3), 0);
  ASSERT_EQ(OpenDevice(0, 1), 0);
  EXPECT_EQ(GetComPortNumber(0), -1) << "no COM port on this platform";
  EXPECT_EQ(CloseDevice(0), 0);
  EXPECT_EQ(DeviceOpened(0), 0);
  EXPECT_EQ(CloseDevice(0), -1);
}

struct LaserCalls {
  static inline int opens = 0, closes = 0;
  static int Open(int dev_num) { return ++opens, dev_num == 9 ? -3 : 0; }
  static int Close(int) { return ++closes, 0; }
  static int Size(int dev_num, bool for_write) { return dev_num == 8 || for_write ? 512 : 0; }
  static int Read(int, unsigned char* buf, int size, int* got) {
    std::memset(buf, 0x3C, static_cast<size_t>(size));
    *got = size;
    return 0;
  }
  static int Write(int, const unsigned char*, int) { return 0; }
};

// Opening an open unit closes it first, which makes one close; the explicit close at the end makes
// two. The failed open of unit 9 adds none.
TEST_F(FtdiLayer, LaserUnitNumbersGoThroughTheInstalledHooks) {
  LaserUnitHooks hooks;
  hooks.open = LaserCalls::Open;
  hooks.close = LaserCalls::Close;
  hooks.user_area_size = LaserCalls::Size;
  hooks.read_user_eep = LaserCalls::Read;
  hooks.write_user_eep = LaserCalls::Write;
  SetLaserUnitHooks(hooks);
  LaserCalls::opens = LaserCalls::closes = 0;
  EXPECT_EQ(OpenDevice(8, 0), 0);
  EXPECT_EQ(DeviceOpened(8), 1);
  EXPECT_EQ(OpenDevice(8, 1), 0) << "an open unit is closed first";
  EXPECT_EQ(LaserCalls::closes, 1);
  EXPECT_EQ(OpenDevice(9, 0), -3);
  EXPECT_EQ(DeviceOpened(9), 0);
  unsigned char buf[600] = {};
  // More is asked for than the unit has. The size is cut to the 512 reported by the size hook
  // before the read, and the caller gets the real count back. For unit 10 the hook reports 0 and
  // nothing is read.
  int size = 600;
  EXPECT_EQ(ReadUserEEprom(8, &size, buf), 0);
  EXPECT_EQ(size, 512);
  EXPECT_EQ(buf[511], 0x3C);
  size = 10;
  EXPECT_EQ(ReadUserEEprom(10, &size, buf), 0);
  EXPECT_EQ(size, 0) << "not the unit in use";
  EXPECT_EQ(WriteUserEEprom(10, 10, buf), 0);
  EXPECT_EQ(CloseDevice(8), 0);
  EXPECT_EQ(DeviceOpened(8), 0);
  EXPECT_EQ(LaserCalls::closes, 2);
}

// Information is available without a listing or an open, and the call refreshes the tables on the
// way. in_use means held by someone else: it is 1 for the device open elsewhere, 0 for one this
// layer has open itself, and -1 where there is no device.
TEST_F(FtdiLayer, DeviceInfoOfClosedAndOpenDevices) {
  Describe(json::array({Dev("F1", "FT245R USB FIFO Q&V2", {{"id", "0x04036001"}}),
                        Dev("F2", "FT245R Q&V", {{"open_elsewhere", true}})}));
  int in_use = 5;
  unsigned long type = 0, id = 0;
  char serial[kFtSerialSize] = {}, descr[kDescrSize] = {};
  EXPECT_EQ(GetDeviceInfo(0, &in_use, &type, &id, serial, descr), 0);
  EXPECT_EQ(in_use, 0);
  EXPECT_EQ(id, 0x04036001u);
  EXPECT_STREQ(serial, "F1");
  EXPECT_EQ(QV_FTDI_Type[0], 2);
  // A stale digit, to show that a tag without one resets the entry.
  QV_FTDI_Type[1] = 7;
  EXPECT_EQ(GetDeviceInfo(1, &in_use, nullptr, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(in_use, 1);
  EXPECT_EQ(QV_FTDI_Type[1], 0) << "a tag without a digit";
  EXPECT_STREQ(DeviceDescr[1], "FT245R Q&V");
  EXPECT_EQ(GetDeviceInfo(2, &in_use, nullptr, nullptr, nullptr, nullptr), -1);
  EXPECT_EQ(in_use, -1);

  long n = 0;
  GetFtdiDevices(1, &n);
  ASSERT_EQ(OpenDevice(0, 1), 0);
  in_use = 5;
  EXPECT_EQ(GetDeviceInfo(0, &in_use, &type, nullptr, serial, nullptr), 0);
  EXPECT_EQ(in_use, 0);
  EXPECT_STREQ(serial, "F1");
}

TEST_F(FtdiLayer, BitLinesDriveTheDirectionMaskFromTheLastPins) {
  OpenOnly(Dev("F1", "FT245R USB FIFO"), 1, 1);
  ftdi::FakeModel* m = fake().Model("F1");
  ASSERT_NE(m, nullptr);
  // Before any reading the pin state counts as 0: every line an output.
  EXPECT_EQ(SetBitVal(0, 3, 0), 0);
  EXPECT_EQ(m->BitMask(), 0xF7);
  EXPECT_EQ(m->BitModeSet(), FT_BITMODE_ASYNC_BITBANG);
  const uint8_t b = 0x05;
  DWORD w = 0;
  ASSERT_EQ(FT_Write(FTDIHandle[0], &b, 1, &w), FT_OK);
  EXPECT_EQ(GetBitVal(0, 0), 1);
  EXPECT_EQ(GetBitVal(0, 1), 0);
  EXPECT_EQ(GetBitVal(0, 2), 1);
  EXPECT_EQ(GetBitVal(0, 3), 1) << "the released line reads high";
  // Lines that read high are released; line 1 is driven on top.
  EXPECT_EQ(SetBitVal(0, 1, 1), 0);
  EXPECT_EQ(m->BitMask(), 0xF2);
  // Bit numbers run from 0 to 7 and values are 0 or 1; these three pairs break one limit each.
  for (auto [bit, val] : {std::pair{8, 1}, {-1, 0}, {0, 2}}) EXPECT_EQ(SetBitVal(0, bit, val), -1);
  EXPECT_EQ(GetBitVal(0, 8), -1);
  CloseDevice(0);
  EXPECT_EQ(GetBitVal(0, 0), -1);
  EXPECT_EQ(SetBitMode(0, 0, 0), -1);
  EXPECT_EQ(GetBitMode(0), -1);
}

// The change cycles the device and opens it again, so it ends open under the same number. An old
// tag is cut off before the new text is appended, and the type digit follows the new tag.
TEST_F(FtdiLayer, DescriptionChangeAppendsOrReplacesTheTagAndRefusesALongText) {
  OpenOnly(Dev("F1", "FT245R USB FIFO"), 1, 1);
  EXPECT_EQ(Change_Device_Description(0, " Q&V2"), 0);
  ASSERT_EQ(DeviceOpened(0), 1);
  EXPECT_EQ(SerialAt(0), "F1");
  char descr[kDescrSize] = {};
  GetDeviceInfo(0, nullptr, nullptr, nullptr, nullptr, descr);
  EXPECT_STREQ(descr, "FT245R USB FIFO Q&V2");
  EXPECT_EQ(Change_Device_Description(0, " Q&V1"), 0);
  GetDeviceInfo(0, nullptr, nullptr, nullptr, nullptr, descr);
  EXPECT_STREQ(descr, "FT245R USB FIFO Q&V1");
  EXPECT_EQ(QV_FTDI_Type[0], 1);

  const std::string tail(64 - std::strlen("FT245R USB FIFO"), 'x');  // 64 with its NUL: too long
  // Only the text before the tag counts towards the length: 15 + 49 characters are refused, 15 +
  // 48 = 63 are accepted. The refusal leaves the device open and usable for the next try.
  EXPECT_EQ(Change_Device_Description(0, tail.c_str()), static_cast<int>(FT_INVALID_PARAMETER));
  EXPECT_EQ(Change_Device_Description(0, tail.substr(1).c_str()), 0) << "63 characters fit";
  GetDeviceInfo(0, nullptr, nullptr, nullptr, nullptr, descr);
  EXPECT_EQ(std::string(descr), "FT245R USB FIFO" + tail.substr(1));
  CloseDevice(0);
  EXPECT_EQ(Change_Device_Description(0, " Q&V2"), -1);
}

// Three failures are kept apart: a driver error returns its own code, a short transfer that the
// driver calls FT_OK returns -1, and a closed device returns 1. After a short read the count still
// tells how many bytes are valid.
TEST_F(FtdiLayer, RawReadsAndWritesReportShortTransfers) {
  OpenOnly(Dev("P1", "FT245R",
               {{"model", "scripted"},
                {"script", json::array({{{"expect", "01 02"}, {"answer", "09"}}})}}),
           1, 1);
  // The script answers one byte where two are read, so the read has to end by time-out.
  FT_SetTimeouts(FTDIHandle[0], 100, 100);
  const uint8_t out[] = {1, 2};
  unsigned long n = 0;
  EXPECT_EQ(USB_Write(0, out, 2, &n), 0);
  uint8_t in[2] = {};
  EXPECT_EQ(USB_Read(0, in, 2, &n), -1);
  EXPECT_EQ(n, 1u);
  EXPECT_EQ(in[0], 9);
  fake().SetCallFault("P1", "FT_Write", {FT_IO_ERROR, -1, false});
  EXPECT_EQ(USB_Write(0, out, 2, &n), static_cast<int>(FT_IO_ERROR));
  fake().SetCallFault("P1", "FT_Write", {FT_OK, 1, false});
  EXPECT_EQ(USB_Write(0, out, 2, &n), -1);
  CloseDevice(0);
  EXPECT_EQ(USB_Write(0, out, 2, &n), 1);
  EXPECT_EQ(USB_Read(0, in, 1, &n), 1);
}

}  // namespace
}  // namespace qv
