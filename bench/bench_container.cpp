// Writing and reading a data file of 512 blocks of 256 KiB of simulated
// counts: the container with compressed blocks against raw zlib
// (compress2/uncompress at the same level on the same buffers, the bytes
// written and read with write(2)/read(2)), and the container with plain
// blocks against plain write(2)/read(2) of the same bytes.
//
// Compare the bytes_per_second of each pair:
//   ContainerWriteCompressed / ZlibWrite, ContainerReadCompressed / ZlibRead,
//   ContainerWritePlain / PosixWrite,     ContainerReadPlain / PosixRead,
//   ContainerReadPlainHeldOpen / PosixRead (the caller keeps the file open
//   across the block reads instead of each read reopening it), and the plain
//   pairs again against the same file layout by hand: the write against
//   PosixWriteBlockLayoutDurable (the container's bytes saved as durably as
//   the container saves them: temporary beside the target, write-back started
//   every 4 MiB, fsync(2), rename(2), fsync(2) of the folder), the read
//   against PosixReadBlockLayout (shown without a target) and, in rounds
//   taken in turns after the benchmarks, against the container's own file
//   read by hand (the header, each block's header and data).
// The summary at the end of the run prints, per path, the throughput of both
// sides, their ratio (reference time / container time), the target and
// "met" or "NOT met": compressed written >= 2 (twice as fast as zlib at the
// same level), compressed read >= 1.5, and against the same layout by hand
// plain written >= 0.85, read (in turns) >= 0.9. The plain blocks against
// bare write(2) and read(2) of their bytes alone are shown without a target
// (a figure only: the container's own layout and its durable save are the
// measure), as are the plain writes against write(2) + fsync(2) +
// rename(2) of the blocks alone and against the layout written with no sync
// and no temporary (PosixWriteBlockLayout: what the durability costs). Every
// file a writer benchmark made is read back by an independent reader (the
// block chain parsed by hand, archives opened with libzip) and compared with
// its data.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "best_seconds.h"
#include "common/container_testutil.h"
#include "common/qv_apps.h"
#include "common/qv_file.h"
#include "common/qvblock.h"
#include "common/qvfile.h"
#include "zip_entry_readback.h"

