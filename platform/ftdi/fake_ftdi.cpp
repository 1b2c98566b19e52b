/*
 * Turns a JSON description into virtual FTDI devices and serves them as a Backend. MakeFakeBackend
 * checks the description, Make gives each device a Virtual record with its own store and model,
 * and Open hands out FakeDevice handles that pass data and mode changes on to that model. List
 * order, ownership, generation numbers and EEPROM texts go through the StateFile, so processes on
 * the same description see the same devices, while faults and cycle positions stay in this
 * process. Each unplug or port cycle raises the device's generation, and a handle is alive only
 * while the generation it was opened with still matches.
 */
#include "platform/ftdi/fake_ftdi.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "platform/ftdi/fake_state.h"
#include "platform/ftdi/ftdi_model.h"
#include "platform/rt/rt_module.h"
#include "platform/rt/rt_time.h"

namespace qv::ftdi {

using nlohmann::json;

namespace {

bool ProcessAlive(long pid) {
  // Signal 0 delivers nothing and only tests that the process exists; EPERM means it does, under
  // another user. The pid > 0 test comes first because kill takes 0 and negative values as process
  // groups, and 0 stands for "no owner" here.
  return pid > 0 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM);
}

// ---- The description ----------------------------------------------------------------

struct DeviceDesc {
  DeviceEntry entry;
  // Makes the device look held by someone else: List flags it as opened and Open refuses it,
  // whatever the state file says.
  bool open_elsewhere = false;
  // Size in bytes; 0 leaves the device without a user area, so reads return no bytes and any
  // non-empty write is refused.
  DWORD user_area = 0;
  std::string manufacturer = "FTDI";
  std::string manufacturer_id = "FT";
  // "none" selects PlainModel in Make; any other name is looked up by FactoryOf.
  std::string model = "none";
  std::map<std::string, Device::Fault> faults;
  json options;       // the device's object: the model reads its own keys
  std::string where;  // "device \"<serial>\""
};

// Each key is optional and an absent one leaves the field of *fault at its default. A key of the
// wrong type rejects the whole fault.
bool ParseFault(const json& f, Device::Fault* fault) {
  if (!f.is_object()) return false;
  uint64_t v = 0;
  if (f.contains("status")) {
    if (!DescriptionNumber(f["status"], 0xFFFFFFFF, &v)) return false;
    fault->status = static_cast<FT_STATUS>(v);
  }
  if (f.contains("short")) {
    if (!DescriptionNumber(f["short"], 0xFFFFFF, &v)) return false;
    fault->short_bytes = static_cast<long>(v);
  }
  if (f.contains("silence")) {
    if (!f["silence"].is_boolean()) return false;
    fault->silence = f["silence"].get<bool>();
  }
  return true;
}

bool ParseDevice(const json& d, size_t index, DeviceDesc* out, std::string* error) {
  // Errors name the device by its zero-based index until the serial is known, then by the serial.
  std::string where = "device " + std::to_string(index);
  if (!d.is_object()) {
    *error = where + " must be a JSON object";
    return false;
  }
  // The size test is >= because the terminating NUL must also fit in kFtSerialSize. An empty
  // serial is refused too: the serial is the key for the device in the state file and in every
  // lookup.
  if (!d.contains("serial") || !d["serial"].is_string() ||
      d["serial"].get_ref<const std::string&>().empty() ||
      d["serial"].get_ref<const std::string&>().size() >= kFtSerialSize) {
    *error = where + ": needs a \"serial\" of 1 to 15 characters";
    return false;
  }
  DeviceEntry& e = out->entry;
  e.serial = d["serial"].get<std::string>();
  where = "device \"" + e.serial + "\"";
  // The limits are one below the buffer sizes, again for the NUL, so EeRead can copy these texts
  // without cutting them.
  if (!DescriptionText(d, "description", kFtDescriptionSize - 1, &e.description, error, where) ||
      !DescriptionText(d, "manufacturer", kFtManufacturerSize - 1, &out->manufacturer, error,
                       where) ||
      !DescriptionText(d, "manufacturer_id", kFtManufacturerIdSize - 1, &out->manufacturer_id,
                       error, where) ||
      !DescriptionText(d, "model", 32, &out->model, error, where))
    return false;
  e.type = FT_DEVICE_232H;
  if (d.contains("type")) {
    static const std::map<std::string, DWORD> names = {
        {"BM", FT_DEVICE_BM},       {"AM", FT_DEVICE_AM},       {"232R", FT_DEVICE_232R},
        {"2232H", FT_DEVICE_2232H}, {"4232H", FT_DEVICE_4232H}, {"232H", FT_DEVICE_232H},
        {"X", FT_DEVICE_X_SERIES}};
    uint64_t v = 0;
    // A known name wins; anything else, including an unknown string, goes to DescriptionNumber,
    // with FT_DEVICE_X_SERIES as the highest value.
    if (d["type"].is_string() && names.count(d["type"].get<std::string>())) {
      e.type = names.at(d["type"].get<std::string>());
    } else if (DescriptionNumber(d["type"], FT_DEVICE_X_SERIES, &v)) {
      e.type = static_cast<DWORD>(v);
    } else {
      *error = where + ": \"type\" must be BM, AM, 232R, 2232H, 4232H, 232H, X or a number 0..9";
      return false;
    }
  }
  // The default goes into v first, and a missing "id" skips the parse and keeps it. The upper half
  // is the vendor and the lower half the product: 0x04036014 gives 0x0403 and 0x6014 in EeRead.
  uint64_t v = e.type == FT_DEVICE_232R ? 0x04036001 : 0x04036014;
  if (d.contains("id") && !DescriptionNumber(d["id"], 0xFFFFFFFF, &v)) {
    *error = where + ": \"id\" must be a number (vendor << 16 | product)";
    return false;
  }
  e.id = static_cast<DWORD>(v);
  // Without a "loc_id" the first device gets 1, the second 2 and so on, so the default is nonzero.
  v = index + 1;
  if (d.contains("loc_id") && !DescriptionNumber(d["loc_id"], 0xFFFFFFFF, &v)) {
    *error = where + ": \"loc_id\" must be a number";
    return false;
  }
  e.loc_id = static_cast<DWORD>(v);
  // Runs after the type is final, since the flag depends on it: the three H types are high speed,
  // the others keep their flags as they are.
  if (e.type == FT_DEVICE_232H || e.type == FT_DEVICE_2232H || e.type == FT_DEVICE_4232H)
    e.flags |= FT_FLAGS_HISPEED;
  if (d.contains("open_elsewhere")) {
    if (!d["open_elsewhere"].is_boolean()) {
      *error = where + ": \"open_elsewhere\" must be true or false";
      return false;
    }
    out->open_elsewhere = d["open_elsewhere"].get<bool>();
  }
  v = 0;
  if (d.contains("user_area") && !DescriptionNumber(d["user_area"], 1024, &v)) {
    *error = where + ": \"user_area\" must be a number of bytes from 0 to 1024";
    return false;
  }
  out->user_area = static_cast<DWORD>(v);
  if (d.contains("faults")) {
    if (!d["faults"].is_object()) {
      *error = where + ": \"faults\" must be an object of call: fault";
      return false;
    }
    for (auto it = d["faults"].begin(); it != d["faults"].end(); ++it) {
      Device::Fault f;
      // rfind with position 0 is a prefix test. Only the prefix is checked, and FaultFor later
      // matches the whole name exactly.
      if (it.key().rfind("FT_", 0) != 0 || !ParseFault(it.value(), &f)) {
        *error = where + ": bad fault for \"" + it.key() +
                 "\" (a call FT_...: {\"status\", \"short\", \"silence\"})";
        return false;
      }
      out->faults[it.key()] = f;
    }
  }
  out->options = d;
  out->where = where;
  return true;
}

// ---- The models -----------------------------------------------------------------------

std::map<std::string, FakeModelFactory>& Models() {
  // Built on first use, so RegisterFakeModel also works when it is called during the static
  // initialization of another source file.
  static std::map<std::string, FakeModelFactory> models;
  return models;
}

// The factory of a model name; models the program does not link come from the
// model module. Null with a text when there is none.
FakeModelFactory FactoryOf(const DeviceDesc& desc, std::string* error) {
  std::string module_error;
  // The module is loaded only when the name is still unknown, and the name is then looked up
  // again, since loading may have registered it.
  if (!FakeModelRegistered(desc.model))
    LoadFakeModelsInto<FakeModelFactory, &FakeModelRegistered, &RegisterFakeModel,
                       kFakeModelInterface, kFakeModelJsonVersion>(
        kFakeModelEntryName, "the FTDI device models", "the FTDI layer", &module_error);
  if (FakeModelRegistered(desc.model)) return Models()[desc.model];
  // Lists the accepted names in the error text: with models a and b registered it reads "none",
  // "a" or "b", the last one joined by "or".
  std::string names = "\"none\"";
  size_t i = 0;
  for (const auto& [name, factory] : Models())
    names += (++i == Models().size() ? " or \"" : ", \"") + name + "\"";
  *error = desc.where + ": \"model\" must be " + names;
  if (!module_error.empty()) *error += " (" + module_error + ")";
  return nullptr;
}

// What a plain device does: in a bit-bang mode the pins follow the bytes written.
class PlainModel final : public FakeModel {
 public:
  void Write(const uint8_t* data, size_t bytes, std::deque<uint8_t>&) override {
    // Only the last byte of a write stays visible on the pins; the test on bytes keeps data[bytes
    // - 1] in range for an empty write.
    if (bytes && (mode_ == FT_BITMODE_ASYNC_BITBANG || mode_ == FT_BITMODE_SYNC_BITBANG))
      out_ = data[bytes - 1];
  }
  // Pins outside the mask are inputs and read as 1: with mask 0x0F and a last byte of 0x05 the
  // result is 0xF5.
  uint8_t Pins() override { return static_cast<uint8_t>((out_ & mask_) | ~mask_); }

