/*
 * Provides an in-process serial backend whose boards leave the protocol to pluggable models. Each
 * entry of a JSON description becomes a Board, and a factory looked up by model name builds the
 * model, with the Board as its host for options and stored blobs. A port hands each written byte
 * to the model and queues the timed answers in the Board until they are read. Plugged flags and
 * blobs live in a state file, which is read again on each listing and open so that changes by
 * other processes show up.
 */
#include "platform/serial/fake_serial.h"

#include <algorithm>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "platform/ftdi/fake_state.h"
#include "platform/ftdi/ftdi_model.h"
#include "platform/rt/rt_module.h"
#include "platform/rt/rt_time.h"

namespace qv::serial {

using nlohmann::json;

namespace {

// ---- The models -----------------------------------------------------------------------

std::map<std::string, BoardModelFactory>& Models() {
  // A local static is built on first use, so models can register even during static
  // initialization, whatever the order of the source files.
  static std::map<std::string, BoardModelFactory> models;
  return models;
}

// ---- The boards -----------------------------------------------------------------------

// A board of the description; the host of its model.
struct Board final : BoardModelHost {
  // Keeps a reference to the backend's state file, so a Board must not outlive its backend.
  Board(ftdi::StateFile& state, json options) : state_(state), options_(std::move(options)) {}
  const json& Options() const override { return options_; }
  // Reads the state file on each call instead of caching, so it sees what other processes stored.
  // A missing board or key, or a value that is no string, gives an empty result.
  std::vector<uint8_t> LoadBlob(const std::string& key) override {
    const json j = state_.Read();
    std::vector<uint8_t> bytes;
    if (j.contains(Key()) && j[Key()].is_object() && j[Key()].contains(key) &&
        j[Key()][key].is_string())
      ftdi::ParseHex(j[Key()][key].get<std::string>(), &bytes);
    return bytes;
  }
  void StoreBlob(const std::string& key, const std::vector<uint8_t>& bytes) override {
    const std::string hex = ftdi::ToHex(bytes);
    // The blob sits next to "plugged" under the board's key, so a model that uses "plugged" as a
    // blob name would overwrite that flag.
    state_.Update([&](json& j) { j[Key()][key] = hex; });
  }
  // Depends on com, which is 0 until ParseBoard() has set it. The model must therefore be created
  // after parsing, or its blobs would land under "COM0".
  std::string Key() const { return "COM" + std::to_string(com); }

  int com = 0;
  std::string name = "Arduino Leonardo";  // the listing's product text
  std::unique_ptr<BoardModel> model;
  bool plugged = true;
  bool open = false;
  std::vector<LineByte> rx;  // in line order, times not falling
  Settings settings;         // of the last open

 private:
  ftdi::StateFile& state_;
  json options_;
};

// The backend's keys of a board: "com", "name", "plugged" and "model"; the
// model reads the rest.
bool ParseBoard(const json& j, Board* b, std::string* model, std::string* error) {
  if (!j.is_object()) {
    *error = "an Arduino board must be an object";
    return false;
  }
  if (!j.contains("com") || !j["com"].is_number_integer() || j["com"].get<int>() < 1 ||
      j["com"].get<int>() > kMaxComPort) {
    *error = "an Arduino board needs \"com\" 1..255";
    return false;
  }
  // Set before the remaining keys, because Key() supplies the port name for their error texts.
  b->com = j["com"].get<int>();
  const std::string where = "the Arduino board on " + b->Key();
  if (!ftdi::DescriptionText(j, "name", 63, &b->name, error, where) ||
      !ftdi::DescriptionText(j, "model", 32, model, error, where))
    return false;
  // A missing key means plugged in. Any value other than true, even the number 1, means unplugged.
  b->plugged = !j.contains("plugged") || j["plugged"] == true;
  return true;
}

// Tries the registry first and loads the module of models only for a name that is not there yet.
// If the name is still unknown afterwards, the loader's own message is added to the error.
BoardModelFactory FactoryOf(const std::string& model, const std::string& where,
                            std::string* error) {
  std::string module_error;
  if (!BoardModelRegistered(model))
    LoadFakeModelsInto<BoardModelFactory, &BoardModelRegistered, &RegisterBoardModel,
                       kBoardModelInterface, kBoardModelJsonVersion>(
        kBoardModelEntryName, "the board models", "the serial layer", &module_error);
  // The test also keeps operator[] from inserting a null factory for an unknown name.
  if (BoardModelRegistered(model)) return Models()[model];
  *error = where + ": no board model \"" + model + "\"";
  if (!module_error.empty()) *error += " (" + module_error + ")";
  return nullptr;
}

// ---- The in-process backend ----------------------------------------------------------

class FakeBackend : public Backend, public FakeArduinos {
 public:
  explicit FakeBackend(std::string state_path) : state_(std::move(state_path)) {}
  ~FakeBackend() override;

