// Data-file container: data blocks, compressed blocks, file images and the
// curve packer.

#include "common/qvblock.h"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/qv_bytes.h"
#include "common/qvzip.h"

namespace qv {

volatile int save_abort = 0;
void (*update_zip_progress)() = nullptr;
double ZipPartDone = 0.0;
volatile int load_abort = 0;
void (*update_load_progress)() = nullptr;
double LoadPartDone = 0.0;
int (*qv_zip_fault_hook)(int step) = nullptr;

namespace {

using bytes::get16;
using bytes::get32;
using bytes::put16;
using bytes::put32;

// zlib's own default level. libzip's default level is many times slower on
// counting data and saves only a little.
constexpr int kDeflateLevel = 6;

bool fault(int step) { return qv_zip_fault_hook && qv_zip_fault_hook(step) != 0; }

bool old_layout(const _qvfile_header& hdr) { return (hdr.revision & 0xF) == QV_OLD_BLOCK_REVISION; }

// Stored block types differ from the callers' for a few values.
uint16_t map_plain_type(int type) { return static_cast<uint16_t>(type == 1 ? 3 : type); }
uint16_t map_long_type(int type) {
  if (type == 0x11) return 0x13;
  if (type == 1) return 3;
  if ((type & 0xF) == 8) return static_cast<uint16_t>(type | 1);
  if ((type & 0xF) == 0xA) return static_cast<uint16_t>(type | 1);
  return static_cast<uint16_t>(type);
}

void set_offsets(_data_block_header& bh, int64_t data, int64_t next) {
  bh.data_offs = static_cast<uint32_t>(data);
  bh.next_block_offs = static_cast<uint32_t>(next);
  bh.data_offs_ext = static_cast<uint8_t>(data >> 32);
  bh.next_block_offs_ext = static_cast<uint8_t>(next >> 32);
}

// One more block in the file header's counts.
void count_block(_qvfile_header& hdr) {
  if (hdr.no_of_data_blocks < QV_MAX_SHORT_BLOCK_COUNT) {
    ++hdr.no_of_data_blocks;
    hdr.long_no_of_data_blocks = static_cast<uint32_t>(hdr.no_of_data_blocks);
  } else {
    hdr.long_no_of_data_blocks = std::max<uint32_t>(hdr.long_no_of_data_blocks, 0x7FFF) + 1;
  }
}

// Closes the file again when the writer or reader returns (when active).
struct CloseOnExit {
  _file_class* f;
  bool active = true;
  ~CloseOnExit() {
    if (active && f && f->state == FILE_STATE_OPEN) {
      int err = f->error;
      park_file(f);
      if (err) f->error = err;
    }
  }
};

// Opens a reader's file and loads its header; false when it cannot be read.
bool open_for_reading(_file_class* f) {
  if (!f || f->state == FILE_STATE_EMPTY || !f->header) return false;
  if (f->state == FILE_STATE_CLOSED && reopen_file(f) < 0) return false;
  return load_qvfile_header(f);
}

bool read_block_header(_file_class* f, int64_t pos, int64_t file_size, uint8_t raw[QV_BLOCK_HEADER_SIZE],
                       _data_block_header* bh) {
  if (pos < QV_HEADER_SIZE || pos + QV_BLOCK_HEADER_SIZE > file_size) return false;
  if (read_file_at(f, raw, QV_BLOCK_HEADER_SIZE, pos) != QV_BLOCK_HEADER_SIZE) return false;
  decode_block_header(raw, bh);
  return true;
}

// Offsets and number of a block header in the file's layout.
struct BlockView {
  int64_t data = 0;
  int64_t next = 0;
  int32_t number = 0;
};
BlockView view_of(const _qvfile_header& hdr, const uint8_t raw[QV_BLOCK_HEADER_SIZE],
                  const _data_block_header& bh) {
  BlockView v;
  if (old_layout(hdr)) {
    v.number = static_cast<int16_t>(get16(raw));
    v.data = bh.data_offs;
    v.next = bh.next_block_offs;
  } else {
    v.number = bh.lblock_no;
    v.data = block_data_offset(bh);
    v.next = block_next_offset(bh);
  }
  return v;
}

// The bytes a block stores behind its data offset: the header's block length
// in the older layout, the archive up to the next block for a compressed
// block, the block's length field otherwise.
int64_t stored_length(const _qvfile_header& hdr, const _data_block_header& bh, const BlockView& v) {
  if (old_layout(hdr)) return int64_t{hdr.data_block_length};
  if (bh.block_type & QV_BLOCK_COMPRESSED) return v.next - v.data;
  return int64_t{bh.block_length};
}

// ---- ZIP layer ----

// Builds a one-entry archive of the data in memory; false when any step
// fails or the archive would not be smaller than a buffer of len bytes.
bool zip_to_memory(const void* data, uint32_t len, std::vector<uint8_t>& out, int* zip_err) {
  out.clear();
  if (zip_err) *zip_err = 0;
  if (fault(1)) {
    if (zip_err) *zip_err = ZIP_ER_MEMORY;
    return false;
  }
  if (fault(2)) {
    if (zip_err) *zip_err = ZIP_ER_INTERNAL;
    return false;
  }
  if (!qv_zip_build(data, len, kDeflateLevel, out) || fault(3)) {
    out.clear();
    if (zip_err) *zip_err = ZIP_ER_MEMORY;
    return false;
  }
  return true;
}

// The first entry of an archive that the own reader leaves to libzip (other
// ZIP writers' archives: other methods, ZIP64 ...), with the same checks.
int64_t unzip_with_libzip(const uint8_t* archive, size_t len, void* buffer, uint64_t expected,
                          uint64_t limit);

// Extracts the first entry of an archive held in memory into buffer when it
// holds exactly expected bytes, not more than limit, and its checksum is
// right; the bytes extracted, or -1.
int64_t unzip_from_memory(const uint8_t* archive, size_t len, void* buffer, uint64_t expected,
                          uint64_t limit) {
  if (fault(4)) return -1;
  const int64_t r = qv_zip_extract(archive, len, buffer, expected, limit);
  if (r != QV_ZIP_NOT_HANDLED) return r < 0 ? -1 : r;
  return unzip_with_libzip(archive, len, buffer, expected, limit);
}

int64_t unzip_with_libzip(const uint8_t* archive, size_t len, void* buffer, uint64_t expected,
                          uint64_t limit) {
  zip_error_t ze;
  zip_error_init(&ze);
  zip_source_t* src = zip_source_buffer_create(archive, len, 0, &ze);
  zip_t* za = src ? zip_open_from_source(src, ZIP_RDONLY, &ze) : nullptr;
  if (!za) {
    if (src) zip_source_free(src);
    zip_error_fini(&ze);
    return -1;
  }
  int64_t result = -1;
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_get_num_entries(za, 0) >= 1 && zip_stat_index(za, 0, 0, &st) == 0 &&
      (st.valid & ZIP_STAT_SIZE) && st.size == expected && st.size <= limit) {
    if (zip_file_t* zf = zip_fopen_index(za, 0, 0)) {
      // Read on to the end of the entry: only there does the library compare
      // the stream's CRC, and only there is an entry longer than it claims seen.
      uint64_t got = 0;
      bool ok = true;
      auto* out = static_cast<uint8_t*>(buffer);
      while (ok && got < st.size) {
        const zip_int64_t r = zip_fread(zf, out + got, st.size - got);
        if (r <= 0) ok = false;
        else got += static_cast<uint64_t>(r);
      }
      uint8_t extra[16];
      if (ok && zip_fread(zf, extra, sizeof extra) == 0) result = static_cast<int64_t>(got);
      zip_fclose(zf);
    }
  }
  zip_discard(za);
  zip_error_fini(&ze);
  return result;
}

// Cuts the file back to where a failed block began. The handle of the file
// object is a system file descriptor underneath. Once cut back, the failed
// write is undone: the object's failed-write mark goes back to what it was
// before the block (failed_before), so the save may go on and be committed.
void cut_back(_file_class* f, int64_t pos, int32_t failed_before) {
  if (f->state == FILE_STATE_OPEN && f->handle >= 0) {
    if (::ftruncate(f->handle, static_cast<off_t>(pos)) == 0) {
      seek_file(f, pos, 0);
      f->write_failed = failed_before;
    }
  }
}

// Where the next block goes: the end of the chain the header describes, not
// the end of the file, which may hold what a killed writer left behind. The
// end is walked once and then kept in the record for the count it belongs
// to. -1 when the chain cannot be walked.
int64_t chain_end(_file_class* f, int64_t file_size) {
  _qvfile_header& hdr = *f->header;
  const uint32_t n = qv_block_count(hdr);
  if (hdr.chain_end >= 0 && hdr.chain_count == n) return hdr.chain_end;
  int64_t pos = hdr.data_block_offs;
  if (pos < QV_HEADER_SIZE) return -1;
  uint8_t raw[QV_BLOCK_HEADER_SIZE];
  _data_block_header bh;
  for (uint32_t i = 0; i < n; ++i) {
    if (!read_block_header(f, pos, file_size, raw, &bh)) return -1;
    const BlockView v = view_of(hdr, raw, bh);
    const int64_t next = old_layout(hdr) ? v.data + int64_t{hdr.data_block_length} : v.next;
    if (next < pos + QV_BLOCK_HEADER_SIZE || next > file_size) return -1;
    pos = next;
  }
  if (pos > file_size) return -1;
  hdr.chain_end = pos;
  hdr.chain_count = n;
  return pos;
}

// Positions the file for a new block at the chain's end, cutting off any
// bytes behind it. The position, or -1.
int64_t append_position(_file_class* f) {
  // A save's own temporary has nothing behind the chain the record knows:
  // only this object writes it, and a block that failed was cut off again.
  // Its blocks are written at their position (see write_block), so the
  // file's own position is not moved there.
  const _qvfile_header& hdr = *f->header;
  if (f->temp_path[0] && hdr.chain_end >= 0 && hdr.chain_count == qv_block_count(hdr)) return hdr.chain_end;
  const int64_t size = end_file(f);
  if (size < 0) return -1;
  const int64_t p = chain_end(f, size);
  if (p < 0) {
    f->error = BFILE_SEEK;
    return -1;
  }
  if (p < size && ::ftruncate(f->handle, static_cast<off_t>(p)) != 0) {
    f->error = BFILE_WRITE;
    return -1;
  }
  return seek_file(f, p, 0) == p ? p : -1;
}

// Records the chain's new end after a block was added.
void note_chain_end(_file_class* f, int64_t end) {
  f->header->chain_end = end;
  f->header->chain_count = qv_block_count(*f->header);
}

// A save's temporary is made durable before it replaces the old file; the
// disk is set to work on what is written as the blocks come, so that the
// commit waits only for the last few MiB and not for the whole file.
constexpr int64_t kWritebackStep = 4 << 20;
void start_writeback(_file_class* f, int64_t end) {
  _qvfile_header& hdr = *f->header;
  if (hdr.writeback_from < 0 || hdr.writeback_from > end) hdr.writeback_from = 0;
  if (end - hdr.writeback_from < kWritebackStep) return;
  ::sync_file_range(f->handle, hdr.writeback_from, end - hdr.writeback_from, SYNC_FILE_RANGE_WRITE);
  hdr.writeback_from = end;
}

// Writes the header record with a fresh checksum at 0 and returns to end, the
// end of the block just written (what write_qvfile_header does, without
// asking the file for its position twice). 0 or -1.
int rewrite_header(_file_class* f, int64_t end) {
  prepare_hdr_chksum(f->header);
  uint8_t raw[QV_HEADER_SIZE];
  encode_qvfile_header(*f->header, raw);
  if (seek_file(f, 0, 0) != 0 || write_file(f, raw, QV_HEADER_SIZE) != QV_HEADER_SIZE) return -1;
  return seek_file(f, end, 0) == end ? 0 : -1;
}

// The end of a block written from p to end: count the block, rewrite the
// header and go to the end. When the header cannot be written the block is
// taken back.
int64_t finish_block(_file_class* f, int64_t p, int64_t end, int32_t failed_before) {
  _qvfile_header& hdr = *f->header;
  const int16_t short_count = hdr.no_of_data_blocks;
  const uint32_t long_count = hdr.long_no_of_data_blocks;
  count_block(hdr);
  // A save's temporary gets its header once, when it is committed: until
  // then nobody but this object sees it, and a crash leaves the old file.
  // A file written in place gets it after every block, so that what it holds
  // stays valid.
  if (f->temp_path[0]) {
    hdr.dirty = true;
    note_chain_end(f, end);
    start_writeback(f, end);
    return end;
  }
  if (rewrite_header(f, end) == 0) {
    note_chain_end(f, end);
    return end;
  }
  hdr.no_of_data_blocks = short_count;
  hdr.long_no_of_data_blocks = long_count;
  cut_back(f, p, failed_before);
  // The header may be half written: the object stays marked failed unless it
  // is written whole again.
  if (write_qvfile_header(f) != 0) f->write_failed = 1;
  return 0;
}

// Writes a block header, an optional record (info_len bytes; zeros when info
// is null, so the chain stays valid) and the data at p, the position
// append_position gave, in one gathered write. A save's temporary is written
// at p without moving the file's position first (one system call a block);
// a write that does not go through whole there is made again through the
// file's position, which reports the failure. True when all was written.
bool write_block(_file_class* f, int64_t p, const uint8_t raw[QV_BLOCK_HEADER_SIZE], const void* info,
                 uint32_t info_len, const void* data, int64_t data_len) {
  uint8_t small_zeros[64] = {};
  std::vector<uint8_t> zeros;
  if (info_len > 0 && !info) {
    if (info_len > sizeof small_zeros) zeros.assign(info_len, 0);
    info = zeros.empty() ? small_zeros : zeros.data();
  }
  const qv_piece pieces[3] = {{raw, QV_BLOCK_HEADER_SIZE},
                              {info, info_len},
                              {data, data_len > 0 ? data_len : 0}};
  const int64_t total = QV_BLOCK_HEADER_SIZE + int64_t{info_len} + (data_len > 0 ? data_len : 0);
  if (f->temp_path[0] && f->handle >= 0 && total <= (int64_t{1} << 30)) {
    iovec iov[3];
    int n = 0;
    for (const qv_piece& piece : pieces)
      if (piece.size > 0) iov[n++] = {const_cast<void*>(piece.data), static_cast<size_t>(piece.size)};
    ssize_t r;
    do r = ::pwritev(f->handle, iov, n, static_cast<off_t>(p));
    while (r < 0 && errno == EINTR);
    if (r == total) return true;
  }
  return seek_file(f, p, 0) == p && write_file_pieces(f, pieces, 3) == total;
}

// The writer of put_data_block and put_extended_data_block: a block of
// exactly size bytes from buffer and, for an extended block, the
// block-information record from info (info_size bytes, zeros behind them up
// to the header's record length; zeros when info is null).
int64_t put_plain_block(_file_class* f, int block_no, int block_type, int meas_info_no,
                        const void* buffer, size_t size, bool extended, const void* info,
                        size_t info_size) {
  if (!f || !f->header || f->header->header_valid != QV_HEADER_VALID || (!buffer && size)) return 0;
  if (size > QV_MAX_PLAIN_BLOCK) return 0;
  _qvfile_header& hdr = *f->header;
  const uint32_t info_len = extended ? hdr.block_info_length : 0;
  if (extended && info && info_size > info_len) {
    f->error = BFILE_OVERFLOW;  // a record longer than the file's is refused, not cut
    return 0;
  }
  // The record padded to the file's record length (on the stack when it is
  // as short as the records written here).
  uint8_t small_record[64];
  std::vector<uint8_t> large_record;
  const uint8_t* record = nullptr;
  if (info_len > 0 && info) {
    uint8_t* r = small_record;
    if (info_len > sizeof small_record) {
      large_record.resize(info_len);
      r = large_record.data();
    }
    std::memset(r, 0, info_len);
    std::memcpy(r, info, info_size);
    record = r;
  }
  if (reopen_file(f) < 0) return 0;
  CloseOnExit closer{f};
  const int32_t failed_before = f->write_failed;
  const int64_t p = append_position(f);
  if (p < 0) return 0;
  const uint32_t length = static_cast<uint32_t>(size);
  _data_block_header bh;
  const int64_t data = p + QV_BLOCK_HEADER_SIZE + info_len;
  set_offsets(bh, data, data + length);
  bh.block_type = map_plain_type(block_type);
  bh.meas_desc_block_no = static_cast<int16_t>(meas_info_no);
  bh.lblock_no = block_no;
  bh.block_length = length;
  uint8_t raw[QV_BLOCK_HEADER_SIZE];
  encode_block_header(bh, raw);
  if (!write_block(f, p, raw, record, info_len, buffer, length)) {
    cut_back(f, p, failed_before);
    return 0;
  }
  // A block longer than the header's data-block length raises it, as a long
  // block does.
  const uint32_t old_length = hdr.data_block_length;
  if (length > hdr.data_block_length) hdr.data_block_length = length;
  const int64_t end = finish_block(f, p, data + length, failed_before);
  if (end == 0) hdr.data_block_length = old_length;
  return end;
}

// The gathered writes of put_extended_data_blocks: pieces and bytes of one
// call at most (the disk is set to work on what is written between them).
constexpr size_t kGatherPieces = IOV_MAX;
constexpr int64_t kGatherBytes = kWritebackStep;

// What put_plain_block refuses of an extended block before it writes
// anything, with the same error.
bool extended_block_ok(_file_class* f, const qv_extended_block& b, uint32_t info_len) {
  if ((!b.buffer && b.size) || b.size > QV_MAX_PLAIN_BLOCK) return false;
  if (b.info_buffer && b.info_size > info_len) {
    f->error = BFILE_OVERFLOW;
    return false;
  }
  return true;
}

// The blocks of put_extended_data_blocks for a save's temporary. Nobody sees
// the temporary before it is committed, so its blocks go in as few gathered
// writes as the pieces allow; each block is counted once it is written whole.
// A gathered write that does not go through whole keeps the blocks it wrote
// whole and writes the rest of its blocks one by one, as put_plain_block does,
// so that a failure is reported and cut back to where its block began.
int64_t put_temp_blocks(_file_class* f, const qv_extended_block* blocks, size_t count,
                        size_t* written) {
  _qvfile_header& hdr = *f->header;
  const uint32_t info_len = hdr.block_info_length;
  if (reopen_file(f) < 0) return 0;
  CloseOnExit closer{f};
  const int32_t failed_before = f->write_failed;
  int64_t p = append_position(f);
  if (p < 0) return 0;
  // A gathered write holds a block in one to three pieces: its header, its
  // record (the caller's, a padded copy or zeros) and its data.
  const size_t most = std::min(count, kGatherPieces);
  std::vector<uint8_t> heads(most * QV_BLOCK_HEADER_SIZE);
  std::vector<uint8_t> padded;
  std::vector<const uint8_t*> records(most, nullptr);
  const std::vector<uint8_t> zeros(info_len, 0);
  std::vector<iovec> iov;
  iov.reserve(kGatherPieces);
  auto count_written = [&](const qv_extended_block& b) {
    count_block(hdr);
    if (b.size > hdr.data_block_length) hdr.data_block_length = static_cast<uint32_t>(b.size);
    if (written) ++*written;
  };
  size_t i = 0;
  while (i < count) {
    const size_t first = i;
    int64_t bytes = 0;
    bool refused = false;
    iov.clear();
    for (; i < count; ++i) {
      const qv_extended_block& b = blocks[i];
      const int64_t total = QV_BLOCK_HEADER_SIZE + int64_t{info_len} + static_cast<int64_t>(b.size);
      if (i > first && (iov.size() + 3 > kGatherPieces || bytes + total > kGatherBytes)) break;
      if (!extended_block_ok(f, b, info_len)) {
        refused = true;
        break;
      }
      const size_t k = i - first;
      const uint8_t* record = nullptr;
      if (info_len > 0) {
        if (!b.info_buffer) {
          record = zeros.data();
        } else if (b.info_size == info_len) {
          record = static_cast<const uint8_t*>(b.info_buffer);
        } else {
          if (padded.empty()) padded.resize(most * info_len);
          uint8_t* r = padded.data() + k * info_len;
          std::memset(r, 0, info_len);
          std::memcpy(r, b.info_buffer, b.info_size);
          record = r;
        }
      }
      records[k] = record;
      _data_block_header bh;
      const int64_t data = p + bytes + QV_BLOCK_HEADER_SIZE + info_len;
      set_offsets(bh, data, data + static_cast<int64_t>(b.size));
      bh.block_type = map_plain_type(b.block_type);
      bh.meas_desc_block_no = static_cast<int16_t>(b.meas_info_no);
      bh.lblock_no = b.block_no;
      bh.block_length = static_cast<uint32_t>(b.size);
      uint8_t* raw = heads.data() + k * QV_BLOCK_HEADER_SIZE;
      encode_block_header(bh, raw);
      iov.push_back({raw, QV_BLOCK_HEADER_SIZE});
      if (info_len > 0) iov.push_back({const_cast<uint8_t*>(record), info_len});
      if (b.size > 0) iov.push_back({const_cast<void*>(b.buffer), b.size});
      bytes += total;
    }
    if (!iov.empty()) {
      ssize_t r;
      do r = ::pwritev(f->handle, iov.data(), static_cast<int>(iov.size()), static_cast<off_t>(p));
      while (r < 0 && errno == EINTR);
      const int64_t through = r > 0 ? p + r : p;
      for (size_t k = 0; k < i - first; ++k) {
        const qv_extended_block& b = blocks[first + k];
        const int64_t end = p + QV_BLOCK_HEADER_SIZE + info_len + static_cast<int64_t>(b.size);
        if (r != bytes && end > through &&
            !write_block(f, p, heads.data() + k * QV_BLOCK_HEADER_SIZE, records[k], info_len,
                         b.buffer, static_cast<int64_t>(b.size))) {
          cut_back(f, p, failed_before);
          refused = true;
          break;
        }
        count_written(b);
        p = end;
      }
    }
    hdr.dirty = true;
    note_chain_end(f, p);
    if (refused) return 0;
    start_writeback(f, p);
  }
  return p;
}

// Common reader of get_extended_data_block and get_data_block.
int64_t read_block(_file_class* f, int block_no, int64_t position, int* block_type,
                   int* meas_info_no, void* buffer, size_t buffer_size, void* info_buffer,
                   size_t info_size, bool extended) {
  if (!f || f->state == FILE_STATE_EMPTY || !f->header) return -1;
  const bool was_closed = f->state == FILE_STATE_CLOSED;
  // A read from a position a read before it gave goes on with the walk over
  // the file it began on (that position means nothing in a file saved anew
  // under the name meanwhile); a read from the first block opens the file
  // by its name.
  const bool goes_on = extended ? position != 0 : position > 0;
  if (goes_on && was_closed && resume_file(f) < 0) return -1;
  if (!open_for_reading(f)) {
    if (was_closed && f->state == FILE_STATE_OPEN) close_file(f);
    return -1;
  }
  CloseOnExit closer{f, was_closed};
  const _qvfile_header& hdr = *f->header;
  // Reads that run past the end of the file come back short and fail; the
  // file's size is asked for only where a length from the file decides how
  // much memory is taken (archives, pieces).
  constexpr int64_t kUnbounded = int64_t{1} << 48;
  int64_t known_size = -1;
  auto file_size = [&] {
    if (known_size < 0) known_size = end_file(f);
    return known_size;
  };
  int64_t pos;
  if (extended)
    pos = position == 0 ? hdr.data_block_offs : position;
  else
    pos = position <= 0 ? hdr.data_block_offs : position;
  if (pos < 0) return -1;

  const bool old = old_layout(hdr);
  const uint32_t limit = qv_block_count(hdr);
  uint8_t raw[QV_BLOCK_HEADER_SIZE];
  _data_block_header bh;
  BlockView v;
  bool found = false;
  for (uint32_t examined = 0; old || examined < limit; ++examined) {
    if (!read_block_header(f, pos, kUnbounded, raw, &bh)) {
      f->error = BFILE_EOF;
      return -1;
    }
    v = view_of(hdr, raw, bh);
    if (v.number == block_no) {
      found = true;
      break;
    }
    // Chains only run forwards; a loop or a step back ends the walk.
    if (v.next < pos + QV_BLOCK_HEADER_SIZE) {
      f->error = BFILE_SEEK;
      return -1;
    }
    pos = v.next;
  }
  if (!found) return -1;

  const uint32_t info_len = extended ? hdr.block_info_length : 0;
  if (extended && info_buffer && info_len != 0) {
    if (info_len > info_size) {
      f->error = BFILE_OVERFLOW;
      return -1;
    }
    if (read_file_at(f, info_buffer, info_len, pos + QV_BLOCK_HEADER_SIZE) != int64_t{info_len}) {
      f->error = BFILE_EOF;
      return -1;
    }
  }
  const bool compressed = !old && (bh.block_type & QV_BLOCK_COMPRESSED);
  if (v.data < pos + QV_BLOCK_HEADER_SIZE || (!old && v.next < v.data)) {
    f->error = BFILE_SEEK;
    return -1;
  }
  if (!buffer) {
    if (block_type) *block_type = bh.block_type;
    if (meas_info_no) *meas_info_no = bh.meas_desc_block_no;
    return v.next;
  }
  const int64_t stored = stored_length(hdr, bh, v);
  const bool sized_read = (compressed && !extended) || (!extended && stored >= int64_t{QV_MAX_PLAIN_BLOCK});
  if (v.data + stored > (sized_read ? file_size() : kUnbounded)) {
    f->error = BFILE_EOF;
    return -1;
  }
  if (block_type) *block_type = bh.block_type;
  if (meas_info_no) *meas_info_no = bh.meas_desc_block_no;

  if (compressed && !extended) {
    std::vector<uint8_t> archive;
    try {
      archive.resize(static_cast<size_t>(stored));
    } catch (const std::bad_alloc&) {
      f->error = BFILE_OVERFLOW;
      return -1;
    }
    if (read_file_at(f, archive.data(), stored, v.data) != stored) return -1;
    const uint64_t cap = std::min<uint64_t>(bh.block_length, buffer_size);
    if (unzip_from_memory(archive.data(), archive.size(), buffer, bh.block_length, cap) < 0) {
      f->error = bh.block_length > buffer_size ? BFILE_OVERFLOW : BFILE_READ;
      return -1;
    }
    return v.data + stored;
  }
  if (static_cast<uint64_t>(stored) > buffer_size) {
    f->error = BFILE_OVERFLOW;
    return -1;
  }
  char* out = static_cast<char*>(buffer);
  if (!extended && stored >= int64_t{QV_MAX_PLAIN_BLOCK}) {
    int64_t done = 0;
    while (done < stored) {
      int64_t piece = std::min<int64_t>(QV_MAX_PLAIN_BLOCK, stored - done);
      if (read_file_at(f, out + done, piece, v.data + done) != piece) return -1;
      done += piece;
      LoadPartDone = static_cast<double>(done) / static_cast<double>(stored);
      if (update_load_progress) update_load_progress();
      if (load_abort && done < stored) return -1;
    }
  } else {
    if (stored > 0 && read_file_at(f, out, stored, v.data) != stored) return -1;
    if (!extended && update_load_progress) {
      LoadPartDone = 1.0;
      update_load_progress();
    }
  }
  return v.data + stored;
}

// The walk of get_data_info and get_extended_data_info.
int walk_blocks(_file_class* f, uint32_t* total, uint32_t* data_block_length, int32_t* file_block,
                uint32_t* block_length, int* warning, int* file_bl_info_no, int* file_bl_type,
                size_t capacity) {
  if (warning) *warning = 0;
  if (total) *total = 0;
  if (!f || f->state == FILE_STATE_EMPTY || !f->header) return 0;
  const bool was_closed = f->state == FILE_STATE_CLOSED;
  if (!open_for_reading(f)) {
    if (warning && f->header->header_valid == QV_HEADER_NOT_VALID) *warning = 0x400;
    if (was_closed && f->state == FILE_STATE_OPEN) close_file(f);
    return 0;
  }
  CloseOnExit closer{f, was_closed};
  // Read the header again: a writer may have added blocks meanwhile (this
  // object's own blocks are written into it first).
  if (flush_qvfile_header(f) != 0) return 0;
  f->header->header_valid = 0;
  if (!load_qvfile_header(f)) {
    if (warning) *warning = 0x400;
    return 0;
  }
  const _qvfile_header& hdr = *f->header;
  const uint32_t n = qv_block_count(hdr);
  if (total) *total = n;
  if (data_block_length) *data_block_length = hdr.data_block_length;
  const bool lists = file_block || block_length || file_bl_info_no || file_bl_type;
  if (lists && n > capacity) {
    f->error = BFILE_OVERFLOW;
    return 0;
  }
  const int64_t size = size_file(f);
  if (size < 0 || int64_t{hdr.data_block_offs} + int64_t{n} * QV_BLOCK_HEADER_SIZE > size) {
    f->error = BFILE_EOF;
    return 0;
  }
  const bool old = old_layout(hdr);
  int64_t pos = hdr.data_block_offs;
  int warn = 0;
  int result = 1;
  uint8_t raw[QV_BLOCK_HEADER_SIZE];
  _data_block_header bh;
  for (uint32_t i = 0; i < n; ++i) {
    if (!read_block_header(f, pos, size, raw, &bh)) {
      f->error = BFILE_EOF;
      result = 0;
      break;
    }
    BlockView v = view_of(hdr, raw, bh);
    // A block whose data run past the end of the file was cut short; for the
    // last block nothing else would show it.
    if (v.data + std::max<int64_t>(stored_length(hdr, bh, v), 0) > size) {
      f->error = BFILE_EOF;
      result = 0;
      break;
    }
    if (file_block) file_block[i] = v.number;
    if (block_length) block_length[i] = old ? hdr.data_block_length : bh.block_length;
    if (file_bl_info_no) file_bl_info_no[i] = bh.meas_desc_block_no;
    if (file_bl_type) file_bl_type[i] = bh.block_type;
    const int low = bh.block_type & 0xF;
    if (low == 4 || low == 5) warn |= 0x100;
    if (low > 9) warn |= 0x800;
    if (i + 1 < n && v.next < pos + QV_BLOCK_HEADER_SIZE) {
      f->error = BFILE_SEEK;
      result = 0;
      break;
    }
    pos = v.next;
  }
  if (warning) *warning = warn;
  return result;
}

// The writer of the two file-image variants.
int64_t put_image_block(uint8_t* wr_ptr, size_t room, _qvfile_header* hdr, int64_t bytes_cnt,
                        int block_no, uint16_t stored_type, uint32_t length, int meas_info_no,
                        const void* buffer) {
  if (!wr_ptr || !hdr || (!buffer && length) || bytes_cnt < 0) return 0;
  if (room < QV_BLOCK_HEADER_SIZE || room - QV_BLOCK_HEADER_SIZE < length) return 0;
  _data_block_header bh;
  const int64_t data = bytes_cnt + QV_BLOCK_HEADER_SIZE;
  set_offsets(bh, data, data + length);
  bh.block_type = stored_type;
  bh.meas_desc_block_no = static_cast<int16_t>(meas_info_no);
  bh.lblock_no = block_no;
  bh.block_length = length;
  encode_block_header(bh, wr_ptr);
  if (length) std::memcpy(wr_ptr + QV_BLOCK_HEADER_SIZE, buffer, length);
  count_block(*hdr);
  prepare_hdr_chksum(hdr);
  return data + length;
}

}  // namespace

