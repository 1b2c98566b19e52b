// Data-file container, header and sections: the golden write, the corruption
// sweep, revision bits, identification matching, section reading and the
// refusals of over-long sections and over-small buffers.

#include "common/qvfile.h"

#include <zip.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/container_testutil.h"
#include "common/qvblock.h"

namespace qv {
namespace {

using testutil::read_bytes;
using testutil::TempDir;
using testutil::write_bytes;

// The \x04 bytes belong to the text. The hex escape stops before T, which is no hex digit, so the
// compiler reads the one byte 4 and then "TRV".
const char kDataIdent[] = "\x04TRV Setup & Data File\x04";
const char kSetupIdent[] = "\x04TRV Setup File\x04";

// Zero-separated lines ended by an empty line.
using testutil::lines;

// A body buffer with a binary part of the given bytes behind its empty line.
std::string body_with_binary(std::initializer_list<const char*> ls, const std::vector<uint8_t>& bin) {
  // lines() already ends with the empty line, so the marker starts right behind it. put_body gets
  // a bare pointer with no length and has to find the end of the binary part from the count stored
  // here.
  std::string out = lines(ls);
  out += std::string("BIN_PARA_BEGIN:") + '\0';
  int32_t n = static_cast<int32_t>(bin.size());
  // The count goes in as its four raw bytes in the machine's order, not as digits: 20 bytes give
  // 14 00 00 00 on a little-endian machine, which BinaryPartOfTheSetupSection expects back.
  out.append(reinterpret_cast<const char*>(&n), 4);
  out.append(bin.begin(), bin.end());
  return out;
}

struct Written {
  std::string path;
};

// Writes a file with an identification section and a setup section.
void write_small_file(const std::string& path, const char* ident, int bin_id, const std::string& info,
                      const std::string& body) {
  // A failed ASSERT returns from this helper alone; the calling test runs on and then fails at its
  // own open or check. Note the two success values: create_qvfile gives 1, the section writers
  // give 0.
  _file_class f{};
  ASSERT_EQ(create_qvfile(&f, path.c_str(), nullptr), 1);
  ASSERT_EQ(put_info(&f, ident, bin_id, info.c_str()), 0);
  ASSERT_EQ(put_body(&f, body.c_str()), 0);
  // The unlink completes the save. When the path already exists, as in the row loop of
  // RevisionBits, the new contents do not show under that name before this call.
  ASSERT_EQ(unlink_qvfile(&f), 0);
}

TEST(Container, GoldenWrite) {
  TempDir dir;
  const std::string path = dir.file("golden.sdt");
  _file_class f{};
  ASSERT_EQ(create_qvfile(&f, path.c_str(), nullptr), 1);
  const std::string info =
      lines({"TITLE : Golden test", "NOTE : unknown key", "CONTENTS : curves", "free text line"});
  // The top four bits of the identifier set the length of the extra record in front of block data,
  // in units of 4 bytes: 0xB gives 44, the size of the records built below.
  ASSERT_EQ(put_info(&f, kDataIdent, 0xB1E2, info.c_str()), 0);
  std::vector<uint8_t> bin(20);
  for (int i = 0; i < 20; ++i) bin[i] = static_cast<uint8_t>(i);
  const std::string body =
      body_with_binary({"SYS_PARA_BEGIN:", "  PI_A,I,1   ; comment", "SYS_PARA_END:"}, bin);
  ASSERT_EQ(put_body(&f, body.c_str()), 0);
  // Two descriptions of 51 bytes, 102 in all, which is also the return value of put_measure_info.
  // The 64 passed there is the block length that the three plain blocks below use.
  std::vector<uint8_t> meas(2 * 51);
  for (int i = 0; i < 2; ++i)
    for (int k = 0; k < 51; ++k) meas[i * 51 + k] = static_cast<uint8_t>(i * 7 + k);
  ASSERT_EQ(put_measure_info(&f, meas.data(), 2, 51, 64), 102);
  // Byte k is n * mul + k modulo 256, so block 2 has data starting 6, 7, 8 and a record starting
  // 22, 23, 24. Neighbouring blocks differ, and swapped data would show in the golden comparison.
  auto pattern = [](int n, int mul, size_t len) {
    std::vector<uint8_t> v(len);
    for (size_t k = 0; k < len; ++k) v[k] = static_cast<uint8_t>(n * mul + static_cast<int>(k));
    return v;
  };
  const int types[] = {1, 2, 1};
  const int meas_no[] = {0, 1, 0};
  for (int n = 1; n <= 3; ++n) {
    auto rec = pattern(n, 11, 44);
    auto data = pattern(n, 3, 64);
    // Block 3 passes a null record together with the length 44, so the golden bytes also fix what
    // the writer stores when it is given no record.
    EXPECT_GT(put_extended_data_block(&f, n, types[n - 1], meas_no[n - 1], data.data(),
                                      data.size(), n == 3 ? nullptr : rec.data(), rec.size()),
              0);
    EXPECT_EQ(f.state, FILE_STATE_CLOSED) << "block writers leave the file closed";
  }
  std::vector<uint8_t> curve(4096);
  // Runs of 64 equal bytes, with values 0 to 63, give deflate something to shrink.
  for (size_t k = 0; k < curve.size(); ++k) curve[k] = static_cast<uint8_t>((k / 64) & 0xFF);
  // The writer returns the offset behind the block it wrote. That same number must turn up as the
  // file size, as the stored next-block offset and as the result of get_data_block further down.
  const int64_t end = put_long_data_block(&f, 4, 0x1001, 4096, 1, curve.data());
  ASSERT_GT(end, 0);
  ASSERT_EQ(unlink_qvfile(&f), 0);
  EXPECT_EQ(f.header, nullptr);

  const auto got = read_bytes(path);
  const auto want = read_bytes(std::string(QV_SOURCE_DIR) + "/tests/data/container/golden_prefix.bin");
  // The offsets below are counted back from the end of the golden prefix, so its size is pinned
  // first. The prefix ends with the 22-byte header of the compressed block; the archive itself is
  // checked by content, since its packed bytes may vary with the compression library.
  ASSERT_EQ(want.size(), 861u);
  ASSERT_GT(got.size(), want.size());
  // 861 - 22 + 6 = 845, so bytes 845 to 848 are skipped in the comparison: they hold an offset
  // that depends on the packed size.
  const size_t next_at = want.size() - 22 + 6;  // next-block offset of the compressed block
  for (size_t i = 0; i < want.size(); ++i) {
    if (i >= next_at && i < next_at + 4) continue;
    ASSERT_EQ(got[i], want[i]) << "first difference at byte " << i;
  }
  // Stored low byte first. The top byte is widened before the shift, because a value of 0x80 or
  // more moved up by 24 would land in the sign bit of an int.
  const uint32_t next = got[next_at] | (got[next_at + 1] << 8) | (got[next_at + 2] << 16) |
                        (static_cast<uint32_t>(got[next_at + 3]) << 24);
  EXPECT_EQ(next, got.size()) << "the next-block offset is the end of the archive";
  EXPECT_EQ(static_cast<int64_t>(got.size()), end);

  // The archive is an ordinary ZIP with one entry "data_block".
  const size_t archive_at = want.size();
  zip_error_t ze;
  zip_error_init(&ze);
  // The 0 tells libzip not to free the buffer, so got has to outlive the archive handle.
  zip_source_t* src = zip_source_buffer_create(got.data() + archive_at, got.size() - archive_at, 0, &ze);
  zip_t* za = zip_open_from_source(src, ZIP_RDONLY, &ze);
  ASSERT_NE(za, nullptr);
  ASSERT_EQ(zip_get_num_entries(za, 0), 1);
  EXPECT_STREQ(zip_get_name(za, 0, 0), "data_block");
  zip_stat_t st;
  ASSERT_EQ(zip_stat_index(za, 0, 0, &st), 0);
  EXPECT_EQ(st.size, 4096u);
  EXPECT_EQ(st.comp_method, ZIP_CM_DEFLATE);
  std::vector<uint8_t> out(4096);
  zip_file_t* zf = zip_fopen_index(za, 0, 0);
  ASSERT_NE(zf, nullptr);
  EXPECT_EQ(zip_fread(zf, out.data(), out.size()), 4096);
  zip_fclose(zf);
  // Once the open succeeds the archive owns the source, so discarding it releases both without
  // writing anything.
  zip_discard(za);
  zip_error_fini(&ze);
  EXPECT_EQ(out, curve);

  // And it reads back through the container.
  _file_class r{};
  ASSERT_EQ(open_qvfile(&r, path.c_str(), nullptr), 1);
  EXPECT_EQ(valid_qvfile(&r, kDataIdent, 0), 15);
  std::vector<uint8_t> back(4096);
  int type = 0, mno = 0;
  EXPECT_EQ(get_data_block(&r, 4, 0, &type, &mno, back.data(), back.size()), end);
  EXPECT_EQ(type, 0x1001);
  EXPECT_EQ(mno, 1);
  EXPECT_EQ(back, curve);
  unlink_qvfile(&r);
}

TEST(Container, EveryChangedHeaderByteIsInvalid) {
  TempDir dir;
  // The golden prefix stops behind a block header, which is enough here because the check under
  // test concerns the file header.
  const std::string good = std::string(QV_SOURCE_DIR) + "/tests/data/container/golden_prefix.bin";
  auto bytes = read_bytes(good);
  const std::string path = dir.file("sweep.sdt");
  for (int i = 0; i < QV_HEADER_SIZE; ++i) {
    SCOPED_TRACE("byte " + std::to_string(i));
    // Adding 1 changes the lowest bit, adding 0x80 flips just the highest. Neither sum can equal
    // the old byte modulo 256, so the file is truly altered in both passes.
    for (uint8_t delta : {uint8_t{1}, uint8_t{0x80}}) {
      auto bad = bytes;
      bad[i] = static_cast<uint8_t>(bad[i] + delta);
      write_bytes(path, bad.data(), bad.size());
      _file_class f{};
      ASSERT_EQ(open_qvfile(&f, path.c_str(), nullptr), 1);
      EXPECT_EQ(valid_qvfile(&f, kDataIdent, 0), 0);
      EXPECT_EQ(f.header->header_valid, QV_HEADER_NOT_VALID);
      // A second check without an identifier must not turn the damaged header back into a valid
      // one.
      EXPECT_EQ(valid_qvfile(&f, nullptr, 0), 0);
      unlink_qvfile(&f);
    }
  }
  // A record that was valid before does not make a damaged file pass.
  write_bytes(path, bytes.data(), bytes.size());
  _file_class f{};
  ASSERT_EQ(open_qvfile(&f, path.c_str(), nullptr), 1);
  ASSERT_EQ(valid_qvfile(&f, kDataIdent, 0), 15);
  // The file changes underneath a record that has just passed, so the next check can fail only if
  // it reads the header again instead of relying on header_valid.
  bytes[40] ^= 0x01;
  write_bytes(path, bytes.data(), bytes.size());
  EXPECT_EQ(valid_qvfile(&f, kDataIdent, 0), 0);
  EXPECT_EQ(f.header->header_valid, QV_HEADER_NOT_VALID);
  char buf[64];
  EXPECT_EQ(get_info(&f, buf, sizeof buf, kDataIdent), 0) << "readers refuse what the check marked";
  unlink_qvfile(&f);
}

TEST(Container, RevisionBits) {
  TempDir dir;
  const std::string path = dir.file("rev.sdt");
  struct Row {
    int bin_id;
    uint16_t revision;
    uint16_t block_info_length;
    int valid;
    uint16_t writer_code;
  };
  // Worked through for 0xB002: the low four bits are replaced by the file revision 15, giving
  // 0xB00F; the writer code is that value shifted right by 4, 0xB00; the top four bits, 0xB, times
  // 4 give the record length 44.
  const Row rows[] = {
      {0x0000, 0x000F, 0, 15, 0x000},
      {0xB002, 0xB00F, 44, 15, 0xB00},
      {0x01E5, 0x01EF, 0, 15, 0x01E},
      {0xF3C0, 0xF3CF, 60, 15, 0xF3C},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.bin_id);
    write_small_file(path, kDataIdent, row.bin_id, lines({"TITLE : t"}), lines({"A"}));
    _file_class f{};
    ASSERT_EQ(open_qvfile(&f, path.c_str(), nullptr), 1);
    EXPECT_EQ(valid_qvfile(&f, kDataIdent, 0), row.valid);
    EXPECT_EQ(f.header->revision, row.revision);
    EXPECT_EQ(f.header->block_info_length, row.block_info_length);
    // Starting from 0xFFFF shows that the call stores a code even when the answer is 0.
    uint16_t code = 0xFFFF;
    EXPECT_EQ(valid_qvfile_ext(&f, kDataIdent, &code), row.valid);
    EXPECT_EQ(code, row.writer_code);
    unlink_qvfile(&f);
  }

