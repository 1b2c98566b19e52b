// Block, frame and page transfers between a module's histogram memory and
// the caller: through the data port (modules without a mapped window), by
// direct copies from the window for short pieces, by kernel memory
// transfers, or by bridge DMA. Every hardware transfer puts the module's
// memory address (and the ZPN-130's register 16) back as it found them, on
// every path.
#include <algorithm>
#include <cstring>
#include <vector>

#include "common/plx_dma.h"
#include "common/qv_file.h"
#include "common/qv_pci.h"
#include "photon/core/zpn_err.h"
#include "photon/core/zpn_priv.h"
#include "photon/core/zpn_state.h"
#include "photon/driver/zpn.h"
#include "photon/driver/zpn_hard.h"
#include "photon/driver/zpn_meas_priv.h"

namespace qv {

using namespace zpnreg;

namespace {

// One data-port request carries at most 0x80000 bytes, which is 262144 words.
constexpr uint32_t kPortPieceBytes = 0x80000;
constexpr uint64_t kDmaLargeBytes = 0x700000;

bool active(int m) { return g_zpn.used_zpn[m] == 1 && g_zpn.zpndata[m] && g_zpn.zpn_priv[m]; }

int16_t check_mod(int16_t m) {
  if (m < 0 || m >= kZpnMaxModules) return g_zpn.zpn_error = ZPN_MOD_NO;
  // An inactive module has a valid index, so its error goes into its own slot; an out-of-range
  // index has no slot and uses the global zpn_error.
  if (!active(m)) return g_zpn.zpn_mod_error[m] = ZPN_NOT_ACTIVE;
  return 0;
}

// Stores the code for the module and returns it, so callers can record and leave in one statement.
int16_t fail(int m, int16_t e) { return g_zpn.zpn_mod_error[m] = e; }

bool kernel_string(uint64_t addr, uint32_t command, void* buf, uint64_t bytes, bool auto_inc) {
  // The request starts zeroed, so fields not set here are 0. The byte count is narrowed to 32
  // bits, which limits a single transfer to below 4 GiB. Without auto_inc every item goes through
  // the same address, as the data port needs; memory transfers set it so that the address
  // advances.
  WdTransfer t{};
  t.port = addr;
  t.command = command;
  t.bytes = static_cast<uint32_t>(bytes);
  t.auto_inc = auto_inc ? 1 : 0;
  t.data = reinterpret_cast<uintptr_t>(buf);
  return kernel_driver_ioctl(kWdReqTransfer, qv_hWD, &t, sizeof t, 0) == kWdSuccess;
}

// The memory address registers, saved on entry and put back on every path.
class AddressGuard {
 public:
  // Construct the guard before any address register is written and after the module has been
  // checked, since it reads the module's state without a test. With reg16 requested and supported,
  // it also sets bit 0 of kFill for the time of the access.
  explicit AddressGuard(int m, bool reg16) : m_(m) {
    read_mem_address(m, &saved_);
    reg16_ = reg16 && zpn_module_caps(m).mem_access_bit16;
    if (reg16_) {
      reg16_saved_ = INPW(m, kFill);
      OUTW(m, kFill, static_cast<uint16_t>(reg16_saved_ | 1));
    }
  }
  // Runs at scope exit, so early error returns restore the registers too. The register width must
  // match the module: split addresses are written as high then low half, others as one 32-bit or
  // one 16-bit value.
  ~AddressGuard() {
    const ZpnModelCaps& caps = zpn_module_caps(m_);
    const _CountingPrivData& p = *g_zpn.zpn_priv[m_];
    // The register value as it was read (not a word address written anew).
    if (caps.split_mem_address) {
      OUTW(m_, kAddressHigh, static_cast<uint16_t>(saved_ >> 16));
      OUTW(m_, kPageAddress, static_cast<uint16_t>(saved_));
    } else if (caps.mem_address_32bit || p.new_layout) {
      OUTDW(m_, kMemAddress, saved_);
    } else {
      OUTW(m_, kPageAddress, static_cast<uint16_t>(saved_));
    }
    // The whole saved value goes back, so bit 0 returns to what it was before, even if it was
    // already set.
    if (reg16_) OUTW(m_, kFill, reg16_saved_);
  }
  // A copy would restore the registers a second time, possibly over an address that a later
  // transfer has set.
  AddressGuard(const AddressGuard&) = delete;
  AddressGuard& operator=(const AddressGuard&) = delete;