// ---------------------------------------------------------------- records

void encode_block_header(const _data_block_header& bh, uint8_t out[QV_BLOCK_HEADER_SIZE]) {
  out[0] = bh.data_offs_ext;
  out[1] = bh.next_block_offs_ext;
  put32(out + 2, bh.data_offs);
  put32(out + 6, bh.next_block_offs);
  put16(out + 10, bh.block_type);
  put16(out + 12, static_cast<uint16_t>(bh.meas_desc_block_no));
  put32(out + 14, static_cast<uint32_t>(bh.lblock_no));
  put32(out + 18, bh.block_length);
}

void decode_block_header(const uint8_t in[QV_BLOCK_HEADER_SIZE], _data_block_header* bh) {
  bh->data_offs_ext = in[0];
  bh->next_block_offs_ext = in[1];
  bh->data_offs = get32(in + 2);
  bh->next_block_offs = get32(in + 6);
  bh->block_type = get16(in + 10);
  bh->meas_desc_block_no = static_cast<int16_t>(get16(in + 12));
  bh->lblock_no = static_cast<int32_t>(get32(in + 14));
  bh->block_length = get32(in + 18);
}

int64_t block_data_offset(const _data_block_header& bh) {
  return (int64_t{bh.data_offs_ext} << 32) | bh.data_offs;
}