  // Crafted headers of other revisions: the low bits are the result (1 for
  // 0); the writer code only counts from revision 12 on.
  struct Crafted {
    uint16_t revision;
    int valid;
    uint16_t writer_code;
  };
  const Crafted crafted[] = {{0x1230, 1, 0}, {0x123A, 10, 0}, {0x123B, 11, 0}, {0x123C, 12, 0x123}};
  for (const auto& c : crafted) {
    SCOPED_TRACE(c.revision);
    // The zeroed header leaves the identification section without offset or length, so there is no
    // text to match against.
    _qvfile_header h{};
    h.revision = c.revision;
    h.header_valid = QV_HEADER_VALID;
    h.data_block_offs = QV_HEADER_SIZE;
    // The checksum has to come after the last field is set and before encoding; a field changed
    // later would make the header invalid.
    prepare_hdr_chksum(&h);
    uint8_t raw[QV_HEADER_SIZE];
    encode_qvfile_header(h, raw);
    write_bytes(path, raw, sizeof raw);
    _file_class f{};
    ASSERT_EQ(open_qvfile(&f, path.c_str(), nullptr), 1);
    EXPECT_EQ(valid_qvfile(&f, kDataIdent, 0), c.valid) << "no identification section: any text";
    uint16_t code = 0xFFFF;
    // With no identification section even a null identifier gets the revision back.
    EXPECT_EQ(valid_qvfile_ext(&f, nullptr, &code), c.valid);
    EXPECT_EQ(code, c.writer_code);
    unlink_qvfile(&f);
  }
}

TEST(Container, IdentificationMatching) {
  TempDir dir;
  const std::string path = dir.file("ident.sdt");
  // The CONTENTS line carries the letters ZPN for the DLL checks below, while the TITLE line
  // serves the row that matches outside the ID line.
  write_small_file(path, kDataIdent, 0, lines({"TITLE : Scaler data", "CONTENTS : ZPN-like text"}),
                   lines({"X"}));
  struct Row {
    const char* ident;
    int result;
  };
  const Row rows[] = {
      {kDataIdent, 15},               // the exact text
      {"Setup & Data", 15},           // a substring of an identification line
      {"Scaler data", 15},            // found in another line of the section
      {kSetupIdent, 0},               // another program's text
      {"\x04GRT Setup File\x04", 0},  // another program's text
      {nullptr, 0},                   // no identifier
  };
  _file_class f{};
  ASSERT_EQ(open_qvfile(&f, path.c_str(), nullptr), 1);
  // The rows share one open record, so a refused identifier must leave the header usable for the
  // next check; the DLL text still gets 15 after several refusals.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.ident ? row.ident : "(null)");
    EXPECT_EQ(valid_qvfile(&f, row.ident, 0), row.result);
  }
  // The DLL data text is accepted for a file that mentions ZPN, with bin_identifier 1
  // (valid_qvfile_ext needs no bin_identifier).
  const char dll[] = "\x04ZPN DLL Data File\x04";
  EXPECT_EQ(valid_qvfile(&f, dll, 0), 0);
  EXPECT_EQ(valid_qvfile(&f, dll, 1), 15);
  uint16_t code = 0;
  EXPECT_EQ(valid_qvfile_ext(&f, dll, &code), 15);
  EXPECT_EQ(f.state, FILE_STATE_CLOSED) << "checks leave a closed file closed";
  unlink_qvfile(&f);

