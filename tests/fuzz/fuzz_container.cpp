// Fuzz entry point over the data-file container's readers. The input is taken
// as a whole data file: it is written to a scratch file and every reader runs
// on it, with buffers sized the way the programs size them (from the size
// queries), bounded to keep each run small.
//
// Every reader that reports a number of bytes is checked to have written all
// of them (poisoned buffers, see check_reported_bytes); a violation aborts.
//
// Built as a libFuzzer target with clang (-DQV_FUZZ=ON) and replayed over the
// corpus in tests/fuzz/corpus/container (see test_fuzz_replay.cpp).

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "common/qv_file.h"
#include "common/qvblock.h"
#include "common/qvfile.h"

namespace {

constexpr size_t kMaxBuffer = 1 << 20;
constexpr uint32_t kMaxBlocks = 64;

char g_scratch[512] = "";

void remove_scratch() { ::unlink(g_scratch); }

const char* scratch_path() {
  if (!g_scratch[0]) {
    const char* tmp = std::getenv("TMPDIR");
    std::snprintf(g_scratch, sizeof g_scratch, "%s/qv_fuzz_container_XXXXXX", tmp && *tmp ? tmp : "/tmp");
    int fd = ::mkstemp(g_scratch);
    if (fd < 0) {
      g_scratch[0] = '\0';
      return g_scratch;
    }
    ::close(fd);
    std::atexit(remove_scratch);
  }
  return g_scratch;
}

bool write_scratch(const uint8_t* data, size_t size) {
  int fd = ::open(scratch_path(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < size) {
    ssize_t r = ::write(fd, data + done, size - done);
    if (r <= 0) break;
    done += static_cast<size_t>(r);
  }
  ::close(fd);
  return done == size;
}

size_t bounded(int64_t n) { return static_cast<size_t>(std::clamp<int64_t>(n, 0, kMaxBuffer)); }

// Runs a reader twice, on buffers filled with two different poison
// patterns: every byte it reports (its result) must be the same in both
// runs, or the reader counted a byte it never wrote.
template <class Reader>
void check_reported_bytes(size_t capacity, Reader read) {
  std::vector<char> a(capacity + 1, static_cast<char>(0xA5)), b(capacity + 1, static_cast<char>(0x5A));
  const int ra = read(a.data(), capacity);
  const int rb = read(b.data(), capacity);
  if (ra != rb || ra < 0 || static_cast<size_t>(ra) > capacity) std::abort();
  for (int i = 0; i < ra; ++i)
    if (a[static_cast<size_t>(i)] != b[static_cast<size_t>(i)]) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qv;
  static const char* const idents[] = {"\x04TRV Setup & Data File\x04", "\x04ZPN DLL Data File\x04"};

  // The file-image reader works on the bytes directly.
  if (size >= QV_HEADER_SIZE) {
    _qvfile_header h;
    decode_qvfile_header(data, &h);
    std::vector<uint8_t> out(bounded(h.data_block_length) + 64);
    int type = 0, meas = 0;
    get_data_block_from_buffer(data, size, &h, 1, 0, &type, &meas, out.data(), out.size());
  }
  if (size >= 2) {
    std::vector<uint8_t> packed(size & ~size_t{1});
    compress_curve(reinterpret_cast<const uint16_t*>(data), packed.data(), static_cast<int>(packed.size()));
  }

  if (!write_scratch(data, size)) return 0;
  _file_class f{};
  if (open_qvfile(&f, scratch_path(), nullptr) != 1) return 0;
  uint16_t code = 0;
  valid_qvfile(&f, idents[size % 2], 1);
  valid_qvfile_ext(&f, idents[0], &code);

  // Buffers as the programs size them (from the size query), and a small one
  // that most sections do not fit.
  for (size_t cap : {bounded(get_info(&f, nullptr, 0, idents[0])) + 1, size_t{40}})
    check_reported_bytes(cap, [&](char* buf, size_t n) { return get_info(&f, buf, n, idents[0]); });
  for (size_t cap : {bounded(get_body(&f, nullptr, 0)) + 1, size_t{40}})
    check_reported_bytes(cap, [&](char* buf, size_t n) { return get_body(&f, buf, n); });
  get_body(&f, qv_buffer_none(), 0);
  for (size_t cap : {bounded(get_bin_body(&f, nullptr, 0)) + 1, size_t{40}})
    check_reported_bytes(cap, [&](char* buf, size_t n) { return get_bin_body(&f, buf, n); });

  int count = 0, len = 0;
  const size_t meas_cap = bounded(get_measure_info(&f, nullptr, 0, &count, &len));
  check_reported_bytes(meas_cap, [&](char* buf, size_t n) {
    return get_measure_info(&f, buf, n, &count, &len);
  });

  uint32_t total = 0, block_len = 0;
  int warning = 0;
  std::vector<int32_t> numbers(kMaxBlocks);
  std::vector<uint32_t> lengths(kMaxBlocks);
  std::vector<int> infos(kMaxBlocks), types(kMaxBlocks);
  get_data_info(&f, &total, &block_len, numbers.data(), numbers.size(), &warning);
  get_extended_data_info(&f, &total, &block_len, numbers.data(), lengths.data(), &warning,
                         infos.data(), types.data(), numbers.size());
  const uint32_t n = std::min(total, kMaxBlocks);
  int64_t pos = 0;
  for (uint32_t i = 0; i < n; ++i) {
    std::vector<uint8_t> buf(bounded(std::max<int64_t>(lengths[i], block_len)));
    std::vector<uint8_t> info(64);
    int type = 0, mno = 0;
    int64_t next = get_extended_data_block(&f, numbers[i], pos, &type, &mno, buf.data(), buf.size(),
                                           info.data(), info.size());
    get_data_block(&f, numbers[i], 0, &type, &mno, buf.data(), buf.size());
    pos = next > 0 ? next : 0;
  }
  valid_fzk_file(&f, "FZK");
  unlink_qvfile(&f);
  return 0;
}
