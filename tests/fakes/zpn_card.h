// Register-level model of the photon-counting cards for the fake bus.
//
// Card models (one per card kind) and their address spaces:
//   "zpn600", "zpn700"   9050 bridge: 0 bridge, 1 bridge I/O mirror (not
//                        decoded), 2 I/O module registers (0x80 ports), 3 I/O
//                        TAC command register, 4 I/O analog register.
//   "zpn130", "zpn140"   QuickLogic bridge: 0 the module registers, I/O (option
//                        "reg_space": "mem" makes it a memory space); the 140
//                        has its memory window in 1 (4 MiB, mapped).
//   "zpn180"             QuickLogic bridge: 0 memory registers, 1 the data
//                        window (8 MiB mapped; "space1_size" changes it), 2 the
//                        card's DMA engine registers (not decoded yet).
//   "zpn131", "zpn150", "zpn160", "zpn830", "zpn930"
//                        9054 bridge: 0 bridge, 1 bridge I/O mirror, 2 I/O
//                        module registers, 3 memory window (1 MiB, mapped).
//   "yrd230", "yrd330", "yrd590"
//                        9054 bridge: 0 bridge, 1 bridge I/O mirror, 2 a
//                        0x8000000-byte mapped window holding the auxiliary
//                        (AREG, 0x2000000) and extended (XREG, 0x2000080)
//                        registers of both TDC halves (second half +0x4000000).
// ZpnCardJson() writes these descriptions; refined types (630, 152, 182 ...)
// come from the EEPROM texts (ZpnEepromImage).
//
// Behaviour (16-bit register offsets):
//   0    version (option "fpga"); XREG 0 low 16 bits on the two-TDC cards
//   6    serial DAC port (bit 0 data, 1 clock, 2 load): frames are decoded by
//        their length: 24 bits the older DAC set (4 address bits LSB first +
//        8 value bits MSB first + 12 zeros, or 16 address bits + 8 value
//        bits), 28/40 bits the newer serial words (second word of 12 bits
//        first when 40), 16 bits the upper part of the main word; master-clock
//        bits; EEPROM lines on the older types
//   12   status: timer bits (collection 8 expired / 0x100 overflow, repeat 0x20 /
//        0x200), the EEPROM data-in line on 600/700/830 (bit 0x2000)
//   14   bit 3 the in-use mark (kept in the card's state file), high byte the
//        count increment
//   16   fill: a write with bit 0x1000 keeps it set for "fill_polls" reads
//        (default 3; -1 never ends)
//   24/26/28  collection and repeat timers: the counter word loaded with its
//        strobe counts down on the suite's clock in whole periods; expiry sets
//        the status bits, timer-control bits 0x3000 / 0xC000 clear them
//   0x38 I2C lines of the 160 and 180 families (clock bit 1, data 2): the I2C
//        DACs, and the module EEPROM of the 180s; storage on the other cards
//   Two-TDC: XREG 1 bit 20 SPI done "spi_polls" reads after an action written
//        to XREG 9 (default 2; -1 never); XREG 2 bit 24 the in-use mark, bits
//        2-4 the 20-bit serial word (decoded as a DAC frame plus control bits);
//        XREG 11 the two-TDC I2C bus (clock 1, data out 8, data in 4), with the
//        DITH EEPROM ("dith": true) at 0xA0 and a one-byte device at 0x40;
//        every other AREG/XREG is storage.
//   I2C slaves (one class on configurable lines): the module EEPROM (512
//   bytes, device 0xA0/0xA2, 16-byte pages, "write_nacks" NACKed device bytes
//   after each write), the I2C DAC at 0xA8 (channel byte, two value bytes),
//   the DITH EEPROM and the 0x40 device. Faults per device: "nack" (never
//   acknowledges), "data_low" (the data line reads low), "corrupt" (read
//   bytes come back with bit 0 flipped), "write_nack" (data bytes of writes
//   are refused).
//
// Options ("options" of the card): "fpga", "eeprom" (array of bytes, the
// module EEPROM), "eeprom_fault", "write_nacks", "fill_polls", "spi_polls",
// "dith" (bool), "dith_eeprom" (bytes), "dith_fault", "dac_fault",
// "reg_space", "space1_size".
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/kit/card_model.h"