namespace {

constexpr int kBlocks = 512;
constexpr size_t kBlockBytes = 256 * 1024;
constexpr int kLevel = Z_DEFAULT_COMPRESSION;  // libzip's default deflate level
const char kIdent[] = "\x04TRV Setup & Data File\x04";

// Simulated counts: a decay curve with counting noise, one curve per block.
const std::vector<std::vector<uint8_t>>& curves() {
  static const std::vector<std::vector<uint8_t>> all = [] {
    std::vector<std::vector<uint8_t>> v(kBlocks, std::vector<uint8_t>(kBlockBytes));
    uint32_t x = 12345;
    for (int b = 0; b < kBlocks; ++b) {
      for (size_t i = 0; i < kBlockBytes / 4; ++i) {
        x = x * 1664525u + 1013904223u;
        const double mean = 2000.0 * (1.0 + b % 7) / (1.0 + static_cast<double>(i) / 3000.0);
        const uint32_t noise = (x >> 24) % (static_cast<uint32_t>(mean / 50.0) + 2);
        const uint32_t value = static_cast<uint32_t>(mean) + noise;
        std::memcpy(&v[b][i * 4], &value, 4);
      }
    }
    return v;
  }();
  return all;
}

std::string scratch(const char* name) {
  const char* tmp = std::getenv("TMPDIR");
  return std::string(tmp && *tmp ? tmp : "/tmp") + "/qv_bench_" + std::to_string(::getpid()) + "_" + name;
}

using qv::testutil::lines;

// Writers start from a removed file, so that neither side pays the file
// system's flush-on-close of files emptied by truncation.
void write_container(const std::string& path, int type) {
  ::unlink(path.c_str());
  qv::_file_class f{};
  qv::create_qvfile(&f, path.c_str(), nullptr);
  qv::put_info(&f, kIdent, 0xB000, lines({"TITLE : bench", "CONTENTS : counts"}).c_str());
  qv::put_body(&f, lines({"SYS_PARA_BEGIN:", "SYS_PARA_END:"}).c_str());
  uint8_t meas[51] = {};
  qv::put_measure_info(&f, meas, 1, 51, kBlockBytes);
  for (int b = 0; b < kBlocks; ++b)
    if (qv::put_long_data_block(&f, b + 1, type, kBlockBytes, 0, curves()[b].data()) == 0) std::abort();
  qv::unlink_qvfile(&f);
}

// Reads every block by chained position. With hold_open the caller keeps the
// file open across the reads; otherwise each read reopens and closes it.
void read_container(const std::string& path, std::vector<uint8_t>& buf, bool hold_open = false) {
  qv::_file_class f{};
  qv::open_qvfile(&f, path.c_str(), nullptr);
  if (qv::valid_qvfile(&f, kIdent, 0) == 0) std::abort();
  if (hold_open && qv::reopen_file(&f) < 0) std::abort();
  int64_t pos = 0;
  for (int b = 0; b < kBlocks; ++b) {
    int type = 0, meas = 0;
    pos = qv::get_data_block(&f, b + 1, pos, &type, &meas, buf.data(), buf.size());
    if (pos < 0) std::abort();
    benchmark::DoNotOptimize(buf.data());
  }
  qv::unlink_qvfile(&f);
}

// Reads a data file written by write_container back without the container's
// own code: the block chain parsed by hand from the file's bytes, compressed
// blocks opened with libzip, every block compared with what was written.
void verify_container(const std::string& path, bool compressed) {
  FILE* in = std::fopen(path.c_str(), "rb");
  if (!in) std::abort();
  std::vector<uint8_t> file;
  uint8_t chunk[1 << 16];
  for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, in)) > 0;) file.insert(file.end(), chunk, chunk + n);
  std::fclose(in);
  auto get16 = [&](size_t at) { return static_cast<uint32_t>(file.at(at) | (file.at(at + 1) << 8)); };
  auto get32 = [&](size_t at) { return get16(at) | (get16(at + 2) << 16); };
  uint32_t sum = 0;
  for (size_t i = 0; i < 42; i += 2) sum += get16(i);
  if ((sum & 0xFFFF) != 0x55AA || get32(34) != kBlocks) {
    std::fprintf(stderr, "%s: header not valid or block count wrong\n", path.c_str());
    std::abort();
  }
  size_t pos = get32(14);
  for (int b = 0; b < kBlocks; ++b) {
    const size_t data = get32(pos + 2) | (static_cast<size_t>(file.at(pos)) << 32);
    const size_t next = get32(pos + 6) | (static_cast<size_t>(file.at(pos + 1)) << 32);
    const bool zipped = (get16(pos + 10) & 0x1000) != 0;
    if (static_cast<int>(get32(pos + 14)) != b + 1 || get32(pos + 18) != kBlockBytes || zipped != compressed ||
        next > file.size() || data > next) {
      std::fprintf(stderr, "%s: block %d header wrong\n", path.c_str(), b + 1);
      std::abort();
    }
    const std::vector<uint8_t>& want = curves()[b];
    if (!zipped) {
      if (next - data != kBlockBytes || std::memcmp(file.data() + data, want.data(), kBlockBytes) != 0) std::abort();
    } else {
      const std::vector<uint8_t> got = qv_bench::ReadZipEntryWithLibzip(file.data() + data, next - data, kBlockBytes);
      if (got.size() != kBlockBytes || std::memcmp(got.data(), want.data(), kBlockBytes) != 0) {
        std::fprintf(stderr, "%s: compressed block %d does not read back\n", path.c_str(), b + 1);
        std::abort();
      }
    }
    pos = next;
  }
  if (pos != file.size()) std::abort();
}

int g_verified = 0;

void write_all(int fd, const void* p, size_t n) {
  const char* c = static_cast<const char*>(p);
  while (n > 0) {
    ssize_t r = ::write(fd, c, n);
    if (r <= 0) std::abort();
    c += r;
    n -= static_cast<size_t>(r);
  }
}

void read_all(int fd, void* p, size_t n) {
  char* c = static_cast<char*>(p);
  while (n > 0) {
    ssize_t r = ::read(fd, c, n);
    if (r <= 0) std::abort();
    c += r;
    n -= static_cast<size_t>(r);
  }
}

void set_bytes(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBlocks * static_cast<int64_t>(kBlockBytes));
}