  // The boards of a description ("arduino" of the JSON root); false with a text.
  bool AddBoards(const json& list, std::string* error) {
    // Stops at the first bad entry and leaves the earlier boards in place, so the caller has to
    // discard the backend on false.
    for (const auto& jb : list) {
      auto b = std::make_unique<Board>(state_, jb);
      std::string model = "laser_unit";
      if (!ParseBoard(jb, b.get(), &model, error)) return false;
      if (Find(b->com)) {
        *error = "two Arduino boards on COM" + std::to_string(b->com);
        return false;
      }
      BoardModelFactory factory = FactoryOf(model, "the Arduino board on " + b->Key(), error);
      // A null factory leaves the model null as well, so the next line catches both failures. The
      // model is given a reference to *b; the unique_ptr keeps that address stable while boards_
      // grows.
      if (factory) b->model = factory(*b, error);
      if (!b->model) return false;
      boards_.push_back(std::move(b));
    }
    // Has to wait until the boards have their models, since Load() calls Reload() on each without
    // a null check.
    Load();
    return true;
  }

  std::vector<SerialPortEntry> List() override {
    Load();
    std::vector<SerialPortEntry> list;
    for (const auto& b : boards_) {
      if (!b->plugged) continue;
      SerialPortEntry e;
      e.com = b->com;
      e.path = "fake:COM" + std::to_string(e.com);
      e.product = b->name;
      e.friendly_name = e.product + " (COM" + std::to_string(e.com) + ")";
      e.usb_vid = 0x2341;
      e.usb_pid = 0x8036;
      list.push_back(std::move(e));
    }
    return list;
  }

  std::unique_ptr<Port> Open(int com, const Settings& settings, int* error) override;

  BoardModel* Model(int com) override {
    Board* b = Find(com);
    return b ? b->model.get() : nullptr;
  }
  bool Unplug(int com) override { return SetPlugged(com, false); }
  bool Plug(int com) override { return SetPlugged(com, true); }
  Settings LastSettings(int com) override {
    Board* b = Find(com);
    return b ? b->settings : Settings{};
  }

 private:
  Board* Find(int com) {
    for (auto& b : boards_)
      if (b->com == com) return b.get();
    return nullptr;
  }
  bool SetPlugged(int com, bool plugged) {
    Board* b = Find(com);
    if (!b) return false;
    b->plugged = plugged;
    state_.Update([&](json& j) { j[b->Key()]["plugged"] = plugged; });
    return true;
  }
  // What other processes changed.
  void Load() {
    // Takes over just the plugged flag; the model fetches its own data in Reload(). List() gets
    // here too, so a model can be reloaded while its port is open.
    const json j = state_.Read();
    for (auto& b : boards_) {
      const std::string key = b->Key();
      if (j.contains(key) && j[key].is_object() && j[key].contains("plugged") &&
          j[key]["plugged"].is_boolean())
        b->plugged = j[key]["plugged"].get<bool>();
      b->model->Reload();
    }
  }

  // Declared before boards_ and thus destroyed after them, as the boards refer to it.
  ftdi::StateFile state_;
  std::vector<std::unique_ptr<Board>> boards_;
};

FakeBackend* g_current = nullptr;

FakeBackend::~FakeBackend() {
  if (g_current == this) g_current = nullptr;
}

class FakePort : public Port {
 public:
  // The port refers to the Board without owning it, and its destructor still writes to it, so
  // ports must be destroyed before the backend.
  explicit FakePort(Board& board) : b_(board) {
    b_.open = true;
    b_.rx.clear();
  }
  ~FakePort() override { b_.open = false; }