 private:
  uint8_t out_ = 0xFF;
};

class FakeBackend;

// A device's part of the state file.
class DeviceStore final : public FakeStore {
 public:
  // Keeps a reference to the backend's StateFile, so the backend must outlive the store. It does:
  // devices_ is declared after state_ and is destroyed first.
  DeviceStore(StateFile& state, std::string serial) : state_(state), serial_(std::move(serial)) {}
  std::vector<uint8_t> LoadBlob(const std::string& key) override {
    json j = state_.Read();
    std::vector<uint8_t> b;
    const json* v = Find(j, key);
    // A missing key or a value that is not a string gives an empty vector, so callers need no
    // separate test for "not stored yet".
    if (v && v->is_string()) ParseHex(v->get<std::string>(), &b);
    return b;
  }
  void StoreBlob(const std::string& key, const std::vector<uint8_t>& bytes) override {
    state_.Update([&](json& j) { j["dev"][serial_][key] = ToHex(bytes); });
  }
  uint32_t LoadWord(const std::string& key, uint32_t dflt) override {
    json j = state_.Read();
    const json* v = Find(j, key);
    // A non-negative integer parsed from the file has the unsigned type in nlohmann::json, so a
    // stored word passes this test after a round trip.
    return v && v->is_number_unsigned() ? v->get<uint32_t>() : dflt;
  }
  void StoreWord(const std::string& key, uint32_t value) override {
    state_.Update([&](json& j) { j["dev"][serial_][key] = value; });
  }

