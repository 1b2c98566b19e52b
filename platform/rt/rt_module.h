// The module of the fake devices' models (libqv_fake_cards.so, built from
// tests/fakes): the fake backends of the kit, the FTDI layer and the serial
// layer load it when a description names a model the program does not link.
#pragma once

#include <cstdint>
#include <string>

namespace qv {

// The module's file name.
constexpr const char* kFakeModelModuleName = "libqv_fake_cards.so";

// Where the module is looked for: QV_FAKE_MODELS when set, else the default.
std::string FakeModelModulePath();
// Beside the libraries of the running program: for code inside a shared
// library (a driver library), that library's folder; for code inside the
// program, <program folder>/../lib (a program in build/bin finds build/lib).
std::string DefaultFakeModelModulePath();

// Registers the module's models of one layer: opens the module at
// FakeModelModulePath() (once per process and path; it stays loaded, the
// registries keep its factories) and runs its entry of that name once per
// path, through `call`, which hands the entry the layer's registrar and gives
// back what the entry returned (-1: built for another interface). false with
// a one-line text, <what> "<path>" and why: cannot be loaded (...), have no
// entry "...", or were built for another version of <layer>.
bool LoadFakeModels(const char* entry, const char* what, const char* layer,
                    int (*call)(void* entry), std::string* error);

// What a layer hands the module's entry: its interface and nlohmann-json
// versions, and a callback that offers one model (false when the layer keeps a
// model of that name it already has).
template <class Factory>
struct ModelRegistrar {
  uint32_t interface_version;
  uint32_t json_version;
  void* context;
  bool (*add)(void* context, const char* name, Factory factory);
};

// LoadFakeModels for a layer with a registry of Factory (Registered,
// Register): the module's models join it, names the layer has keep theirs.
template <class Factory, bool (*Registered)(const std::string&),
          void (*Register)(const std::string&, Factory), uint32_t kInterface, uint32_t kJson>
bool LoadFakeModelsInto(const char* entry, const char* what, const char* layer,
                        std::string* error) {
  struct Layer {
    static bool Add(void* /*context*/, const char* name, Factory factory) {
      if (!name || !*name || !factory || Registered(name)) return false;
      Register(name, factory);
      return true;
    }
    static int Call(void* entry_fn) {
      const ModelRegistrar<Factory> registrar{kInterface, kJson, nullptr, &Add};
      return reinterpret_cast<int (*)(const ModelRegistrar<Factory>*)>(entry_fn)(&registrar);
    }
  };
  return LoadFakeModels(entry, what, layer, &Layer::Call, error);
}

}  // namespace qv
