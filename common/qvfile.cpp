// Data-file container: header, opening and creating, validity checks, the
// identification and setup sections and the measurement descriptions.

#include "common/qvfile.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/qv_bytes.h"
#include "common/util_fun.h"

namespace qv {

_QVbin_hdr QVbin_hdr;
int32_t bin_para_found = 0;

namespace {

constexpr int kLineChars = 127;       // a section line as read at once
constexpr int kLineMoreChars = 255;   // continuation of a longer line
constexpr int kMaxBadLines = 100;     // too-long or failed lines before a scan gives up
// A file without a valid header is scanned for its section words only this
// far: every section of the format lies well inside it.
constexpr int64_t kMaxHeaderlessScan = 1 << 20;
constexpr int kMaxSection = 0x7FFF;   // the signed 16-bit section lengths
constexpr const char* kBinWord = "BIN_PARA_BEGIN:";
constexpr size_t kBinWordBytes = 16;  // the word and its zero byte
constexpr size_t kBinHdrBytes = 14;

const char kNoBufferMark = 0;

using bytes::get16;
using bytes::get32;
using bytes::put16;
using bytes::put32;

uint16_t word_sum(const uint8_t* bytes, int words) {
  uint32_t sum = 0;
  for (int i = 0; i < words; ++i) sum += get16(bytes + 2 * i);
  return static_cast<uint16_t>(sum);
}

// Reads the lines of a file through one buffer, with the line rules of
// read_file_c (a line ends at CR, an LF behind it is skipped, a last line
// needs no CR), so that a scan costs a system call per 64 KiB and not three
// per line. Positions are absolute; the file's own position is left
// wherever the last refill put it.
class LineScanner {
 public:
  LineScanner(_file_class* f, int64_t start) : f_(f), pos_(start) {}
  int64_t tell() const { return pos_; }

  // Result as read_file_c: length + 1, -3 when the line does not fit into
  // size - 1 characters (the text holds them), -1 at the end or on an error.
  int read_line(char* text, int size) {
    if (!fill(static_cast<size_t>(size) + 1)) return -1;
    const char* p = buf_.data() + (pos_ - buf_pos_);
    const int64_t n = std::min<int64_t>(avail(), size + 1);
    const int64_t limit = std::min<int64_t>(n, size);
    int64_t i = 0;
    while (i < limit && p[i] != '\r') ++i;
    int64_t consumed;
    int result;
    if (i < limit) {
      std::memcpy(text, p, static_cast<size_t>(i));
      text[i] = '\0';
      consumed = i + 1 + ((i + 1 < n && p[i + 1] == '\n') ? 1 : 0);
      result = static_cast<int>(i) + 1;
    } else if (n < size) {
      std::memcpy(text, p, static_cast<size_t>(n));
      text[n] = '\0';
      consumed = n;
      result = static_cast<int>(n) + 1;
    } else {
      std::memcpy(text, p, static_cast<size_t>(size - 1));
      text[size - 1] = '\0';
      consumed = size - 1;
      result = -3;
    }
    pos_ += consumed;
    return result;
  }