int64_t block_next_offset(const _data_block_header& bh) {
  return (int64_t{bh.next_block_offs_ext} << 32) | bh.next_block_offs;
}

uint32_t qv_block_count(const _qvfile_header& hdr) {
  if (old_layout(hdr) || hdr.long_no_of_data_blocks == 0) return static_cast<uint16_t>(hdr.no_of_data_blocks);
  return hdr.long_no_of_data_blocks;
}

// ---------------------------------------------------------------- writers

int64_t put_data_block(_file_class* f, int block_no, int block_type, int meas_info_no,
                       const void* buffer, size_t size) {
  return put_plain_block(f, block_no, block_type, meas_info_no, buffer, size, false, nullptr, 0);
}

int64_t put_extended_data_block(_file_class* f, int block_no, int block_type, int meas_info_no,
                                const void* buffer, size_t size, const void* info_buffer,
                                size_t info_size) {
  return put_plain_block(f, block_no, block_type, meas_info_no, buffer, size, true, info_buffer,
                         info_size);
}

int64_t put_extended_data_blocks(_file_class* f, const qv_extended_block* blocks, size_t count,
                                 size_t* written) {
  if (written) *written = 0;
  if (!f || !f->header || f->header->header_valid != QV_HEADER_VALID || !blocks || count == 0)
    return 0;
  if (f->temp_path[0]) return put_temp_blocks(f, blocks, count, written);
  // A file written in place stays valid after every block.
  int64_t end = 0;
  for (size_t i = 0; i < count; ++i) {
    const qv_extended_block& b = blocks[i];
    end = put_extended_data_block(f, b.block_no, b.block_type, b.meas_info_no, b.buffer, b.size,
                                  b.info_buffer, b.info_size);
    if (end <= 0) return 0;
    if (written) ++*written;
  }
  return end;
}