  // The old files without checksum: the identifier must end its line.
  const std::string fzk = dir.file("old.fzk");
  // The 26 zero bytes stand where a header would be, so the check has to find the section by its
  // *IDENTIFICATION word.
  std::string text(26, '\0');
  text += "\r\n*IDENTIFICATION\r\n  ID : FZK Data\r\n  other line FZK Data more\r\n";
  write_bytes(fzk, text.data(), text.size());
  ASSERT_EQ(open_qvfile(&f, fzk.c_str(), nullptr), 1);
  // "FZK Data" ends the ID line and passes. "FZK" and "other line" both occur in the section but
  // are followed by more text, so they fail.
  EXPECT_EQ(valid_fzk_file(&f, "FZK Data"), 1);
  EXPECT_EQ(valid_fzk_file(&f, "FZK"), 0);
  EXPECT_EQ(valid_fzk_file(&f, "other line"), 0);
  unlink_qvfile(&f);
}

TEST(Container, SectionsReadBackNormalised) {
  TempDir dir;
  const std::string path = dir.file("body.set");
  // Reading back drops leading and trailing blanks, cuts comments and shrinks runs of blanks and
  // tabs to one blank. The line holding just a comment must vanish altogether, since an empty line
  // would end the list before LONG INNER BLANKS.
  const std::string body = lines({"SYS_PARA_BEGIN:", "\tPI_A ,I,  1\t; the comment", "  ; only a comment",
                                  "LONG   INNER    BLANKS  ", "SYS_PARA_END:"});
  write_small_file(path, kSetupIdent, 0, lines({"TITLE : My setup", "DATE : 01-02-2024"}), body);
  _file_class f{};
  ASSERT_EQ(open_qvfile(&f, path.c_str(), ".set"), 1);
  // Readers need no check first: a fresh record is loaded from the file.
  const int size = get_body(&f, nullptr, 0);
  // With a null buffer the reader returns the stored section length, comments and blanks included.
  // That is large enough for the normalised text, whose smaller size the second call returns.
  EXPECT_EQ(size, f.header->setup_length);
  std::vector<char> buf(static_cast<size_t>(size));
  const int n = get_body(&f, buf.data(), buf.size());
  const std::string want = lines({"SYS_PARA_BEGIN:", "PI_A ,I, 1", "LONG INNER BLANKS", "SYS_PARA_END:"});
  ASSERT_EQ(n, static_cast<int>(want.size()));
  EXPECT_EQ(std::string(buf.data(), n), want);

  const int info_size = get_info(&f, nullptr, 0, kSetupIdent);
  EXPECT_EQ(info_size, f.header->info_length);
  EXPECT_EQ(get_info(&f, qv_buffer_none(), 0, kSetupIdent), 0) << "the -1 buffer gives 0";
  std::vector<char> info(static_cast<size_t>(info_size));
  const int m = get_info(&f, info.data(), info.size(), kSetupIdent);
  const std::string want_info = lines({"Title : My setup", "Date : 01-02-2024"});
  ASSERT_EQ(m, static_cast<int>(want_info.size())) << "the ID line is left out";
  EXPECT_EQ(std::string(info.data(), m), want_info);

  // A buffer that is too small is refused and not written past.
  std::vector<char> small(12, '#');
  EXPECT_EQ(get_body(&f, small.data(), 8), 0);
  EXPECT_EQ(f.error, BFILE_OVERFLOW);
  EXPECT_EQ(small[8], '#');
  unlink_qvfile(&f);

  // An empty object gives 0 from every reader and check.
  _file_class empty{};
  char b[16];
  int c = 0, l = 0;
  EXPECT_EQ(get_info(&empty, b, sizeof b, kSetupIdent), 0);
  EXPECT_EQ(get_body(&empty, b, sizeof b), 0);
  EXPECT_EQ(get_bin_body(&empty, b, sizeof b), 0);
  EXPECT_EQ(get_measure_info(&empty, b, sizeof b, &c, &l), 0);
  EXPECT_EQ(valid_qvfile(&empty, kSetupIdent, 0), 0);
  EXPECT_EQ(valid_fzk_file(&empty, "x"), 0);
  EXPECT_EQ(unlink_qvfile(&empty), 0);
}

