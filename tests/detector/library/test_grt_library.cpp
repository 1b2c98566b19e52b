// libgrt.so as other programs use it: loaded with dlopen, its exported
// names, simulation, the PCI cards on the fake bus and the USB modules on
// fake FTDI devices, load and unload with the modules' outputs and in-use
// marks, a load that fails.
//
// The library keeps its own copies of the kit and FTDI layers, so what it did
// to the hardware is read back from the fakes' state files, as another
// process would see it.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "grt.h"
#include "platform/ftdi/ftdi_fixture.h"
#include "platform/kit/kit_backend.h"
#include "support/shared_library.h"
#include "support/test_env.h"
#include "tests/fakes/fake_bus_fixture.h"
#include "tests/fakes/grt_card.h"

namespace {

using nlohmann::json;

// Names without their prefix. Each one stands for two exports, GRT_ and GRTstd_, so a new library
// function has to be added here and to the twin test.
const char* const kGrtNames[] = {
    "clear_overload",     "close",
    "enable_outputs",     "get_curr_lmt_state",
    "get_eeprom_data",    "get_error_string",
    "get_gain_HV_limit",  "get_init_status",
    "get_mode",           "get_module_info",
    "get_overload_state", "get_parameter",
    "get_parameters",     "init",
    "set_gain_HV_limit",  "set_mode",
    "set_parameter",      "set_parameters",
    "test_if_active",     "write_eeprom_data",
};
// The same for GRTUSB_ and GRTUSBstd_. The USB family has reconnect in place of get_error_string,
// so both lists have 20 names.
const char* const kUsbNames[] = {
    "clear_overload",
    "close",
    "enable_outputs",
    "get_curr_lmt_state",
    "get_eeprom_data",
    "get_gain_HV_limit",
    "get_init_status",
    "get_mode",
    "get_module_info",
    "get_overload_state",
    "get_parameter",
    "get_parameters",
    "init",
    "reconnect",
    "set_gain_HV_limit",
    "set_mode",
    "set_parameter",
    "set_parameters",
    "test_if_active",
    "write_eeprom_data",
};

std::string LibPath() { return std::string(QV_BINARY_DIR) + "/lib/libgrt.so"; }

using qv_test::DefinedDynamicSymbols;

// The count includes the descriptor that the directory iterator itself holds open. That is the
// same in each call, so compare two results and don't read one as an absolute number.
int OpenFds() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// The library's entries, looked up by name.
struct Lib : qv_test::LoadedLibrary {
  explicit Lib(const std::string& path = LibPath()) : LoadedLibrary(path) {}
// Each entry becomes a member template that looks the symbol up by name and calls it through the
// type declared in grt.h. The arguments are therefore converted as in a direct call, while this
// program needs no link to the library.
#define QV_GRT_ENTRY(name)                      \
  template <class... A>                         \
  auto name(A... a) {                           \
    return Get<decltype(&::name)>(#name)(a...); \
  }
  QV_GRT_ENTRY(GRT_init)
  QV_GRT_ENTRY(GRT_close)
  QV_GRT_ENTRY(GRT_get_mode)
  QV_GRT_ENTRY(GRT_set_mode)
  QV_GRT_ENTRY(GRT_test_if_active)
  QV_GRT_ENTRY(GRT_get_module_info)
  QV_GRT_ENTRY(GRT_get_error_string)
  QV_GRT_ENTRY(GRT_set_parameter)
  QV_GRT_ENTRY(GRT_get_parameter)
  QV_GRT_ENTRY(GRT_get_parameters)
  QV_GRT_ENTRY(GRT_enable_outputs)
  QV_GRT_ENTRY(GRT_get_overload_state)
  QV_GRT_ENTRY(GRT_get_gain_HV_limit)
  QV_GRT_ENTRY(GRTUSB_init)
  QV_GRT_ENTRY(GRTUSB_close)
  QV_GRT_ENTRY(GRTUSB_get_mode)
  QV_GRT_ENTRY(GRTUSB_test_if_active)
  QV_GRT_ENTRY(GRTUSB_get_module_info)
  QV_GRT_ENTRY(GRTUSB_set_parameter)
  QV_GRT_ENTRY(GRTUSB_get_parameter)
  QV_GRT_ENTRY(GRTUSB_enable_outputs)
#undef QV_GRT_ENTRY
};

// A second program on the same fakes: grt_lib_user running steps; its output
// and exit status.
std::string RunUser(const std::string& ini, const std::string& steps, int* status) {
  // The paths are quoted for the shell, but the steps are not, so "init close" arrives as two
  // arguments. Standard input is /dev/null, so a wait step would see the end of input and go on.
  const std::string cmd = std::string(QV_BINARY_DIR) + "/bin/grt_lib_user '" + LibPath() + "' '" +
                          ini + "' " + steps + " < /dev/null";
  std::string out;
  // If popen fails, the output is empty and *status is left alone; callers preset it to -1 so that
  // this shows as a failure.
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[256];
  while (std::fgets(buf, sizeof(buf), p)) out += buf;
  *status = pclose(p);
  return out;
}

// Serial numbers matter to the tests beyond identification: the library orders the cards by them,
// not by slot.
qv::fakes::GrtCardDesc Card(const std::string& name, uint32_t slot, uint32_t io,
                            const std::string& serial) {
  qv::fakes::GrtCardDesc d;
  d.name = name;
  d.slot = slot;
  d.io_base = io;
  d.serial = serial;
  return d;
}

// An I2C EEPROM of a USB module: data block (type, serial, date, checksum)
// and the limit block.
std::vector<uint8_t> UsbEeprom(const std::string& serial) {
  // Starts as an erased EEPROM, all 0xFF. Bytes 0 to 48 are then zeroed, which pads the three
  // 16-byte text fields and clears the place of their checksum.
  std::vector<uint8_t> e(512, 0xFF);
  std::fill(e.begin(), e.begin() + 49, 0);
  const std::string type = "GRT-USB-1", date = "01.02.2020";
  // Type, serial and date start at 0, 16 and 32. Nothing limits the lengths here, so a serial
  // longer than 16 characters would run into the date.
  std::copy(type.begin(), type.end(), e.begin());
  std::copy(serial.begin(), serial.end(), e.begin() + 16);
  std::copy(date.begin(), date.end(), e.begin() + 32);
  uint8_t sum = 0;
  for (int i = 0; i < 48; ++i) sum = static_cast<uint8_t>(sum + e[i]);
  // Chosen so that bytes 0 to 48 add up to 0x55 modulo 256.
  e[48] = static_cast<uint8_t>(0x55 - sum);
  sum = 0;
  // Writes the four limits of 100 and adds them up in one go. 400 modulo 256 is 0x90, so the
  // checksum is 0x55 - 0x90 = 0xC5 in 8 bits.
  for (int i = 0; i < 4; ++i) sum = static_cast<uint8_t>(sum + (e[100 + i] = 100));
  e[104] = static_cast<uint8_t>(0x55 - sum);
  return e;
}

json UsbModule(const std::string& serial) {
  return {{"serial", serial},
          {"description", "UM232H Q&V5"},
          {"model", "mpsse_i2c"},
          {"kind", 5},
          {"user_area", 32}};
}

// Owners of the fake FTDI devices as every process sees them.
std::vector<std::string> FtdiOwners(const std::string& description) {
  std::vector<std::string> owners;
  // The state lives in a file next to the description. A missing file gives an empty list, the
  // same answer as a file without owners.
  std::ifstream in(description + ".state");
  if (!in) return owners;
  // Parsing without exceptions: broken text gives a discarded value, which is not an object, so
  // the result is again an empty list.
  json j = json::parse(in, nullptr, false);
  if (j.is_object() && j.contains("owner") && j["owner"].is_object())
    for (const auto& [serial, pid] : j["owner"].items()) owners.push_back(serial);
  return owners;
}

// Gives each test its own directory for settings files and, on request, a fake bus. Tests load the
// library themselves, since the moment of loading is part of what they check.
class GrtLibrary : public ::testing::Test {
 protected:
  void TearDown() override {
    // The variable goes first, so that at no time does it name a bus that no longer exists; then
    // this process's own kit layer is set back to no backend.
    bus_env_.reset();
    bus_.reset();
    qv::kit::UseNoneBackend();
  }
  std::string Ini(const std::string& text, const std::string& name = "grt100.ini") {
    const std::string path = dir_ + "/" + name;
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // the path is handed to the library. A second call with the same name replaces the file.
    std::ofstream(path) << text;
    return path;
  }
  // A fake bus that this process and the library share.
  void StartBus(const std::vector<qv::fakes::GrtCardDesc>& cards) {
    // Call this before loading the library, which scans the bus during the load. The variable that
    // leads the library to the bus is set last, once the bus is known to be good.
    qv::fakes::RegisterGrtModels();
    json d;
    d["cards"] = json::array();
    for (const auto& c : cards) d["cards"].push_back(qv::fakes::GrtCardJson(c));
    bus_ = std::make_unique<qv::fakes::ScopedFakeBus>(d);
    // A failure here only leaves StartBus; the calling test goes on.
    ASSERT_TRUE(bus_->ok()) << bus_->error();
    bus_env_ =
        std::make_unique<qv_test::ScopedEnv>(qv::fakes::BusEnvironmentVariable(), bus_->path());
  }
  qv::fakes::GrtCard* Model(const std::string& name) { return qv::fakes::FindGrtCard(name); }
  void SetSerial(const std::string& card, const std::string& serial) {
    // The first 100 bytes stay 0xFF; the block with serial, date and limits fills the end of the
    // 128-byte image.
    std::vector<uint8_t> bytes(128, 0xFF);
    const std::vector<uint8_t> tail = qv::fakes::GrtEepromTail(serial, "01.02.2020", 100, 100);
    std::copy(tail.begin(), tail.end(), bytes.begin() + 100);
    std::vector<uint16_t> words(64);
    // The bridge EEPROM is addressed in 16-bit words, low byte first: bytes 100 and 101 make up
    // word 50.
    for (int w = 0; w < 64; w++)
      words[w] = static_cast<uint16_t>(bytes[2 * w] | (bytes[2 * w + 1] << 8));
    bus_->bridge(card)->SetEepromWords(words);
  }