 private:
  // Tests each level before indexing it, because operator[] on a const json must not be used with
  // a missing key. The result points into j, so the caller has to keep j alive while using it.
  const json* Find(const json& j, const std::string& key) const {
    if (!j.contains("dev") || !j["dev"].contains(serial_) || !j["dev"][serial_].is_object() ||
        !j["dev"][serial_].contains(key))
      return nullptr;
    return &j["dev"][serial_][key];
  }
  StateFile& state_;
  std::string serial_;
};

// A device of the description; the host of its model.
struct Virtual final : FakeModelHost {
  const json& Options() const override { return desc.options; }
  const std::string& Where() const override { return desc.where; }
  double Now() override { return qv::Timer(); }
  FakeStore& Store() override { return *store; }

  DeviceDesc desc;
  std::unique_ptr<DeviceStore> store;
  // Declared after desc and store, so it is destroyed before them; the model reaches both through
  // its host.
  std::unique_ptr<FakeModel> model;
  // Starts as a copy of desc.faults, and the setters change only this copy.
  std::map<std::string, Device::Fault> faults;  // this process
  // Anything but FT_OK is returned by Open once the device is known to be plugged in.
  FT_STATUS open_fault = FT_OK;
  // Negative keeps the device's place in the list when the port is cycled.
  int cycle_position = -1;
  bool open_here = false;
  uint64_t open_gen = 0;  // the generation open_here belongs to
};

// Not owned: the backend made last sets it and clears it on destruction.
FakeBackend* g_current = nullptr;

class FakeBackend final : public Backend, public FakeFtdi {
 public:
  // The devices of a description and their models; null with a text when a
  // model refuses its device.
  static std::unique_ptr<FakeBackend> Make(std::string state_path, std::vector<DeviceDesc> descs,
                                           std::string* error) {
    auto backend = std::unique_ptr<FakeBackend>(new FakeBackend(std::move(state_path)));
    for (DeviceDesc& d : descs) {
      // The record lives on the heap because its model and open handles keep references to it,
      // which must survive the growth of devices_.
      auto v = std::make_unique<Virtual>();
      v->desc = std::move(d);
      v->faults = v->desc.faults;
      v->store = std::make_unique<DeviceStore>(backend->state_, v->desc.entry.serial);
      if (v->desc.model == "none") {
        v->model = std::make_unique<PlainModel>();
      } else {
        FakeModelFactory factory = FactoryOf(v->desc, error);
        // The store is set before this call, so a factory may already use Store() as well as the
        // options. A null result abandons the whole backend.
        if (factory) v->model = factory(*v, error);
        if (!v->model) return nullptr;
      }
      backend->devices_.push_back(std::move(v));
    }
    g_current = backend.get();
    return backend;
  }
  ~FakeBackend() override {
    // An older backend destroyed after a newer one was made must leave the newer one current.
    if (g_current == this) g_current = nullptr;
  }

