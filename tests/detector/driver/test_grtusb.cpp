// The USB detector-control module driver on fake FTDI modules (MPSSE I2C
// with ports, DAC and EEPROM) and in simulation with a scripted random
// source: settings, scan order, bring-up, parameters to registers and DAC
// codes, outputs, states, EEPROM data and limits, modes and close.
#include <fstream>

#include "common/qv_access.h"
#include "detector/driver/grt_err.h"
#include "detector/driver/grt_fun.h"
#include "detector/driver/grt_sim.h"
#include "detector/driver/grtusb_fun.h"
#include "detector/driver/qv_usb_fun.h"
#include "support/test_env.h"
#include "tests/detector/driver/switch_values.h"
#include "tests/detector/driver/usb_fixture.h"

namespace qv {
namespace {

using nlohmann::json;

// A module EEPROM: data block (type, serial, date, checksum at 48) and the
// limit block at 100.
Bytes Eeprom(const std::string& type, const std::string& serial, bool valid = true,
             Bytes limits = {100, 100, 100, 100}) {
  // The data block takes bytes 0 to 48, with type, serial and date in 16-byte fields at 0, 16 and
  // 32. Zeroing it first leaves short texts NUL-terminated; a text longer than 16 characters would
  // run into the next field.
  Bytes e(512, 0xFF);
  std::fill(e.begin(), e.begin() + 49, 0);
  std::copy(type.begin(), type.end(), e.begin());
  std::copy(serial.begin(), serial.end(), e.begin() + 16);
  const std::string date = "01.02.2020";
  std::copy(date.begin(), date.end(), e.begin() + 32);
  // The last byte brings the sum of the block to 0x55 modulo 256, and valid = false puts it one
  // off. The limit block follows the same rule: four limits of 100 add up to 0x190, so its check
  // byte is 0x55 - 0x90 = 0xC5.
  uint8_t sum = 0;
  for (int i = 0; i < 48; ++i) sum = static_cast<uint8_t>(sum + e[i]);
  e[48] = static_cast<uint8_t>(0x55 - sum + (valid ? 0 : 1));
  sum = 0;
  for (int i = 0; i < 4; ++i) sum = static_cast<uint8_t>(sum + (e[100 + i] = limits[i]));
  e[104] = static_cast<uint8_t>(0x55 - sum);
  return e;
}

// The kind reaches the fake as given. The default 5 has a working DAC, while the bus failure test
// passes 6 for a module whose DAC does not answer.
json Module(const std::string& serial, int kind = 5) {
  return {{"serial", serial},
          {"description", "UM232H Q&V5"},
          {"model", "mpsse_i2c"},
          {"kind", kind},
          {"user_area", 32}};
}

// ScriptedRand returns the same value until a test changes g_rand, so simulated states depend only
// on parameters and call counts. SetUp does not reset g_rand, so a test that relies on it has to
// set it.
int g_rand = 0;
int ScriptedRand() { return g_rand; }

class GrtUsb : public UsbLayerTest {
 protected:
  // The driver keeps its state in globals, so tables, records, counters, random source and error
  // are reset here; otherwise a test would start with the modules of the one before.
  void SetUp() override {
    UsbLayerTest::SetUp();
    QVUSB_reset_tables();
    grtusb_reset_driver_state();
    grt_sim_reset_counters();
    grt_set_random_source(ScriptedRand);
    grt_err = 0;
  }
  // Closing comes first, while the driver's records and the fake devices still exist. It also
  // cleans up after a test that an ASSERT ended early, and after tests that have already closed
  // the driver themselves.
  void TearDown() override {
    GRTUSB_close();
    grtusb_reset_driver_state();
    QVUSB_reset_tables();
    grt_set_random_source(nullptr);
    UsbLayerTest::TearDown();
  }
  // The stream is a temporary, so the file is flushed and closed before the path is returned. Each
  // call overwrites the same file, so an earlier path then leads to the new text.
  std::string Ini(const std::string& text) {
    const std::string path = dir_.path() + "/grt100.ini";
    std::ofstream(path) << text;
    return path;
  }
  // Section numbers count from 1 while the driver's module index counts from 0: GRTUSB_MODULE2 is
  // module 1. The extra lines go into each section.
  static std::string Active(int modules, const std::string& extra = "") {
    std::string s;
    for (int m = 1; m <= modules; ++m)
      s += "[GRTUSB_MODULE" + std::to_string(m) + "]\nGRTUSB_ACTIVE = 1\n" + extra + "\n";
    return s;
  }
  // Hardware modules with the given EEPROMs, all active in the file.
  int16_t Bring(const std::vector<Bytes>& eeproms, const std::string& extra = "") {
    // Devices are named G1, G2 and so on in the order of the list. Their EEPROMs must be filled
    // before GRTUSB_init, because the scan sorts the modules by the type and serial texts it reads
    // there.
    json list = json::array();
    for (size_t i = 0; i < eeproms.size(); ++i) list.push_back(Module("G" + std::to_string(i + 1)));
    Describe(list);
    for (size_t i = 0; i < eeproms.size(); ++i)
      fake().Slaves("G" + std::to_string(i + 1))->SetEeprom(eeproms[i]);
    return GRTUSB_init(Ini("; GRTUSB\n[GRTUSB_BASE]\nSIMULATION_USB = 0\n" +
                           Active(static_cast<int>(eeproms.size()), extra))
                           .c_str());
  }
  // The argument is the number in the device name, not the driver's module index. The two
  // correspond (G1 is module 0) only when the scan keeps the order of the list, as it does with a
  // single module.
  fakes::GrtSlaves* Slaves(int module = 1) { return fake().Slaves("G" + std::to_string(module)); }
  fakes::I2cBus& Bus(int module = 1) { return fake().Mpsse("G" + std::to_string(module))->Bus(); }
  // Register writes (port address 0x24 + reg) in the bus log.
  int Writes(int reg, int module = 1) {
    // The size test picks out the transfers that carry a full 16-bit register value. Register 2,
    // for example, is looked up at address 0x26.
    int n = 0;
    for (const auto& r : Bus(module).Log())
      if (r.addr == 0x24 + reg && !r.read && r.bytes.size() == 2) ++n;
    return n;
  }
  // Gives the values in bus order, low byte first: bytes 34 12 become 0x1234. Callers clear the
  // log beforehand to see just the writes of one call.
  std::vector<uint16_t> WrittenWords(int reg, int module = 1) {
    std::vector<uint16_t> w;
    for (const auto& r : Bus(module).Log())
      if (r.addr == 0x24 + reg && !r.read && r.bytes.size() == 2)
        w.push_back(static_cast<uint16_t>(r.bytes[0] | (r.bytes[1] << 8)));
    return w;
  }
  qv_test::TempDir dir_;
};

TEST_F(GrtUsb, ScanOrdersModulesByTheirPlaceInTheUnit) {
  // Order 1 with numbers 7, 3, 5 and order 2 with 4 -> 3, 4, 5, 7.
  ASSERT_EQ(Bring({Eeprom("GRT-USB-1", "AB7"), Eeprom("GRT-USB-1", "AB3"),
                   Eeprom("GRT-USB-1", "AB5"), Eeprom("GRT-USB-2", "AB4")}),
            0);
  // The index is the place after sorting, not the place on the bus: module 1 is AB4, the fourth
  // device described. The lowest number of order 1 (3) comes first, then that of order 2 (4), then
  // 5, and 7 is left over.
  const char* want[] = {"AB3", "AB4", "AB5", "AB7"};
  for (int m = 0; m < 4; ++m) {
    GRTUSBModInfo info{};
    EXPECT_EQ(GRTUSB_get_module_info(static_cast<int16_t>(m), &info), 0);
    EXPECT_STREQ(info.serial_no, want[m]) << m;
    EXPECT_EQ(info.module_type, 200);
    EXPECT_EQ(info.in_use, 1);
    EXPECT_EQ(info.init, 0);
    EXPECT_EQ(info.com_port, 0);
  }
  EXPECT_EQ(grtusb_active_count, 4);
}

// ftdi_dev_no counts from 0, so the expected 1, 2, 0, 3 means G2, G3, G1, G4. The orders 1 and 2
// take turns first; once neither has a module left, the other two follow by number, 0 before 9.
TEST_F(GrtUsb, UnreadableSerialGoesAfterTheAlternationAndTiesToTheLower) {
  // G1: a bad block (number 0, order 0); G2 order 1 number 9; G3 order 2
  // number 9; G4 no order, number 9.
  ASSERT_EQ(Bring({Eeprom("GRT-USB-1", "AB1", false), Eeprom("X-1", "AB9"), Eeprom("X-2", "AB9"),
                   Eeprom("X", "CD9")}),
            0);
  EXPECT_EQ(grtusb_priv[0].ftdi_dev_no, 1);
  EXPECT_EQ(grtusb_priv[1].ftdi_dev_no, 2);
  EXPECT_EQ(grtusb_priv[2].ftdi_dev_no, 0) << "number 0 first once the alternation ends";
  EXPECT_EQ(grtusb_priv[3].ftdi_dev_no, 3);
  int16_t init = 0;
  GRTUSB_get_init_status(2, &init);
  EXPECT_EQ(init, -2) << "a bad data block is still used";
  EXPECT_EQ(GRTUSB_test_if_active(2), 1);
  EXPECT_EQ(grtusb_mod[2].in_use, 1);
}

// Writes a different value under each key of the file and reads it back by parameter id, so a key
// stored in a neighbour's field shows up as a wrong number.
TEST_F(GrtUsb, EveryKeyLandsInItsFieldAndReadsBackByItsId) {
  const char* keys[] = {"P5V", "M5V", "P12V", "GAIN_HV", "COOLING", "COOLVOLT", "COOLCURR"};
  std::string section = "[GRTUSB_MODULE1]\nGRTUSB_ACTIVE = 1\n";
  float expect[30] = {};
  for (int c = 0; c < 4; ++c)
    for (int w = 0; w < 7; ++w) {
      // Ids run through the seven keys of connector 1, then of connector 2 and so on. COOLING of
      // connector 3 has c = 2 and w = 4, which gives 14 + 4 + 1 = 19. The digital output follows
      // as 29.
      const int id = 7 * c + w + 1;
      // Positions 0, 1, 2 and 4 are on/off values. The others stay inside their limits so that
      // clamping cannot hide a mix-up: gains are 14, 21, 28 and 35, voltages reach 1.35 and
      // currents 0.7.
      const bool sw = w == 0 || w == 1 || w == 2 || w == 4;
      // Switches 0/1 by id parity; reals distinct in their ranges.
      const float v = sw ? static_cast<float>(id % 2)
                         : (w == 3 ? 10.0f + id : (w == 5 ? 0.1f * id / 2 : 0.05f * id / 2));
      expect[id] = v;
      section += "C" + std::to_string(c + 1) + "U_" + keys[w] + " = " + std::to_string(v) + "\n";
    }
  section += "C5U_DIGOUT = 77\n";
  expect[29] = 77;
  ASSERT_EQ(GRTUSB_init(Ini("; GRTUSB\n[GRTUSB_BASE]\nSIMULATION_USB = 200\n" + section).c_str()),
            0);
  for (int16_t id = 1; id <= 29; ++id) {
    float v = -1;
    ASSERT_EQ(GRTUSB_get_parameter(0, id, &v), 0);
    EXPECT_NEAR(v, expect[id], 1e-4) << "id " << id;
  }
  GRTUSBdata d{};
  ASSERT_EQ(GRTUSB_get_parameters(0, &d), 0);
  // Gain of connector 2 has id 11, and 10 + 11 = 21. This checks that the record read as a whole
  // agrees with the reads by id.
  EXPECT_FLOAT_EQ(d.C2U_GAIN_HV, 21.0f);
  EXPECT_EQ(d.C3U_COOLING, 19 % 2);
  float v = 0;
  EXPECT_EQ(GRTUSB_get_parameter(0, 30, &v), -14);
  // Id 0 returns 0 even with a null pointer, while id 30, just past the last one, gives -14. A
  // module that is not active gives -8 and an index outside 0 to 3 gives -6.
  EXPECT_EQ(GRTUSB_get_parameter(0, 0, nullptr), 0);
  EXPECT_EQ(GRTUSB_get_parameter(1, 1, &v), -8);
  EXPECT_EQ(GRTUSB_get_parameter(4, 1, &v), -6);
}

TEST_F(GrtUsb, SettingsTable) {
  // SIMULATION_USB 100 is ignored: the driver stays in hardware and finds
  // nothing.
  EXPECT_EQ(GRTUSB_init(Ini("; GRTUSB\n[GRTUSB_BASE]\nSIMULATION_USB = 100\n" + Active(1)).c_str()),
            -5);
  EXPECT_EQ(GRTUSB_get_mode(), 0);
  // "ACTIVE" alias; a missing section leaves a module inactive; limits clamp.
  ASSERT_EQ(GRTUSB_init(Ini("; GRTUSB GRT100\n[GRTUSB_BASE]\nSIMULATION_USB = 200\n"
                            "[GRTUSB_MODULE2]\nACTIVE = 1\nC1U_GAIN_HV = 150\nC1U_COOLVOLT = 9\n"
                            "C5U_DIGOUT = 300\nC2U_P5V = 4\n")
                            .c_str()),
            0);
  // Only the second section exists in this file, so module 0 stays inactive and module 1 takes the
  // settings. Values out of range are pulled to the nearest limit instead of failing the call: 150
  // becomes 100, 9 becomes 5, 300 becomes 255 and a switch value of 4 becomes 1.
  EXPECT_EQ(GRTUSB_get_mode(), 200);
  EXPECT_EQ(GRTUSB_test_if_active(0), 0);
  EXPECT_EQ(GRTUSB_test_if_active(1), 1);
  EXPECT_FLOAT_EQ(grtusb[1].C1U_GAIN_HV, 100.0f);
  EXPECT_FLOAT_EQ(grtusb[1].C1U_COOLVOLT, 5.0f);
  EXPECT_EQ(grtusb[1].C5U_DIGOUT, 255);
  EXPECT_EQ(grtusb[1].C2U_P5V, 1);
  EXPECT_EQ(grtusb_mod[1].com_port, 11);
  EXPECT_EQ(GRTUSB_test_if_active(4), -6);
  EXPECT_EQ(grt_err, -6);
  // Bad files.
  EXPECT_EQ(GRTUSB_init(Ini("; GRT100\n[GRTUSB_BASE]\n").c_str()), -2);
  // A file that cannot be opened and one without the base section both give -1. The -2 above is
  // for a file whose first line does not name GRTUSB, even though the base section is there.
  EXPECT_EQ(GRTUSB_init((dir_.path() + "/none.ini").c_str()), -1);
  EXPECT_EQ(GRTUSB_init(Ini("; GRTUSB\n[GRTUSB_MODULE1]\nGRTUSB_ACTIVE = 1\n").c_str()), -1);
}

TEST_F(GrtUsb, OneFileServesBothDrivers) {
  const std::string path =
      Ini("; GRT100 GRTUSB\n[GRT_BASE]\nSIMULATION = 100\n[GRT_MODULE1]\nGRT_ACTIVE = 1\n"
          "C1_GAIN_HV = 12\n[GRTUSB_BASE]\nSIMULATION_USB = 200\n[GRTUSB_MODULE1]\n"
          "GRTUSB_ACTIVE = 1\nC4U_GAIN_HV = 34\n");
  ASSERT_EQ(GRTUSB_init(path.c_str()), 0);
  ASSERT_EQ(GRT_init(path.c_str()), 0);
  float v = 0;
  // The two drivers number their parameters differently: the gain of connector 4 is 25 here (7 * 3
  // + 4), while the gain of connector 1 is 5 in the other driver.
  EXPECT_EQ(GRTUSB_get_parameter(0, 25, &v), 0);
  EXPECT_FLOAT_EQ(v, 34.0f);
  EXPECT_EQ(GRT_get_parameter(0, 5, &v), 0);
  EXPECT_FLOAT_EQ(v, 12.0f);
  // TearDown closes only the USB driver, so the other one has to be closed here.
  GRT_close();
}

TEST_F(GrtUsb, PresetsAndModuleInfoBeforeInit) {
  GRTUSBModInfo info{};
  // A value the driver would not report, so that the 0 below proves the field was written and not
  // just left alone.
  info.in_use = 5;
  EXPECT_EQ(GRTUSB_get_module_info(0, &info), 0);
  EXPECT_EQ(info.module_type, -1);
  EXPECT_EQ(info.init, -1);
  EXPECT_EQ(info.in_use, 0);

  // The second argument is the number of modules and the third the first of them, counted from 1.
  // Two modules from number 2 on are therefore indexes 1 and 2. The preset serves one init only,
  // so it has to be given again before the next.
  GRTUSB_force_mode(200, 2, 2);
  ASSERT_EQ(GRTUSB_init(nullptr), 0);
  const int16_t active[] = {0, 1, 1, 0};
  for (int16_t m = 0; m < 4; ++m) EXPECT_EQ(GRTUSB_test_if_active(m), active[m]) << m;
  EXPECT_EQ(grtusb_mod[1].com_port, 11);
  EXPECT_EQ(grtusb_mod[2].com_port, 12);
  EXPECT_EQ(forced_usb_mode, -1) << "consumed";
  EXPECT_EQ(forced_no_of_usb_modules, 0);

  GRTUSB_force_mode(200, 0, 0);
  ASSERT_EQ(GRTUSB_init(""), 0);
  EXPECT_EQ(GRTUSB_test_if_active(0), 1) << "without a preset count only the first";
  EXPECT_EQ(GRTUSB_test_if_active(1), 0);
}

// Bring-up sends only the cooler settings to the module. The +5 V switch and the gain of connector
// 1 are in the file but stay off until the outputs are enabled.
TEST_F(GrtUsb, BringUpSwitchesEverythingOffAndAppliesTheCooler) {
  ASSERT_EQ(Bring({Eeprom("GRT-USB-1", "AB12")},
                  "C1U_P5V = 1\nC1U_GAIN_HV = 40\nC2U_COOLING = 1\nC2U_COOLVOLT = 5\n"
                  "C2U_COOLCURR = 2\nC3U_COOLCURR = 0\n"),
            0);
  // The switches in register 0 are active low, so 0xFFFF is all off. The cooler bits in register 2
  // are active high.
  EXPECT_EQ(Slaves()->Latch(0), 0xFFFF) << "every switch off";
  EXPECT_EQ(Slaves()->Latch(2) & 0x000F, 0x0002) << "cooler 2 on";
  // DAC channels 0 to 3 are the cooler voltages, 4 to 7 the gains and 8 to 11 the cooler currents
  // of connectors 1 to 4. The voltage runs backwards, 5 V being code 0. The smallest current is
  // 0.005 / 2 * 4095 = 10.2, hence code 10.
  EXPECT_EQ(Slaves()->DacOutput(1), 0) << "5 V";
  EXPECT_EQ(Slaves()->DacOutput(0), 4095) << "0 V";
  EXPECT_EQ(Slaves()->DacOutput(9), 4095) << "2 A";
  EXPECT_EQ(Slaves()->DacOutput(10), 10) << "0 A taken as 0.005 A";
  EXPECT_EQ(Slaves()->DacOutput(4), 0) << "gain stays off";
  EXPECT_STREQ(grtusb_mod[0].serial_no, "AB12");
  int16_t limit = 0;
  EXPECT_EQ(GRTUSB_get_gain_HV_limit(0, 0, &limit), 0);
  EXPECT_EQ(limit, 100);
}

TEST_F(GrtUsb, ConnectFailureAtBringUp) {
  ASSERT_EQ(Bring({Eeprom("GRT-USB-1", "AB1")}), 0);
  // The module let go and its device refusing to open when brought up again.
  ASSERT_EQ(QVUSB_disconnect_device(static_cast<int16_t>(grtusb_priv[0].dev_no)), 0);
  // These fields are put back to what they hold before any init, so that init_usb_detector_module
  // goes through a first bring-up. It returns 0 even though the connection fails; the failure
  // shows in the init status and in the module being inactive.
  grtusb_mod[0].in_use = 0;
  grtusb_mod[0].init = -1;
  grtusb_active_count = 0;
  fake().SetOpenFault("G1", FT_DEVICE_NOT_OPENED);
  EXPECT_EQ(init_usb_detector_module(0), 0);
  int16_t init = 0;
  GRTUSB_get_init_status(0, &init);
  EXPECT_EQ(init, -4);
  EXPECT_EQ(GRTUSB_test_if_active(0), 0);
  fake().SetOpenFault("G1", FT_OK);
}

// With 1 as third argument a parameter goes to the module at once. The driver keeps an image of
// the registers and DAC codes it has sent and compares new codes with it.
TEST_F(GrtUsb, CodesOnTheDacAndTheImageOnlyPath) {
  ASSERT_EQ(Bring({Eeprom("GRT-USB-1", "AB1")}), 0);
  ASSERT_EQ(GRTUSB_enable_outputs(0, -1, 1), 0);
  EXPECT_EQ(GRTUSB_set_parameter(0, 4, 1, 150.0f), 0);
  EXPECT_EQ(Slaves()->DacOutput(4), 4095);
  EXPECT_FLOAT_EQ(grtusb[0].C1U_GAIN_HV, 100.0f);
  EXPECT_EQ(GRTUSB_set_parameter(0, 7, 1, 0.0f), 0);
  EXPECT_EQ(Slaves()->DacOutput(8), 10);
  EXPECT_EQ(GRTUSB_set_parameter(0, 6, 1, 5.0f), 0);
  EXPECT_EQ(Slaves()->DacOutput(0), 0);
  EXPECT_EQ(GRTUSB_set_parameter(0, 6, 1, 0.0f), 0);
  EXPECT_EQ(Slaves()->DacOutput(0), 4095);

  // Unchanged codes are not written again.
  Bus().ClearLog();
  // 150 was limited to 100 above, so the DAC already holds 4095 and the image shows no difference.
  EXPECT_EQ(GRTUSB_set_parameter(0, 4, 1, 100.0f), 0);
  EXPECT_TRUE(Bus().Log().empty());

  // Switches with 3 only touch the image; a whole record writes registers
  // 0 and 2 once each.
  const uint16_t latch = Slaves()->Latch(0);
  EXPECT_EQ(GRTUSB_set_parameter(0, 8, 3, 1.0f), 0);  // C2U_P5V: bit 5
  EXPECT_TRUE(Bus().Log().empty());
  EXPECT_EQ(Slaves()->Latch(0), latch);
  // A cleared bit means on. The image is now ahead of the latch, and the change reaches the module
  // only with the next register write.
  EXPECT_EQ(grt_regdata[0].reg[0] & 0x0020, 0);
  GRTUSBdata rec = grtusb[0];
  // The record holds nothing new and the image already has bit 5 clear, yet register 0 must go
  // out. If it were skipped as unchanged, the +5 V of connector 2 would stay off on the module.
  EXPECT_EQ(GRTUSB_set_parameters(0, 1, &rec), 0);
  EXPECT_EQ(Writes(0), 1);
  EXPECT_EQ(Writes(2), 1);
  EXPECT_EQ(Slaves()->Latch(0) & 0x0020, 0) << "+5 V of connector 2 on";
}

TEST_F(GrtUsb, SwitchValuesOnTheModule) {
  ASSERT_EQ(Bring({Eeprom("GRT-USB-1", "AB1")}), 0);
  ASSERT_EQ(GRTUSB_enable_outputs(0, -1, 1), 0);
  for (const grttest::SwitchValue& sv : grttest::kSwitchValues) {
    SCOPED_TRACE(sv.value);
    // The opposite state is set first so that each value has to cause a real change; otherwise a
    // value that was ignored could pass on the state left by the one before.
    ASSERT_EQ(GRTUSB_set_parameter(0, 1, 1, sv.on ? 0.0f : 1.0f), 0);
    EXPECT_EQ(GRTUSB_set_parameter(0, 1, 1, sv.value), 0);  // C1U_P5V: on is bit 4 = 0
    EXPECT_EQ(grtusb[0].C1U_P5V, sv.on);
    EXPECT_EQ((Slaves()->Latch(0) & 0x0010) == 0, sv.on != 0);
  }
}

TEST_F(GrtUsb, DigitalOutputValuesOnTheModule) {
  ASSERT_EQ(Bring({Eeprom("GRT-USB-1", "AB1")}), 0);
  ASSERT_EQ(GRTUSB_enable_outputs(0, -1, 1), 0);
  for (const grttest::DigitalOutputValue& dv : grttest::kDigitalOutputValues) {
    SCOPED_TRACE(dv.value);
    ASSERT_EQ(GRTUSB_set_parameter(0, 29, 1, dv.out == 7 ? 8.0f : 7.0f), 0);  // another value first
    EXPECT_EQ(GRTUSB_set_parameter(0, 29, 1, dv.value), 0);
    EXPECT_EQ(grtusb[0].C5U_DIGOUT, dv.out);
    // The digital output sits in the upper byte of register 2, above the cooler bits.
    EXPECT_EQ(Slaves()->Latch(2) >> 8, dv.out);
  }
}

TEST_F(GrtUsb, EnablingOneConnectorPulsesOnlyItsResetLine) {
  ASSERT_EQ(Bring({Eeprom("GRT-USB-1", "AB1")},
                  "C1U_P5V = 1\nC1U_M5V = 1\nC1U_P12V = 1\nC2U_P5V = 1\nC2U_M5V = 1\n"
                  "C2U_P12V = 1\nC3U_P5V = 1\nC3U_M5V = 1\nC3U_P12V = 1\nC4U_P5V = 1\n"
                  "C4U_M5V = 1\nC4U_P12V = 1\nC5U_DIGOUT = 165\n"),
            0);
  // Register 0 holds the three voltage switches in bits 0 to 11, four connectors to each group,
  // and the reset lines in bits 12 to 15, all active low. Disabling everything first starts each
  // pass from the same state, so outputs_enabled ends with the bit of this connector alone.
  for (int k = 0; k < 4; ++k) {
    SCOPED_TRACE(k);
    ASSERT_EQ(GRTUSB_enable_outputs(0, -1, 0), 0);
    const uint16_t before = Slaves()->Latch(0);
    Bus().ClearLog();
    ASSERT_EQ(GRTUSB_enable_outputs(0, static_cast<int16_t>(k), 1), 0);
    // ANDing all written words keeps a 0 for a line that went low in any of them, even if it is
    // high again at the end. For k = 1 the reset line is 0x2000, so the result must be 0xD000, and
    // the switches are 0x222.
    uint16_t seen_low = 0xF000;
    for (uint16_t w : WrittenWords(0)) seen_low = static_cast<uint16_t>(seen_low & w);
    EXPECT_EQ(seen_low & 0xF000, 0xF000 & ~(0x1000 << k)) << "only its reset line pulsed";
    const uint16_t mine = static_cast<uint16_t>(0x111 << k);
    EXPECT_EQ(Slaves()->Latch(0) & mine, 0) << "its switches on";
    EXPECT_EQ(Slaves()->Latch(0) & ~mine & 0x0FFF, before & ~mine & 0x0FFF) << "others unchanged";
    EXPECT_EQ(grtusb_priv[0].outputs_enabled, 1 << k);
  }
  // The digital output writes only register 2 and pulses nothing.
  Bus().ClearLog();
  // Connector index 4 stands for the digital output and -1 for all outputs, so 5 is the first
  // index refused. 165 is 0xA5 in the upper byte.
  ASSERT_EQ(GRTUSB_enable_outputs(0, 4, 1), 0);
  EXPECT_EQ(Writes(0), 0);
  EXPECT_EQ(Writes(2), 1);
  EXPECT_EQ(Slaves()->Latch(2) >> 8, 165);
  EXPECT_EQ(GRTUSB_enable_outputs(0, 5, 1), -15);
  EXPECT_EQ(GRTUSB_enable_outputs(-2, 0, 1), -6);
}

TEST_F(GrtUsb, DisablingAllKeepsTheCooler) {
  ASSERT_EQ(Bring({Eeprom("GRT-USB-1", "AB1")},
                  "C1U_GAIN_HV = 60\nC1U_COOLING = 1\nC1U_COOLVOLT = 2.5\nC1U_COOLCURR = 1\n"
                  "C5U_DIGOUT = 3\n"),
            0);
  ASSERT_EQ(GRTUSB_enable_outputs(0, -1, 1), 0);
  // 60 of 100 is 0.6 * 4095 = 2457. The cooler is set to half of both ranges, 2.5 V and 1 A, so
  // both its codes are 2047.5 rounded to 2048, and they must survive the disabling below.
  EXPECT_EQ(Slaves()->DacOutput(4), 2457);
  ASSERT_EQ(GRTUSB_enable_outputs(0, -1, 0), 0);
  EXPECT_EQ(Slaves()->DacOutput(4), 0);
  EXPECT_EQ(Slaves()->DacOutput(0), 2048);
  EXPECT_EQ(Slaves()->DacOutput(8), 2048);
  EXPECT_EQ(Slaves()->Latch(2), 0x0001) << "digital output off, cooler kept";
  EXPECT_EQ(Slaves()->Latch(0), 0xFFFF);
}

TEST_F(GrtUsb, StatesFromTheInputs) {
  ASSERT_EQ(Bring({Eeprom("GRT-USB-1", "AB1")}), 0);
  int16_t s = -1;
  Slaves()->SetInputs(3, 0x0005);
  EXPECT_EQ(GRTUSB_get_overload_state(0, &s), 0);
  EXPECT_EQ(s, 5);
  // Overload bits are taken as they are, but the current limit inputs are inverted: 0x000D is
  // 1101, and its one low bit gives 0010, that is 2.
  Slaves()->SetInputs(1, 0x000D);  // connector 2 at its limit (active low)
  EXPECT_EQ(GRTUSB_get_curr_lmt_state(0, &s), 0);
  EXPECT_EQ(s, 2);
  EXPECT_EQ(GRTUSB_get_overload_state(4, &s), -6);
  EXPECT_EQ(GRTUSB_get_curr_lmt_state(4, &s), -6);
  EXPECT_EQ(GRTUSB_get_overload_state(1, &s), -8);
}

TEST_F(GrtUsb, BusFailureKeepsTheRecordNewAndTheImageOld) {
  // A module without a DAC on its bus: every DAC write is refused.
  Describe(json::array({Module("G1", 6)}));
  fake().Slaves("G1")->SetEeprom(Eeprom("GRT-USB-1", "AB1"));
  GRTUSB_init(Ini("; GRTUSB\n[GRTUSB_BASE]\nSIMULATION_USB = 0\n" + Active(1)).c_str());
  ASSERT_EQ(GRTUSB_test_if_active(0), 1);
  const uint16_t image = grt_regdata[0].dac[5];
  // The record takes the wanted value before the bus is used, while the image changes only when
  // the write succeeds. An image updated too early would make a retry with the same value look
  // unchanged, and nothing would be sent.
  EXPECT_EQ(GRTUSB_set_parameter(0, 11, 1, 30.0f), -24);
  EXPECT_EQ(grt_err, -24);
  EXPECT_FLOAT_EQ(grtusb[0].C2U_GAIN_HV, 30.0f);
  EXPECT_EQ(grt_regdata[0].dac[5], image);
}

TEST_F(GrtUsb, SimulatedStates) {
  GRTUSB_force_mode(200, 1, 1);
  ASSERT_EQ(GRTUSB_init(nullptr), 0);
  ASSERT_EQ(GRTUSB_set_parameter(0, 4, 0, 60.0f), 0);   // connector 1 gain 60
  ASSERT_EQ(GRTUSB_set_parameter(0, 11, 0, 40.0f), 0);  // connector 2 gain 40
  ASSERT_EQ(GRTUSB_enable_outputs(0, -1, 1), 0);
  // All four connector bits are set in the random value, so which of them show up is decided by
  // the parameters alone.
  g_rand = 0x000F;
  int16_t s = -1;
  for (int i = 0; i < 50; ++i) {
    ASSERT_EQ(GRTUSB_get_overload_state(0, &s), 0);
    ASSERT_EQ(s, 0) << "call " << i + 1;
  }
  EXPECT_EQ(GRTUSB_get_overload_state(0, &s), 0);
  EXPECT_EQ(s, 1) << "the 51st call, only connector 1 (gain >= 50)";
  EXPECT_EQ(GRTUSB_get_overload_state(0, &s), 0);
  EXPECT_EQ(s, 1) << "held";
  EXPECT_EQ(GRTUSB_clear_overload(0, -1), 0);
  EXPECT_EQ(GRTUSB_get_overload_state(0, &s), 0);
  EXPECT_EQ(s, 0);

  // Current limit: connector 3 with cooler, voltage and current toggles on
  // the 51st query; connector 4 without current stays clear.
  ASSERT_EQ(GRTUSB_set_parameter(0, 19, 0, 1.0f), 0);
  ASSERT_EQ(GRTUSB_set_parameter(0, 20, 0, 2.0f), 0);
  ASSERT_EQ(GRTUSB_set_parameter(0, 21, 0, 1.0f), 0);
  // Connector 4 gets its cooler switch and voltage but no current, so it lacks one of the three
  // conditions. That is why the result is 4, connector 3 alone.
  ASSERT_EQ(GRTUSB_set_parameter(0, 26, 0, 1.0f), 0);
  ASSERT_EQ(GRTUSB_set_parameter(0, 27, 0, 2.0f), 0);
  for (int i = 0; i < 50; ++i) {
    ASSERT_EQ(GRTUSB_get_curr_lmt_state(0, &s), 0);
    ASSERT_EQ(s, 0) << "call " << i + 1;
  }
  EXPECT_EQ(GRTUSB_get_curr_lmt_state(0, &s), 0);
  EXPECT_EQ(s, 4);
  // The count starts again after a toggle, so another 51 queries are needed before the bit changes
  // back.
  for (int i = 0; i < 51; ++i) GRTUSB_get_curr_lmt_state(0, &s);
  EXPECT_EQ(s, 0) << "toggled back";
}

TEST_F(GrtUsb, ModesAndLifeCycle) {
  ASSERT_EQ(Bring({Eeprom("GRT-USB-1", "AB1"), Eeprom("GRT-USB-2", "AB2")}), 0);
  EXPECT_EQ(GRTUSB_set_mode(7, nullptr), -15);
  EXPECT_EQ(GRTUSB_get_mode(), 0);

  // A module unplugged: -24; plugged back at its place: reconnect works.
  ASSERT_TRUE(fake().Unplug("G1"));
  EXPECT_EQ(GRTUSB_set_parameter(0, 4, 1, 20.0f), -24);
  ASSERT_TRUE(fake().Plug("G1", 0));
  EXPECT_EQ(GRTUSB_reconnect(0), 0);
  EXPECT_EQ(GRTUSB_set_parameter(0, 4, 1, 30.0f), 0);

  // Hardware -> simulation disconnects; a failed reconnect then: -23, -9.
  const int16_t both[] = {1, 1, 0, 0};
  // set_mode returns the mode now in force. It leaves com_port at 0, whereas an init in simulation
  // gave module 1 the value 11.
  EXPECT_EQ(GRTUSB_set_mode(200, both), 200);
  EXPECT_FALSE(DeviceOpened(0));
  EXPECT_FALSE(DeviceOpened(1));
  EXPECT_EQ(grtusb_mod[0].com_port, 0);
  EXPECT_EQ(GRTUSB_set_mode(0, both), 0);
  EXPECT_TRUE(DeviceOpened(0));
  ASSERT_TRUE(fake().Unplug("G2"));
  EXPECT_EQ(GRTUSB_reconnect(1), -23);
  int16_t init = 0;
  GRTUSB_get_init_status(1, &init);
  EXPECT_EQ(init, -9);

  EXPECT_EQ(GRTUSB_close(), 2);
  EXPECT_EQ(GRTUSB_close(), 1);
  EXPECT_FALSE(DeviceOpened(0));
  // The fake keeps its latches after the device is closed, which shows that close has turned off
  // all switches, the coolers and the digital output on its way out.
  EXPECT_EQ(Slaves(1)->Latch(0), 0xFFFF);
  EXPECT_EQ(Slaves(1)->Latch(2), 0x0000);
  EXPECT_EQ(GRTUSB_reconnect(0), -8);
  EXPECT_EQ(GRTUSB_reconnect(4), -6);
}

// The number is read after the two leading letters of the serial and the order after the last dash
// of the type, so X-2-1 has order 1. A serial that ends after its letters is an error, but one
// with a non-digit there counts as number 0.
TEST_F(GrtUsb, SerialNumbersAndOrder) {
  const struct {
    const char* type;
    const char* serial;
    int16_t result;
    unsigned number, order;
  } cases[] = {{"GRT-USB-2", "AB123", 0, 123, 2},
               {"GRT-USB", "AB7", 0, 7, 0},
               {"X-2-1", "XY5", 0, 5, 1},
               {"GRT-USB-1", "AB", -1, 0, 0},
               {"GRT-USB-1", "ABC", 0, 0, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.serial);
    QVUSB_reset_tables();
    grtusb_reset_driver_state();
    ASSERT_EQ(Bring({Eeprom(c.type, c.serial)}), 0);
    char text[16] = {};
    // Neither 99 appears in the table, so a match proves that the function wrote the value.
    unsigned number = 99, order = 99;
    EXPECT_EQ(get_grtusb_serial_number(0, &number, text, &order), c.result);
    if (c.result == 0) {
      EXPECT_EQ(number, c.number);
      EXPECT_EQ(order, c.order);
    }
    GRTUSB_close();
  }
}

TEST_F(GrtUsb, EepromWrites) {
  ASSERT_EQ(Bring({Eeprom("GRT-USB-1", "AB1")}), 0);
  GRTUSB_EEP_Data d{};
  std::snprintf(d.module_type, sizeof d.module_type, "%s", "GRT-USB-2");
  std::memcpy(d.serial_no, "AB345678901234567890", 16);  // 16 bytes, no NUL
  std::snprintf(d.date, sizeof d.date, "%s", "03.04.2025");
  Bus().ClearLog();
  EXPECT_EQ(GRTUSB_write_eeprom_data(0, static_cast<uint16_t>(qv_eeprom_access_code() + 1), &d),
            -13);
  EXPECT_TRUE(Bus().Log().empty()) << "no bus traffic";
  ASSERT_EQ(GRTUSB_write_eeprom_data(0, static_cast<uint16_t>(qv_eeprom_access_code()), &d), 0);
  // The caller's record is changed too: the sixteenth byte gives way to the terminating NUL,
  // leaving 15 characters. The module record has room for only 11.
  EXPECT_STREQ(d.serial_no, "AB3456789012345");
  EXPECT_STREQ(grtusb_mod[0].serial_no, "AB345678901");
  const Bytes e = Slaves()->Eeprom();
  uint8_t sum = 0;
  for (int i = 0; i < 49; ++i) sum = static_cast<uint8_t>(sum + e[i]);
  EXPECT_EQ(sum, 0x55);
  GRTUSB_EEP_Data back{};
  EXPECT_EQ(GRTUSB_get_eeprom_data(0, &back), 0);
  EXPECT_STREQ(back.module_type, "GRT-USB-2");
  EXPECT_STREQ(back.date, "03.04.2025");
  EXPECT_EQ(GRTUSB_get_eeprom_data(0, nullptr), 0);
  EXPECT_EQ(GRTUSB_get_eeprom_data(1, &back), -8);

  // A short read-back: the bus stops answering.
  fake().SetCallFault("G1", "FT_GetQueueStatus", {FT_IO_ERROR, -1, false});
  // Dropping the valid mark forces a new read from the module. With the cached copy still valid
  // the call would not reach the bus, and the fault would go unnoticed.
  rfzeep_valid[0] = 0;
  EXPECT_EQ(GRTUSB_get_eeprom_data(0, &back), -10);
  fake().ClearCallFaults("G1");
}

TEST_F(GrtUsb, Limits) {
  ASSERT_EQ(Bring({Eeprom("GRT-USB-1", "AB1", true, {90, 80, 70, 60})}, "C2U_GAIN_HV = 75\n"), 0);
  int16_t v = 0;
  Bus().ClearLog();
  EXPECT_EQ(GRTUSB_get_gain_HV_limit(0, 1, &v), 0);
  EXPECT_EQ(v, 80);
  EXPECT_TRUE(Bus().Log().empty()) << "a valid block is cached";
  EXPECT_EQ(GRTUSB_set_gain_HV_limit(0, 1, &v), 0);
  EXPECT_TRUE(Bus().Log().empty()) << "the same value writes nothing";

  // Lowering below the gain: the record at once, the DAC only with outputs on.
  v = 50;
  // The gain of 75 no longer fits and is lowered to 50 in the record. The limits start at byte 100
  // of the EEPROM, so that of connector 2 is byte 101.
  EXPECT_EQ(GRTUSB_set_gain_HV_limit(0, 1, &v), 0);
  EXPECT_EQ(v, 50);
  EXPECT_FLOAT_EQ(grtusb[0].C2U_GAIN_HV, 50.0f);
  EXPECT_EQ(Slaves()->DacOutput(5), 0);
  EXPECT_EQ(Slaves()->Eeprom()[101], 50);
  ASSERT_EQ(GRTUSB_enable_outputs(0, 1, 1), 0);
  EXPECT_EQ(Slaves()->DacOutput(5), 2048);
  // 37.8 is below the new limit of 45, yet setting a limit leaves a whole number in the record,
  // 37. The DAC follows because the output is on: 0.37 * 4095 = 1515.15, hence 1515.
  ASSERT_EQ(GRTUSB_set_parameter(0, 11, 1, 37.8f), 0);
  v = 45;
  EXPECT_EQ(GRTUSB_set_gain_HV_limit(0, 1, &v), 0);
  EXPECT_FLOAT_EQ(grtusb[0].C2U_GAIN_HV, 37.0f);
  EXPECT_EQ(Slaves()->DacOutput(5), 1515);
  v = 300;
  Bus().ClearLog();
  EXPECT_EQ(GRTUSB_set_gain_HV_limit(0, 1, &v), -15);
  EXPECT_TRUE(Bus().Log().empty());
  EXPECT_EQ(GRTUSB_get_gain_HV_limit(0, 4, &v), -15);
  EXPECT_EQ(GRTUSB_get_gain_HV_limit(0, 0, nullptr), -15);
}

TEST_F(GrtUsb, BadLimitBlockFallsBackTo100) {
  Bytes e = Eeprom("GRT-USB-1", "AB1", true, {10, 20, 30, 40});
  // The limits add up to 100, or 0x64, so the right check byte is 0xF1. Flipping its lowest bit
  // makes the block fail, and the driver uses 100 for connector 3 instead of 30 without reporting
  // an error.
  e[104] ^= 1;
  ASSERT_EQ(Bring({e}), 0);
  int16_t v = 0;
  EXPECT_EQ(GRTUSB_get_gain_HV_limit(0, 2, &v), 0);
  EXPECT_EQ(v, 100);
  EXPECT_EQ(grt_err, 0);
}

TEST_F(GrtUsb, SimulatedTexts) {
  // A sync-delay unit connected in slot 0 is not touched by simulated modules.
  Describe(
      json::array({{{"serial", "S1"}, {"description", "UM232H Q&V1"}, {"model", "sync_delay"}}}));
  ASSERT_EQ(QVUSB_find_devices(1), 1);
  ASSERT_EQ(QVUSB_connect_device(0), 0);
  GRTUSB_force_mode(200, 2, 1);
  ASSERT_EQ(GRTUSB_init(nullptr), 0);
  GRTUSB_EEP_Data d{};
  EXPECT_EQ(GRTUSB_get_eeprom_data(1, &d), 0);
  // The simulated texts follow from the module number counted from 1, so index 1 gives a type
  // ending in 2 and serial 000002, of which the module record keeps the last four digits.
  EXPECT_STREQ(d.module_type, "GRT-USB-2");
  EXPECT_STREQ(d.serial_no, "000002");
  EXPECT_STREQ(d.date, "08.05.2019");
  EXPECT_STREQ(grtusb_mod[1].serial_no, "0002");
  int16_t v = 0;
  EXPECT_EQ(GRTUSB_get_gain_HV_limit(1, 3, &v), 0);
  EXPECT_EQ(v, 100);
  // The GRTUSBstd functions work on the same driver state: they report the mode set above, and
  // their second close finds the driver already closed.
  EXPECT_EQ(GRTUSBstd_get_mode(), 200);
  EXPECT_EQ(GRTUSB_reconnect(1), 0);
  EXPECT_EQ(GRTUSBstd_close(), 2);
  EXPECT_EQ(GRTUSBstd_close(), 1);
  EXPECT_EQ(int{usb_dev[0].opened}, 1);
  EXPECT_TRUE(DeviceOpened(0));
}

}  // namespace
}  // namespace qv
