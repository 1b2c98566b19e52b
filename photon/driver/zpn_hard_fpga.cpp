// Configuration port of the detector FPGA: the register protocol, loading a
// bitstream byte by byte or by bridge DMA, and the error texts.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "common/plx_dma.h"
#include "common/qv_file.h"
#include "common/qv_pci.h"
#include "photon/driver/zpn_bit_parse.h"
#include "photon/driver/zpn_hard.h"
#include "platform/rt/rt_time.h"
#include "platform/rt/rt_toolbox.h"

namespace qv {

namespace {

using namespace xport;

// Speaks the detector FPGA's port protocol in 16-bit words that carry control bits above a data
// byte. A register access needs a configured chip, then runs an address phase and a data phase and
// ends by writing 0 to the port. Configuring reads the file, cuts it at the sync word, resets the
// chip, waits for it to clear, streams the bytes and checks the done bit. The DMA route depends on
// the global hndl54, which the caller must have set for the right module.
uint16_t rd(uint16_t port) { return static_cast<uint16_t>(P9050_ReadQVWord(port)); }
void wr(uint16_t port, uint16_t v) { P9050_WriteQVWord(port, v); }

// Address phase of a register access: the number with and without its strobe.
void address_phase(uint16_t port, uint8_t reg) {
  // The number is on the port before, during and after the strobe, so it is stable at both edges.
  // Select stays on for the data phase that must follow.
  wr(port, static_cast<uint16_t>(kSelect | kAddrPhase | reg));
  wr(port, static_cast<uint16_t>(kSelect | kAddrPhase | kRegStrobe | reg));
  wr(port, static_cast<uint16_t>(kSelect | kAddrPhase | reg));
}

// Order matters: Xget_error_string indexes this by the code's magnitude minus 100, and the last
// entry doubles as the fallback.
constexpr const char* kErrorTexts[12] = {
    "no error",
    "cannot open .bit file",
    "cannot find synchronization sequence in the file",
    "cannot find Final CRC and start sequence at the end of thefile",
    "configuring in progress",
    "chip not yet configured",
    "cannot reset Xilinx port",
    "timeout during clearing",
    "wrong number of bytes in the buffer",
    "wrong CRC after configuring - no DONE signal",
    "error during DMA transfer",
    "Error ID is out of range",
};

// Puts the bridge's local space 1 base back when the transfer is over.
class Las1Restore {
 public:
  // With a null handle both constructor and destructor do nothing.
  explicit Las1Restore(WDC_DEVICE_HANDLE dev) : dev_(dev) {
    if (dev_) WDC_ReadAddr32(dev_, 0, kBridgeLas1Ba, &saved_);
  }
  ~Las1Restore() {
    if (dev_) WDC_WriteAddr32(dev_, 0, kBridgeLas1Ba, saved_);
  }
  // A copy would write the saved base back a second time.
  Las1Restore(const Las1Restore&) = delete;
  Las1Restore& operator=(const Las1Restore&) = delete;