int64_t put_long_data_block(_file_class* f, int block_no, int block_type, uint32_t block_length,
                            int meas_info_no, const void* buffer) {
  if (!f || !f->header || f->header->header_valid != QV_HEADER_VALID || (!buffer && block_length))
    return 0;
  _qvfile_header& hdr = *f->header;
  if (reopen_file(f) < 0) return 0;
  CloseOnExit closer{f};
  const int32_t failed_before = f->write_failed;
  const int64_t p = append_position(f);
  if (p < 0) return 0;

  uint16_t type = map_long_type(block_type);
  const uint8_t* stored = static_cast<const uint8_t*>(buffer);
  int64_t stored_len = block_length;
  std::vector<uint8_t> archive;
  if (block_type & QV_BLOCK_COMPRESSED) {
    if (zip_to_memory(buffer, block_length, archive, nullptr)) {
      stored = archive.data();
      stored_len = static_cast<int64_t>(archive.size());
    } else {
      type = static_cast<uint16_t>(type & ~QV_BLOCK_COMPRESSED);  // stored as it is
    }
  }
  const bool compressed = (type & QV_BLOCK_COMPRESSED) != 0;

  _data_block_header bh;
  const int64_t data = p + QV_BLOCK_HEADER_SIZE;
  set_offsets(bh, data, data + stored_len);
  bh.block_type = type;
  bh.meas_desc_block_no = static_cast<int16_t>(meas_info_no);
  bh.lblock_no = block_no;
  bh.block_length = block_length;
  if (data + stored_len > (int64_t{1} << 40)) return 0;  // beyond the 40-bit offsets
  if (save_abort) return 0;

  uint8_t raw[QV_BLOCK_HEADER_SIZE];
  encode_block_header(bh, raw);
  bool ok = true;
  int64_t written = 0;
  if (compressed || stored_len < int64_t{QV_MAX_PLAIN_BLOCK}) {
    ok = write_block(f, p, raw, nullptr, 0, stored, stored_len);
    if (ok) written = stored_len;
    ZipPartDone = 1.0;
    if (update_zip_progress) update_zip_progress();
  } else {
    ok = seek_file(f, p, 0) == p && write_file(f, raw, QV_BLOCK_HEADER_SIZE) == QV_BLOCK_HEADER_SIZE;
  }
  if (ok && !compressed && stored_len >= int64_t{QV_MAX_PLAIN_BLOCK}) {
    while (written < stored_len && !save_abort) {
      int64_t piece = std::min<int64_t>(QV_MAX_PLAIN_BLOCK, stored_len - written);
      if (write_file(f, stored + written, piece) != piece) break;
      written += piece;
      ZipPartDone = static_cast<double>(written) / static_cast<double>(block_length);
      if (update_zip_progress) update_zip_progress();
    }
    ok = written == stored_len;
  }
  if (!ok) {
    // A failed or aborted block leaves nothing behind: the file and its
    // count stay as they were before it.
    cut_back(f, p, failed_before);
    return 0;
  }
  const uint32_t old_length = hdr.data_block_length;
  if (block_length > hdr.data_block_length) hdr.data_block_length = block_length;
  const int64_t end = finish_block(f, p, data + stored_len, failed_before);
  if (end == 0 && hdr.data_block_length != old_length) {
    hdr.data_block_length = old_length;
    write_qvfile_header(f);
  }
  return end;
}

