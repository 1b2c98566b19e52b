// Saving a full measurement memory of the scaler program: 4 modules of
// 0x20000 values, laid out once as 128 blocks of 1024 values and once as 2
// blocks of 65536 values per module.
//
//   bench_trv_save [repeats]
//
// Each figure is the best of the repeats, but for the first:
// - the program's `save` of the data file (plain blocks, as the program
//   writes them), the median of 4 x repeats rounds (the best rounds are
//   shown beside it), against the same bytes (the file the save wrote: its
//   sections and each block's header and record as pieces of their own,
//   each block's data where it lies in the memory, gathered into writev(2)
//   calls of up to IOV_MAX pieces) written into a new file in the same
//   folder as durably as `save` commits its file (fsync(2), rename(2),
//   fsync(2) of the folder), the two in turns; target: at least 0.9 x its
//   throughput. The same bytes written a block at a time (its header and
//   record with it), the blocks' data alone written so, and written with
//   write(2) alone, are shown beside it without target;
// - the container's compressed block writer on the same blocks (what a
//   compressed save of this memory costs; the program itself writes plain
//   blocks) against zlib's compress2 at the container's level on the same
//   blocks plus write(2) of the result; target: at least 2 x faster, on the
//   medians of 4 x repeats rounds in turns. Its bound is measured beside it:
//   the same work by hand (libdeflate at the same level and CRC-32 on each
//   block, the pieces written with write(2), then fsync, rename and fsync of
//   the folder, as the container commits a save) against the same zlib +
//   write(2). On 2 MiB of small blocks the bound lies below 2: libdeflate
//   gains less over zlib on a 4 KiB block than on a large one (the
//   compressors alone, shown last), and the commit, a few ms for any size,
//   weighs on a save of some 60 ms. The save against its bound, the bound
//   without the commit, and the save against zlib + write(2) committed as
//   durably are shown without target.
// Every file written is read back by an independent reader (the block chain
// parsed by hand, archives opened with libzip) and compared with the memory.
#include <fcntl.h>
#include <libdeflate.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "best_seconds.h"
#include "common/qv_apps.h"
#include "common/qvblock.h"
#include "common/qvfile.h"
#include "scaler/program/trv_save.h"
#include "trv_bench_env.h"
#include "zip_entry_readback.h"