  qv_test::TempDir tmp_{"qv-grtlib"};
  // Initialised from tmp_, so it has to stay declared after it.
  std::string dir_{tmp_.path()};
  // Members are destroyed in reverse order, so these three overrides are lifted only after
  // bus_env_ and bus_ have gone.
  qv_test::ScopedEnv no_bus_{"QV_FAKE_BUS", nullptr};
  qv_test::ScopedEnv no_vfio_{"QV_FAKE_VFIO", nullptr};
  qv_test::ScopedEnv no_ftdi_{"QV_FAKE_FTDI", nullptr};
  std::unique_ptr<qv::fakes::ScopedFakeBus> bus_;
  std::unique_ptr<qv_test::ScopedEnv> bus_env_;
};

// Module 1 turns on +5 V at connector 1 and the cooler at connector 3, module 2 +12 V and the
// digital output at connector 2. That gives each card outputs which must be seen going on and then
// off.
const char* kTwoCards =
    "GRT100\n[GRT_BASE]\nSIMULATION = 0\n"
    "[GRT_MODULE1]\nGRT_ACTIVE = 1\nC1_P5V = 1\nC3_COOLING = 1\nC3_COOLVOLT = 2\nC3_COOLCURR = 1\n"
    "[GRT_MODULE2]\nGRT_ACTIVE = 1\nC2_P12V = 1\nC2_DIGOUT = 165\n";

TEST(GrtLibraryExports, ExactlyTheDocumentedNames) {
  std::set<std::string> expect;
  for (const char* n : kGrtNames) {
    expect.insert(std::string("GRT_") + n);
    expect.insert(std::string("GRTstd_") + n);
  }
  for (const char* n : kUsbNames) {
    expect.insert(std::string("GRTUSB_") + n);
    expect.insert(std::string("GRTUSBstd_") + n);
  }
  // Two lists of 20 names with two prefixes each make 80; a name entered twice would make the set
  // smaller.
  ASSERT_EQ(expect.size(), 80u);
  // Compares whole sets, so an extra export fails the test just as a missing one does.
  EXPECT_EQ(DefinedDynamicSymbols(LibPath()), expect);

  void* h = dlopen(LibPath().c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(h, nullptr) << dlerror();
  // dlsym on a handle also searches the libraries it depends on, so these internal names must not
  // come in through a dependency either.
  for (const char* hidden :
       {"GRT_force_mode", "GRTUSB_force_mode", "GRT_set_register", "QVUSB_find_devices",
        "QVUSB_connect_device", "File_Exists", "GetInstallDir", "Test_If_Installed", "grt_cleanup"})
    EXPECT_EQ(dlsym(h, hidden), nullptr) << hidden;
  dlclose(h);
  for (const char* header : {"grt.h", "grt_types.h"})
    EXPECT_TRUE(std::filesystem::exists(std::string(QV_BINARY_DIR) + "/include/" + header))
        << header;
}

// Reads the library as plain bytes without loading it, so the tests can look for texts and symbol
// names that are not exported.
std::string LibBytes() {
  std::ifstream in(LibPath(), std::ios::binary);
  std::string bytes(std::filesystem::file_size(LibPath()), '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

TEST(GrtLibraryExports, TheBuildCarriesItsVersion) {
  // The version has to stand in the binary as one unbroken text, so that it can be found without
  // running any code.
  EXPECT_NE(LibBytes().find("libgrt.so detector-control driver library 2.5.0.0"),
            std::string::npos);
}

// The fake backends ship (QV_FAKE_FTDI selects them); the models of the
// units they serve come from the model module, not from the library.
TEST(GrtLibraryExports, CarriesNoDeviceModel) {
  // Class names show up in the binary in their mangled form, the length followed by the name:
  // MpsseModel has 10 letters, hence 10MpsseModel.
  const std::string bytes = LibBytes();
  // The classes as their symbols name them (length, then name).
  for (const char* model : {"10MpsseModel", "9GrtSlaves", "13ScriptedModel", "13SyncDelayUnit",
                            "12CommandBoard", "11ArduinoPeer"})
    EXPECT_EQ(bytes.find(model), std::string::npos) << model;
  // A name that must be present also proves that the byte search works; without it an unreadable
  // library would pass the checks above.
  EXPECT_NE(bytes.find("qv_fake_ftdi_register"), std::string::npos)
      << "the backend loads the models";
}

// Every twin gives its plain function's result, through the same calls.
TEST_F(GrtLibrary, TwinsForwardToThePlainFunctions) {
  // Both drivers run in simulation with only their first module active, so no hardware or fake is
  // needed and index 1 is an inactive module.
  const std::string ini =
      Ini("GRT100 GRTUSB\n[GRT_BASE]\nSIMULATION = 100\n[GRT_MODULE1]\nGRT_ACTIVE = 1\n"
          "[GRTUSB_BASE]\nSIMULATION_USB = 200\n[GRTUSB_MODULE1]\nGRTUSB_ACTIVE = 1\n");
  Lib lib;
  ASSERT_NE(lib.handle, nullptr) << dlerror();
  // One table through dlsym: the plain entry and its twin with the same
  // arguments give the same result (the twins return 32 bits).
  struct Pair {
    // The entry's address is passed in as void*; each closure knows the signature to cast it to,
    // so functions of different types fit in one table.
    std::string plain, twin;
    std::function<long(void*)> plain_call, twin_call;
  };
  // The closures below keep pointers to these variables, which therefore have to live until the
  // last pair has run. Plain function and twin share the same ones.
  int16_t flags[8] = {1, 0, 0, 0, 0, 0, 0, 0};
  int16_t usb_flags[4] = {1, 0, 0, 0};
  int16_t state = 0, value = 0;
  float f = 0;
  char text[64];
  _GRTModInfo info{};
  Grtdata data{};
  _GRT_EEP_Data eep{};
  GRTUSBModInfo uinfo{};
  GRTUSBdata udata{};
  GRTUSB_EEP_Data ueep{};
  std::vector<Pair> pairs;
  // plain_sig and twin_sig are null pointers passed only for their types. args is a function that
  // builds the argument tuple at the time of the call, and both results are widened to long so
  // that return types of different width can be compared.
  auto add = [&](const std::string& family, const std::string& name, auto plain_sig, auto twin_sig,
                 auto args) {
    using P = decltype(plain_sig);
    using T = decltype(twin_sig);
    pairs.push_back({family + "_" + name, family + "std_" + name,
                     [=](void* s) { return long(std::apply(reinterpret_cast<P>(s), args())); },
                     [=](void* s) { return long(std::apply(reinterpret_cast<T>(s), args())); }});
  };
  auto none = [] { return std::tuple<>(); };
  const char* ini_c = ini.c_str();
  add("GRT", "init", decltype(&GRT_init){}, decltype(&GRTstd_init){},
      [=] { return std::tuple(ini_c); });
  add("GRT", "get_mode", decltype(&GRT_get_mode){}, decltype(&GRTstd_get_mode){}, none);
  // Mode 100 keeps the driver in simulation, and only the first of the eight flags is set, so the
  // same single module stays in use for the calls that follow.
  add("GRT", "set_mode", decltype(&GRT_set_mode){}, decltype(&GRTstd_set_mode){},
      [&] { return std::tuple(int16_t(100), int16_t(0), static_cast<const int16_t*>(flags)); });
  // An active module, an inactive one and a number out of range, so the twins are compared on
  // refusals as well as on success.
  for (int16_t m : {int16_t(0), int16_t(1), int16_t(9)}) {
    add("GRT", "test_if_active", decltype(&GRT_test_if_active){},
        decltype(&GRTstd_test_if_active){}, [=] { return std::tuple(m); });
    add("GRT", "get_init_status", decltype(&GRT_get_init_status){},
        decltype(&GRTstd_get_init_status){}, [=, &state] { return std::tuple(m, &state); });
    add("GRT", "get_module_info", decltype(&GRT_get_module_info){},
        decltype(&GRTstd_get_module_info){}, [=, &info] { return std::tuple(m, &info); });
    add("GRT", "get_parameters", decltype(&GRT_get_parameters){},
        decltype(&GRTstd_get_parameters){}, [=, &data] { return std::tuple(m, &data); });
    add("GRT", "set_parameters", decltype(&GRT_set_parameters){},
        decltype(&GRTstd_set_parameters){},
        [=, &data] { return std::tuple(m, int16_t(1), static_cast<const Grtdata*>(&data)); });
    // Sets 30 before the matching get_parameter below; pairs run in the order they are added.
    add("GRT", "set_parameter", decltype(&GRT_set_parameter){}, decltype(&GRTstd_set_parameter){},
        [=] { return std::tuple(m, int16_t(GRT_ID_C1_GAIN_HV), int16_t(1), 30.0f); });
    add("GRT", "get_parameter", decltype(&GRT_get_parameter){}, decltype(&GRTstd_get_parameter){},
        [=, &f] { return std::tuple(m, int16_t(GRT_ID_C1_GAIN_HV), &f); });
    add("GRT", "enable_outputs", decltype(&GRT_enable_outputs){},
        decltype(&GRTstd_enable_outputs){}, [=] { return std::tuple(m, int16_t(1)); });
    add("GRT", "clear_overload", decltype(&GRT_clear_overload){},
        decltype(&GRTstd_clear_overload){}, [=] { return std::tuple(m); });
    add("GRT", "get_overload_state", decltype(&GRT_get_overload_state){},
        decltype(&GRTstd_get_overload_state){}, [=, &state] { return std::tuple(m, &state); });
    add("GRT", "get_curr_lmt_state", decltype(&GRT_get_curr_lmt_state){},
        decltype(&GRTstd_get_curr_lmt_state){}, [=, &state] { return std::tuple(m, &state); });
    add("GRT", "get_eeprom_data", decltype(&GRT_get_eeprom_data){},
        decltype(&GRTstd_get_eeprom_data){}, [=, &eep] { return std::tuple(m, &eep); });
    // Uses the same eep structure that get_eeprom_data was given just before.
    add("GRT", "write_eeprom_data", decltype(&GRT_write_eeprom_data){},
        decltype(&GRTstd_write_eeprom_data){},
        [=, &eep] { return std::tuple(m, uint16_t(1), &eep); });
    add("GRT", "get_gain_HV_limit", decltype(&GRT_get_gain_HV_limit){},
        decltype(&GRTstd_get_gain_HV_limit){},
        [=, &value] { return std::tuple(m, int16_t(0), &value); });
    add("GRT", "set_gain_HV_limit", decltype(&GRT_set_gain_HV_limit){},
        decltype(&GRTstd_set_gain_HV_limit){},
        [=, &value] { return std::tuple(m, int16_t(7), &value); });
  }
  for (int16_t code : {int16_t(0), int16_t(-6), int16_t(-24), int16_t(-99)})
    add("GRT", "get_error_string", decltype(&GRT_get_error_string){},
        decltype(&GRTstd_get_error_string){},
        [=, &text] { return std::tuple(code, static_cast<char*>(text), int16_t(sizeof text)); });

  add("GRTUSB", "init", decltype(&GRTUSB_init){}, decltype(&GRTUSBstd_init){},
      [=] { return std::tuple(ini_c); });
  add("GRTUSB", "get_mode", decltype(&GRTUSB_get_mode){}, decltype(&GRTUSBstd_get_mode){}, none);
  // The USB driver has its own simulation mode, 200, and no force argument. Again only the first
  // module is marked as in use.
  add("GRTUSB", "set_mode", decltype(&GRTUSB_set_mode){}, decltype(&GRTUSBstd_set_mode){},
      [&] { return std::tuple(int16_t(200), static_cast<const int16_t*>(usb_flags)); });
  // The third number lies past the four flags given to set_mode.
  for (int16_t m : {int16_t(0), int16_t(1), int16_t(5)}) {
    add("GRTUSB", "test_if_active", decltype(&GRTUSB_test_if_active){},
        decltype(&GRTUSBstd_test_if_active){}, [=] { return std::tuple(m); });
    add("GRTUSB", "reconnect", decltype(&GRTUSB_reconnect){}, decltype(&GRTUSBstd_reconnect){},
        [=] { return std::tuple(m); });
    add("GRTUSB", "get_init_status", decltype(&GRTUSB_get_init_status){},
        decltype(&GRTUSBstd_get_init_status){}, [=, &state] { return std::tuple(m, &state); });
    add("GRTUSB", "get_module_info", decltype(&GRTUSB_get_module_info){},
        decltype(&GRTUSBstd_get_module_info){}, [=, &uinfo] { return std::tuple(m, &uinfo); });
    add("GRTUSB", "get_parameters", decltype(&GRTUSB_get_parameters){},
        decltype(&GRTUSBstd_get_parameters){}, [=, &udata] { return std::tuple(m, &udata); });
    add("GRTUSB", "set_parameters", decltype(&GRTUSB_set_parameters){},
        decltype(&GRTUSBstd_set_parameters){},
        [=, &udata] { return std::tuple(m, int16_t(1), static_cast<const GRTUSBdata*>(&udata)); });
    add("GRTUSB", "set_parameter", decltype(&GRTUSB_set_parameter){},
        decltype(&GRTUSBstd_set_parameter){},
        [=] { return std::tuple(m, int16_t(4), int16_t(1), 20.0f); });
    add("GRTUSB", "get_parameter", decltype(&GRTUSB_get_parameter){},
        decltype(&GRTUSBstd_get_parameter){}, [=, &f] { return std::tuple(m, int16_t(4), &f); });
    add("GRTUSB", "enable_outputs", decltype(&GRTUSB_enable_outputs){},
        decltype(&GRTUSBstd_enable_outputs){},
        [=] { return std::tuple(m, int16_t(-1), int16_t(1)); });
    add("GRTUSB", "clear_overload", decltype(&GRTUSB_clear_overload){},
        decltype(&GRTUSBstd_clear_overload){}, [=] { return std::tuple(m, int16_t(-1)); });
    add("GRTUSB", "get_overload_state", decltype(&GRTUSB_get_overload_state){},
        decltype(&GRTUSBstd_get_overload_state){}, [=, &state] { return std::tuple(m, &state); });
    add("GRTUSB", "get_curr_lmt_state", decltype(&GRTUSB_get_curr_lmt_state){},
        decltype(&GRTUSBstd_get_curr_lmt_state){}, [=, &state] { return std::tuple(m, &state); });
    add("GRTUSB", "get_eeprom_data", decltype(&GRTUSB_get_eeprom_data){},
        decltype(&GRTUSBstd_get_eeprom_data){}, [=, &ueep] { return std::tuple(m, &ueep); });
    add("GRTUSB", "write_eeprom_data", decltype(&GRTUSB_write_eeprom_data){},
        decltype(&GRTUSBstd_write_eeprom_data){},
        [=, &ueep] { return std::tuple(m, uint16_t(1), &ueep); });
    add("GRTUSB", "get_gain_HV_limit", decltype(&GRTUSB_get_gain_HV_limit){},
        decltype(&GRTUSBstd_get_gain_HV_limit){},
        [=, &value] { return std::tuple(m, int16_t(0), &value); });
    add("GRTUSB", "set_gain_HV_limit", decltype(&GRTUSB_set_gain_HV_limit){},
        decltype(&GRTUSBstd_set_gain_HV_limit){},
        [=, &value] { return std::tuple(m, int16_t(9), &value); });
  }
  // The two closes are added last, because the pairs before them need initialised drivers.
  add("GRTUSB", "close", decltype(&GRTUSB_close){}, decltype(&GRTUSBstd_close){}, none);
  add("GRT", "close", decltype(&GRT_close){}, decltype(&GRTstd_close){}, none);

  std::set<std::string> covered;
  // Runs the table in order. A missing symbol stops the test at once, as calling through a null
  // address would crash the program.
  for (const Pair& p : pairs) {
    SCOPED_TRACE(p.plain);
    void* plain = dlsym(lib.handle, p.plain.c_str());
    void* twin = dlsym(lib.handle, p.twin.c_str());
    ASSERT_NE(plain, nullptr);
    ASSERT_NE(twin, nullptr);
    // init and close change the state: each twin runs after its plain call
    // has been undone or repeated to the same state.
    const long a = p.plain_call(plain);
    const long b = p.twin_call(twin);
    // Close is the one case where the results differ: the plain call closes an initialised driver
    // and returns 2, and the twin then finds it closed and returns 1. This also shows that both
    // work on the same state.
    if (p.plain.find("close") != std::string::npos) {
      EXPECT_EQ(a, 2);
      EXPECT_EQ(b, 1);
    } else {
      EXPECT_EQ(a, b);
    }
    covered.insert(p.plain);
    covered.insert(p.twin);
  }
  // The same 80 names as the export test expects, so an entry left out of the table above is
  // noticed.
  EXPECT_EQ(covered.size(), 80u);
}

TEST_F(GrtLibrary, SimulationOfBothDrivers) {
  const std::string ini =
      Ini("GRT100 GRTUSB\n[GRT_BASE]\nSIMULATION = 100\n[GRT_MODULE1]\nGRT_ACTIVE = 1\n"
          "[GRT_MODULE2]\nGRT_ACTIVE = 1\n"
          "[GRTUSB_BASE]\nSIMULATION_USB = 200\n[GRTUSB_MODULE1]\nGRTUSB_ACTIVE = 1\n");
  Lib lib;
  ASSERT_NE(lib.handle, nullptr) << dlerror();
  // Close returns 1 when there is nothing to close and 2 when it has really closed the driver.
  EXPECT_EQ(lib.GRT_close(), 1);  // nothing initialised yet
  EXPECT_EQ(lib.GRTUSB_close(), 1);
  for (int round = 0; round < 2; round++) {  // init again after close
    SCOPED_TRACE(round);
    ASSERT_EQ(lib.GRT_init(ini.c_str()), 0);
    EXPECT_EQ(lib.GRT_get_mode(), 100);
    EXPECT_EQ(lib.GRT_test_if_active(0), 1);
    EXPECT_EQ(lib.GRT_test_if_active(1), 1);
    // Module 2 has no section in the settings, so it is inactive; that is a plain 0 and not an
    // error.
    EXPECT_EQ(lib.GRT_test_if_active(2), 0);
    ASSERT_EQ(lib.GRT_set_parameter(int16_t(1), int16_t(GRT_ID_C1_GAIN_HV), int16_t(1), 42.0f), 0);
    float v = 0;
    ASSERT_EQ(lib.GRT_get_parameter(int16_t(1), int16_t(GRT_ID_C1_GAIN_HV), &v), 0);
    EXPECT_FLOAT_EQ(v, 42.0f);
    // A valid module with an unknown parameter id, then a module number just past the last one:
    // each has its own error code.
    EXPECT_EQ(lib.GRT_set_parameter(int16_t(1), int16_t(99), int16_t(1), 1.0f), GRT_BAD_PAR_ID);
    EXPECT_EQ(lib.GRT_set_parameter(int16_t(8), int16_t(2), int16_t(1), 1.0f), GRT_MOD_NO);

    ASSERT_EQ(lib.GRTUSB_init(ini.c_str()), 0);
    EXPECT_EQ(lib.GRTUSB_get_mode(), 200);
    EXPECT_EQ(lib.GRTUSB_test_if_active(0), 1);
    // The USB driver is set while the PCI driver is still initialised, each with its own modules
    // and parameters.
    ASSERT_EQ(lib.GRTUSB_set_parameter(int16_t(0), int16_t(4), int16_t(1), 25.0f), 0);
    ASSERT_EQ(lib.GRTUSB_get_parameter(int16_t(0), int16_t(4), &v), 0);
    EXPECT_FLOAT_EQ(v, 25.0f);

    char text[64];
    EXPECT_EQ(lib.GRT_get_error_string(int16_t(-6), text, int16_t(sizeof text)), 0);
    EXPECT_STREQ(text, "Module number out of range");
    // Each driver is closed twice: the USB close must not close the PCI driver, whose first close
    // still returns 2.
    EXPECT_EQ(lib.GRTUSB_close(), 2);
    EXPECT_EQ(lib.GRTUSB_close(), 1);
    EXPECT_EQ(lib.GRT_close(), 2);
    EXPECT_EQ(lib.GRT_close(), 1);
    // After the close even the module marked active in the settings counts as inactive, until the
    // next init.
    EXPECT_EQ(lib.GRT_test_if_active(0), 0);
  }
}

// GRT_init works from the scan made at load: a card whose serial number
// changed after the load keeps its place; a new process scans afresh.
TEST_F(GrtLibrary, InitWorksFromTheLoadTimeScan) {
  StartBus({Card("c0", 4, 0xD000, "GR10001"), Card("c1", 5, 0xD100, "GR10002")});
  const std::string ini = Ini(kTwoCards);
  {
    Lib lib;
    ASSERT_NE(lib.handle, nullptr) << dlerror();
    EXPECT_EQ(lib.GRT_get_mode(), 0);  // loaded: reset and scan
    SetSerial("c1", "GR10000");        // would come first in a new scan
    // If init scanned again, c1 with GR10000 would sort before GR10001 and the two slot numbers
    // below would be swapped.
    ASSERT_EQ(lib.GRT_init(ini.c_str()), 0);
    _GRTModInfo a{}, b{};
    lib.GRT_get_module_info(int16_t(0), &a);
    lib.GRT_get_module_info(int16_t(1), &b);
    EXPECT_EQ(a.slot_number, 4);
    EXPECT_EQ(b.slot_number, 5);
    EXPECT_EQ(a.in_use, 1);
    // The models are read in this process while the library set the marks through its own copy of
    // the kit layer, so the fake's shared state is what carries them across.
    EXPECT_TRUE(Model("c0")->InUse());
    EXPECT_TRUE(Model("c1")->InUse());
  }
  int status = -1;
  // The library was unloaded at the end of the block, so the cards are free. The new process sorts
  // GR10000 in slot 5 before GR10001 in slot 4, hence "5 4".
  EXPECT_EQ(RunUser(ini, "init", &status), "init 0 slots 5 4\n");
  EXPECT_EQ(status, 0);
}

// Unloading without GRT_close switches everything off and frees the cards;
// another process then finds them free.
TEST_F(GrtLibrary, UnloadWithoutCloseReleasesTheCards) {
  StartBus({Card("c0", 4, 0xD000, "GR10001"), Card("c1", 5, 0xD100, "GR10002")});
  const std::string ini = Ini(kTwoCards);
  {
    Lib lib;
    ASSERT_EQ(lib.GRT_init(ini.c_str()), 0);
    // Module -1 means all active modules, 1 switches their outputs on.
    ASSERT_EQ(lib.GRT_enable_outputs(int16_t(-1), int16_t(1)), 0);
    // The outputs have to be seen on first, otherwise the "all off" check after the unload would
    // prove nothing.
    EXPECT_TRUE(Model("c0")->Supplies(1).p5);
    EXPECT_TRUE(Model("c0")->Cooler());
    EXPECT_TRUE(Model("c1")->Supplies(2).p12);
    EXPECT_EQ(Model("c1")->DigitalOutput(), 165);
    EXPECT_TRUE(Model("c0")->InUse());
    // Unloaded here, without GRT_close.
  }
  for (const char* c : {"c0", "c1"}) {
    // Read after the library has gone, so what is seen here is the state its unloading left behind
    // on the cards.
    EXPECT_TRUE(Model(c)->AllOff()) << c;
    EXPECT_FALSE(Model(c)->InUse()) << c;
  }
  int status = -1;
  // The program needs both cards to be free for the result 0. Here the serial numbers were not
  // changed, so the order is slot 4, then 5.
  EXPECT_EQ(RunUser(ini, "init", &status), "init 0 slots 4 5\n");
  EXPECT_EQ(status, 0);
  // That program too ended without closing: the cards are free again.
  EXPECT_FALSE(Model("c0")->InUse());
  EXPECT_FALSE(Model("c1")->InUse());
}

TEST_F(GrtLibrary, LoadUnloadCyclesLeaveNothingOpen) {
  StartBus({Card("c0", 4, 0xD000, "GR10001")});
  const std::string ini =
      Ini("GRT100\n[GRT_BASE]\nSIMULATION = 0\n[GRT_MODULE1]\nGRT_ACTIVE = 1\n");
  {
    Lib warm;  // what loads once per process (the card models) is loaded
    ASSERT_EQ(warm.GRT_init(ini.c_str()), 0);
  }
  // Taken after the first load, so that what stays open once per process is already counted and
  // only growth per cycle can make a difference.
  const int fds = OpenFds();
  for (int i = 0; i < 20; i++) {
    Lib lib;
    ASSERT_NE(lib.handle, nullptr);
    ASSERT_EQ(lib.GRT_init(ini.c_str()), 0) << i;
    // Odd rounds close explicitly and even rounds leave it to the unload, so both ways of ending
    // must give back what they opened.
    if (i % 2) {
      ASSERT_EQ(lib.GRT_close(), 2);
    }
  }
  // A leak of even one descriptor per cycle would show as a difference of 20.
  EXPECT_EQ(OpenFds(), fds);
  EXPECT_FALSE(Model("c0")->InUse());
  EXPECT_TRUE(Model("c0")->AllOff());
}

TEST_F(GrtLibrary, UsbModulesAreSwitchedOffAndClosedAtUnload) {
  // Created before the library is loaded and outside its block, so the fakes are still there to be
  // inspected after the unload.
  qv::ScopedFakeFtdi ftdi(json{{"devices", json::array({UsbModule("G1"), UsbModule("G2")})}});
  // The module's serial number comes from its I2C EEPROM, not from the FTDI chip: the device G1 is
  // reported as AB1.
  ftdi.fake().Slaves("G1")->SetEeprom(UsbEeprom("AB1"));
  ftdi.fake().Slaves("G2")->SetEeprom(UsbEeprom("AB2"));
  const std::string ini =
      Ini("GRTUSB\n[GRTUSB_BASE]\nSIMULATION_USB = 0\n"
          "[GRTUSB_MODULE1]\nGRTUSB_ACTIVE = 1\nC1U_P5V = 1\nC2U_COOLING = 1\nC2U_COOLVOLT = 2\n"
          "C2U_COOLCURR = 1\n[GRTUSB_MODULE2]\nGRTUSB_ACTIVE = 1\nC3U_P12V = 1\n");
  {
    Lib lib;
    ASSERT_NE(lib.handle, nullptr) << dlerror();
    ASSERT_EQ(lib.GRTUSB_init(ini.c_str()), 0);
    // A second init takes the same modules (the layer's tables are reset
    // only at the first search after the load).
    ASSERT_EQ(lib.GRTUSB_init(ini.c_str()), 0);
    GRTUSBModInfo a{}, b{};
    lib.GRTUSB_get_module_info(int16_t(0), &a);
    lib.GRTUSB_get_module_info(int16_t(1), &b);
    EXPECT_STREQ(a.serial_no, "AB1");
    EXPECT_STREQ(b.serial_no, "AB2");
    EXPECT_EQ(a.in_use, 1);
    // The two -1 select all modules and all connectors.
    ASSERT_EQ(lib.GRTUSB_enable_outputs(int16_t(-1), int16_t(-1), int16_t(1)), 0);
    // Port 0 switches are on when their bit is low, so 0xFFFF means everything off and any other
    // value means that a supply is on.
    EXPECT_NE(ftdi.fake().Slaves("G1")->Latch(0), 0xFFFF) << "supplies on";
    // Port 2 works the other way round: the cooler bits are high when on, and off is zero.
    EXPECT_NE(ftdi.fake().Slaves("G1")->Latch(2) & 0x000F, 0) << "cooler on";
    EXPECT_NE(ftdi.fake().Slaves("G2")->Latch(0), 0xFFFF);
    // Both devices must be owned while the library is loaded; this makes the empty list after the
    // unload meaningful.
    EXPECT_EQ(FtdiOwners(ftdi.path()).size(), 2u);
    // Unloaded here, without GRTUSB_close.
  }
  for (const char* s : {"G1", "G2"}) {
    EXPECT_EQ(ftdi.fake().Slaves(s)->Latch(0), 0xFFFF) << s << ": every switch off";
    EXPECT_EQ(ftdi.fake().Slaves(s)->Latch(2), 0x0000) << s << ": cooler and output off";
  }
  EXPECT_TRUE(FtdiOwners(ftdi.path()).empty()) << "devices closed";
  int status = -1;
  // Another process can open both modules and read their serial numbers, which needs the first
  // owner to have let go of them.
  EXPECT_EQ(RunUser(ini, "usb", &status), "usb 0 serials AB1 AB2\n");
  EXPECT_EQ(status, 0);
  // The second program ends without a close step as well, and its exit must free the devices too.
  EXPECT_TRUE(FtdiOwners(ftdi.path()).empty());
}

// A load step that fails leaves a library that answers every entry with
// GRT_NOT_INIT and still gives error texts.
TEST_F(GrtLibrary, AFailedLoadAnswersNotInitialised) {
  qv::fakes::GrtCardDesc bad = Card("c0", 4, 0xD000, "GR10001");
  // Makes reading the card's bridge registers throw, which hits the scan that the library makes
  // while it is being loaded.
  bad.options = {{"bridge_read_throws", true}};
  StartBus({bad});
  const std::string ini =
      Ini("GRT100 GRTUSB\n[GRT_BASE]\nSIMULATION = 100\n[GRT_MODULE1]\nGRT_ACTIVE = 1\n"
          "[GRTUSB_BASE]\nSIMULATION_USB = 200\n[GRTUSB_MODULE1]\nGRTUSB_ACTIVE = 1\n");
  {
    Lib lib;
    // The failure must not escape from the load itself: dlopen still succeeds and the error is
    // reported by the entries.
    ASSERT_NE(lib.handle, nullptr) << dlerror();
    // The settings ask for simulation, which needs no card, and init is refused all the same: the
    // failed load decides, not the settings.
    EXPECT_EQ(lib.GRT_init(ini.c_str()), GRT_NOT_INIT);
    EXPECT_EQ(lib.GRT_get_mode(), GRT_NOT_INIT);
    EXPECT_EQ(lib.GRT_close(), GRT_NOT_INIT);
    EXPECT_EQ(lib.GRT_test_if_active(int16_t(0)), GRT_NOT_INIT);
    // The fault was on the PCI side, but the USB entries are blocked as well.
    EXPECT_EQ(lib.GRTUSB_init(ini.c_str()), GRT_NOT_INIT);
    EXPECT_EQ(lib.GRTUSB_get_mode(), GRT_NOT_INIT);
    // The twin is fetched directly, because the Lib wrapper has members only for plain entries.
    auto twin = lib.Get<decltype(&GRTstd_get_mode)>("GRTstd_get_mode");
    EXPECT_EQ(twin(), GRT_NOT_INIT);
    char text[128];
    EXPECT_EQ(lib.GRT_get_error_string(int16_t(GRT_NOT_INIT), text, int16_t(sizeof text)), 0);
    EXPECT_STREQ(text, "GRT is not yet initialized or unknown module type");
    EXPECT_EQ(lib.GRT_get_error_string(int16_t(GRT_WINDRV_ERR), text, int16_t(sizeof text)), 0);
    // The text for this code carries the message of the exception thrown during the load, which is
    // how a caller can learn the cause.
    EXPECT_STREQ(text, "WinDriver : fake card: bridge register read failed");
  }
  // The next load on a sound bus works.
  bus_env_.reset();
  // The old bus is removed first, because StartBus builds the new one before assigning it and the
  // two would otherwise exist side by side for a moment.
  bus_.reset();
  StartBus({Card("c0", 4, 0xD000, "GR10001")});
  // The copy with the failed load was unloaded at the end of the block, so this is a fresh load
  // with a scan of its own.
  Lib lib;
  EXPECT_EQ(lib.GRT_init(ini.c_str()), 0);
  EXPECT_EQ(lib.GRT_close(), 2);
}

}  // namespace