  const char* Name() const override { return "fake"; }

  // The plugged-in devices in list order.
  std::vector<Virtual*> Order() {
    json j = state_.Read();
    std::vector<Virtual*> out;
    // Once "order" is stored it is the complete list of plugged-in devices, so an empty array
    // means that none is. Until then all devices count as plugged in, in description order.
    // Serials that the description does not have are skipped.
    if (j.contains("order") && j["order"].is_array()) {
      for (const json& s : j["order"])
        if (s.is_string())
          if (Virtual* v = Find(s.get<std::string>())) out.push_back(v);
    } else {
      for (auto& v : devices_) out.push_back(v.get());
    }
    return out;
  }

  FT_STATUS List(std::vector<DeviceEntry>* list) override {
    list->clear();
    json j = state_.Read();
    for (Virtual* v : Order()) {
      DeviceEntry e = EntryOf(*v, j);
      const std::string& s = v->desc.entry.serial;
      // is_number_integer accepts signed and unsigned values: the pid is stored as a long but
      // comes back from the file as unsigned.
      const long owner =
          j.contains("owner") && j["owner"].contains(s) && j["owner"][s].is_number_integer()
              ? j["owner"][s].get<long>()
              : 0;
      // An owner that no longer runs does not count, so a process that died with the device open
      // does not block it. A device owned by this process gets no flag here.
      if (v->desc.open_elsewhere || (owner != ::getpid() && ProcessAlive(owner)))
        e.flags |= FT_FLAGS_OPENED;
      list->push_back(e);
    }
    return FT_OK;
  }