int64_t put_data_block_to_buffer(uint8_t* wr_ptr, size_t room, _qvfile_header* hdr,
                                 int64_t bytes_cnt, int block_no, int block_type,
                                 int meas_info_no, const void* buffer, size_t size) {
  if (!hdr || size > QV_MAX_PLAIN_BLOCK) return 0;
  const uint32_t length = static_cast<uint32_t>(size);
  const uint32_t old = hdr->data_block_length;
  if (length > hdr->data_block_length) hdr->data_block_length = length;
  const int64_t r = put_image_block(wr_ptr, room, hdr, bytes_cnt, block_no,
                                    map_plain_type(block_type), length, meas_info_no, buffer);
  if (r == 0 && hdr->data_block_length != old) {
    hdr->data_block_length = old;
    prepare_hdr_chksum(hdr);
  }
  return r;
}

int64_t put_long_data_block_to_buffer(uint8_t* wr_ptr, size_t room, _qvfile_header* hdr,
                                      int64_t bytes_cnt, int block_no, int block_type,
                                      uint32_t block_length, int meas_info_no,
                                      const void* buffer) {
  if (!hdr) return 0;
  uint16_t type = static_cast<uint16_t>(block_type == 0x11 ? 0x13 : block_type == 1 ? 3 : block_type);
  type = static_cast<uint16_t>(type & ~QV_BLOCK_COMPRESSED);  // the image holds the data plainly
  if (block_length > hdr->data_block_length) {
    uint32_t old = hdr->data_block_length;
    hdr->data_block_length = block_length;
    int64_t r = put_image_block(wr_ptr, room, hdr, bytes_cnt, block_no, type, block_length,
                                meas_info_no, buffer);
    if (r == 0) {
      hdr->data_block_length = old;
      prepare_hdr_chksum(hdr);
    }
    return r;
  }
  return put_image_block(wr_ptr, room, hdr, bytes_cnt, block_no, type, block_length, meas_info_no,
                         buffer);
}