TEST(Container, BinaryPartOfTheSetupSection) {
  TempDir dir;
  const std::string path = dir.file("bin.set");
  std::vector<uint8_t> bin(20);
  for (int i = 0; i < 20; ++i) bin[i] = static_cast<uint8_t>(0x10 + i);
  write_small_file(path, kSetupIdent, 0, lines({"TITLE : b"}), body_with_binary({"L1", "L2"}, bin));
  _file_class f{};
  ASSERT_EQ(open_qvfile(&f, path.c_str(), nullptr), 1);
  // QVbin_hdr is global and survives between reads. A value that the file cannot produce proves
  // that get_body fills it in.
  QVbin_hdr.v1 = 77;
  const int size = get_body(&f, nullptr, 0);
  std::vector<char> buf(static_cast<size_t>(size));
  const int n = get_body(&f, buf.data(), buf.size());
  ASSERT_GT(n, 0);
  std::string expect = lines({"L1", "L2"});
  // lines() gives "L1", "L2" and an empty line; dropping the last zero leaves L1 0 L2 0 with the
  // marker right behind.
  expect.pop_back();  // the binary part follows the last line directly
  expect += std::string("BIN_PARA_BEGIN:") + '\0';
  expect += std::string("\x14\0\0\0", 4);
  expect.append(bin.begin(), bin.end());
  // With a binary part the result also carries the tail of the section. The total is 6 bytes of
  // lines, 16 of marker, 4 of count, 20 of data, 10 of this ending and a final zero: 57.
  expect += "\r\n*END\r\n\r\n";
  expect.push_back('\0');
  EXPECT_EQ(std::string(buf.data(), n), expect);
  int32_t v1, v2, v3;
  // The first 14 binary bytes are taken as three 32-bit values and one 16-bit value. For v4 the
  // bytes 0x1C and 0x1D give 0x1D1C.
  std::memcpy(&v1, bin.data(), 4);
  std::memcpy(&v2, bin.data() + 4, 4);
  std::memcpy(&v3, bin.data() + 8, 4);
  EXPECT_EQ(QVbin_hdr.v1, v1);
  EXPECT_EQ(QVbin_hdr.v2, v2);
  EXPECT_EQ(QVbin_hdr.v3, v3);
  EXPECT_EQ(QVbin_hdr.v4, static_cast<int16_t>(bin[12] | (bin[13] << 8)));
  EXPECT_EQ(bin_para_found, v1);
  unlink_qvfile(&f);
}

