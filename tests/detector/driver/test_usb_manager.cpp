// The USB accessory device manager on fake FTDI devices: searches by class,
// re-recognition by identity word, connect and disconnect, the user-block
// check, parameters, reconnect, error texts and the mode setters.
#include "detector/driver/qv_usb_fun.h"
#include "detector/driver/usb_cmd.h"
#include "tests/detector/driver/usb_fixture.h"

namespace qv {
namespace {

using nlohmann::json;

// A valid 16-byte user block with an identity word and a switch byte.
Bytes Block(uint16_t ident, uint8_t switch_byte = 0, bool valid = true) {
  Bytes b(16, 0);
  // The identity word is stored low byte first: 0x1234 gives 0x34 in byte 2 and 0x12 in byte 3.
  b[2] = static_cast<uint8_t>(ident & 0xFF);
  b[3] = static_cast<uint8_t>(ident >> 8);
  b[6] = switch_byte;
  // The sum has to come after the fields are filled in; flipping one bit afterwards is enough to
  // make the block fail its check.
  set_byte_sum(b.data());
  if (!valid) b[15] ^= 0x01;
  return b;
}

json Module(const std::string& serial) {
  return {{"serial", serial},
          {"description", "UM232H Q&V5"},
          {"model", "mpsse_i2c"},
          {"kind", 5},
          {"user_area", 64}};
}
json Unit(const std::string& serial) {
  return {{"serial", serial},
          {"description", "UM232H Q&V1"},
          {"model", "sync_delay"},
          {"user_area", 64}};
}
json Adapter(const std::string& serial) {
  return {
      {"serial", serial}, {"description", "FT232R USB UART"}, {"type", "232R"}, {"user_area", 64}};
}

// The device table and QVUSB_mode are globals, so they are reset on both sides of each test. In
// TearDown this happens before the base class removes the fake devices.
class UsbManager : public UsbLayerTest {
 protected:
  void SetUp() override {
    UsbLayerTest::SetUp();
    QVUSB_reset_tables();
    QVUSB_mode = 0;
  }
  void TearDown() override {
    QVUSB_reset_tables();
    QVUSB_mode = 0;
    UsbLayerTest::TearDown();
  }
  // Writes a user block into the device listed at position p.
  void WriteBlock(int p, const Bytes& b) {
    // Opens the device itself, so use it only while the layer does not hold that device. A failed
    // ASSERT leaves this helper but not the calling test.
    FT_HANDLE h = nullptr;
    ASSERT_EQ(FT_Open(p, &h), FT_OK);
    ASSERT_EQ(FT_EE_UAWrite(h, const_cast<uint8_t*>(b.data()), 16), FT_OK);
    FT_Close(h);
  }
  Bytes ReadBlock(int p) {
    FT_HANDLE h = nullptr;
    Bytes b(16, 0);
    DWORD got = 0;
    // EXPECT rather than ASSERT, because a fatal assertion needs a function that returns void.
    EXPECT_EQ(FT_Open(p, &h), FT_OK);
    FT_EE_UARead(h, b.data(), 16, &got);
    FT_Close(h);
    return b;
  }
  static bool AnyOpen() {
    for (int p = 0; p < kFtdiDevices; ++p)
      if (DeviceOpened(p)) return true;
    return false;
  }
  fakes::SyncDelayUnit* UnitModel(const std::string& serial) {
    // The cast gives null when the serial belongs to another kind of model.
    return dynamic_cast<fakes::SyncDelayUnit*>(fake().Model(serial));
  }
};

TEST_F(UsbManager, ClassFiveSearchOnAMixedList) {
  // List positions are G1 0, S1 1, A1 2, U1 3, G3 4 and G2 5; the dev_num values expected below
  // are these positions, not slot numbers.
  json bad = Module("G3");
  Describe(json::array({Module("G1"),
                        Unit("S1"),
                        Adapter("A1"),
                        {{"serial", "U1"}, {"description", "UM232H"}},
                        bad,
                        Module("G2")}));
  WriteBlock(0, Block(0x1111));
  WriteBlock(1, Block(0x2222));
  WriteBlock(5, Block(0x3333));
  // G3 has a matching description but cannot be opened, so it gets no slot and G2 moves up to slot
  // 2.
  fake().SetOpenFault("G3", FT_DEVICE_NOT_OPENED);

  // Three slots are filled but the result is 2: the sync-delay unit S1 is stored along with the
  // modules and not counted for class 5.
  EXPECT_EQ(QVUSB_find_devices(5), 2);
  const struct {
    int kind, dev_num;
    const char* serial;
    int16_t ident;
  } want[] = {{5, 0, "G1", 0x1111}, {1, 1, "S1", 0x2222}, {5, 5, "G2", 0x3333}};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(usb_dev[i].dev_kind, want[i].kind);
    EXPECT_EQ(int{usb_dev[i].dev_num}, want[i].dev_num);
    EXPECT_STREQ(usb_dev[i].ser_no, want[i].serial);
    EXPECT_EQ(int{usb_dev[i].state}, 1);
    EXPECT_EQ(int{usb_dev[i].opened}, 0);
    EXPECT_EQ(int{usb_dev[i].eep_valid}, 1);
    EXPECT_EQ(usb_dev_info[i].ident, want[i].ident);
    EXPECT_EQ(usb_dev_info[i].present, 1);
    EXPECT_EQ(usb_dev_info[i].init_status, -1);
  }
  for (int i = 3; i < 8; ++i) {
    EXPECT_EQ(usb_dev[i].dev_kind, 0) << i;
    EXPECT_EQ(usb_dev_info[i].init_status, -1) << i;
  }
  EXPECT_FALSE(AnyOpen()) << "a search closes every device it opened";
  EXPECT_EQ(usb_connected_devs, 0);

