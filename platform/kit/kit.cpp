/*
 * Carries register, configuration, port and DMA requests for PCI cards to one installed backend
 * and keeps the records of what the program holds open. The backend is picked from the environment
 * on first use or put in by a Use call, and each change of backend first closes the open records.
 * Requests arrive in two ways that end at the same backend: coded records through
 * KernelDeviceIoctl, and the typed WDC_ calls, on which the PLX_ bridge calls are built. A
 * recursive mutex guards the shared lists and counters. A program calls PLX_LibInit first, then
 * scans, opens a device and locks buffers, and closes them in the reverse order.
 */
#include "platform/kit/kit.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <set>
#include <tuple>
#include <vector>

#include "platform/kit/fake_bus.h"
#include "platform/kit/fake_vfio.h"
#include "platform/kit/kit_backend.h"
#include "platform/kit/linux_backend.h"
#include "platform/rt/rt_port.h"

namespace qv {

namespace {

// Recursive because the functions here call each other with the lock held: PLX_DeviceClose, for
// example, locks and then calls WDC_ReadAddr32 and WDC_PciDeviceClose, which lock again. A plain
// mutex would deadlock there.
std::recursive_mutex g_mutex;
std::unique_ptr<kit::Backend> g_backend;
// g_backend's object, for the look-up on every access without the lock (set
// under the lock whenever g_backend changes).
std::atomic<kit::Backend*> g_backend_ptr{nullptr};
// Why the last selection of a backend failed or found a card it could not reach. UseFakeBus and
// UseLinuxBackend empty it on success; UseNoneBackend leaves it as it was.
std::string g_backend_error;
std::set<int> g_handles;
// The cards (bus, slot, function) and causes whose DMA refusal was named on
// standard error since the backend was installed.
std::set<std::tuple<uint32_t, uint32_t, uint32_t, uint32_t>> g_dma_refusals;
int g_next_handle = 3;
// PLX_LibInit calls not yet matched by PLX_LibUninit. g_lib_handle is a kernel device handle while
// this is above 0 and -1 otherwise.
int g_lib_users = 0;
int g_lib_handle = -1;
char g_last_err[256] = "";
// The handles a process holds at once are few: a vector searched from the
// end holds them without an allocation per open and close.
template <class T>
class LiveSet {
 public:
  // Does not look for duplicates; the callers insert a record once, after the backend has accepted
  // it.
  void insert(T* p) { items_.push_back(p); }
  void erase(T* p) {
    for (size_t i = items_.size(); i-- > 0;)
      if (items_[i] == p) {
        // The last item fills the gap, so an erase moves one pointer at most and the order of the
        // items is not kept.
        items_[i] = items_.back();
        items_.pop_back();
        return;
      }
  }
  // Compares addresses and never follows the pointer, so a handle of a closed record can be asked
  // about.
  size_t count(const T* p) const {
    for (size_t i = items_.size(); i-- > 0;)
      if (items_[i] == p) return 1;
    return 0;
  }
  void clear() { items_.clear(); }
  typename std::vector<T*>::const_iterator begin() const { return items_.begin(); }
  typename std::vector<T*>::const_iterator end() const { return items_.end(); }

 private:
  std::vector<T*> items_;
};

// Closed DMA records kept for the next open (a transfer opens and closes
// one of each); at most kSpareRecords of each kind.
template <class T>
class Spares {
 public:
  static constexpr size_t kSpareRecords = 8;
  // A recycled record still holds the values of its last use, so the caller must reset it before
  // filling it. Null means that none was spare and the allocation failed.
  T* take() {
    if (spare_.empty()) return new (std::nothrow) T;
    T* p = spare_.back();
    spare_.pop_back();
    return p;
  }
  void give(T* p) {
    // With 8 records already kept, the next one given back is deleted, which bounds the memory
    // held after a burst of transfers.
    if (spare_.size() < kSpareRecords) {
      spare_.push_back(p);
    } else {
      delete p;
    }
  }
  ~Spares() {
    for (T* p : spare_) delete p;
  }