  FT_STATUS Open(const std::string& serial, std::unique_ptr<Device>* device) override;

  // FakeFtdi.
  bool Unplug(const std::string& serial) override {
    if (!Find(serial)) return false;
    // Read before Update, because Serials opens and locks the state file itself; inside the change
    // it would wait for the lock that Update already holds.
    std::vector<std::string> order = Serials();
    order.erase(std::remove(order.begin(), order.end(), serial), order.end());
    state_.Update([&](json& j) {
      j["order"] = order;
      // Raising the generation kills the open handles for good: one opened at generation 0 does
      // not match 1, even after the device is plugged in again.
      j["gen"][serial] = Gen(j, serial) + 1;
      if (j.contains("owner")) j["owner"].erase(serial);
    });
    return true;
  }
  bool Plug(const std::string& serial, int position) override {
    if (!Find(serial)) return false;
    std::vector<std::string> order = Serials();
    order.erase(std::remove(order.begin(), order.end(), serial), order.end());
    // The position counts in the list without the device: with A, B in the list, plugging A at 1
    // gives B, A. Larger positions are cut to the end. The generation stays as it is, so moving a
    // device that is already plugged in keeps its handles alive.
    const size_t at = position < 0 ? order.size() : std::min<size_t>(order.size(), position);
    order.insert(order.begin() + static_cast<long>(at), serial);
    state_.Update([&](json& j) { j["order"] = order; });
    return true;
  }
  bool Reorder(const std::vector<std::string>& serials) override {
    for (const std::string& s : serials)
      if (!Find(s)) return false;
    // The new list replaces the old one, so a device left out of it is no longer plugged in,
    // though its generation does not change.
    state_.Update([&](json& j) { j["order"] = serials; });
    return true;
  }
  void SetCyclePosition(const std::string& serial, int position) override {
    if (Virtual* v = Find(serial)) v->cycle_position = position;
  }
  void SetOpenFault(const std::string& serial, FT_STATUS status) override {
    if (Virtual* v = Find(serial)) v->open_fault = status;
  }
  void SetCallFault(const std::string& serial, const std::string& call,
                    Device::Fault fault) override {
    if (Virtual* v = Find(serial)) v->faults[call] = fault;
  }
  void ClearCallFaults(const std::string& serial) override {
    // Also drops the faults that came from the description, since they were copied into the same
    // map.
    if (Virtual* v = Find(serial)) v->faults.clear();
  }
  FakeModel* Model(const std::string& serial) override {
    Virtual* v = Find(serial);
    return v ? v->model.get() : nullptr;
  }