TEST(Container, BinarySetupSection) {
  TempDir dir;
  const std::string path = dir.file("binform.set");
  _file_class f{};
  ASSERT_EQ(create_qvfile(&f, path.c_str(), nullptr), 1);
  ASSERT_EQ(put_info(&f, kSetupIdent, 0, lines({"TITLE : b"}).c_str()), 0);
  // The explicit length 9 keeps the zero bytes of the count, at which a plain C string would stop.
  std::string bin_body("\x05\0\0\0" "ABCDE", 9);
  ASSERT_EQ(put_bin_body(&f, bin_body.data()), 0);
  // The 4-byte count is not stored. The 13 extra bytes are "*SETUP_" with its zero (8) and "*END"
  // with its zero (5).
  EXPECT_EQ(f.header->setup_length, 5 + 13);
  ASSERT_EQ(unlink_qvfile(&f), 0);
  ASSERT_EQ(open_qvfile(&f, path.c_str(), nullptr), 1);
  EXPECT_EQ(get_bin_body(&f, nullptr, 0), 18);
  char buf[32];
  ASSERT_EQ(get_bin_body(&f, buf, sizeof buf), 18);
  EXPECT_EQ(std::string(buf, 18), std::string("*SETUP_\0ABCDE*END\0", 18));
  EXPECT_EQ(get_bin_body(&f, buf, 10), 0);
  EXPECT_EQ(f.error, BFILE_OVERFLOW);
  unlink_qvfile(&f);
}