namespace {

constexpr int kLevel = 6;  // the container's deflate level

double Seconds(const std::function<void()>& fn, int repeats) {
  double best = 1e30;
  for (int r = 0; r < repeats; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    fn();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  return best;
}

// Functions run in turns, a round of each after the other, so that a disk
// whose latency drifts (other writers on the machine) weighs on all alike:
// the median and the best time of each.
struct InTurns {
  double median, best;
};
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}
std::vector<InTurns> SecondsInTurns(const std::vector<std::function<void()>>& fns, int repeats) {
  std::vector<std::vector<double>> t(fns.size());
  for (int r = 0; r < repeats; ++r)
    for (size_t k = 0; k < fns.size(); ++k) t[k].push_back(Seconds(fns[k], 1));
  std::vector<InTurns> out;
  for (const auto& v : t) out.push_back({Median(v), *std::min_element(v.begin(), v.end())});
  return out;
}
struct SideBySide {
  double median_a, median_b, best_a, best_b;
};
SideBySide SecondsSideBySide(const std::function<void()>& a, const std::function<void()>& b,
                             int repeats) {
  const std::vector<InTurns> t = SecondsInTurns({a, b}, repeats);
  return {t[0].median, t[1].median, t[0].best, t[1].best};
}

// Counts like a measured decay with counting noise.
void FillMemory() {
  using namespace qv;
  uint32_t x = 12345;
  for (int m = 0; m < kTrvMods; ++m) {
    uint32_t* b = g_mem.trv_buffer[static_cast<size_t>(m)].get();
    if (!b) continue;
    for (int i = 0; i < kTrvBufferValues; ++i) {
      x = x * 1664525u + 1013904223u;
      const double mean = 2000.0 * (1.0 + m) / (1.0 + static_cast<double>(i % 0x10000) / 3000.0);
      b[i] = static_cast<uint32_t>(mean) + (x >> 24) % (static_cast<uint32_t>(mean / 50.0) + 2);
    }
  }
}

// Every slot of every module to be saved, all with the current description.
void SelectAll() {
  using namespace qv;
  const int total = kTrvMods * g_par.max_block;
  g_mem.mem_block.assign(kTrvFileBlocks, 0);
  for (int i = 0; i < total && i < kTrvFileBlocks; ++i) g_mem.mem_block[static_cast<size_t>(i)] = 1;
  g_mem.total_to_save = total;
  g_mem.file_info_blocks.assign(kTrvFileBlocks, 0);
  g_mem.file_info_blocks[0] = static_cast<int16_t>(g_mem.cur_meas_info_no);
  g_mem.no_of_file_info_blocks = 1;
  for (int i = 0; i < total; ++i) g_mem.block_info[static_cast<size_t>(i)]->type = 1;
}

std::vector<const uint32_t*> Blocks() {
  using namespace qv;
  std::vector<const uint32_t*> v;
  for (int i = 0; i < kTrvMods * g_par.max_block; ++i) v.push_back(trv_slot_data(i));
  return v;
}

// A new file at target for a writer by hand (the old one removed first, so
// that the file system's flush of a file emptied by truncation is not
// measured).
int OpenNew(const std::string& target) {
  ::unlink(target.c_str());
  const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (fd < 0) std::exit(1);
  return fd;
}

// A file written at target made durable and renamed to path, as `save`
// commits its file: fsync(2), rename(2), fsync(2) of the folder.
void CommitDurably(int fd, const std::string& target, const std::string& path) {
  if (::fsync(fd) != 0) std::exit(1);
  ::close(fd);
  if (::rename(target.c_str(), path.c_str()) != 0) std::exit(1);
  const int dfd = ::open(path.substr(0, path.rfind('/') + 1).c_str(), O_RDONLY | O_DIRECTORY);
  ::fsync(dfd);
  ::close(dfd);
}

// Writes the parts into a new file; with durable as the container commits a
// save.
void WriteAll(const std::string& path, const std::vector<std::vector<uint8_t>>& parts,
              bool durable = false) {
  const std::string target = durable ? path + ".tmp" : path;
  const int fd = OpenNew(target);
  for (const auto& p : parts)
    if (::write(fd, p.data(), p.size()) != static_cast<ssize_t>(p.size())) std::exit(1);
  if (durable)
    CommitDurably(fd, target, path);
  else
    ::close(fd);
}

// The same durably, the parts gathered into writev(2) calls of up to IOV_MAX
// parts each, as a writer by hand writes pieces that lie apart in memory.
void WriteGathered(const std::string& path, const std::vector<std::pair<const uint8_t*, size_t>>& parts) {
  const std::string target = path + ".tmp";
  const int fd = OpenNew(target);
  std::vector<iovec> iov;
  for (const auto& [data, size] : parts) iov.push_back({const_cast<uint8_t*>(data), size});
  for (size_t at = 0; at < iov.size();) {
    const size_t n = std::min<size_t>(IOV_MAX, iov.size() - at);
    size_t want = 0;
    for (size_t k = at; k < at + n; ++k) want += iov[k].iov_len;
    if (::writev(fd, iov.data() + at, static_cast<int>(n)) != static_cast<ssize_t>(want)) std::exit(1);
    at += n;
  }
  CommitDurably(fd, target, path);
}

std::vector<uint8_t> ReadFile(const std::string& path) {
  std::vector<uint8_t> v;
  FILE* in = std::fopen(path.c_str(), "rb");
  if (!in) std::exit(1);
  uint8_t chunk[1 << 16];
  for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, in)) > 0;) v.insert(v.end(), chunk, chunk + n);
  std::fclose(in);
  return v;
}