void BM_ContainerWriteCompressed(benchmark::State& state) {
  const std::string path = scratch("zw.sdt");
  curves();
  for (auto _ : state) write_container(path, 0x1001);
  set_bytes(state);
  verify_container(path, true);
  ++g_verified;
  ::unlink(path.c_str());
}

void BM_ZlibWrite(benchmark::State& state) {
  const std::string path = scratch("zw.raw");
  std::vector<uint8_t> out(compressBound(kBlockBytes));
  for (auto _ : state) {
    ::unlink(path.c_str());
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    for (int b = 0; b < kBlocks; ++b) {
      uLongf len = out.size();
      if (compress2(out.data(), &len, curves()[b].data(), kBlockBytes, kLevel) != Z_OK) std::abort();
      uint32_t n = static_cast<uint32_t>(len);
      write_all(fd, &n, 4);
      write_all(fd, out.data(), len);
    }
    ::close(fd);
  }
  set_bytes(state);
  ::unlink(path.c_str());
}

void BM_ContainerReadCompressed(benchmark::State& state) {
  const std::string path = scratch("zr.sdt");
  write_container(path, 0x1001);
  std::vector<uint8_t> buf(kBlockBytes);
  for (auto _ : state) read_container(path, buf);
  set_bytes(state);
  ::unlink(path.c_str());
}

void BM_ZlibRead(benchmark::State& state) {
  const std::string path = scratch("zr.raw");
  {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<uint8_t> out(compressBound(kBlockBytes));
    for (int b = 0; b < kBlocks; ++b) {
      uLongf len = out.size();
      compress2(out.data(), &len, curves()[b].data(), kBlockBytes, kLevel);
      uint32_t n = static_cast<uint32_t>(len);
      write_all(fd, &n, 4);
      write_all(fd, out.data(), len);
    }
    ::close(fd);
  }
  std::vector<uint8_t> in(compressBound(kBlockBytes)), buf(kBlockBytes);
  for (auto _ : state) {
    int fd = ::open(path.c_str(), O_RDONLY);
    for (int b = 0; b < kBlocks; ++b) {
      uint32_t n = 0;
      read_all(fd, &n, 4);
      read_all(fd, in.data(), n);
      uLongf len = buf.size();
      if (uncompress(buf.data(), &len, in.data(), n) != Z_OK) std::abort();
      benchmark::DoNotOptimize(buf.data());
    }
    ::close(fd);
  }
  set_bytes(state);
  ::unlink(path.c_str());
}

void BM_ContainerWritePlain(benchmark::State& state) {
  const std::string path = scratch("pw.sdt");
  curves();
  for (auto _ : state) write_container(path, 2);
  set_bytes(state);
  verify_container(path, false);
  ++g_verified;
  ::unlink(path.c_str());
}

void BM_PosixWrite(benchmark::State& state) {
  const std::string path = scratch("pw.raw");
  curves();
  for (auto _ : state) {
    ::unlink(path.c_str());
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    for (int b = 0; b < kBlocks; ++b) write_all(fd, curves()[b].data(), kBlockBytes);
    ::close(fd);
  }
  set_bytes(state);
  ::unlink(path.c_str());
}

// write(2) of the same bytes made as durable as the container makes a save:
// a new file, fsync(2), rename(2) over the old one, fsync(2) of the folder.
// Not a target: it shows what the sync costs on this machine's disk.
void BM_PosixWriteDurable(benchmark::State& state) {
  const std::string path = scratch("pd.raw"), temp = scratch("pd.tmp");
  curves();
  const std::string dir = path.substr(0, path.rfind('/') + 1);
  for (auto _ : state) {
    ::unlink(temp.c_str());
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    for (int b = 0; b < kBlocks; ++b) write_all(fd, curves()[b].data(), kBlockBytes);
    if (::fsync(fd) != 0 || ::close(fd) != 0 || ::rename(temp.c_str(), path.c_str()) != 0) std::abort();
    const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    ::fsync(dfd);
    ::close(dfd);
  }
  set_bytes(state);
  ::unlink(path.c_str());
}

// The same file layout by hand: a 22-byte block header in front of each
// block, written and read with write(2)/read(2). The write is neither synced
// nor renamed (not the work of a save: shown without a target).
void BM_PosixWriteBlockLayout(benchmark::State& state) {
  const std::string path = scratch("pl.raw");
  curves();
  uint8_t bh[22] = {};
  for (auto _ : state) {
    ::unlink(path.c_str());
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    write_all(fd, bh, 21);  // the sections in front of the first block, roughly
    for (int b = 0; b < kBlocks; ++b) {
      write_all(fd, bh, sizeof bh);
      write_all(fd, curves()[b].data(), kBlockBytes);
    }
    ::close(fd);
  }
  set_bytes(state);
  ::unlink(path.c_str());
}