 private:
  std::vector<T*> spare_;
};

LiveSet<WdcDevice> g_devices;
LiveSet<WdDma> g_dmas;
LiveSet<PlxDma> g_plx_dmas;
Spares<WdDma> g_spare_dmas;
Spares<PlxDma> g_spare_plx_dmas;

// A DMA record as new (the page list keeps its room).
void ResetDma(WdDma* d) {
  // Assigning a fresh WdDma would throw away the vector's storage, so the list is moved out first,
  // emptied and moved back after the assignment.
  std::vector<WdDmaPage> pages = std::move(d->pages);
  pages.clear();
  *d = WdDma{};
  d->pages = std::move(pages);
}
// Grows by one each time CloseAllLocked runs. A caller that remembers the value can tell that the
// handles it took before are gone.
uint64_t g_generation = 1;
kit::KernelRequestObserver g_observer = nullptr;
void* g_observer_ctx = nullptr;

constexpr uint32_t kPageSize = 4096;

// This and PortWrite16 are the handlers InstallBackend hands to the runtime's port layer. They
// look the backend up at each call, so they hold no pointer to one that was replaced.
bool PortRead16(void*, uint32_t port, uint16_t* value) {
  std::lock_guard<std::recursive_mutex> lock(g_mutex);
  return kit::CurrentBackend().RuntimePortRead(port, value);
}

bool PortWrite16(void*, uint32_t port, uint16_t value) {
  std::lock_guard<std::recursive_mutex> lock(g_mutex);
  return kit::CurrentBackend().RuntimePortWrite(port, value);
}

// Must come before the first use of dev: the look-up needs only the address, whereas reading a
// field of a closed device would touch freed memory.
bool ValidDevice(WDC_DEVICE_HANDLE dev) { return dev && g_devices.count(dev) != 0; }

// A width-checked register access of a device known to be open.
uint32_t CheckSpace(WDC_DEVICE_HANDLE dev, uint32_t space, uint64_t offset, unsigned width) {
  // The second test keeps the index inside the spaces array even if the device's own count were
  // too high.
  if (space >= dev->num_spaces || space >= kWdcMaxSpaces) return kWdInvalidParameter;
  const WdcAddrDesc& d = dev->spaces[space];
  if (!d.active || d.kind == kAddrNone) return kWdInvalidParameter;
  // The offset is compared first so that the subtraction cannot wrap below zero. In a space of
  // 0x80 bytes a 4-byte access at 0x7C passes (4 bytes left), while one at 0x7D has 3 left and is
  // refused.
  if (offset > d.size || d.size - offset < width) return kWdInvalidParameter;
  return kWdSuccess;
}

// The accesses of an open device with the lock held (the bridge DMA
// functions make several under one lock).
template <class T>
uint32_t ReadOpen(kit::Backend& be, WDC_DEVICE_HANDLE dev, uint32_t space, uint64_t offset,
                  T* value) {
  *value = 0;
  // The value is already 0 here, so a refused or failed read leaves 0 with the caller.
  // PLX_DMAClose relies on this, as it does not look at the status.
  uint32_t st = CheckSpace(dev, space, offset, sizeof(T));
  if (st != kWdSuccess) return st;
  uint64_t v = 0;
  st = be.AddrRead(*dev, space, offset, sizeof(T), &v);
  if (st == kWdSuccess) *value = static_cast<T>(v);
  return st;
}

// Needs the lock held and a device already found valid; WriteAddr does both before coming here.
// The width of the access is the size of T, which is why the bridge code names the type at each
// call.
template <class T>
uint32_t WriteOpen(kit::Backend& be, WDC_DEVICE_HANDLE dev, uint32_t space, uint64_t offset,
                   T value) {
  uint32_t st = CheckSpace(dev, space, offset, sizeof(T));
  if (st != kWdSuccess) return st;
  return be.AddrWrite(*dev, space, offset, sizeof(T), value);
}

// The checked way in for one access: it takes the lock, zeroes the result and tests the handle
// before ReadOpen may use the device.
template <class T>
uint32_t ReadAddr(WDC_DEVICE_HANDLE dev, uint32_t space, uint64_t offset, T* value) {
  std::lock_guard<std::recursive_mutex> lock(g_mutex);
  if (!value) return kWdInvalidParameter;
  *value = 0;
  if (!ValidDevice(dev)) return kWdInvalidHandle;
  return ReadOpen(kit::CurrentBackend(), dev, space, offset, value);
}

template <class T>
uint32_t WriteAddr(WDC_DEVICE_HANDLE dev, uint32_t space, uint64_t offset, T value) {
  std::lock_guard<std::recursive_mutex> lock(g_mutex);
  if (!ValidDevice(dev)) return kWdInvalidHandle;
  return WriteOpen(kit::CurrentBackend(), dev, space, offset, value);
}

// Configuration space is addressed by the card's slot and not by a mapped space, so CheckSpace
// plays no part and the answer for a bad offset is the backend's.
template <class T>
uint32_t ReadCfg(WDC_DEVICE_HANDLE dev, uint32_t offset, T* value) {
  std::lock_guard<std::recursive_mutex> lock(g_mutex);
  if (!value) return kWdInvalidParameter;
  *value = 0;
  if (!ValidDevice(dev)) return kWdInvalidHandle;
  return kit::CurrentBackend().PciConfigRead(dev->slot, offset, value, sizeof(T));
}

template <class T>
uint32_t WriteCfg(WDC_DEVICE_HANDLE dev, uint32_t offset, T value) {
  std::lock_guard<std::recursive_mutex> lock(g_mutex);
  if (!ValidDevice(dev)) return kWdInvalidHandle;
  return kit::CurrentBackend().PciConfigWrite(dev->slot, offset, &value, sizeof(T));
}

// One transfer record (single or string).
uint32_t DoTransfer(WdTransfer& t) {
  kit::Backend& be = kit::CurrentBackend();
  const uint32_t cmd = t.command;
  if (cmd >= kWdRPByte && cmd <= kWdWPDword) {
    // The six single commands must follow each other as three reads and three writes, each in the
    // order byte, word, dword. The command 4 places after kWdRPByte gives 4 % 3 = 1 and so a width
    // of 1 << 1 = 2 bytes.
    const unsigned width = 1u << ((cmd - kWdRPByte) % 3);
    const bool write = cmd >= kWdWPByte;
    // The item in its first width bytes; the backend reads or writes only
    // those, so the whole word moves in and out as one copy.
    uint8_t bytes[8] = {};
    if (write) {
      const uint64_t v = t.data;
      std::memcpy(bytes, &v, sizeof v);
    }
    uint32_t st = be.PortTransfer(t.port, width, write, bytes, 1, false);
    if (st == kWdSuccess && !write) {
      // The bytes past the item's width were zeroed at the start, so on a little-endian machine a
      // 1-byte read of 0xFF stores 0xFF in data and nothing of the old value remains.
      uint64_t v = 0;
      std::memcpy(&v, bytes, sizeof v);
      t.data = v;
    }
    return st;
  }
  const bool port_string = cmd >= kWdRPSByte && cmd <= kWdWPSDword;
  const bool mem_string = cmd >= kWdRMSByte && cmd <= kWdWMSDword;
  if (!port_string && !mem_string) return kWdNotImplemented;
  const uint32_t first = port_string ? kWdRPSByte : kWdRMSByte;
  const unsigned width = 1u << ((cmd - first) % 3);
  // Each string block has its three reads before its three writes, so an offset of 3 or more
  // within the block is a write.
  const bool write = cmd >= first + 3;
  // An empty string transfer succeeds before the buffer is looked at, so its data field may be 0.
  if (t.bytes == 0) return kWdSuccess;
  // For strings, data is the address of the caller's buffer and bytes must be a whole number of
  // items: 12 bytes of dwords are 3 items, while 10 bytes leave a rest of 2 and are refused.
  if (t.bytes % width != 0 || t.data == 0) return kWdInvalidParameter;
  uint8_t* buf = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(t.data));
  const uint32_t count = t.bytes / width;
  return port_string ? be.PortTransfer(t.port, width, write, buf, count, t.auto_inc != 0)
                     : be.MemTransfer(t.port, width, write, buf, count, t.auto_inc != 0);
}

// Every record goes back to the backend first (mappings, devices), so that
// nothing stays held in the kernel after a reset.
void CloseAllLocked() {
  // The caller holds the lock, and the backend that made the records must still be installed,
  // because the tokens and devices below are given back to it. It is null only before the first
  // installation.
  kit::Backend* be = g_backend.get();
  // The bridge records go first because each points to a WdDma of the next list. Only the record
  // is deleted here; its buffer is unlocked with that list.
  for (PlxDma* d : g_plx_dmas) delete d;
  g_plx_dmas.clear();
  for (WdDma* d : g_dmas) {
    // The backend lets go of the pages before the memory under them is freed, and the buffers go
    // before the devices they were locked for.
    if (be) be->DmaUnlock(d->backend_token);
    // Only memory that WDC_DMAContigBufLock allocated is freed; any other buffer belongs to the
    // caller.
    if (d->contiguous_alloc) std::free(d->user_addr);
    delete d;
  }
  g_dmas.clear();
  for (WdcDevice* d : g_devices) {
    if (be) be->DeviceClose(d);
    delete d->ctx;
    delete d;
  }
  g_devices.clear();
  // The handles given out stop working, but g_next_handle keeps counting, so the next open does
  // not repeat a recent number.
  g_handles.clear();
  g_lib_users = 0;
  g_lib_handle = -1;
  g_last_err[0] = '\0';
  ++g_generation;
}

}  // namespace