 private:
  int m_;
  uint32_t saved_ = 0;
  bool reg16_ = false;
  uint16_t reg16_saved_ = 0;
};

// USB modules have no mapped window either, but they are read through their own memory range and
// so must be excluded here.
bool port_path(const _CountingPrivData& p) { return !p.mem_window && !p.usb_module; }

// The data port from the current address: n words into dst, in pieces.
int16_t port_read(int m, uint16_t* dst, uint64_t n) {
  // The caller must have set the page address and block offset. No address is written between
  // pieces, so each continues where the previous one ended: 600000 words go as 262144, 262144 and
  // 75712.
  const _CountingPrivData& p = *g_zpn.zpn_priv[m];
  uint64_t done = 0;
  while (done < n) {
    const uint64_t words = std::min<uint64_t>(n - done, kPortPieceBytes / 2);
    if (!kernel_string(p.io_base + kDataPort, kWdRPSWord, dst + done, 2 * words, false))
      return ZPN_WINDRV_ERR;
    // Advanced only after a successful piece. On failure the words already read stay in dst and
    // the caller gets only the error.
    done += words;
  }
  return 0;
}

// Words [offset, offset + n) of the memory into dst through the window, the
// USB memory, a kernel memory transfer or DMA; `direct` is the largest piece
// that is copied without the kernel.
int16_t mem_read(int m, uint64_t offset, uint64_t n, uint16_t* dst, uint64_t direct) {
  const _CountingPrivData& p = *g_zpn.zpn_priv[m];
  if (p.usb_module) {
    // Each USB word costs one 32-bit register read at an address 2 bytes further on, of which the
    // low 16 bits are kept. The direct limit plays no part on this path.
    for (uint64_t i = 0; i < n; ++i) {
      const uint32_t v = INPDW(m, static_cast<uint32_t>(kUsbMemory + 2 * (offset + i)));
      dst[i] = static_cast<uint16_t>(v);
    }
    return 0;
  }
  const uint64_t window = zpn_mem_window_bytes(m);
  // The comparison is in bytes, hence the factor 2. A window size of 0 skips the check, so the
  // caller's own range checks are then the only bound.
  if (window && 2 * (offset + n) > window) return ZPN_NOT_AVAIL;
  // Short pieces are copied by the processor. A caller can force this path for any length by
  // passing a limit above n.
  if (n < direct) {
    std::memcpy(dst, p.mem_window + 2 * offset, 2 * n);
    return 0;
  }
  if (!p.dma_capable) {
    // Double-word transfers need a byte count divisible by 4, that is an even number of words:
    // 1000 words use them, while 1001 words, 2002 bytes, fall back to word transfers.
    const uint32_t cmd = (2 * n) % 4 == 0 ? kWdRMSDword : kWdRMSWord;
    if (!kernel_string(p.ring_bus_addr + 2 * offset, cmd, dst, 2 * n, true)) return ZPN_WINDRV_ERR;
    return 0;
  }
  WDC_DEVICE_HANDLE dev = g_zpn.zpn_hPlx54[m];
  const uint64_t bytes = 2 * n;
  // Exactly 0x700000 bytes still go as an ordinary block; only longer reads take the large-block
  // call.
  const bool ok =
      bytes > kDmaLargeBytes
          ? P9054_DMAReadLargeBlock(dev, static_cast<uint32_t>(2 * offset), dst, bytes) != 0
          : P9054_DMAReadBlock(dev, static_cast<uint32_t>(2 * offset), dst,
                               static_cast<uint32_t>(bytes)) != 0;
  return ok ? 0 : ZPN_DMA_ERR;
}

uint64_t page_words(const _CountingPrivData& p) {
  // The first factor is widened to 64 bits so that the whole product is computed without 32-bit
  // overflow. With 4 routing channels, 2 frames and 4096 points a page has 32768 words.
  return uint64_t{static_cast<uint32_t>(p.routing_channels)} *
         static_cast<uint32_t>(p.frames_per_page) * static_cast<uint32_t>(p.block_length);
}

// Nothing moves in simulation or while the module measures.
bool idle(int m) { return g_zpn.zpn_hardware != 0 || g_zpn.zpn_priv[m]->meas_active; }

}  // namespace

int16_t ZPN_read_block(int16_t mod_no, int32_t block, int32_t frame, int32_t page, int16_t from,
                       int16_t to, void* data) {
  auto& z = g_zpn;
  if (const int16_t e = check_mod(mod_no)) return e;
  const int m = mod_no;
  const _CountingPrivData& p = *z.zpn_priv[m];
  if (p.fifo_type) return fail(m, ZPN_NOT_AVAIL);
  const bool two = p.two_tdc_type != 0;
  const int32_t length = p.block_length;
  // Each argument has its own code, from ZPN_WRONG_PAR2 for block through -15 for frame down to
  // -19 for a null buffer.
  if (block < 0 || block >= p.routing_channels) return fail(m, ZPN_WRONG_PAR2);
  if (frame < 0 || frame >= p.frames_per_page) return fail(m, -15);
  if (page < 0 || page >= p.mem_pages) return fail(m, -16);
  if (from < 0 || from >= length) return fail(m, -17);
  // An end of -1 means the last point of the block. As the parameter has 16 bits, it is also the
  // only way to reach points above index 32767.
  const int32_t last = to == -1 ? length - 1 : to;
  if (last < from || last >= length) return fail(m, -18);
  if (!data) return fail(m, -19);
  if (idle(m)) return 0;
  const uint64_t n = static_cast<uint64_t>(last - from + 1);

  if (two) {
    // 32-bit words; each block holds 0x10000 of them in its half.
    const ZpnModelCaps& tdc = zpn_model_caps(p.two_tdc_type);
    // Frame and page are validated but do not enter the address on this path. The second half
    // starts 0x4000000 bytes after the first. With 8 blocks per half, block 9 from point 10 is
    // half 1, local block 1, offset 0x1000A, and so byte 0x4040028.
    const int per_half = tdc.tdc_blocks_per_half;
    const int half = tdc.single_tdc ? 0 : block / per_half;
    const int b = block % per_half;
    const uint64_t offset =
        uint64_t{static_cast<uint32_t>(b)} * 0x10000 + static_cast<uint32_t>(from);
    const uint64_t byte = uint64_t{static_cast<uint32_t>(half)} * 0x4000000 + 4 * offset;
    // Points land at their own index in the caller's buffer, so it must hold last + 1 elements,
    // and those before from stay as they were.
    auto* dst = static_cast<uint32_t*>(data) + from;
    const uint64_t window = zpn_mem_window_bytes(m);
    // A mapped window is required even when the data then goes by DMA.
    if (!p.mem_window || (window && byte + 4 * n > window)) return fail(m, ZPN_NOT_AVAIL);
    // Fewer than 64 points are copied directly instead of setting up a DMA transfer.
    if (n < 64) {
      std::memcpy(dst, p.mem_window + byte, 4 * n);
      return 0;
    }
    if (!P9054_DMAReadWriteLargeBlock(z.zpn_hPlx54[m], 0, static_cast<uint32_t>(byte), dst, 4 * n,
                                      1, 4, 0))
      return fail(m, ZPN_DMA_ERR);
    return 0;
  }

  auto* dst = static_cast<uint16_t*>(data) + from;
  if (port_path(p)) {
    AddressGuard guard(m, false);
    // The page number sits above page_bits and the running curve number below it. With page_bits
    // 8, page 2, frame 3, 4 routing channels and block 1 the address is 0x200 | 13 = 0x20D. The
    // curve number must fit below page_bits, or it would mix with the page.
    const uint32_t address = (static_cast<uint32_t>(page) << p.page_bits) |
                             static_cast<uint32_t>(frame * p.routing_channels + block);
    write_page_address(m, 0, address);
    write_block_offset(m, static_cast<uint32_t>(from));
    if (const int16_t e = port_read(m, dst, n)) return fail(m, e);
    return 0;
  }
  // Without DMA, pieces below 0x2000 words are copied directly; with DMA the limit is only 64
  // words.
  const uint64_t direct = p.usb_module ? 8 : !p.dma_capable ? 0x2000 : 64;
  // Word offset in linear memory: page, then curve, then point. With 32768 words per page, 4
  // routing channels and blocks of 4096, page 1, frame 1, block 2, point 100 gives 32768 + 6 *
  // 4096 + 100 = 57444.
  const uint64_t offset =
      static_cast<uint64_t>(page) * page_words(p) +
      static_cast<uint64_t>(frame * p.routing_channels + block) * static_cast<uint32_t>(length) +
      static_cast<uint32_t>(from);
  AddressGuard guard(m, true);
  if (const int16_t e = mem_read(m, offset, n, dst, direct)) return fail(m, e);
  return 0;
}

int16_t ZPN_read_data_block(int16_t mod_no, int32_t block, int32_t page, int16_t reduction_factor,
                            int16_t from, int16_t to, uint16_t* data) {
  auto& z = g_zpn;
  if (const int16_t e = check_mod(mod_no)) return e;
  const int m = mod_no;
  const _CountingPrivData& p = *z.zpn_priv[m];
  // Only 16-bit histogram memory is handled here. There is no frame argument, so the addresses
  // below always refer to frame 0 of the page.
  if (p.fifo_type || p.two_tdc_type) return fail(m, ZPN_NOT_AVAIL);
  const int32_t length = p.block_length;
  if (block < 0 || block >= p.routing_channels) return fail(m, ZPN_WRONG_PAR2);
  if (page < 0 || page >= p.mem_pages) return fail(m, -15);
  if (reduction_factor > length) return fail(m, -16);
  // The largest power of two not above the factor.
  int32_t factor = 1, shift = 0;
  // A factor of 5 becomes 4 with shift 2. Zero and negative factors never enter the loop and leave
  // 1, which means no reduction.
  while (factor * 2 <= reduction_factor) {
    factor *= 2;
    ++shift;
  }
  // From here on from and to count reduced points, not memory words: 1024 points at factor 4 leave
  // 256, so the valid indices are 0 to 255.
  const int32_t points = length / factor;
  if (from < 0 || from >= points) return fail(m, -17);
  const int32_t last = to == -1 ? points - 1 : to;
  if (last < from || last >= points) return fail(m, -18);
  if (!data) return fail(m, -19);
  if (idle(m)) return 0;
  const uint64_t n = static_cast<uint64_t>(last - from + 1);
  const uint64_t words = n * static_cast<uint32_t>(factor);

  auto reduce = [&](const uint16_t* src) {
    for (uint64_t k = 0; k < n; ++k) {
      uint64_t sum = 0;
      for (int32_t i = 0; i < factor; ++i) sum += src[k * static_cast<uint32_t>(factor) + i];
      // The shift divides by the factor and drops the remainder: 1, 2, 2, 2 sum to 7 and give 1.
      // The result is an average, so it fits 16 bits again.
      data[from + k] = static_cast<uint16_t>(sum >> shift);
    }
  };

  if (port_path(p)) {
    AddressGuard guard(m, false);
    write_page_address(m, 0,
                       (static_cast<uint32_t>(page) << p.page_bits) | static_cast<uint32_t>(block));
    // The hardware counts unreduced points, so the start is scaled back: reduced point 10 at
    // factor 4 begins at word 40.
    write_block_offset(m, static_cast<uint32_t>(from * factor));
    if (factor == 1) {
      if (const int16_t e = port_read(m, data + from, n)) return fail(m, e);
      return 0;
    }
    // Reduced: the words go through the transfer buffer in pieces and are
    // reduced into the caller's points from there.
    auto& tbuf = z.string_transfer_buf[m];
    // The buffer size in bytes is turned into whole reduced points, so no average is split between
    // two pieces: 65536 bytes at factor 8 hold 4096 points. A buffer too small for one point would
    // give 0 and an endless loop, which the next test prevents.
    const uint64_t piece_points = tbuf.size() / 2 / static_cast<uint32_t>(factor);
    if (piece_points == 0) return fail(m, ZPN_MEM_ALLOC);
    auto* buf = reinterpret_cast<uint16_t*>(tbuf.data());
    uint64_t k = 0;
    while (k < n) {
      const uint64_t pts = std::min(piece_points, n - k);
      // The port address is not set again, so each piece must consume exactly pts * factor words
      // for the next one to start at the right point.
      if (const int16_t e = port_read(m, buf, pts * static_cast<uint32_t>(factor)))
        return fail(m, e);
      for (uint64_t j = 0; j < pts; ++j) {
        uint64_t sum = 0;
        for (int32_t i = 0; i < factor; ++i) sum += buf[j * static_cast<uint32_t>(factor) + i];
        data[from + k + j] = static_cast<uint16_t>(sum >> shift);
      }
      k += pts;
    }
    return 0;
  }
  const uint64_t offset = static_cast<uint64_t>(page) * page_words(p) +
                          static_cast<uint64_t>(block) * static_cast<uint32_t>(length) +
                          static_cast<uint64_t>(from) * static_cast<uint32_t>(factor);
  AddressGuard guard(m, true);
  if (factor == 1) {
    const uint64_t direct = p.usb_module ? 8 : !p.dma_capable ? 256 : 64;
    if (const int16_t e = mem_read(m, offset, n, data + from, direct)) return fail(m, e);
    return 0;
  }
  std::vector<uint16_t> src(words);
  // The limit words + 1 is always above the length, so a mapped module copies straight from the
  // window into the temporary buffer, without kernel transfer or DMA.
  if (const int16_t e = mem_read(m, offset, words, src.data(), words + 1)) return fail(m, e);
  reduce(src.data());
  return 0;
}

namespace {

// Words of whole frames or pages from word offset `offset` (data-port
// address `address`) into data.
int16_t read_span(int m, uint32_t address, uint64_t offset, uint64_t n, uint16_t* data) {
  // address and offset must describe the same start; the port path uses only the first and the
  // other paths only the second. Errors are returned without being recorded, so callers pass them
  // to fail().
  const _CountingPrivData& p = *g_zpn.zpn_priv[m];
  if (port_path(p)) {
    AddressGuard guard(m, false);
    write_page_address(m, 0, address);
    // Whole frames and pages begin at point 0, and an offset left by an earlier block read would
    // shift all the data.
    write_block_offset(m, 0);
    return port_read(m, data, n);
  }
  const uint64_t direct = p.usb_module ? 8 : !p.dma_capable ? 256 : 64;
  AddressGuard guard(m, true);
  return mem_read(m, offset, n, data, direct);
}

}  // namespace

int16_t ZPN_read_data_frame(int16_t mod_no, int32_t frame, int32_t page, uint16_t* data) {
  auto& z = g_zpn;
  if (const int16_t e = check_mod(mod_no)) return e;
  const int m = mod_no;
  const _CountingPrivData& p = *z.zpn_priv[m];
  if (p.fifo_type || p.two_tdc_type) return fail(m, ZPN_NOT_AVAIL);
  if (frame < -1 || frame >= p.frames_per_page) return fail(m, ZPN_WRONG_PAR2);
  if (page < 0 || page >= p.mem_pages) return fail(m, -15);
  if (!data) return fail(m, -16);
  if (idle(m)) return 0;
  // Frame -1 reads all frames of the page in one span starting at frame 0, so the buffer must then
  // hold page_words() words instead of one frame.
  const int32_t first = frame == -1 ? 0 : frame;
  const uint64_t frames = frame == -1 ? static_cast<uint32_t>(p.frames_per_page) : 1;
  const uint64_t frame_words =
      uint64_t{static_cast<uint32_t>(p.block_length)} * static_cast<uint32_t>(p.routing_channels);
  const uint32_t address = (static_cast<uint32_t>(page) << p.page_bits) |
                           static_cast<uint32_t>(p.routing_channels * first);
  const uint64_t offset = static_cast<uint64_t>(page) * page_words(p) + first * frame_words;
  if (const int16_t e = read_span(m, address, offset, frames * frame_words, data))
    return fail(m, e);
  return 0;
}

namespace {

int16_t check_pages(int m, int32_t first_page, int32_t last_page) {
  const _CountingPrivData& p = *g_zpn.zpn_priv[m];
  // Both failures are recorded here already, so callers return the code as it is. Equal first and
  // last pages are valid and mean a single page.
  if (first_page < 0 || first_page >= p.mem_pages) return fail(m, ZPN_WRONG_PAR2);
  if (last_page < first_page || last_page >= p.mem_pages) return fail(m, -15);
  return 0;
}

}  // namespace

int16_t ZPN_read_data_page(int16_t mod_no, int32_t first_page, int32_t last_page, uint16_t* data) {
  auto& z = g_zpn;
  if (const int16_t e = check_mod(mod_no)) return e;
  const int m = mod_no;
  const _CountingPrivData& p = *z.zpn_priv[m];
  if (p.fifo_type || p.two_tdc_type) return fail(m, ZPN_NOT_AVAIL);
  if (const int16_t e = check_pages(m, first_page, last_page)) return e;
  if (!data) return fail(m, -16);
  if (idle(m)) return 0;
  const uint64_t pw = page_words(p);
  // Pages are read as one continuous span into data, which must hold them all: with 32768 words
  // per page, pages 1 to 3 are 98304 words starting at word 32768.
  const uint64_t n = pw * static_cast<uint32_t>(last_page - first_page + 1);
  const uint32_t address = static_cast<uint32_t>(first_page) << p.page_bits;
  if (const int16_t e = read_span(m, address, pw * static_cast<uint32_t>(first_page), n, data))
    return fail(m, e);
  return 0;
}

int16_t ZPN_read_data_page_to_file(int16_t mod_no, int32_t first_page, int32_t last_page,
                                   _file_class* file) {
  auto& z = g_zpn;
  if (const int16_t e = check_mod(mod_no)) return e;
  const int m = mod_no;
  const _CountingPrivData& p = *z.zpn_priv[m];
  // The file is written straight from the mapped window, with no intermediate buffer and no
  // address registers involved, so modules without a window cannot use this.
  if (p.fifo_type || p.usb_module || !p.mem_window) return fail(m, ZPN_NOT_AVAIL);
  if (const int16_t e = check_pages(m, first_page, last_page)) return e;
  if (idle(m)) return 0;
  const uint64_t pw = page_words(p);
  const uint64_t bytes = 2 * pw * static_cast<uint32_t>(last_page - first_page + 1);
  const uint64_t start = 2 * pw * static_cast<uint32_t>(first_page);
  const uint64_t window = zpn_mem_window_bytes(m);
  // Checked before writing, because write_file would otherwise be given a source range that runs
  // past the mapping.
  if (window && start + bytes > window) return fail(m, ZPN_NOT_AVAIL);
  // A write that fails is reported, not taken for success.
  if (!file || write_file(file, p.mem_window + start, static_cast<int64_t>(bytes)) !=
                   static_cast<int64_t>(bytes))
    return fail(m, -38);
  return 0;
}

int16_t ZPN_write_data_block(int16_t mod_no, int32_t block, int32_t page, int16_t from, int16_t to,
                             const uint16_t* data) {
  auto& z = g_zpn;
  if (const int16_t e = check_mod(mod_no)) return e;
  const int m = mod_no;
  const _CountingPrivData& p = *z.zpn_priv[m];
  if (p.fifo_type || p.two_tdc_type || p.usb_module) return fail(m, ZPN_NOT_AVAIL);
  const int32_t length = p.block_length;
  if (block < 0 || block >= p.routing_channels) return fail(m, ZPN_WRONG_PAR2);
  if (page < 0 || page >= p.mem_pages) return fail(m, -15);
  if (from < 0 || from >= length) return fail(m, -16);
  const int32_t last = to == -1 ? length - 1 : to;
  if (last < from || last >= length) return fail(m, -17);
  if (!data) return fail(m, -18);
  if (idle(m)) return 0;
  const uint64_t n = static_cast<uint64_t>(last - from + 1);
  // Without mapped memory the block goes through the data port in a single request. The guard has
  // to come before the two address writes so that it saves the old values.
  if (!p.mem_mapped) {
    AddressGuard guard(m, false);
    write_page_address(m, 0,
                       (static_cast<uint32_t>(page) << p.page_bits) | static_cast<uint32_t>(block));
    write_block_offset(m, static_cast<uint32_t>(from));
    // The const_cast is needed because kernel_string has one non-const buffer parameter for both
    // directions; the command selects writing.
    if (!kernel_string(p.io_base + kDataPort, kWdWPSWord, const_cast<uint16_t*>(data + from), 2 * n,
                       false))
      return fail(m, ZPN_WINDRV_ERR);
    return 0;
  }
  if (!p.mem_window) return fail(m, ZPN_MEM_ALLOC);
  const uint64_t offset = static_cast<uint64_t>(page) * page_words(p) +
                          static_cast<uint64_t>(block) * static_cast<uint32_t>(length) +
                          static_cast<uint32_t>(from);
  const uint64_t window = zpn_mem_window_bytes(m);
  if (window && 2 * (offset + n) > window) return fail(m, ZPN_NOT_AVAIL);
  // Source and target both begin at from, so the caller passes the start of a full block rather
  // than of the part to be written.
  std::memcpy(p.mem_window + 2 * offset, data + from, 2 * n);
  return 0;
}

int16_t ZPNstd_read_block(int32_t mod_no, int32_t block, int32_t frame, int32_t page, int32_t from,
                          int32_t to, void* data) {
  return ZPN_read_block(static_cast<int16_t>(mod_no), block, frame, page,
                        static_cast<int16_t>(from), static_cast<int16_t>(to), data);
}
int16_t ZPNstd_read_data_block(int32_t mod_no, int32_t block, int32_t page,
                               int32_t reduction_factor, int32_t from, int32_t to, uint16_t* data) {
  return ZPN_read_data_block(static_cast<int16_t>(mod_no), block, page,
                             static_cast<int16_t>(reduction_factor), static_cast<int16_t>(from),
                             static_cast<int16_t>(to), data);
}
int16_t ZPNstd_read_data_frame(int32_t mod_no, int32_t frame, int32_t page, uint16_t* data) {
  return ZPN_read_data_frame(static_cast<int16_t>(mod_no), frame, page, data);
}
int16_t ZPNstd_read_data_page(int32_t mod_no, int32_t first_page, int32_t last_page,
                              uint16_t* data) {
  return ZPN_read_data_page(static_cast<int16_t>(mod_no), first_page, last_page, data);
}
int16_t ZPNstd_read_data_page_to_file(int32_t mod_no, int32_t first_page, int32_t last_page,
                                      _file_class* file) {
  return ZPN_read_data_page_to_file(static_cast<int16_t>(mod_no), first_page, last_page, file);
}
int16_t ZPNstd_write_data_block(int32_t mod_no, int32_t block, int32_t page, int32_t from,
                                int32_t to, const uint16_t* data) {
  return ZPN_write_data_block(static_cast<int16_t>(mod_no), block, page, static_cast<int16_t>(from),
                              static_cast<int16_t>(to), data);
}

}  // namespace qv
