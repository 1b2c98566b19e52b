// Device models of the fake FTDI backend. A model answers what a virtual
// device does with the bytes, bit modes and resets the host gives it; the
// backend supplies the listing, opening, the product EEPROM, the user area,
// plugging and faults. Models of real units live in tests/fakes/ and reach a
// program that does not link them through the model module (rt_module.h).
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/ftdi/ftdi.h"
#include "platform/rt/rt_module.h"

namespace qv::ftdi {

// Storage that outlives the process (the fake's state file); a model keeps
// nothing else of worth.
class FakeStore {
 public:
  virtual ~FakeStore() = default;
  virtual std::vector<uint8_t> LoadBlob(const std::string& key) = 0;
  virtual void StoreBlob(const std::string& key, const std::vector<uint8_t>& bytes) = 0;
  virtual uint32_t LoadWord(const std::string& key, uint32_t dflt) = 0;
  virtual void StoreWord(const std::string& key, uint32_t value) = 0;
};

// What a virtual device does with the bytes and modes it is given.
class FakeModel {
 public:
  virtual ~FakeModel() = default;
  // Bytes from the host; answers go to `answer`.
  virtual void Write(const uint8_t* data, size_t bytes, std::deque<uint8_t>& answer) = 0;
  virtual void SetBitMode(uint8_t mask, uint8_t mode) {
    mask_ = mask;
    mode_ = mode;
  }
  virtual uint8_t Pins() { return 0xFF; }
  virtual void Reset() {}
  // False once the device has gone (a scripted disappearance).
  virtual bool Present() { return true; }
  // The last bit mode set (direction mask and mode).
  uint8_t BitMask() const { return mask_; }
  uint8_t BitModeSet() const { return mode_; }

 protected:
  uint8_t mask_ = 0;
  uint8_t mode_ = 0;
};

// What the backend offers a model (one per device; it outlives the model).
class FakeModelHost {
 public:
  virtual ~FakeModelHost() = default;
  // The device's object of the description (the model reads its own keys).
  virtual const nlohmann::json& Options() const = 0;
  // "device \"G1\"", for the model's texts about its keys.
  virtual const std::string& Where() const = 0;
  // The suite's clock (qv::Timer, fake clock aware).
  virtual double Now() = 0;
  // The device's part of the state file.
  virtual FakeStore& Store() = 0;
};

// Makes the model of a device; null with a text in *error when the device's
// keys are refused.
using FakeModelFactory = std::unique_ptr<FakeModel> (*)(FakeModelHost& host, std::string* error);

// Makes a model known under a name used in descriptions ("model"); call
// before the backend is chosen. Registering a name again replaces the factory.
void RegisterFakeModel(const std::string& name, FakeModelFactory factory);
bool FakeModelRegistered(const std::string& name);

// ---- The model module's entry for this layer ---------------------------------------------------

// Raise when FakeStore, FakeModel, FakeModelHost, the factory or the registrar change.
constexpr uint32_t kFakeModelInterface = 1;

// kFakeModelInterface and kFakeModelJsonVersion of the loading layer (Options() crosses).
using FakeModelRegistrar = ModelRegistrar<FakeModelFactory>;

constexpr uint32_t kFakeModelJsonVersion = NLOHMANN_JSON_VERSION_MAJOR * 10000u +
                                           NLOHMANN_JSON_VERSION_MINOR * 100u +
                                           NLOHMANN_JSON_VERSION_PATCH;

// The module's entry, exported as extern "C": registers the module's FTDI
// models through the registrar and returns how many it offered, or -1 when
// it was built for another interface.
constexpr const char* kFakeModelEntryName = "qv_fake_ftdi_register";
using FakeModelEntry = int (*)(const FakeModelRegistrar* registrar);

// ---- Values of descriptions and state files ----------------------------------------------------

// A JSON number or a text in C notation ("0x0403") from 0 to max.
inline bool DescriptionNumber(const nlohmann::json& v, uint64_t max, uint64_t* out) {
  if (v.is_number_unsigned()) {
    *out = v.get<uint64_t>();
  } else if (v.is_number_integer() && v.get<int64_t>() >= 0) {
    *out = static_cast<uint64_t>(v.get<int64_t>());
  } else if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    if (s.empty() || s[0] == '-' || s[0] == '+' || s[0] == ' ') return false;
    errno = 0;
    char* end = nullptr;
    *out = std::strtoull(s.c_str(), &end, 0);
    if (errno || *end) return false;
  } else {
    return false;
  }
  return *out <= max;
}

// The text d[key] of up to max characters into *out (kept when d has no such
// key); false with a text naming `where` when it is no such text.
inline bool DescriptionText(const nlohmann::json& d, const char* key, size_t max, std::string* out,
                            std::string* error, const std::string& where) {
  if (!d.contains(key)) return true;
  if (!d[key].is_string() || d[key].get_ref<const std::string&>().size() > max) {
    *error =
        where + ": \"" + key + "\" must be a text of up to " + std::to_string(max) + " characters";
    return false;
  }
  *out = d[key].get<std::string>();
  return true;
}

// Hex texts: "FA AA" / "faaa" (blanks and commas between pairs allowed) to bytes; false
// for anything else.
inline bool ParseHex(const std::string& text, std::vector<uint8_t>* bytes) {
  bytes->clear();
  int hi = -1;
  for (char c : text) {
    if (c == ' ' || c == ',') continue;
    int v = -1;
    if (c >= '0' && c <= '9') v = c - '0';
    if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    if (v < 0) return false;
    if (hi < 0) {
      hi = v;
    } else {
      bytes->push_back(static_cast<uint8_t>(hi << 4 | v));
      hi = -1;
    }
  }
  return hi < 0;
}

inline std::string ToHex(const std::vector<uint8_t>& bytes) {
  std::string s;
  char b[4];
  for (size_t i = 0; i < bytes.size(); ++i) {
    std::snprintf(b, sizeof b, "%02X", bytes[i]);
    if (i) s += ' ';
    s += b;
  }
  return s;
}

}  // namespace qv::ftdi
