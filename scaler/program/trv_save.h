// Saving results and setups into the container files, the block and
// measurement-description bookkeeping of the measurement memory, the
// auto-save of a cycle and the records as they lie in the files.
#pragma once

#include <cstddef>
#include <cstdint>

#include "scaler/program/trv_glob.h"

namespace qv {

inline constexpr int kTrvFileBlocks = 512;    // blocks of one data file
inline constexpr int kTrvMeasInfoCap = 129;   // measurement descriptions in memory
inline constexpr int kTrvFileBlockInfo = 44;  // block-information record in a file
inline constexpr int kTrvSaveSetup = 16;
inline constexpr int kTrvSaveData = 32;

// Records as stored: little-endian, field by field.
void encode_meas_info(const TrvMeasInfo& mi, uint8_t out[kTrvMeasInfoSize]);
void decode_meas_info(const uint8_t* in, size_t size, TrvMeasInfo* mi);  // missing bytes read as 0
// The file's block information: the memory record from its serial number on.
void encode_block_info(const TrvBlockInfo& bi, uint8_t out[kTrvFileBlockInfo]);
// Fills bi from offset 4 on; a record shorter than the module type field
// leaves module_type as it was.
void decode_block_info(const uint8_t* in, size_t size, TrvBlockInfo* bi);

// The eight information lines of a file (each at most 127 characters);
// entries as for save. data 1 for a data file.
void fillfilehdr(const char* path, char lines[8][128], const char* const* entries, int data);

// Writes a setup file (kind 16) or a data file (kind 32) at path. For a data
// file the caller sets mem_block, total_to_save, file_info_blocks and
// no_of_file_info_blocks. entries: null, or the information entries (1
// version, 5 author, 6 company, 7 contents, 8... further lines up to a null).
// The old file of that name is replaced only when the new one is complete.
// 0 when written; -1 after a message with the path. not_saved is cleared
// for the slots written. Another kind does nothing (0).
int save(int kind, const char* path, const char* const* entries);

// Bookkeeping of the measurement memory.
int find_meas_info_no();
int update_meas_info_used();
void actualize_block_info(int module, int channel, int block);
void mark_used_blocks();
void prepare_block_info(int slot, int file_desc);
void find_file_mod_no();
// Forgets stored descriptions 1.. and, with blocks, the used flags.
void forget_meas_infos();
// Points the block tables back at their start (everything free and saved).
void clear_block_bookkeeping();

// Auto-save of a completed cycle: 1 when written and the name advanced.
int save_results();

// Block number of channel c of curve k (0-based) of module m.
inline int trv_block_no(int m, int k, int c) { return m * g_par.max_block + 2 * k + c; }
// First value of slot i in the measurement memory, null when its module has no buffer.
uint32_t* trv_slot_data(int slot);

}  // namespace qv
