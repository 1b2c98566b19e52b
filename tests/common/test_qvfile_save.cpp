// Data-file container under crashes and hostile bytes: block writers that
// write exactly what they are given, compressed blocks with a wrong checksum
// or length, saving over an existing file through a temporary, appending
// behind what a killed writer left, section readers that report only what
// they wrote, and bounded scans of files without a header.

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/container_testutil.h"
#include "common/qv_bytes.h"
#include "common/qv_err.h"
#include "common/qvblock.h"
#include "common/qvfile.h"

namespace qv {
namespace {

using testutil::lines;
using testutil::read_bytes;
using testutil::TempDir;
using testutil::write_bytes;

const char kIdent[] = "\x04TRV Setup & Data File\x04";

std::vector<uint8_t> pattern(size_t n, int seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed * 31 + i * 7);
  return v;
}

void start_data_file(_file_class& f, const std::string& path, int bin_id, uint32_t block_len) {
  f = _file_class{};
  ASSERT_EQ(create_qvfile(&f, path.c_str(), nullptr), 1);
  ASSERT_EQ(put_info(&f, kIdent, bin_id, lines({"TITLE : save"}).c_str()), 0);
  ASSERT_EQ(put_body(&f, lines({"A"}).c_str()), 0);
  uint8_t meas[51] = {};
  ASSERT_EQ(put_measure_info(&f, meas, 1, 51, block_len), 51);
}

int temporaries_in(const std::string& dir) {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (e.path().filename().string().rfind(".qvtmp-", 0) == 0) ++n;
  return n;
}

// The block writers take the length of what they are given, whatever the
// header's data-block length says (the sanitizer build sees any over-read of
// the small buffers below).
TEST(BlockWriters, WriteExactlyTheBytesGiven) {
  TempDir dir;
  const std::string path = dir.file("exact.sdt");
  _file_class f;
  start_data_file(f, path, 0x2000, 4096);  // header: 4096-byte blocks, 8-byte records
  const auto small = pattern(16, 1);
  const auto info = pattern(5, 2);
  ASSERT_GT(put_data_block(&f, 1, 2, 0, small.data(), small.size()), 0);
  ASSERT_GT(put_extended_data_block(&f, 2, 2, 0, small.data(), small.size(), info.data(), info.size()), 0);
  const auto nine = pattern(9, 3);
  EXPECT_EQ(put_extended_data_block(&f, 3, 2, 0, small.data(), small.size(), nine.data(), nine.size()), 0)
      << "a record longer than the file's is refused";
  EXPECT_EQ(f.error, BFILE_OVERFLOW);
  ASSERT_EQ(unlink_qvfile(&f), 0);

  _file_class r{};
  ASSERT_EQ(open_qvfile(&r, path.c_str(), nullptr), 1);
  uint32_t total = 0, lengths[4] = {};
  int32_t numbers[4];
  int warning = 0;
  ASSERT_EQ(get_extended_data_info(&r, &total, nullptr, numbers, lengths, &warning, nullptr, nullptr, 4), 1);
  EXPECT_EQ(total, 2u);
  EXPECT_EQ(lengths[0], 16u);
  EXPECT_EQ(lengths[1], 16u);
  std::vector<uint8_t> back(16), rec(8, 0xEE);
  int type = 0, mno = 0;
  EXPECT_GT(get_data_block(&r, 1, 0, &type, &mno, back.data(), back.size()), 0);
  EXPECT_EQ(back, small);
  EXPECT_GT(get_extended_data_block(&r, 2, 0, &type, &mno, back.data(), back.size(), rec.data(), rec.size()), 0);
  EXPECT_EQ(back, small);
  EXPECT_EQ(std::vector<uint8_t>(rec.begin(), rec.begin() + 5), info);
  EXPECT_EQ(std::vector<uint8_t>(rec.begin() + 5, rec.end()), std::vector<uint8_t>(3, 0)) << "zeros behind";
  unlink_qvfile(&r);
}

// Finds the archive of the only compressed block of a file written below.
struct ZipBlock {
  std::vector<uint8_t> file;
  size_t block = 0;    // block header
  size_t archive = 0;  // archive start
  size_t end = 0;      // archive end
};
ZipBlock compressed_file(const std::string& path, const std::vector<uint8_t>& data) {
  _file_class f;
  start_data_file(f, path, 0, static_cast<uint32_t>(data.size()));
  EXPECT_GT(put_long_data_block(&f, 1, 0x1002, static_cast<uint32_t>(data.size()), 0, data.data()), 0);
  unlink_qvfile(&f);
  ZipBlock z;
  z.file = read_bytes(path);
  _qvfile_header h;
  decode_qvfile_header(z.file.data(), &h);
  z.block = static_cast<size_t>(h.data_block_offs);
  _data_block_header bh;
  decode_block_header(z.file.data() + z.block, &bh);
  EXPECT_TRUE(bh.block_type & QV_BLOCK_COMPRESSED);
  z.archive = static_cast<size_t>(block_data_offset(bh));
  z.end = static_cast<size_t>(block_next_offset(bh));
  return z;
}

// A compressed block is read to the end of its entry: a flipped bit fails on
// the checksum, an entry of another length than the block's fails too.
TEST(BlockReaders, CompressedBlocksAreCheckedWhole) {
  TempDir dir;
  const std::string path = dir.file("zip.sdt");
  std::vector<uint8_t> data(20000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>((i / 64) & 0xFF);
  const ZipBlock z = compressed_file(path, data);
  std::vector<uint8_t> back(data.size() + 100);
  int type = 0, mno = 0;
  {
    _file_class r{};
    ASSERT_EQ(open_qvfile(&r, path.c_str(), nullptr), 1);
    ASSERT_GT(get_data_block(&r, 1, 0, &type, &mno, back.data(), back.size()), 0);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), back.begin()));
    unlink_qvfile(&r);
  }
  // The local header's CRC (offset 14 of the archive) and, apart, its central
  // copy: a changed CRC is a checksum failure, not other data.
  for (size_t crc_at : {z.archive + 14}) {
    auto bad = z.file;
    bad[crc_at] ^= 0x01;
    // the central directory's copy of the CRC as well, so that only the
    // stream's check can see it
    const uint8_t sig[4] = {'P', 'K', 1, 2};
    auto cd = std::search(bad.begin() + static_cast<long>(z.archive), bad.begin() + static_cast<long>(z.end), sig, sig + 4);
    ASSERT_NE(cd, bad.begin() + static_cast<long>(z.end));
    cd[16] ^= 0x01;
    write_bytes(path, bad.data(), bad.size());
    _file_class r{};
    ASSERT_EQ(open_qvfile(&r, path.c_str(), nullptr), 1);
    EXPECT_EQ(get_data_block(&r, 1, 0, &type, &mno, back.data(), back.size()), -1) << "wrong checksum";
    unlink_qvfile(&r);
  }
  // The block's length field says less or more than the entry holds.
  for (uint32_t claimed : {static_cast<uint32_t>(data.size() - 1), static_cast<uint32_t>(data.size() + 1)}) {
    auto bad = z.file;
    bytes::put32(bad.data() + z.block + 18, claimed);
    write_bytes(path, bad.data(), bad.size());
    _file_class r{};
    ASSERT_EQ(open_qvfile(&r, path.c_str(), nullptr), 1);
    EXPECT_EQ(get_data_block(&r, 1, 0, &type, &mno, back.data(), back.size()), -1) << claimed;
    unlink_qvfile(&r);
  }
}