  // For the devices.
  Virtual* Find(const std::string& serial) {
    for (auto& v : devices_)
      if (v->desc.entry.serial == serial) return v.get();
    return nullptr;
  }
  // A device without a stored generation counts as 0, so a fresh or empty state file needs no
  // preparation.
  static uint64_t Gen(const json& j, const std::string& serial) {
    return j.contains("gen") && j["gen"].contains(serial) && j["gen"][serial].is_number_unsigned()
               ? j["gen"][serial].get<uint64_t>()
               : 0;
  }
  // Plugged in, and not re-enumerated since generation gen.
  bool Present(const std::string& serial, uint64_t gen) {
    json j = state_.Read();
    if (Gen(j, serial) != gen) return false;
    for (Virtual* v : Order())
      if (v->desc.entry.serial == serial) return true;
    return false;
  }
  // A description programmed into the EEPROM replaces the one from the JSON description, so a new
  // listing or open shows it. The caller passes the state so that one read can serve several
  // devices.
  DeviceEntry EntryOf(const Virtual& v, const json& j) {
    DeviceEntry e = v.desc.entry;
    const std::string& s = e.serial;
    if (j.contains("ee") && j["ee"].contains(s) && j["ee"][s].contains("description") &&
        j["ee"][s]["description"].is_string())
      e.description = j["ee"][s]["description"].get<std::string>();
    return e;
  }
  StateFile& State() { return state_; }
  void Closed(Virtual& v) {
    v.open_here = false;
    const std::string s = v.desc.entry.serial;
    state_.Update([&](json& j) {
      // The entry is removed only when it is this process's own, so a claim by another process
      // stays.
      if (j.contains("owner") && j["owner"].contains(s) && j["owner"][s] == ::getpid())
        j["owner"].erase(s);
    });
  }
  // A port cycle: the device enumerates again, at its place or where the test put it.
  void Cycled(Virtual& v) {
    const std::string s = v.desc.entry.serial;
    // The order is taken before the Update below, which holds the lock that Serials needs.
    std::vector<std::string> order = Serials();
    // With A, B, C in the list and position 0, cycling B gives B, A, C; a position past the end
    // puts the device last.
    if (v.cycle_position >= 0) {
      order.erase(std::remove(order.begin(), order.end(), s), order.end());
      order.insert(
          order.begin() + std::min<long>(static_cast<long>(order.size()), v.cycle_position), s);
    }
    v.model->Reset();
    v.model->SetBitMode(0, FT_BITMODE_RESET);
    state_.Update([&](json& j) {
      j["order"] = order;
      // Old handles, here and in other processes, stop matching from now on; dropping the owner in
      // the same step lets any process open the device again.
      j["gen"][s] = Gen(j, s) + 1;
      if (j.contains("owner")) j["owner"].erase(s);
    });
    v.open_here = false;
  }