namespace qv::fakes {

// Registers every photon-counting card model (call before loading the bus).
void RegisterPhotonModels();
inline void RegisterZpnModels() { RegisterPhotonModels(); }

// A card entry of the bus description. bus and slot place the card; I/O
// ports and memory addresses follow from them (bus * 32 + slot below 200).
nlohmann::json ZpnCardJson(const std::string& model, const std::string& name, uint32_t bus,
                           uint32_t slot, const nlohmann::json& options = nlohmann::json::object());
// The same with a bridge EEPROM image placed from byte 100 (9054 cards).
nlohmann::json ZpnCardJsonBridgeEeprom(const std::string& model, const std::string& name,
                                       uint32_t bus, uint32_t slot,
                                       const std::vector<uint8_t>& image,
                                       const nlohmann::json& options = nlohmann::json::object());

// EEPROM images with their checksums (sum of all bytes 0x55).
struct ZpnEepromText {
  std::string model = "ZPN-150";
  std::string serial = "A1234";
  std::string date = "01.01.24";
  uint8_t dac[4] = {100, 110, 120, 130};
  std::string factors[9] = {"1.00", "1.00", "1.00", "1.00", "1.00", "1.00", "1.00", "1.00", "1.00"};
  uint8_t option = 0;
};
enum class ZpnEepromKind { kLong, kShort, kTwoTdc, kDith };
// kLong 138 bytes, kShort 138 bytes whose long sum is off by one but whose
// first 89 bytes hold, kTwoTdc 49 bytes, kDith 81 bytes. corrupt: the final
// checksum is off by one.
std::vector<uint8_t> ZpnEepromImage(ZpnEepromKind kind, const ZpnEepromText& text,
                                    bool corrupt = false);

// One decoded DAC transfer.
struct ZpnDacWrite {
  std::string bus;  // "old", "serial", "serial2", "i2c", "yrd"
  uint32_t address;
  uint32_t value;
};

class ZpnCard;

// A slave device of a fake I2C bus.
class ZpnI2cDevice {
 public:
  virtual ~ZpnI2cDevice() = default;
  virtual bool Addressed(uint8_t device_byte) const = 0;
  // Device byte (start of a transaction); false = NACK.
  virtual bool Begin(uint8_t device_byte) = 0;
  // A byte written by the host; false = NACK.
  virtual bool Receive(uint8_t byte) = 0;
  virtual uint8_t Send() = 0;
  virtual void Stop() {}
  std::string fault;  // "", "nack", "data_low", "corrupt", "write_nack"
};

// Fake I2C bus: the host's clock and data levels go in, the line level that
// the host reads comes out.
class ZpnI2cBus {
 public:
  void Add(ZpnI2cDevice* dev) { devices_.push_back(dev); }
  void Lines(bool scl, bool sda);
  bool DataLine() const;
  struct Access {
    uint8_t device;
    bool read;
    uint32_t bytes;
  };
  std::vector<Access> log;

 private:
  enum class St { kIdle, kRecv, kSlaveAck, kSend, kMasterAck, kIgnore };
  void ByteDone();
  std::vector<ZpnI2cDevice*> devices_;
  ZpnI2cDevice* cur_ = nullptr;
  St st_ = St::kIdle;
  bool scl_ = true, sda_ = true;
  bool out_ = true;  // the slave's output (true = released)
  bool ack_ = false;
  bool read_ = false;
  bool first_ = true;
  uint8_t shift_ = 0;
  int bits_ = 0;
};

// 512-byte I2C EEPROM with 16-byte pages.
class ZpnI2cEeprom : public ZpnI2cDevice {
 public:
  ZpnI2cEeprom(uint8_t base, uint32_t size) : base_(base), mem_(size, 0xFF) {}
  bool Addressed(uint8_t b) const override { return (b & 0xFC) == base_; }
  bool Begin(uint8_t b) override;
  bool Receive(uint8_t byte) override;
  uint8_t Send() override;
  void Stop() override;
  std::vector<uint8_t>& Memory() { return mem_; }
  // After a write the device refuses device bytes until write_time seconds
  // of suite time have passed, and at least write_nacks of them.
  unsigned write_nacks = 0;
  double write_time = 0.005;
  std::function<double()> now;
  // Committed writes: first address and byte count.
  std::vector<std::pair<uint32_t, uint32_t>> writes;
  std::function<void()> on_commit;

 private:
  uint8_t base_;
  std::vector<uint8_t> mem_;
  uint32_t ptr_ = 0;
  bool addr_phase_ = false;
  bool writing_ = false;
  std::vector<std::pair<uint32_t, uint8_t>> pending_;
  unsigned busy_ = 0;
  double busy_until_ = 0;
};

class ZpnCard final : public kit::CardModel {
 public:
  ZpnCard(kit::CardHost& host, std::string model);
  ~ZpnCard() override;

  bool Read(uint32_t space, uint64_t offset, unsigned width, uint64_t* value) override;
  bool Write(uint32_t space, uint64_t offset, unsigned width, uint64_t value) override;
  uint8_t* Mapping(uint32_t space) override;

