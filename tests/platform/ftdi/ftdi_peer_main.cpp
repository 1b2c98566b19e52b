// Second process of the fake FTDI tests: opens a device by serial number on
// the description in QV_FAKE_FTDI and
//   qv_ftdi_peer ua-write <serial> <text>     writes the text into the user area
//   qv_ftdi_peer ua-read <serial>             prints the user area up to its first 0
//   qv_ftdi_peer describe <serial> <text>     programs the EEPROM description
//   qv_ftdi_peer talk <serial> <hex>          writes the bytes, prints the answer in hex
//   qv_ftdi_peer board <com> <hex>            the same with the serial board on COM<com>
//   qv_ftdi_peer error                        prints why the description was refused
// Exit 0 on success, 2 on any failure (3: the open failed). It links no
// device model: the models come from the model module.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/ftdi/ftdi.h"
#include "platform/ftdi/ftdi_model.h"
#include "platform/serial/serial.h"

namespace {

void PrintHex(const std::vector<uint8_t>& bytes) {
  std::printf("%s\n", qv::ftdi::ToHex(bytes).c_str());
}

// The serial board on COM<com>: the bytes sent one at a time, what came back.
int Board(int com, const std::vector<uint8_t>& bytes) {
  using namespace qv;
  if (OpenComConfig(com, "", 9600, 0, 8, 1, 512, 512) < 0) return 3;
  SetComTime(com, 0.2);
  std::vector<uint8_t> answer;
  for (uint8_t b : bytes) ComWrtByte(com, b);
  for (int c; (c = ComRdByte(com)) >= 0;) answer.push_back(static_cast<uint8_t>(c));
  CloseCom(com);
  PrintHex(answer);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace qv;
  if (argc == 2 && std::strcmp(argv[1], "error") == 0) {
    DWORD n = 0;
    FT_CreateDeviceInfoList(&n);
    std::printf("%s\n", FtdiBackendError());
    return 0;
  }
  if (argc < 3) return 2;
  const std::string cmd = argv[1];
  std::vector<uint8_t> bytes;
  if ((cmd == "talk" || cmd == "board") && (argc < 4 || !ftdi::ParseHex(argv[3], &bytes))) return 2;
  if (cmd == "board") return Board(std::atoi(argv[2]), bytes);
  FT_HANDLE h = nullptr;
  if (FT_OpenBySerialNumber(argv[2], &h) != FT_OK) return 3;
  int rc = 0;
  if (cmd == "ua-write" && argc > 3) {
    rc = FT_EE_UAWrite(h, reinterpret_cast<const uint8_t*>(argv[3]),
                       static_cast<DWORD>(std::strlen(argv[3]) + 1)) == FT_OK
             ? 0
             : 2;
  } else if (cmd == "ua-read") {
    uint8_t buf[1025] = {};
    DWORD n = 0;
    rc = FT_EE_UARead(h, buf, 1024, &n) == FT_OK ? 0 : 2;
    std::printf("%s\n", reinterpret_cast<char*>(buf));
  } else if (cmd == "describe" && argc > 3) {
    char mnf[kFtManufacturerSize] = "", mid[kFtManufacturerIdSize] = "",
         descr[kFtDescriptionSize] = "", serial[kFtProgramSerialSize] = "";
    FtProgramData d;
    d.Manufacturer = mnf;
    d.ManufacturerId = mid;
    d.Description = descr;
    d.SerialNumber = serial;
    rc = FT_EE_Read(h, &d) == FT_OK ? 0 : 2;
    std::snprintf(descr, sizeof descr, "%s", argv[3]);
    if (rc == 0) rc = FT_EE_Program(h, &d) == FT_OK ? 0 : 2;
  } else if (cmd == "talk") {
    DWORD n = 0;
    uint8_t buf[256];
    rc = FT_SetTimeouts(h, 200, 200) == FT_OK &&
                 FT_Write(h, bytes.data(), static_cast<DWORD>(bytes.size()), &n) == FT_OK &&
                 FT_Read(h, buf, sizeof buf, &n) == FT_OK
             ? 0
             : 2;
    PrintHex(std::vector<uint8_t>(buf, buf + (rc == 0 ? n : 0)));
  } else {
    rc = 2;
  }
  FT_Close(h);
  return rc;
}
