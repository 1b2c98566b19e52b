// Data-file container, data blocks: round trips, compression, counts past
// 32767, type mapping, the older layout, offsets past 4 GiB, the curve packer,
// and hostile files.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>
#include <zip.h>

#include <cstring>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include "common/container_testutil.h"
#include "common/qv_err.h"
#include "common/qvblock.h"
#include "common/qvfile.h"

namespace qv {
namespace {

// A file-size limit of this process while it lives: writes beyond it fail
// (EFBIG, with SIGXFSZ ignored). The limit and the signal's handling before
// come back at its end.
class FileSizeLimit {
 public:
  // The signal is ignored before the limit drops, because the default action of SIGXFSZ ends the
  // process. Both settings belong to the whole process, so while the object lives they also bind
  // other threads and any other file written, a redirected test log included.
  explicit FileSizeLimit(rlim_t bytes) {
    struct sigaction ign {};
    ign.sa_handler = SIG_IGN;
    sigaction(SIGXFSZ, &ign, &old_sa_);
    getrlimit(RLIMIT_FSIZE, &old_);
    struct rlimit lim = old_;
    // Just the soft limit is lowered. The hard limit stays as it was, since an unprivileged
    // process could not raise it again and the destructor could then not restore the old state.
    lim.rlim_cur = bytes;
    set_ = setrlimit(RLIMIT_FSIZE, &lim) == 0;
  }
  // Undone in reverse order: with the old signal handling back first, a write past the still
  // active limit could end the process.
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &old_);
    sigaction(SIGXFSZ, &old_sa_, nullptr);
  }
  // A copy would lift the limit at its own end while the first object still relies on it.
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;
  // False when setrlimit refused the limit. Tests must check it, as their writes would then
  // succeed and prove nothing about failures.
  bool set() const { return set_; }

 private:
  struct sigaction old_sa_ {};
  struct rlimit old_ {};
  bool set_ = false;
};

using testutil::read_bytes;
using testutil::TempDir;
using testutil::write_bytes;

// The text begins and ends with the byte 4. The escape stops after 04 because T is not a hex
// digit.
const char kIdent[] = "\x04TRV Setup & Data File\x04";

using testutil::lines;

// Creates a data file with its sections written; the object stays ready for
// blocks.
void start_data_file(_file_class& f, const std::string& path, int bin_id, uint32_t block_len) {
  // The object is reset first so that one variable can serve several files in turn. The ASSERTs
  // leave just this helper when they fail, and the calling test runs on with a half-made file, so
  // the first reported failure is the one to look at.
  f = _file_class{};
  ASSERT_EQ(create_qvfile(&f, path.c_str(), nullptr), 1);
  ASSERT_EQ(put_info(&f, kIdent, bin_id, lines({"TITLE : blocks"}).c_str()), 0);
  ASSERT_EQ(put_body(&f, lines({"A"}).c_str()), 0);
  // One description of 51 zero bytes. The result 51 is the number of bytes written, unlike the 0
  // that put_info and put_body give for success.
  uint8_t meas[51] = {};
  ASSERT_EQ(put_measure_info(&f, meas, 1, 51, block_len), 51);
}

// Byte i is seed * 31 + i * 7 modulo 256, so seed 1 gives 31, 38, 45 and so on. Tests rebuild the
// expected bytes from the seed instead of keeping them. As 31 is odd, two seeds give the same
// bytes just when they differ by a multiple of 256; the sequence itself repeats after 256 bytes.
std::vector<uint8_t> pattern(size_t n, int seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed * 31 + i * 7);
  return v;
}

// Simulated counts: a smooth decay with some noise, 32-bit values.
std::vector<uint8_t> counts(size_t bytes, int seed) {
  // Bytes behind the last whole 32-bit value stay zero when the size is no multiple of 4. The
  // generator relies on unsigned wrap-around, which is well defined, so a seed gives the same data
  // on each run.
  std::vector<uint8_t> v(bytes);
  uint32_t x = static_cast<uint32_t>(seed) * 2654435761u;
  for (size_t i = 0; i + 4 <= bytes; i += 4) {
    x = x * 1664525u + 1013904223u;
    // The decay starts at 1000 and has halved at byte 4000. x >> 29 keeps the top three bits,
    // which adds noise from 0 to 7. Values stay below 65536, so two bytes of each are zero and
    // long curves compress well.
    uint32_t value = static_cast<uint32_t>(1000.0 / (1.0 + static_cast<double>(i) / 4000.0)) + (x >> 29);
    std::memcpy(&v[i], &value, 4);
  }
  return v;
}

TEST(Blocks, RoundTripsByNumberAndByPosition) {
  TempDir dir;
  const std::string path = dir.file("blocks.sdt");
  _file_class f;
  start_data_file(f, path, 0xB000, 128);
  // Numbers run 10, 20 to 50, so a reader that confused a block's number with its place in the
  // chain would be caught. The record's seeds start at 101, apart from those of the data.
  for (int n = 1; n <= 5; ++n) {
    auto data = pattern(128, n);
    auto info = pattern(44, 100 + n);
    ASSERT_GT(put_extended_data_block(&f, n * 10, 1, n - 1, data.data(), data.size(), info.data(), info.size()), 0);
  }
  ASSERT_EQ(unlink_qvfile(&f), 0);

  _file_class r{};
  ASSERT_EQ(open_qvfile(&r, path.c_str(), nullptr), 1);
  // The result is the file's revision, 15 for 0x000F; the older layout further down gives 10.
  // Tests treat 0 as an invalid header.
  ASSERT_EQ(valid_qvfile(&r, kIdent, 0), 15);
  uint32_t total = 0, len = 0;
  int32_t numbers[8] = {};
  int warning = -1;
  ASSERT_EQ(get_data_info(&r, &total, &len, numbers, 8, &warning), 1);
  EXPECT_EQ(total, 5u);
  EXPECT_EQ(len, 128u);
  EXPECT_EQ(warning, 0);
  for (int n = 1; n <= 5; ++n) EXPECT_EQ(numbers[n - 1], n * 10);

  // Position 0 starts the search at the first block. Going down from 50 to 10 shows that a search
  // does not depend on where the one before it ended.
  for (int n = 5; n >= 1; --n) {  // by number, from the first block
    SCOPED_TRACE(n);
    std::vector<uint8_t> data(128), info(44);
    int type = 0, mno = -1;
    EXPECT_GT(get_extended_data_block(&r, n * 10, 0, &type, &mno, data.data(), data.size(), info.data(), info.size()), 0);
    EXPECT_EQ(type, 3) << "type 1 is stored as 3";
    EXPECT_EQ(mno, n - 1);
    EXPECT_EQ(data, pattern(128, n));
    EXPECT_EQ(info, pattern(44, 100 + n));
    // The reader opens and closes the file by itself, so no handle stays open between two calls.
    EXPECT_EQ(r.state, FILE_STATE_CLOSED);
  }
  // Feeding each result into the next call avoids walking the chain again. The last result is the
  // position behind the last block, which must be the file's size: nothing may follow the chain.
  int64_t pos = 0;  // by chained position: each result is the next block's position
  for (int n = 1; n <= 5; ++n) {
    std::vector<uint8_t> data(128);
    int type = 0, mno = 0;
    int64_t next = get_extended_data_block(&r, n * 10, pos, &type, &mno, data.data(), data.size(), nullptr, 0);
    ASSERT_GT(next, pos);
    EXPECT_EQ(data, pattern(128, n));
    pos = next;
  }
  EXPECT_EQ(pos, static_cast<int64_t>(read_bytes(path).size()));
  int type = 0, mno = 0;
  EXPECT_EQ(get_extended_data_block(&r, 999, 0, &type, &mno, nullptr, 0, nullptr, 0), -1)
      << "a number no block has";
  // 64 bytes cannot take the 128 of block 10. The read is refused with BFILE_OVERFLOW instead of
  // filling what fits.
  std::vector<uint8_t> small(64);
  EXPECT_EQ(get_extended_data_block(&r, 10, 0, &type, &mno, small.data(), small.size(), nullptr, 0), -1);
  EXPECT_EQ(r.error, BFILE_OVERFLOW);
  std::vector<uint8_t> data(128);
  EXPECT_EQ(get_data_block(&r, 30, 0, &type, &mno, data.data(), data.size()) > 0, true);
  EXPECT_EQ(data, pattern(128, 3));
  unlink_qvfile(&r);
}