TEST(Container, WritersRefuseWhatDoesNotFit) {
  TempDir dir;
  const std::string path = dir.file("long.sdt");
  _file_class f{};
  ASSERT_EQ(create_qvfile(&f, path.c_str(), ".sdt"), 1);
  // put_measure_info has three kinds of result: the number of bytes written, 0 when it comes
  // before the header, and -1 for the oversized request further down.
  EXPECT_EQ(put_measure_info(&f, "x", 1, 1, 4), 0) << "descriptions before the header is written";
  EXPECT_EQ(put_body(&f, lines({"A"}).c_str()), -1) << "the setup section follows the identification";
  std::string big_line(200, 'x');
  std::string info;
  // 200 lines of 201 bytes and the closing zero make 40201 bytes, more than the 32767 that a
  // signed 16-bit section length can hold.
  for (int i = 0; i < 200; ++i) info += big_line + '\0';
  info.push_back('\0');
  EXPECT_EQ(put_info(&f, kDataIdent, 0, info.c_str()), -1);
  EXPECT_EQ(f.error, BFILE_OVERFLOW);
  EXPECT_EQ(size_file(&f), 0) << "nothing of a refused section is written";
  // The refusal is not final: the same object accepts a shorter section afterwards.
  ASSERT_EQ(put_info(&f, kDataIdent, 0, lines({"TITLE : ok"}).c_str()), 0);
  EXPECT_EQ(put_body(&f, info.c_str()), -1);
  EXPECT_EQ(f.error, BFILE_OVERFLOW);
  EXPECT_EQ(put_measure_info(&f, nullptr, 40000, 10, 4), -1);
  unlink_qvfile(&f);
  _file_class r{};
  ASSERT_EQ(open_qvfile(&r, path.c_str(), nullptr), 1);
  EXPECT_EQ(valid_qvfile(&r, kDataIdent, 0), 15) << "the file stays valid";
  unlink_qvfile(&r);

  // A failed write is a failure.
  _file_class full{};
  // On Linux, writes to /dev/full fail as on a full disk. Where the device cannot be opened this
  // part is skipped.
  if (create_qvfile(&full, "/dev/full", nullptr) == 1) {
    EXPECT_EQ(put_info(&full, kDataIdent, 0, lines({"TITLE : t"}).c_str()), -1);
    EXPECT_EQ(full.error, BFILE_WRITE);
    unlink_qvfile(&full);
  }
}

