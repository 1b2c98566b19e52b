// Inside the "linux" kit backend: cards bound to vfio-pci. One VFIO
// container for the program; each card's IOMMU group joins it, the IOMMU
// is chosen with the first group, the card's memory spaces are mapped where
// the region allows it and everything else goes through the region's reads
// and writes; DMA buffers are mapped into the card's IOMMU space.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/kit/kit_backend.h"
#include "platform/kit/linux_notes.h"
#include "platform/kit/linux_sysfs.h"

namespace qv::kit {

class Vfio {
 public:
  Vfio(SysView& view, StatusTexts& texts, HolderNotes& notes);
  ~Vfio();

  bool Available() const { return container_ >= 0; }
  // "VFIO API 0 (type-1 IOMMU)", "no VFIO".
  std::string Mode() const;
  bool NoIommu() const { return noiommu_; }

  // Opens a card bound to vfio-pci into oc: kWdSuccess, or a status with its text.
  uint32_t Open(const SysCard& c, OpenCard* oc);
  // Gives back the card's DMA maps, mappings, device and (its last card) group.
  void Close(OpenCard& oc);
  bool Reachable(const OpenCard& oc, uint32_t bar) const;
  // One item of a space, an access of the card of the given width.
  uint32_t Access(OpenCard& oc, uint32_t bar, uint64_t offset, unsigned width, bool write,
                  uint64_t* value);
  // The card's configuration space through its VFIO region.
  uint32_t Config(OpenCard& oc, uint32_t offset, void* data, uint32_t bytes, bool write);
  uint32_t DmaLock(OpenCard& oc, void* buf, uint32_t bytes, bool contiguous,
                   std::vector<WdDmaPage>* pages, uint64_t* token);
  void DmaUnlock(uint64_t token);

 private:
  // A valid range [first, last] of the IOMMU's I/O addresses.
  struct IovaRange {
    uint64_t first, last;
  };
  struct GroupRef {
    int fd = -1;
    int users = 0;
  };
  struct DmaMapping {
    uint64_t iova = 0;
    uint64_t size = 0;
    const OpenCard* card = nullptr;
  };

  void OpenContainer();
  uint32_t JoinGroup(const SysCard& c, int g);
  bool ChooseIommu();
  void ReadIovaRanges();
  void MapRegions(const SysCard& c, OpenCard* oc);
  void DropGroup(int g);
  std::string BusyText(const SysCard& c, int g, const std::string& path);
  void EnableBusMaster(OpenCard& oc);
  bool AllocIova(uint64_t span, uint64_t* iova);
  void Unmap(const DmaMapping& m);

  SysView& view_;
  StatusTexts& texts_;
  HolderNotes& notes_;
  int container_ = -1;
  int api_ = 0;
  bool noiommu_ = false;
  bool iommu_set_ = false;
  std::vector<IovaRange> iova_;
  std::map<int, GroupRef> groups_;
  std::map<uint64_t, DmaMapping> dma_;
};

}  // namespace qv::kit
