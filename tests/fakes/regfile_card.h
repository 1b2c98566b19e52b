// A generic register-file card for the fake bus (model name "regfile"):
// every address space and ISA window is plain storage, read and written at
// any width (little-endian); a local memory serves bridge DMA. Options:
//   "local_size":  bytes of local memory for DMA (default 0x100000, at most 64 MiB)
//   "init":        {"<space>:<offset>": value, ...} initial 32-bit values
//   "persist":     ["<space>:<offset>", ...] 32-bit registers kept in the state file
//   "dma_fail":    true = every DMA ends in a target abort
// ISA window i is space 16 + i.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "platform/kit/card_model.h"

namespace qv::fakes {

struct RegAccess {
  uint32_t space;
  uint64_t offset;
  unsigned width;
  uint64_t value;
  bool write;
};

class RegFileCard final : public kit::CardModel {
 public:
  explicit RegFileCard(kit::CardHost& host);
  bool Read(uint32_t space, uint64_t offset, unsigned width, uint64_t* value) override;
  bool Write(uint32_t space, uint64_t offset, unsigned width, uint64_t value) override;
  uint8_t* Mapping(uint32_t space) override;
  bool DmaToHost(uint32_t local_addr, uint8_t* dst, uint64_t bytes, unsigned width) override;
  bool DmaFromHost(uint32_t local_addr, const uint8_t* src, uint64_t bytes,
                   unsigned width) override;
  bool ConfigRead(uint32_t offset, unsigned width, uint32_t* value) override;

  std::vector<uint8_t>& Local() { return local_; }
  std::vector<uint8_t>& Storage(uint32_t space);
  const std::vector<RegAccess>& Log() const { return log_; }
  void ClearLog() { log_.clear(); }
  int ConfigReads() const { return config_reads_; }
  bool init_ok() const { return ok_; }

 private:
  bool Persistent(uint32_t space, uint64_t offset) const;
  kit::CardHost& host_;
  std::map<uint32_t, std::vector<uint8_t>> storage_;
  std::set<std::pair<uint32_t, uint64_t>> persist_;
  std::vector<uint8_t> local_;
  std::vector<RegAccess> log_;
  bool dma_fail_ = false;
  int config_reads_ = 0;
  bool ok_ = true;
};

// Makes "regfile" known to the bus.
void RegisterRegFileCard();

}  // namespace qv::fakes
