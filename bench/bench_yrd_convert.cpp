// Conversion of raw two-TDC data: two raw type-8 sets of 256 MiB each (four
// files per set, written by the test-side encoder with a fixed seed: eight
// channels per TDC, period boundaries, now and then a gap), converted with
// 1,000,000 records per call into a temporary folder (in TMPDIR), the best of
// five conversions, each followed by a round of the file work below (the
// best of those five is the bound). Prints input records
// per second and the ratio to a single-core memcpy of the input bytes in the
// same run, and checks the output against the encoder's ground truth (a
// checksum of every (time, channel) pair, their count, and time order),
// and the processor time of the conversion's own thread against its wall
// time (where the two are close, the thread's own work bounds it). Beside
// it, the file work alone on one thread, as a bound: read(2) of the input
// files and write(2) of as many bytes as the output has into a new file,
// fsync(2) and rename(2), the way the conversion commits its output; and
// the output's part of it alone (the kernel reads the conversion's input
// beside the writes).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "best_seconds.h"
#include "photon/core/zpn_state.h"
#include "photon/data/yrd_convert.h"
#include "photon/data/yrd_convert_input.h"
#include "support/test_env.h"
#include "tests/photon/test_yrd_convert_encoder.h"

namespace {

constexpr uint64_t kSetBytes = 256ull << 20;
constexpr int kFilesPerSet = 4;
constexpr int32_t kClock = 50000;

uint64_t Mix(uint64_t t, uint64_t ch) {
  uint64_t x = t * 32 + ch + 0x9E3779B97F4A7C15ull;
  x ^= x >> 31;
  x *= 0xBF58476D1CE4E5B9ull;
  x ^= x >> 29;
  return x;
}

// The best times of the file work alone (FileWorkRound below): the two
// together and the output alone, in seconds.
struct FileWork {
  double all = 1e30, output = 1e30;
};

struct Data {
  qv_test::TempDir dir{"qv_bench_yrd"};
  qv::YrdRawStream in[2];
  uint64_t records = 0, photons = 0, checksum = 0, out_bytes = 0;
  double convert_s = 0;
  double user_s = 0, system_s = 0;  // the processor time of the conversion's own thread
  FileWork file_work;
  bool ok = false;
};

Data& D() {
  static Data d;
  return d;
}

int Lookup(int16_t handle, qv::YrdRawStream* out) {
  if (handle < 0 || handle > 1) return -1;
  *out = D().in[handle];
  return 0;
}

// Writes one set; adds its photons to the ground truth.
void WriteSet(int k, uint32_t offset, uint32_t seed) {
  Data& d = D();
  qv::YrdRawStream& s = d.in[k];
  s.fifo_type = 8;
  s.stream_type = 0x50B;
  s.mt_clock = kClock;
  s.chan_offset = offset;
  s.header_words = 1;
  yrdtest::Encoder8 enc(seed);
  std::mt19937_64 rng(seed);
  uint64_t t = 0;
  const uint64_t words_per_file = kSetBytes / 4 / kFilesPerSet - 1;
  std::vector<uint32_t> w;
  w.reserve(words_per_file + 8);
  for (int f = 0; f < kFilesPerSet; ++f) {
    w.clear();
    while (w.size() < words_per_file - 4) {
      t += 2 + 2 * (rng() % 2000);  // mean about 2000 ticks between photons of a TDC
      yrdtest::RawPhoton p;
      p.t = t | static_cast<uint64_t>(k);
      p.ch = static_cast<int>(rng() % 8);
      p.gap = (rng() % 100000) == 0;
      enc.Add(p, &w);
      d.checksum += Mix(p.t, static_cast<uint64_t>(p.ch) + offset + 1);
      ++d.photons;
    }
    const std::string name =
        d.dir.path() + "/set" + std::to_string(k) + "_00" + std::to_string(f) + ".zpn";
    yrdtest::WriteWords(name, {0xC5000000u | kClock}, w);
    s.files.push_back(name);
    struct stat st;
    stat(name.c_str(), &st);
    s.total_size += static_cast<uint64_t>(st.st_size);
    d.records += w.size();
  }
}

// Reads the output back: checksum, count and order against the ground truth.
bool Verify(const std::string& path) {
  Data& d = D();
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  std::vector<uint32_t> buf(1 << 20);
  uint64_t n = 0, sum = 0, count = 0, last = 0;
  bool first = true, ordered = true;
  size_t got;
  while ((got = std::fread(buf.data(), 4, buf.size(), f)) > 0) {
    for (size_t i = 0; i < got; ++i) {
      const uint32_t v = buf[i];
      if (first) {
        first = false;
        if (v != (qv::kYrdOutHeader | kClock)) ordered = false;
        continue;
      }
      if ((v >> 30) == 1) {
        n = v & 0x3FFFFFFF;
        continue;
      }
      const uint64_t t = n << 24 | (v & 0xFFFFFF);
      if (t < last) ordered = false;
      last = t;
      sum += Mix(t, (v >> 24) & 0x1F);
      ++count;
    }
  }
  std::fclose(f);
  std::printf("output photons %llu of %llu, checksum %s, time order %s\n",
              static_cast<unsigned long long>(count), static_cast<unsigned long long>(d.photons),
              sum == d.checksum ? "matches" : "DIFFERS", ordered ? "kept" : "BROKEN");
  return count == d.photons && sum == d.checksum && ordered;
}

void Prepare() {
  static bool done = false;
  if (done) return;
  done = true;
  WriteSet(0, 2, 101);
  WriteSet(1, 12, 202);
  qv::g_zpn.zpn_init_done = 1;
  qv::yrd_convert_set_stream_lookup(&Lookup);
}

// The file work of a conversion alone: the input read, an output of
// `out_bytes` written, synced and renamed into place. One round, which
// lowers the best times in *best.
void FileWorkRound(uint64_t out_bytes, FileWork* best) {
  Data& d = D();
  const size_t piece = 4u << 20;
  std::vector<uint8_t> buf(piece, 0x3C);
  const std::string tmp = d.dir.path() + "/io.tmp", dst = d.dir.path() + "/io.zpn";
  {
    const double t0 = qvbench::Now();
    for (const auto& s : d.in)
      for (const std::string& name : s.files) {
        const int fd = ::open(name.c_str(), O_RDONLY);
        if (fd < 0) std::exit(1);
        while (::read(fd, buf.data(), piece) > 0) {
        }
        ::close(fd);
      }
    const double t1 = qvbench::Now();
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd < 0) std::exit(1);
    for (uint64_t done = 0; done < out_bytes; done += piece) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(piece, out_bytes - done));
      if (::write(fd, buf.data(), n) != static_cast<ssize_t>(n)) std::exit(1);
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0 || ::rename(tmp.c_str(), dst.c_str()) != 0)
      std::exit(1);
    const double t2 = qvbench::Now();
    best->all = std::min(best->all, t2 - t0);
    best->output = std::min(best->output, t2 - t1);
    std::remove(dst.c_str());
  }
}

