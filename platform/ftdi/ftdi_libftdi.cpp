// The libftdi backend: real FTDI devices through libftdi1 and libusb.
#include <ftdi.h>
#include <libusb.h>

#include <algorithm>
#include <cstring>

#include "platform/ftdi/ftdi_backend.h"

namespace qv::ftdi {

// The two numberings differ, so a plain cast would be wrong: libftdi counts TYPE_AM as 0 and
// TYPE_BM as 1, while the list has them the other way round. Unlisted codes, including the -1 from
// ChipFromRelease, become FT_DEVICE_UNKNOWN.
DWORD ChipType(int chip) {
  switch (chip) {
    case TYPE_AM: return FT_DEVICE_AM;
    case TYPE_BM: return FT_DEVICE_BM;
    case TYPE_2232C: return FT_DEVICE_2232C;
    case TYPE_R: return FT_DEVICE_232R;
    case TYPE_2232H: return FT_DEVICE_2232H;
    case TYPE_4232H: return FT_DEVICE_4232H;
    case TYPE_232H: return FT_DEVICE_232H;
    case TYPE_230X: return FT_DEVICE_X_SERIES;
    default: return FT_DEVICE_UNKNOWN;
  }
}

// Orders by bus, then port by port from the root: path 1,2 comes before 1,10, and a hub at 1
// before a device at 1,4. Equal places compare false both ways, as the sort requires.
bool UsbPlaceBefore(const UsbPlace& a, const UsbPlace& b) {
  if (a.bus != b.bus) return a.bus < b.bus;
  return std::lexicographical_compare(a.ports.begin(), a.ports.end(), b.ports.begin(),
                                      b.ports.end());
}

namespace {

// The chip as libftdi tells it from the device release number.
int ChipFromRelease(uint16_t bcd, uint8_t serial_index) {
  // Must come before the plain 0x200 test: release 0x200 without a serial number string is a BM,
  // and with one it is an AM.
  if (bcd == 0x400 || (bcd == 0x200 && serial_index == 0)) return TYPE_BM;
  if (bcd == 0x200) return TYPE_AM;
  if (bcd == 0x500) return TYPE_2232C;
  if (bcd == 0x600) return TYPE_R;
  if (bcd == 0x700) return TYPE_2232H;
  if (bcd == 0x800) return TYPE_4232H;
  if (bcd == 0x900) return TYPE_232H;
  if (bcd == 0x1000) return TYPE_230X;
  return -1;
}

// Holds a libusb reference without a destructor to drop it, so a scan's result has to go through
// Release.
struct Found {
  libusb_device* dev;  // referenced
  DeviceEntry entry;
  UsbPlace place;
};

// Every FTDI device on the USB buses, in bus and port-path order.
std::vector<Found> Scan(ftdi_context* ctx) {
  std::vector<Found> out;
  ftdi_device_list* list = nullptr;
  // Vendor and product 0, 0 make libftdi look for its default FTDI ids. A failed search gives an
  // empty result, which callers cannot tell from no devices.
  if (ftdi_usb_find_all(ctx, &list, 0, 0) < 0) return out;
  for (ftdi_device_list* p = list; p; p = p->next) {
    Found f;
    // ftdi_list_free drops the list's own references, so this one keeps the device valid after the
    // scan.
    f.dev = libusb_ref_device(p->dev);
    libusb_device_descriptor desc{};
    libusb_get_device_descriptor(p->dev, &desc);
    // Vendor 0x0403 and product 0x6014 give 0x04036014.
    f.entry.id = static_cast<DWORD>(desc.idVendor) << 16 | desc.idProduct;
    f.entry.type = ChipType(ChipFromRelease(desc.bcdDevice, desc.iSerialNumber));
    f.place.bus = libusb_get_bus_number(p->dev);
    uint8_t ports[8];
    const int n = libusb_get_port_numbers(p->dev, ports, sizeof ports);
    // A result of zero or an error leaves the path empty, which sorts first on its bus.
    if (n > 0) f.place.ports.assign(ports, ports + n);
    // Bus 3 and last port 2 give 0x32. Only the last port goes in, while the sorting uses the
    // whole path.
    f.entry.loc_id = static_cast<DWORD>(f.place.bus) << 4 | (n > 0 ? ports[n - 1] : 0u);
    char descr[kFtDescriptionSize] = "", serial[kFtSerialSize] = "";
    // Fails for a device another program holds: it is listed as open elsewhere.
    if (ftdi_usb_get_strings(ctx, p->dev, nullptr, 0, descr, sizeof descr, serial,
                             sizeof serial) < 0)
      f.entry.flags |= FT_FLAGS_OPENED;
    f.entry.description = descr;
    f.entry.serial = serial;
    if (desc.bcdUSB >= 0x200) f.entry.flags |= FT_FLAGS_HISPEED;
    out.push_back(std::move(f));
  }
  ftdi_list_free(&list);
  // FT_Open counts positions in this order, so it must not depend on the order in which libusb
  // reports devices.
  std::stable_sort(out.begin(), out.end(),
                   [](const Found& a, const Found& b) { return UsbPlaceBefore(a.place, b.place); });
  return out;
}

// Call it once the devices are no longer needed from the scan; an opened device keeps its own
// libusb reference. Clearing the vector prevents a second unref.
void Release(std::vector<Found>& found) {
  for (Found& f : found) libusb_unref_device(f.dev);
  found.clear();
}

// libftdi reports failure as a negative number, and a byte count or zero is success. The
// particular error is not passed on.
FT_STATUS FromLibftdi(int rc) { return rc >= 0 ? FT_OK : FT_IO_ERROR; }

// Wraps a libftdi context whose USB device is already open, and owns that context from
// construction on. Once open_ turns false the handle layer stops forwarding calls, and only the
// destructor is left to run.
class LibftdiDevice final : public Device {
 public:
  LibftdiDevice(ftdi_context* ctx, DeviceEntry entry) : ctx_(ctx), entry_(std::move(entry)) {}
  ~LibftdiDevice() override {
    // Cycle has already closed the USB device when open_ is false; the context itself is freed in
    // either case.
    if (open_) ftdi_usb_close(ctx_);
    ftdi_free(ctx_);
  }
  bool Alive() override { return open_; }
  const DeviceEntry& Entry() override { return entry_; }