// ---- Backend selection ----------------------------------------------------------------

namespace kit {

// The acquire load pairs with the release store in InstallBackend, so a thread that sees the
// pointer also sees the finished object. On the slow path g_backend is tested again under the
// lock, as another thread may have installed one meanwhile. Each path of
// SelectBackendFromEnvironment installs a backend, so the dereference at the end has an object.
Backend& CurrentBackend() {
  if (Backend* b = g_backend_ptr.load(std::memory_order_acquire)) return *b;
  std::lock_guard<std::recursive_mutex> lock(g_mutex);
  if (!g_backend) SelectBackendFromEnvironment();
  return *g_backend;
}

const char* BackendName() { return CurrentBackend().Name(); }

const std::string& BackendError() { return g_backend_error; }

uint64_t KitStateGeneration() { return g_generation; }

// Closes everything but keeps the backend and its list of DMA refusals already named.
void ResetKitState() {
  std::lock_guard<std::recursive_mutex> lock(g_mutex);
  CloseAllLocked();
}

void InstallBackend(std::unique_ptr<Backend> backend) {
  std::lock_guard<std::recursive_mutex> lock(g_mutex);
  // Runs while the old backend is still in place, since the open records can only be handed back
  // to the backend that made them.
  CloseAllLocked();
  // A refusal named under the old backend is news again under the new one, so it is printed once
  // more.
  g_dma_refusals.clear();
  std::unique_ptr<Backend> old = std::move(g_backend);
  g_backend = std::move(backend);
  // The new pointer is published before the old object is destroyed, so a later look-up does not
  // find the destroyed one.
  g_backend_ptr.store(g_backend.get(), std::memory_order_release);
  old.reset();
  PortHandler h;
  h.read16 = &PortRead16;
  h.write16 = &PortWrite16;
  SetPortHandler(h);
}

void UseNoneBackend() {
  std::lock_guard<std::recursive_mutex> lock(g_mutex);
  InstallBackend(MakeNoneBackend());
}

bool UseFakeBus(const std::string& description_path) {
  std::lock_guard<std::recursive_mutex> lock(g_mutex);
  std::string error;
  std::unique_ptr<FakeBus> bus = FakeBus::Load(description_path, &error);
  if (!bus) {
    // On failure the cause is stored and the "none" backend installed, so the kit keeps an object
    // to call that refuses requests, in place of the backend used before.
    g_backend_error = "fake bus \"" + description_path + "\": " + error;
    InstallBackend(MakeNoneBackend());
    return false;
  }
  g_backend_error.clear();
  InstallBackend(MakeFakeBackend(std::move(bus)));
  return true;
}

void UseLinuxBackend(LinuxConfig config) {
  std::lock_guard<std::recursive_mutex> lock(g_mutex);
  g_backend_error.clear();
  InstallBackend(MakeLinuxBackend(std::move(config)));
}

std::shared_ptr<FakeVfioKernel> UseFakeVfio(const std::string& description_path,
                                            unsigned config_bytes) {
  std::lock_guard<std::recursive_mutex> lock(g_mutex);
  std::string error;
  std::unique_ptr<FakeBus> bus = FakeBus::Load(description_path, &error);
  const std::string root = description_path + ".sysfs";
  // A sysfs tree that cannot be written drops the bus, so that both failures leave through the
  // branch below with their text in error.
  if (bus && !WriteFakeSysfs(*bus, root, &error, config_bytes)) bus.reset();
  if (!bus) {
    g_backend_error = "fake VFIO kernel \"" + description_path + "\": " + error;
    InstallBackend(MakeNoneBackend());
    return nullptr;
  }
  // The holder and lock files go beside the description: for "run/bus.json" the folder is "run"
  // and the tree "run/bus.json.sysfs"; for a bare "bus.json" the folder is ".".
  const size_t slash = description_path.find_last_of('/');
  const std::string dir = slash == std::string::npos ? "." : description_path.substr(0, slash);
  // The old backend goes first: it may hold the current fake bus.
  InstallBackend(MakeNoneBackend());
  // Shared between the backend's configuration and the caller, so a test can still read the
  // kernel's counters after the backend has been replaced.
  auto kernel = std::make_shared<FakeVfioKernel>(std::move(bus), dir);
  LinuxConfig config;
  config.sysfs_root = root;
  config.holder_dir = dir;
  config.ioports = root + "/proc-ioports";
  config.sys = kernel;
  UseLinuxBackend(std::move(config));
  return kernel;
}

void SelectBackendFromEnvironment() {
  std::lock_guard<std::recursive_mutex> lock(g_mutex);
  // QV_FAKE_BUS wins over QV_FAKE_VFIO, and an empty variable counts as unset. A fake that fails
  // to load ends with no driver and does not fall through to the real cards.
  const char* path = std::getenv("QV_FAKE_BUS");
  if (path && *path) {
    if (!UseFakeBus(path))
      std::fprintf(stderr, "qv kit: %s; no kernel driver\n", g_backend_error.c_str());
    return;
  }
  // A test device only: the Linux backend over the test kernel.
  const char* vfio = std::getenv("QV_FAKE_VFIO");
  if (vfio && *vfio) {
    if (!UseFakeVfio(vfio))
      std::fprintf(stderr, "qv kit: %s; no kernel driver\n", g_backend_error.c_str());
    return;
  }
  g_backend_error.clear();
  // Real cards and ISA ports: the Linux backend, whatever the PCI side
  // finds; a card of the suite it cannot reach is named with the cause.
  LinuxConfig config;
  bool found = false;
  const std::string why = LinuxBackendProbe(config, &found);
  // A probe text without a found card is not reported: a machine that has none of the cards stays
  // quiet.
  if (found && !why.empty()) {
    g_backend_error = why;
    std::fprintf(stderr, "qv kit: %s\n", why.c_str());
  }
  // Installs directly and not through UseLinuxBackend, which would clear the cause just stored in
  // g_backend_error.
  InstallBackend(MakeLinuxBackend(config));
}

namespace {

// No kernel driver: nothing answers.
class NoneBackend final : public Backend {
 public:
  const char* Name() const override { return "none"; }
  // Makes KernelDeviceOpen return -1, and so PLX_LibInit fail. Scans and device opens are then
  // refused for want of a library user before they reach the methods below.
  bool KernelAvailable() override { return false; }
  uint32_t KernelVersion(char* text, size_t size) override {
    // Ends the text even though there is no version, so that a caller printing the buffer does not
    // read old bytes.
    if (text && size) text[0] = '\0';
    return 0;
  }
  uint32_t PciScan(uint32_t, uint32_t, std::vector<ScanEntry>* found) override {
    if (found) found->clear();
    return kWdInvalidHandle;
  }
  uint32_t PciCardInfo(WdPciCardInfo*) override { return kWdInvalidHandle; }
  uint32_t PciConfigRead(const WdPciSlot&, uint32_t, void*, uint32_t) override {
    return kWdInvalidHandle;
  }
  uint32_t PciConfigWrite(const WdPciSlot&, uint32_t, const void*, uint32_t) override {
    return kWdInvalidHandle;
  }
  uint32_t DeviceOpen(WdcDevice*) override { return kWdInvalidHandle; }
  void DeviceClose(WdcDevice*) override {}
  uint32_t AddrRead(const WdcDevice&, uint32_t, uint64_t, unsigned, uint64_t*) override {
    return kWdInvalidHandle;
  }
  uint32_t AddrWrite(const WdcDevice&, uint32_t, uint64_t, unsigned, uint64_t) override {
    return kWdInvalidHandle;
  }
  uint32_t PortTransfer(uint64_t, unsigned, bool, uint8_t*, uint32_t, bool) override {
    return kWdInvalidHandle;
  }
  uint32_t MemTransfer(uint64_t, unsigned, bool, uint8_t*, uint32_t, bool) override {
    return kWdInvalidHandle;
  }
  uint32_t CardUnregister(uint32_t) override { return kWdInvalidHandle; }
  uint32_t DmaLock(WdcDevice*, void*, uint32_t, bool, std::vector<WdDmaPage>*, uint64_t*) override {
    return kWdInvalidHandle;
  }
  void DmaUnlock(uint64_t) override {}
  bool RuntimePortRead(uint32_t, uint16_t*) override { return false; }
  bool RuntimePortWrite(uint32_t, uint16_t) override { return false; }
};

}  // namespace

std::unique_ptr<Backend> MakeNoneBackend() { return std::make_unique<NoneBackend>(); }

// The observer is called by KernelDeviceIoctl with the lock held, so this cannot swap it in the
// middle of a request, and the observer may itself call the kit from the same thread. Null turns
// it off.
void SetKernelRequestObserver(KernelRequestObserver observer, void* ctx) {
  std::lock_guard<std::recursive_mutex> lock(g_mutex);
  g_observer = observer;
  g_observer_ctx = ctx;
}

}  // namespace kit

