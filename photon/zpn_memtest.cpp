// Hardware self-test: memory-block and address selection for data-port
// access, and the random sequence of the memory test.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "common/plx_dma.h"
#include "common/qv_pci.h"
#include "photon/zpn_hard.h"
#include "photon/zpn_state.h"
#include "photon/zpn_test.h"
#include "platform/kit/kit.h"
#include "platform/rt/rt_toolbox.h"

namespace qv {

// Selects blocks and addresses in a module's memory and checks that memory by writing a pattern,
// reading it back and comparing. The test's settings, buffers and progress live in the shared
// zpn_test. init_yrd_test has to run before dma_test, because it sizes the buffers, writes the
// pattern and prepares the driver transfers that dma_test starts. After a reported mismatch, the
// next dma_test call continues behind the failing item with the data already read, so neither the
// buffers nor the progress may be reset in between.
void set_memory_block(int16_t mod_no, int32_t block) {
  const int m = mod_no;
  const int type = g_zpn.zpn_mod[m].module_type;
  const _CountingPrivData& p = *g_zpn.zpn_priv[m];
  // These types take the block number itself; the others below need the block's start address.
  if (type < 830 && type != 140 && !p.new_layout) {
    OUTW(m, 0x16, static_cast<uint16_t>(block));
    return;
  }
  const int adc = g_zpn.zpndata[m] ? g_zpn.zpndata[m]->adc_resolution : 0;
  // A block spans 2 to the power of the ADC resolution: block 3 at 10 bits starts at 3072, doubled
  // to 6144 for types below 830. The shift is held to 0 to 31, since shifting a 32-bit value
  // further is undefined.
  uint32_t address = static_cast<uint32_t>(block) << (adc < 0 ? 0 : adc > 31 ? 31 : adc);
  if (type < 830) address <<= 1;
  if (type == 830) {
    // The address is split over two 16-bit registers: 0x64000 is written as 6 and then 0x4000.
    OUTW(m, 0x36, static_cast<uint16_t>(address >> 16));
    OUTW(m, 0x16, static_cast<uint16_t>(address));
    return;
  }
  OUTDW(m, 0x14, address);
}

void set_memory_address(int16_t mod_no, int32_t address) {
  const int m = mod_no;
  if (g_zpn.zpn_mod[m].module_type == 830) {
    const int adc = g_zpn.zpndata[m] ? g_zpn.zpndata[m]->adc_resolution : 12;
    const int shift = 12 - adc;
    const uint32_t a = static_cast<uint32_t>(address);
    // Scales the address to 12 bits: at 10 bits, address 5 becomes 20. Above 12 bits it is shifted
    // right instead.
    const uint32_t moved = shift >= 0 ? a << (shift > 31 ? 31 : shift) : a >> (-shift > 31 ? 31 : -shift);
    // Only the low 12 bits are replaced; the upper four bits of the register are read and kept.
    OUTW(m, 0x12, static_cast<uint16_t>((INPW(m, 0x12) & 0xF000) | (moved & 0x0FFF)));
    return;
  }
  OUTW(m, 0x12, static_cast<uint16_t>(address));
}

void skip_random_words(uint32_t words) {
  // Seeding restarts the sequence of this test run, so the position reached depends on words alone
  // and not on earlier draws. Each pair of words takes four draws: 6 words skip 12.
  zpn_test.random.seed(static_cast<uint32_t>(zpn_test.test_count));
  for (uint32_t i = 0; i < words / 2; ++i)
    for (int k = 0; k < 4; ++k) zpn_test.random.next();
}

// ---- Block-transfer test -----------------------------------------------------------

namespace {

uint32_t item_size(int m) {
  const _CountingPrivData& p = *g_zpn.zpn_priv[m];
  return (!p.two_tdc_type && zpn_test.test_access_len == 0) ? 2 : 4;
}

// Bytes of the module's memory behind its window (0 when not mapped).
uint64_t memory_bytes(int m) {
  const _CountingPrivData& p = *g_zpn.zpn_priv[m];
  WDC_DEVICE_HANDLE dev = g_zpn.zpn_hPlx54[m];
  // With a size of 0, dma_test refuses any range that is not empty, so an unmapped module is never
  // accessed.
  if (!p.mem_window || !dev) return 0;
  for (uint32_t i = 0; i < dev->num_spaces; ++i)
    if (dev->spaces[i].user_addr == p.mem_window) return dev->spaces[i].size;
  return 0;
}

bool poll_stop() {
  // Outside standalone mode the test cannot be stopped here. In it, the callback runs first, so a
  // stop it requests takes effect at once.
  if (!zpn_test.standalone) return false;
  if (zpn_test.poll_events) zpn_test.poll_events();
  return zpn_test.test_exit != 0;
}

int16_t dma_error() {
  StringCopyMax(P9054_ErrorString, PLX_GetLastErr(), kP9054ErrorStringSize);
  std::snprintf(zpn_test.message, sizeof zpn_test.message, "\n  DMA Error - %s", P9054_ErrorString);
  return -1;
}

// One transfer of the test's range in the chosen way; false on failure.
bool transfer(int m, bool write, uint32_t size) {
  auto& t = zpn_test;
  _CountingPrivData& p = *g_zpn.zpn_priv[m];
  const uint64_t bytes = uint64_t{t.yrd_count} * size;
  void* buf = write ? static_cast<void*>(t.yrd_wbuffer.data()) : static_cast<void*>(t.yrd_rbuffer.data());
  switch (t.yrd_access_type) {
    case 2: {
      WDC_DEVICE_HANDLE h = g_zpn.zpn_hPlx54[m];
      if (p.two_tdc_type)
        return P9054_DMAReadWriteLargeBlock(h, 0, t.yrd_start_adr, buf, bytes, write ? 0 : 1, 4, 0) != 0;
      if (!write && size == 2) return P9054_DMAReadBlock(h, t.yrd_start_adr, buf, static_cast<uint32_t>(bytes)) != 0;
      return P9054_DMAReadWriteLargeBlock(h, 1, t.yrd_start_adr, buf, bytes, write ? 0 : 1, size, 0) != 0;
    }
    case 1: {
      WdTransfer& r = write ? t.DWTrns : t.DRTrns;
      // Only the port is set per transfer; command, length and buffer come from init_yrd_test,
      // which must have run with access type 1.
      r.port = p.ring_bus_addr + t.yrd_start_adr;
      return kernel_driver_ioctl(kWdReqTransfer, qv_hWD, &r, sizeof r, 0) == kWdSuccess;
    }
    default: {
      // Rounded down to a 4-byte boundary, so 0x1006 becomes 0x1004; the end of the range, checked
      // by dma_test, can only move down.
      uint8_t* at = p.mem_window + (t.yrd_start_adr & ~3u);
      if (write)
        std::memcpy(at, buf, bytes);
      else
        std::memcpy(buf, at, bytes);
      return true;
    }
  }
}

}  // namespace

void init_yrd_test(int16_t mod_no) {
  auto& t = zpn_test;
  const int m = mod_no;
  if (m < 0 || m >= kZpnMaxModules || !g_zpn.zpn_priv[m]) return;
  const _CountingPrivData& p = *g_zpn.zpn_priv[m];
  const uint32_t size = item_size(m);
  // The buffers grow, but never beyond the module's memory.
  const uint64_t limit = memory_bytes(m) / size;
  // A count above the limit leaves the buffers as they are, and dma_test then rejects it.
  if (t.yrd_count > t.yrd_buffer_size && t.yrd_count <= limit) {
    t.yrd_buffer_size = t.yrd_count;
    t.yrd_rbuffer.assign(t.yrd_buffer_size + 16, 0);
    t.yrd_wbuffer.assign(t.yrd_buffer_size + 16, 0);
  }
  if (t.yrd_rbuffer.empty() || t.yrd_wbuffer.empty()) return;
  // Set anew on each call, since growing the buffers may move them. They stay null for 4-byte
  // items.
  t.zpn_rbuffer = t.zpn_wbuffer = nullptr;
  if (size == 2) {
    t.zpn_rbuffer = reinterpret_cast<uint16_t*>(t.yrd_rbuffer.data());
    t.zpn_wbuffer = reinterpret_cast<uint16_t*>(t.yrd_wbuffer.data());
  }
  const uint32_t n = std::min(t.yrd_count, t.yrd_buffer_size);
  if (t.yrd_action == 1 || t.yrd_action == 2) {
    for (uint32_t i = 0; i < n; ++i) {
      const uint32_t v = (i % 2) ? t.second_val : t.first_val;
      if (size == 2)
        t.zpn_wbuffer[i] = static_cast<uint16_t>(v);
      else
        t.yrd_wbuffer[i] = v;
    }
    // After an error the read data is kept, because the resumed comparison still needs it.
    if (t.yrd_action == 2 && t.was_err == 0) std::fill(t.yrd_rbuffer.begin(), t.yrd_rbuffer.begin() + n, 0u);
  } else if (t.yrd_action == 0) {
    std::fill(t.yrd_rbuffer.begin(), t.yrd_rbuffer.begin() + n, 0u);
  }
  if (t.yrd_access_type == 1) {
    t.DRTrns = WdTransfer{};
    t.DRTrns.port = p.ring_bus_addr;
    t.DRTrns.command = kWdRMSDword;
    t.DRTrns.bytes = static_cast<uint32_t>(uint64_t{n} * size);
    t.DRTrns.auto_inc = 1;
    t.DRTrns.data = reinterpret_cast<uintptr_t>(t.yrd_rbuffer.data());
    // The write transfer differs from the read one only in command and buffer.
    t.DWTrns = t.DRTrns;
    t.DWTrns.command = kWdWMSDword;
    t.DWTrns.data = reinterpret_cast<uintptr_t>(t.yrd_wbuffer.data());
  }
}

int16_t dma_test(int16_t mod_no) {
  auto& t = zpn_test;
  const int m = mod_no;
  if (poll_stop()) return 0;
  if (m < 0 || m >= kZpnMaxModules || !g_zpn.zpn_priv[m]) return -1;
  if (t.yrd_rbuffer.empty() || t.yrd_wbuffer.empty()) return -1;
  if (g_zpn.zpn_hardware != 0) return 0;
  const uint32_t size = item_size(m);
  // The range must lie in the module's memory and in the buffers.
  const uint64_t end = uint64_t{t.yrd_start_adr} + uint64_t{t.yrd_count} * size;
  if (t.yrd_count > t.yrd_buffer_size || end > memory_bytes(m)) {
    std::snprintf(t.message, sizeof t.message,
                  "\n  Error - Address 0x%-8x  Count %u outside the module memory", t.yrd_start_adr, t.yrd_count);
    return -1;
  }
  const bool resume = t.yrd_action == 2 && t.was_err && t.adr_count != 0;
  if (!resume) {
    t.adr_count = 0;
    // Action 2 writes first and then reads the same range back; 1 only writes and 0 only reads.
    if ((t.yrd_action == 1 || t.yrd_action == 2) && !transfer(m, true, size)) return dma_error();
    if ((t.yrd_action == 0 || t.yrd_action == 2) && !transfer(m, false, size)) return dma_error();
  }
  t.was_err = 0;
  if (t.yrd_action != 2) return 0;
  const int type = g_zpn.zpn_mod[m].module_type;
  // The top four bits are left out of the comparison on 230 and 330: 0xF5555555 matches
  // 0x05555555.
  const uint32_t mask = (type == 230 || type == 330) ? 0x0FFFFFFFu : 0xFFFFFFFFu;
  // The cast undoes the sign of the 16-bit counter: item 40000 is stored as -25536 and read back
  // as 40000.
  for (uint32_t i = static_cast<uint16_t>(t.adr_count); i < t.yrd_count; ++i) {
    uint32_t want, got;
    if (size == 2) {
      want = t.zpn_wbuffer ? t.zpn_wbuffer[i] : 0;
      got = t.zpn_rbuffer ? t.zpn_rbuffer[i] : 0;
    } else {
      want = t.yrd_wbuffer[i] & mask;
      got = t.yrd_rbuffer[i] & mask;
    }
    if (want == got || !t.standalone) continue;
    if (poll_stop()) return 0;
    // Without break_on_error a mismatch is passed over, and the run still ends with 0.
    if (!t.break_on_error) continue;
    std::snprintf(t.message, sizeof t.message, "\n  Error - Address 0x%-8x   Pattern - 0x%08x  Read value - 0x%08x",
                  static_cast<uint32_t>(t.yrd_start_adr + uint64_t{i} * size), want, got);
    // Points behind the failing item, so that the next call does not report it again.
    t.adr_count = static_cast<int16_t>(i + 1);
    t.was_err = 1;
    return -1;
  }
  // The whole range is done; zero makes the next call start with fresh transfers.
  t.adr_count = 0;
  return 0;
}

}  // namespace qv