 private:
  explicit FakeBackend(std::string state_path) : state_(std::move(state_path)) {}
  std::vector<std::string> Serials() {
    std::vector<std::string> out;
    for (Virtual* v : Order()) out.push_back(v->desc.entry.serial);
    return out;
  }
  StateFile state_;
  std::vector<std::unique_ptr<Virtual>> devices_;
};

class FakeDevice final : public Device {
 public:
  FakeDevice(FakeBackend& backend, Virtual& v, uint64_t gen, DeviceEntry entry)
      : backend_(backend), v_(v), gen_(gen), entry_(std::move(entry)) {}
  ~FakeDevice() override {
    // A dead handle must not release the device: its owner entry went with the unplug or cycle,
    // and a newer handle may hold the device by now.
    if (Alive()) backend_.Closed(v_);
  }
  bool Alive() override {
    // The two tests in memory come first, as Present has to read the state file.
    return !cycled_ && v_.model->Present() && backend_.Present(entry_.serial, gen_);
  }
  const DeviceEntry& Entry() override { return entry_; }
  // Nothing is fetched here: the model is given the receive queue in Send, so this only reports
  // whether the device is still there.
  FT_STATUS Fill() override { return Alive() ? FT_OK : FT_IO_ERROR; }
  FT_STATUS Send(const uint8_t* data, DWORD bytes, DWORD* written) override {
    v_.model->Write(data, bytes, Rx());
    *written = bytes;
    return FT_OK;
  }
  FT_STATUS Reset() override {
    // Unread replies are dropped together with the model's state, so none from before the reset
    // can be taken for a later answer.
    Rx().clear();
    v_.model->Reset();
    return FT_OK;
  }
  FT_STATUS SetBitMode(uint8_t mask, uint8_t mode) override {
    v_.model->SetBitMode(mask, mode);
    return FT_OK;
  }
  FT_STATUS GetBitMode(uint8_t* pins) override {
    *pins = v_.model->Pins();
    return FT_OK;
  }
  FT_STATUS Cycle() override {
    backend_.Cycled(v_);
    cycled_ = true;
    return FT_OK;
  }
  FT_STATUS EeRead(FtProgramData* data) override {
    json j = backend_.State().Read();
    const std::string& s = entry_.serial;
    // Without stored EEPROM data this is an empty object, and each text below then falls back to
    // the description.
    json ee = j.contains("ee") && j["ee"].contains(s) ? j["ee"][s] : json::object();
    auto text = [&](const char* key, const std::string& dflt) {
      return ee.contains(key) && ee[key].is_string() ? ee[key].get<std::string>() : dflt;
    };
    Copy(data->Manufacturer, kFtManufacturerSize, text("manufacturer", v_.desc.manufacturer));
    Copy(data->ManufacturerId, kFtManufacturerIdSize,
         text("manufacturer_id", v_.desc.manufacturer_id));
    Copy(data->Description, kFtDescriptionSize, text("description", v_.desc.entry.description));
    Copy(data->SerialNumber, kFtSerialSize, text("serial", s));
    data->VendorId = static_cast<uint16_t>(v_.desc.entry.id >> 16);
    data->ProductId = static_cast<uint16_t>(v_.desc.entry.id);
    return FT_OK;
  }
  FT_STATUS EeProgram(const FtProgramData& data) override {
    // A null text means "leave this field", so it fits. All texts are checked before Update, so a
    // refused call changes nothing.
    auto fits = [](const char* t, size_t size) { return !t || std::strlen(t) < size; };
    if (!fits(data.Manufacturer, kFtManufacturerSize) ||
        !fits(data.ManufacturerId, kFtManufacturerIdSize) ||
        !fits(data.Description, kFtDescriptionSize) || !fits(data.SerialNumber, kFtSerialSize))
      return FT_INVALID_PARAMETER;
    const std::string s = entry_.serial;
    backend_.State().Update([&](json& j) {
      // Indexing creates the missing levels, and fields that are not given keep their stored
      // value. The handle's own entry_ is a copy and keeps the old description until the next
      // open.
      json& ee = j["ee"][s];
      if (data.Manufacturer) ee["manufacturer"] = data.Manufacturer;
      if (data.ManufacturerId) ee["manufacturer_id"] = data.ManufacturerId;
      if (data.Description) ee["description"] = data.Description;
    });
    return FT_OK;
  }
  FT_STATUS UaSize(DWORD* size) override {
    *size = v_.desc.user_area;
    return FT_OK;
  }
  FT_STATUS UaRead(uint8_t* data, DWORD size, DWORD* read) override {
    std::vector<uint8_t> ua = v_.store->LoadBlob("user_area");
    // Brings the blob to the configured size, so an area that was not written yet, or was stored
    // shorter, reads as zeros. A request for 100 bytes from a 64-byte area then copies 64 and
    // reports 64.
    ua.resize(v_.desc.user_area, 0);
    const DWORD n = std::min<DWORD>(size, v_.desc.user_area);
    std::copy(ua.begin(), ua.begin() + n, data);
    *read = n;
    return FT_OK;
  }
  FT_STATUS UaWrite(const uint8_t* data, DWORD size) override {
    if (size > v_.desc.user_area) return FT_INVALID_PARAMETER;
    // The old content is loaded first because the blob is stored whole: writing 4 bytes to a
    // 64-byte area must keep the other 60.
    std::vector<uint8_t> ua = v_.store->LoadBlob("user_area");
    ua.resize(v_.desc.user_area, 0);
    std::copy(data, data + size, ua.begin());
    v_.store->StoreBlob("user_area", ua);
    return FT_OK;
  }
  Fault FaultFor(const char* call) override {
    auto it = v_.faults.find(call);
    return it == v_.faults.end() ? Fault{} : it->second;
  }