TEST(Container, MeasurementDescriptions) {
  TempDir dir;
  const std::string path = dir.file("meas.sdt");
  _file_class f{};
  ASSERT_EQ(create_qvfile(&f, path.c_str(), nullptr), 1);
  ASSERT_EQ(put_info(&f, kDataIdent, 0, lines({"TITLE : m"}).c_str()), 0);
  ASSERT_EQ(put_body(&f, lines({"A"}).c_str()), 0);
  std::vector<uint8_t> meas(3 * 51);
  // The values 0 to 152 are all different, so a shifted or repeated description would show.
  for (size_t i = 0; i < meas.size(); ++i) meas[i] = static_cast<uint8_t>(i);
  EXPECT_EQ(put_measure_info(&f, meas.data(), 3, 51, 256), 153);
  ASSERT_EQ(unlink_qvfile(&f), 0);

  ASSERT_EQ(open_qvfile(&f, path.c_str(), nullptr), 1);
  int count = 0, len = 0;
  // The call without a buffer returns the size needed, 3 * 51 = 153, and already fills in count
  // and length.
  EXPECT_EQ(get_measure_info(&f, nullptr, 0, &count, &len), 153);
  EXPECT_EQ(count, 3);
  EXPECT_EQ(len, 51);
  std::vector<uint8_t> back(153);
  EXPECT_EQ(get_measure_info(&f, back.data(), back.size(), &count, &len), 153);
  EXPECT_EQ(back, meas);
  std::vector<uint8_t> small(100, 0xEE);
  EXPECT_EQ(get_measure_info(&f, small.data(), small.size(), &count, &len), 0);
  EXPECT_EQ(f.error, BFILE_OVERFLOW);
  EXPECT_EQ(small[0], 0xEE) << "nothing copied into a buffer that is too small";
  unlink_qvfile(&f);

  // A description area that runs past the end of the file.
  auto bytes = read_bytes(path);
  // No data blocks were written, so the descriptions are the last thing in the file and the cut
  // leaves 143 of their 153 bytes. The buffer is still large enough, which makes the end of the
  // file the sole reason to fail.
  bytes.resize(bytes.size() - 10);
  write_bytes(path, bytes.data(), bytes.size());
  ASSERT_EQ(open_qvfile(&f, path.c_str(), nullptr), 1);
  EXPECT_EQ(get_measure_info(&f, back.data(), back.size(), &count, &len), 0);
  EXPECT_EQ(f.error, BFILE_EOF);
  unlink_qvfile(&f);
}