// ---- Kernel device -------------------------------------------------------------------------

int KernelDeviceOpen() {
  std::lock_guard<std::recursive_mutex> lock(g_mutex);
  // May select the backend as a side effect when this is the first call into the kit.
  if (!kit::CurrentBackend().KernelAvailable()) return -1;
  int h = g_next_handle++;
  // The last number before the restart at 3 is 0x7FFFFFF0, so the counter cannot overflow and a
  // handle never equals the failure value -1.
  if (g_next_handle > 0x7FFFFFF0) g_next_handle = 3;
  g_handles.insert(h);
  return h;
}

void KernelDeviceClose(int handle) {
  std::lock_guard<std::recursive_mutex> lock(g_mutex);
  g_handles.erase(handle);
}

// The return value says only whether the handle is open; the outcome of the request goes to
// status. With an unknown handle status is not written, so a caller must test the return value
// first.
bool KernelDeviceIoctl(int handle, uint32_t code, void* record, uint32_t size, uint32_t* status) {
  std::lock_guard<std::recursive_mutex> lock(g_mutex);
  if (g_handles.count(handle) == 0) return false;
  // Comes before the checks and the request itself: the observer sees the record as the caller
  // sent it, which may be null or too short.
  if (g_observer) g_observer(handle, code, record, size, g_observer_ctx);
  kit::Backend& be = kit::CurrentBackend();
  uint32_t st = kWdSuccess;
  if (!record) {
    st = kWdInvalidParameter;
  } else {
    switch (code) {
      case kWdReqVersion: {
        if (size < sizeof(WdVersion)) {
          st = kWdInvalidParameter;
          break;
        }
        auto* v = static_cast<WdVersion*>(record);
        v->version = be.KernelVersion(v->text, sizeof v->text);
        break;
      }
      case kWdReqPciScan: {
        if (size < sizeof(WdPciScan)) {
          st = kWdInvalidParameter;
          break;
        }
        auto* s = static_cast<WdPciScan*>(record);
        if (kit::FakeBus* bus = kit::CurrentFakeBus()) bus->CountScan();
        std::vector<kit::ScanEntry> found;
        st = be.PciScan(s->search_vendor, s->search_device, &found);
        // The record has room for kWdPciCards cards; the count tells how many
        // there are, which may be more.
        s->cards_found = static_cast<uint32_t>(found.size());
        // The loop stops at the room of the record although cards_found may be larger, so a reader
        // of the record must bound its own loop by kWdPciCards too.
        for (size_t i = 0; i < found.size() && i < kWdPciCards; ++i) {
          s->ids[i] = found[i].id;
          s->slots[i] = found[i].slot;
        }
        break;
      }
      case kWdReqPciConfig: {
        if (size < sizeof(WdPciConfig)) {
          st = kWdInvalidParameter;
          break;
        }
        auto* c = static_cast<WdPciConfig*>(record);
        void* buf = reinterpret_cast<void*>(static_cast<uintptr_t>(c->buffer));
        // Written as a subtraction so that offset plus bytes cannot overflow. At offset 0xFC there
        // are 4 bytes left and a dword passes; at 0xFE only 2 are left and it is refused.
        if (!buf || c->bytes == 0 || c->offset >= 256 || c->bytes > 256 - c->offset) {
          st = kWdInvalidParameter;
        } else if (c->is_read) {
          st = be.PciConfigRead(c->slot, c->offset, buf, c->bytes);
        } else {
          st = be.PciConfigWrite(c->slot, c->offset, buf, c->bytes);
        }
        // The outcome is stored in the record as well as in status, for callers that look only at
        // the record.
        c->result = st;
        break;
      }
      case kWdReqTransfer:
        if (size < sizeof(WdTransfer)) {
          st = kWdInvalidParameter;
          break;
        }
        st = DoTransfer(*static_cast<WdTransfer*>(record));
        break;
      case kWdReqMultiTransfer: {
        // The number of records is taken from the size alone, so a size that is not a whole
        // multiple is refused before any transfer runs.
        if (size == 0 || size % sizeof(WdTransfer) != 0) {
          st = kWdInvalidParameter;
          break;
        }
        auto* list = static_cast<WdTransfer*>(record);
        for (uint32_t i = 0; i < size / sizeof(WdTransfer); ++i) {
          uint32_t one = DoTransfer(list[i]);
          // A failing record does not stop the list, and the first failure is the one reported: if
          // records 2 and 4 fail, 3 and 4 are still carried out and the status is that of 2.
          if (one != kWdSuccess && st == kWdSuccess) st = one;
        }
        break;
      }
      case kWdReqCardUnregister: {
        if (size < sizeof(WdCardRegister)) {
          st = kWdInvalidParameter;
          break;
        }
        auto* c = static_cast<WdCardRegister*>(record);
        const uint32_t hcard = c->hcard;
        st = hcard == 0 ? kWdInvalidParameter : be.CardUnregister(hcard);
        if (st == kWdSuccess) {
          // A fake bus (the fake backend's, or the test kernel's) keeps the releases.
          if (kit::FakeBus* bus = kit::CurrentFakeBus()) bus->NoteRelease(hcard);
          // Cleared after a release, so sending the same record again gives kWdInvalidParameter
          // and does not release the card twice. The number was copied before, as NoteRelease
          // still needs it.
          c->hcard = 0;
        }
        break;
      }
      default:
        st = kWdNotImplemented;
        break;
    }
  }
  if (status) *status = st;
  return true;
}