 private:
  WDC_DEVICE_HANDLE dev_;
  uint32_t saved_ = 0;
};

}  // namespace

int Xtest_if_configured(uint16_t port) { return (rd(port) & kDone) ? 1 : 0; }

// Returns 0 to 255, or XIL_NOT_CONFIGURED, which callers tell apart by its sign.
int Xread_reg(uint16_t port, uint8_t reg) {
  if (!Xtest_if_configured(port)) return XIL_NOT_CONFIGURED;
  address_phase(port, reg);
  wr(port, kSelect);
  const int v = rd(port) & 0xFF;
  wr(port, 0);
  return v;
}

int Xwrite_reg(uint16_t port, uint8_t reg, uint8_t value) {
  if (!Xtest_if_configured(port)) return XIL_NOT_CONFIGURED;
  address_phase(port, reg);
  wr(port, static_cast<uint16_t>(kSelect | value));
  wr(port, static_cast<uint16_t>(kSelect | kRegStrobe | value));
  wr(port, static_cast<uint16_t>(kSelect | value));
  wr(port, 0);
  return 0;
}

int Xconfigure_from_file(uint16_t port, const char* path, int use_dma) {
  int64_t size = 0;
  if (!path || !FileExists64(path, &size) || size < 0 || size > kXilMaxFileBytes)
    return XIL_OPEN_FILE;
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path, "rb"), std::fclose);
  if (!f) return XIL_OPEN_FILE;
  // The spare byte keeps data() valid for an empty file, which then fails the sync search.
  std::vector<uint8_t> data(static_cast<size_t>(size) + 1);
  size_t n = static_cast<size_t>(size);
  if (n % 2) {
    // An odd file loses its first byte.
    if (std::fread(data.data(), 1, 1, f.get()) != 1) return XIL_OPEN_FILE;
    --n;
  }
  if (n && std::fread(data.data(), 1, n, f.get()) != n) return XIL_OPEN_FILE;
  size_t at = 0;
  // Header bytes before the sync word are dropped. What remains must match the fixed bitstream
  // length exactly, or the next call refuses it.
  if (!zpn_find_sync_word(data.data(), n, &at)) return XIL_NO_SYNC;
  return Xconfigure_from_buffer(port, data.data() + at, static_cast<uint32_t>(n - at), use_dma);
}

int Xconfigure_from_buffer(uint16_t port, const uint8_t* bytes, uint32_t count, int use_dma) {
  // Checked before the reset, so a buffer of the wrong length leaves a running configuration
  // alone.
  if (!bytes || static_cast<uint64_t>(count) * 8 != kXilBitstreamBytes * 8) return XIL_WRONG_COUNT;
  wr(port, kReset);
  if (rd(port) & kBusy) wr(port, 0);
  wr(port, 0);
  const double start = Timer();
  while (rd(port) & kBusy) {
    if (Timer() - start > kXilClearSeconds) return XIL_CLEAR_TIMEOUT;
    Delay(0.001);
  }
  wr(port, kSelect | kRegStrobe);  // opens the configuration
  if (use_dma) {
    wr(port, kDmaPath | kSelect | kRegStrobe);
    int ok = 0;
    {
      // The inner scope restores the bridge base before the result is examined. Without a handle
      // ok stays 0 and the call ends as a DMA error.
      Las1Restore keep(hndl54);
      if (hndl54) {
        // Bit 0 of the base register enables the local address space.
        WDC_WriteAddr32(hndl54, 0, kBridgeLas1Ba, kXilDmaLocal | 1);
        ok = P9054_DMAReadWriteBlock(hndl54, kXilDmaLocal, const_cast<uint8_t*>(bytes), count, 0, 2,
                                     0);
      }
    }
    if (!ok) {
      wr(port, 0);
      return XIL_DMA_ERROR;
    }
  } else {
    for (uint32_t i = 0; i < count; ++i) {
      const uint16_t v = static_cast<uint16_t>(kSelect | kRegStrobe | bytes[i]);
      // Writing the byte without its strobe first also ends the previous strobe, so each byte gets
      // its own rising edge.
      wr(port, v);
      wr(port, static_cast<uint16_t>(v | kByteStrobe));
    }
  }
  wr(port, 0);
  return (rd(port) & kDone) ? 0 : XIL_NO_DONE;
}

// Codes 103 and -103 both select entry 3. Widening before llabs keeps the most negative int from
// overflowing. An unknown code still fills the text but returns XIL_BAD_ERROR_ID.
int Xget_error_string(int code, char* text, int length) {
  const int64_t index = std::llabs(static_cast<int64_t>(code)) - 100;
  int status = 0;
  const char* s = kErrorTexts[11];
  if (index >= 0 && index <= 11)
    s = kErrorTexts[index];
  else
    status = XIL_BAD_ERROR_ID;
  if (text && length > 0) StringCopyMax(text, s, length);
  return status;
}

}  // namespace qv
