// The fake FTDI backend through the layer's operations: descriptions, the
// device list, open and close, plugging, port cycles, faults per call, time-outs
// on the fake clock, and what two processes share.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>

#include "platform/rt/rt_time.h"
#include "tests/platform/ftdi/ftdi_fixture.h"

namespace qv {
namespace {

using nlohmann::json;

json Dev(const std::string& serial, const std::string& descr, json extra = json::object()) {
  json d = {{"serial", serial}, {"description", descr}};
  d.update(extra);
  return d;
}

std::vector<std::string> ListedSerials() {
  DWORD n = 0;
  EXPECT_EQ(FT_CreateDeviceInfoList(&n), FT_OK);
  std::vector<FT_DEVICE_LIST_INFO_NODE> list(n + 1);
  DWORD m = n;
  EXPECT_EQ(FT_GetDeviceInfoList(list.data(), &m), FT_OK);
  std::vector<std::string> out;
  for (DWORD i = 0; i < m; ++i) out.push_back(list[i].SerialNumber);
  return out;
}

TEST(FakeFtdi, BrokenDescriptionGivesClearTextAndNoDevices) {
  fakes::RegisterAllUnitModels();
  struct Case {
    const char* text;
    const char* expect;
  } cases[] = {
      {"{ not json", "not valid JSON"},
      {R"({"devs": []})", "\"devices\" array"},
      {R"({"devices": [{"description": "x"}]})", "needs a \"serial\""},
      {R"({"devices": [{"serial": "0123456789ABCDEF"}]})", "1 to 15 characters"},
      {R"({"devices": [{"serial": "A"}, {"serial": "A"}]})", "two devices have the serial"},
      {R"({"devices": [{"serial": "A", "type": "FT9000"}]})", "\"type\" must be"},
      {R"({"devices": [{"serial": "A", "model": "toaster"}]})", "\"model\" must be"},
      {R"({"devices": [{"serial": "A", "user_area": 5000}]})", "\"user_area\""},
      {R"({"devices": [{"serial": "A", "model": "scripted", "script": [{"expect": "XYZ"}]}]})",
       "script step 0"},
      {R"({"devices": [{"serial": "A", "faults": {"Write": {"status": 4}}}]})", "bad fault"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    qv_test::TempDir dir;
    const std::string path = dir / "ftdi.json";
    std::ofstream(path) << c.text;
    qv_test::ScopedEnv env("QV_FAKE_FTDI", path);
    ftdi::SelectBackendFromEnvironment();
    EXPECT_STREQ(FtdiBackendName(), "fake");
    EXPECT_NE(std::string(FtdiBackendError()).find(c.expect), std::string::npos)
        << FtdiBackendError();
    DWORD n = 99;
    EXPECT_EQ(FT_CreateDeviceInfoList(&n), FT_OK);
    EXPECT_EQ(n, 0u);
  }
  ftdi::InstallBackend(ftdi::MakeFakeBackend("", nullptr));
}

TEST(FakeFtdi, ListOpenInformationAndClose) {
  ScopedFakeFtdi fake(
      json{{"devices",
            {Dev("SD01", "UM232H Q&V1"), Dev("AD01", "FT232R USB UART", {{"type", "232R"}}),
             Dev("BUSY", "UM232H Q&V5", {{"open_elsewhere", true}})}}});
  ASSERT_STREQ(FtdiBackendError(), "");
  DWORD n = 0;
  ASSERT_EQ(FT_CreateDeviceInfoList(&n), FT_OK);
  ASSERT_EQ(n, 3u);
  DWORD flags = 0, type = 0, id = 0, loc = 0;
  char serial[16], descr[64];
  FT_HANDLE h = nullptr;
  ASSERT_EQ(FT_GetDeviceInfoDetail(1, &flags, &type, &id, &loc, serial, descr, &h), FT_OK);
  EXPECT_EQ(type, static_cast<DWORD>(FT_DEVICE_232R));
  EXPECT_EQ(id, 0x04036001u);
  EXPECT_STREQ(serial, "AD01");
  EXPECT_STREQ(descr, "FT232R USB UART");
  EXPECT_EQ(flags & FT_FLAGS_OPENED, 0u);
  ASSERT_EQ(FT_GetDeviceInfoDetail(2, &flags, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
            FT_OK);
  EXPECT_EQ(flags & FT_FLAGS_OPENED, FT_FLAGS_OPENED);
  EXPECT_EQ(FT_GetDeviceInfoDetail(3, &flags, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
            FT_DEVICE_NOT_FOUND);

  // Open by position; a second open of the same device and a device busy elsewhere fail.
  ASSERT_EQ(FT_Open(0, &h), FT_OK);
  FT_HANDLE again = nullptr;
  EXPECT_EQ(FT_Open(0, &again), FT_DEVICE_NOT_OPENED);
  EXPECT_EQ(FT_Open(2, &again), FT_DEVICE_NOT_OPENED);
  EXPECT_EQ(FT_Open(3, &again), FT_DEVICE_NOT_FOUND);
  EXPECT_EQ(FT_GetDeviceInfo(h, &type, &id, serial, descr, nullptr), FT_OK);
  EXPECT_STREQ(serial, "SD01");
  EXPECT_STREQ(descr, "UM232H Q&V1");
  long port = 0;
  EXPECT_EQ(FT_GetComPortNumber(h, &port), FT_OK);
  EXPECT_EQ(port, -1);
  // The list shows this program's handle.
  FT_DEVICE_LIST_INFO_NODE nodes[3];
  DWORD m = 3;
  ASSERT_EQ(FT_GetDeviceInfoList(nodes, &m), FT_OK);
  EXPECT_EQ(nodes[0].ftHandle, h);
  EXPECT_EQ(nodes[1].ftHandle, nullptr);

  // Bit-bang lines follow the bytes written.
  EXPECT_EQ(FT_SetBitMode(h, 0xFF, FT_BITMODE_ASYNC_BITBANG), FT_OK);
  DWORD w = 0;
  const uint8_t b = 0x5A;
  EXPECT_EQ(FT_Write(h, &b, 1, &w), FT_OK);
  uint8_t pins = 0;
  EXPECT_EQ(FT_GetBitMode(h, &pins), FT_OK);
  EXPECT_EQ(pins, 0x5A);

  EXPECT_EQ(FT_Close(h), FT_OK);
  EXPECT_EQ(FT_Close(h), FT_INVALID_HANDLE);
  EXPECT_EQ(FT_Write(h, &b, 1, &w), FT_INVALID_HANDLE);
  EXPECT_EQ(FT_OpenBySerialNumber("SD01", &h), FT_OK);  // free again
  EXPECT_EQ(FT_OpenBySerialNumber("NONE", &again), FT_DEVICE_NOT_FOUND);
  FT_Close(h);
}

TEST(FakeFtdi, UnplugPlugAndReorderChangeTheList) {
  ScopedFakeFtdi fake(
      json{{"devices", {Dev("A1", "UM232H"), Dev("B2", "UM232H"), Dev("C3", "UM232H")}}});
  EXPECT_EQ(ListedSerials(), (std::vector<std::string>{"A1", "B2", "C3"}));
  FT_HANDLE h = nullptr;
  ASSERT_EQ(FT_OpenBySerialNumber("B2", &h), FT_OK);
  ASSERT_TRUE(fake.fake().Unplug("B2"));
  EXPECT_EQ(ListedSerials(), (std::vector<std::string>{"A1", "C3"}));
  // The handle of a device that went away is dead; closing it still works.
  DWORD w = 0;
  const uint8_t b = 1;
  EXPECT_EQ(FT_Write(h, &b, 1, &w), FT_INVALID_HANDLE);
  EXPECT_EQ(FT_Close(h), FT_OK);
  EXPECT_EQ(FT_OpenBySerialNumber("B2", &h), FT_DEVICE_NOT_FOUND);
  ASSERT_TRUE(fake.fake().Plug("B2", 0));
  EXPECT_EQ(ListedSerials(), (std::vector<std::string>{"B2", "A1", "C3"}));
  ASSERT_TRUE(fake.fake().Reorder({"C3", "A1"}));
  EXPECT_EQ(ListedSerials(), (std::vector<std::string>{"C3", "A1"}));
  EXPECT_FALSE(fake.fake().Reorder({"C3", "XX"}));
}

TEST(FakeFtdi, CycledHandleIsDeadAndTheDeviceOpensAgainBySerial) {
  ScopedFakeFtdi fake(json{{"devices", {Dev("A1", "UM232H"), Dev("B2", "UM232H Q&V2")}}});
  fake.fake().SetCyclePosition("A1", 1);  // it comes back behind the other
  FT_HANDLE h = nullptr;
  ASSERT_EQ(FT_Open(0, &h), FT_OK);
  ASSERT_EQ(FT_CyclePort(h), FT_OK);
  DWORD q = 0;
  EXPECT_EQ(FT_GetQueueStatus(h, &q), FT_INVALID_HANDLE);
  EXPECT_EQ(FT_Close(h), FT_OK);
  EXPECT_EQ(ListedSerials(), (std::vector<std::string>{"B2", "A1"}));
  // By position the old place now holds the other device; by serial the same one.
  ASSERT_EQ(FT_OpenBySerialNumber("A1", &h), FT_OK);
  char serial[16];
  ASSERT_EQ(FT_GetDeviceInfo(h, nullptr, nullptr, serial, nullptr, nullptr), FT_OK);
  EXPECT_STREQ(serial, "A1");
  FT_Close(h);
}

TEST(FakeFtdi, FaultsPerCall) {
  ScopedFakeFtdi fake(
      json{{"devices",
            {Dev("A1", "UM232H",
                 {{"model", "scripted"},
                  {"script", {{{"expect", "01 02 03"}, {"answer", "AA BB CC"}}}}})}}});
  fake.fake().SetOpenFault("A1", FT_DEVICE_NOT_OPENED);
  FT_HANDLE h = nullptr;
  EXPECT_EQ(FT_OpenBySerialNumber("A1", &h), FT_DEVICE_NOT_OPENED);
  fake.fake().SetOpenFault("A1", FT_OK);
  ASSERT_EQ(FT_OpenBySerialNumber("A1", &h), FT_OK);

  for (const char* call : {"FT_ResetDevice", "FT_Purge", "FT_SetTimeouts", "FT_SetBitMode",
                           "FT_SetLatencyTimer", "FT_SetUSBParameters", "FT_EE_UASize"}) {
    SCOPED_TRACE(call);
    fake.fake().SetCallFault("A1", call, {FT_IO_ERROR, -1, false});
    DWORD size = 0;
    FT_STATUS st = FT_OK;
    const std::string c = call;
    if (c == "FT_ResetDevice") st = FT_ResetDevice(h);
    if (c == "FT_Purge") st = FT_Purge(h, FT_PURGE_RX | FT_PURGE_TX);
    if (c == "FT_SetTimeouts") st = FT_SetTimeouts(h, 100, 100);
    if (c == "FT_SetBitMode") st = FT_SetBitMode(h, 0, 2);
    if (c == "FT_SetLatencyTimer") st = FT_SetLatencyTimer(h, 16);
    if (c == "FT_SetUSBParameters") st = FT_SetUSBParameters(h, 65536, 65535);
    if (c == "FT_EE_UASize") st = FT_EE_UASize(h, &size);
    EXPECT_EQ(st, FT_IO_ERROR);
    fake.fake().ClearCallFaults("A1");
  }

  // A short write: the device sees only two bytes and waits for the third.
  fake.fake().SetCallFault("A1", "FT_Write", {FT_OK, 2, false});
  const uint8_t cmd[3] = {1, 2, 3};
  DWORD w = 0;
  EXPECT_EQ(FT_Write(h, cmd, 3, &w), FT_OK);
  EXPECT_EQ(w, 2u);
  fake.fake().ClearCallFaults("A1");
  EXPECT_EQ(FT_Write(h, cmd + 2, 1, &w), FT_OK);
  // A short read takes one byte of three; the rest stays queued.
  fake.fake().SetCallFault("A1", "FT_Read", {FT_OK, 1, false});
  uint8_t in[3] = {};
  DWORD r = 0;
  EXPECT_EQ(FT_Read(h, in, 3, &r), FT_OK);
  EXPECT_EQ(r, 1u);
  EXPECT_EQ(in[0], 0xAA);
  fake.fake().ClearCallFaults("A1");
  DWORD q = 0;
  EXPECT_EQ(FT_GetQueueStatus(h, &q), FT_OK);
  EXPECT_EQ(q, 2u);
  // Silence: the queue looks empty.
  fake.fake().SetCallFault("A1", "FT_GetQueueStatus", {FT_OK, -1, true});
  EXPECT_EQ(FT_GetQueueStatus(h, &q), FT_OK);
  EXPECT_EQ(q, 0u);
  FT_Close(h);
}

TEST(FakeFtdi, ReadTimesOutOnTheFakeClock) {
  ScopedFakeFtdi fake(json{{"devices", {Dev("A1", "UM232H")}}});
  InstallFakeClock();
  FT_HANDLE h = nullptr;
  ASSERT_EQ(FT_OpenBySerialNumber("A1", &h), FT_OK);
  ASSERT_EQ(FT_SetTimeouts(h, 5000, 5000), FT_OK);
  const double t0 = Timer();
  uint8_t buf[4];
  DWORD r = 9;
  EXPECT_EQ(FT_Read(h, buf, 4, &r), FT_OK);
  EXPECT_EQ(r, 0u);
  EXPECT_GE(Timer() - t0, 5.0);
  EXPECT_LT(Timer() - t0, 5.1);
  FT_Close(h);
  RemoveFakeClock();
}

// Runs the peer on the same description; its stdout, exit code in *rc.
std::string RunPeer(const std::string& path, const std::string& args, int* rc,
                    const std::string& env = "") {
  const std::string cmd = env + " QV_FAKE_FTDI='" + path + "' '" QV_FTDI_PEER "' " + args;
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[256];
  while (p && std::fgets(buf, sizeof buf, p)) out += buf;
  const int status = p ? ::pclose(p) : -1;
  *rc = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return out;
}

TEST(FakeFtdi, TwoProcessesShareEepromUserAreaAndOwnership) {
  ScopedFakeFtdi fake(json{{"devices", {Dev("G5", "UM232H Q&V5", {{"user_area", 64}})}}});
  int rc = -1;
  RunPeer(fake.path(), "ua-write G5 hello", &rc);
  EXPECT_EQ(rc, 0);
  RunPeer(fake.path(), "describe G5 'UM232H Q&V6'", &rc);
  EXPECT_EQ(rc, 0);

  FT_HANDLE h = nullptr;
  ASSERT_EQ(FT_OpenBySerialNumber("G5", &h), FT_OK);
  uint8_t ua[64];
  DWORD n = 0;
  ASSERT_EQ(FT_EE_UARead(h, ua, 64, &n), FT_OK);
  EXPECT_EQ(n, 64u);
  EXPECT_STREQ(reinterpret_cast<char*>(ua), "hello");
  char mnf[32], mid[16], descr[64], serial[48];
  FtProgramData d;
  d.Manufacturer = mnf;
  d.ManufacturerId = mid;
  d.Description = descr;
  d.SerialNumber = serial;
  ASSERT_EQ(FT_EE_Read(h, &d), FT_OK);
  EXPECT_STREQ(descr, "UM232H Q&V6");
  EXPECT_STREQ(serial, "G5");
  // Too much for the user area, a description past 63 characters, a bad record header.
  std::vector<uint8_t> big(65, 1);
  EXPECT_NE(FT_EE_UAWrite(h, big.data(), 65), FT_OK);
  std::string long_descr(64, 'x');
  d.Description = long_descr.data();
  EXPECT_EQ(FT_EE_Program(h, &d), FT_INVALID_PARAMETER);
  d.Signature2 = 0;
  EXPECT_EQ(FT_EE_Read(h, &d), FT_INVALID_PARAMETER);

  // While this process holds the device, the other cannot open it and the
  // list shows it open elsewhere to the other.
  RunPeer(fake.path(), "ua-read G5", &rc);
  EXPECT_EQ(rc, 3);
  FT_Close(h);
  EXPECT_EQ(RunPeer(fake.path(), "ua-read G5", &rc), "hello\n");
  EXPECT_EQ(rc, 0);
}

// A program that links no device model (the peer) gets the models of the
// FTDI devices and serial boards from the model module beside its
// libraries; without the module the description is refused, with the reason.
TEST(FakeFtdi, AProgramWithoutTheModelsLoadsThemFromTheModule) {
  const json description = {
      {"devices",
       {Dev("P1", "DLP-245SY Q&V2",
            {{"model", "scripted"}, {"script", {{{"expect", "01 02"}, {"answer", "55 AA"}}}}})}},
      {"arduino", {{{"com", 3}}}}};
  qv_test::TempDir dir;
  const std::string path = dir / "ftdi.json";
  std::ofstream(path) << description.dump(1);
  int rc = -1;
  EXPECT_EQ(RunPeer(path, "talk P1 0102", &rc), "55 AA\n");
  EXPECT_EQ(rc, 0);
  // The state query frame: the echo of each byte, then the six-byte state record.
  EXPECT_EQ(RunPeer(path, "board 3 5511EF", &rc), "55 11 EF 01 00 00 00 00 54\n");
  EXPECT_EQ(rc, 0);

  const std::string missing = "QV_FAKE_MODELS='" + std::string(dir / "none.so") + "'";
  const std::string error = RunPeer(path, "error", &rc, missing);
  EXPECT_NE(error.find("device \"P1\": \"model\" must be \"none\""), std::string::npos) << error;
  EXPECT_NE(error.find("cannot be loaded"), std::string::npos) << error;
  RunPeer(path, "talk P1 0102", &rc, missing);
  EXPECT_EQ(rc, 3);
  RunPeer(path, "board 3 5511EF", &rc, missing);
  EXPECT_EQ(rc, 3);
}

}  // namespace
}  // namespace qv