// Saving over an existing file: the old file stays whole until the new one
// is complete, a given-up save keeps it, a failed write keeps it.
TEST(AtomicSave, OldFileStaysUntilTheNewOneIsComplete) {
  TempDir dir;
  const std::string path = dir.file("run.sdt");
  _file_class f;
  start_data_file(f, path, 0, 8);
  ASSERT_GT(put_data_block(&f, 1, 2, 0, pattern(8, 1).data(), 8), 0);
  ASSERT_EQ(unlink_qvfile(&f), 0);
  const auto old_bytes = read_bytes(path);
  ASSERT_FALSE(old_bytes.empty());

  start_data_file(f, path, 0, 8);
  ASSERT_GT(put_data_block(&f, 1, 2, 0, pattern(8, 2).data(), 8), 0);
  ASSERT_GT(put_data_block(&f, 2, 2, 0, pattern(8, 3).data(), 8), 0);
  EXPECT_EQ(read_bytes(path), old_bytes) << "nothing of the new file reaches the old one before the end";
  EXPECT_EQ(valid_qvfile(&f, kIdent, 0), QV_FILE_REVISION) << "the object reads what it wrote";
  ASSERT_EQ(unlink_qvfile(&f), 0);
  const auto new_bytes = read_bytes(path);
  EXPECT_NE(new_bytes, old_bytes);
  EXPECT_EQ(temporaries_in(dir.path()), 0);

  // Given up: the file stays as it was.
  start_data_file(f, path, 0, 8);
  ASSERT_EQ(abandon_qvfile(&f), 0);
  EXPECT_EQ(read_bytes(path), new_bytes);
  EXPECT_EQ(temporaries_in(dir.path()), 0);
  EXPECT_EQ(f.header, nullptr);

  // A write that fails on the way (a file-size limit stands in for a full
  // disk) makes the commit fail and keeps the old file.
  struct sigaction ign {}, old_sa {};
  ign.sa_handler = SIG_IGN;
  sigaction(SIGXFSZ, &ign, &old_sa);
  struct rlimit old_lim {};
  getrlimit(RLIMIT_FSIZE, &old_lim);
  f = _file_class{};
  ASSERT_EQ(create_qvfile(&f, path.c_str(), nullptr), 1);
  struct rlimit lim = old_lim;
  lim.rlim_cur = 60;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &lim), 0);
  Clear_GenWrFileErr();
  EXPECT_NE(put_info(&f, kIdent, 0, lines({"TITLE : a title long enough not to fit"}).c_str()), 0);
  setrlimit(RLIMIT_FSIZE, &old_lim);
  sigaction(SIGXFSZ, &old_sa, nullptr);
  Clear_GenWrFileErr();
  EXPECT_EQ(unlink_qvfile(&f), -1);
  EXPECT_EQ(f.error, BFILE_WRITE);
  EXPECT_EQ(read_bytes(path), new_bytes);
  EXPECT_EQ(temporaries_in(dir.path()), 0);
}