  // Takes up to 4096 bytes per call and appends them, so the order of arrival is kept and any rest
  // waits for the next call. No data is FT_OK with nothing added. The short USB time-out set in
  // Open keeps this from blocking.
  FT_STATUS Fill() override {
    uint8_t buf[4096];
    const int n = ftdi_read_data(ctx_, buf, sizeof buf);
    if (n < 0) {
      if (n == -666) open_ = false;  // the device is gone
      return FT_IO_ERROR;
    }
    Rx().insert(Rx().end(), buf, buf + n);
    return FT_OK;
  }
  FT_STATUS Send(const uint8_t* data, DWORD bytes, DWORD* written) override {
    const int n = ftdi_write_data(ctx_, data, static_cast<int>(bytes));
    if (n < 0) return FT_IO_ERROR;
    *written = static_cast<DWORD>(n);
    return FT_OK;
  }
  // Bytes received before the reset are dropped even when the reset itself fails.
  FT_STATUS Reset() override {
    Rx().clear();
    return FromLibftdi(ftdi_usb_reset(ctx_));
  }
  FT_STATUS PurgeDevice(DWORD mask) override {
    // Both flushes are tried. Or-ing the results keeps the sign bit, so one negative code is
    // enough to report a failure.
    int rc = 0;
    if (mask & FT_PURGE_RX) rc |= ftdi_tciflush(ctx_);
    if (mask & FT_PURGE_TX) rc |= ftdi_tcoflush(ctx_);
    return FromLibftdi(rc);
  }
  FT_STATUS SetUsbParameters(DWORD in, DWORD out) override {
    int rc = ftdi_read_data_set_chunksize(ctx_, in);
    // The write size is set only if the read size was accepted; if this second step fails, the new
    // read size stays in force.
    if (rc >= 0) rc = ftdi_write_data_set_chunksize(ctx_, out);
    return FromLibftdi(rc);
  }
  FT_STATUS SetChars(uint8_t ev, uint8_t ev_en, uint8_t err, uint8_t err_en) override {
    int rc = ftdi_set_event_char(ctx_, ev, ev_en);
    if (rc >= 0) rc = ftdi_set_error_char(ctx_, err, err_en);
    return FromLibftdi(rc);
  }
  FT_STATUS SetLatency(uint8_t ms) override { return FromLibftdi(ftdi_set_latency_timer(ctx_, ms)); }
  FT_STATUS SetBitMode(uint8_t mask, uint8_t mode) override {
    return FromLibftdi(ftdi_set_bitmode(ctx_, mask, mode));
  }
  FT_STATUS GetBitMode(uint8_t* pins) override { return FromLibftdi(ftdi_read_pins(ctx_, pins)); }
  FT_STATUS Cycle() override {
    // A USB reset makes the device enumerate again; this handle is done.
    const int rc = libusb_reset_device(ctx_->usb_dev);
    // Closing here and clearing open_ keeps the destructor from closing again and makes the handle
    // answer as dead.
    ftdi_usb_close(ctx_);
    open_ = false;
    // libusb returns LIBUSB_ERROR_NOT_FOUND when the device has to be enumerated again after the
    // reset, which is the wanted outcome here.
    return rc == 0 || rc == LIBUSB_ERROR_NOT_FOUND ? FT_OK : FT_IO_ERROR;
  }

