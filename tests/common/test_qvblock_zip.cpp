// Compressed data blocks as ZIP archives: what the container writes opens in
// other ZIP readers (libzip, Python's zipfile), archives of another writer
// (libzip) read back, broken archives are refused; and the descriptor and
// the header a data file keeps between its block reads and writes.

#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/container_testutil.h"
#include "common/qv_bytes.h"
#include "common/qvblock.h"
#include "common/qvfile.h"
#include "common/qvzip.h"

namespace qv {
namespace {

using testutil::lines;
using testutil::read_bytes;
using testutil::TempDir;
using testutil::write_bytes;

const char kIdent[] = "\x04TRV Setup & Data File\x04";

void start_data_file(_file_class& f, const std::string& path) {
  f = _file_class{};
  ASSERT_EQ(create_qvfile(&f, path.c_str(), nullptr), 1);
  ASSERT_EQ(put_info(&f, kIdent, 0, lines({"TITLE : zip"}).c_str()), 0);
  ASSERT_EQ(put_body(&f, lines({"A"}).c_str()), 0);
  uint8_t meas[51] = {};
  ASSERT_EQ(put_measure_info(&f, meas, 1, 51, 16), 51);
}

// Simulated counts: a decay with counting noise, 32-bit values.
std::vector<uint8_t> counts(size_t bytes, int seed) {
  std::vector<uint8_t> v(bytes);
  uint32_t x = static_cast<uint32_t>(seed) * 2654435761u;
  for (size_t i = 0; i + 4 <= bytes; i += 4) {
    x = x * 1664525u + 1013904223u;
    const uint32_t value = static_cast<uint32_t>(3000.0 / (1.0 + static_cast<double>(i) / 5000.0)) + (x >> 28);
    std::memcpy(&v[i], &value, 4);
  }
  return v;
}

uint32_t crc_of(const std::vector<uint8_t>& v) {
  return static_cast<uint32_t>(crc32(0, v.data(), static_cast<uInt>(v.size())));
}

// The stored bytes of the first block of a file (the archive of a
// compressed block).
std::vector<uint8_t> first_block_bytes(const std::string& path) {
  const auto file = read_bytes(path);
  _qvfile_header hdr;
  decode_qvfile_header(file.data(), &hdr);
  _data_block_header bh;
  decode_block_header(file.data() + hdr.data_block_offs, &bh);
  return std::vector<uint8_t>(file.begin() + block_data_offset(bh), file.begin() + block_next_offset(bh));
}

// A file of one block whose stored bytes are the given archive, marked
// compressed, expanding to length bytes (as another writer's file would be).
void write_archive_block(const std::string& path, const std::vector<uint8_t>& archive, uint32_t length) {
  _file_class f;
  start_data_file(f, path);
  ASSERT_GT(put_long_data_block(&f, 1, 2, static_cast<uint32_t>(archive.size()), 0, archive.data()), 0);
  ASSERT_EQ(unlink_qvfile(&f), 0);
  auto file = read_bytes(path);
  _qvfile_header hdr;
  decode_qvfile_header(file.data(), &hdr);
  uint8_t* raw = file.data() + hdr.data_block_offs;
  bytes::put16(raw + 10, 2 | QV_BLOCK_COMPRESSED);
  bytes::put32(raw + 18, length);
  write_bytes(path, file.data(), file.size());
}

// Reads block 1 of a file; the result of get_data_block.
int64_t read_first_block(const std::string& path, std::vector<uint8_t>& out) {
  _file_class r{};
  if (open_qvfile(&r, path.c_str(), nullptr) != 1) return -2;
  int type = 0, mno = 0;
  const int64_t got = get_data_block(&r, 1, 0, &type, &mno, out.data(), out.size());
  unlink_qvfile(&r);
  return got;
}

// A one-entry archive "data_block" made by libzip with the given method.
std::vector<uint8_t> libzip_archive(const std::vector<uint8_t>& data, zip_int32_t method) {
  std::vector<uint8_t> out;
  zip_error_t ze;
  zip_error_init(&ze);
  zip_source_t* src = zip_source_buffer_create(nullptr, 0, 0, &ze);
  zip_t* za = zip_open_from_source(src, ZIP_TRUNCATE, &ze);
  if (!za) return out;
  zip_source_keep(src);
  zip_source_t* entry = zip_source_buffer(za, data.data(), data.size(), 0);
  const zip_int64_t idx = zip_file_add(za, "data_block", entry, ZIP_FL_OVERWRITE);
  zip_set_file_compression(za, static_cast<zip_uint64_t>(idx), method, 0);
  if (zip_close(za) == 0 && zip_source_open(src) == 0) {
    zip_source_seek(src, 0, SEEK_END);
    out.resize(static_cast<size_t>(zip_source_tell(src)));
    zip_source_seek(src, 0, SEEK_SET);
    zip_source_read(src, out.data(), out.size());
    zip_source_close(src);
  }
  zip_source_free(src);
  zip_error_fini(&ze);
  return out;
}

TEST(ZipBlocks, WrittenArchivesOpenInOtherReaders) {
  TempDir dir;
  const std::string path = dir.file("ours.sdt");
  const auto curve = counts(200000, 1);
  _file_class f;
  start_data_file(f, path);
  ASSERT_GT(put_long_data_block(&f, 1, 0x1001, static_cast<uint32_t>(curve.size()), 0, curve.data()), 0);
  ASSERT_EQ(unlink_qvfile(&f), 0);
  const auto archive = first_block_bytes(path);
  ASSERT_LT(archive.size(), curve.size() / 2) << "counts compress well";

  // libzip: one entry "data_block" with the data, its CRC checked on the way.
  zip_error_t ze;
  zip_error_init(&ze);
  zip_source_t* src = zip_source_buffer_create(archive.data(), archive.size(), 0, &ze);
  zip_t* za = zip_open_from_source(src, ZIP_RDONLY | ZIP_CHECKCONS, &ze);
  ASSERT_NE(za, nullptr) << zip_error_strerror(&ze);
  ASSERT_EQ(zip_get_num_entries(za, 0), 1);
  EXPECT_STREQ(zip_get_name(za, 0, 0), "data_block");
  zip_stat_t st;
  ASSERT_EQ(zip_stat_index(za, 0, 0, &st), 0);
  EXPECT_EQ(st.comp_method, ZIP_CM_DEFLATE);
  EXPECT_EQ(st.size, curve.size());
  EXPECT_EQ(st.crc, crc_of(curve));
  std::vector<uint8_t> back(curve.size() + 1);
  zip_file_t* zf = zip_fopen_index(za, 0, 0);
  ASSERT_NE(zf, nullptr);
  EXPECT_EQ(zip_fread(zf, back.data(), back.size()), static_cast<zip_int64_t>(curve.size()));
  zip_fclose(zf);
  zip_discard(za);
  zip_error_fini(&ze);
  back.resize(curve.size());
  EXPECT_EQ(back, curve);

  // Python's zipfile: the archive tests sound and gives the same bytes.
  if (std::system("python3 -c '' >/dev/null 2>&1") != 0) GTEST_SKIP() << "python3 is not installed";
  const std::string zip_path = dir.file("block.zip");
  write_bytes(zip_path, archive.data(), archive.size());
  const std::string cmd =
      "python3 -c 'import sys, zipfile, zlib\n"
      "z = zipfile.ZipFile(sys.argv[1])\n"
      "assert z.namelist() == [\"data_block\"], z.namelist()\n"
      "assert z.testzip() is None\n"
      "d = z.read(\"data_block\")\n"
      "print(len(d), zlib.crc32(d))' " +
      zip_path;
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char out[128] = {};
  const size_t n = std::fread(out, 1, sizeof out - 1, p);
  out[n] = '\0';
  EXPECT_EQ(::pclose(p), 0) << out;
  EXPECT_EQ(std::string(out), std::to_string(curve.size()) + " " + std::to_string(crc_of(curve)) + "\n");
}

TEST(ZipBlocks, OtherWritersArchivesReadBack) {
  TempDir dir;
  const auto curve = counts(70000, 2);
  struct Case {
    const char* name;
    zip_int32_t method;
  };
  const Case cases[] = {{"deflated", ZIP_CM_DEFLATE}, {"stored", ZIP_CM_STORE}, {"bzip2", ZIP_CM_BZIP2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!zip_compression_method_supported(c.method, 1)) continue;
    const auto archive = libzip_archive(curve, c.method);
    ASSERT_FALSE(archive.empty());
    const std::string path = dir.file(std::string(c.name) + ".sdt");
    write_archive_block(path, archive, static_cast<uint32_t>(curve.size()));
    std::vector<uint8_t> back(curve.size());
    EXPECT_GT(read_first_block(path, back), 0);
    EXPECT_EQ(back, curve);
  }
}

// Every damage of an archive is refused, by the own reader and by the
// libzip one behind it: never a success with other bytes, never a crash.
TEST(ZipBlocks, BrokenArchivesAreRefused) {
  const auto curve = counts(50000, 3);
  std::vector<uint8_t> good;
  ASSERT_TRUE(qv_zip_build(curve.data(), static_cast<uint32_t>(curve.size()), 6, good));
  std::vector<uint8_t> back(curve.size());
  ASSERT_EQ(qv_zip_extract(good.data(), good.size(), back.data(), curve.size(), curve.size()),
            static_cast<int64_t>(curve.size()));
  ASSERT_EQ(back, curve);
  const size_t cd = good.size() - 22 - 56;  // the central directory entry
  const size_t data = 40;                    // the deflated bytes
  struct Damage {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> apply;
  };
  const Damage damages[] = {
      {"deflate stream", [&](auto& a) { a[data + 100] ^= 0x5A; }},
      {"CRC in the central directory", [&](auto& a) { a[cd + 16] ^= 1; }},
      {"size in the central directory", [&](auto& a) { bytes::put32(&a[cd + 24], static_cast<uint32_t>(curve.size() - 4)); }},
      {"compressed size past the end", [&](auto& a) { bytes::put32(&a[cd + 20], 0x7FFFFFF0); }},
      {"local header offset", [&](auto& a) { bytes::put32(&a[cd + 42], 0x10000000); }},
      {"local signature", [&](auto& a) { a[0] = 'X'; }},
      {"central directory offset", [&](auto& a) { bytes::put32(&a[a.size() - 6], 0xFFFFFF00u); }},
      {"no entries", [&](auto& a) { bytes::put16(&a[a.size() - 12], 0); bytes::put16(&a[a.size() - 14], 0); }},
      {"cut short", [&](auto& a) { a.resize(a.size() / 2); }},
      {"cut to the end record", [&](auto& a) { a.erase(a.begin(), a.end() - 22); }},
      {"empty", [&](auto& a) { a.clear(); }},
  };
  TempDir dir;
  for (const Damage& d : damages) {
    SCOPED_TRACE(d.name);
    std::vector<uint8_t> bad = good;
    d.apply(bad);
    std::vector<uint8_t> out(curve.size());
    const int64_t own = qv_zip_extract(bad.data(), bad.size(), out.data(), curve.size(), curve.size());
    EXPECT_TRUE(own == QV_ZIP_REFUSED || own == QV_ZIP_NOT_HANDLED) << own;
    const std::string path = dir.file("bad.sdt");
    write_archive_block(path, bad, static_cast<uint32_t>(curve.size()));
    EXPECT_EQ(read_first_block(path, out), -1);
  }
  // The entry's size must be the block's length, and fit the buffer.
  std::vector<uint8_t> out(curve.size());
  EXPECT_EQ(qv_zip_extract(good.data(), good.size(), out.data(), curve.size() + 1, curve.size() + 1), QV_ZIP_REFUSED);
  EXPECT_EQ(qv_zip_extract(good.data(), good.size(), out.data(), curve.size(), curve.size() - 1), QV_ZIP_REFUSED);
}

int open_descriptors() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Reading or writing block after block keeps one descriptor, and close_file
// gives it back; a file replaced on disk meanwhile is opened anew.
TEST(ZipBlocks, OneDescriptorBetweenBlocks) {
  TempDir dir;
  const std::string path = dir.file("held.sdt");
  const auto data = counts(4096, 4);
  const int before = open_descriptors();
  _file_class f;
  start_data_file(f, path);
  for (int n = 1; n <= 50; ++n) {
    ASSERT_GT(put_long_data_block(&f, n, 2, static_cast<uint32_t>(data.size()), 0, data.data()), 0);
    ASSERT_EQ(f.state, FILE_STATE_CLOSED);
    ASSERT_LE(open_descriptors(), before + 2) << "the temporary's lock and one descriptor";
  }
  ASSERT_EQ(unlink_qvfile(&f), 0);
  EXPECT_EQ(open_descriptors(), before);

  _file_class r{};
  ASSERT_EQ(open_qvfile(&r, path.c_str(), nullptr), 1);
  std::vector<uint8_t> back(data.size());
  int type = 0, mno = 0;
  int64_t pos = 0, after6 = 0;
  for (int n = 1; n <= 50; ++n) {
    pos = get_data_block(&r, n, pos, &type, &mno, back.data(), back.size());
    ASSERT_GT(pos, 0);
    ASSERT_EQ(r.state, FILE_STATE_CLOSED);
    ASSERT_LE(open_descriptors(), before + 1);
    if (n == 6) after6 = pos;
  }
  // Another program saves the file anew (a new file renamed over it): a
  // read that goes on from a position of the walk stays on the old file;
  // the next read from the first block sees the new file, not the
  // descriptor of the old one.
  const std::string other = dir.file("other.sdt");
  _file_class w;
  start_data_file(w, other);
  const auto fresh = counts(4096, 5);
  ASSERT_GT(put_long_data_block(&w, 7, 2, static_cast<uint32_t>(fresh.size()), 0, fresh.data()), 0);
  ASSERT_EQ(unlink_qvfile(&w), 0);
  ASSERT_EQ(::rename(other.c_str(), path.c_str()), 0);
  EXPECT_GT(get_data_block(&r, 7, after6, &type, &mno, back.data(), back.size()), 0);
  EXPECT_EQ(back, data) << "the walk goes on in the file it began on";
  EXPECT_GT(get_data_block(&r, 7, 0, &type, &mno, back.data(), back.size()), 0);
  EXPECT_EQ(back, fresh);
  ASSERT_EQ(close_file(&r), 0);
  EXPECT_EQ(open_descriptors(), before) << "close_file gives the descriptor back";
  unlink_qvfile(&r);
}

// While a save writes its blocks, the file's header on disk is written once,
// at the end; readers of the saving object see every block written so far,
// and a writer killed among its blocks leaves the old file.
TEST(ZipBlocks, HeaderOfASaveIsWrittenAtItsEnd) {
  TempDir dir;
  const std::string path = dir.file("run.sdt");
  const std::string old_text = "the old file";
  write_bytes(path, old_text.data(), old_text.size());
  const auto data = counts(1024, 6);
  _file_class f;
  start_data_file(f, path);
  for (int n = 1; n <= 20; ++n)
    ASSERT_GT(put_long_data_block(&f, n, 2, static_cast<uint32_t>(data.size()), 0, data.data()), 0);
  uint32_t total = 0;
  int32_t numbers[32];
  int warning = 0;
  ASSERT_EQ(get_data_info(&f, &total, nullptr, numbers, 32, &warning), 1);
  EXPECT_EQ(total, 20u);
  EXPECT_EQ(valid_qvfile(&f, kIdent, 0), QV_FILE_REVISION);
  ASSERT_GT(put_long_data_block(&f, 21, 0x1002, static_cast<uint32_t>(data.size()), 0, data.data()), 0);
  EXPECT_EQ(testutil::read_text(path), old_text) << "nothing replaces the old file before the end";
  ASSERT_EQ(unlink_qvfile(&f), 0);
  _file_class r{};
  ASSERT_EQ(open_qvfile(&r, path.c_str(), nullptr), 1);
  ASSERT_EQ(get_data_info(&r, &total, nullptr, numbers, 32, &warning), 1);
  EXPECT_EQ(total, 21u);
  const int64_t behind_first = r.header->data_block_offs + QV_BLOCK_HEADER_SIZE + static_cast<int64_t>(data.size());
  std::vector<uint8_t> back(data.size());
  EXPECT_EQ(read_first_block(path, back), behind_first);
  EXPECT_EQ(back, data);
  unlink_qvfile(&r);

  const auto saved = read_bytes(path);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    _file_class k{};
    if (create_qvfile(&k, path.c_str(), nullptr) != 1) _exit(3);
    put_info(&k, kIdent, 0, lines({"TITLE : killed"}).c_str());
    put_body(&k, lines({"A"}).c_str());
    for (int n = 1; n <= 200; ++n) put_long_data_block(&k, n, 2, static_cast<uint32_t>(data.size()), 0, data.data());
    ::kill(getpid(), SIGKILL);
    _exit(4);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(read_bytes(path), saved) << "the killed save leaves the file as it was";
}

}  // namespace
}  // namespace qv
