// Register-level model of the detector-control PCI card for the fake bus.
//
// Card model "grt100" (a 9050 bridge, identity 0x10B5/0x9050, subsystem
// 0x120610B5): space 0 the bridge registers, space 1 an I/O window the model
// does not decode, spaces 2, 3 and 4 one 16-bit I/O register each (control
// register, DAC register B, DAC register C). GrtCardJson() writes such a
// description.
//
// What the card does:
//   control (space 2)  bits 0..6 switches and cooler, read back as written;
//                      a 0 -> 1 -> 0 pulse of bit 7 clears the overload
//                      latches (pulses are counted); bits 8..15 the digital
//                      output of connector 2
//   DAC B (space 3)    bits 0..11 data, loaded into the connector-3 gain DAC
//                      when bit 12 strobes and into the cooler-voltage DAC
//                      when bit 13 strobes; bits 14/15 connector 3 +12 V/+5 V
//                      (0 = on)
//   DAC C (space 4)    the same for the connector-1 gain DAC (bit 12) and the
//                      cooler current-limit DAC (bit 13); bit 14 connector 3
//                      -5 V (1 = on)
//   reads of B and C give the last word written. At power-on the registers
//   hold "everything off" (0x001B, 0xF000, 0x3000) and the DACs 0.
//   bridge register 0x50 bit 7, the in-use mark, lives in the card's state
//   file ("persist_bits"), so other processes on the bus see it; bits 2, 5
//   and 11 are input pins driven by the card, active low: the cooler current
//   limit (a level), the connector-1 and connector-3 overloads.
//   bits 24..27 of 0x50 are the bus's bridge EEPROM (128 bytes) whose bytes
//   100..127 come from the description (limits, serial number, date, sums).
//   Registers, DAC codes, latches and pulse counts are kept in the state
//   file, as a real card keeps its registers after a program ends.
//
// Options ("options" of the card, all optional):
//   "overloads": "latched"     an overload raised by the test is latched until
//                              the reset pulse; "level": the pin follows the
//                              condition (RaiseOverload / DropOverload)
//   "dac_load": "falling_edge" a DAC takes the data when its strobe falls;
//                              "while_low": on every write with the strobe low
//   "digout_readback": 0x5A    the control register's high byte reads this
//                              value whatever was written
//   "bridge_read_throws": true every read of the bridge control register
//                              throws (a failure below the driver)
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/kit/card_model.h"

namespace qv::fakes {

// Registers "grt100" with the bus (call before loading it).
void RegisterGrtModels();

struct GrtCardDesc {
  std::string name = "grt0";
  uint32_t bus = 1;
  uint32_t slot = 4;
  uint32_t io_base = 0xD000;  // control at +0, DAC B at +0x10, DAC C at +0x20
  uint32_t subsystem = 0x120610B5;  // another word makes a decoy
  std::string serial = "GR10001";
  std::string date = "01.02.2020";
  int limit_c1 = 100;  // signed bytes
  int limit_c3 = 100;
  // "valid", "blank" (all bytes 0xFF), "bad_data_sum", "bad_limit_sum"
  std::string eeprom = "valid";
  bool eeprom_never_ready = false;
  bool unmapped = false;  // spaces 2..4 not mapped
  nlohmann::json open_fault;  // {"status": .., "text": ..}; null = the card opens
  nlohmann::json options = nlohmann::json::object();
};
nlohmann::json GrtCardJson(const GrtCardDesc& desc);

// Bytes 100..127 of the bridge EEPROM (28 bytes) with both sums right.
std::vector<uint8_t> GrtEepromTail(const std::string& serial, const std::string& date, int limit_c1,
                                   int limit_c3);

enum class GrtDac { kC1Gain = 0, kC3Gain = 1, kCoolVolt = 2, kCoolCurr = 3 };

struct GrtSupplies {
  bool p5 = false;
  bool m5 = false;
  bool p12 = false;
  bool operator==(const GrtSupplies&) const = default;
};

class GrtCard final : public kit::CardModel {
 public:
  explicit GrtCard(kit::CardHost& host);

  bool Read(uint32_t space, uint64_t offset, unsigned width, uint64_t* value) override;
  bool Write(uint32_t space, uint64_t offset, unsigned width, uint64_t value) override;
  uint32_t BridgeControlRead(uint32_t value) override;

  // ---- Observation ----
  uint16_t Control();
  uint16_t DacB();
  uint16_t DacC();
  int DacCode(GrtDac dac);
  GrtSupplies Supplies(int connector);  // 1, 2 or 3
  bool Cooler();
  uint8_t DigitalOutput();
  // Every supply, the cooler and the digital output off, both gain DACs at 0
  // (the cooler DACs do not matter while the cooler is off).
  bool AllOff();
  uint32_t ResetPulses();
  bool InUse();  // the bridge's in-use mark
  struct Access {
    uint32_t space;  // 2 control, 3 DAC B, 4 DAC C
    uint16_t value;
    bool operator==(const Access&) const = default;
  };
  const std::vector<Access>& Writes() const { return writes_; }
  void ClearWrites() { writes_.clear(); }

  // ---- Test controls ----
  void RaiseOverload(int connector);  // 1 or 3
  void DropOverload(int connector);   // level mode: the condition ends
  void SetCurrentLimit(bool reached);

 private:
  uint32_t Word(const char* key, uint32_t dflt);
  void Store(const char* key, uint32_t v);
  void Strobe(uint16_t old_w, uint16_t new_w, uint16_t bit, GrtDac dac);

  kit::CardHost& host_;
  bool level_overloads_ = false;
  bool load_while_low_ = false;
  int digout_readback_ = -1;
  bool bridge_read_throws_ = false;
  std::vector<Access> writes_;
};

inline void PrintTo(const GrtCard::Access& a, std::ostream* os) {
  *os << "{" << a.space << ", " << a.value << "}";
}

// The model of the named card on the current bus (null when absent).
GrtCard* FindGrtCard(const std::string& name);

}  // namespace qv::fakes