  FT_STATUS EeRead(FtProgramData* data) override {
    // The image must be read into the context and decoded before the getters below have anything
    // to return.
    if (ftdi_read_eeprom(ctx_) < 0 || ftdi_eeprom_decode(ctx_, 0) < 0) return FT_EEPROM_READ_FAILED;
    char mnf[kFtManufacturerSize] = "", prod[kFtDescriptionSize] = "",
         serial[kFtProgramSerialSize] = "";
    if (ftdi_eeprom_get_strings(ctx_, mnf, sizeof mnf, prod, sizeof prod, serial, sizeof serial) <
        0)
      return FT_EEPROM_READ_FAILED;
    int v = 0;
    // A value that cannot be fetched leaves the caller's field as it was.
    if (ftdi_get_eeprom_value(ctx_, VENDOR_ID, &v) == 0) data->VendorId = static_cast<uint16_t>(v);
    if (ftdi_get_eeprom_value(ctx_, PRODUCT_ID, &v) == 0)
      data->ProductId = static_cast<uint16_t>(v);
    if (ftdi_get_eeprom_value(ctx_, MAX_POWER, &v) == 0) data->MaxPower = static_cast<uint16_t>(v);
    Copy(data->Manufacturer, kFtManufacturerSize, mnf);
    Copy(data->Description, kFtDescriptionSize, prod);
    Copy(data->SerialNumber, kFtProgramSerialSize, serial);
    // The manufacturer id is taken from the first two characters of the serial number: AB123456
    // gives AB. A shorter serial gives what it has.
    Copy(data->ManufacturerId, kFtManufacturerIdSize, std::string(serial).substr(0, 2).c_str());
    return FT_OK;
  }
  FT_STATUS EeProgram(const FtProgramData& data) override {
    // Keeps what the EEPROM holds and changes only the strings and ids.
    if (ftdi_read_eeprom(ctx_) < 0 || ftdi_eeprom_decode(ctx_, 0) < 0) return FT_EEPROM_READ_FAILED;
    if (ftdi_eeprom_set_strings(ctx_, data.Manufacturer, data.Description, data.SerialNumber) < 0)
      return FT_EEPROM_WRITE_FAILED;
    ftdi_set_eeprom_value(ctx_, VENDOR_ID, data.VendorId);
    ftdi_set_eeprom_value(ctx_, PRODUCT_ID, data.ProductId);
    // Build turns the changed fields into a new image in memory, and only then does
    // ftdi_write_eeprom touch the chip, so an earlier failure leaves the EEPROM unchanged.
    if (ftdi_eeprom_build(ctx_) < 0 || ftdi_write_eeprom(ctx_) < 0) return FT_EEPROM_WRITE_FAILED;
    return FT_OK;
  }
  // The user area: the free space that libftdi leaves after the strings,
  // up to the checksum word at the end of the image.
  FT_STATUS UaSize(DWORD* size) override {
    int free_bytes = 0, image = 0;
    if (!UserArea(&free_bytes, &image)) return FT_EEPROM_READ_FAILED;
    *size = static_cast<DWORD>(free_bytes);
    return FT_OK;
  }
  FT_STATUS UaRead(uint8_t* data, DWORD size, DWORD* read) override {
    int free_bytes = 0, image = 0;
    if (!UserArea(&free_bytes, &image)) return FT_EEPROM_READ_FAILED;
    std::vector<uint8_t> buf(static_cast<size_t>(image));
    if (ftdi_get_eeprom_buf(ctx_, buf.data(), image) < 0) return FT_EEPROM_READ_FAILED;
    const DWORD n = std::min<DWORD>(size, static_cast<DWORD>(free_bytes));
    // The area ends just before the two checksum bytes. With a 256-byte image and 100 bytes free
    // it starts at 256 - 2 - 100 = 154 and runs to 253.
    std::memcpy(data, buf.data() + (image - 2 - free_bytes), n);
    *read = n;
    return FT_OK;
  }
  FT_STATUS UaWrite(const uint8_t* data, DWORD size) override {
    int free_bytes = 0, image = 0;
    if (!UserArea(&free_bytes, &image)) return FT_EEPROM_READ_FAILED;
    // Refused as a whole instead of being cut. A smaller write leaves the rest of the area as it
    // is in the image.
    if (size > static_cast<DWORD>(free_bytes)) return FT_EEPROM_WRITE_FAILED;
    std::vector<uint8_t> buf(static_cast<size_t>(image));
    if (ftdi_get_eeprom_buf(ctx_, buf.data(), image) < 0) return FT_EEPROM_READ_FAILED;
    std::memcpy(buf.data() + (image - 2 - free_bytes), data, size);
    // The checksum word at the end covers the image.
    uint16_t sum = 0xAAAA;
    // Stops one word short, because the last word is the checksum: an image of 256 bytes sums
    // words 0 to 126, which are bytes 0 to 253.
    for (int i = 0; i < image / 2 - 1; ++i) {
      // Words are stored low byte first: bytes 0x03, 0x04 make 0x0403.
      const uint16_t w = static_cast<uint16_t>(buf[2 * i] | buf[2 * i + 1] << 8);
      // Xor, then rotate left by one bit; the cast drops the bit shifted out and the right shift
      // brings it back at the bottom. Starting from 0xAAAA, a zero word gives 0x5555.
      sum = static_cast<uint16_t>(((sum ^ w) << 1) | ((sum ^ w) >> 15));
    }
    buf[image - 2] = static_cast<uint8_t>(sum);
    buf[image - 1] = static_cast<uint8_t>(sum >> 8);
    // The edited image goes back into the context first, since ftdi_write_eeprom writes from
    // there.
    if (ftdi_set_eeprom_buf(ctx_, buf.data(), image) < 0 || ftdi_write_eeprom(ctx_) < 0)
      return FT_EEPROM_WRITE_FAILED;
    return FT_OK;
  }