int64_t get_data_block_from_buffer(const uint8_t* image, size_t image_size,
                                   const _qvfile_header* hdr, int block_no, int64_t position,
                                   int* block_type, int* meas_info_no, void* buffer,
                                   size_t buffer_size) {
  if (!image || !hdr) return -1;
  const int64_t size = static_cast<int64_t>(image_size);
  const bool old = old_layout(*hdr);
  int64_t pos = position <= 0 ? hdr->data_block_offs : position;
  _data_block_header bh;
  while (true) {
    if (pos < 0 || pos + QV_BLOCK_HEADER_SIZE > size) return -1;
    const uint8_t* raw = image + pos;
    decode_block_header(raw, &bh);
    BlockView v = view_of(*hdr, raw, bh);
    if (v.number == block_no) {
      const int64_t len = old ? int64_t{hdr->data_block_length} : v.next - v.data;
      if (v.data < pos + QV_BLOCK_HEADER_SIZE || len < 0 || v.data + len > size) return -1;
      if (static_cast<uint64_t>(len) > buffer_size || (!buffer && len)) return -1;
      if (block_type) *block_type = bh.block_type;
      if (meas_info_no) *meas_info_no = bh.meas_desc_block_no;
      if (len) std::memcpy(buffer, image + v.data, static_cast<size_t>(len));
      return v.data + len;
    }
    if (v.next < pos + QV_BLOCK_HEADER_SIZE) return -1;  // loops and steps back end the walk
    pos = v.next;
  }
}