// The same save by hand: the container's own bytes (the sections in front of
// the blocks and every block header taken from a file it wrote, outside the
// timing), written as durably as the container commits a save: a new
// temporary in the target's folder, each block header and its data in one
// writev(2), the disk's write-back started every 4 MiB as the container
// starts it, fsync(2), rename(2) over the target and fsync(2) of the folder.
// The file it leaves is compared with the container's byte for byte.
void BM_PosixWriteBlockLayoutDurable(benchmark::State& state) {
  const std::string model = scratch("pldm.sdt"), path = scratch("pld.sdt"), temp = scratch("pld.tmp");
  write_container(model, 2);
  std::vector<uint8_t> file;
  {
    const int fd = ::open(model.c_str(), O_RDONLY);
    const off_t size = ::lseek(fd, 0, SEEK_END);
    file.resize(static_cast<size_t>(size));
    if (::pread(fd, file.data(), file.size(), 0) != size) std::abort();
    ::close(fd);
  }
  ::unlink(model.c_str());
  auto get32 = [&](size_t at) {
    return static_cast<size_t>(file[at] | (file[at + 1] << 8) | (file[at + 2] << 16) | (uint32_t{file[at + 3]} << 24));
  };
  const size_t first = get32(14);
  std::vector<size_t> heads;  // where each block header starts
  for (size_t pos = first; pos < file.size(); pos = get32(pos + 6)) heads.push_back(pos);
  if (heads.size() != kBlocks) std::abort();
  constexpr size_t kBlockHead = 22;
  constexpr off_t kWritebackStep = 4 << 20;
  const std::string dir = path.substr(0, path.rfind('/') + 1);
  for (auto _ : state) {
    ::unlink(path.c_str());  // as write_container starts from a removed file
    ::unlink(temp.c_str());
    const int fd = ::open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL, 0644);
    if (fd < 0) std::abort();
    write_all(fd, file.data(), first);
    off_t end = static_cast<off_t>(first), writeback_from = 0;
    for (int b = 0; b < kBlocks; ++b) {
      iovec iov[2] = {{file.data() + heads[b], kBlockHead},
                      {const_cast<uint8_t*>(curves()[b].data()), kBlockBytes}};
      if (::writev(fd, iov, 2) != static_cast<ssize_t>(kBlockHead + kBlockBytes)) std::abort();
      end += static_cast<off_t>(kBlockHead + kBlockBytes);
      if (end - writeback_from >= kWritebackStep) {
        ::sync_file_range(fd, writeback_from, end - writeback_from, SYNC_FILE_RANGE_WRITE);
        writeback_from = end;
      }
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0 || ::rename(temp.c_str(), path.c_str()) != 0) std::abort();
    const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    ::fsync(dfd);
    ::close(dfd);
  }
  set_bytes(state);
  {
    std::vector<uint8_t> got(file.size() + 1);
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (::pread(fd, got.data(), got.size(), 0) != static_cast<ssize_t>(file.size()) ||
        std::memcmp(got.data(), file.data(), file.size()) != 0) {
      std::fprintf(stderr, "%s: the save by hand differs from the container's\n", path.c_str());
      std::abort();
    }
    ::close(fd);
  }
  ::unlink(path.c_str());
}

// The blocks of the layout read by hand from fd's position on: each block's
// header, then its data.
void read_blocks_by_hand(int fd, std::vector<uint8_t>& buf) {
  uint8_t bh[22];
  for (int b = 0; b < kBlocks; ++b) {
    read_all(fd, bh, sizeof bh);
    read_all(fd, buf.data(), kBlockBytes);
    benchmark::DoNotOptimize(buf.data());
  }
}