  bool open_ = true;

 private:
  // Copies at most size - 1 characters and terminates them; a null destination means the caller
  // does not want that text.
  static void Copy(char* dst, size_t size, const char* src) {
    if (!dst) return;
    const size_t n = strnlen(src, size - 1);
    std::memcpy(dst, src, n);
    dst[n] = '\0';
  }
  // Reads the EEPROM afresh each time, which also loads the image that ftdi_get_eeprom_buf copies
  // afterwards.
  bool UserArea(int* free_bytes, int* image) {
    if (ftdi_read_eeprom(ctx_) < 0 || ftdi_eeprom_decode(ctx_, 0) < 0) return false;
    const int n = ftdi_eeprom_build(ctx_);  // the bytes left free by the layout
    int size = 0;
    // These limits keep the start offset, image - 2 - free, from going negative: for a 256-byte
    // image at most 254 bytes may be free, which gives offset 0.
    if (n < 0 || ftdi_get_eeprom_value(ctx_, CHIP_SIZE, &size) < 0 || size <= 2 || n > size - 2)
      return false;
    *free_bytes = n;
    *image = size;
    return true;
  }
  ftdi_context* ctx_;
  DeviceEntry entry_;
};

// Keeps no state between calls: List and Open each create a context and scan the buses anew, so a
// device plugged in later is found.
class LibftdiBackend final : public Backend {
 public:
  const char* Name() const override { return "libftdi"; }

  FT_STATUS List(std::vector<DeviceEntry>* devices) override {
    devices->clear();
    ftdi_context* ctx = ftdi_new();
    if (!ctx) return FT_OK;  // no USB: no devices
    std::vector<Found> found = Scan(ctx);
    // Entries are copied out because Release clears the scan's vector.
    for (const Found& f : found) devices->push_back(f.entry);
    Release(found);
    ftdi_free(ctx);
    return FT_OK;
  }

  FT_STATUS Open(const std::string& serial, std::unique_ptr<Device>* device) override {
    ftdi_context* ctx = ftdi_new();
    if (!ctx) return FT_DEVICE_NOT_FOUND;
    std::vector<Found> found = Scan(ctx);
    // If several devices share a serial number, the first in bus and port order is taken.
    auto it = std::find_if(found.begin(), found.end(),
                           [&](const Found& f) { return f.entry.serial == serial; });
    FT_STATUS st = FT_DEVICE_NOT_FOUND;
    if (it != found.end()) {
      // A device busy in another program cannot be claimed.
      st = ftdi_usb_open_dev(ctx, it->dev) < 0 ? FT_DEVICE_NOT_OPENED : FT_OK;
      if (st == FT_OK) {
        ctx->usb_read_timeout = 1;  // the layer's own loop waits
        *device = std::make_unique<LibftdiDevice>(ctx, it->entry);
        // The device now owns the context, so the cleanup below must not free it; on the other
        // paths ctx is still set and is freed there.
        ctx = nullptr;
      }
    }
    Release(found);
    if (ctx) ftdi_free(ctx);
    return st;
  }
};

}  // namespace

std::unique_ptr<Backend> MakeLibftdiBackend() { return std::make_unique<LibftdiBackend>(); }

}  // namespace qv::ftdi
