// Fuzz entry point of the raw two-TDC conversion. The first 8 bytes choose,
// for each of two streams, its presence, FIFO type (8 or 10), option bits
// (channel offset), header words and start offset, and the records per
// call; the rest is split into the two streams' record data, written as
// raw files. The conversion then runs in small slices to its end.
//
// Checked: every call returns 0, 1..1000 or an error code of the
// conversion; the conversion ends within a bound of calls; the output file
// holds the header, then only overflow records each followed by a photon
// record, and photon records whose channel + 1 is 1..21; the conversion
// without vector forms writes the same bytes.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz/fuzz_scratch.h"
#include "photon/core/zpn_state.h"
#include "photon/data/yrd_convert.h"
#include "photon/data/yrd_convert_input.h"

namespace {

qv::YrdRawStream g_in[2];
bool g_open[2];

int Lookup(int16_t handle, qv::YrdRawStream* out) {
  if (handle < 0 || handle > 1 || !g_open[handle]) return -1;
  *out = g_in[handle];
  return 0;
}

const std::string& Dir() {
  const std::string& dir = qv_fuzz::ScratchDir("yrd");
  if (dir.empty()) std::abort();
  return dir;
}

bool WriteFile(const std::string& path, const uint8_t* data, size_t size) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  const bool ok = size == 0 || std::fwrite(data, 1, size, f) == size;
  return std::fclose(f) == 0 && ok;
}

std::vector<uint8_t> ReadAll(const std::string& path) {
  std::vector<uint8_t> b;
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return b;
  uint8_t buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) b.insert(b.end(), buf, buf + n);
  std::fclose(f);
  return b;
}

bool WellFormed(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return true;  // nothing was written
  std::vector<uint8_t> b;
  uint8_t buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) b.insert(b.end(), buf, buf + n);
  std::fclose(f);
  if (b.size() % 4) return false;
  bool pending = false;
  for (size_t i = 0; i < b.size(); i += 4) {
    const uint32_t w = uint32_t{b[i]} | uint32_t{b[i + 1]} << 8 | uint32_t{b[i + 2]} << 16 |
                       uint32_t{b[i + 3]} << 24;
    if (i == 0) {
      if ((w & 0xFF000000u) != qv::kYrdOutHeader) return false;
      continue;
    }
    if ((w >> 30) == 1) {
      if (pending) return false;
      pending = true;
      continue;
    }
    if ((w >> 30) != 0) return false;
    const uint32_t ch = (w >> 24) & 0x1F;
    if (ch < 1 || ch > 21) return false;
    pending = false;
  }
  return !pending;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 8) return 0;
  qv::g_zpn.zpn_init_done = 1;
  qv::yrd_convert_set_stream_lookup(&Lookup);
  const size_t body = size - 8;
  const size_t split = body ? (size_t{data[6]} | size_t{data[7]} << 8) % (body + 1) : 0;
  const uint8_t* rec = data + 8;
  static const uint32_t kOffsets[] = {0, 2, 10, 12};
  for (int i = 0; i < 2; ++i) {
    const uint8_t c = data[i];
    g_open[i] = (c & 1) != 0;
    qv::YrdRawStream& s = g_in[i];
    s = qv::YrdRawStream{};
    s.fifo_type = (c & 2) ? 10 : 8;
    s.stream_type = (c & 4) ? 0x101 : 0x501;
    s.chan_offset = kOffsets[(c >> 3) & 3];
    s.header_words = static_cast<int16_t>((c >> 5) & 3);
    s.mt_clock = (c & 0x80) ? 90000 : 50000;
    s.start_offset = data[2 + i] * 37u;
    const uint8_t* p = i == 0 ? rec : rec + split;
    const size_t n = i == 0 ? split : body - split;
    // Two files per stream: the data cut in the middle.
    for (int k = 0; k < 2; ++k) {
      const std::string name =
          Dir() + "/in" + std::to_string(i) + "_00" + std::to_string(k) + ".zpn";
      const size_t a = k == 0 ? 0 : n / 2, b = k == 0 ? n / 2 : n;
      WriteFile(name, p + a, b - a);
      s.files.push_back(name);
    }
    s.total_size = n;
  }
  const int32_t max_records = 1 + data[4] % 64;
  const int16_t first = (data[5] & 1) ? 0 : -1;
  const int16_t second = (data[5] & 2) ? 1 : -1;
  std::string out = Dir() + "/out.zpn";
  std::remove(out.c_str());
  int16_t r = qv::ZPN_convert_yrd_raw_data(first, second, 1, out.data(), max_records);
  const size_t bound = 4 + 2 * (size / 4) / static_cast<size_t>(max_records) + 8;
  size_t calls = 1;
  while (r > 0) {
    if (r > 1000 || ++calls > bound) std::abort();
    r = qv::ZPN_convert_yrd_raw_data(0, 0, 0, nullptr, max_records);
  }
  if (r != 0 && r != -1 && r != -3 && r != -4 && r != -13 && r != -14 && r != -16) std::abort();
  if (qv::yrd_convert_running()) std::abort();
  if (r == 0 && !WellFormed(out)) std::abort();
  if (r == 0) {
    // The conversion without vector forms writes the same bytes.
    const std::vector<uint8_t> wide = ReadAll(out);
    qv::yrd_convert_set_vector(false);
    int16_t again = qv::ZPN_convert_yrd_raw_data(first, second, 1, out.data(), max_records);
    while (again > 0) again = qv::ZPN_convert_yrd_raw_data(0, 0, 0, nullptr, max_records);
    qv::yrd_convert_set_vector(true);
    if (again != 0 || ReadAll(out) != wide) std::abort();
  }
  qv::yrd_convert_set_stream_lookup(nullptr);
  return 0;
}