// ---- Kit library ----------------------------------------------------------------------------

uint32_t PLX_LibInit() {
  std::lock_guard<std::recursive_mutex> lock(g_mutex);
  // Only the first user opens the kernel device. The count rises after that has worked, so a
  // failed call leaves it at 0 and a later one tries again.
  if (g_lib_users == 0) {
    int h = KernelDeviceOpen();
    if (h == -1) {
      PLX_SetLastErr("PLX_LibInit: Failed opening the kernel device\n");
      return kWdInvalidHandle;
    }
    g_lib_handle = h;
  }
  ++g_lib_users;
  return kWdSuccess;
}

uint32_t PLX_LibUninit() {
  std::lock_guard<std::recursive_mutex> lock(g_mutex);
  if (g_lib_users == 0) return kWdInvalidHandle;
  // The last user closes the kernel device. Devices and buffers still open are not closed here, so
  // they have to be closed by their own calls.
  if (--g_lib_users == 0) {
    KernelDeviceClose(g_lib_handle);
    g_lib_handle = -1;
  }
  return kWdSuccess;
}

int PLX_LibUsers() { return g_lib_users; }

int WDC_GetWDHandle() { return g_lib_handle; }

uint32_t WDC_PciScanDevices(uint32_t vendor, uint32_t device, WdcPciScanResult* result) {
  std::lock_guard<std::recursive_mutex> lock(g_mutex);
  if (!result) return kWdInvalidParameter;
  result->count = 0;
  if (g_lib_users == 0) return kWdInvalidHandle;
  std::vector<kit::ScanEntry> found;
  uint32_t st = kit::CurrentBackend().PciScan(vendor, device, &found);
  if (st != kWdSuccess) return st;
  // Here count stops at the room of the result, unlike cards_found of the scan request, so all
  // entries below count are filled.
  for (size_t i = 0; i < found.size() && i < kWdPciCards; ++i) {
    result->ids[i] = found[i].id;
    result->slots[i] = found[i].slot;
    result->count = static_cast<uint32_t>(i + 1);
  }
  return kWdSuccess;
}

uint32_t WDC_PciGetDeviceInfo(WdPciCardInfo* info) {
  std::lock_guard<std::recursive_mutex> lock(g_mutex);
  if (!info) return kWdInvalidParameter;
  if (g_lib_users == 0) return kWdInvalidHandle;
  return kit::CurrentBackend().PciCardInfo(info);
}

namespace {
// The backend's answer to the latest device open. WDC_PciDeviceOpen sets it to success at its
// start, so an open refused for its arguments or for want of a library user leaves success here.
uint32_t g_last_open_status = kWdSuccess;
}

uint32_t WDC_PciLastOpenStatus() { return g_last_open_status; }

uint32_t WDC_IsaPortsRegister(uint32_t base, uint32_t size) {
  std::lock_guard<std::recursive_mutex> lock(g_mutex);
  // The window must end within the 64 Ki ports. Base 0xFFF0 leaves 0x10 ports, so size 0x10 passes
  // and 0x11 does not; testing base first keeps the subtraction above zero.
  if (size == 0 || base > 0xFFFF || size > 0x10000 - base) return kWdInvalidParameter;
  return kit::CurrentBackend().IsaPortsRegister(base, size);
}

uint32_t WDC_PciDeviceOpen(WDC_DEVICE_HANDLE* dev, const WdPciCardInfo* info, PlxDevContext* ctx) {
  std::lock_guard<std::recursive_mutex> lock(g_mutex);
  g_last_open_status = kWdSuccess;
  if (!dev || !info) return kWdInvalidParameter;
  *dev = nullptr;
  if (g_lib_users == 0) return kWdInvalidHandle;
  auto* d = new (std::nothrow) WdcDevice;
  if (!d) return kWdInsufficientResources;
  d->slot = info->slot;
  d->id = info->id;
  d->subsystem = info->subsystem;
  // Bounded so that the copy below stays inside the spaces array, whatever count the caller's info
  // carries.
  d->num_spaces = info->num_spaces > kWdcMaxSpaces ? kWdcMaxSpaces : info->num_spaces;
  for (uint32_t i = 0; i < d->num_spaces; ++i) d->spaces[i] = info->spaces[i];
  d->kernel_handle = g_lib_handle;
  d->ctx = ctx;
  uint32_t st = kit::CurrentBackend().DeviceOpen(d);
  g_last_open_status = st;
  if (st != kWdSuccess) {
    delete d;
    return st;
  }
  // Listed only after the backend has opened it. Until then the record is unknown to ValidDevice
  // and to CloseAllLocked, so the failure path above can simply delete it.
  g_devices.insert(d);
  *dev = d;
  return kWdSuccess;
}

// The backend closes the device while its record is still whole, and only then is it unlisted and
// deleted. Bridge users come through PLX_DeviceClose, which removes the context first.
uint32_t WDC_PciDeviceClose(WDC_DEVICE_HANDLE dev) {
  std::lock_guard<std::recursive_mutex> lock(g_mutex);
  if (!ValidDevice(dev)) return kWdInvalidHandle;
  kit::CurrentBackend().DeviceClose(dev);
  g_devices.erase(dev);
  delete dev;
  return kWdSuccess;
}