  // A class-3 search stores only the serial adapter, its block always valid.
  EXPECT_EQ(QVUSB_find_devices(3), 1);
  EXPECT_EQ(usb_dev[0].dev_kind, 4);
  EXPECT_EQ(int{usb_dev[0].dev_num}, 2);
  EXPECT_EQ(int{usb_dev[0].eep_valid}, 1);
  EXPECT_EQ(usb_dev[1].dev_kind, 0);
}

TEST_F(UsbManager, UnknownClassesLeaveTheTable) {
  Describe(json::array({Module("G1")}));
  WriteBlock(0, Block(7));
  ASSERT_EQ(QVUSB_find_devices(5), 1);
  QVUsbDevice before[kUsbSlots];
  // A byte copy of the whole table, so that a refused class is caught changing even one field of
  // one slot.
  std::memcpy(before, usb_dev, sizeof before);
  for (int16_t c : {0, 4, 7, -1}) {
    // Cleared in each round, so the -11 found afterwards was set by this call and not by the one
    // before.
    usb_err = 0;
    EXPECT_EQ(QVUSB_find_devices(c), -11) << c;
    EXPECT_EQ(usb_err, -11);
    EXPECT_EQ(std::memcmp(before, usb_dev, sizeof before), 0) << c;
  }
  EXPECT_EQ(QVUSB_find_devices(2), 0) << "no laser units reachable";
  EXPECT_EQ(usb_dev[0].dev_kind, 5) << "class 2 keeps the FTDI slots";
}

TEST_F(UsbManager, ConnectedUnitsAreRecognisedAgain) {
  Describe(json::array({Module("G1"), Unit("S1"), Module("G2")}));
  WriteBlock(0, Block(0x0101));
  WriteBlock(1, Block(0x0202));
  WriteBlock(2, Block(0x0303));
  // The count is 1 (S1), but the modules are stored too, which is why S1 sits in slot 1, its place
  // in the list.
  ASSERT_EQ(QVUSB_find_devices(1), 1);
  ASSERT_EQ(usb_dev[1].dev_kind, 1);
  ASSERT_EQ(QVUSB_connect_device(1), 0);
  // Parameter 0 is the delay and parameter 1 the active input; both are kept per slot in
  // sdel_para.
  ASSERT_EQ(QVUSB_set_parameter(1, 0, 5.0f), 0);
  ASSERT_EQ(QVUSB_set_parameter(1, 1, 1.0f), 0);
  EXPECT_FLOAT_EQ(sdel_para[1].delay, 5.0f);

  // Moved to the front of the list: a class-1 search finds it by its
  // identity word, keeps it connected and its settings with it.
  ASSERT_TRUE(fake().Reorder({"S1", "G1", "G2"}));
  EXPECT_EQ(QVUSB_find_devices(1), 1);
  EXPECT_EQ(usb_dev[0].dev_kind, 1);
  EXPECT_STREQ(usb_dev[0].ser_no, "S1");
  EXPECT_EQ(int{usb_dev[0].opened}, 1);
  EXPECT_TRUE(DeviceOpened(0));
  EXPECT_FLOAT_EQ(sdel_para[0].delay, 5.0f);
  EXPECT_EQ(sdel_para[0].active_input, 1);
  // The settings were moved, not copied: the slot S1 left is back at zero.
  EXPECT_FLOAT_EQ(sdel_para[1].delay, 0.0f);
  EXPECT_EQ(usb_dev_info[0].init_status, 0);
  EXPECT_EQ(usb_connected_devs, 1);
  EXPECT_FALSE(DeviceOpened(1));
  EXPECT_FALSE(DeviceOpened(2));

  // A class-5 search keeps it connected but not its sync-delay settings.
  EXPECT_EQ(QVUSB_find_devices(5), 2);
  EXPECT_EQ(usb_dev[0].dev_kind, 1);
  EXPECT_EQ(int{usb_dev[0].opened}, 1);
  EXPECT_FLOAT_EQ(sdel_para[0].delay, 0.0f);

  // Connect a module; a class-3 search replaces the slots, the connected
  // devices stay open underneath.
  ASSERT_EQ(QVUSB_connect_device(1), 0);
  EXPECT_EQ(usb_connected_devs, 2);
  EXPECT_EQ(QVUSB_find_devices(3), 0);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(usb_dev[i].dev_kind, 0) << i;
  EXPECT_TRUE(DeviceOpened(0));
  EXPECT_TRUE(DeviceOpened(1));
  // The counter follows the slots in the table, not the open handles: it is 0 while devices 0 and
  // 1 are both still open.
  EXPECT_EQ(usb_connected_devs, 0);
}

TEST_F(UsbManager, ConnectAndDisconnect) {
  Describe(json::array({Unit("S1"), Module("G1")}));
  WriteBlock(0, Block(0x0A0A, 0x82));  // 1.0 ns, input 1
  WriteBlock(1, Block(0x0B0B));
  ASSERT_EQ(QVUSB_find_devices(1), 1);
  fakes::SyncDelayUnit* unit = UnitModel("S1");
  ASSERT_NE(unit, nullptr);

  // Disconnecting a slot that is filled but not connected is a success that does nothing, unlike
  // an empty slot, which gives -4.
  EXPECT_EQ(QVUSB_disconnect_device(0), 0) << "not connected";
  EXPECT_EQ(QVUSB_connect_device(0), 0);
  EXPECT_TRUE(DeviceOpened(0));
  EXPECT_FLOAT_EQ(sdel_para[0].delay, 1.0f) << "restored from the switch byte";
  EXPECT_EQ(sdel_para[0].active_input, 1);
  // In the switch byte 0x82 the low bits hold 2 steps of 0.5 ns, which is element 2, and the top
  // bit selects input 1, which is element 8.
  EXPECT_TRUE(unit->Elements().on[2]);
  EXPECT_TRUE(unit->Elements().on[8]);
  const size_t traffic = unit->Log().size();
  EXPECT_EQ(QVUSB_connect_device(0), 0) << "already connected";
  EXPECT_EQ(unit->Log().size(), traffic) << "no traffic";
  EXPECT_EQ(usb_connected_devs, 1);

  // Unchanged switch byte: nothing written back (a wrong sum stays wrong).
  usb_dev[0].user_eep[9] ^= 0x10;
  EXPECT_EQ(QVUSB_disconnect_device(0), 0);
  EXPECT_FALSE(DeviceOpened(0));
  EXPECT_EQ(ReadBlock(0), Block(0x0A0A, 0x82));
  // The second XOR undoes the first, so the next connect starts from an intact copy.
  usb_dev[0].user_eep[9] ^= 0x10;
  EXPECT_EQ(usb_dev_info[0].init_status, -1);
  EXPECT_EQ(usb_connected_devs, 0);

  // A new delay is kept in the unit's block, with a valid sum.
  ASSERT_EQ(QVUSB_connect_device(0), 0);
  ASSERT_EQ(QVUSB_set_parameter(0, 0, 4.5f), 0);
  ASSERT_EQ(QVUSB_set_parameter(0, 1, 0.0f), 0);
  EXPECT_EQ(QVUSB_disconnect_device(0), 0);
  const Bytes kept = ReadBlock(0);
  // 4.5 ns is 9 steps of 0.5 ns, and input 0 leaves the top bit clear: 0x09.
  EXPECT_EQ(kept[6], 0x09);
  EXPECT_EQ(check_byte_sum(kept.data()), 0);
  // The identity word survives the rewrite, so later searches can still recognise the unit.
  EXPECT_EQ(kept[2], 0x0A);

  // Simulation of the family: disconnect does nothing, the device stays open.
  ASSERT_EQ(QVUSB_connect_device(0), 0);
  // The mode is switched while the unit is connected; after the return to hardware mode the same
  // disconnect really closes it.
  Set_QVUSB_mode(1, 0);
  EXPECT_EQ(QVUSB_disconnect_device(0), 0);
  EXPECT_TRUE(DeviceOpened(0));
  EXPECT_EQ(int{usb_dev[0].opened}, 1);
  Set_QVUSB_mode(0, 0);
  EXPECT_EQ(QVUSB_disconnect_device(0), 0);

  // Refusals.
  EXPECT_EQ(QVUSB_connect_device(16), -2);
  EXPECT_EQ(QVUSB_connect_device(-1), -2);
  EXPECT_EQ(QVUSB_connect_device(3), -4);
  EXPECT_EQ(usb_err, -4);
  EXPECT_EQ(QVUSB_disconnect_device(5), -4);
  // A slot whose state is -1 is refused with -6. The state is put back to 1 so that the next
  // connect gets as far as the open and fails there with -7.
  usb_dev[0].state = -1;
  EXPECT_EQ(QVUSB_connect_device(0), -6);
  usb_dev[0].state = 1;
  fake().SetOpenFault("S1", FT_DEVICE_NOT_OPENED);
  EXPECT_EQ(QVUSB_connect_device(0), -7);
  fake().SetOpenFault("S1", FT_OK);
}

TEST_F(UsbManager, FailedPortClearingClosesTheBoard) {
  // A command board (kind 2): its board id at the full open, then port 1
  // refused.
  Describe(json::array({{{"serial", "P1"},
                         {"description", "DLP-245SY Q&V2"},
                         {"model", "scripted"},
                         {"script", json::array({
                                        {{"expect", "01 A7 A6"}, {"answer", "55 51 56 30 30 31"}},
                                        {{"expect", "02 58 00 5A"}, {"answer", "AA"}},
                                    })}}}));
  EXPECT_EQ(QVUSB_find_devices(1), 0) << "kind 2 is stored, not counted";
  ASSERT_EQ(usb_dev[0].dev_kind, 2);
  // The open succeeds and the failure comes while clearing the ports, so connect must close the
  // board again before it returns -9.
  EXPECT_EQ(QVUSB_connect_device(0), -9);
  EXPECT_EQ(usb_err, -9);
  EXPECT_FALSE(DeviceOpened(0));
  EXPECT_EQ(int{usb_dev[0].opened}, 0);
  EXPECT_EQ(usb_connected_devs, 0);
  // Both script steps were used up, so connect got past the board id and stopped at the port
  // command.
  EXPECT_TRUE(fake().Script("P1")->Finished());
  for (const auto& m : fake().Script("P1")->Mismatches()) ADD_FAILURE() << m;
}

TEST_F(UsbManager, UserBlockCheck) {
  Describe(json::array({Module("G1"), Adapter("A1")}));
  // Both devices get a block with a broken sum, to compare a module, which is checked, with an
  // adapter, which is not.
  WriteBlock(0, Block(0x1234, 0, false));
  WriteBlock(1, Block(0x1234, 0, false));
  ASSERT_EQ(QVUSB_find_devices(5), 1);
  EXPECT_EQ(int{usb_dev[0].eep_valid}, 0);
  EXPECT_EQ(usb_dev_info[0].init_status, -1);
  // A bad block does not prevent the connection: connect returns 0 and the fault shows only as
  // init status -3.
  ASSERT_EQ(QVUSB_connect_device(0), 0);
  int16_t status = 0;
  EXPECT_EQ(QVUSB_get_init_status(0, &status), 0);
  EXPECT_EQ(status, -3);
  QVUSBDevInfo info{};
  EXPECT_EQ(QVUSB_get_device_info(0, &info), 0);
  EXPECT_EQ(info.connection, 1);
  // The identity word is reported even though the block failed its check.
  EXPECT_EQ(info.ident, 0x1234);
  QVUsbDevice data{};
  EXPECT_EQ(QVUSB_get_device_data(0, &data), 0);
  EXPECT_STREQ(data.ser_no, "G1");
  // A null target is accepted and still gives 0.
  EXPECT_EQ(QVUSB_get_device_data(0, nullptr), 0);
  EXPECT_EQ(QVUSB_get_device_info(16, &info), -2);
  EXPECT_EQ(QVUSB_disconnect_device(0), 0);

  ASSERT_EQ(QVUSB_find_devices(3), 1);
  EXPECT_EQ(int{usb_dev[0].eep_valid}, 1) << "serial adapters are not checked";
}

TEST_F(UsbManager, ErrorTextsAndModeSetters) {
  char a[64], b[64];
  // The sign of the code is ignored: 5 and -5 give the same text.
  EXPECT_EQ(QVUSB_get_error_string(5, a, sizeof a), 0);
  EXPECT_EQ(QVUSB_get_error_string(-5, b, sizeof b), 0);
  EXPECT_STREQ(a, "can't execute function - device not active");
  EXPECT_STREQ(a, b);
  EXPECT_EQ(QVUSB_get_error_string(-1003, a, sizeof a), 12);
  EXPECT_STREQ(a, "Error ID is out of range");
  // -32768 has no positive counterpart in 16 bits, so dropping its sign must not turn it into a
  // valid index.
  EXPECT_EQ(QVUSB_get_error_string(-32768, a, sizeof a), 12);
  // The size includes the terminator: 5 bytes hold four characters and the zero.
  EXPECT_EQ(QVUSB_get_error_string(-7, a, 5), 0);
  EXPECT_STREQ(a, "Cann");
  // A marker text: sizes 0 and -1 must leave the buffer as it is and still return 0.
  std::strcpy(a, "xyz");
  EXPECT_EQ(QVUSB_get_error_string(-7, a, 0), 0);
  EXPECT_EQ(QVUSB_get_error_string(-7, a, -1), 0);
  EXPECT_STREQ(a, "xyz");
  EXPECT_EQ(QVUSB_get_error_string(0, nullptr, 10), 0);

  const struct {
    void (*set)(unsigned short, int);
    unsigned short* mode;
    unsigned short own;
  } families[] = {{Set_RFZ_mode, &RFZ_mode, 5}, {Set_KJD_mode, &KJD_mode, 6}};
  for (const auto& f : families) {
    f.set(f.own, 1);
    EXPECT_EQ(*f.mode, f.own);
    f.set(3, 0);
    EXPECT_EQ(*f.mode, 0) << "another mode up to 6 means hardware";
    // The own mode is set again first, because only a nonzero value can show that the 7 was
    // ignored.
    f.set(f.own, 0);
    f.set(7, 0);
    EXPECT_EQ(*f.mode, f.own) << "above 6 ignored";
    f.set(0, 0);
  }
  EXPECT_EQ(RFZ_show_debug_msg, 0);
  // QVUSB_mode takes 6 as given and the second argument sets the debug flag; 9 is above the range
  // and leaves the mode at 6.
  Set_QVUSB_mode(6, 1);
  EXPECT_EQ(QVUSB_mode, 6);
  EXPECT_EQ(QV_show_debug_msg, 1);
  Set_QVUSB_mode(9, 0);
  EXPECT_EQ(QVUSB_mode, 6);
  Set_QVUSB_mode(0, 0);
}

TEST_F(UsbManager, Parameters) {
  Describe(json::array({Unit("S1"), Module("G1")}));
  WriteBlock(0, Block(1));
  WriteBlock(1, Block(2));
  ASSERT_EQ(QVUSB_find_devices(1), 1);
  float v = -1.0f;
  EXPECT_EQ(QVUSB_get_parameter(0, 0, &v), -5) << "not connected";
  EXPECT_EQ(usb_err, -5);
  ASSERT_EQ(QVUSB_connect_device(0), 0);
  ASSERT_EQ(QVUSB_connect_device(1), 0);
  fakes::SyncDelayUnit* unit = UnitModel("S1");

  // 40 is limited to 31.5, the sum of all six delay elements: 0.5 + 1 + 2 + 4 + 8 + 16. Below, -1
  // is limited to 0, which switches all six off.
  EXPECT_EQ(QVUSB_set_parameter(0, 0, 40.0f), 0);
  EXPECT_EQ(QVUSB_get_parameter(0, 0, &v), 0);
  EXPECT_FLOAT_EQ(v, 31.5f);
  for (int e = 1; e <= 6; ++e) EXPECT_TRUE(unit->Elements().on[e]) << e;
  EXPECT_EQ(QVUSB_set_parameter(0, 0, -1.0f), 0);
  EXPECT_EQ(QVUSB_get_parameter(0, 0, &v), 0);
  EXPECT_FLOAT_EQ(v, 0.0f);
  for (int e = 1; e <= 6; ++e) EXPECT_FALSE(unit->Elements().on[e]) << e;
  // The input number is truncated, not rounded: 1.7 gives 1 and 0.6 gives 0.
  EXPECT_EQ(QVUSB_set_parameter(0, 1, 1.7f), 0);
  EXPECT_EQ(QVUSB_get_parameter(0, 1, &v), 0);
  EXPECT_FLOAT_EQ(v, 1.0f);
  EXPECT_TRUE(unit->Elements().on[8]);
  EXPECT_EQ(QVUSB_set_parameter(0, 1, 0.6f), 0) << "truncated to 0";
  EXPECT_FALSE(unit->Elements().on[8]);

  EXPECT_EQ(QVUSB_get_parameter(0, 0, nullptr), -11);
  // Ids outside 0 to 2 give -10; an id inside that range which the device's kind does not have
  // gives -3.
  EXPECT_EQ(QVUSB_get_parameter(0, 3, &v), -10);
  EXPECT_EQ(QVUSB_set_parameter(0, -1, 0.0f), -10);
  EXPECT_EQ(QVUSB_get_parameter(0, 2, &v), -3) << "id 2 is the laser unit's";
  EXPECT_EQ(QVUSB_get_parameter(1, 0, &v), -3) << "a module has no delay";
  EXPECT_EQ(QVUSB_set_parameter(16, 0, 1.0f), -2);
  // Parameter calls report an empty slot as not connected (-5), whereas connect and disconnect
  // give -4 for it.
  EXPECT_EQ(QVUSB_get_parameter(2, 0, &v), -5) << "empty slot";
}

TEST_F(UsbManager, ReconnectOnlyTheSameDevice) {
  Describe(json::array({Module("G1"), Module("G2"), Module("G3")}));
  WriteBlock(0, Block(1));
  WriteBlock(1, Block(2));
  ASSERT_EQ(QVUSB_find_devices(5), 3);
  ASSERT_EQ(QVUSB_connect_device(0), 0);
  ASSERT_EQ(QVUSB_connect_device(1), 0);
  for (int16_t slot : {0, 1}) {
    SCOPED_TRACE(slot);
    // Unplugging and plugging back at the same position keeps the serial number the slot
    // remembers, so reconnect accepts the device.
    ASSERT_TRUE(fake().Unplug(usb_dev[slot].ser_no));
    ASSERT_TRUE(fake().Plug(usb_dev[slot].ser_no, slot));
    EXPECT_EQ(QVUSB_reconnect_device(slot), 0);
    EXPECT_TRUE(DeviceOpened(slot));
  }
  // Another module now at slot 1's position: refused, and left alone.
  ASSERT_TRUE(fake().Unplug("G2"));
  // With G2 gone, G3 moves up to position 1. Its log is cleared so that any transfer made by the
  // refused reconnect would show.
  fake().Mpsse("G3")->Bus().ClearLog();
  EXPECT_EQ(QVUSB_reconnect_device(1), -7);
  EXPECT_EQ(usb_err, -7);
  EXPECT_TRUE(fake().Mpsse("G3")->Bus().Log().empty());
  FT_HANDLE h = nullptr;
  EXPECT_EQ(FT_OpenBySerialNumber("G3", &h), FT_OK) << "G3 was not opened";
  FT_Close(h);
  EXPECT_EQ(QVUSB_reconnect_device(3), -4);
  EXPECT_EQ(QVUSB_reconnect_device(-2), -2);
}

TEST_F(UsbManager, LibraryResetsTheTableAtTheFirstSearch) {
  Describe(json::array({Module("G1")}));
  usb_dev[3].dev_kind = 6;  // left over from before the load
  usb_dev[3].opened = 1;
  // Slot 12 is one that an ordinary FTDI search leaves alone, as the second search below shows, so
  // only the full reset can empty it.
  usb_dev[12].dev_kind = 3;
  usb_connected_devs = 1;
  QVUSB_reset_at_first_search(true);
  EXPECT_EQ(QVUSB_find_devices(5), 1);
  EXPECT_EQ(usb_dev[12].dev_kind, 0);
  EXPECT_EQ(usb_dev_info[12].init_status, -1);
  EXPECT_EQ(usb_connected_devs, 0);
  usb_dev[12].dev_kind = 3;
  EXPECT_EQ(QVUSB_find_devices(5), 1);
  EXPECT_EQ(usb_dev[12].dev_kind, 3) << "only the first search resets";
  // The switch is global; it is turned off again so that later tests do not lose their table at a
  // search.
  QVUSB_reset_at_first_search(false);
}

TEST_F(UsbManager, TwinsForward) {
  // Each call uses an argument with a known refusal, so the twin's result shows that it reached
  // the plain function.
  EXPECT_EQ(QVUSBstd_find_devices(4), -11);
  EXPECT_EQ(QVUSBstd_connect_device(20), -2);
  EXPECT_EQ(QVUSBstd_disconnect_device(20), -2);
  EXPECT_EQ(QVUSBstd_reconnect_device(20), -2);
  // The slot number is checked before the pointer is used, so null does no harm here or in the
  // similar calls below.
  EXPECT_EQ(QVUSBstd_test_if_active(20, nullptr), -2);
  int16_t n = 5;
  // Slot 9 is in range but empty: the call succeeds and overwrites the 5 with 0.
  EXPECT_EQ(QVUSBstd_test_if_active(9, &n), 0);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(QVUSBstd_get_init_status(20, nullptr), -2);
  EXPECT_EQ(QVUSBstd_get_device_info(20, nullptr), -2);
  EXPECT_EQ(QVUSBstd_get_device_data(20, nullptr), -2);
  EXPECT_EQ(QVUSBstd_get_parameter(20, 0, nullptr), -2);
  EXPECT_EQ(QVUSBstd_set_parameter(20, 0, 0.0f), -2);
  EXPECT_EQ(QVUSBstd_get_error_string(40, nullptr, 0), 12);
}

}  // namespace
}  // namespace qv