// A writer killed during a save leaves the old file and its temporary; the
// next save of the same file removes the temporary. A symlink in the folder
// is never followed by the temporary.
TEST(AtomicSave, KilledWriterLeavesTheOldFile) {
  TempDir dir;
  const std::string path = dir.file("auto.set");
  const std::string old_text = "old contents";
  write_bytes(path, old_text.data(), old_text.size());
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    _file_class f{};
    if (create_qvfile(&f, path.c_str(), nullptr) != 1) _exit(3);
    put_info(&f, kIdent, 0, lines({"TITLE : new"}).c_str());
    ::kill(getpid(), SIGKILL);
    _exit(4);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  auto bytes = read_bytes(path);
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), old_text);
  EXPECT_EQ(temporaries_in(dir.path()), 1);

  _file_class f{};
  ASSERT_EQ(create_qvfile(&f, path.c_str(), nullptr), 1);
  EXPECT_EQ(temporaries_in(dir.path()), 1) << "the leftover is gone, the new temporary is there";
  ASSERT_EQ(put_info(&f, kIdent, 0, lines({"TITLE : new"}).c_str()), 0);
  ASSERT_EQ(unlink_qvfile(&f), 0);
  EXPECT_EQ(temporaries_in(dir.path()), 0);
  _file_class r{};
  ASSERT_EQ(open_qvfile(&r, path.c_str(), nullptr), 1);
  EXPECT_NE(valid_qvfile(&r, kIdent, 0), 0);
  unlink_qvfile(&r);

  // A file reached through a symlink is replaced where it lies; the link stays.
  const std::string real = dir.file("real.set"), link = dir.file("link.set");
  write_bytes(real, "x", 1);
  ASSERT_EQ(symlink(real.c_str(), link.c_str()), 0);
  ASSERT_EQ(create_qvfile(&f, link.c_str(), nullptr), 1);
  ASSERT_EQ(put_info(&f, kIdent, 0, lines({"TITLE : via link"}).c_str()), 0);
  ASSERT_EQ(unlink_qvfile(&f), 0);
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_GT(std::filesystem::file_size(real), 42u);
}

