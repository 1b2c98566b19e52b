// Second process of the fake FTDI tests: opens a device by serial number on
// the description in QV_FAKE_FTDI and
//   qv_ftdi_peer ua-write <serial> <text>     writes the text into the user area
//   qv_ftdi_peer ua-read <serial>             prints the user area up to its first 0
//   qv_ftdi_peer describe <serial> <text>     programs the EEPROM description
// Exit 0 on success, 2 on any failure (3: the open failed).
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/ftdi/ftdi.h"

int main(int argc, char** argv) {
  using namespace qv;
  if (argc < 3) return 2;
  const std::string cmd = argv[1];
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
  } else {
    rc = 2;
  }
  FT_Close(h);
  return rc;
}