  int Write(uint8_t byte, double) override {
    if (!b_.plugged) return kRs232DeviceGone;
    std::vector<LineByte> out;
    b_.model->Receive(byte, Timer(), &out);
    // The line keeps the order: a late byte holds back what follows it.
    for (auto o : out) {
      // A byte due at 10.5 behind one due at 13.0 is moved to 13.0, so the front of the queue is
      // the next one due.
      if (!b_.rx.empty() && b_.rx.back().at > o.at) o.at = b_.rx.back().at;
      b_.rx.push_back(o);
    }
    return 1;
  }
  int ReadByte(double timeout) override {
    if (!b_.plugged) return kRs232DeviceGone;
    const double now = Timer();
    // Waits just until the byte is due if that falls within the timeout; otherwise it sits out the
    // whole timeout and leaves the byte queued.
    if (!b_.rx.empty() && b_.rx.front().at <= now + timeout) {
      if (b_.rx.front().at > now) Delay(b_.rx.front().at - now);
      const uint8_t v = b_.rx.front().byte;
      b_.rx.erase(b_.rx.begin());
      return v;
    }
    Delay(timeout);
    return kRs232Timeout;
  }
  int InQueue() override {
    if (!b_.plugged) return kRs232DeviceGone;
    const double now = Timer();
    int n = 0;
    // Bytes with a later time are still on the line and do not count.
    for (const auto& o : b_.rx)
      if (o.at <= now) ++n;
    return n;
  }
  int OutQueue() override { return b_.plugged ? 0 : kRs232DeviceGone; }
  int Flush(bool input) override {
    if (!b_.plugged) return kRs232DeviceGone;
    if (input) {
      const double now = Timer();
      // Bytes that are not yet due stay queued and arrive after the flush.
      b_.rx.erase(std::remove_if(b_.rx.begin(), b_.rx.end(),
                                 [&](const LineByte& o) { return o.at <= now; }),
                  b_.rx.end());
    }
    return 0;
  }

 private:
  Board& b_;
};

std::unique_ptr<Port> FakeBackend::Open(int com, const Settings& settings, int* error) {
  // Comes before the check below, so that a board unplugged by another process is refused.
  Load();
  Board* board = Find(com);
  if (!board || !board->plugged || board->open) {
    *error = board ? kRs232CannotOpen : kRs232UnknownDevice;
    return nullptr;
  }
  board->settings = settings;
  *error = 0;
  return std::make_unique<FakePort>(*board);
}

}  // namespace

FakeArduinos* CurrentFakeArduinos() { return g_current; }

std::unique_ptr<Backend> MakeFakeArduinoBackend(const std::string& description_path,
                                                std::string* error) {
  // Stands in for a null error pointer, so the code below can write through it unconditionally.
  std::string reason;
  if (!error) error = &reason;
  if (description_path.empty()) {
    // Without a description the backend has no boards: the listing is empty and each Open()
    // reports an unknown device.
    auto backend = std::make_unique<FakeBackend>("");
    g_current = backend.get();
    return backend;
  }
  std::ifstream in(description_path);
  std::stringstream ss;
  ss << in.rdbuf();
  const json j = json::parse(ss.str(), nullptr, false);
  if (!in || j.is_discarded() || !j.is_object()) {
    *error = "the description " + description_path + " is no JSON object";
    return nullptr;
  }
  auto backend = std::make_unique<FakeBackend>(description_path + ".serial.state");
  if (j.contains("arduino")) {
    if (!j["arduino"].is_array()) {
      *error = "\"arduino\" must be a list";
      return nullptr;
    }
    if (!backend->AddBoards(j["arduino"], error)) return nullptr;
  }
  // Set only after success, so a bad description leaves the pointer to an earlier backend alone.
  g_current = backend.get();
  return backend;
}

// Registering a name again replaces its factory; boards that exist keep the model they have.
void RegisterBoardModel(const std::string& name, BoardModelFactory factory) {
  Models()[name] = factory;
}

bool BoardModelRegistered(const std::string& name) { return Models().count(name) != 0; }

}  // namespace qv::serial