void BM_PosixReadBlockLayout(benchmark::State& state) {
  const std::string path = scratch("plr.raw");
  uint8_t bh[22] = {};
  {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    write_all(fd, bh, 21);
    for (int b = 0; b < kBlocks; ++b) {
      write_all(fd, bh, sizeof bh);
      write_all(fd, curves()[b].data(), kBlockBytes);
    }
    ::close(fd);
  }
  std::vector<uint8_t> buf(kBlockBytes);
  for (auto _ : state) {
    int fd = ::open(path.c_str(), O_RDONLY);
    read_all(fd, bh, 21);
    read_blocks_by_hand(fd, buf);
    ::close(fd);
  }
  set_bytes(state);
  ::unlink(path.c_str());
}

// The container's file read by hand as a reader that knows the layout
// would: the header, then each block's header and data where the chain
// says, with read(2) from the file's start.
void read_layout_by_hand(const std::string& path, std::vector<uint8_t>& buf) {
  const int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) std::abort();
  uint8_t head[42];
  read_all(fd, head, sizeof head);
  uint32_t first = 0;
  std::memcpy(&first, head + 14, 4);
  if (::lseek(fd, first, SEEK_SET) != static_cast<off_t>(first)) std::abort();
  read_blocks_by_hand(fd, buf);
  ::close(fd);
}

// The plain read against the same file read by hand, in turns (a round of
// each after the other, the best of each), so that both see the same state
// of the machine and of the page cache.
void ReadInTurns() {
  const std::string path = scratch("turns.sdt");
  write_container(path, 2);
  std::vector<uint8_t> buf(kBlockBytes);
  read_container(path, buf);  // the file in the page cache
  double mine = 1e30, ref = 1e30, held = 1e30;
  for (int r = 0; r < 15; ++r) {
    mine = std::min(mine, qvbench::Seconds([&] { read_container(path, buf); }));
    ref = std::min(ref, qvbench::Seconds([&] { read_layout_by_hand(path, buf); }));
    held = std::min(held, qvbench::Seconds([&] { read_container(path, buf, true); }));
  }
  ::unlink(path.c_str());
  const double mib = static_cast<double>(kBlocks) * kBlockBytes / (1024.0 * 1024.0);
  const double ratio = ref / mine;
  std::printf("  %-30s %8.1f MiB/s  vs %-31s %8.1f MiB/s  ratio %5.2f  target >= 0.90  %s\n",
              "plain blocks read, in turns", mib / mine, "the same file read by hand", mib / ref,
              ratio, qvbench::Verdict(ratio, 0.9));
  std::printf("  %-30s %8.1f MiB/s  vs %-31s %8.1f MiB/s  ratio %5.2f  (no target)\n",
              "plain blocks read, held open", mib / held, "the same file read by hand", mib / ref,
              ref / held);
}

void BM_ContainerReadPlain(benchmark::State& state) {
  const std::string path = scratch("pr.sdt");
  write_container(path, 2);
  std::vector<uint8_t> buf(kBlockBytes);
  for (auto _ : state) read_container(path, buf);
  set_bytes(state);
  ::unlink(path.c_str());
}

void BM_ContainerReadPlainHeldOpen(benchmark::State& state) {
  const std::string path = scratch("ph.sdt");
  write_container(path, 2);
  std::vector<uint8_t> buf(kBlockBytes);
  for (auto _ : state) read_container(path, buf, true);
  set_bytes(state);
  ::unlink(path.c_str());
}

void BM_PosixRead(benchmark::State& state) {
  const std::string path = scratch("pr.raw");
  {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    for (int b = 0; b < kBlocks; ++b) write_all(fd, curves()[b].data(), kBlockBytes);
    ::close(fd);
  }
  std::vector<uint8_t> buf(kBlockBytes);
  for (auto _ : state) {
    int fd = ::open(path.c_str(), O_RDONLY);
    for (int b = 0; b < kBlocks; ++b) {
      read_all(fd, buf.data(), kBlockBytes);
      benchmark::DoNotOptimize(buf.data());
    }
    ::close(fd);
  }
  set_bytes(state);
  ::unlink(path.c_str());
}