 private:
  static constexpr size_t kChunk = 64 * 1024;
  int64_t avail() const { return buf_pos_ + static_cast<int64_t>(buf_.size()) - pos_; }
  // Makes want bytes from pos_ available (fewer at the end); false when none are.
  bool fill(size_t want) {
    if (pos_ >= buf_pos_ && avail() >= static_cast<int64_t>(want)) return true;
    if (pos_ >= buf_pos_ && avail() > 0 && eof_) return true;
    buf_.resize(std::max(kChunk, want));
    buf_pos_ = pos_;
    int64_t got = -1;
    if (seek_file(f_, pos_, 0) == pos_) got = read_file(f_, buf_.data(), static_cast<int64_t>(buf_.size()));
    if (got <= 0) {
      buf_.clear();
      return false;
    }
    eof_ = got < static_cast<int64_t>(buf_.size());
    buf_.resize(static_cast<size_t>(got));
    return true;
  }
  _file_class* f_;
  int64_t pos_;
  int64_t buf_pos_ = 0;
  std::vector<char> buf_;
  bool eof_ = false;
};

// Reads one section line: up to 127 characters, a longer line continued
// with up to 255 more. Result as read_file_c: > 0 a line, -3 still too
// long (the text holds what was read), -1 end of file or read error.
int read_section_line(LineScanner& in, std::string& line) {
  char buf[kLineChars + 1];
  int r = in.read_line(buf, sizeof buf);
  if (r == -1) return -1;
  line = buf;
  if (r != -3) return r;
  char more[kLineMoreChars + 1];
  int r2 = in.read_line(more, sizeof more);
  if (r2 == -1) return -3;
  line += more;
  return r2 == -3 ? -3 : static_cast<int>(line.size()) + 1;
}

std::string compressed(std::string line) {
  std::vector<char> buf(line.begin(), line.end());
  buf.push_back('\0');
  qv_strcompress(buf.data());
  return std::string(buf.data());
}

// Reopens a known, closed object for a reader and closes it again afterwards.
struct ReaderScope {
  _file_class* f;
  bool reopened = false;
  bool ok = false;
  explicit ReaderScope(_file_class* file) : f(file) {
    if (!f || f->state == FILE_STATE_EMPTY) return;
    if (f->state == FILE_STATE_CLOSED) {
      if (reopen_file(f) < 0) return;
      reopened = true;
    }
    ok = true;
  }
  ~ReaderScope() {
    if (reopened) {
      int err = f->error;
      park_file(f);
      f->error = err;  // the reader's result stays readable
    }
  }
};

bool ensure_record(_file_class* f) {
  if (!f->header) f->header = new (std::nothrow) _qvfile_header{};
  return f->header != nullptr;
}

// The file name with ext in place of its own extension (folder and name
// kept whole); false when it does not fit.
bool build_name(const char* fname, const char* ext, char* out) {
  if (!fname) return false;
  std::string name = fname;
  if (ext) {
    const size_t slash = name.rfind('/');
    const size_t comp = slash == std::string::npos ? 0 : slash + 1;
    const size_t dot = name.rfind('.');
    const std::string tail = name.substr(comp);
    if (dot != std::string::npos && dot >= comp && tail != "." && tail != "..") name.resize(dot);
    name += ext;
  }
  if (name.empty() || name.size() >= QV_FILE_PATH_LEN) return false;
  std::memcpy(out, name.c_str(), name.size() + 1);
  return true;
}

// Text with every LF written as CR LF (as write_file_c writes it).
void append_text(std::vector<uint8_t>& out, const std::string& text) {
  for (char c : text) {
    if (c == '\n') out.push_back('\r');
    out.push_back(static_cast<uint8_t>(c));
  }
}

void append_raw(std::vector<uint8_t>& out, const void* p, size_t n) {
  const auto* b = static_cast<const uint8_t*>(p);
  out.insert(out.end(), b, b + n);
}

// The lines of a zero-separated buffer up to its empty line; *bytes receives
// the bytes of all lines with their zero bytes.
std::vector<std::string> split_lines(const char* buffer, size_t* bytes) {
  std::vector<std::string> lines;
  size_t pos = 0;
  if (buffer) {
    while (buffer[pos] != '\0') {
      size_t n = std::strlen(buffer + pos);
      lines.emplace_back(buffer + pos, n);
      pos += n + 1;
    }
  }
  if (bytes) *bytes = pos;
  return lines;
}

struct InfoKey {
  const char* key;
  const char* prefix;
};
constexpr InfoKey kInfoKeys[] = {
    {"TITLE : ", "  Title     : "},   {"VERSION : ", "  Version   : "},
    {"REVISION : ", "  Revision  : "}, {"DATE : ", "  Date      : "},
    {"TIME : ", "  Time      : "},     {"AUTHOR : ", "  Author    : "},
    {"COMPANY : ", "  Company   : "},  {"CONTENTS : ", "  Contents  : "},
};
constexpr const char* kPlainIndent = "              ";  // 14 blanks

// Writes a prepared section at offset, then the header record with a fresh
// checksum at 0, and leaves the position at the end of the section.
int write_section(_file_class* f, int64_t offset, const std::vector<uint8_t>& bytes) {
  if (seek_file(f, offset, 0) < 0) return -1;
  if (!bytes.empty() && write_file(f, bytes.data(), static_cast<int64_t>(bytes.size())) < 0) return -1;
  return 0;
}

// The header after a section was written: into a save's temporary once, when
// it is committed (nobody else sees the temporary before), as the blocks
// do; into a file written in place at once, so that it stays valid.
int section_header(_file_class* f) {
  if (f->temp_path[0]) {
    f->header->dirty = true;
    return 0;
  }
  return write_qvfile_header(f);
}

// Scans compressed lines from the current position for "*IDENTIFICATION"
// and, inside that section, for the identifier.
struct IdentScan {
  bool found = false;
  bool zpn_seen = false;
};
IdentScan scan_identification(_file_class* f, int64_t start, const char* identifier,
                              bool need_end, bool match_at_end, int64_t limit) {
  IdentScan s;
  bool inside = false;
  int bad = 0;
  std::string line;
  const std::string ident = identifier ? identifier : "";
  if (limit <= 0) limit = start + kMaxHeaderlessScan;
  LineScanner in(f, start);
  while (bad < kMaxBadLines) {
    if (in.tell() >= limit) break;
    int r = read_section_line(in, line);
    if (r == -1) break;
    if (r == -3) ++bad;
    std::string c = compressed(line);
    if (!inside) {
      if (c == "*IDENTIFICATION") inside = true;
      continue;
    }
    if (need_end && c == "*END") break;
    if (c.find("ZPN") != std::string::npos) s.zpn_seen = true;
    if (ident.empty()) continue;
    size_t at = c.find(ident);
    if (at == std::string::npos) continue;
    if (match_at_end && at + ident.size() != c.size()) continue;
    s.found = true;
    break;
  }
  return s;
}

const char kDllDataIdent[] = "\x04ZPN DLL Data File\x04";

// The common check of valid_qvfile and valid_qvfile_ext.
int check_file(_file_class* f, const char* identifier, int bin_identifier, uint16_t* code,
               bool ext) {
  if (code) *code = 0;
  if (!f || f->state == FILE_STATE_EMPTY) return 0;
  if (flush_qvfile_header(f) != 0) return 0;  // the check reads the header on disk
  ReaderScope scope(f);
  if (!scope.ok) return 0;
  if (!ensure_record(f)) return 0;
  _qvfile_header& hdr = *f->header;

  uint8_t raw[QV_HEADER_SIZE];
  int64_t size = size_file(f);
  if (seek_file(f, 0, 0) < 0 || size < QV_HEADER_SIZE ||
      read_file(f, raw, QV_HEADER_SIZE) != QV_HEADER_SIZE ||
      word_sum(raw, QV_HEADER_SIZE / 2) != QV_HEADER_CHECKSUM_SUM) {
    // A wrong checksum is never valid, whatever the record held before.
    hdr.header_valid = QV_HEADER_NOT_VALID;
    return 0;
  }
  decode_qvfile_header(raw, &hdr);
  const int rev = hdr.revision & 0xF;
  if (hdr.info_length > 0) {
    if (hdr.info_offs < 1 || hdr.info_offs + int64_t{hdr.info_length} > size ||
        seek_file(f, hdr.info_offs, 0) < 1) {
      hdr.header_valid = QV_HEADER_NOT_VALID;
      return 0;
    }
  }
  int result = 0;
  if (hdr.info_length <= 0) {
    // A valid header of revision 0 still answers 1: 0 means "not valid".
    result = hdr.header_valid == QV_HEADER_VALID ? (rev != 0 ? rev : 1) : 0;
  } else if (identifier) {
    IdentScan s = scan_identification(f, hdr.info_offs, identifier, true, false,
                                      int64_t{hdr.info_offs} + hdr.info_length);
    bool found = s.found;
    if (!found && s.zpn_seen && std::strcmp(identifier, kDllDataIdent) == 0 && rev != 0 &&
        (ext || bin_identifier == 1))
      found = true;
    result = found ? (rev != 0 ? rev : 1) : 0;
  }
  if (ext && code && result != 0 && rev >= 12) *code = static_cast<uint16_t>((hdr.revision >> 4) & 0xFFF);
  return result;
}

}  // namespace

// ---------------------------------------------------------------- header

void encode_qvfile_header(const _qvfile_header& h, uint8_t out[QV_HEADER_SIZE]) {
  put16(out + 0, h.revision);
  put32(out + 2, static_cast<uint32_t>(h.info_offs));
  put16(out + 6, static_cast<uint16_t>(h.info_length));
  put32(out + 8, static_cast<uint32_t>(h.setup_offs));
  put16(out + 12, static_cast<uint16_t>(h.setup_length));
  put32(out + 14, static_cast<uint32_t>(h.data_block_offs));
  put16(out + 18, static_cast<uint16_t>(h.no_of_data_blocks));
  put32(out + 20, h.data_block_length);
  put32(out + 24, static_cast<uint32_t>(h.meas_desc_block_offs));
  put16(out + 28, static_cast<uint16_t>(h.no_of_meas_desc_blocks));
  put16(out + 30, static_cast<uint16_t>(h.meas_desc_block_length));
  put16(out + 32, h.header_valid);
  put32(out + 34, h.long_no_of_data_blocks);
  put16(out + 38, h.block_info_length);
  put16(out + 40, h.chksum);
}

void decode_qvfile_header(const uint8_t in[QV_HEADER_SIZE], _qvfile_header* h) {
  h->revision = get16(in + 0);
  h->info_offs = static_cast<int32_t>(get32(in + 2));
  h->info_length = static_cast<int16_t>(get16(in + 6));
  h->setup_offs = static_cast<int32_t>(get32(in + 8));
  h->setup_length = static_cast<int16_t>(get16(in + 12));
  h->data_block_offs = static_cast<int32_t>(get32(in + 14));
  h->no_of_data_blocks = static_cast<int16_t>(get16(in + 18));
  h->data_block_length = get32(in + 20);
  h->meas_desc_block_offs = static_cast<int32_t>(get32(in + 24));
  h->no_of_meas_desc_blocks = static_cast<int16_t>(get16(in + 28));
  h->meas_desc_block_length = static_cast<int16_t>(get16(in + 30));
  h->header_valid = get16(in + 32);
  h->long_no_of_data_blocks = get32(in + 34);
  h->block_info_length = get16(in + 38);
  h->chksum = get16(in + 40);
}

void prepare_hdr_chksum(_qvfile_header* hdr) {
  if (!hdr) return;
  uint8_t raw[QV_HEADER_SIZE];
  encode_qvfile_header(*hdr, raw);
  hdr->chksum = static_cast<uint16_t>(QV_HEADER_CHECKSUM_SUM - word_sum(raw, 20));
}

int write_qvfile_header(_file_class* f) {
  if (!f || !f->header) return -1;
  int64_t back = tell_file(f);
  if (back < 0) return -1;
  prepare_hdr_chksum(f->header);
  uint8_t raw[QV_HEADER_SIZE];
  encode_qvfile_header(*f->header, raw);
  if (seek_file(f, 0, 0) < 0 || write_file(f, raw, QV_HEADER_SIZE) != QV_HEADER_SIZE) return -1;
  if (seek_file(f, back, 0) < 0) return -1;
  f->header->dirty = false;
  return 0;
}

int flush_qvfile_header(_file_class* f) {
  if (!f || !f->header || !f->header->dirty) return 0;
  if (f->state == FILE_STATE_EMPTY) return -1;
  const bool was_closed = f->state == FILE_STATE_CLOSED;
  if (was_closed && reopen_file(f) < 0) return -1;
  const int r = write_qvfile_header(f);
  if (was_closed) {
    const int err = f->error;
    park_file(f);
    if (r != 0) f->error = err;
  }
  return r;
}

bool load_qvfile_header(_file_class* f) {
  if (!f || !f->header || f->state != FILE_STATE_OPEN) return false;
  _qvfile_header& hdr = *f->header;
  if (hdr.header_valid == QV_HEADER_VALID) return true;
  if (hdr.header_valid == QV_HEADER_NOT_VALID) return false;
  uint8_t raw[QV_HEADER_SIZE];
  int64_t size = size_file(f);
  int64_t back = tell_file(f);
  bool sum_ok = size >= QV_HEADER_SIZE && seek_file(f, 0, 0) == 0 &&
                read_file(f, raw, QV_HEADER_SIZE) == QV_HEADER_SIZE &&
                word_sum(raw, QV_HEADER_SIZE / 2) == QV_HEADER_CHECKSUM_SUM;
  if (back >= 0) seek_file(f, back, 0);
  if (!sum_ok) {
    hdr.header_valid = QV_HEADER_NOT_VALID;
    return false;
  }
  decode_qvfile_header(raw, &hdr);
  bool ok = hdr.header_valid == QV_HEADER_VALID &&
            (hdr.info_length == 0 ||
             (hdr.info_length > 0 && hdr.info_offs >= 1 &&
              hdr.info_offs + int64_t{hdr.info_length} <= size));
  if (!ok) hdr.header_valid = QV_HEADER_NOT_VALID;
  return ok;
}

char* qv_buffer_none() { return const_cast<char*>(&kNoBufferMark); }

// ---------------------------------------------------------------- open, create

int open_qvfile(_file_class* f, const char* fname, const char* ext) {
  if (!f) return -1;
  char name[QV_FILE_PATH_LEN];
  if (!build_name(fname, ext, name)) {
    f->error = BFILE_OPEN;
    return -1;
  }
  if (open_file(f, name) < 0) return -1;
  park_file(f);  // known and closed; the readers take the descriptor up again
  if (!ensure_record(f)) return -1;
  *f->header = _qvfile_header{};  // a fresh record: the readers load the header
  return 1;
}

int create_qvfile(_file_class* f, const char* fname, const char* ext) {
  if (!f) return -1;
  char name[QV_FILE_PATH_LEN];
  if (!build_name(fname, ext, name)) {
    f->error = BFILE_OPEN;
    return -1;
  }
  if (create_file(f, name) < 0) return -1;
  if (!ensure_record(f)) return -1;
  *f->header = _qvfile_header{};
  return 1;
}

int unlink_qvfile(_file_class* f) {
  if (!f) return 0;
  // A save's header goes into the file before it is committed; when it
  // cannot be written the save is not committed (the old file stays).
  if (flush_qvfile_header(f) != 0) f->write_failed = 1;
  delete f->header;
  f->header = nullptr;
  if (f->state == FILE_STATE_EMPTY) return 0;
  return close_and_free(f);
}

int abandon_qvfile(_file_class* f) {
  if (!f) return 0;
  if (!f->temp_path[0]) return unlink_qvfile(f);
  delete f->header;
  f->header = nullptr;
  return abandon_file(f);
}

// ---------------------------------------------------------------- checks

int valid_qvfile(_file_class* f, const char* identifier, int bin_identifier) {
  return check_file(f, identifier, bin_identifier, nullptr, false);
}

int valid_qvfile_ext(_file_class* f, const char* identifier, uint16_t* bin_identifier) {
  return check_file(f, identifier, 0, bin_identifier, true);
}

int valid_fzk_file(_file_class* f, const char* identifier) {
  if (!f || f->state == FILE_STATE_EMPTY || !identifier) return 0;
  if (flush_qvfile_header(f) != 0) return 0;
  ReaderScope scope(f);
  if (!scope.ok || !ensure_record(f)) return 0;
  uint8_t raw[QV_HEADER_SIZE];
  encode_qvfile_header(*f->header, raw);
  if (seek_file(f, 0, 0) < 0 || read_file(f, raw, 26) != 26) return 0;
  decode_qvfile_header(raw, f->header);
  return scan_identification(f, 26, identifier, false, true, 0).found ? 1 : 0;
}

// ---------------------------------------------------------------- readers

int get(_file_class* f, const char* keyword, const char* identifier, char* buffer,
        size_t buffer_size) {
  if (!f || !keyword || f->state == FILE_STATE_EMPTY) return 0;
  ReaderScope scope(f);
  if (!scope.ok) return 0;
  std::string key = keyword;
  const bool setup_text = key == "*SETUP" || key == "*BODY";
  if (setup_text) {
    QVbin_hdr = _QVbin_hdr{};
    bin_para_found = 0;
  }
  if (!f->header) return 0;
  const bool valid = load_qvfile_header(f);
  const _qvfile_header& hdr = *f->header;
  const bool ident = key == "*IDENTIFICATION";
  const int64_t file_size = size_file(f);
  if (file_size < 0) return 0;

  int64_t section_offs = 0;
  int section_len = ident ? hdr.info_length : hdr.setup_length;
  if (valid) {
    section_offs = ident ? hdr.info_offs : hdr.setup_offs;
    if (section_len < 0 || section_offs < 0 || section_offs + section_len > file_size) {
      f->error = BFILE_EOF;  // the section lies past the end of the file
      return 0;
    }
  } else {
    if (key == "*SETUP") key = "*BODY";
    if (key == "*SETUP_") return 0;  // a binary section cannot be found without a header
  }
  if (section_len < 0) section_len = 0;
  if (seek_file(f, section_offs, 0) < 0) return 0;

  const bool size_only = buffer == nullptr || buffer == qv_buffer_none();

  if (key == "*SETUP_" && !size_only) {
    if (static_cast<size_t>(section_len) > buffer_size) {
      f->error = BFILE_OVERFLOW;
      return 0;
    }
    if (section_len == 0) return 0;
    if (read_file(f, buffer, section_len) != section_len) return 0;
    return section_len;
  }

  // Find the keyword line.
  bool found = false;
  const int64_t scan_end =
      valid ? section_offs + section_len : std::min(file_size, kMaxHeaderlessScan);
  LineScanner in(f, section_offs);
  if (!(valid && section_len == 0)) {
    int bad = 0;
    std::string line;
    while (bad < kMaxBadLines) {
      if (in.tell() >= scan_end) break;
      int r = read_section_line(in, line);
      if (r == -1) break;
      if (r == -3) ++bad;
      if (compressed(line) == key) {
        found = true;
        break;
      }
    }
  }
  if (buffer == qv_buffer_none()) return 0;
  if (valid && size_only) return found ? section_len : 0;
  if (!found) return 0;

  // Copy the following lines. The result counts exactly the bytes written
  // (lines, their zero bytes and the closing zero byte) and never exceeds the
  // section's length, so a line that would run past the section ends the copy
  // without being counted. Without a valid header the length is what the
  // record happens to hold (a fresh record: nothing is copied).
  const int64_t end = scan_end;
  const std::string id_line = std::string("ID : ") + (identifier ? identifier : "");
  size_t total = 0;
  std::string line;
  int bad = 0;
  bool ended = false;
  while (bad < kMaxBadLines) {
    if (in.tell() >= end) break;
    int r = read_section_line(in, line);
    if (r == -1) break;
    if (r == -3) ++bad;
    std::string c = compressed(line);
    if (c.empty()) continue;
    if (c == "*END") {
      ended = true;
      break;
    }
    if (ident && c.find(id_line) != std::string::npos) continue;
    const size_t next = total + c.size() + 1;
    if (next + 1 > static_cast<size_t>(section_len)) break;
    if (!size_only) {
      if (next + 1 > buffer_size) {
        f->error = BFILE_OVERFLOW;
        return 0;
      }
      std::memcpy(buffer + total, c.c_str(), c.size() + 1);
    }
    total = next;
  }

  // The binary part of a setup section follows its first "*END" line.
  if (ended && key == "*SETUP" && valid) {
    int64_t pos = in.tell();
    const int64_t section_end = section_offs + section_len;
    if (pos >= 0 && pos + 2 < section_end) {
      pos += 2;  // the empty line behind "*END"
      const int64_t n = section_end - pos;
      std::vector<char> bin(static_cast<size_t>(n));
      if (seek_file(f, pos, 0) < 0 || read_file(f, bin.data(), n) != n) {
        f->error = BFILE_EOF;
        return 0;
      }
      if (!size_only) {
        if (total + static_cast<size_t>(n) + 1 > buffer_size) {
          f->error = BFILE_OVERFLOW;
          return 0;
        }
        std::memcpy(buffer + total, bin.data(), static_cast<size_t>(n));
      }
      total += static_cast<size_t>(n);
      auto at = std::search(bin.begin(), bin.end(), kBinWord, kBinWord + std::strlen(kBinWord));
      if (at != bin.end()) {
        size_t off = static_cast<size_t>(at - bin.begin()) + kBinWordBytes + 4;
        if (off + kBinHdrBytes <= bin.size()) {
          const auto* p = reinterpret_cast<const uint8_t*>(bin.data() + off);
          QVbin_hdr.v1 = static_cast<int32_t>(get32(p));
          QVbin_hdr.v2 = static_cast<int32_t>(get32(p + 4));
          QVbin_hdr.v3 = static_cast<int32_t>(get32(p + 8));
          QVbin_hdr.v4 = static_cast<int16_t>(get16(p + 12));
          bin_para_found = QVbin_hdr.v1;
        }
      }
    }
  }

  if (size_only) return total ? static_cast<int>(total) + 1 : 0;
  if (total + 1 > buffer_size) {
    f->error = BFILE_OVERFLOW;
    return 0;
  }
  buffer[total] = '\0';
  return total ? static_cast<int>(total) + 1 : 0;
}

int get_info(_file_class* f, char* buffer, size_t buffer_size, const char* identifier) {
  return get(f, "*IDENTIFICATION", identifier, buffer, buffer_size);
}

int get_body(_file_class* f, char* buffer, size_t buffer_size) {
  return get(f, "*SETUP", nullptr, buffer, buffer_size);
}

int get_bin_body(_file_class* f, char* buffer, size_t buffer_size) {
  return get(f, "*SETUP_", nullptr, buffer, buffer_size);
}

int get_measure_info(_file_class* f, void* meas_info, size_t capacity, int* no_of_meas_blocks,
                     int* meas_block_length) {
  if (!f || f->state == FILE_STATE_EMPTY || !f->header) return 0;
  ReaderScope scope(f);
  if (!scope.ok || !load_qvfile_header(f)) return 0;
  const _qvfile_header& hdr = *f->header;
  const int count = hdr.no_of_meas_desc_blocks;
  const int length = hdr.meas_desc_block_length;
  if (no_of_meas_blocks) *no_of_meas_blocks = count;
  if (meas_block_length) *meas_block_length = length;
  if (count <= 0 || length <= 0) return 0;
  const int64_t bytes = int64_t{count} * length;
  const int64_t size = size_file(f);
  if (hdr.meas_desc_block_offs < 0 || hdr.meas_desc_block_offs + bytes > size) {
    f->error = BFILE_EOF;
    return 0;
  }
  if (meas_info) {
    if (static_cast<uint64_t>(bytes) > capacity) {
      f->error = BFILE_OVERFLOW;
      return 0;
    }
    if (seek_file(f, hdr.meas_desc_block_offs, 0) < 0 || read_file(f, meas_info, bytes) != bytes)
      return 0;
  }
  return static_cast<int>(bytes);
}

// ---------------------------------------------------------------- writers

int put(_file_class* f, const char* keyword, const char* identifier, int bin_identifier,
        const void* buffer) {
  if (!f || !keyword) return -1;
  if (!f->header) {
    f->error = BFILE_EMPTY;
    return -1;
  }
  _qvfile_header& hdr = *f->header;
  const std::string key = keyword;
  std::vector<uint8_t> out;

  if (key == "*IDENTIFICATION") {
    std::string text = "*IDENTIFICATION\n  ID        : ";
    text += identifier ? identifier : "";
    text += "\n";
    bool after_contents = false;
    for (const std::string& line : split_lines(static_cast<const char*>(buffer), nullptr)) {
      const InfoKey* known = nullptr;
      size_t colon = line.find(':');
      if (!after_contents && colon != std::string::npos && colon + 2 <= line.size()) {
        const std::string k = line.substr(0, colon + 2);
        for (const auto& ik : kInfoKeys)
          if (k == ik.key) known = &ik;
      }
      if (known) {
        text += known->prefix + line.substr(std::strlen(known->key)) + "\n";
        if (std::strcmp(known->key, "CONTENTS : ") == 0) after_contents = true;
      } else {
        // Lines after "CONTENTS", and lines with none of the keys, are
        // written as they are, indented like the values.
        text += kPlainIndent + line + "\n";
      }
    }
    text += "*END\n\n";
    append_text(out, text);
    if (out.size() > kMaxSection) {
      f->error = BFILE_OVERFLOW;
      return -1;
    }
    if (write_section(f, QV_HEADER_SIZE, out) < 0) return -1;
    const int32_t end = QV_HEADER_SIZE + static_cast<int32_t>(out.size());
    hdr.revision = static_cast<uint16_t>((bin_identifier & 0xFFF0) | QV_FILE_REVISION);
    hdr.info_offs = QV_HEADER_SIZE;
    hdr.info_length = static_cast<int16_t>(out.size());
    hdr.setup_offs = hdr.data_block_offs = hdr.meas_desc_block_offs = end;
    hdr.setup_length = 0;
    hdr.no_of_data_blocks = 0;
    hdr.data_block_length = 0;
    hdr.no_of_meas_desc_blocks = 0;
    hdr.meas_desc_block_length = 0;
    hdr.long_no_of_data_blocks = 0;
    hdr.header_valid = QV_HEADER_VALID;
    hdr.block_info_length = static_cast<uint16_t>(((bin_identifier >> 12) & 0xF) * 4);
    hdr.chain_end = -1;
    return section_header(f);
  }

  if (hdr.header_valid != QV_HEADER_VALID) {
    f->error = BFILE_EMPTY;  // the identification section comes first
    return -1;
  }
  if (key == "*SETUP" || key == "*BODY") {
    size_t bytes = 0;
    const char* body = static_cast<const char*>(buffer);
    std::string text = "*SETUP\n";
    for (const std::string& line : split_lines(body, &bytes)) text += "  " + line + "\n";
    append_text(out, text);
    if (body) {
      const char* behind = body + bytes + 1;  // behind the empty line
      const char* word_end = behind;
      while (*word_end && *word_end != ' ' && *word_end != '\t') ++word_end;
      if (std::string(behind, word_end) == kBinWord) {
        int32_t n = 0;
        std::memcpy(&n, behind + kBinWordBytes, sizeof n);
        if (n < 0 || n > kMaxSection) {
          f->error = BFILE_OVERFLOW;
          return -1;
        }
        append_text(out, "*END\n\n");
        append_raw(out, behind, kBinWordBytes);
        append_raw(out, behind + kBinWordBytes, 4 + static_cast<size_t>(n));
        append_text(out, "\n");
      }
    }
    append_text(out, "*END\n\n");
  } else if (key == "*SETUP_") {
    int32_t n = 0;
    if (buffer) std::memcpy(&n, buffer, sizeof n);
    if (n < 0 || n > kMaxSection) {
      f->error = BFILE_OVERFLOW;
      return -1;
    }
    append_raw(out, "*SETUP_", 8);
    if (n > 0) append_raw(out, static_cast<const uint8_t*>(buffer) + 4, static_cast<size_t>(n));
    append_raw(out, "*END", 5);
  } else {
    return -1;
  }
  if (out.size() > kMaxSection) {
    f->error = BFILE_OVERFLOW;
    return -1;
  }
  // The setup section follows the identification section directly.
  if (write_section(f, hdr.setup_offs, out) < 0) return -1;
  hdr.setup_length = static_cast<int16_t>(out.size());
  hdr.data_block_offs = hdr.meas_desc_block_offs = hdr.setup_offs + static_cast<int32_t>(out.size());
  hdr.chain_end = -1;
  return section_header(f);
}

int put_info(_file_class* f, const char* identifier, int bin_identifier, const char* info) {
  return put(f, "*IDENTIFICATION", identifier, bin_identifier, info);
}

int put_body(_file_class* f, const char* body) { return put(f, "*SETUP", nullptr, 0, body); }

int put_bin_body(_file_class* f, const void* bin_body) {
  return put(f, "*SETUP_", nullptr, 0, bin_body);
}

int put_measure_info(_file_class* f, const void* meas_info, int no_of_meas_blocks,
                     int meas_block_length, uint32_t data_block_length) {
  if (!f || !f->header || f->header->header_valid != QV_HEADER_VALID) return 0;
  if (no_of_meas_blocks < 0 || no_of_meas_blocks > kMaxSection || meas_block_length < 0 ||
      meas_block_length > kMaxSection) {
    f->error = BFILE_OVERFLOW;
    return -1;
  }
  _qvfile_header& hdr = *f->header;
  hdr.no_of_meas_desc_blocks = static_cast<int16_t>(no_of_meas_blocks);
  hdr.meas_desc_block_length = static_cast<int16_t>(meas_block_length);
  hdr.data_block_length = data_block_length;
  const int64_t bytes = int64_t{no_of_meas_blocks} * meas_block_length;
  if (seek_file(f, hdr.meas_desc_block_offs, 0) < 0) return -1;
  int64_t written = 0;
  if (bytes > 0 && meas_info) {
    if (write_file(f, meas_info, bytes) != bytes) return -1;
    written = bytes;
  }
  hdr.data_block_offs = hdr.meas_desc_block_offs + static_cast<int32_t>(written);
  hdr.chain_end = -1;
  if (section_header(f) < 0) return -1;
  return static_cast<int>(written);
}

// ---------------------------------------------------------------- lines

int qv_strcompress(char* text) {
  if (!text) return 0;
  if (char* semi = std::strchr(text, ';')) *semi = '\0';
  size_t out = 0;
  bool pending_blank = false;
  for (size_t i = 0; text[i]; ++i) {
    char c = text[i];
    if (c == '\t' || c == '\n' || c == '\r' || c == '\f') c = ' ';
    if (c == ' ') {
      pending_blank = out > 0;
      continue;
    }
    if (pending_blank) text[out++] = ' ';
    pending_blank = false;
    text[out++] = c;
  }
  text[out] = '\0';
  return static_cast<int>(out);
}

char** qv_strconvert_ext(const char* buffer, int* count) {
  if (count) *count = 0;
  if (!buffer) return nullptr;
  size_t bytes = 0;
  std::vector<std::string> lines = split_lines(buffer, &bytes);
  char** list = static_cast<char**>(std::calloc(lines.size() + 1, sizeof(char*)));
  if (!list) return nullptr;
  for (size_t i = 0; i < lines.size(); ++i) {
    list[i] = static_cast<char*>(std::malloc(lines[i].size() + 1));
    if (!list[i]) {
      qv_strfree(list);
      return nullptr;
    }
    std::memcpy(list[i], lines[i].c_str(), lines[i].size() + 1);
  }
  if (count) *count = static_cast<int>(bytes);
  return list;
}

char** qv_strconvert(const char* buffer) { return qv_strconvert_ext(buffer, nullptr); }

void qv_strfree(char** list) {
  if (!list) return;
  for (char** p = list; *p; ++p) std::free(*p);
  std::free(list);
}

}  // namespace qv