TEST(Blocks, LargeExtendedBlocksRoundTrip) {
  // Blocks too large to be joined with their header into one write.
  TempDir dir;
  const std::string path = dir.file("large.sdt");
  _file_class f;
  // Files made with 0x3000 are read here with a 12-byte record, those with 0xB000 with one of 44
  // bytes.
  start_data_file(f, path, 0x3000, 100000);
  const auto info = pattern(12, 7);
  ASSERT_GT(put_extended_data_block(&f, 1, 2, 0, pattern(100000, 1).data(), 100000, info.data(), info.size()), 0);
  ASSERT_GT(put_extended_data_block(&f, 2, 2, 0, pattern(100000, 2).data(), 100000, nullptr, 0), 0);
  ASSERT_EQ(unlink_qvfile(&f), 0);
  _file_class r{};
  ASSERT_EQ(open_qvfile(&r, path.c_str(), nullptr), 1);
  int64_t pos = 0;
  for (int n = 1; n <= 2; ++n) {
    SCOPED_TRACE(n);
    // The record buffer starts as 0xEE so that the zeros expected for block 2 must have been
    // written by the reader and cannot be left from the start.
    std::vector<uint8_t> data(100000), rec(12, 0xEE);
    int type = 0, mno = 0;
    pos = get_extended_data_block(&r, n, pos, &type, &mno, data.data(), data.size(), rec.data(), rec.size());
    ASSERT_GT(pos, 0);
    EXPECT_EQ(data, pattern(100000, n));
    EXPECT_EQ(rec, n == 1 ? info : std::vector<uint8_t>(12, 0)) << "no record given: zeros";
  }
  EXPECT_EQ(pos, static_cast<int64_t>(read_bytes(path).size()));
  unlink_qvfile(&r);
}

TEST(Blocks, CompressedBlocksAndTheirFallBack) {
  TempDir dir;
  const std::string path = dir.file("zip.sdt");
  _file_class f;
  // The file is created with a block length of 16, far below the 65536 bytes that follow, so that
  // the first put_long_data_block has to raise the header's value.
  start_data_file(f, path, 0, 16);
  const auto curve = counts(65536, 1);
  const int64_t end1 = put_long_data_block(&f, 1, 0x1001, static_cast<uint32_t>(curve.size()), 0, curve.data());
  ASSERT_GT(end1, 0);
  EXPECT_EQ(f.header->data_block_length, 65536u) << "the header takes the longer block length";

  // A failing ZIP layer stores the block as it is, with the bit cleared.
  for (int step = 1; step <= 3; ++step) {
    SCOPED_TRACE(step);
    // The lambda captures nothing, so the step it compares with has to be static. The hook returns
    // nonzero for the step that shall fail: 1 to 3 are met while packing, 4 while unpacking.
    static int fail_step;
    fail_step = step;
    qv_zip_fault_hook = [](int s) { return s == fail_step ? 1 : 0; };
    EXPECT_GT(put_long_data_block(&f, 1 + step, 0x1001, static_cast<uint32_t>(curve.size()), 0, curve.data()), 0);
    // The hook is global. Left set, it would disturb the later blocks here and the tests that run
    // afterwards.
    qv_zip_fault_hook = nullptr;
  }
  // Incompressible data does not pay: stored as it is too.
  const auto noise = pattern(300, 9);
  ASSERT_GT(put_long_data_block(&f, 9, 0x1001, 300, 0, noise.data()), 0);
  ASSERT_EQ(unlink_qvfile(&f), 0);

  _file_class r{};
  ASSERT_EQ(open_qvfile(&r, path.c_str(), nullptr), 1);
  uint32_t total = 0;
  std::vector<int32_t> numbers(8);
  std::vector<uint32_t> lengths(8);
  std::vector<int> types(8), infos(8);
  int warning = 0;
  ASSERT_EQ(get_extended_data_info(&r, &total, nullptr, numbers.data(), lengths.data(), &warning,
                                   infos.data(), types.data(), 8),
            1);
  // Block 1, the three made with a failing step, numbered 2 to 4, and block 9.
  ASSERT_EQ(total, 5u);
  EXPECT_EQ(types[0], 0x1001) << "only the type 1 itself becomes 3";
  // The bit 0x1000 marks a packed block. When it is cleared the rest of the type stays 0x0001 and
  // is not mapped to 3, although type 1 passed in directly would be.
  for (int i = 1; i < 5; ++i) EXPECT_EQ(types[i], 0x0001) << i;
  // get_data_block unpacks where the bit is set and reads the others as they are, so a caller gets
  // the same curve from all four.
  for (int n : {1, 2, 3, 4}) {
    std::vector<uint8_t> back(curve.size());
    int type = 0, mno = 0;
    EXPECT_GT(get_data_block(&r, n, 0, &type, &mno, back.data(), back.size()), 0) << n;
    EXPECT_EQ(back, curve) << n;
  }
  // The stored archive of block 1 is an ordinary ZIP of one entry.
  std::vector<uint8_t> stored(curve.size());
  int type = 0, mno = 0;
  // get_extended_data_block hands out the bytes as stored, without unpacking. A buffer of the
  // curve's size is enough because the archive is kept just when it is smaller.
  const int64_t after = get_extended_data_block(&r, 1, 0, &type, &mno, stored.data(), stored.size(), nullptr, 0);
  ASSERT_GT(after, 0);
  const auto file = read_bytes(path);
  _data_block_header bh;
  decode_block_header(file.data() + r.header->data_block_offs, &bh);
  // For a packed block the two lengths differ: the distance from data_offs to the next block is
  // the stored size, while block_length gives the size after unpacking.
  const size_t alen = bh.next_block_offs - bh.data_offs;
  EXPECT_LT(alen, curve.size());
  EXPECT_EQ(bh.block_length, curve.size());
  zip_error_t ze;
  zip_error_init(&ze);
  // The 0 leaves the buffer with the caller, so stored must outlive the archive. A successful
  // zip_open_from_source takes over the source, and zip_discard releases both without writing
  // anything back.
  zip_source_t* src = zip_source_buffer_create(stored.data(), alen, 0, &ze);
  zip_t* za = zip_open_from_source(src, ZIP_RDONLY, &ze);
  ASSERT_NE(za, nullptr);
  EXPECT_EQ(zip_get_num_entries(za, 0), 1);
  EXPECT_STREQ(zip_get_name(za, 0, 0), "data_block");
  zip_stat_t st;
  zip_stat_index(za, 0, 0, &st);
  EXPECT_EQ(st.size, curve.size());
  zip_discard(za);
  zip_error_fini(&ze);

  // A failing unzip is reported, not hidden.
  qv_zip_fault_hook = [](int s) { return s == 4 ? 1 : 0; };
  std::vector<uint8_t> back(curve.size());
  EXPECT_EQ(get_data_block(&r, 1, 0, &type, &mno, back.data(), back.size()), -1);
  qv_zip_fault_hook = nullptr;
  unlink_qvfile(&r);
}