// ---------------------------------------------------------------- readers

int64_t get_extended_data_block(_file_class* f, int block_no, int64_t position, int* block_type,
                                int* meas_info_no, void* buffer, size_t buffer_size,
                                void* info_buffer, size_t info_size) {
  return read_block(f, block_no, position, block_type, meas_info_no, buffer, buffer_size,
                    info_buffer, info_size, true);
}

int64_t get_data_block(_file_class* f, int block_no, int64_t position, int* block_type,
                       int* meas_info_no, void* buffer, size_t buffer_size) {
  return read_block(f, block_no, position, block_type, meas_info_no, buffer, buffer_size, nullptr,
                    0, false);
}

int get_data_info(_file_class* f, uint32_t* total, uint32_t* data_block_length,
                  int32_t* file_block, size_t capacity, int* warning) {
  return walk_blocks(f, total, data_block_length, file_block, nullptr, warning, nullptr, nullptr,
                     capacity);
}

int get_extended_data_info(_file_class* f, uint32_t* total, uint32_t* data_block_length,
                           int32_t* file_block, uint32_t* block_length, int* warning,
                           int* file_bl_info_no, int* file_bl_type, size_t capacity) {
  return walk_blocks(f, total, data_block_length, file_block, block_length, warning,
                     file_bl_info_no, file_bl_type, capacity);
}