// The pointer's type picks the width: ReadCfg asks the backend for sizeof(T) bytes, 1 here and 2
// or 4 in the next two. The writes below take it from their value's type in the same way.
uint32_t WDC_PciReadCfg8(WDC_DEVICE_HANDLE dev, uint32_t offset, uint8_t* value) {
  return ReadCfg(dev, offset, value);
}
uint32_t WDC_PciReadCfg16(WDC_DEVICE_HANDLE dev, uint32_t offset, uint16_t* value) {
  return ReadCfg(dev, offset, value);
}
uint32_t WDC_PciReadCfg32(WDC_DEVICE_HANDLE dev, uint32_t offset, uint32_t* value) {
  return ReadCfg(dev, offset, value);
}
uint32_t WDC_PciWriteCfg8(WDC_DEVICE_HANDLE dev, uint32_t offset, uint8_t value) {
  return WriteCfg(dev, offset, value);
}
uint32_t WDC_PciWriteCfg16(WDC_DEVICE_HANDLE dev, uint32_t offset, uint16_t value) {
  return WriteCfg(dev, offset, value);
}
uint32_t WDC_PciWriteCfg32(WDC_DEVICE_HANDLE dev, uint32_t offset, uint32_t value) {
  return WriteCfg(dev, offset, value);
}

// These wrappers differ only in T, which sets both the width and the room CheckSpace demands: the
// 64-bit calls need 8 bytes left in the space at the offset.
uint32_t WDC_ReadAddr8(WDC_DEVICE_HANDLE dev, uint32_t space, uint64_t offset, uint8_t* value) {
  return ReadAddr(dev, space, offset, value);
}
uint32_t WDC_ReadAddr16(WDC_DEVICE_HANDLE dev, uint32_t space, uint64_t offset, uint16_t* value) {
  return ReadAddr(dev, space, offset, value);
}
uint32_t WDC_ReadAddr32(WDC_DEVICE_HANDLE dev, uint32_t space, uint64_t offset, uint32_t* value) {
  return ReadAddr(dev, space, offset, value);
}
uint32_t WDC_ReadAddr64(WDC_DEVICE_HANDLE dev, uint32_t space, uint64_t offset, uint64_t* value) {
  return ReadAddr(dev, space, offset, value);
}
uint32_t WDC_WriteAddr8(WDC_DEVICE_HANDLE dev, uint32_t space, uint64_t offset, uint8_t value) {
  return WriteAddr(dev, space, offset, value);
}
uint32_t WDC_WriteAddr16(WDC_DEVICE_HANDLE dev, uint32_t space, uint64_t offset, uint16_t value) {
  return WriteAddr(dev, space, offset, value);
}
uint32_t WDC_WriteAddr32(WDC_DEVICE_HANDLE dev, uint32_t space, uint64_t offset, uint32_t value) {
  return WriteAddr(dev, space, offset, value);
}
uint32_t WDC_WriteAddr64(WDC_DEVICE_HANDLE dev, uint32_t space, uint64_t offset, uint64_t value) {
  return WriteAddr(dev, space, offset, value);
}

// ---- DMA buffers ----------------------------------------------------------------------------

namespace {

// A DMA the backend refuses is named on standard error at the moment of the
// refusal, once per card and cause, with the backend's text (why, and what to
// do): the drivers above pass on only their own error codes.
void NoteDmaRefusal(const WdcDevice& dev, uint32_t status) {
  // The insertion fails when the same card and status were seen before, and then nothing is
  // printed. The same card refused for another cause gives a new key and a new line.
  if (!g_dma_refusals.insert({dev.slot.bus, dev.slot.slot, dev.slot.function, status}).second)
    return;
  std::fprintf(stderr, "qv kit: %s\n", Stat2Str(status));
  std::fflush(stderr);
}

uint32_t LockBuffer(WDC_DEVICE_HANDLE dev, void* buf, uint32_t options, uint32_t bytes,
                    bool contiguous, bool allocated, WdDma** out) {
  // The caller holds the lock and has checked dev. The flag contiguous is a demand on the backend,
  // while allocated records that the kit must free buf on unlock; out is set only on success.
  WdDma* d = g_spare_dmas.take();
  if (!d) return kWdInsufficientResources;
  ResetDma(d);
  d->user_addr = buf;
  d->bytes = bytes;
  d->options = options;
  d->contiguous_alloc = allocated;
  d->dev = dev;
  uint32_t st =
      kit::CurrentBackend().DmaLock(dev, buf, bytes, contiguous, &d->pages, &d->backend_token);
  if (st != kWdSuccess) {
    // Only the record goes back. The buffer stays with the caller of this function, who frees it
    // if it was the one to allocate it.
    g_spare_dmas.give(d);
    NoteDmaRefusal(*dev, st);
    return st;
  }
  g_dmas.insert(d);
  *out = d;
  return kWdSuccess;
}

}  // namespace

uint32_t WDC_DMAContigBufLock(WDC_DEVICE_HANDLE dev, void** buf, uint32_t options, uint32_t bytes,
                              WdDma** dma) {
  std::lock_guard<std::recursive_mutex> lock(g_mutex);
  if (!buf || !dma || bytes == 0) return kWdInvalidParameter;
  *dma = nullptr;
  if (!ValidDevice(dev)) return kWdInvalidHandle;
  // aligned_alloc wants a multiple of the alignment: 5000 bytes become 2 pages, 8192. The cast
  // comes before the addition so that, with a 64-bit size_t, a count near 4 GiB does not wrap. The
  // DMA record keeps the 5000 asked for.
  size_t rounded = (static_cast<size_t>(bytes) + kPageSize - 1) / kPageSize * kPageSize;
  void* mem = std::aligned_alloc(kPageSize, rounded);
  if (!mem) return kWdInsufficientResources;
  std::memset(mem, 0, rounded);
  uint32_t st = LockBuffer(dev, mem, options, bytes, true, true, dma);
  if (st != kWdSuccess) {
    // LockBuffer has kept no record of the memory, so it is freed here, and the caller's buf
    // pointer is not changed.
    std::free(mem);
    return st;
  }
  *buf = mem;
  return kWdSuccess;
}

uint32_t WDC_DMASGBufLock(WDC_DEVICE_HANDLE dev, void* buf, uint32_t options, uint32_t bytes,
                          WdDma** dma) {
  std::lock_guard<std::recursive_mutex> lock(g_mutex);
  if (!buf || !dma || bytes == 0) return kWdInvalidParameter;
  *dma = nullptr;
  if (!ValidDevice(dev)) return kWdInvalidHandle;
  // Asks for no contiguous block, so the page list may hold several pieces. The buffer is the
  // caller's and is not freed on unlock.
  return LockBuffer(dev, buf, options, bytes, false, false, dma);
}