  // ---- Test controls ----
  const std::string& ModelName() const { return model_; }
  uint16_t Reg(uint32_t offset) const;
  void SetReg(uint32_t offset, uint16_t value);
  uint32_t Xreg(int half, uint32_t n) const;
  void SetXreg(int half, uint32_t n, uint32_t value);
  uint32_t Areg(int half, uint32_t n) const;
  bool InUse();
  void SetInUse(bool on);
  const std::vector<ZpnDacWrite>& Dacs() const { return dacs_; }
  void ClearDacs() { dacs_.clear(); }
  // "DAC a = v" lines, in order.
  const std::vector<std::string>& DacLog() const { return dac_log_; }
  uint32_t MainWord() const { return main_word_; }
  uint32_t SecondWord() const { return second_word_; }
  uint32_t YrdControlBits() const { return yrd_ctrl_; }
  ZpnI2cEeprom& Eeprom() { return *eeprom_; }
  ZpnI2cEeprom* Dith() { return dith_.get(); }
  ZpnI2cBus& ModuleBus() { return bus_main_; }
  ZpnI2cBus& DacBus() { return bus_38_; }
  ZpnI2cBus& YrdBus() { return bus_x11_; }
  void SetDacFault(const std::string& f);
  void SetFillPolls(int polls) { fill_polls_ = polls; }
  void SetSpiPolls(int polls) { spi_polls_ = polls; }
  int Fills() const { return fills_; }
  // Register accesses of the module registers (offset, value, write), when on.
  struct Access {
    uint32_t offset;
    uint32_t value;
    bool write;
  };
  void SetLogging(bool on) { logging_ = on; }
  const std::vector<Access>& Log() const { return log_; }
  void ClearLog() { log_.clear(); }
  // Writes of registers whose offsets are given (sequences, e.g. timer control).
  std::vector<std::pair<uint32_t, uint16_t>> Writes(uint32_t offset) const;

 private:
  struct Lines {
    uint32_t clk_reg, clk_mask, dout_reg, dout_mask, din_reg, din_mask;
  };
  bool two_tdc() const { return two_tdc_; }
  // Register 0x38 carries I2C lines (the 160 and 180 families).
  bool i2c38() const { return type_ == 160 || type_ == 180; }
  uint32_t reg_space() const;
  uint16_t RegRead(uint32_t offset);
  void RegWrite(uint32_t offset, uint16_t value);
  void UpdateBus(ZpnI2cBus& bus, const Lines& l);
  uint16_t WithDataLine(uint32_t offset, uint16_t v);
  void SerialLines(uint16_t old_v, uint16_t new_v);
  void DecodeSerial();
  void AdvanceTimers();
  uint32_t XRead(uint64_t offset);
  void XWrite(uint64_t offset, uint32_t value);
  void Dac(const std::string& bus, uint32_t address, uint32_t value);

  kit::CardHost& host_;
  std::string model_;
  int type_ = 0;
  bool two_tdc_ = false;
  uint16_t regs_[0x80] = {};
  uint16_t tac_cmd_ = 0, analog_ = 0;
  // Serial DAC port.
  std::vector<int> serial_bits_;
  uint32_t main_word_ = 0, second_word_ = 0;
  // Two-TDC serial word.
  std::vector<int> yrd_bits_;
  uint32_t yrd_ctrl_ = 0;
  std::vector<ZpnDacWrite> dacs_;
  std::vector<std::string> dac_log_;
  // I2C.
  std::unique_ptr<ZpnI2cEeprom> eeprom_;
  std::unique_ptr<ZpnI2cEeprom> dith_;
  std::unique_ptr<ZpnI2cDevice> dac_dev_;
  std::unique_ptr<ZpnI2cDevice> byte_dev_;
  ZpnI2cBus bus_main_, bus_38_, bus_x11_;
  Lines main_lines_{}, lines_38_{};
  // Fill, SPI, timers.
  int fill_polls_ = 3, fill_left_ = 0, fills_ = 0;
  int spi_polls_ = 2, spi_left_ = -2;
  struct Timer {
    uint16_t word = 0;
    double loaded = 0;
    bool running = false;
    uint64_t expiries_seen = 0;
  } col_, rep_;
  uint16_t status_bits_ = 0;
  // Windows.
  uint8_t* window_ = nullptr;  // mapped memory space (window_space_)
  uint64_t window_size_ = 0;
  uint32_t window_space_ = 0;
  bool logging_ = false;
  std::vector<Access> log_;
};

// The model of a card of the current fake bus; null when there is none.
ZpnCard* FindZpnCard(const std::string& name);

}  // namespace qv::fakes