int compress_buf_and_write_to_file(_file_class* f, const void* buffer, uint32_t block_length) {
  std::vector<uint8_t> archive;
  int zip_err = 0;
  if (!zip_to_memory(buffer, block_length, archive, &zip_err)) return zip_err ? zip_err : -1;
  if (write_file(f, archive.data(), static_cast<int64_t>(archive.size())) !=
      static_cast<int64_t>(archive.size()))
    return -1;
  return 0;
}

int compress_curve(const uint16_t* src, uint8_t* dst, int bytes) {
  if (!src || !dst || bytes <= 0) return 0;
  const int n = bytes / 2;
  int out = 0;
  int pending = 0;
  bool overflow = false;
  auto room = [&](int need) {
    if (bytes - out < need || bytes - out < 3) overflow = true;
    return !overflow;
  };
  auto flush = [&]() {
    if (pending == 0) return;
    if (pending < 128) {
      if (!room(1)) return;
      dst[out++] = static_cast<uint8_t>(0x80 | pending);
    } else {
      if (!room(3)) return;
      dst[out++] = 0x80;
      dst[out++] = static_cast<uint8_t>(pending & 0xFF);
      dst[out++] = static_cast<uint8_t>((pending >> 8) & 0xFF);
    }
    pending = 0;
  };
  for (int i = 0; i < n && !overflow; ++i) {
    const uint16_t v = src[i];
    if (i > 0 && v == src[i - 1]) {
      ++pending;
      if (pending == 0xFFFF) flush();
      continue;
    }
    flush();
    if (overflow) break;
    const int diff = i == 0 ? 64 : int{v} - int{src[i - 1]};
    if (diff >= 1 && diff <= 63) {
      if (!room(1)) break;
      dst[out++] = static_cast<uint8_t>(diff);
    } else if (diff <= -1 && diff >= -63) {
      if (!room(1)) break;
      dst[out++] = static_cast<uint8_t>(0x40 | -diff);
    } else {
      if (!room(3)) break;
      dst[out++] = 0;
      dst[out++] = static_cast<uint8_t>(v & 0xFF);
      dst[out++] = static_cast<uint8_t>(v >> 8);
    }
  }
  if (!overflow) flush();
  if (overflow) {
    std::memcpy(dst, src, static_cast<size_t>(bytes));
    return bytes;
  }
  return out;
}

}  // namespace qv