uint32_t WDC_DMABufUnlock(WdDma* dma) {
  std::lock_guard<std::recursive_mutex> lock(g_mutex);
  if (!dma || g_dmas.count(dma) == 0) return kWdInvalidHandle;
  // Unlock comes before free, so the backend does not hold pages that are already back on the
  // heap. The record then leaves the live list before it is offered for reuse.
  kit::CurrentBackend().DmaUnlock(dma->backend_token);
  if (dma->contiguous_alloc) std::free(dma->user_addr);
  g_dmas.erase(dma);
  g_spare_dmas.give(dma);
  return kWdSuccess;
}

// Both sync calls only check that the buffer is locked; they move no data and touch no cache.
uint32_t WDC_DMASyncCpu(WdDma* dma) {
  return dma && g_dmas.count(dma) ? kWdSuccess : kWdInvalidHandle;
}
uint32_t WDC_DMASyncIo(WdDma* dma) {
  return dma && g_dmas.count(dma) ? kWdSuccess : kWdInvalidHandle;
}

// ---- Bridge library --------------------------------------------------------------------------

uint32_t PLX_DeviceClose(WDC_DEVICE_HANDLE dev) {
  std::lock_guard<std::recursive_mutex> lock(g_mutex);
  if (!ValidDevice(dev)) {
    PLX_SetLastErr("PLX_DeviceClose: Error - NULL device handle\n");
    return kWdInvalidHandle;
  }
  if (dev->ctx) {
    // Interrupts off when they were enabled.
    const uint32_t enable = dev->ctx->master ? plx::kIntPciEnable : plx::kIntPciEnable9050;
    uint32_t v = 0;
    // An intcsr of 0 means that there is no register to write. The register is read first so that
    // only the enable bit changes, and a failed read skips the write but does not stop the close.
    if (dev->ctx->intcsr && WDC_ReadAddr32(dev, 0, dev->ctx->intcsr, &v) == kWdSuccess &&
        (v & enable))
      WDC_WriteAddr32(dev, 0, dev->ctx->intcsr, v & ~enable);
    // The device owns the context passed to WDC_PciDeviceOpen, so it must come from new. It is
    // needed until the interrupts are off, and is gone before the device record itself is deleted.
    delete dev->ctx;
    dev->ctx = nullptr;
  }
  return WDC_PciDeviceClose(dev);
}

// Points into one shared buffer, so the text lasts until the next PLX_SetLastErr or reset; a
// caller that needs it longer copies it.
const char* PLX_GetLastErr() { return g_last_err; }

void PLX_SetLastErr(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  // A longer message is cut to 255 characters and still ends with a zero.
  std::vsnprintf(g_last_err, sizeof g_last_err, format, ap);
  va_end(ap);
}

namespace {

// The registers of the two channels lie one stride apart: channel 0 gives reg0 itself and channel
// 1 reg0 plus the stride.
uint32_t DmaReg(uint32_t channel, uint32_t reg0) {
  return reg0 + channel * plx::k9054DmaChannelStride;
}

}  // namespace

uint32_t PLX_DMAOpen(WDC_DEVICE_HANDLE dev, uint32_t local_addr, void* buf, uint32_t options,
                     uint32_t bytes, uint32_t mode, uint32_t channel, PLX_DMA_HANDLE* dma) {
  std::lock_guard<std::recursive_mutex> lock(g_mutex);
  if (!dma) return kWdInvalidParameter;
  *dma = nullptr;
  if (!ValidDevice(dev)) {
    PLX_SetLastErr("PLX_DMAOpen: Error - NULL device handle\n");
    return kWdInvalidHandle;
  }
  // A bridge that is not a bus master cannot move data by itself, so the call ends before any
  // buffer is locked or register written.
  if (!dev->ctx || !dev->ctx->master) {
    PLX_SetLastErr("PLX_DMAOpen: Error - DMA is served by bus-master bridges only\n");
    return kWdInvalidParameter;
  }
  if (!buf) {
    PLX_SetLastErr("PLX_DMAOpen: Error - NULL DMA buffer pointer\n");
    return kWdInvalidParameter;
  }
  // The register offsets below are worked out from the channel, so a number above 1 would write
  // outside the two channels' registers.
  if (channel > 1 || bytes == 0) {
    PLX_SetLastErr("PLX_DMAOpen: Error - invalid channel %u or byte count %u\n", channel, bytes);
    return kWdInvalidParameter;
  }
  PlxDma* h = g_spare_plx_dmas.take();
  // A spare record still carries the last transfer's values. The test for null comes first because
  // the allocation may have failed.
  if (h) *h = PlxDma{};
  if (!h) {
    PLX_SetLastErr("PLX_DMAOpen: Failed allocating memory for PLX DMA struct\n");
    return kWdInsufficientResources;
  }
  h->channel = channel;
  // The two channels have neighbouring one-byte control registers, which is why they are read and
  // written as uint8_t throughout.
  h->csr_offset = plx::k9054DmaCsr0 + channel;
  h->int_mask = channel == 0 ? plx::kIntDma0Active : plx::kIntDma1Active;
  h->local_addr = local_addr;
  h->bytes = bytes;
  h->from_device = (options & kDmaToDevice) == 0;
  // Contiguous, because the channel gets one PCI address and one size for the whole transfer. Not
  // marked as allocated, so closing the DMA does not free the caller's buffer.
  uint32_t st = LockBuffer(dev, buf, options, bytes, true, false, &h->dma);
  if (st != kWdSuccess) {
    PLX_SetLastErr("PLX_DMAOpen: Failed locking a DMA buffer. Error 0x%X - %s\n", st, Stat2Str(st));
    g_spare_plx_dmas.give(h);
    return st;
  }
  // Mode 1 gives 0, mode 2 gives 1 and any other value 3, without a refusal. With the fixed 0x40
  // added, mode 2 writes 0x41 to the mode register.
  const uint32_t width_bits = mode == 1 ? 0u : mode == 2 ? 1u : 3u;
  kit::Backend& be = kit::CurrentBackend();
  // An interrupt left from an earlier transfer is cleared before the channel is set up. Nothing
  // moves yet: the writes here only prepare it, and PLX_DMAStart sets it going.
  WriteOpen<uint8_t>(be, dev, 0, h->csr_offset, plx::kDmaCsrClearInt);
  WriteOpen<uint32_t>(be, dev, 0, DmaReg(channel, plx::k9054DmaMode0), width_bits | 0x40u);
  WriteOpen<uint32_t>(be, dev, 0, DmaReg(channel, plx::k9054DmaPadr0),
                      static_cast<uint32_t>(h->dma->pages[0].bus_addr));
  WriteOpen<uint32_t>(be, dev, 0, DmaReg(channel, plx::k9054DmaLadr0), local_addr);
  WriteOpen<uint32_t>(be, dev, 0, DmaReg(channel, plx::k9054DmaSiz0), bytes);
  WriteOpen<uint32_t>(be, dev, 0, DmaReg(channel, plx::k9054DmaDpr0),
                      h->from_device ? plx::kDprLocalToPci : 0u);
  // Listed last, when the registers are written; PLX_DMAStart and PLX_DMAClose accept only listed
  // handles.
  g_plx_dmas.insert(h);
  *dma = h;
  return kWdSuccess;
}