TEST(Blocks, TypeMapping) {
  TempDir dir;
  // In these rows the long writer turns a last hex digit of 1 into 3, 8 into 9 and A into B. The
  // plain writers change just the whole type 0x0001, and the long buffer writer changes the 1 but
  // neither 8 nor A. So 0x0018 is stored as 0x0019 by put_long_data_block and as 0x0018 by the
  // rest. A digit of 2 or 5 stays. The rule has limits: 0x1001 in the compression test keeps its
  // 1.
  struct Row {
    int type;
    uint16_t long_block;    // put_long_data_block
    uint16_t plain_block;   // put_extended_data_block, put_data_block, put_data_block_to_buffer
    uint16_t long_buffer;   // put_long_data_block_to_buffer
  };
  const Row rows[] = {
      {0x0001, 0x0003, 0x0003, 0x0003}, {0x0011, 0x0013, 0x0011, 0x0013},
      {0x0018, 0x0019, 0x0018, 0x0018}, {0x002A, 0x002B, 0x002A, 0x002A},
      {0x0002, 0x0002, 0x0002, 0x0002}, {0x0105, 0x0105, 0x0105, 0x0105},
      {0x0108, 0x0109, 0x0108, 0x0108},
  };
  const std::string path = dir.file("types.sdt");
  _file_class f;
  start_data_file(f, path, 0, 8);
  const auto data = pattern(8, 1);
  int n = 0;
  // Three blocks per row in a fixed order, 21 in all. The check below finds them at 3 * i, 3 * i +
  // 1 and 3 * i + 2, so a writer added here must change those indices too.
  for (const auto& row : rows) {
    ASSERT_GT(put_long_data_block(&f, ++n, row.type, 8, 0, data.data()), 0);
    ASSERT_GT(put_extended_data_block(&f, ++n, row.type, 0, data.data(), data.size(), nullptr, 0), 0);
    ASSERT_GT(put_data_block(&f, ++n, row.type, 0, data.data(), data.size()), 0);
  }
  ASSERT_EQ(unlink_qvfile(&f), 0);
  _file_class r{};
  ASSERT_EQ(open_qvfile(&r, path.c_str(), nullptr), 1);
  std::vector<int> types(64);
  uint32_t total = 0;
  int warning = 0;
  ASSERT_EQ(get_extended_data_info(&r, &total, nullptr, nullptr, nullptr, &warning, nullptr, types.data(), 64), 1);
  ASSERT_EQ(total, 3 * std::size(rows));
  EXPECT_EQ(warning, 0x100 | 0x800) << "types 4/5 and types above 9 are flagged";
  for (size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(rows[i].type);
    EXPECT_EQ(types[3 * i], rows[i].long_block);
    EXPECT_EQ(types[3 * i + 1], rows[i].plain_block);
    EXPECT_EQ(types[3 * i + 2], rows[i].plain_block);
  }
  unlink_qvfile(&r);

  // The same rows without a file. Both writers put their block at the start of the image, so the
  // second overwrites the first and each header must be decoded before the next call.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.type);
    std::vector<uint8_t> image(200);
    _qvfile_header h{};
    h.data_block_length = 8;
    ASSERT_GT(put_data_block_to_buffer(image.data(), image.size(), &h, 0, 1, row.type, 0, data.data(), data.size()), 0);
    _data_block_header bh;
    decode_block_header(image.data(), &bh);
    EXPECT_EQ(bh.block_type, row.plain_block);
    ASSERT_GT(put_long_data_block_to_buffer(image.data(), image.size(), &h, 0, 1, row.type, 8, 0, data.data()), 0);
    decode_block_header(image.data(), &bh);
    EXPECT_EQ(bh.block_type, row.long_buffer);
  }
}

// Writes a crafted file: header fields as given, then the bytes.
void write_crafted(const std::string& path, _qvfile_header h, const std::vector<uint8_t>& body) {
  // The header comes by value, so the mark and the checksum set here do not reach the caller's
  // copy, which can be changed and written again. The checksum is computed last, on the finished
  // fields: a crafted file then fails for the fields under test and not for its checksum.
  h.header_valid = QV_HEADER_VALID;
  prepare_hdr_chksum(&h);
  std::vector<uint8_t> file(QV_HEADER_SIZE);
  encode_qvfile_header(h, file.data());
  file.insert(file.end(), body.begin(), body.end());
  write_bytes(path, file.data(), file.size());
}