// An append after a writer was killed in the middle of a block starts at the
// end of the chain the header describes, not behind the torn bytes.
TEST(BlockWriters, AppendsStartAtTheEndOfTheChain) {
  TempDir dir;
  const std::string path = dir.file("append.sdt");
  _file_class f;
  start_data_file(f, path, 0, 32);
  ASSERT_GT(put_data_block(&f, 1, 2, 0, pattern(32, 1).data(), 32), 0);
  ASSERT_EQ(unlink_qvfile(&f), 0);
  const auto good = read_bytes(path);
  auto torn = good;
  const auto junk = pattern(37, 9);  // a block header and part of its data, never counted
  torn.insert(torn.end(), junk.begin(), junk.end());
  write_bytes(path, torn.data(), torn.size());

  // The program opens the file again and appends (through a file of its own
  // that it holds open, as a program adding blocks to a saved file does).
  _file_class a{};
  ASSERT_EQ(open_qvfile(&a, path.c_str(), nullptr), 1);
  ASSERT_EQ(valid_qvfile(&a, kIdent, 0), QV_FILE_REVISION);
  ASSERT_GT(put_data_block(&a, 2, 2, 0, pattern(32, 2).data(), 32), 0);
  ASSERT_GT(put_long_data_block(&a, 3, 2, 32, 0, pattern(32, 3).data()), 0);
  ASSERT_EQ(unlink_qvfile(&a), 0);
  EXPECT_EQ(read_bytes(path).size(), good.size() + 2 * (QV_BLOCK_HEADER_SIZE + 32)) << "the torn bytes are gone";

  _file_class r{};
  ASSERT_EQ(open_qvfile(&r, path.c_str(), nullptr), 1);
  uint32_t total = 0;
  int32_t numbers[4];
  int warning = 0;
  ASSERT_EQ(get_data_info(&r, &total, nullptr, numbers, 4, &warning), 1);
  ASSERT_EQ(total, 3u);
  for (int n = 1; n <= 3; ++n) {
    std::vector<uint8_t> back(32);
    int type = 0, mno = 0;
    EXPECT_GT(get_data_block(&r, n, 0, &type, &mno, back.data(), back.size()), 0) << n;
    EXPECT_EQ(back, pattern(32, n)) << n;
  }
  unlink_qvfile(&r);
}

// Section readers report exactly the bytes they wrote: a header whose
// section length ends inside a line does not make the reader count that line.
TEST(SectionReaders, ReportOnlyWhatTheyWrote) {
  TempDir dir;
  const std::string path = dir.file("cut.sdt");
  _file_class f{};
  ASSERT_EQ(create_qvfile(&f, path.c_str(), nullptr), 1);
  const std::string long_line = "CONTENTS : " + std::string(120, 'c');
  ASSERT_EQ(put_info(&f, kIdent, 0, lines({"TITLE : first", long_line.c_str()}).c_str()), 0);
  ASSERT_EQ(unlink_qvfile(&f), 0);
  auto bytes = read_bytes(path);
  _qvfile_header h;
  decode_qvfile_header(bytes.data(), &h);
  const std::string text(bytes.begin() + h.info_offs, bytes.begin() + h.info_offs + h.info_length);
  // Cut the section just inside the long contents line, which compresses
  // to more than the section's length.
  h.info_length = static_cast<int16_t>(text.find("cccc") + 3);
  prepare_hdr_chksum(&h);
  encode_qvfile_header(h, bytes.data());
  write_bytes(path, bytes.data(), bytes.size());

  _file_class r{};
  ASSERT_EQ(open_qvfile(&r, path.c_str(), nullptr), 1);
  std::vector<char> buf(512, '\x5A');
  const int n = get_info(&r, buf.data(), buf.size(), kIdent);
  ASSERT_GT(n, 0);
  EXPECT_LE(n, h.info_length);
  for (int i = 0; i < n; ++i) EXPECT_NE(buf[i], '\x5A') << "byte " << i << " was reported but not written";
  EXPECT_EQ(buf[n - 1], '\0');
  EXPECT_EQ(std::string(buf.data()), "Title : first");
  unlink_qvfile(&r);
}

// A file without a valid header is scanned only so far for its section words.
TEST(SectionReaders, HeaderlessScansAreBounded) {
  TempDir dir;
  const std::string path = dir.file("big.sdt");
  std::string text(2 << 20, 'x');
  for (size_t i = 80; i < text.size(); i += 81) {
    text[i - 1] = '\r';
    text[i] = '\n';
  }
  const std::string near = "*IDENTIFICATION\r\n  ID : near\r\n*END\r\n";
  text.replace(81, near.size(), near);
  const std::string far = "*SETUP\r\n  far\r\n*END\r\n";
  text.replace(81 * 25880, far.size(), far);  // a line 2 MiB in
  write_bytes(path, text.data(), text.size());
  _file_class r{};
  ASSERT_EQ(open_qvfile(&r, path.c_str(), nullptr), 1);
  EXPECT_EQ(valid_fzk_file(&r, "near"), 1) << "an identifier near the start is found";
  EXPECT_EQ(valid_fzk_file(&r, "far"), 0) << "a line 2 MiB in is beyond the scan";
  char buf[256];
  EXPECT_EQ(get_body(&r, buf, sizeof buf), 0);
  unlink_qvfile(&r);
}

}  // namespace
}  // namespace qv