// Readers of a file without a valid header: a 10 MiB text of short lines is
// searched for its section words (buffered and bounded), and the file-type
// check of a 200 MiB one. Each should take milliseconds, not seconds.
void BM_HeaderlessScan(benchmark::State& state) {
  const std::string path = scratch("headerless.sdt");
  const size_t bytes = static_cast<size_t>(state.range(0)) << 20;
  {
    std::string line(78, 'x');
    line += "\r\n";
    FILE* f = std::fopen(path.c_str(), "wb");
    for (size_t done = 0; done < bytes; done += line.size()) std::fwrite(line.data(), 1, line.size(), f);
    std::fclose(f);
  }
  for (auto _ : state) {
    qv::_file_class f{};
    if (qv::open_qvfile(&f, path.c_str(), nullptr) != 1) std::abort();
    char buf[256];
    benchmark::DoNotOptimize(qv::get_info(&f, buf, sizeof buf, kIdent));
    benchmark::DoNotOptimize(qv::get_body(&f, nullptr, 0));
    benchmark::DoNotOptimize(qv::valid_fzk_file(&f, "FZK"));
    benchmark::DoNotOptimize(qv::check_qv_file_type(path.c_str()));
    qv::unlink_qvfile(&f);
  }
  ::unlink(path.c_str());
}
BENCHMARK(BM_HeaderlessScan)->Arg(10)->Arg(200)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK(BM_ContainerWriteCompressed)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ZlibWrite)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ContainerReadCompressed)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ZlibRead)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ContainerWritePlain)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PosixWrite)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PosixWriteDurable)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PosixWriteBlockLayout)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PosixWriteBlockLayoutDurable)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ContainerReadPlain)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ContainerReadPlainHeldOpen)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PosixRead)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PosixReadBlockLayout)->Unit(benchmark::kMillisecond)->UseRealTime();

// Collects the real time per iteration of each run and prints the ratios of
// the pairs (container throughput / reference throughput).
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    // With repetitions the mean counts; without, the single run.
    for (const auto& r : runs) {
      const std::string name = r.run_name.function_name;
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "mean") {
        times_[name] = r.GetAdjustedRealTime();
        means_.insert(name);
      } else if (r.run_type == Run::RT_Iteration && r.iterations > 0 && !means_.count(name)) {
        times_[name] = r.GetAdjustedRealTime();
      }
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    struct Path {
      const char* label;
      const char* mine;
      const char* ref;
      double target;  // reference time / container time; 0: shown, no target
    };
    const Path paths[] = {
        {"compressed blocks written", "BM_ContainerWriteCompressed", "BM_ZlibWrite", 2.0},
        {"compressed blocks read", "BM_ContainerReadCompressed", "BM_ZlibRead", 1.5},
        {"plain blocks written", "BM_ContainerWritePlain", "BM_PosixWrite", 0},
        {"plain blocks read", "BM_ContainerReadPlain", "BM_PosixRead", 0},
        {"plain blocks read, held open", "BM_ContainerReadPlainHeldOpen", "BM_PosixRead", 0},
        {"plain blocks written", "BM_ContainerWritePlain", "BM_PosixWriteDurable", 0},
        {"plain blocks written", "BM_ContainerWritePlain", "BM_PosixWriteBlockLayout", 0},
        {"plain blocks written", "BM_ContainerWritePlain", "BM_PosixWriteBlockLayoutDurable", 0.85},
        {"plain blocks read", "BM_ContainerReadPlain", "BM_PosixReadBlockLayout", 0},
    };
    const double mib = static_cast<double>(kBlocks) * kBlockBytes / (1024.0 * 1024.0);
    std::printf("\nper path (%d blocks of %zu KiB; ratio = reference time / container time; "
                "compressed: zlib at level %d + write(2)/read(2); plain: write(2)/read(2))\n",
                kBlocks, kBlockBytes / 1024, kLevel < 0 ? 6 : kLevel);
    for (const auto& p : paths) {
      auto a = times_.find(p.mine), b = times_.find(p.ref);
      if (a == times_.end() || b == times_.end() || a->second <= 0) continue;
      const double ratio = b->second / a->second;
      std::printf("  %-30s %8.1f MiB/s  vs %-31s %8.1f MiB/s  ratio %5.2f", p.label, mib / (a->second / 1e3),
                  p.ref + 3, mib / (b->second / 1e3), ratio);
      if (p.target > 0)
        std::printf("  target >= %.2f  %s\n", p.target, qvbench::Verdict(ratio, p.target));
      else
        std::printf("  (no target)\n");
    }
    if (g_verified)
      std::printf("  the writers' output read back by an independent reader (own parse + libzip): identical (%d files)\n", g_verified);
  }

 private:
  std::map<std::string, double> times_;
  std::set<std::string> means_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  ReadInTurns();
  benchmark::Shutdown();
  return 0;
}