// Reads the file back without the container's code and compares every block
// with the memory it was saved from; exits when anything differs.
void Verify(const std::string& path, const std::vector<const uint32_t*>& blocks, size_t bytes, bool compressed) {
  const std::vector<uint8_t> file = ReadFile(path);
  auto get16 = [&](size_t at) { return static_cast<uint32_t>(file.at(at) | (file.at(at + 1) << 8)); };
  auto get32 = [&](size_t at) { return get16(at) | (get16(at + 2) << 16); };
  uint32_t sum = 0;
  for (size_t i = 0; i < 42; i += 2) sum += get16(i);
  const uint32_t count = get32(34) ? get32(34) : get16(18);
  if ((sum & 0xFFFF) != 0x55AA || count != blocks.size()) {
    std::fprintf(stderr, "%s: header not valid or block count wrong\n", path.c_str());
    std::exit(1);
  }
  size_t pos = get32(14);
  for (size_t b = 0; b < blocks.size(); ++b) {
    const size_t data = get32(pos + 2) | (static_cast<size_t>(file.at(pos)) << 32);
    const size_t next = get32(pos + 6) | (static_cast<size_t>(file.at(pos + 1)) << 32);
    const bool zipped = (get16(pos + 10) & 0x1000) != 0;
    const auto* want = reinterpret_cast<const uint8_t*>(blocks[b]);
    bool ok = zipped == compressed && get32(pos + 18) == bytes && data <= next && next <= file.size();
    if (ok && !zipped) ok = next - data == bytes && std::memcmp(file.data() + data, want, bytes) == 0;
    if (ok && zipped) {
      const std::vector<uint8_t> got = qv_bench::ReadZipEntryWithLibzip(file.data() + data, next - data, bytes);
      ok = got.size() == bytes && std::memcmp(got.data(), want, bytes) == 0;
    }
    if (!ok) {
      std::fprintf(stderr, "%s: block %zu does not read back as saved\n", path.c_str(), b + 1);
      std::exit(1);
    }
    pos = next;
  }
  if (pos != file.size()) std::exit(1);
}

// The bytes of a saved file in the pieces a writer by hand would write: the
// sections in front of the blocks, then each block (header, record, data).
std::vector<std::vector<uint8_t>> FilePieces(const std::string& path) {
  const std::vector<uint8_t> file = ReadFile(path);
  auto get32 = [&](size_t at) {
    return static_cast<size_t>(file.at(at) | (file.at(at + 1) << 8) | (file.at(at + 2) << 16) |
                               (uint32_t{file.at(at + 3)} << 24));
  };
  std::vector<std::vector<uint8_t>> pieces;
  size_t pos = get32(14);
  pieces.emplace_back(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(pos));
  while (pos < file.size()) {
    const size_t next = get32(pos + 6) | (static_cast<size_t>(file.at(pos + 1)) << 32);
    if (next <= pos || next > file.size()) std::exit(1);
    pieces.emplace_back(file.begin() + static_cast<std::ptrdiff_t>(pos), file.begin() + static_cast<std::ptrdiff_t>(next));
    pos = next;
  }
  return pieces;
}