TEST(Container, LineHelpers) {
  struct Row {
    const char* in;
    const char* out;
  };
  const Row rows[] = {
      {"  a\t b  ", "a b"}, {"x ; comment", "x"}, {"; all comment", ""}, {"\r\n", ""},
      {"a\fb", "a b"},      {"", ""},              {"a  b  c", "a b c"},
  };
  for (const auto& r : rows) {
    char buf[32];
    // qv_strcompress works in place and returns the new length, so the constant input is copied
    // into a writable buffer first.
    std::strcpy(buf, r.in);
    EXPECT_EQ(qv_strcompress(buf), static_cast<int>(std::strlen(r.out))) << r.in;
    EXPECT_STREQ(buf, r.out);
  }
  const std::string buf = lines({"one", "two", ""});
  int count = 0;
  char** list = qv_strconvert_ext(buf.c_str(), &count);
  ASSERT_NE(list, nullptr);
  EXPECT_STREQ(list[0], "one");
  EXPECT_STREQ(list[1], "two");
  EXPECT_EQ(list[2], nullptr);
  // The count is in bytes, not entries: "one" and "two" with their zeros make 4 + 4 = 8. The list
  // stops at the empty line and ends with a null pointer.
  EXPECT_EQ(count, 8);
  qv_strfree(list);
}

}  // namespace
}  // namespace qv