TEST(Blocks, MoreThan32767Blocks) {
  TempDir dir;
  const std::string path = dir.file("many.sdt");
  const int kBlocks = 32768;
  _qvfile_header h{};
  h.revision = 0x000F;
  h.data_block_offs = QV_HEADER_SIZE;
  h.data_block_length = 4;
  // The image starts with room for the file header, so an index into it equals the position in the
  // file. Offsets stored in the blocks are then right once the file is written.
  std::vector<uint8_t> image(QV_HEADER_SIZE + kBlocks * (QV_BLOCK_HEADER_SIZE + 4));
  int64_t pos = QV_HEADER_SIZE;
  for (int n = 1; n <= kBlocks; ++n) {
    uint32_t value = static_cast<uint32_t>(n);
    // The writer gets the place in memory and the file position separately. It stores offsets from
    // the position, adds the block to the counts in h and returns the position for the next block,
    // or 0 when the block does not fit.
    pos = put_data_block_to_buffer(image.data() + pos, image.size() - static_cast<size_t>(pos), &h, pos, n, 2, 0, &value, sizeof value);
    ASSERT_GT(pos, 0);
    // 32767 is 0x7FFF, the largest signed 16-bit value and the last count on which both fields
    // agree. One block later the short field still says 32767 and the long one 32768.
    if (n == 32767) {
      EXPECT_EQ(h.no_of_data_blocks, 0x7FFF);
      EXPECT_EQ(h.long_no_of_data_blocks, 32767u);
    }
  }
  EXPECT_EQ(h.no_of_data_blocks, 0x7FFF) << "the 16-bit count saturates";
  EXPECT_EQ(h.long_no_of_data_blocks, 32768u) << "the 32-bit count goes on";
  // write_crafted puts its own header in front, so the empty room has to go, or each block would
  // lie one header too far back.
  image.erase(image.begin(), image.begin() + QV_HEADER_SIZE);
  write_crafted(path, h, image);

  _file_class r{};
  ASSERT_EQ(open_qvfile(&r, path.c_str(), nullptr), 1);
  uint32_t total = 0;
  std::vector<int32_t> numbers(kBlocks);
  int warning = 0;
  ASSERT_EQ(get_data_info(&r, &total, nullptr, numbers.data(), numbers.size(), &warning), 1);
  EXPECT_EQ(total, 32768u);
  EXPECT_EQ(numbers[32767], 32768);
  EXPECT_EQ(get_data_info(&r, &total, nullptr, numbers.data(), 100, &warning), 0) << "the list must fit";
  EXPECT_EQ(r.error, BFILE_OVERFLOW);
  uint32_t value = 0;
  int type = 0, mno = 0;
  EXPECT_GT(get_extended_data_block(&r, 32768, 0, &type, &mno, &value, sizeof value, nullptr, 0), 0)
      << "the block behind the 32767th is found from the first block";
  EXPECT_EQ(value, 32768u);

  // A writer continues the 32-bit count.
  ASSERT_EQ(reopen_file(&r), r.handle);
  ASSERT_TRUE(load_qvfile_header(&r));
  close_file(&r);
  // A value that is no block number, so that reading it back cannot be mistaken for one of the
  // earlier blocks, whose data is their number.
  value = 99999;
  ASSERT_GT(put_data_block(&r, 32769, 2, 0, &value, sizeof value), 0);
  EXPECT_EQ(r.header->no_of_data_blocks, 0x7FFF);
  EXPECT_EQ(r.header->long_no_of_data_blocks, 32769u);
  EXPECT_GT(get_data_block(&r, 32769, 0, &type, &mno, &value, sizeof value), 0);
  EXPECT_EQ(value, 99999u);
  unlink_qvfile(&r);
}

TEST(Blocks, OlderLayout) {
  TempDir dir;
  const std::string path = dir.file("old.sdt");
  _qvfile_header h{};
  // Revision 0x000A selects the older reading: the count comes from the 16-bit field alone, here 3
  // and not 77, and the block number from the first two bytes of the block header.
  h.revision = 0x000A;
  h.data_block_offs = QV_HEADER_SIZE;
  h.data_block_length = 6;
  h.no_of_data_blocks = 3;
  h.long_no_of_data_blocks = 77;  // ignored in the older layout
  std::vector<uint8_t> body;
  int64_t pos = QV_HEADER_SIZE;
  for (int n = 0; n < 3; ++n) {
    // The header is built by hand: number at byte 0, data offset at byte 2, next offset at byte 6
    // and type at byte 10. The offsets count from the start of the file. The first block's data
    // lies 22 bytes behind its header and the next block 28 bytes behind it. The memcpy calls need
    // a little-endian host to match the file's byte order.
    uint8_t bh[QV_BLOCK_HEADER_SIZE] = {};
    const uint16_t number = static_cast<uint16_t>(100 + n);
    const uint32_t data = static_cast<uint32_t>(pos + QV_BLOCK_HEADER_SIZE);
    const uint32_t next = data + 6;
    std::memcpy(bh, &number, 2);
    std::memcpy(bh + 2, &data, 4);
    std::memcpy(bh + 6, &next, 4);
    bh[10] = 2;
    bh[14] = 0xEE;  // the 32-bit number field means nothing here
    body.insert(body.end(), bh, bh + QV_BLOCK_HEADER_SIZE);
    // Block n holds n * 10 to n * 10 + 5, so number 101 starts with 10 and number 102 ends with
    // 25, as checked below.
    for (int k = 0; k < 6; ++k) body.push_back(static_cast<uint8_t>(n * 10 + k));
    pos = next;
  }
  write_crafted(path, h, body);
  _file_class r{};
  ASSERT_EQ(open_qvfile(&r, path.c_str(), nullptr), 1);
  EXPECT_EQ(valid_qvfile(&r, nullptr, 0), 10);
  uint32_t total = 0;
  int32_t numbers[4] = {};
  int warning = 0;
  ASSERT_EQ(get_data_info(&r, &total, nullptr, numbers, 4, &warning), 1);
  EXPECT_EQ(total, 3u);
  EXPECT_EQ(numbers[0], 100);
  EXPECT_EQ(numbers[2], 102);
  uint8_t data[6];
  int type = 0, mno = 0;
  EXPECT_GT(get_extended_data_block(&r, 101, 0, &type, &mno, data, sizeof data, nullptr, 0), 0);
  EXPECT_EQ(data[0], 10);
  EXPECT_GT(get_data_block(&r, 102, 0, &type, &mno, data, sizeof data), 0);
  EXPECT_EQ(data[5], 25);
  EXPECT_EQ(type, 2);
  unlink_qvfile(&r);
}

TEST(Blocks, OffsetsPastFourGiB) {
  TempDir dir;
  const std::string path = dir.file("huge.sdt");
  // 0x100001000 does not fit 32 bits. It is stored as 0x1000 in next_block_offs and 1 in
  // next_block_offs_ext; a reader that dropped the extra byte would look at 0x1000 instead.
  const int64_t far = (int64_t{1} << 32) + 0x1000;
  _qvfile_header h{};
  h.revision = 0x000F;
  h.data_block_offs = QV_HEADER_SIZE;
  h.data_block_length = 16;
  h.no_of_data_blocks = 1;
  h.long_no_of_data_blocks = 1;
  // Block 1 points to a block header behind 4 GiB.
  _data_block_header b1;
  b1.data_offs = QV_HEADER_SIZE + QV_BLOCK_HEADER_SIZE;
  b1.next_block_offs = static_cast<uint32_t>(far);
  b1.next_block_offs_ext = static_cast<uint8_t>(far >> 32);
  b1.lblock_no = 1;
  b1.block_length = 16;
  std::vector<uint8_t> body(QV_BLOCK_HEADER_SIZE + 16, 0x11);
  encode_block_header(b1, body.data());
  write_crafted(path, h, body);
  ASSERT_EQ(::truncate(path.c_str(), far), 0);  // sparse up to the next block

  _file_class f{};
  ASSERT_EQ(open_qvfile(&f, path.c_str(), nullptr), 1);
  ASSERT_EQ(valid_qvfile(&f, nullptr, 0), 15);
  const auto data = pattern(1000, 5);
  // The writer finds its place by following block 1 to the position behind 4 GiB. The 1000 bytes
  // also exceed the header's block length of 16.
  const int64_t end = put_long_data_block(&f, 2, 5, 1000, 0, data.data());
  EXPECT_EQ(end, far + QV_BLOCK_HEADER_SIZE + 1000);
  std::vector<uint8_t> back(1000);
  int type = 0, mno = 0;
  EXPECT_EQ(get_data_block(&f, 2, 0, &type, &mno, back.data(), back.size()), end);
  EXPECT_EQ(back, data);
  uint32_t total = 0;
  int warning = 0;
  // With no list the call still walks the chain and gives the total, so the second block must be
  // reachable here too.
  EXPECT_EQ(get_data_info(&f, &total, nullptr, nullptr, 0, &warning), 1);
  EXPECT_EQ(total, 2u);
  unlink_qvfile(&f);
}

