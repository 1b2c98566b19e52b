// Data-file container, part two: the chain of data blocks behind the
// measurement descriptions. Each block is a 22-byte block header, for an
// extended block the block-information record (the file header's
// block-information length), and the block's data. A block whose type has bit
// 0x1000 stores its data as an in-memory ZIP archive with one deflated entry
// "data_block".
//
// Writers append at the end of the chain. A file written in place (an
// existing file opened with open_qvfile) gets its header rewritten after
// every block, so it is valid after each; a save made with create_qvfile
// writes a temporary that nobody else sees, and its header goes in once,
// when unlink_qvfile commits it (or earlier, when a reader of the object
// asks the file for it). Writers leave the file closed (state 2) and
// readers close a file they found closed, but the descriptor is parked in
// the object (park_file) and taken up again by the next block, so a file is
// opened once however many blocks go through it; a file the caller holds
// open (state 1) stays open. Readers take the capacity of every buffer they
// fill and never follow a chain outside the file or backwards.
//
// The archive of a compressed block is built and read with libdeflate
// (common/qvzip.h); archives of other ZIP writers that the own reader does
// not take are read with libzip.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/qv_file.h"
#include "common/qvfile.h"

namespace qv {

constexpr int QV_BLOCK_HEADER_SIZE = 22;
constexpr uint16_t QV_BLOCK_COMPRESSED = 0x1000;
constexpr int16_t QV_MAX_SHORT_BLOCK_COUNT = 0x7FFF;
constexpr uint32_t QV_MAX_PLAIN_BLOCK = 0x8000000;  // 128 MiB: put_data_block limit, piece size
constexpr const char* QV_ZIP_ENTRY_NAME = "data_block";

// The block header as it lies in the file (encoded explicitly).
struct _data_block_header {
  uint8_t data_offs_ext = 0;        // bits 32-39 of data_offs
  uint8_t next_block_offs_ext = 0;  // bits 32-39 of next_block_offs
  uint32_t data_offs = 0;           // position of the block's data
  uint32_t next_block_offs = 0;     // position of the next block header
  uint16_t block_type = 0;          // bit 0x1000: compressed
  int16_t meas_desc_block_no = 0;   // measurement description of the block
  int32_t lblock_no = 0;            // the caller's block number (16-bit in the older layout)
  uint32_t block_length = 0;        // data length (before compression)
};

void encode_block_header(const _data_block_header& bh, uint8_t out[QV_BLOCK_HEADER_SIZE]);
void decode_block_header(const uint8_t in[QV_BLOCK_HEADER_SIZE], _data_block_header* bh);
// 40-bit offsets of a block header of the newer layout.
int64_t block_data_offset(const _data_block_header& bh);
int64_t block_next_offset(const _data_block_header& bh);
// The number of blocks the file header counts (32-bit count, or the 16-bit one).
uint32_t qv_block_count(const _qvfile_header& hdr);

// Progress and abort hooks of the long-block functions (0 unless set).
extern volatile int save_abort;
extern void (*update_zip_progress)();
extern double ZipPartDone;
extern volatile int load_abort;
extern void (*update_load_progress)();
extern double LoadPartDone;

// ---- writers: the end position, or 0 on failure (header missing or not
// valid, failed write, abort) ----

// Every writer writes exactly the bytes it is given (size bytes of buffer)
// and never reads more of the caller's buffers. New blocks start at the end
// of the chain the header describes; bytes a killed writer left behind it
// are cut off first.

// A block of size bytes (refused above 128 MiB). A size above the header's
// data-block length raises that length.
int64_t put_data_block(_file_class* f, int block_no, int block_type, int meas_info_no,
                       const void* buffer, size_t size);
// A block of block_length bytes, deflated when block_type has bit 0x1000 (a
// compression failure stores it plainly with the bit cleared). A failed write
// cuts the file back to where the block began and keeps the count.
int64_t put_long_data_block(_file_class* f, int block_no, int block_type, uint32_t block_length,
                            int meas_info_no, const void* buffer);
// An extended block: the block-information record (the header's record
// length) from info_size bytes of info_buffer, zeros behind them (all zeros
// when info_buffer is null; a longer record is refused with BFILE_OVERFLOW),
// then size bytes of data (refused above 128 MiB, like put_data_block).
int64_t put_extended_data_block(_file_class* f, int block_no, int block_type, int meas_info_no,
                                const void* buffer, size_t size, const void* info_buffer,
                                size_t info_size);

// One block of put_extended_data_blocks: the arguments of one
// put_extended_data_block.
struct qv_extended_block {
  int block_no = 0;
  int block_type = 0;
  int meas_info_no = 0;
  const void* buffer = nullptr;
  size_t size = 0;
  const void* info_buffer = nullptr;
  size_t info_size = 0;
};
// Writes count extended blocks as count calls of put_extended_data_block one
// after the other would (the same bytes, checks and errors), in fewer system
// calls: into a save's temporary the blocks go in gathered writes of up to
// IOV_MAX pieces and 4 MiB each; into a file written in place one by one, its
// header after each. The buffers are read during the call only. *written (may
// be null) receives the number of blocks written whole: when a block fails,
// those before it stay written and counted, the failed one is refused or cut
// back as put_extended_data_block does it, and none behind it is written.
// The end position behind the last block, or 0 when a block failed or count
// is 0.
int64_t put_extended_data_blocks(_file_class* f, const qv_extended_block* blocks, size_t count,
                                 size_t* written);

// File-image variants: write at wr_ptr, which has room bytes; bytes_cnt is the
// file offset of wr_ptr. They update count and checksum of hdr and return
// bytes_cnt + 22 + length, or 0 when the block does not fit into room.
int64_t put_data_block_to_buffer(uint8_t* wr_ptr, size_t room, _qvfile_header* hdr,
                                 int64_t bytes_cnt, int block_no, int block_type,
                                 int meas_info_no, const void* buffer, size_t size);
int64_t put_long_data_block_to_buffer(uint8_t* wr_ptr, size_t room, _qvfile_header* hdr,
                                      int64_t bytes_cnt, int block_no, int block_type,
                                      uint32_t block_length, int meas_info_no,
                                      const void* buffer);
// Finds block block_no in a file image of image_size bytes, from position (0
// or less: the first block), and copies its data into buffer (buffer_size
// bytes). The position behind the block, or -1.
int64_t get_data_block_from_buffer(const uint8_t* image, size_t image_size,
                                   const _qvfile_header* hdr, int block_no, int64_t position,
                                   int* block_type, int* meas_info_no, void* buffer,
                                   size_t buffer_size);

// ---- readers: the position behind what was read, or -1 ----

// Reads a block and its block-information record (info_buffer, info_size
// bytes, may be null); data (buffer, may be null) as stored.
int64_t get_extended_data_block(_file_class* f, int block_no, int64_t position, int* block_type,
                                int* meas_info_no, void* buffer, size_t buffer_size,
                                void* info_buffer, size_t info_size);
// Reads a block's data, expanding compressed data: the archive's entry is read
// to its end, so a wrong checksum, or an entry shorter or longer than the
// block's length, is an error (-1, BFILE_READ), never a partial success.
int64_t get_data_block(_file_class* f, int block_no, int64_t position, int* block_type,
                       int* meas_info_no, void* buffer, size_t buffer_size);

// Walks all blocks. total and data_block_length receive the count and the
// header's data-block length; file_block (capacity entries, may be null) the
// block numbers; warning: 0x100 block types 4/5, 0x400 header marked invalid,
// 0x800 types above 9. 1, or 0 when the header is not valid, the chain ends
// early (a block header or a block's data past the end of the file: error
// BFILE_EOF) or the list does not fit.
int get_data_info(_file_class* f, uint32_t* total, uint32_t* data_block_length,
                  int32_t* file_block, size_t capacity, int* warning);
// The same walk, also giving each block's length, description number and type
// (each array, may be null, holds capacity entries).
int get_extended_data_info(_file_class* f, uint32_t* total, uint32_t* data_block_length,
                           int32_t* file_block, uint32_t* block_length, int* warning,
                           int* file_bl_info_no, int* file_bl_type, size_t capacity);

// Writes buffer as a one-entry ZIP archive ("data_block") at the current
// position. 0, or the archive library's error code (-1 for a failed write).
int compress_buf_and_write_to_file(_file_class* f, const void* buffer, uint32_t block_length);

// Packs bytes/2 16-bit values by differences into dst, which holds bytes
// bytes; the packed length, or bytes when packing does not pay (dst then
// holds the values unchanged).
int compress_curve(const uint16_t* src, uint8_t* dst, int bytes);

// ---- for tests: fail a step of the ZIP layer ----
// Called before each step (1 create, 2 add entry, 3 close / take bytes,
// 4 open for reading); a non-zero answer makes the step fail.
extern int (*qv_zip_fault_hook)(int step);

}  // namespace qv