void BM_Convert(benchmark::State& state) {
  Prepare();
  Data& d = D();
  std::string out = d.dir.path() + "/out.zpn";
  // The best of five conversions, each followed by a round of the file work
  // it is compared with (an output of the size the conversion wrote), so
  // that both see the same state of the disk.
  for (auto _ : state) {
    d.convert_s = 1e30;
    for (int round = 0; round < 5; ++round) {
      rusage u0{}, u1{};
      getrusage(RUSAGE_THREAD, &u0);
      const double t0 = qvbench::Now();
      int16_t r = qv::ZPN_convert_yrd_raw_data(0, 1, 1, out.data(), 1000000);
      while (r > 0) r = qv::ZPN_convert_yrd_raw_data(0, 0, 0, nullptr, 1000000);
      const double t = qvbench::Now() - t0;
      getrusage(RUSAGE_THREAD, &u1);
      auto sec = [](timeval a, timeval b) {
        return double(b.tv_sec - a.tv_sec) + double(b.tv_usec - a.tv_usec) / 1e6;
      };
      if (r != 0) state.SkipWithError("conversion failed");
      if (t < d.convert_s) {
        d.convert_s = t;
        d.user_s = sec(u0.ru_utime, u1.ru_utime);
        d.system_s = sec(u0.ru_stime, u1.ru_stime);
      }
      state.PauseTiming();
      struct stat st {};
      if (stat(out.c_str(), &st) == 0)
        FileWorkRound(static_cast<uint64_t>(st.st_size), &d.file_work);
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * d.records));
  d.ok = Verify(out);
  if (!d.ok) state.SkipWithError("output differs from the ground truth");
  struct stat st {};
  if (stat(out.c_str(), &st) == 0) d.out_bytes = static_cast<uint64_t>(st.st_size);
  std::remove(out.c_str());
}
BENCHMARK(BM_Convert)->Iterations(1)->Unit(benchmark::kMillisecond);

// memcpy of the input bytes, in chunks of 64 MiB.
double CopySeconds() {
  const size_t chunk = 64u << 20;
  std::vector<uint8_t> src(chunk, 0x5A), dst(chunk);
  double best = 1e30;
  for (int r = 0; r < 3; ++r) {
    const double t0 = qvbench::Now();
    for (uint64_t done = 0; done < 2 * kSetBytes; done += chunk) {
      std::memcpy(dst.data(), src.data(), chunk);
      benchmark::ClobberMemory();
    }
    best = std::min(best, qvbench::Now() - t0);
  }
  return best;
}

void BM_Memcpy(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(CopySeconds());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * 3 * 2 * kSetBytes));
}
BENCHMARK(BM_Memcpy)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  Data& d = D();
  if (d.convert_s > 0) {
    const double copy = CopySeconds();
    const double rps = static_cast<double>(d.records) / d.convert_s;
    const double copy_rps = static_cast<double>(d.records) / copy;
    std::printf("\ninput records/s %.3g, memcpy of the input bytes %.3g records/s\n", rps,
                copy_rps);
    std::printf("conversion / memcpy: %.3f (no target: its file work bounds it, below)%s\n",
                rps / copy_rps, d.ok ? "" : "  (output WRONG)");
    // The conversion runs on the caller's thread; the kernel reads and
    // writes the files beside it.
    std::printf("the conversion's thread: %.0f ms user + %.0f ms system of %.0f ms\n",
                d.user_s * 1e3, d.system_s * 1e3, d.convert_s * 1e3);
    const FileWork& fw = d.file_work;
    const double io_rps = static_cast<double>(d.records) / fw.all;
    const double out_rps = static_cast<double>(d.records) / fw.output;
    std::printf(
        "the file work alone on one thread (read(2) of the input, write(2) + fsync + rename of\n"
        "  %.0f MiB of output): %.3g records/s, ratio to memcpy %.3f,\n"
        "  conversion / file work (target >= 0.80): %.2f %s\n",
        static_cast<double>(d.out_bytes) / (1 << 20), io_rps, io_rps / copy_rps, rps / io_rps,
        qvbench::Verdict(rps / io_rps, 0.8));
    std::printf(
        "the output's write(2) + fsync + rename alone: %.3g records/s, ratio to memcpy %.3f,\n"
        "  conversion / output alone %.2f\n",
        out_rps, out_rps / copy_rps, rps / out_rps);
  }
  benchmark::Shutdown();
  return d.ok ? 0 : 1;
}