TEST(Blocks, FailedWritesLeaveTheFileAsItWas) {
  TempDir dir;
  const std::string path = dir.file("cut.sdt");
  _file_class f;
  start_data_file(f, path, 0, 64);
  const auto data = pattern(64, 2);
  ASSERT_GT(put_extended_data_block(&f, 1, 2, 0, data.data(), data.size(), nullptr, 0), 0);
  const auto before = read_bytes(path);

  const auto big = pattern(4000, 3);
  const auto huge = pattern(100000, 4);  // written apart from its block header
  int64_t r1 = -1, r2 = -1, r3 = -1;
  {
    // 50 bytes are left, which takes the 22 bytes of a block header and a part of what follows.
    // Each write therefore fails halfway and leaves bytes that have to be cut off. The results are
    // kept and checked after the scope, because the limit would hit the test's own output as well.
    FileSizeLimit limit(before.size() + 50);
    ASSERT_TRUE(limit.set());
    Clear_GenWrFileErr();
    r1 = put_long_data_block(&f, 2, 2, 4000, 0, big.data());
    r2 = put_extended_data_block(&f, 3, 2, 0, pattern(200, 1).data(), 200, nullptr, 0);
    r3 = put_long_data_block(&f, 6, 2, 100000, 0, huge.data());
  }
  EXPECT_EQ(r1, 0) << "a failed write is a failure";
  EXPECT_EQ(r2, 0);
  EXPECT_EQ(r3, 0);
  EXPECT_NE(GenWrFileErr, 0) << "the run-time's error is kept for the message";
  Clear_GenWrFileErr();
  EXPECT_EQ(read_bytes(path), before) << "cut back to where the block began";
  EXPECT_EQ(f.header->long_no_of_data_blocks, 1u) << "the count stays";

  // Saving goes on behind the last good block.
  ASSERT_GT(put_long_data_block(&f, 4, 2, 4000, 0, big.data()), 0);
  // The flag is global and stays set until it is cleared here; later saves would otherwise write
  // nothing.
  save_abort = 1;
  EXPECT_EQ(put_long_data_block(&f, 5, 2, 4000, 0, big.data()), 0) << "an aborted save writes nothing";
  save_abort = 0;
  ASSERT_EQ(unlink_qvfile(&f), 0);
  _file_class r{};
  ASSERT_EQ(open_qvfile(&r, path.c_str(), nullptr), 1);
  uint32_t total = 0;
  int32_t numbers[4];
  int warning = 0;
  ASSERT_EQ(get_data_info(&r, &total, nullptr, numbers, 4, &warning), 1);
  // Blocks 1 and 4 remain. Numbers 2, 3, 5 and 6 were refused and left no gap in the chain.
  EXPECT_EQ(total, 2u);
  EXPECT_EQ(numbers[1], 4);
  std::vector<uint8_t> back(4000);
  int type = 0, mno = 0;
  EXPECT_GT(get_data_block(&r, 4, 0, &type, &mno, back.data(), back.size()), 0);
  EXPECT_EQ(back, big);
  unlink_qvfile(&r);
}

// The blocks of the gathered-write tests: block i holds size bytes (none for
// every fifth) and a record given whole, shorter than the file's 44 bytes, or
// not at all, in turns.
struct GatherBlocks {
  std::vector<std::vector<uint8_t>> data, records;
  std::vector<qv_extended_block> items;
  GatherBlocks(size_t count, size_t size) {
    for (size_t i = 0; i < count; ++i) {
      // Blocks 4, 9, 14 and so on are empty. Their headers and records are written all the same.
      data.push_back(pattern(i % 5 == 4 ? 0 : size, static_cast<int>(i)));
      records.push_back(pattern(i % 3 == 0 ? 44 : 17, static_cast<int>(i) + 100));
    }
    // A third of the blocks pass a null record together with a size of 17: the null pointer
    // decides, not the size. Block 0 has 44 bytes, block 1 has 17, block 2 none, and then it
    // starts again. Block 14 has neither data nor record.
    for (size_t i = 0; i < count; ++i)
      items.push_back({static_cast<int>(i) + 1, 2, 0, data[i].data(), data[i].size(),
                       i % 3 == 2 ? nullptr : records[i].data(), records[i].size()});
  }
  // The same blocks one put_extended_data_block at a time.
  void put_singly(_file_class& f) const {
    for (const auto& b : items)
      ASSERT_GT(put_extended_data_block(&f, b.block_no, b.block_type, b.meas_info_no, b.buffer,
                                        b.size, b.info_buffer, b.info_size),
                0);
  }
};

// A file written in place: a saved file with its sections, opened again.
void reopen_data_file(_file_class& f, const std::string& path) {
  // A newly created file is written under f.temp_path until unlink_qvfile finishes it. Closing and
  // opening it again makes the blocks go into the file at its own path.
  start_data_file(f, path, 0xB000, 64);
  ASSERT_EQ(unlink_qvfile(&f), 0);
  f = _file_class{};
  ASSERT_EQ(open_qvfile(&f, path.c_str(), nullptr), 1);
  ASSERT_EQ(valid_qvfile(&f, kIdent, 0), QV_FILE_REVISION);
}

