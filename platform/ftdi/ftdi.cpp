/*
 * Implements the D2XX-style calls on top of the installed backend: the handle table, device list,
 * time-outs and read loop live here, while a ftdi::Device moves the bytes. Apart from FT_Close, a
 * call on a handle locks g_mutex, looks the handle up, lets an injected fault end it early and
 * then usually forwards to the device. Received bytes go from Device::Fill into the Rx queue,
 * where FT_Read takes them out. The backend is chosen on first use, and installing another one
 * empties the handle table and the list. Opening goes by serial number even when the caller gives
 * a list position.
 */
#include "platform/ftdi/ftdi.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "platform/ftdi/fake_ftdi.h"
#include "platform/ftdi/ftdi_backend.h"
#include "platform/rt/rt_time.h"

namespace qv {

namespace {

// Owns the device, so erasing the table entry destroys it. The time-outs belong to the handle and
// start at 0 on each open.
struct Open {
  std::unique_ptr<ftdi::Device> device;
  DWORD read_ms = 0;  // 0: the read waits for nothing more than what is there
  DWORD write_ms = 0;
};

// Guards the state below. It must be recursive: CurrentBackend can reach
// SelectBackendFromEnvironment and then InstallBackend on one thread, and each of them locks it
// again. FT_Read holds it through its whole wait.
std::recursive_mutex g_mutex;
std::unique_ptr<ftdi::Backend> g_backend;
std::string g_backend_error;
std::map<uintptr_t, Open> g_open;
// Starts above zero so that a handle is never a null pointer, and only counts up: the first open
// gets 0x1000, the next 0x1001. InstallBackend does not reset it, so an old handle cannot match a
// device of the new backend.
uintptr_t g_next_handle = 0x1000;
std::vector<ftdi::DeviceEntry> g_list;
// False until a list has been taken, and again after FT_CyclePort; the position-based calls then
// take a list themselves.
bool g_listed = false;

// Callers hold g_mutex. The selection always installs some backend, so the dereference is valid
// afterwards.
ftdi::Backend& Backend() {
  if (!g_backend) ftdi::SelectBackendFromEnvironment();
  return *g_backend;
}

// Cuts the text to fit and always terminates it: a 20-character serial in a 16-byte field keeps 15
// characters. A null destination is skipped, which makes the text outputs of the callers optional.
void CopyText(char* dst, size_t size, const std::string& src) {
  if (!dst || size == 0) return;
  const size_t n = std::min(size - 1, src.size());
  std::memcpy(dst, src.data(), n);
  dst[n] = '\0';
}

// The open device behind a handle; null when the handle is not open or the
// device has gone.
Open* Find(FT_HANDLE handle) {
  auto it = g_open.find(reinterpret_cast<uintptr_t>(handle));
  if (it == g_open.end() || !it->second.device->Alive()) return nullptr;
  return &it->second;
}

// Lists into a local vector first, so a failed listing leaves the previous list and g_listed as
// they were.
FT_STATUS TakeList() {
  std::vector<ftdi::DeviceEntry> list;
  FT_STATUS st = Backend().List(&list);
  if (st != FT_OK) return st;
  g_list = std::move(list);
  g_listed = true;
  return FT_OK;
}

// Skips devices that have gone, so a cycled device shows a null handle until it is opened again,
// even while its old handle is still unclosed.
FT_HANDLE HandleOf(const std::string& serial) {
  for (auto& [h, o] : g_open)
    if (o.device->Alive() && o.device->Entry().serial == serial) return reinterpret_cast<FT_HANDLE>(h);
  return nullptr;
}

// The table entry is made only after the backend has opened the device, so a failure uses up no
// handle and leaves *handle alone; the callers set it to null beforehand.
FT_STATUS OpenSerial(const std::string& serial, FT_HANDLE* handle) {
  std::unique_ptr<ftdi::Device> dev;
  FT_STATUS st = Backend().Open(serial, &dev);
  if (st != FT_OK) return st;
  const uintptr_t h = g_next_handle++;
  g_open[h].device = std::move(dev);
  *handle = reinterpret_cast<FT_HANDLE>(h);
  return FT_OK;
}

// Declares lock, o and dev in the calling function, so the lock lasts until that function returns.
// It comes first in each call, which means a bad handle is reported before a bad argument.
#define QV_FT_DEVICE(handle)                         \
  std::lock_guard<std::recursive_mutex> lock(g_mutex); \
  Open* o = Find(handle);                            \
  if (!o) return FT_INVALID_HANDLE;                  \
  ftdi::Device& dev = *o->device

// Needs dev from QV_FT_DEVICE. Only a fault status ends the call here; short_bytes and silence
// stay in the local fault for the transfer calls to apply.
#define QV_FT_FAULT(name)                                  \
  const ftdi::Device::Fault fault = dev.FaultFor(name);    \
  if (fault.status != FT_OK) return fault.status

}  // namespace

namespace ftdi {

Backend& CurrentBackend() {
  std::lock_guard<std::recursive_mutex> lock(g_mutex);
  return qv::Backend();
}

void InstallBackend(std::unique_ptr<ftdi::Backend> backend) {
  std::lock_guard<std::recursive_mutex> lock(g_mutex);
  // The open devices are destroyed while their own backend still exists; it is replaced last.
  g_open.clear();
  g_list.clear();
  g_listed = false;
  g_backend = std::move(backend);
}

void SelectBackendFromEnvironment() {
  std::lock_guard<std::recursive_mutex> lock(g_mutex);
  const char* path = std::getenv("QV_FAKE_FTDI");
  // Cleared first, so an error from an earlier selection does not outlive it.
  g_backend_error.clear();
  if (path && *path) {
    std::string error;
    std::unique_ptr<ftdi::Backend> fake = MakeFakeBackend(path, &error);
    if (!fake) {
      // The message is stored before the second MakeFakeBackend call, which is handed the same
      // error string.
      g_backend_error = std::string("fake FTDI devices \"") + path + "\": " + error;
      fake = MakeFakeBackend("", &error);  // no devices
    }
    InstallBackend(std::move(fake));
    return;
  }
  InstallBackend(MakeLibftdiBackend());
}

}  // namespace ftdi

const char* FtdiBackendName() {
  std::lock_guard<std::recursive_mutex> lock(g_mutex);
  return Backend().Name();
}

const char* FtdiBackendError() { return g_backend_error.c_str(); }

FT_STATUS FT_CreateDeviceInfoList(DWORD* num_devs) {
  std::lock_guard<std::recursive_mutex> lock(g_mutex);
  FT_STATUS st = TakeList();
  // A failed listing reports 0 devices, although the previous list is kept internally.
  if (num_devs) *num_devs = st == FT_OK ? static_cast<DWORD>(g_list.size()) : 0;
  return st;
}

FT_STATUS FT_GetDeviceInfoList(FT_DEVICE_LIST_INFO_NODE* list, DWORD* num_devs) {
  std::lock_guard<std::recursive_mutex> lock(g_mutex);
  if (!list || !num_devs) return FT_INVALID_PARAMETER;
  // With three devices listed and room for two, two nodes are written and *num_devs comes back as
  // 2.
  const DWORD n = std::min<DWORD>(*num_devs, static_cast<DWORD>(g_list.size()));
  for (DWORD i = 0; i < n; ++i) {
    const ftdi::DeviceEntry& e = g_list[i];
    FT_DEVICE_LIST_INFO_NODE& node = list[i];
    node.Flags = e.flags;
    node.Type = e.type;
    node.ID = e.id;
    node.LocId = e.loc_id;
    CopyText(node.SerialNumber, sizeof node.SerialNumber, e.serial);
    CopyText(node.Description, sizeof node.Description, e.description);
    // Looked up at the time of the call, since handles open and close while the list stays the
    // same.
    node.ftHandle = HandleOf(e.serial);
  }
  *num_devs = n;
  return FT_OK;
}

FT_STATUS FT_GetDeviceInfoDetail(DWORD index, DWORD* flags, DWORD* type, DWORD* id, DWORD* loc_id,
                                 char* serial, char* description, FT_HANDLE* handle) {
  std::lock_guard<std::recursive_mutex> lock(g_mutex);
  if (!g_listed) TakeList();
  if (index >= g_list.size()) return FT_DEVICE_NOT_FOUND;
  const ftdi::DeviceEntry& e = g_list[index];
  if (flags) *flags = e.flags;
  if (type) *type = e.type;
  if (id) *id = e.id;
  if (loc_id) *loc_id = e.loc_id;
  // The text buffers carry no size argument, so the caller must supply at least kFtSerialSize and
  // kFtDescriptionSize bytes, or null.
  CopyText(serial, kFtSerialSize, e.serial);
  CopyText(description, kFtDescriptionSize, e.description);
  if (handle) *handle = HandleOf(e.serial);
  return FT_OK;
}

FT_STATUS FT_Open(int index, FT_HANDLE* handle) {
  std::lock_guard<std::recursive_mutex> lock(g_mutex);
  if (!handle) return FT_INVALID_PARAMETER;
  *handle = nullptr;
  if (!g_listed) {
    FT_STATUS st = TakeList();
    if (st != FT_OK) return st;
  }
  if (index < 0 || static_cast<size_t>(index) >= g_list.size()) return FT_DEVICE_NOT_FOUND;
  // The position only selects a serial number; the backend then finds the device by it, even if
  // positions have shifted since the list was taken.
  return OpenSerial(g_list[static_cast<size_t>(index)].serial, handle);
}

FT_STATUS FT_OpenBySerialNumber(const char* serial, FT_HANDLE* handle) {
  std::lock_guard<std::recursive_mutex> lock(g_mutex);
  if (!handle || !serial) return FT_INVALID_PARAMETER;
  *handle = nullptr;
  return OpenSerial(serial, handle);
}

FT_STATUS FT_Close(FT_HANDLE handle) {
  std::lock_guard<std::recursive_mutex> lock(g_mutex);
  // Searches the table directly because Find rejects a device that has gone, and such a handle
  // must still be closable.
  auto it = g_open.find(reinterpret_cast<uintptr_t>(handle));
  if (it == g_open.end()) return FT_INVALID_HANDLE;
  g_open.erase(it);  // also the handle of a device that went away
  return FT_OK;
}

FT_STATUS FT_CyclePort(FT_HANDLE handle) {
  QV_FT_DEVICE(handle);
  QV_FT_FAULT("FT_CyclePort");
  // The device enumerates anew, so the next FT_Open by position has to take a fresh list.
  g_listed = false;
  return dev.Cycle();
}

FT_STATUS FT_ResetDevice(FT_HANDLE handle) {
  QV_FT_DEVICE(handle);
  QV_FT_FAULT("FT_ResetDevice");
  return dev.Reset();
}

FT_STATUS FT_Purge(FT_HANDLE handle, DWORD mask) {
  QV_FT_DEVICE(handle);
  QV_FT_FAULT("FT_Purge");
  if (mask & FT_PURGE_RX) {
    // Pulls in what the device has already sent, so that those bytes are dropped too instead of
    // turning up in the next read.
    dev.Fill();
    dev.Rx().clear();
  }
  return dev.PurgeDevice(mask);
}

FT_STATUS FT_SetTimeouts(FT_HANDLE handle, DWORD read_ms, DWORD write_ms) {
  QV_FT_DEVICE(handle);
  QV_FT_FAULT("FT_SetTimeouts");
  o->read_ms = read_ms;
  o->write_ms = write_ms;
  return dev.SetReadTimeout(read_ms);
}

// Counts the queued bytes without consuming them, so a following FT_Read still gets them.
FT_STATUS FT_GetQueueStatus(FT_HANDLE handle, DWORD* rx_bytes) {
  QV_FT_DEVICE(handle);
  if (!rx_bytes) return FT_INVALID_PARAMETER;
  QV_FT_FAULT("FT_GetQueueStatus");
  if (!fault.silence) {
    FT_STATUS st = dev.Fill();
    if (st != FT_OK) return st;
  }
  *rx_bytes = fault.silence ? 0 : static_cast<DWORD>(dev.Rx().size());
  return FT_OK;
}

// Alternates between filling Rx and draining it until enough bytes have come or the deadline
// passes. With 64 bytes wanted, 10 received and a time-out of 100 ms, it returns FT_OK with 10
// after about 100 ms. Bytes beyond the request stay in Rx for the next read.
FT_STATUS FT_Read(FT_HANDLE handle, void* buffer, DWORD bytes, DWORD* bytes_read) {
  QV_FT_DEVICE(handle);
  if (!buffer || !bytes_read) return FT_INVALID_PARAMETER;
  *bytes_read = 0;
  QV_FT_FAULT("FT_Read");
  DWORD want = bytes;
  // A short-transfer fault lowers the target itself, so the read ends as soon as that many bytes
  // are there instead of waiting for the time-out.
  if (fault.short_bytes >= 0) want = std::min<DWORD>(want, static_cast<DWORD>(fault.short_bytes));
  auto* out = static_cast<uint8_t*>(buffer);
  // Timer counts in seconds, so 250 ms becomes 0.25. With a time-out of 0 the deadline is already
  // reached after one pass.
  const double deadline = Timer() + o->read_ms / 1000.0;
  for (;;) {
    if (!fault.silence) {
      FT_STATUS st = dev.Fill();
      if (st != FT_OK) return st;
    }
    while (*bytes_read < want && !dev.Rx().empty()) {
      out[(*bytes_read)++] = dev.Rx().front();
      dev.Rx().pop_front();
    }
    // Tested after the drain, so bytes that arrive in the last pass are still delivered.
    if (*bytes_read >= want || Timer() >= deadline) return FT_OK;
    if (!dev.Alive()) return FT_IO_ERROR;
    Delay(0.001);
  }
}

FT_STATUS FT_Write(FT_HANDLE handle, const void* buffer, DWORD bytes, DWORD* bytes_written) {
  QV_FT_DEVICE(handle);
  if (!buffer || !bytes_written) return FT_INVALID_PARAMETER;
  *bytes_written = 0;
  QV_FT_FAULT("FT_Write");
  DWORD n = bytes;
  if (fault.short_bytes >= 0) n = std::min<DWORD>(n, static_cast<DWORD>(fault.short_bytes));
  // The caller sees a successful write of n bytes, as if the device had taken them and then never
  // answered.
  if (fault.silence) {  // swallowed: the device never sees it
    *bytes_written = n;
    return FT_OK;
  }
  return dev.Send(static_cast<const uint8_t*>(buffer), n, bytes_written);
}

FT_STATUS FT_SetUSBParameters(FT_HANDLE handle, DWORD in_size, DWORD out_size) {
  QV_FT_DEVICE(handle);
  QV_FT_FAULT("FT_SetUSBParameters");
  return dev.SetUsbParameters(in_size, out_size);
}

FT_STATUS FT_SetChars(FT_HANDLE handle, uint8_t event_char, uint8_t event_enable,
                      uint8_t error_char, uint8_t error_enable) {
  QV_FT_DEVICE(handle);
  QV_FT_FAULT("FT_SetChars");
  return dev.SetChars(event_char, event_enable, error_char, error_enable);
}

FT_STATUS FT_SetLatencyTimer(FT_HANDLE handle, uint8_t ms) {
  QV_FT_DEVICE(handle);
  QV_FT_FAULT("FT_SetLatencyTimer");
  // Zero is the only value to refuse; the upper limit of 255 follows from the type.
  if (ms < 1) return FT_INVALID_PARAMETER;
  return dev.SetLatency(ms);
}

FT_STATUS FT_SetBitMode(FT_HANDLE handle, uint8_t mask, uint8_t mode) {
  QV_FT_DEVICE(handle);
  QV_FT_FAULT("FT_SetBitMode");
  return dev.SetBitMode(mask, mode);
}

FT_STATUS FT_GetBitMode(FT_HANDLE handle, uint8_t* pins) {
  QV_FT_DEVICE(handle);
  if (!pins) return FT_INVALID_PARAMETER;
  QV_FT_FAULT("FT_GetBitMode");
  return dev.GetBitMode(pins);
}

FT_STATUS FT_GetComPortNumber(FT_HANDLE handle, long* port) {
  QV_FT_DEVICE(handle);
  if (!port) return FT_INVALID_PARAMETER;
  QV_FT_FAULT("FT_GetComPortNumber");
  *port = -1;  // the serial driver is detached from the devices this layer opens
  return FT_OK;
}

FT_STATUS FT_GetDeviceInfo(FT_HANDLE handle, DWORD* type, DWORD* id, char* serial,
                           char* description, void* /*reserved*/) {
  QV_FT_DEVICE(handle);
  QV_FT_FAULT("FT_GetDeviceInfo");
  // Answers from the entry the device holds; null outputs are skipped.
  const ftdi::DeviceEntry& e = dev.Entry();
  if (type) *type = e.type;
  if (id) *id = e.id;
  CopyText(serial, kFtSerialSize, e.serial);
  CopyText(description, kFtDescriptionSize, e.description);
  return FT_OK;
}

FT_STATUS FT_EE_Read(FT_HANDLE handle, FtProgramData* data) {
  QV_FT_DEVICE(handle);
  // The caller must set both signatures before the call, even for a read. A default-constructed
  // FtProgramData already passes.
  if (!data || data->Signature1 != 0 || data->Signature2 != 0xFFFFFFFFu)
    return FT_INVALID_PARAMETER;
  QV_FT_FAULT("FT_EE_Read");
  return dev.EeRead(data);
}

FT_STATUS FT_EE_Program(FT_HANDLE handle, const FtProgramData* data) {
  QV_FT_DEVICE(handle);
  if (!data || data->Signature1 != 0 || data->Signature2 != 0xFFFFFFFFu)
    return FT_INVALID_PARAMETER;
  QV_FT_FAULT("FT_EE_Program");
  return dev.EeProgram(*data);
}

FT_STATUS FT_EE_UASize(FT_HANDLE handle, DWORD* size) {
  QV_FT_DEVICE(handle);
  if (!size) return FT_INVALID_PARAMETER;
  QV_FT_FAULT("FT_EE_UASize");
  return dev.UaSize(size);
}

FT_STATUS FT_EE_UARead(FT_HANDLE handle, uint8_t* data, DWORD size, DWORD* bytes_read) {
  QV_FT_DEVICE(handle);
  if (!data || !bytes_read) return FT_INVALID_PARAMETER;
  *bytes_read = 0;
  QV_FT_FAULT("FT_EE_UARead");
  return dev.UaRead(data, size, bytes_read);
}

// The size is not checked here; the libftdi backend refuses data larger than the free user area.
FT_STATUS FT_EE_UAWrite(FT_HANDLE handle, const uint8_t* data, DWORD size) {
  QV_FT_DEVICE(handle);
  if (!data) return FT_INVALID_PARAMETER;
  QV_FT_FAULT("FT_EE_UAWrite");
  return dev.UaWrite(data, size);
}

}  // namespace qv
