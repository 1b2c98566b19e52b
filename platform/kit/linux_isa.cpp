#include "platform/kit/linux_isa.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>

namespace qv::kit {

namespace {

// The generations of the backends' ISA windows, so that a thread's note of
// the windows it was granted never matches another backend's.
std::atomic<uint64_t> isa_generations{0};

// The PC's fixed legacy ports, kept when the kernel's table hides its
// addresses (every range reads 0-0 without CAP_SYS_ADMIN).
struct LegacyRange {
  uint32_t first, last;
  const char* what;
};
constexpr LegacyRange kLegacyPorts[] = {
    {0x170, 0x177, "the secondary IDE controller"},
    {0x1F0, 0x1F7, "the primary IDE controller"},
    {0x376, 0x376, "the secondary IDE controller"},
    {0x3F6, 0x3F6, "the primary IDE controller"},
    {0x278, 0x27F, "the parallel port LPT2"},
    {0x378, 0x37F, "the parallel port LPT1"},
    {0x3BC, 0x3BF, "the parallel port of the monochrome adapter"},
    {0x2E8, 0x2EF, "the serial port COM4"},
    {0x2F8, 0x2FF, "the serial port COM2"},
    {0x3E8, 0x3EF, "the serial port COM3"},
    {0x3F8, 0x3FF, "the serial port COM1"},
    {0x3B0, 0x3DF, "the VGA adapter"},
    {0x3F0, 0x3F7, "the floppy controller"},
};

std::string LegacyOwners(uint32_t first, uint32_t last) {
  std::string out;
  for (const LegacyRange& r : kLegacyPorts) {
    if (first > r.last || r.first > last) continue;
    if (!out.empty()) out += ", ";
    out += std::string(r.what) + " (0x" + HexAddr(r.first) +
           (r.last == r.first ? "" : "-0x" + HexAddr(r.last)) + ")";
  }
  return out;
}

}  // namespace

IsaPorts::IsaPorts(SysView& view, StatusTexts& texts) : view_(view), texts_(texts) {}

// Looked up once: the resources do not move while the program runs.
const std::vector<IsaPorts::PciRange>& IsaPorts::PciIo() {
  if (!pci_io_known_) {
    for (const SysCard& c : view_.Scan())
      for (uint32_t i = 0; i < c.num_bars; ++i)
        if (c.bars[i].kind == kAddrIo) pci_io_.push_back({c.bars[i].start, c.bars[i].size, c.name});
    pci_io_known_ = true;
  }
  return pci_io_;
}

bool IsaPorts::PciPort(uint64_t port) {
  for (const PciRange& r : PciIo())
    if (port >= r.start && port - r.start < r.size) return true;
  return false;
}

bool IsaPorts::InWindow(uint64_t addr, uint64_t span) const {
  for (const auto& [first, last] : windows_)
    if (addr >= first && addr + span - 1 <= last) return true;
  return false;
}

// Who holds ports [first, last]: the system board and the PCI
// configuration ports always, else what the kernel's table names ("" none);
// where the table shows no addresses, the PC's fixed legacy ranges.
std::string IsaPorts::SystemPortsOwner(uint32_t first, uint32_t last) {
  if (first <= 0xFF) return "the system board (DMA, interrupt and timer chips, keyboard, clock)";
  if (first <= 0xCFF && last >= 0xCF8) return "the PCI configuration mechanism (0xCF8-0xCFF)";
  // /proc/ioports: "  0060-0060 : keyboard", nested by indentation; the
  // addresses read as 0 without CAP_SYS_ADMIN. The bridges' windows
  // ("PCI Bus ...") hold free ports.
  const std::string table = view_.ReadText(view_.Cfg().ioports);
  bool shown = false;
  size_t at = 0;
  while (at < table.size()) {
    size_t eol = table.find('\n', at);
    if (eol == std::string::npos) eol = table.size();
    const std::string line = table.substr(at, eol - at);
    at = eol + 1;
    unsigned long a = 0, b = 0;
    int name_at = 0;
    if (std::sscanf(line.c_str(), " %lx-%lx : %n", &a, &b, &name_at) < 2 || name_at == 0) continue;
    const std::string name = line.substr(static_cast<size_t>(name_at));
    if (a == 0 && b == 0) continue;
    shown = true;
    if (name.rfind("PCI Bus", 0) == 0) continue;
    if (first <= b && a <= last) return "\"" + name + "\" (/proc/ioports)";
  }
  if (shown) return {};
  const std::string legacy = LegacyOwners(first, last);
  if (legacy.empty()) return {};
  return legacy +
         ", which a PC keeps at fixed addresses (without CAP_SYS_ADMIN the kernel's "
         "/proc/ioports shows no addresses, so these ranges count as taken)";
}

std::string IsaPorts::PortRightText(uint32_t port, int err) const {
  return "The port 0x" + HexAddr(port) +
         " cannot be reached: ISA ports need the right "
         "CAP_SYS_RAWIO (" +
         std::strerror(err) +
         "); give it to the program with 'sudo setcap cap_sys_rawio+ep <program>'";
}

uint32_t IsaPorts::Register(uint32_t base, uint32_t size) {
  const uint32_t last = base + size - 1;
  for (const auto& [first, end] : windows_)
    if (base >= first && last <= end) return kWdSuccess;
  std::string owner = SystemPortsOwner(base, last);
  for (const PciRange& r : PciIo())
    if (owner.empty() && base < r.start + r.size && r.start <= last)
      owner = "the I/O space of the PCI card " + r.card;
  if (!owner.empty()) {
    texts_.Set(kWdPortsOfTheSystem, "The ISA window 0x" + HexAddr(base) + "-0x" + HexAddr(last) +
                                        " lies on the ports of " + owner +
                                        ": set the card's base address to free ports");
    return kWdPortsOfTheSystem;
  }
  if (view_.Sys().Ioperm(base, size, 1) != 0) {
    texts_.Set(kWdPortAccessDenied, PortRightText(base, errno));
    return kWdPortAccessDenied;
  }
  windows_.push_back({base, last});
  generation_ = ++isa_generations;
  return kWdSuccess;
}

// The processor's I/O instructions. ioperm's grant is the calling thread's,
// so a thread that has not seen the latest windows asks for them first.
// (/dev/port is no way round: it needs the same CAP_SYS_RAWIO and moves a
// 16- or 32-bit access as single bytes, which 16-bit ISA registers do not
// answer as one access.)
uint32_t IsaPorts::Port(uint32_t port, unsigned width, bool write, uint8_t* item) {
  SysCalls& sys = view_.Sys();
  thread_local std::map<const void*, uint64_t> seen;
  uint64_t& mine = seen[this];
  if (mine != generation_) {
    for (const auto& [first, last] : windows_)
      if (sys.Ioperm(first, last - first + 1, 1) != 0) {
        texts_.Set(kWdPortAccessDenied, PortRightText(port, errno));
        return kWdPortAccessDenied;
      }
    mine = generation_;
  }
  uint32_t v = 0;
  if (write) {
    std::memcpy(&v, item, width);
    sys.PortOut(port, width, v);
  } else {
    v = sys.PortIn(port, width);
    std::memcpy(item, &v, width);
  }
  return kWdSuccess;
}

}  // namespace qv::kit