TEST(Blocks, GatheredBlocksAreTheBytesOfSingleBlocks) {
  struct Case {
    const char* what;
    size_t count;
    size_t size;
    bool in_place;
  };
  // 700 blocks make 700 block headers and 560 nonempty data parts, 1260 pieces before any record.
  // Of the 7 blocks of 1 MiB the fifth is empty, which leaves 6 MiB. In the fourth case a single
  // block has 5 MiB.
  const Case cases[] = {
      {"one block", 1, 4096, false},
      {"more pieces than one gathered write takes", 700, 100, false},
      {"more bytes than one gathered write takes", 7, 1 << 20, false},
      {"a block larger than a gathered write", 2, 5 << 20, false},
      {"a file written in place", 40, 300, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string one = dir.file("one.sdt"), all = dir.file("all.sdt");
    const GatherBlocks blocks(c.count, c.size);
    _file_class f;
    if (c.in_place)
      reopen_data_file(f, one);
    else
      start_data_file(f, one, 0xB000, 64);
    // Both files are prepared in the same way and differ just in how the blocks are written. The
    // whole files are compared at the end, so the counts in the header must agree as well.
    blocks.put_singly(f);
    ASSERT_EQ(unlink_qvfile(&f), 0);

    if (c.in_place)
      reopen_data_file(f, all);
    else
      start_data_file(f, all, 0xB000, 64);
    size_t written = 0;
    const int64_t end = put_extended_data_blocks(&f, blocks.items.data(), c.count, &written);
    EXPECT_EQ(written, c.count);
    ASSERT_EQ(unlink_qvfile(&f), 0);
    const auto bytes = read_bytes(all);
    EXPECT_EQ(end, static_cast<int64_t>(bytes.size()));
    EXPECT_EQ(bytes, read_bytes(one));
  }
}

// A block that fails inside a gathered write: the blocks before it stay
// written and counted, the failure is reported, the file is cut back to where
// the failed block began, and the save goes on behind the last good block.
TEST(Blocks, AFailedBlockInAGatheredWriteKeepsTheBlocksBeforeIt) {
  struct Case {
    const char* what;
    size_t count;
    size_t size;
    size_t failing;        // the block that fails
    bool too_long_record;  // refused (a record longer than the file's), else a failed write
  };
  // The cases differ in where the failure lies: 350 blocks must already be kept in the second,
  // none in the third. The last fails on a check of its arguments and needs no file-size limit.
  const Case cases[] = {
      {"a write inside the first gathered write", 10, 1000, 4, false},
      {"a write inside a later gathered write", 400, 100, 350, false},
      {"the first block's write", 10, 1000, 0, false},
      {"a record too long", 10, 1000, 6, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string path = dir.file("gather.sdt"), one = dir.file("one.sdt");
    GatherBlocks blocks(c.count, c.size);
    _file_class f;
    start_data_file(f, one, 0xB000, 64);
    blocks.put_singly(f);
    ASSERT_EQ(unlink_qvfile(&f), 0);

    start_data_file(f, path, 0xB000, 64);
    // Each block takes 22 bytes of header, 44 of record, even where the record is shorter or
    // missing, and its data. For block 4 with 1000 bytes each that is 4 * 1066 = 4264 behind the
    // first block position. For block 350 the 70 empty blocks before it count just 66 bytes each:
    // 350 * 66 + 280 * 100 = 51100.
    int64_t good = f.header->data_block_offs;  // where the failing block begins
    for (size_t i = 0; i < c.failing; ++i)
      good += QV_BLOCK_HEADER_SIZE + 44 + blocks.data[i].size();
    std::vector<uint8_t> longer(45, 1);
    qv_extended_block& bad = blocks.items[c.failing];
    // The good item is kept for the second attempt. The replacement record has 45 bytes, one more
    // than the file's records hold.
    const qv_extended_block kept = bad;
    if (c.too_long_record) bad.info_buffer = longer.data(), bad.info_size = longer.size();

    std::optional<FileSizeLimit> limit;
    if (!c.too_long_record) {
      // The limit lies 32 bytes into the failing block. Even block 4, which has no data, is 66
      // bytes long, so the write breaks inside the block in each case.
      limit.emplace(static_cast<rlim_t>(good + QV_BLOCK_HEADER_SIZE + 10));
      ASSERT_TRUE(limit->set());
    }
    Clear_GenWrFileErr();
    f.error = 0;
    // Starts at a value no case expects, so the call has to store the count itself, also when it
    // is 0.
    size_t written = 99;
    const int64_t r = put_extended_data_blocks(&f, blocks.items.data(), c.count, &written);
    // The limit goes before the checks, so their output and the second attempt are not held back
    // by it.
    limit.reset();
    EXPECT_EQ(r, 0) << "a failed block is a failure";
    EXPECT_EQ(written, c.failing);
    EXPECT_EQ(f.header->long_no_of_data_blocks, c.failing) << "the blocks before it are counted";
    if (c.too_long_record)
      EXPECT_EQ(f.error, BFILE_OVERFLOW);
    else
      EXPECT_NE(GenWrFileErr, 0) << "the run-time's error is kept for the message";
    Clear_GenWrFileErr();
    struct stat st {};
    // The save is still under way, so the bytes are in the temporary file and not yet at path.
    ASSERT_EQ(::stat(f.temp_path, &st), 0);
    EXPECT_EQ(st.st_size, good) << "cut back to where the failed block began";

    bad = kept;
    // The second call starts at the failed block and counts from there: after 4 of 10 it reports
    // 6. The finished file must equal the one written without a failure, so the failed attempt may
    // leave no trace.
    ASSERT_GT(put_extended_data_blocks(&f, blocks.items.data() + c.failing, c.count - c.failing,
                                       &written),
              0);
    EXPECT_EQ(written, c.count - c.failing);
    ASSERT_EQ(unlink_qvfile(&f), 0);
    EXPECT_EQ(read_bytes(path), read_bytes(one));
  }
}

TEST(Blocks, WritersNeedAValidHeader) {
  TempDir dir;
  _file_class f{};
  const auto data = pattern(8, 1);
  // Without a file there is no header at all. After create_qvfile the blocks are still refused;
  // put_info has to come first.
  EXPECT_EQ(put_data_block(&f, 1, 1, 0, data.data(), data.size()), 0);
  EXPECT_EQ(put_long_data_block(&f, 1, 1, 8, 0, data.data()), 0);
  ASSERT_EQ(create_qvfile(&f, dir.file("x.sdt").c_str(), nullptr), 1);
  EXPECT_EQ(put_extended_data_block(&f, 1, 1, 0, data.data(), data.size(), nullptr, 0), 0);
  ASSERT_EQ(put_info(&f, kIdent, 0, lines({"TITLE : x"}).c_str()), 0);
  // The buffer has just 8 bytes, so a writer that touched the data before checking the size would
  // run past its end.
  const size_t too_big = size_t{QV_MAX_PLAIN_BLOCK} + 1;  // refused before a byte is read
  EXPECT_EQ(put_data_block(&f, 1, 1, 0, data.data(), too_big), 0) << "plain blocks above 128 MiB are refused";
  EXPECT_EQ(put_extended_data_block(&f, 1, 1, 0, data.data(), too_big, nullptr, 0), 0)
      << "extended blocks have the same cap";
  unlink_qvfile(&f);
}

TEST(Blocks, CompressCurve) {
  struct Row {
    std::vector<uint16_t> in;
    std::vector<uint8_t> out;
  };
  // 200 equal values and one more. The first is written in full and 199 repeats follow. That count
  // is too large for the short form, so 0x80 is followed by the count in two bytes, low byte
  // first: 199, 0. The final 1 is the step from 7 to 8.
  std::vector<uint16_t> run(200, 7);
  run.push_back(8);
  std::vector<uint8_t> run_out = {0, 7, 0, 0x80, 199, 0, 1};
  // A 0 announces a full value, low byte first: 1000 is 0, 0xE8, 3. A small rise is the step
  // itself, a fall is 0x40 plus the step and a short run is 0x80 plus the repeats. So 100, 100,
  // 100, 120, 110 gives the full 100, then 0x82, 20 and 0x4A. The third row tests the edge: from
  // 900 to 963 the step 63 fits one byte, from 963 to 1027 the step 64 needs a full value.
  const Row rows[] = {
      {{100, 100, 100, 120, 110}, {0, 100, 0, 0x82, 20, 0x4A}},
      {{5, 5, 5, 5, 6, 6, 5, 5, 5, 5}, {0, 5, 0, 0x83, 1, 0x81, 0x41, 0x83}},
      {{1000, 900, 963, 1027, 1028, 1030, 1030, 1030}, {0, 0xE8, 3, 0, 0x84, 3, 63, 0, 3, 4, 1, 2, 0x82}},
      {run, run_out},
  };
  for (const auto& row : rows) {
    std::vector<uint8_t> dst(row.in.size() * 2);
    // The length is in bytes, two per input value, and gives the size of the input as well as the
    // room in dst.
    int n = compress_curve(row.in.data(), dst.data(), static_cast<int>(dst.size()));
    ASSERT_EQ(n, static_cast<int>(row.out.size()));
    dst.resize(static_cast<size_t>(n));
    EXPECT_EQ(dst, row.out);
  }
  // Values that jump every time do not pay: copied unchanged.
  std::vector<uint16_t> jumpy = {0, 1000, 0, 1000, 0, 1000};
  std::vector<uint8_t> dst(jumpy.size() * 2, 0xEE);
  EXPECT_EQ(compress_curve(jumpy.data(), dst.data(), static_cast<int>(dst.size())), 12);
  EXPECT_EQ(std::memcmp(dst.data(), jumpy.data(), 12), 0);
}

// ---- hostile files: each must give an error, nothing else ----

struct Hostile {
  // Members are initialised in this order, so dir must stand before path, which is built from it.
  // The directory lives as long as the object.
  TempDir dir;
  std::string path = dir.file("hostile.sdt");
  // Kept from one write to the next: fields a test sets stay in effect for its later files until
  // it changes them.
  _qvfile_header h{};
  Hostile() {
    h.revision = 0x000F;
    h.data_block_offs = QV_HEADER_SIZE;
    h.data_block_length = 16;
  }
  // One block header at the first block position, then the given data bytes.
  void write(const _data_block_header& bh, size_t data_bytes, uint32_t count = 1) {
    h.no_of_data_blocks = static_cast<int16_t>(count > 0x7FFF ? 0x7FFF : count);
    h.long_no_of_data_blocks = count;
    std::vector<uint8_t> body(QV_BLOCK_HEADER_SIZE + data_bytes, 0x5A);
    encode_block_header(bh, body.data());
    write_crafted(path, h, body);
  }
};

// Gives a consistent block: data directly behind the 22-byte header and the next block directly
// behind the data. Tests then spoil a single field, so that a refusal has one cause.
_data_block_header block_at(int64_t pos, uint32_t len, int number = 1) {
  _data_block_header bh;
  bh.data_offs = static_cast<uint32_t>(pos + QV_BLOCK_HEADER_SIZE);
  bh.next_block_offs = bh.data_offs + len;
  bh.lblock_no = number;
  bh.block_length = len;
  bh.block_type = 2;
  return bh;
}

TEST(HostileFiles, LengthsPastTheEndOfTheFile) {
  Hostile x;
  // With this length the next offset passes 0x7FFFFFFF and would turn negative in a signed 32-bit
  // sum, although it still fits the unsigned field. The file holds just 16 data bytes.
  auto bh = block_at(QV_HEADER_SIZE, 0x7FFFFFF0);  // far more than the file holds
  x.write(bh, 16);
  _file_class f{};
  ASSERT_EQ(open_qvfile(&f, x.path.c_str(), nullptr), 1);
  std::vector<uint8_t> buf(64);
  int type = 0, mno = 0;
  EXPECT_EQ(get_extended_data_block(&f, 1, 0, &type, &mno, buf.data(), buf.size(), nullptr, 0), -1);
  EXPECT_EQ(get_data_block(&f, 1, 0, &type, &mno, buf.data(), buf.size()), -1);
  // A count far beyond what the file can hold.
  x.write(block_at(QV_HEADER_SIZE, 16), 16, 3000000);
  uint32_t total = 0;
  int warning = 0;
  EXPECT_EQ(get_data_info(&f, &total, nullptr, nullptr, 0, &warning), 0);
  EXPECT_EQ(get_extended_data_block(&f, 5, 0, &type, &mno, nullptr, 0, nullptr, 0), -1);
  unlink_qvfile(&f);

  // Sections and descriptions past the end of a header that checks out.
  x.h.setup_offs = 100;
  x.h.setup_length = 30000;
  x.h.meas_desc_block_offs = 60;
  x.h.no_of_meas_desc_blocks = 30000;
  x.h.meas_desc_block_length = 30000;
  x.write(block_at(QV_HEADER_SIZE, 16), 16);
  ASSERT_EQ(open_qvfile(&f, x.path.c_str(), nullptr), 1);
  char text[64];
  // Asking for the size with a null buffer is refused too, so a caller never allocates for a
  // length the file cannot back.
  EXPECT_EQ(get_body(&f, nullptr, 0), 0);
  EXPECT_EQ(get_body(&f, text, sizeof text), 0);
  EXPECT_EQ(f.error, BFILE_EOF);
  int count = 0, len = 0;
  EXPECT_EQ(get_measure_info(&f, text, sizeof text, &count, &len), 0);
  EXPECT_EQ(f.error, BFILE_EOF);
  EXPECT_EQ(valid_qvfile(&f, kIdent, 0), 15) << "no identification section";
  unlink_qvfile(&f);
  // An identification section past the end makes the header invalid.
  x.h.info_offs = QV_HEADER_SIZE;
  x.h.info_length = 3000;
  x.write(block_at(QV_HEADER_SIZE, 16), 16);
  ASSERT_EQ(open_qvfile(&f, x.path.c_str(), nullptr), 1);
  // get_info marks the header itself as invalid, where the sections above just set an error. After
  // that valid_qvfile gives 0 for the file.
  EXPECT_EQ(get_info(&f, text, sizeof text, kIdent), 0);
  EXPECT_EQ(f.header->header_valid, QV_HEADER_NOT_VALID);
  EXPECT_EQ(valid_qvfile(&f, kIdent, 0), 0);
  unlink_qvfile(&f);
}

// A file cut at any byte of its block chain: the walk lists the blocks only
// when every one of them can be read, and calls a cut anywhere else,
// inside the last block's data too, an unexpected end of the file.
TEST(HostileFiles, AFileCutAnywhereInItsBlocksIsCutShort) {
  TempDir dir;
  for (const bool compressed : {false, true}) {
    SCOPED_TRACE(compressed ? "compressed" : "plain");
    const std::string whole = dir.file("whole.sdt"), cut = dir.file("cut.sdt");
    _file_class w;
    start_data_file(w, whole, 0xB000, 256);
    for (int n = 1; n <= 2; ++n) {
      auto data = counts(256, n);
      if (compressed) {
        ASSERT_GT(put_long_data_block(&w, n, 0x1001, 256, 0, data.data()), 0);
      } else {
        auto info = pattern(44, n);
        ASSERT_GT(put_extended_data_block(&w, n, 1, 0, data.data(), data.size(), info.data(),
                                          info.size()),
                  0);
      }
    }
    ASSERT_EQ(unlink_qvfile(&w), 0);
    const auto bytes = read_bytes(whole);
    _file_class f{};
    ASSERT_EQ(open_qvfile(&f, whole.c_str(), nullptr), 1);
    ASSERT_EQ(valid_qvfile(&f, kIdent, 0), 15);
    // The sections in front of the first block are left whole, as the cuts start here. The first
    // cut has no block at all.
    const size_t first = f.header->data_block_offs;
    ASSERT_GT(first, 0u);
    unlink_qvfile(&f);
    // The last size is the whole file, the one case that must be listed. A plain block takes 22 +
    // 44 + 256 = 322 bytes, so that pass tries 645 sizes.
    for (size_t size = first; size <= bytes.size(); ++size) {
      SCOPED_TRACE(size);
      write_bytes(cut, bytes.data(), size);
      f = _file_class{};
      ASSERT_EQ(open_qvfile(&f, cut.c_str(), nullptr), 1);
      bool readable = true;
      for (int n = 1; n <= 2; ++n) {
        std::vector<uint8_t> out(256);
        int type = 0, mno = 0;
        // Once a block has failed the next is not tried, and readable stays false.
        readable = readable && get_data_block(&f, n, 0, &type, &mno, out.data(), out.size()) >= 0;
      }
      uint32_t total = 0;
      int32_t numbers[2] = {};
      int warning = 0;
      // The reads above may have left an error, which would otherwise pass for the one of
      // get_data_info.
      f.error = 0;
      const int listed = get_data_info(&f, &total, nullptr, numbers, 2, &warning);
      EXPECT_EQ(listed, readable ? 1 : 0);
      if (!listed) {
        EXPECT_EQ(f.error, BFILE_EOF);
      }
      // A cut exactly between the two blocks fails as well, because the header still counts two.
      EXPECT_EQ(listed == 1, size == bytes.size());
      unlink_qvfile(&f);
    }
  }
}

TEST(HostileFiles, ChainsThatLoopOrPointBackwards) {
  Hostile x;
  // The next block is given as the block itself, as a place inside the file header and as one
  // inside the block's own header. None lies behind the block, where a chain must go on.
  for (int64_t next : {int64_t{QV_HEADER_SIZE}, int64_t{10}, int64_t{QV_HEADER_SIZE + 5}}) {
    SCOPED_TRACE(next);
    auto bh = block_at(QV_HEADER_SIZE, 16, 1);
    bh.next_block_offs = static_cast<uint32_t>(next);
    // A count of 1000 keeps the count from ending the search for block 2 early; the offset has to
    // be what stops it.
    x.write(bh, 16, 1000);
    _file_class f{};
    ASSERT_EQ(open_qvfile(&f, x.path.c_str(), nullptr), 1);
    int type = 0, mno = 0;
    uint8_t buf[16];
    EXPECT_EQ(get_extended_data_block(&f, 2, 0, &type, &mno, buf, sizeof buf, nullptr, 0), -1);
    EXPECT_EQ(get_data_block(&f, 2, 0, &type, &mno, buf, sizeof buf), -1);
    uint32_t total = 0;
    int warning = 0;
    EXPECT_EQ(get_data_info(&f, &total, nullptr, nullptr, 0, &warning), 0);
    // The same bytes go through the reader for images in memory, which must refuse the chain like
    // the two file readers.
    auto image = read_bytes(x.path);
    EXPECT_EQ(get_data_block_from_buffer(image.data(), image.size(), f.header, 2, 0, &type, &mno, buf, sizeof buf), -1);
    unlink_qvfile(&f);
  }
  // The older layout has no count to stop at: a loop must still end.
  x.h.revision = 0x000A;
  auto bh = block_at(QV_HEADER_SIZE, 16, 1);
  bh.next_block_offs = QV_HEADER_SIZE;
  x.write(bh, 16, 1);
  _file_class f{};
  ASSERT_EQ(open_qvfile(&f, x.path.c_str(), nullptr), 1);
  int type = 0, mno = 0;
  EXPECT_EQ(get_extended_data_block(&f, 7, 0, &type, &mno, nullptr, 0, nullptr, 0), -1);
  unlink_qvfile(&f);
}

TEST(HostileFiles, ZipEntryLargerThanTheBlock) {
  TempDir dir;
  const std::string path = dir.file("bomb.sdt");
  _file_class f;
  start_data_file(f, path, 0, 16);
  const auto curve = counts(100000, 4);
  ASSERT_GT(put_long_data_block(&f, 1, 0x1001, static_cast<uint32_t>(curve.size()), 0, curve.data()), 0);
  ASSERT_EQ(unlink_qvfile(&f), 0);
  // Shrink the block's length field: the entry now expands beyond it.
  auto bytes = read_bytes(path);
  _qvfile_header h;
  decode_qvfile_header(bytes.data(), &h);
  _data_block_header bh;
  decode_block_header(bytes.data() + h.data_block_offs, &bh);
  bh.block_length = 1000;
  encode_block_header(bh, bytes.data() + h.data_block_offs);
  write_bytes(path, bytes.data(), bytes.size());
  ASSERT_EQ(open_qvfile(&f, path.c_str(), nullptr), 1);
  // The buffer fits the claimed 1000 bytes, so the refusal must come from the entry, which unpacks
  // to 100000, and not from a buffer that is too small.
  std::vector<uint8_t> buf(1000, 0xEE);
  int type = 0, mno = 0;
  EXPECT_EQ(get_data_block(&f, 1, 0, &type, &mno, buf.data(), buf.size()), -1);
  // Damaged archive bytes.
  bytes[bh.data_offs + 40] ^= 0xFF;
  bytes[bh.data_offs + 41] ^= 0xFF;
  bh.block_length = static_cast<uint32_t>(curve.size());
  encode_block_header(bh, bytes.data() + h.data_block_offs);
  write_bytes(path, bytes.data(), bytes.size());
  std::vector<uint8_t> all(curve.size());
  EXPECT_EQ(get_data_block(&f, 1, 0, &type, &mno, all.data(), all.size()), -1);
  // A caller buffer smaller than the block.
  EXPECT_EQ(get_data_block(&f, 1, 0, &type, &mno, buf.data(), buf.size()), -1);
  unlink_qvfile(&f);
}

TEST(HostileFiles, ImageReaderStaysInsideTheImage) {
  _qvfile_header h{};
  // The image starts with the block itself, so positions count from 0 and the block ends at 22 + 8
  // = 30.
  h.data_block_offs = 0;
  h.data_block_length = 8;
  std::vector<uint8_t> image(100);
  const auto data = pattern(8, 1);
  int64_t end = put_data_block_to_buffer(image.data(), image.size(), &h, 0, 5, 2, 0, data.data(), data.size());
  ASSERT_EQ(end, 30);
  // Just 20 bytes are offered where 30 are needed. The vector is longer than that, so the refusal
  // must come from the size passed in.
  EXPECT_EQ(put_data_block_to_buffer(image.data() + end, 20, &h, end, 6, 2, 0, data.data(), data.size()), 0)
      << "a block that does not fit the image is refused";
  uint8_t out[8];
  int type = 0, mno = 0;
  EXPECT_EQ(get_data_block_from_buffer(image.data(), 30, &h, 5, 0, &type, &mno, out, sizeof out), 30);
  EXPECT_EQ(std::memcmp(out, data.data(), 8), 0);
  // One byte less cuts off the last data byte. The calls after it keep the full image and fail for
  // a buffer of 4 bytes and for a number that was never stored.
  EXPECT_EQ(get_data_block_from_buffer(image.data(), 29, &h, 5, 0, &type, &mno, out, sizeof out), -1);
  EXPECT_EQ(get_data_block_from_buffer(image.data(), 30, &h, 5, 0, &type, &mno, out, 4), -1);
  EXPECT_EQ(get_data_block_from_buffer(image.data(), 30, &h, 6, 0, &type, &mno, out, sizeof out), -1);
}

}  // namespace
}  // namespace qv