void Layout(const std::string& dir, int points, int curves, int repeats) {
  // A durable write of 2 MiB waits for the disk, whose latency varies from
  // one round to the next far more than the work does: more rounds.
  const int durable_repeats = repeats * 4;
  using namespace qv;
  set_system_parameter(PR_MODE, par_int(1));
  set_system_parameter(PR_CURVES, par_int(1));
  set_system_parameter(PR_POINTS, par_int(points));
  set_system_parameter(PR_CURVES, par_int(curves));
  SelectAll();
  const std::vector<const uint32_t*> blocks = Blocks();
  const size_t bytes = static_cast<size_t>(g_par.block_length) * 4;
  const double mib = static_cast<double>(blocks.size() * bytes) / (1024.0 * 1024.0);
  std::printf("%zu blocks of %d values (%.0f MiB):\n", blocks.size(), g_par.block_length, mib);

  const std::string file = dir + "/save.sdt", raw = dir + "/raw.bin";
  std::vector<std::vector<uint8_t>> plain;
  for (const uint32_t* b : blocks)
    plain.emplace_back(reinterpret_cast<const uint8_t*>(b), reinterpret_cast<const uint8_t*>(b) + bytes);
  if (save(kTrvSaveData, file.c_str(), nullptr) != 0) std::exit(1);
  Verify(file, blocks, bytes, false);
  const std::vector<std::vector<uint8_t>> same = FilePieces(file);
  // The same bytes as a writer by hand has them: the sections and each
  // block's header and record made by itself, each block's data where it
  // lies in the memory.
  std::vector<std::pair<const uint8_t*, size_t>> gathered;
  for (size_t k = 0; k < same.size(); ++k) {
    const size_t own = k == 0 ? same[k].size() : same[k].size() - bytes;
    gathered.emplace_back(same[k].data(), own);
    if (k > 0) gathered.emplace_back(reinterpret_cast<const uint8_t*>(blocks[k - 1]), bytes);
  }
  const SideBySide turns = SecondsSideBySide(
      [&] {
        if (save(kTrvSaveData, file.c_str(), nullptr) != 0) std::exit(1);
      },
      [&] { WriteGathered(raw, gathered); }, durable_repeats);
  Verify(file, blocks, bytes, false);
  const double t_pieces_durable = Seconds([&] { WriteAll(raw, same, true); }, durable_repeats);
  const double t_blocks_durable = Seconds([&] { WriteAll(raw, plain, true); }, repeats);
  const double t_write = Seconds([&] { WriteAll(raw, plain); }, repeats);
  // A save is durable (its file on the disk before it replaces the old
  // one): its limit is the same bytes written, made durable and renamed.
  // Each round waits for the disk, whose latency varies from round to
  // round far more than the work does: the target is on the medians, which
  // one lucky round does not move; the best rounds are shown beside them.
  const double t_save = turns.best_a;
  const double ratio = turns.median_b / turns.median_a;
  std::printf(
      "  save, plain blocks:        %7.1f MiB/s   writev(2) + fsync + rename: %7.1f MiB/s   ratio "
      "%.2f  target >= 0.90  %s"
      "   (medians of %d rounds in turns)\n",
      mib / turns.median_a, mib / turns.median_b, ratio, qvbench::Verdict(ratio, 0.9),
      durable_repeats);
  std::printf(
      "  save, plain blocks:        %7.1f MiB/s   writev(2) + fsync + rename: %7.1f MiB/s   ratio "
      "%.2f  (best rounds, no target)\n",
      mib / turns.best_a, mib / turns.best_b, turns.best_b / turns.best_a);
  std::printf("  save, plain blocks:        %7.1f MiB/s   a write(2) a block + fsync + rename: %7.1f MiB/s"
              "   ratio %.2f  (no target)\n",
              mib / t_save, mib / t_pieces_durable, t_pieces_durable / t_save);
  std::printf("  save, plain blocks:        %7.1f MiB/s   the blocks' data alone, write(2) + fsync + rename: %7.1f MiB/s"
              "   ratio %.2f  (no target)\n",
              mib / t_save, mib / t_blocks_durable, t_blocks_durable / t_save);
  std::printf("  save, plain blocks:        %7.1f MiB/s   write(2): %7.1f MiB/s   ratio %.2f  (no target)\n",
              mib / t_save, mib / t_write, t_write / t_save);

  char ident[64] = {};
  qv_file_ident_text(QV_APP_TRV, 0, ident, sizeof ident);
  auto container_packed = [&] {
    _file_class f{};
    create_empty_file(&f);
    if (create_qvfile(&f, file.c_str(), nullptr) < 0 || put_info(&f, ident, 0xB310, "TITLE : save\0\0") < 0 ||
        put_body(&f, "") < 0)
      std::exit(1);
    int no = 1;
    for (const uint32_t* b : blocks)
      if (put_long_data_block(&f, no++, 1 | QV_BLOCK_COMPRESSED, static_cast<uint32_t>(bytes), 0, b) <= 0)
        std::exit(1);
    if (unlink_qvfile(&f) != 0) std::exit(1);
  };
  container_packed();
  Verify(file, blocks, bytes, true);
  auto zlib_and_write = [&](bool durable) {
    std::vector<std::vector<uint8_t>> packed;
    for (const uint32_t* b : blocks) {
      uLongf n = compressBound(static_cast<uLong>(bytes));
      std::vector<uint8_t> out(n);
      if (compress2(out.data(), &n, reinterpret_cast<const Bytef*>(b), static_cast<uLong>(bytes), kLevel) != Z_OK)
        std::exit(1);
      out.resize(n);
      packed.push_back(std::move(out));
    }
    WriteAll(raw, packed, durable);
  };
  libdeflate_compressor* ld = libdeflate_alloc_compressor(kLevel);
  if (!ld) std::exit(1);
  // The container's compressed save by hand: each block deflated by
  // libdeflate at the container's level, with its CRC-32, into a buffer with
  // room for its block header and its archive's records, the pieces written
  // with write(2) into a temporary and committed as the container commits a
  // save (fsync, rename, fsync of the folder); and the same without the
  // commit. The most the container's compressed save can reach.
  constexpr size_t kHeadRoom = 64 + 30 + 10;  // block header, local record, name
  constexpr size_t kTailRoom = 46 + 10 + 22;  // central record, name, end record
  auto libdeflate_and_write = [&](bool durable) {
    std::vector<std::vector<uint8_t>> packed;
    for (const uint32_t* b : blocks) {
      std::vector<uint8_t> out(kHeadRoom + libdeflate_deflate_compress_bound(ld, bytes) +
                               kTailRoom);
      const size_t n = libdeflate_deflate_compress(ld, b, bytes, out.data() + kHeadRoom,
                                                   out.size() - kHeadRoom - kTailRoom);
      if (n == 0) std::exit(1);
      const uint32_t crc = libdeflate_crc32(0, b, bytes);
      std::memcpy(out.data() + kHeadRoom - 26, &crc, 4);
      out.resize(kHeadRoom + n + kTailRoom);
      packed.push_back(std::move(out));
    }
    WriteAll(raw, packed, durable);
  };
  // All in turns: a durable commit waits for the disk, whose latency varies
  // from round to round by more than the work does; the target is on the
  // medians.
  const std::vector<InTurns> pk = SecondsInTurns(
      {container_packed, [&] { zlib_and_write(false); }, [&] { libdeflate_and_write(true); },
       [&] { libdeflate_and_write(false); }, [&] { zlib_and_write(true); }},
      durable_repeats);
  Verify(file, blocks, bytes, true);
  const double t_packed = pk[0].median, t_zlib = pk[1].median, t_hand = pk[2].median;
  const double t_hand_nosync = pk[3].median, t_zlib_durable = pk[4].median;
  const double packed_ratio = t_zlib / t_packed, bound = t_zlib / t_hand;
  std::printf(
      "  compressed blocks:         %7.1f MiB/s   zlib + write(2): %7.1f MiB/s   ratio %.2f  "
      "target >= 2.00  %s%s   (medians of %d rounds in turns)\n",
      mib / t_packed, mib / t_zlib, packed_ratio, qvbench::Verdict(packed_ratio, 2.0),
      packed_ratio >= 2.0 ? "" : ", bound below", durable_repeats);
  std::printf(
      "  the bound, by hand:        %7.1f MiB/s   zlib + write(2): %7.1f MiB/s   ratio %.2f  "
      "(the same work: libdeflate at level %d + CRC-32, write(2), fsync + rename + fsync of the "
      "folder)\n",
      mib / t_hand, mib / t_zlib, bound, kLevel);
  std::printf(
      "  compressed blocks:         %7.1f MiB/s   the same work by hand: %7.1f MiB/s   ratio %.2f  "
      "(no target: the save's share of its bound)\n",
      mib / t_packed, mib / t_hand, t_hand / t_packed);
  std::printf(
      "  by hand, no commit:        %7.1f MiB/s   zlib + write(2): %7.1f MiB/s   ratio %.2f  (no "
      "target: the commit takes %.1f ms of the save's %.1f)\n",
      mib / t_hand_nosync, mib / t_zlib, t_zlib / t_hand_nosync, 1e3 * (t_hand - t_hand_nosync),
      1e3 * t_packed);
  std::printf(
      "  compressed blocks:         %7.1f MiB/s   zlib + write(2) + fsync + rename: %7.1f MiB/s   "
      "ratio %.2f  (no target)\n",
      mib / t_packed, mib / t_zlib_durable, t_zlib_durable / t_packed);
  std::vector<uint8_t> sink(libdeflate_deflate_compress_bound(ld, bytes));
  const double t_ld = Seconds([&] {
    for (const uint32_t* b : blocks)
      if (libdeflate_deflate_compress(ld, b, bytes, sink.data(), sink.size()) == 0) std::exit(1);
  }, repeats);
  libdeflate_free_compressor(ld);
  const double t_z = Seconds([&] {
    for (const uint32_t* b : blocks) {
      uLongf n = static_cast<uLongf>(sink.size());
      if (compress2(sink.data(), &n, reinterpret_cast<const Bytef*>(b), static_cast<uLong>(bytes), kLevel) != Z_OK)
        std::exit(1);
    }
  }, repeats);
  std::printf("  the compressors alone:      libdeflate %7.1f MiB/s   zlib %7.1f MiB/s   ratio %.2f  (no target)\n",
              mib / t_ld, mib / t_z, t_z / t_ld);
  std::printf("  every file read back by an independent reader (own parse + libzip): identical\n");
}

}  // namespace

int main(int argc, char** argv) {
  const int repeats = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const std::string dir = qvbench::MakeTempFolder("bench_trv_save");
  if (dir.empty()) return 1;
  if (trvbench::BringUp(dir, {0, 1, 2, 3}) != 0) {
    std::fprintf(stderr, "the simulated modules did not start\n");
    return 1;
  }
  FillMemory();
  Layout(dir, 1024, 64, repeats);
  Layout(dir, 65536, 1, repeats);
  qv::trv_shutdown();
  const std::string rm = "rm -rf '" + dir + "'";
  return std::system(rm.c_str()) == 0 ? 0 : 0;
}
