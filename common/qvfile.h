// Data-file container, part one: the 42-byte checksummed file header, opening
// and creating data (.sdt) and setup (.set) files, the validity checks, the
// identification and setup text sections and the measurement descriptions.
// The data blocks are in common/qvblock.h.
//
// File layout: header at 0; identification section at 42; setup section
// directly behind it; measurement descriptions; data blocks. All numbers are
// little-endian.
//
// Readers take the capacity of every buffer they fill and refuse (result 0,
// error BFILE_OVERFLOW in the file object) what does not fit; lengths and
// offsets from the header are checked against the file's size before use
// (BFILE_EOF when they point past it).
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/qv_file.h"

namespace qv {

constexpr int QV_HEADER_SIZE = 42;
constexpr uint16_t QV_HEADER_VALID = 0x5555;
constexpr uint16_t QV_HEADER_NOT_VALID = 0x1111;
constexpr uint16_t QV_HEADER_CHECKSUM_SUM = 0x55AA;
constexpr int QV_FILE_REVISION = 15;         // low four bits of every file written here
constexpr int QV_OLD_BLOCK_REVISION = 0xA;   // older block layout (read only)

// The in-memory copy of the file header. It is encoded to and decoded from
// the 42 bytes on disk explicitly (encode_qvfile_header/decode_qvfile_header).
struct _qvfile_header {
  uint16_t revision = 0;                // bits 0-3 format revision, 4-11 writer code, 12-15 block-info length / 4
  int32_t info_offs = 0;                // identification section (42)
  int16_t info_length = 0;
  int32_t setup_offs = 0;
  int16_t setup_length = 0;
  int32_t data_block_offs = 0;          // first data block
  int16_t no_of_data_blocks = 0;        // saturates at 0x7FFF
  uint32_t data_block_length = 0;       // data length of one block
  int32_t meas_desc_block_offs = 0;
  int16_t no_of_meas_desc_blocks = 0;
  int16_t meas_desc_block_length = 0;
  uint16_t header_valid = 0;            // QV_HEADER_VALID / QV_HEADER_NOT_VALID
  uint32_t long_no_of_data_blocks = 0;  // 32-bit block count
  uint16_t block_info_length = 0;       // bytes of the block-information record of extended blocks
  uint16_t chksum = 0;                  // the 21 words sum to 0x55AA
  // Kept in memory only (not part of the 42 bytes): where the chain of data
  // blocks ends, for chain_count blocks; -1 until the block writers know it.
  int64_t chain_end = -1;
  uint32_t chain_count = 0;
  // The record holds blocks the file's header on disk does not count yet:
  // while a save writes its temporary, the header is written once, when the
  // file is committed (or when a reader of the object needs it).
  bool dirty = false;
  int64_t writeback_from = 0;  // what the disk has not been asked to write yet starts here
};

void encode_qvfile_header(const _qvfile_header& hdr, uint8_t out[QV_HEADER_SIZE]);
void decode_qvfile_header(const uint8_t in[QV_HEADER_SIZE], _qvfile_header* hdr);
// Sets hdr->chksum so that the 21 little-endian words sum to 0x55AA.
void prepare_hdr_chksum(_qvfile_header* hdr);

// Makes sure the record of an open file mirrors a checked header: a fresh
// record (neither 0x5555 nor 0x1111) is loaded from the file when its
// checksum is right, else marked 0x1111. True when the header is valid.
bool load_qvfile_header(_file_class* f);
// Writes the record with a fresh checksum at offset 0 and returns to the
// position it was called at. 0 or -1.
int write_qvfile_header(_file_class* f);
// Writes a record that holds more than the header on disk (see dirty) into
// the file, reopening a closed object for it and parking it again. 0 when
// the header on disk is up to date, -1 when it could not be written.
int flush_qvfile_header(_file_class* f);

// The first 14 data bytes of the binary part of the last text-form setup
// section read; zeroed at the start of every such read.
struct _QVbin_hdr {
  int32_t v1 = 0;
  int32_t v2 = 0;
  int32_t v3 = 0;
  int16_t v4 = 0;
};
extern _QVbin_hdr QVbin_hdr;
extern int32_t bin_para_found;  // QVbin_hdr.v1

// Passing this as a reader's buffer runs the scan and always gives 0.
char* qv_buffer_none();

// Opens an existing file (known, closed afterwards: state 2) and makes sure
// the object has a header record. With ext the name's extension is replaced.
// 1, or -1 (error in f->error).
int open_qvfile(_file_class* f, const char* fname, const char* ext);
// Creates the file for saving and keeps it open; allocates the header record.
// An existing file is replaced whole and only at the end: everything is
// written to a temporary file beside it (see create_file in qv_file.h), so
// a crash, a kill or a full disk during the save leaves the old file.
//
// A program saves with:
//   create_qvfile -> put_info -> put_body/put_bin_body -> put_measure_info
//   -> put_*_data_block ... -> unlink_qvfile
// unlink_qvfile commits (renames the complete file over the old one) and
// returns -1 with f->error BFILE_WRITE when a write failed on the way or the
// rename failed; the old file is then kept. To give up a save without
// touching the old file (an error of the program's own, a user abort) call
// abandon_qvfile instead of unlink_qvfile.
int create_qvfile(_file_class* f, const char* fname, const char* ext);
// Closes the file (committing a file made by create_qvfile), empties the
// object and frees the header record. 0 or -1.
int unlink_qvfile(_file_class* f);
// Ends a save begun by create_qvfile without replacing the old file: the
// temporary is removed, the object emptied and its header record freed.
// On an object not made by create_qvfile it is unlink_qvfile. 0 or -1.
int abandon_qvfile(_file_class* f);

// 0 when the header checksum is wrong (the record is marked 0x1111) or the
// identifier is not in the identification section; else the revision's low
// four bits (1 when they are 0).
int valid_qvfile(_file_class* f, const char* identifier, int bin_identifier);
// The same; *bin_identifier receives bits 4-15 of the revision when its low
// four bits are 12 or more, else 0.
int valid_qvfile_ext(_file_class* f, const char* identifier, uint16_t* bin_identifier);
// Older files without checksum: 1 when an identification line ends with the
// identifier, else 0.
int valid_fzk_file(_file_class* f, const char* identifier);

// Section readers. buffer null: the section length (size query); buffer
// qv_buffer_none(): 0; else the section's lines, each compressed and ended by
// a zero byte, then one more zero byte; result the bytes used. A section that
// does not fit into buffer_size bytes is refused (0, BFILE_OVERFLOW).
int get_info(_file_class* f, char* buffer, size_t buffer_size, const char* identifier);
int get_body(_file_class* f, char* buffer, size_t buffer_size);
// The binary-form setup section as stored (markers included).
int get_bin_body(_file_class* f, char* buffer, size_t buffer_size);
// keyword: "*IDENTIFICATION", "*SETUP", "*SETUP_" or "*BODY".
int get(_file_class* f, const char* keyword, const char* identifier, char* buffer, size_t buffer_size);

// Section writers, in this order: put_info, put_body or put_bin_body,
// put_measure_info, then the data blocks. Each rewrites the header with a
// fresh checksum. 0, or -1 on a failed write (BFILE_WRITE) or a section longer
// than 32767 bytes (BFILE_OVERFLOW; nothing of it written).
//
// info: lines separated by zero bytes, ended by an empty line. Lines with a
// known key ("TITLE : ", ...) are written with their output prefix; a line
// with none of the keys is written as it is after 14 blanks.
int put_info(_file_class* f, const char* identifier, int bin_identifier, const char* info);
// body: lines as for info; behind the empty line optionally "BIN_PARA_BEGIN:",
// its zero byte, a signed 32-bit length n and n bytes.
int put_body(_file_class* f, const char* body);
// bin_body: a signed 32-bit length n followed by n bytes.
int put_bin_body(_file_class* f, const void* bin_body);
int put(_file_class* f, const char* keyword, const char* identifier, int bin_identifier,
        const void* buffer);
// Writes count x length bytes of descriptions and records the data-block
// length. Bytes written; 0 when the header record is missing or not valid;
// -1 on a failed write.
int put_measure_info(_file_class* f, const void* meas_info, int no_of_meas_blocks,
                     int meas_block_length, uint32_t data_block_length);
// count x length; copies the descriptions into meas_info (capacity bytes) when
// given. 0 for an empty object, a header that is not valid, an area that lies
// past the end of the file or does not fit into capacity.
int get_measure_info(_file_class* f, void* meas_info, size_t capacity, int* no_of_meas_blocks,
                     int* meas_block_length);

// Normalises one line in place: cut at the first ';', tabs, CR, LF and form
// feeds to blanks, outer blanks removed, inner runs reduced to one. New length.
int qv_strcompress(char* text);
// Copies of the zero-separated lines (up to the empty line) as a null-ended
// list allocated with malloc; free it with qv_strfree.
char** qv_strconvert(const char* buffer);
// The same; *count receives the bytes of all lines with their zero bytes.
char** qv_strconvert_ext(const char* buffer, int* count);
void qv_strfree(char** list);

}  // namespace qv