 private:
  static void Copy(char* dst, size_t size, const std::string& src) {
    // A null target is a field the caller did not ask for. Otherwise at most size - 1 characters
    // are copied, so a 16-byte buffer holds 15 and the NUL.
    if (!dst) return;
    const size_t n = std::min(size - 1, src.size());
    std::memcpy(dst, src.data(), n);
    dst[n] = '\0';
  }
  FakeBackend& backend_;
  Virtual& v_;
  uint64_t gen_;
  DeviceEntry entry_;
  bool cycled_ = false;
};

FT_STATUS FakeBackend::Open(const std::string& serial, std::unique_ptr<Device>* device) {
  Virtual* v = Find(serial);
  // Taking the current generation makes the Present call below a test of whether the device is
  // plugged in now.
  const uint64_t now_gen = v ? Gen(state_.Read(), serial) : 0;
  if (!v || !Present(serial, now_gen)) return FT_DEVICE_NOT_FOUND;
  if (v->open_fault != FT_OK) return v->open_fault;
  // A handle of an earlier generation (the device was unplugged since) no
  // longer holds the device.
  if ((v->open_here && v->open_gen == now_gen) || v->desc.open_elsewhere)
    return FT_DEVICE_NOT_OPENED;
  bool taken = false;
  uint64_t gen = 0;
  json snapshot;
  // The owner is checked and set under one exclusive lock, so two processes cannot both take the
  // device. The generation and the snapshot come from the same moment, so the handle's entry
  // matches the state it was opened in.
  state_.Update([&](json& j) {
    const long owner =
        j.contains("owner") && j["owner"].contains(serial) && j["owner"][serial].is_number_integer()
            ? j["owner"][serial].get<long>()
            : 0;
    // A claim left by a dead process, or by this one, is overwritten instead of refused.
    if (owner != 0 && owner != ::getpid() && ProcessAlive(owner)) {
      taken = true;
      return;
    }
    j["owner"][serial] = static_cast<long>(::getpid());
    gen = Gen(j, serial);
    snapshot = j;
  });
  if (taken) return FT_DEVICE_NOT_OPENED;
  v->open_here = true;
  v->open_gen = gen;
  *device = std::make_unique<FakeDevice>(*this, *v, gen, EntryOf(*v, snapshot));
  return FT_OK;
}

}  // namespace

std::unique_ptr<Backend> MakeFakeBackend(const std::string& path, std::string* error) {
  // The empty state path makes StateFile work without a file, which suffices for a backend with no
  // devices.
  if (path.empty()) return FakeBackend::Make("", {}, error);
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = "cannot open the description";
    return nullptr;
  }
  // A description is small: never read more than 16 MiB of it.
  std::string text;
  char buf[65536];
  // The last block is usually short, which makes read fail although gcount is above 0: 70000 bytes
  // arrive as 65536 and then 4464, and the next pass ends the loop.
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    text.append(buf, static_cast<size_t>(in.gcount()));
    if (text.size() > (16u << 20)) {
      *error = "the description is larger than 16 MiB";
      return nullptr;
    }
  }
  // The false turns exceptions off, so bad input shows up as a discarded value.
  json root = json::parse(text, nullptr, false);
  if (root.is_discarded()) {
    *error = "not valid JSON";
    return nullptr;
  }
  if (!root.is_object() || !root.contains("devices") || !root["devices"].is_array()) {
    *error = "the description must be an object with a \"devices\" array";
    return nullptr;
  }
  std::vector<DeviceDesc> descs;
  std::set<std::string> serials;
  for (const json& d : root["devices"]) {
    DeviceDesc desc;
    if (!ParseDevice(d, descs.size(), &desc, error)) return nullptr;
    // Serials must be unique because state entries and Find go by serial alone.
    if (!serials.insert(desc.entry.serial).second) {
      *error = "two devices have the serial number \"" + desc.entry.serial + "\"";
      return nullptr;
    }
    descs.push_back(std::move(desc));
  }
  return FakeBackend::Make(path + ".state", std::move(descs), error);
}

FakeFtdi* CurrentFakeFtdi() { return g_current; }

void RegisterFakeModel(const std::string& name, FakeModelFactory factory) {
  Models()[name] = factory;
}

bool FakeModelRegistered(const std::string& name) { return Models().count(name) != 0; }

}  // namespace qv::ftdi