void PLX_DMAStart(WDC_DEVICE_HANDLE dev, PLX_DMA_HANDLE dma) {
  std::lock_guard<std::recursive_mutex> lock(g_mutex);
  // There is no return value, so a bad handle ends quietly and the caller sees only that the
  // transfer does not get done.
  if (!ValidDevice(dev) || !dma || g_plx_dmas.count(dma) == 0) return;
  WDC_DMASyncCpu(dma->dma);
  WriteOpen<uint8_t>(kit::CurrentBackend(), dev, 0, dma->csr_offset,
                     plx::kDmaCsrEnable | plx::kDmaCsrStart);
}

bool PLX_DMAIsDone(WDC_DEVICE_HANDLE dev, PLX_DMA_HANDLE dma) {
  if (!dma) return false;
  uint8_t csr = 0;
  // False stands for a register that could not be read as well as for a transfer still running, so
  // a loop waiting for true needs a time limit of its own.
  if (WDC_ReadAddr8(dev, 0, dma->csr_offset, &csr) != kWdSuccess) return false;
  return (csr & plx::kDmaCsrDone) != 0;
}

void PLX_DMASyncIo(PLX_DMA_HANDLE dma) {
  if (dma) WDC_DMASyncIo(dma->dma);
}

uint32_t PLX_DMAClose(WDC_DEVICE_HANDLE dev, PLX_DMA_HANDLE dma) {
  std::lock_guard<std::recursive_mutex> lock(g_mutex);
  if (!dma || g_plx_dmas.count(dma) == 0) {
    PLX_SetLastErr("PLX_DMAClose: NULL DMA handle (device handle 0x%p)\n", static_cast<void*>(dev));
    return kWdInvalidHandle;
  }
  // The device may have been closed already. The registers are then out of reach, but the buffer
  // is still unlocked below.
  if (ValidDevice(dev)) {
    kit::Backend& be = kit::CurrentBackend();
    uint8_t csr = 0;
    // A failed read leaves csr at 0, which shows the channel as not enabled, and so no abort is
    // sent.
    ReadOpen(be, dev, 0, dma->csr_offset, &csr);
    // Stop a transfer still running.
    if (!(csr & plx::kDmaCsrDone) && (csr & plx::kDmaCsrEnable))
      WriteOpen<uint8_t>(be, dev, 0, dma->csr_offset, plx::kDmaCsrAbort);
    WriteOpen<uint8_t>(be, dev, 0, dma->csr_offset, plx::kDmaCsrClearInt);
  }
  // Comes after the abort, so the channel is told to stop before the backend lets go of the
  // buffer.
  uint32_t st = WDC_DMABufUnlock(dma->dma);
  if (st != kWdSuccess)
    PLX_SetLastErr("PLX_DMAClose: Failed unlocking DMA buffer. Error 0x%X - %s\n", st,
                   Stat2Str(st));
  // Done even when the unlock failed: the handle is dead either way, and the caller learns of the
  // failure from the status and the last error.
  g_plx_dmas.erase(dma);
  g_spare_plx_dmas.give(dma);
  return st;
}

const char* Stat2Str(uint32_t status) {
  // The backend may have a fuller text for a failure, so it is asked first and the table serves as
  // the fallback. Success skips this, and so neither takes the lock nor selects a backend.
  if (status != kWdSuccess) {
    std::lock_guard<std::recursive_mutex> lock(g_mutex);
    if (const char* text = kit::CurrentBackend().StatusText(status)) return text;
  }
  switch (status) {
    case kWdSuccess:
      return "Success";
    case kWdRequestFailed:
      return "Request not carried out";
    case kWdInvalidHandle:
      return "Invalid handle";
    case kWdInvalidParameter:
      return "Invalid parameter";
    case kWdInsufficientResources:
      return "Insufficient resources";
    case kWdNotImplemented:
      return "Function not implemented";
    case kWdDeviceNotFound:
      return "Device not found";
    case kWdNoResourcesOnDevice:
      return "No usable resources on the device";
    case kWdNotBoundToVfio:
      return "The card is not bound to vfio-pci (bind it with scripts/bind-vfio.sh)";
    case kWdVfioGroupAccess:
      return "No access to the card's /dev/vfio group file (install the udev rules and join "
             "group qv)";
    case kWdNoIommuGroup:
      return "The card has no IOMMU group (turn the IOMMU on in the firmware and on the kernel "
             "command line)";
    case kWdBarNotMappable:
      return "An address space of the card can be neither mapped nor read through VFIO";
    case kWdVfioGroupBusy:
      return "The card's VFIO group is held by another program (one program per group)";
    case kWdConfigRestricted:
      return "The configuration space past its first 64 bytes needs privilege (open the card "
             "through VFIO)";
    case kWdNoOpenDevice:
      return "The address belongs to no card opened by this program";
    case kWdPortAccessDenied:
      return "The I/O ports cannot be reached (the program needs CAP_SYS_RAWIO: sudo setcap "
             "cap_sys_rawio+ep <program>)";
    case kWdDmaNoIommu:
      return "DMA refused: in no-IOMMU mode a buffer cannot be mapped for the card";
    case kWdVfioFailed:
      return "A VFIO request of the kernel failed";
    case kWdPortNotRegistered:
      return "The port belongs to no card of the settings (no registered ISA window, no open PCI "
             "card)";
    case kWdPortsOfTheSystem:
      return "The ISA window lies on ports of the system or of a kernel driver";
    case kWdDmaNeedsVfio:
      return "DMA refused: the card is reached through its sysfs resource files (bind it to "
             "vfio-pci for DMA)";
    case kWdVfioGroupNotViable:
      return "The card's IOMMU group holds devices not bound to vfio-pci (bind every device of "
             "the group)";
    // This is -1 as an unsigned number, the value KernelDeviceOpen returns when it fails.
    case 0xFFFFFFFFu:
      return "Kernel device cannot be opened";
    default:
      return "Unrecognized error code";
  }
}

}  // namespace qv
